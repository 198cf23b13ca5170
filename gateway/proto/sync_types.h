// Records the gateway exchanges with the central server about its user
// directory and the online business hall: layouts and field tables only.
#pragma once

#include <cstdint>

#include "gateway/proto/fields_types.h"

namespace tarn {

constexpr int USERINFO_LEN = 296;        // one reported change
constexpr int USERINFO_REPLY_LEN = 340;  // the change with result code and text
constexpr int SERVER_USER_LEN = 288;     // one record of the server's copy
constexpr int VERSION_LEN = 28;          // gateway code and InfoVersion
constexpr int DEVICEINFO_LEN = 186;
constexpr int DEVICEINFO_REPLY_LEN = 230;
constexpr int HALL_REQUEST_LEN = 343;
constexpr int WSYYT_REP_LEN = 96;

// Record kinds and operations of a reported change.
constexpr char kKindGroup[] = "01", kKindGroupRight[] = "02", kKindGroupFileRight[] = "03", kKindUser[] = "04",
               kKindUserRight[] = "05", kKindUserFileRight[] = "06";
constexpr char kOpAdd[] = "01", kOpChange[] = "02", kOpDelete[] = "03";

// One change of one directory record (in memory; text fields padded + NUL).
// Fields a record kind does not use stay blank (raw fields a zero byte).
struct UserInfoRecord {
    char Lead[7];  // "000001"
    char GateCode[9];
    char RecordKind[3];
    char Operation[3];
    char Name[41];
    char Remark[16];
    char UserCode[9];   // for a user file right its OwnerCode
    char GroupCode[9];  // for a group file right its OwnerCode
    char Reference[11];
    char PasswordDigest[33];
    char Extra1[9];
    char Extra2[9];
    char Extra3[9];
    char Mark;  // raw
    char ServiceDomain[17];
    char ServiceName[17];
    char ServiceType[3];
    char Option[4];
    char Level;  // raw
    char Folder[9];
    char FileMask[51];
    char OpFlags[5];
    char Tail[41];
};

// The server's answer to one change: the change, ResultCode (4 decimal
// characters) and ResultText.
struct UserInfoReply {
    UserInfoRecord Record;
    char ResultCode[5];
    char ResultText[41];
};

// One online-business-hall request (in memory).
struct HallRequest {
    char GateCode[9];
    char UserCode[9];
    char Account[65];  // the user's Reference, "%-10s" padded to 64
    char Name[65];     // the user's Name, "%-40s" padded to 64
    char Digest[33];   // new digest (password change), user's digest (add right), else blank
    char HallOp;       // raw '1'
    char OpDigit;      // raw: '0' query rights, '1' add, '2' delete right, '3' password, '5' delete user
    char Level;        // raw: the right's Level (add/delete right), else 0
    char ServiceDomain[17];
    char ServiceName[17];
    char ServiceType[3];
    char GroupCode[11];  // the caller's login code, "%-8s" padded to 10
    char Blank1[41];
    char Blank2[81];
};

// One online-hall answer record (103 bytes in memory).
struct WsyytRep {
    char Code1[9];
    char Code2[9];
    char Raw1;
    char Level;
    char ServiceDomain[17];
    char ServiceName[17];
    char ServiceType[3];
    char ResultCode[5];
    char ResultText[41];
};
static_assert(sizeof(WsyytRep) == 103, "WsyytRep is 103 bytes in memory");

// The version of the server's copy of this gateway's directory.
struct VersionRecord {
    char GateCode[9];
    char InfoVersion[21];
};

// ---- Field tables (memory <-> wire). Text fields are padded with spaces on the
// wire and keep their full width plus a NUL in memory; raw fields are one byte.

constexpr FieldDesc kUserInfoRecordToWire[] = {
    {6, 'C', 'A'},  {8, 'C', 'A'},  {2, 'C', 'A'},  {2, 'C', 'A'},  {40, 'C', 'A'}, {15, 'C', 'A'},
    {8, 'C', 'A'},  {8, 'C', 'A'},  {10, 'C', 'A'}, {32, 'C', 'A'}, {8, 'C', 'A'},  {8, 'C', 'A'},
    {8, 'C', 'A'},  {1, 'A', 'A'},  {16, 'C', 'A'}, {16, 'C', 'A'}, {2, 'C', 'A'},  {3, 'C', 'A'},
    {1, 'A', 'A'},  {8, 'C', 'A'},  {50, 'C', 'A'}, {4, 'C', 'A'},  {40, 'C', 'A'}, {0, 0, 0}};

// The echoed change followed by ResultCode and ResultText.
constexpr FieldDesc kUserInfoReplyFromWire[] = {
    {6, 'A', 'C'},  {8, 'A', 'C'},  {2, 'A', 'C'},  {2, 'A', 'C'},  {40, 'A', 'C'}, {15, 'A', 'C'},
    {8, 'A', 'C'},  {8, 'A', 'C'},  {10, 'A', 'C'}, {32, 'A', 'C'}, {8, 'A', 'C'},  {8, 'A', 'C'},
    {8, 'A', 'C'},  {1, 'A', 'A'},  {16, 'A', 'C'}, {16, 'A', 'C'}, {2, 'A', 'C'},  {3, 'A', 'C'},
    {1, 'A', 'A'},  {8, 'A', 'C'},  {50, 'A', 'C'}, {4, 'A', 'C'},  {40, 'A', 'C'}, {4, 'A', 'C'},
    {40, 'A', 'C'}, {0, 0, 0}};

constexpr FieldDesc kHallRequestToWire[] = {
    {8, 'C', 'A'},  {8, 'C', 'A'},  {64, 'C', 'A'}, {64, 'C', 'A'}, {32, 'C', 'A'},
    {1, 'A', 'A'},  {1, 'A', 'A'},  {1, 'A', 'A'},  {16, 'C', 'A'}, {16, 'C', 'A'},
    {2, 'C', 'A'},  {10, 'C', 'A'}, {40, 'C', 'A'}, {80, 'C', 'A'}, {0, 0, 0}};

constexpr FieldDesc kWsyytRepFromWire[] = {{8, 'A', 'C'},  {8, 'A', 'C'}, {1, 'A', 'A'},
                                           {1, 'A', 'A'},  {16, 'A', 'C'}, {16, 'A', 'C'},
                                           {2, 'A', 'C'},  {4, 'A', 'C'}, {40, 'A', 'C'},
                                           {0, 0, 0}};

constexpr FieldDesc kVersionRecordFromWire[] = {{8, 'A', 'C'}, {20, 'A', 'C'}, {0, 0, 0}};

// One record of the server's copy: a change without Lead and Operation, and an
// unused code in front (307 bytes in memory).
struct ServerUserRecord {
    char Unused[9];
    char RecordKind[3];
    char Name[41];
    char Remark[16];
    char UserCode[9];
    char GroupCode[9];
    char Reference[11];
    char PasswordDigest[33];
    char Extra1[9];
    char Extra2[9];
    char Extra3[9];
    char Mark;  // raw
    char ServiceDomain[17];
    char ServiceName[17];
    char ServiceType[3];
    char Option[4];
    char Level;  // raw
    char Folder[9];
    char FileMask[51];
    char OpFlags[5];
    char Tail[41];
};
static_assert(sizeof(ServerUserRecord) == 307, "ServerUserRecord is 307 bytes in memory");

constexpr FieldDesc kServerUserRecordFromWire[] = {
    {8, 'A', 'C'},  {2, 'A', 'C'},  {40, 'A', 'C'}, {15, 'A', 'C'}, {8, 'A', 'C'},  {8, 'A', 'C'},
    {10, 'A', 'C'}, {32, 'A', 'C'}, {8, 'A', 'C'},  {8, 'A', 'C'},  {8, 'A', 'C'},  {1, 'A', 'A'},
    {16, 'A', 'C'}, {16, 'A', 'C'}, {2, 'A', 'C'},  {3, 'A', 'C'},  {1, 'A', 'A'},  {8, 'A', 'C'},
    {50, 'A', 'C'}, {4, 'A', 'C'},  {40, 'A', 'C'}, {0, 0, 0}};

// The gateway's crypto device as reported to the server at start-up.
struct DeviceInfoRecord {
    char GateCode[9];
    char DeviceName[21];  // "device" of the "Default" section of localpub/cdip.conf
    char Text1[41];       // the device information's first text field
    char Text2[21];       // its second text field (up to 16 characters)
    char Text3[17];       // its third text field
    char Number[17];      // its integer field, "%-16d"
    char Blank1[27];
    char Blank2[21];
    char Blank3[21];
};

constexpr FieldDesc kDeviceInfoRecordToWire[] = {{8, 'C', 'A'},  {20, 'C', 'A'}, {40, 'C', 'A'},
                                                 {20, 'C', 'A'}, {16, 'C', 'A'}, {16, 'C', 'A'},
                                                 {26, 'C', 'A'}, {20, 'C', 'A'}, {20, 'C', 'A'},
                                                 {0, 0, 0}};

// The server's answer to the device report: the record, ResultCode, ResultText.
struct DeviceInfoReply {
    DeviceInfoRecord Record;
    char ResultCode[5];
    char ResultText[41];
};

constexpr FieldDesc kDeviceInfoReplyFromWire[] = {
    {8, 'A', 'C'},  {20, 'A', 'C'}, {40, 'A', 'C'}, {20, 'A', 'C'}, {16, 'A', 'C'}, {16, 'A', 'C'},
    {26, 'A', 'C'}, {20, 'A', 'C'}, {20, 'A', 'C'}, {4, 'A', 'C'},  {40, 'A', 'C'}, {0, 0, 0}};

// What the crypto device's extended information call leaves in its buffer at
// start-up: three texts without terminator and a 32-bit number. A device
// without that call leaves it zeroed (blank texts, number 0).
struct DeviceInfoEx {
    char Text1[40];
    char Text2[16];
    char Text3[16];
    int32_t Number;
};

// Service type of each request of the gateway in the name TARN_MANAGER.
constexpr char kTypeUserChange[] = "14", kTypeQueryUsers[] = "13", kTypeQueryVersion[] = "15",
               kTypeDeviceInfo[] = "10", kTypeHall[] = "08";
constexpr char kManagerService[] = "TARN_MANAGER";
constexpr int kInfoVersionLen = 20;

}  // namespace tarn
