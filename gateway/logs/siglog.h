// Signature logs and the signing and verification of message bodies: the daily
// "<GatePath>Log/<YYYYMMDD>SigData.dat" (signed bodies with their signatures, one
// after another) and "<GatePath>Log/<YYYYMMDD>SigIndex.dat" (one 57-byte record
// per entry), and PELT_Sign / PELT_Verify over a range of a frame buffer, through a
// ".sig" temporary file when the buffer lives in a file.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

#include "gateway/logs/logs_types.h"
#include "gateway/proto/fzxy_buf.h"
#include "gateway/proto/wire_types.h"

namespace tarn {

// The process-wide signature logs: one lock for both files, the gate path, and
// whether each entry's data is flushed to disk before its index record is written.
struct SigLog {
    std::mutex lock;
    std::string gate_path;
    bool sync = true;
};
SigLog& ProcessSigLog();
// Remembers the gate path ('/'-terminated) under which the dated files go.
void SigLogStart(SigLog& log, const char* gate_path);

std::string SigDataName(const std::string& gate_path, const char* date8);
std::string SigIndexName(const std::string& gate_path, const char* date8);

// One index record, parsed.
struct SigIndexRecord {
    char time[15];      // YYYYMMDDhhmmss
    char trans_id[17];  // as stored, 16 characters
    int64_t cert_no;
    int64_t offset;  // of the entry in the data file
    int64_t length;  // of the entry: DataSize + 256
};

// Builds the 57 bytes: time (14), TransId (16, space-padded), then certificate
// number, offset and length as "%09d". Returns 1, or 0 (out untouched) when a
// number is negative or above 999,999,999.
int FormatSigIndex(char out[kSigIndexLen], const char* time14, const char* trans_id,
                   int64_t cert_no, int64_t offset, int64_t length);
// Parses 57 bytes. Returns 1, or 0 when the time or a number is not all digits.
int ParseSigIndex(const char* rec, SigIndexRecord* out);

// The certificate number of a signer's 272-byte certificate information record:
// the low 31 bits of its serial, kept to the index field's 9 digits.
int64_t SigCertNumber(const unsigned char* certinfo);

// "<the buffer's temporary file>.sig": unique to the buffer, so to its session.
std::string SigTempName(const FzxyBuf& buf);

// Signs `len` bytes of `buf` from `off` with the key handle: PELT_Sign on the bytes
// when the buffer is in memory, else the bytes go in 2 MiB pieces to the ".sig"
// temporary file for PELT_SignFile, and the file is removed. Returns kSigOk with
// the 128-byte signature in sig, kSigRefused when the engine fails, kSigBadRange,
// kSigNoMemory, kSigTempOpen (caller logs the file name, SigTempName) or kSigTempIo.
int SignBufferRange(void* key, FzxyBuf& buf, int64_t off, int64_t len, unsigned char sig[SIG_LEN]);

// Verifies a 128-byte signature over `len` bytes of `buf` from `off` with the
// signer's certificate information record: PELT_Verify, or PELT_VerifyFile on the
// ".sig" temporary file (removed afterwards). Returns kSigOk when the signature
// holds, kSigRefused when it does not, or a negative status as for signing.
int VerifyBufferRange(const unsigned char* certinfo, FzxyBuf& buf, int64_t off, int64_t len,
                      const unsigned char sig[SIG_LEN]);

// Appends one entry to today's signature logs under the log's lock: `signed_len`
// bytes of `buf` from `off` and the signature go to the data file (in 2 MiB pieces
// for a buffer in a file), then, once they are all there (and flushed when
// log.sync), the index record {now, trans_id, cert_no, data size before, length}.
// Returns kSigOk; kSigBadRange when the range does not fit the buffer or the
// entry's length or offset the index field; kSigLogWrite when a file cannot be
// opened or written: the files are then cut back so that neither keeps any part
// of the entry, and the failure is in the gate log.
int SigLogAppend(SigLog& log, FzxyBuf& buf, int64_t off, int64_t signed_len,
                 const unsigned char sig[SIG_LEN], const char* trans_id, int64_t cert_no);

// Verifies a signed body held in `buf` at `body_off` (message type, head,
// `data_size` bytes, then the signature) against the signer's certificate
// information record and records it in the signature logs, whatever the outcome
// of the check. Returns kSigOk when the signature holds, kSigRefused when it does
// not; kSigBadRange when the body does not fit the buffer; kSigTempOpen,
// kSigTempIo or kSigNoMemory when the check could not be made (nothing is
// logged then). *logged (may be null) is 1 when the entry reached both files.
int VerifyAndLogSignedBody(SigLog& log, FzxyBuf& buf, int64_t body_off, int64_t data_size,
                           const unsigned char* certinfo, const char* trans_id, int* logged);

// Reads index record n (0-based) of an index file. Returns 1, or 0 when the file
// holds no whole record n or the record does not parse.
int ReadSigIndex(const std::string& index_path, int64_t n, SigIndexRecord* rec);
// Reads the entry an index record names from the data file into out[cap].
// Returns its length, or -1 when it is shorter than a head and a signature,
// larger than cap, or reaches past the end of the data file.
int64_t ReadSigEntry(const std::string& data_path, const SigIndexRecord& rec, unsigned char* out,
                     int64_t cap);

}  // namespace tarn
