// Server frames: the 9-byte header, its field tables, the logon and transaction-number
// records and the transport constants.
#pragma once

#include <cstdint>

#include "gateway/proto/fields_types.h"


namespace tarn {

class FzxyBuf;

constexpr int HALV_HEAD_LEN = 9;
constexpr int64_t kFzxyMemoryMax = 2097151;   // larger buffers live in a temporary file
constexpr int64_t kPiece = 2097152;           // bodies move in pieces of at most 2 MiB
constexpr uint32_t kPlainMax = 4096;          // up to this, frames go out plain ('0')
constexpr uint32_t kZlibMax = 16384;          // up to this, a zlib stream ('1'); above, gzip ('2')
constexpr uint32_t kDefaultMaxFrameSize = 1u << 30;  // registry MaxFrameSize

// Server frame header in memory (lengths in host order).
struct HalvHeader {
    uint32_t BodyLen;
    char Flag;  // '0' plain, '1' zlib, '2' gzip image
    uint32_t PlainLen;
};

constexpr FieldDesc kHalvHeadFromWire[] = {{4, 'A', 'N'}, {1, 'A', 'A'}, {4, 'A', 'N'}, {0, 0, 0}};
// The integers are put into network order before this conversion.
constexpr FieldDesc kHalvHeadToWire[] = {{4, 'L', 'B'}, {1, 'A', 'A'}, {4, 'L', 'B'}, {0, 0, 0}};


}  // namespace tarn

namespace tarn {

// Body of "10", "14", "12" and "16".
struct ServerLogonRecord {
    char GateCode[9];
    char UserName[9];
    char Password[9];
    char ServiceDomain[17];
    char ServiceName[17];
    char ProductVersion[71];
};
constexpr FieldDesc kServerLogonRecordToWire[] = {{8, 'C', 'A'},  {8, 'C', 'A'},  {8, 'C', 'A'},
                                                  {16, 'C', 'A'}, {16, 'C', 'A'}, {70, 'C', 'A'}, {0, 0, 0}};

// Body of "11" and "15".
struct ServerLogonReply {
    char Field1[17];
    char Field2[17];
    char Field3;
    char SessionId[9];
    char Field5[9];
    char Field6[9];
    char Field7[7];
    char LogonResult;  // 'S' = logged on
    char ReplyText[63];
};
constexpr FieldDesc kServerLogonReplyFromWire[] = {{16, 'A', 'C'}, {16, 'A', 'C'}, {1, 'A', 'A'},
                                                   {8, 'A', 'C'},  {8, 'A', 'C'},  {8, 'A', 'C'},
                                                   {6, 'A', 'C'},  {1, 'A', 'A'},  {62, 'A', 'C'}, {0, 0, 0}};

// Body of "22".
struct TransIdRequest {
    char SessionId[9];
    char ServiceDomain[17];
    char ServiceName[17];
    char ServiceType[3];
    char Constant[5];  // "0001"
    char Empty[81];
};
constexpr FieldDesc kTransIdRequestToWire[] = {{8, 'C', 'A'}, {16, 'C', 'A'}, {16, 'C', 'A'}, {2, 'C', 'A'},
                                               {4, 'C', 'A'}, {80, 'C', 'A'}, {0, 0, 0}};

struct TransIdReply {
    char Field1[9];
    char RETCODE[5];
    char TransId[17];
    char SigFlag;
    char Field5[5];
    char ReplyText[94];
};
constexpr FieldDesc kTransIdReplyFromWire[] = {{8, 'A', 'C'}, {4, 'A', 'C'}, {16, 'A', 'C'}, {1, 'A', 'A'},
                                               {4, 'A', 'C'}, {93, 'A', 'C'}, {0, 0, 0}};

constexpr char kProductId[] = "GATE0001";
constexpr char kProductVersion[] = "1.60.00";
constexpr char kDefaultLogoffPassword[] = "M73916##";
constexpr int kFilePieceSize = 15360;

}  // namespace tarn
