// Request log and signature logs: record layouts, sizes and result codes.
// Layouts and constants only.
#pragma once

#include <cstdint>

namespace tarn {

// ---- Record-file format (".zdb" data file with a self-describing header, ".zid" companion)

constexpr int32_t kLogMagic = 2000;
constexpr int kLogHeadLen = 16;       // magic, field count, record length, key field
constexpr int kLogFieldDescLen = 68;  // width, offset, name
constexpr int kLogFieldNameLen = 60;
constexpr int kLogRecordTail = 4;  // bytes stored after each record's last field
constexpr int kLogMaxBaseName = 250;
constexpr int kLogMaxFields = 4096;  // a header claiming more is not ours
constexpr int kLogNameCap = 256;

// Failure codes left as the thread's last error (LogLastError).
constexpr int kLogErrExists = -1001;       // the file to create exists already
constexpr int kLogErrNameTooLong = -1002;  // base name longer than 250 characters
constexpr int kLogErrNoMemory = -1003;
constexpr int kLogErrFile = -1004;      // a file cannot be opened, examined or is not a log
constexpr int kLogErrArgument = -1005;  // bad field table or record length

// Field descriptor, in memory and (little-endian) on disk.
struct LogFieldDesc {
    int32_t width;
    int32_t offset;  // filled in when the file is created
    char name[kLogFieldNameLen];
};
static_assert(sizeof(LogFieldDesc) == kLogFieldDescLen);

// An open log.
struct LogHandle {
    int32_t magic;
    int32_t nfields;
    int32_t reclen;
    int32_t keyfield;
    int64_t records;        // whole records in the data file when it was opened
    int64_t index_entries;  // index file size / key field width
    int32_t header_len;     // 16 + 68 * nfields
    int data_fd;
    int index_fd;
    char data_name[kLogNameCap];
    char index_name[kLogNameCap];
};

// ---- Request log: 14 fields, 198-byte records, stored as 202 bytes.

constexpr int kReqLogFieldCount = 14;
constexpr int kReqLogRecordLen = 198;
constexpr int kReqLogStoredLen = kReqLogRecordLen + kLogRecordTail;
constexpr int kReqLogHeaderLen = kLogHeadLen + kLogFieldDescLen * kReqLogFieldCount;  // 968

// Offsets of the request-log fields in a record.
constexpr int kRlTransId = 0, kRlClientTransId = 16, kRlServiceDomain = 26, kRlServiceName = 42,
              kRlServiceType = 58, kRlUserId = 60, kRlOperatorId = 68, kRlDataSize = 76,
              kRlSigFlag = 85, kRlNote = 86, kRlDateTime = 126, kRlMsgType = 140, kRlRetCode = 142,
              kRlNote1 = 146;

// ---- Signature logs: "<GatePath>Log/<date>SigData.dat" and "<GatePath>Log/<date>SigIndex.dat".

constexpr int kSigIndexLen = 57;
constexpr int kSigIxTime = 0, kSigIxTransId = 14, kSigIxCertNo = 30, kSigIxOffset = 39,
              kSigIxLength = 48;
constexpr int64_t kSigFieldMax = 999999999;  // the largest number a 9-digit field holds
constexpr int64_t kSigPiece = 2097152;       // bodies move to and from files in 2 MiB pieces

// Results of the signing, verification and signature-log helpers.
enum SigStatus : int {
    kSigOk = 1,
    kSigRefused = 0,    // the engine refused: signing failed, or the signature does not hold
    kSigNoMemory = -1,  // a work area could not be had
    kSigTempOpen = -2,  // the ".sig" temporary file could not be created
    kSigTempIo = -3,    // moving the body into the temporary file failed
    kSigBadRange = -4,  // offsets or lengths do not fit the buffer, or a 9-digit field
    kSigLogWrite = -5,  // a signature-log file could not be opened or written (nothing kept)
};

}  // namespace tarn
