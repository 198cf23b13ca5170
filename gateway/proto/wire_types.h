// Client wire protocol: frame and record layouts, their field tables and the
// protocol constants. Layouts and constants only.
#pragma once

#include <cstdint>

#include "gateway/proto/fields_types.h"

namespace tarn {

constexpr int TXB_LEN = 17;        // frame header
constexpr int MSGHEAD_LEN = 128;   // message type (2) + head (126)
constexpr int HEAD_LEN = 126;
constexpr int SIG_LEN = 128;

// TXB header in memory; BodyLen and PlainLen in host order.
struct TxbHeader {
    uint32_t BodyLen;
    char Flag;
    uint32_t PlainLen;
    char Filler[9];
};

constexpr FieldDesc kTxbFromWire[] = {{4, 'A', 'N'}, {1, 'A', 'A'}, {4, 'A', 'N'}, {8, 'A', 'C'}, {0, 0, 0}};
// The integers are put into network order before this conversion.
constexpr FieldDesc kTxbToWire[] = {{4, 'L', 'B'}, {1, 'A', 'A'}, {4, 'L', 'B'}, {8, 'C', 'A'}, {0, 0, 0}};

// Head of every request a client sends after login.
struct ReqHead {
    char TransId[17];
    char ClientTransId[11];
    char ServiceDomain[17];
    char ServiceName[17];
    char ServiceType[3];
    char UserId[9];
    char OperatorId[9];
    char DataSize[10];
    char SigFlag;
    char Note[41];
};

constexpr FieldDesc kReqHeadFromWire[] = {{16, 'A', 'C'}, {10, 'A', 'C'}, {16, 'A', 'C'}, {16, 'A', 'C'},
                                          {2, 'A', 'C'},  {8, 'A', 'C'},  {8, 'A', 'C'},  {9, 'A', 'C'},
                                          {1, 'A', 'A'},  {40, 'A', 'C'}, {0, 0, 0}};
constexpr FieldDesc kReqHeadToWire[] = {{16, 'C', 'A'}, {10, 'C', 'A'}, {16, 'C', 'A'}, {16, 'C', 'A'},
                                        {2, 'C', 'A'},  {8, 'C', 'A'},  {8, 'C', 'A'},  {9, 'C', 'A'},
                                        {1, 'A', 'A'},  {40, 'C', 'A'}, {0, 0, 0}};

// Head of every reply, and of every request the server sends to a service client.
struct RepHead {
    char TransId[17];
    char ClientTransId[11];
    char ServiceDomain[17];
    char ServiceName[17];
    char ServiceType[3];
    char RETCODE[5];
    char DataSize[10];
    char SigFlag;
    char Note1[53];
};

constexpr FieldDesc kRepHeadFromWire[] = {{16, 'A', 'C'}, {10, 'A', 'C'}, {16, 'A', 'C'}, {16, 'A', 'C'},
                                          {2, 'A', 'C'},  {4, 'A', 'C'},  {9, 'A', 'C'},  {1, 'A', 'A'},
                                          {52, 'A', 'C'}, {0, 0, 0}};
constexpr FieldDesc kRepHeadToWire[] = {{16, 'C', 'A'}, {10, 'C', 'A'}, {16, 'C', 'A'}, {16, 'C', 'A'},
                                        {2, 'C', 'A'},  {4, 'C', 'A'},  {9, 'C', 'A'},  {1, 'A', 'A'},
                                        {52, 'C', 'A'}, {0, 0, 0}};

// Head of the login messages "E0" and "E8".
struct LoginRecord {
    char UserName[9];
    char Response[33];
    char Extra[87];
};

constexpr FieldDesc kLoginRecordFromWire[] = {{8, 'A', 'C'}, {32, 'A', 'C'}, {86, 'A', 'C'}, {0, 0, 0}};
constexpr FieldDesc kLoginRecordToWire[] = {{8, 'C', 'A'}, {32, 'C', 'A'}, {86, 'C', 'A'}, {0, 0, 0}};

// Head of the login replies "E1" and "E9".
struct LoginReply {
    char Result;  // 'S' or 'F'
    char Field1[9];
    char Field2[9];
    char Field3[9];
    char Field4[7];
    char Field5[9];
    char Field6[9];
    char Raw2;
    char Text[79];
};

constexpr FieldDesc kLoginReplyFromWire[] = {{1, 'A', 'A'}, {8, 'A', 'C'}, {8, 'A', 'C'}, {8, 'A', 'C'},
                                             {6, 'A', 'C'}, {8, 'A', 'C'}, {8, 'A', 'C'}, {1, 'A', 'A'},
                                             {78, 'A', 'C'}, {0, 0, 0}};
constexpr FieldDesc kLoginReplyToWire[] = {{1, 'A', 'A'}, {8, 'C', 'A'}, {8, 'C', 'A'}, {8, 'C', 'A'},
                                           {6, 'C', 'A'}, {8, 'C', 'A'}, {8, 'C', 'A'}, {1, 'A', 'A'},
                                           {78, 'C', 'A'}, {0, 0, 0}};

}  // namespace tarn
