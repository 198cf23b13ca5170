// Central server simulator: wire constants and the field tables of every
// fixed-width record the server reads or writes. Layouts and constants only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvor {

constexpr size_t kFrameHeaderLen = 9;  // BodyLen(4) Flag(1) PlainLen(4), big-endian lengths
constexpr size_t kHeadLen = 126;       // record behind the message type
constexpr size_t kMsgHeadLen = 128;    // message type (2) + head (126)
constexpr size_t kSigLen = 128;        // RSA-1024 signature
constexpr size_t kPlainMax = 4096;     // bodies up to this size go out plain ('0')
constexpr size_t kZlibMax = 16384;    // up to this size as a zlib stream ('1'), above as gzip ('2')
constexpr size_t kFilePiece = 15360;  // piece size of the address-table download
constexpr size_t kFileRecordLen = 14;  // file record of the file service

constexpr char kFlagPlain = '0';
constexpr char kFlagZlib = '1';
constexpr char kFlagGzip = '2';

// One field of a fixed-width record: text fields are space-padded, a raw field
// is one byte copied as it stands (a zero byte when empty).
struct WireField {
    const char* name;
    int width;
    bool raw;
};

// Every table ends with {nullptr, 0, false}.
constexpr WireField kServerLogonRecord[] = {
    {"GateCode", 8, false},       {"UserName", 8, false},     {"Password", 8, false},
    {"ServiceDomain", 16, false}, {"ServiceName", 16, false}, {"ProductVersion", 70, false},
    {nullptr, 0, false}};

constexpr WireField kServerLogonReply[] = {
    {"Field1", 16, false},    {"Field2", 16, false}, {"Field3", 1, true},  {"SessionId", 8, false},
    {"Field5", 8, false},     {"Field6", 8, false},  {"Field7", 6, false}, {"LogonResult", 1, true},
    {"ReplyText", 62, false}, {nullptr, 0, false}};

constexpr WireField kTransIdRequest[] = {{"SessionId", 8, false},    {"ServiceDomain", 16, false},
                                         {"ServiceName", 16, false}, {"ServiceType", 2, false},
                                         {"Constant", 4, false},     {"Empty", 80, false},
                                         {nullptr, 0, false}};

constexpr WireField kTransIdReply[] = {
    {"Field1", 8, false}, {"RETCODE", 4, false},    {"TransId", 16, false}, {"SigFlag", 1, true},
    {"Field5", 4, false}, {"ReplyText", 93, false}, {nullptr, 0, false}};

constexpr WireField kReqHead[] = {
    {"TransId", 16, false},     {"ClientTransId", 10, false}, {"ServiceDomain", 16, false},
    {"ServiceName", 16, false}, {"ServiceType", 2, false},    {"UserId", 8, false},
    {"OperatorId", 8, false},   {"DataSize", 9, false},       {"SigFlag", 1, true},
    {"Note", 40, false},        {nullptr, 0, false}};

constexpr WireField kRepHead[] = {{"TransId", 16, false},       {"ClientTransId", 10, false},
                                  {"ServiceDomain", 16, false}, {"ServiceName", 16, false},
                                  {"ServiceType", 2, false},    {"RETCODE", 4, false},
                                  {"DataSize", 9, false},       {"SigFlag", 1, true},
                                  {"Note1", 52, false},         {nullptr, 0, false}};

// One change of the gateway's user directory (296 bytes).
constexpr WireField kUserInfoRecord[] = {
    {"Lead", 6, false},           {"GateCode", 8, false},
    {"RecordKind", 2, false},     {"Operation", 2, false},
    {"Name", 40, false},          {"Remark", 15, false},
    {"UserCode", 8, false},       {"GroupCode", 8, false},
    {"Reference", 10, false},     {"PasswordDigest", 32, false},
    {"Extra1", 8, false},         {"Extra2", 8, false},
    {"Extra3", 8, false},         {"Mark", 1, true},
    {"ServiceDomain", 16, false}, {"ServiceName", 16, false},
    {"ServiceType", 2, false},    {"Option", 3, false},
    {"Level", 1, true},           {"Folder", 8, false},
    {"FileMask", 50, false},      {"OpFlags", 4, false},
    {"Tail", 40, false},          {nullptr, 0, false}};

// What the server answers after the echoed change (4 + 40 bytes).
constexpr WireField kUserInfoResult[] = {
    {"ResultCode", 4, false}, {"ResultText", 40, false}, {nullptr, 0, false}};

// The server's form of one directory record (288 bytes).
constexpr WireField kServerUserRecord[] = {
    {"Unused", 8, false},         {"RecordKind", 2, false},
    {"Name", 40, false},          {"Remark", 15, false},
    {"UserCode", 8, false},       {"GroupCode", 8, false},
    {"Reference", 10, false},     {"PasswordDigest", 32, false},
    {"Extra1", 8, false},         {"Extra2", 8, false},
    {"Extra3", 8, false},         {"Mark", 1, true},
    {"ServiceDomain", 16, false}, {"ServiceName", 16, false},
    {"ServiceType", 2, false},    {"Option", 3, false},
    {"Level", 1, true},           {"Folder", 8, false},
    {"FileMask", 50, false},      {"OpFlags", 4, false},
    {"Tail", 40, false},          {nullptr, 0, false}};

// The directory fields a master record keeps, in wire order (Name .. OpFlags).
constexpr const char* kDirectoryFields[] = {
    "Name",        "Remark", "UserCode", "GroupCode", "Reference",     "PasswordDigest",
    "Extra1",      "Extra2", "Extra3",   "Mark",      "ServiceDomain", "ServiceName",
    "ServiceType", "Option", "Level",    "Folder",    "FileMask",      "OpFlags"};
constexpr int kDirectoryFieldCount = 18;

constexpr WireField kVersionRecord[] = {
    {"GateCode", 8, false}, {"InfoVersion", 20, false}, {nullptr, 0, false}};

constexpr WireField kDeviceInfoRecord[] = {
    {"GateCode", 8, false}, {"DeviceName", 20, false}, {"Text1", 40, false},  {"Text2", 20, false},
    {"Text3", 16, false},   {"Number", 16, false},     {"Blank1", 26, false}, {"Blank2", 20, false},
    {"Blank3", 20, false},  {nullptr, 0, false}};

// What the server appends to the echoed device record (4 + 40 bytes).
constexpr WireField kDeviceResult[] = {
    {"ResultCode", 4, false}, {"ResultText", 40, false}, {nullptr, 0, false}};

// An online-business-hall request (343 bytes).
constexpr WireField kHallRequest[] = {
    {"GateCode", 8, false},     {"UserCode", 8, false},    {"Account", 64, false},
    {"Name", 64, false},        {"Digest", 32, false},     {"HallOp", 1, true},
    {"OpDigit", 1, true},       {"Level", 1, true},        {"ServiceDomain", 16, false},
    {"ServiceName", 16, false}, {"ServiceType", 2, false}, {"GroupCode", 10, false},
    {"Blank1", 40, false},      {"Blank2", 80, false},     {nullptr, 0, false}};

// One online-hall answer record (96 bytes).
constexpr WireField kWsyytRep[] = {
    {"Code1", 8, false},       {"Code2", 8, false},          {"Raw1", 1, true},
    {"Level", 1, true},        {"ServiceDomain", 16, false}, {"ServiceName", 16, false},
    {"ServiceType", 2, false}, {"ResultCode", 4, false},     {"ResultText", 40, false},
    {nullptr, 0, false}};

// Service names and types of the server's own services.
constexpr const char kHalvorDomain[] = "HALVOR";
constexpr const char kTarnManager[] = "TARN_MANAGER";
constexpr const char kBulletA[] = "FTP_A_BULLET";
constexpr const char kBulletSg[] = "FTP_SG_BULLET";

constexpr const char kTypeDeviceInfo[] = "10";
constexpr const char kTypeQueryUsers[] = "13";
constexpr const char kTypeUserChange[] = "14";
constexpr const char kTypeQueryVersion[] = "15";
constexpr const char kTypeHall[] = "08";
constexpr const char kTypeFileService[] = "04";

constexpr size_t kUserInfoRecordLen = 296;
constexpr size_t kUserInfoReplyLen = 340;
constexpr size_t kServerUserRecordLen = 288;
constexpr size_t kVersionRecordLen = 28;
constexpr size_t kDeviceInfoRecordLen = 186;
constexpr size_t kDeviceInfoReplyLen = 230;
constexpr size_t kHallRequestLen = 343;
constexpr size_t kWsyytRepLen = 96;

// Result codes of a directory change that the gateway takes as success.
constexpr int kChangeApplied = 0;
constexpr int kChangeAlreadyThere = 1909;  // add of a record the master already holds
constexpr int kChangeNothingToDo = 1910;   // change or delete of a record the master lacks
constexpr int kChangeRefused = 1911;       // invalid change, or refused on command

}  // namespace halvor
