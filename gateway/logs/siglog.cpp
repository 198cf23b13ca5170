// Signature logs, and signing and verification over frame-buffer ranges.
#include "gateway/logs/siglog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/pelt.h"
#include "gateway/core/gatelog.h"
#include "gateway/core/util.h"
#include "gateway/logs/log_io.h"

namespace tarn {
namespace {

// SignBufferRange passes this as the capacity of out and then accepts only a result of exactly
// SIG_LEN bytes, so a larger capacity changes nothing else.
constexpr int kSigCap = 512;  // room for any signature the engine may hand back

// Tests that [off, off+len) lies inside the buffer, comparing len with size - off so the sum
// cannot overflow; a negative size fails every range. With size 100 and off 90, len 10 passes and
// len 11 fails; len 0 at off 100 passes.
bool RangeOk(FzxyBuf& buf, int64_t off, int64_t len) {
    const int64_t size = buf.GetSize();
    return size >= 0 && off >= 0 && len >= 0 && off <= size && len <= size - off;
}

// Retries only when open is interrupted by a signal; any other failure returns -1 with errno set.
// O_APPEND puts each write at the current end, including after CutBack has shortened the file.
int OpenAppend(const std::string& name) {
    int fd;
    do fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Cuts a file back to `size`; failures are reported by the caller's own message.
void CutBack(int fd, int64_t size) {
    int rc = ftruncate(fd, off_t(size));
    (void)rc;
}

// A work area for moving a body in pieces.
struct Piece {
    // The work area is clamped to 1..kSigPiece bytes, so an empty range still asks malloc for one
    // byte: len 0 gives 1 and len 5000 gives 5000. p is null when allocation fails, and callers
    // check it.
    explicit Piece(int64_t len) : size(std::min<int64_t>(kSigPiece, std::max<int64_t>(len, 1))) {
        p = static_cast<unsigned char*>(malloc(size_t(size)));
    }
    ~Piece() { free(p); }
    Piece(const Piece&) = delete;
    Piece& operator=(const Piece&) = delete;
    int64_t size;
    unsigned char* p;
};

// Appends len bytes of buf from off to fd: straight from memory, or in 2 MiB
// pieces from a buffer that lives in a file. Returns 0, an errno value, or -1
// when the buffer could not be read.
int AppendRange(int fd, const char* path, FzxyBuf& buf, int64_t off, int64_t len) {
    // A zero-length range writes nothing and reports success.
    if (buf.InMemory()) return len ? LogWriteAll(fd, path, buf.GetData() + off, size_t(len)) : 0;
    Piece piece(len);
    if (!piece.p) return ENOMEM;
    // The range goes in piece-sized steps, so 5 MiB with 2 MiB pieces is written as 2, 2 and 1
    // MiB.
    for (int64_t done = 0; done < len;) {
        int64_t n = std::min(piece.size, len - done);
        // A short read from the buffer gives -1, which CopyToTemp turns into kSigTempIo and
        // SigLogAppend treats as a failed write.
        if (buf.FzxyToMemcpy(piece.p, off + done, n) != n) return -1;
        if (int err = LogWriteAll(fd, path, piece.p, size_t(n))) return err;
        done += n;
    }
    return 0;
}

// Copies the range into the ".sig" temporary file. Returns kSigOk or a status;
// on failure the file is gone.
int CopyToTemp(FzxyBuf& buf, int64_t off, int64_t len, const std::string& temp) {
    // O_TRUNC drops anything left by an earlier copy, and O_NOFOLLOW makes open fail when the name
    // is a symbolic link.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return kSigTempOpen;
    int err = AppendRange(fd, temp.c_str(), buf, off, len);
    // A failed close counts only when the writes succeeded; EIO stands in when errno is zero, so
    // err stays nonzero.
    if (close(fd) != 0 && err == 0) err = errno ? errno : EIO;
    if (err) {
        // The partial copy is removed here, so callers have nothing to clean up on an error
        // return.
        unlink(temp.c_str());
        return err == ENOMEM ? kSigNoMemory : kSigTempIo;
    }
    return kSigOk;
}

}  // namespace

// The log is built on the first call, and C++ runs that initialization once even when threads call
// at the same time.
SigLog& ProcessSigLog() {
    static SigLog log;
    return log;
}

void SigLogStart(SigLog& log, const char* gate_path) {
    std::lock_guard<std::mutex> g(log.lock);
    // Taken under the lock because SigLogAppend reads gate_path under it; a null path is stored as
    // empty, and SigLogAppend then refuses every entry.
    log.gate_path = gate_path ? gate_path : "";
}

// Nothing is inserted between gate_path and "Log/", so gate_path must end with '/' for the files
// to land under it.
std::string SigDataName(const std::string& gate_path, const char* date8) {
    return gate_path + "Log/" + date8 + "SigData.dat";
}

std::string SigIndexName(const std::string& gate_path, const char* date8) {
    return gate_path + "Log/" + date8 + "SigIndex.dat";
}

int FormatSigIndex(char out[kSigIndexLen], const char* time14, const char* trans_id,
                   int64_t cert_no, int64_t offset, int64_t length) {
    // All three numbers are checked before anything is written, so out stays untouched on failure,
    // and the int casts below cannot truncate.
    for (int64_t v : {cert_no, offset, length})
        if (v < 0 || v > kSigFieldMax) return 0;
    // rec has one byte more than a record so snprintf's closing NUL fits; only kSigIndexLen bytes
    // reach out. cert_no 42, offset 0 and length 300 give "000000042000000000000000300".
    char rec[kSigIndexLen + 1];
    PadField(rec + kSigIxTime, 14, time14 ? time14 : "");
    PadField(rec + kSigIxTransId, 16, trans_id ? trans_id : "");
    snprintf(rec + kSigIxCertNo, sizeof rec - kSigIxCertNo, "%09d%09d%09d", int(cert_no),
             int(offset), int(length));
    memcpy(out, rec, kSigIndexLen);
    return 1;
}

int ParseSigIndex(const char* rec, SigIndexRecord* out) {
    auto digits = [](const char* p, int n) {
        for (int i = 0; i < n; ++i)
            if (p[i] < '0' || p[i] > '9') return false;
        return true;
    };
    // Only the time and the 27 numeric characters are checked; the TransId bytes are copied as
    // they stand.
    if (!rec || !out || !digits(rec + kSigIxTime, 14) || !digits(rec + kSigIxCertNo, 27)) return 0;
    auto number = [](const char* p) {
        int64_t v = 0;
        // Nine digits are at most 999,999,999, so the sum cannot overflow; "000000300" gives 300.
        for (int i = 0; i < 9; ++i) v = v * 10 + (p[i] - '0');
        return v;
    };
    memcpy(out->time, rec + kSigIxTime, 14);
    out->time[14] = '\0';
    memcpy(out->trans_id, rec + kSigIxTransId, 16);
    out->trans_id[16] = '\0';
    out->cert_no = number(rec + kSigIxCertNo);
    out->offset = number(rec + kSigIxOffset);
    out->length = number(rec + kSigIxLength);
    return 1;
}

int64_t SigCertNumber(const unsigned char* certinfo) {
    if (!certinfo) return 0;
    uint32_t number;
    // memcpy reads the four bytes in host byte order and needs no alignment.
    memcpy(&number, certinfo + PELT_CI_CERT_NUMBER, 4);
    // Masking the top bit keeps the value non-negative, and the modulo keeps it to nine digits:
    // 0x7FFFFFFF (2,147,483,647) becomes 147,483,647.
    return int64_t(number & 0x7FFFFFFFu) % (kSigFieldMax + 1);
}

std::string SigTempName(const FzxyBuf& buf) {
    return buf.FileName() + ".sig";
}

int SignBufferRange(void* key, FzxyBuf& buf, int64_t off, int64_t len, unsigned char sig[SIG_LEN]) {
    if (!sig || !RangeOk(buf, off, len)) return kSigBadRange;
    unsigned char out[kSigCap];
    int outlen = sizeof out;
    int rc;
    if (buf.InMemory()) {
        // PELT_Sign takes an int length, so a larger in-memory range is refused instead of being
        // cut short.
        if (len > INT_MAX) return kSigBadRange;
        rc = PELT_Sign(PELT_SIGN_ALG, key, buf.GetData() + off, int(len), out, &outlen);
    } else {
        std::string temp = SigTempName(buf);
        // CopyToTemp has already removed the file when it fails.
        if (int st = CopyToTemp(buf, off, len, temp); st != kSigOk) return st;
        rc = PELT_SignFile(PELT_SIGN_ALG, key, temp.c_str(), out, &outlen);
        // The temporary copy is removed whether or not signing succeeded.
        unlink(temp.c_str());
    }
    // Both an engine failure and a signature of the wrong size give kSigRefused, and sig is left
    // untouched.
    if (rc != 1 || outlen != SIG_LEN) return kSigRefused;
    memcpy(sig, out, SIG_LEN);
    return kSigOk;
}

int VerifyBufferRange(const unsigned char* certinfo, FzxyBuf& buf, int64_t off, int64_t len,
                      const unsigned char sig[SIG_LEN]) {
    if (!certinfo || !sig || !RangeOk(buf, off, len)) return kSigBadRange;
    int result = 0, rc;
    if (buf.InMemory()) {
        if (len > INT_MAX) return kSigBadRange;
        rc = PELT_Verify(PELT_VERIFY_ALG, certinfo, buf.GetData() + off, int(len), sig, SIG_LEN,
                         &result);
    } else {
        std::string temp = SigTempName(buf);
        if (int st = CopyToTemp(buf, off, len, temp); st != kSigOk) return st;
        rc = PELT_VerifyFile(PELT_VERIFY_ALG, certinfo, temp.c_str(), sig, SIG_LEN, &result);
        unlink(temp.c_str());
    }
    // The engine must succeed and also report the signature as valid; either one failing gives
    // kSigRefused.
    return rc == 1 && result == 1 ? kSigOk : kSigRefused;
}

int SigLogAppend(SigLog& log, FzxyBuf& buf, int64_t off, int64_t signed_len,
                 const unsigned char sig[SIG_LEN], const char* trans_id, int64_t cert_no) {
    // The stored length adds SIG_LEN, so signed_len is limited to keep that sum within the index's
    // nine digits.
    if (!sig || !RangeOk(buf, off, signed_len) || signed_len > kSigFieldMax - SIG_LEN ||
        cert_no < 0 || cert_no > kSigFieldMax)
        return kSigBadRange;
    const int64_t length = signed_len + SIG_LEN;
    // One reading of the clock names the day's files and stamps the index record, so the two
    // always agree.
    const time_t now = Now();
    char date[9], ts[15];
    DateTextAt(now, date);
    TimeStampAt(now, ts);

    // Holding the lock from open to close keeps entries from threads of this process apart and
    // keeps data_size equal to the end of the data file.
    std::lock_guard<std::mutex> g(log.lock);
    if (log.gate_path.empty()) return kSigLogWrite;
    const std::string data_name = SigDataName(log.gate_path, date),
                      index_name = SigIndexName(log.gate_path, date);
    int dfd = OpenAppend(data_name);
    // The index file is opened only once the data file is open, so the error message names
    // whichever open failed.
    int ifd = dfd < 0 ? -1 : OpenAppend(index_name);
    if (ifd < 0) {
        GateLog("SigLog: can not open file :%s,error=%d\r\n",
                (dfd < 0 ? data_name : index_name).c_str(), errno);
        if (dfd >= 0) close(dfd);
        return kSigLogWrite;
    }
    int rc = kSigLogWrite;
    struct stat ds, is;
    // The data file's size before the write becomes the new entry's offset in the index record.
    if (fstat(dfd, &ds) != 0 || fstat(ifd, &is) != 0) {
        GateLog("SigLog: can not examine %s,error=%d\r\n", data_name.c_str(), errno);
    } else if (ds.st_size > kSigFieldMax) {
        // The index's 9-digit offset field cannot name a place this far in.
        GateLog("SigLog: %s is full (%lld bytes), entry %s not logged\r\n", data_name.c_str(),
                (long long)ds.st_size, trans_id ? trans_id : "");
        rc = kSigBadRange;
    } else {
        const int64_t data_size = ds.st_size;
        // A torn index record left by a crash is cut off, so that records stay aligned.
        const int64_t index_size = int64_t(is.st_size) / kSigIndexLen * kSigIndexLen;
        if (index_size != is.st_size) CutBack(ifd, index_size);

        // The entry first, the index record after it: an index record is written
        // only once everything it points at is in the data file.
        char rec[kSigIndexLen];
        // The result can be ignored: cert_no, length and data_size have each been checked against
        // kSigFieldMax above.
        FormatSigIndex(rec, ts, trans_id, cert_no, data_size, length);
        int err = AppendRange(dfd, data_name.c_str(), buf, off, signed_len);
        if (!err) err = LogWriteAll(dfd, data_name.c_str(), sig, SIG_LEN);
        // With log.sync the entry is flushed to disk before any index record points at it.
        if (!err && log.sync && fdatasync(dfd) != 0) err = errno;
        if (err) {
            // Cutting back to the size before the write removes whatever part of the entry was
            // appended.
            CutBack(dfd, data_size);
            GateLog("SigLog: write %s failed,error=%d, entry %s not logged\r\n", data_name.c_str(),
                    err, trans_id ? trans_id : "");
        } else if ((err = LogWriteAll(ifd, index_name.c_str(), rec, kSigIndexLen)) != 0) {
            // The data is already complete here, so both files go back to their sizes before this
            // entry.
            CutBack(ifd, index_size);
            CutBack(dfd, data_size);
            GateLog("SigLog: write %s failed,error=%d, entry %s not logged\r\n", index_name.c_str(),
                    err, trans_id ? trans_id : "");
        } else {
            rc = kSigOk;
        }
    }
    close(ifd);
    close(dfd);
    return rc;
}

int VerifyAndLogSignedBody(SigLog& log, FzxyBuf& buf, int64_t body_off, int64_t data_size,
                           const unsigned char* certinfo, const char* trans_id, int* logged) {
    // Cleared first so that every early return leaves 0.
    if (logged) *logged = 0;
    // The limit matches SigLogAppend's check on head, data and signature together, so an entry
    // that passes here also fits the index.
    if (data_size < 0 || data_size > kSigFieldMax - MSGHEAD_LEN - SIG_LEN ||
        !RangeOk(buf, body_off, MSGHEAD_LEN + data_size + SIG_LEN))
        return kSigBadRange;
    const int64_t signed_len = MSGHEAD_LEN + data_size;
    unsigned char sig[SIG_LEN];
    // The signature sits right after the signed bytes and is copied out so it can be handed to
    // both the check and the log.
    if (buf.FzxyToMemcpy(sig, body_off + signed_len, SIG_LEN) != SIG_LEN) return kSigTempIo;
    int verdict = VerifyBufferRange(certinfo, buf, body_off, signed_len, sig);
    // Only a definite verdict is logged; a check that could not be made returns without touching
    // the files.
    if (verdict != kSigOk && verdict != kSigRefused) return verdict;
    // Refused signatures are logged too; a logging failure shows only in *logged and never changes
    // the verdict returned.
    int rc = SigLogAppend(log, buf, body_off, signed_len, sig, trans_id, SigCertNumber(certinfo));
    if (logged) *logged = rc == kSigOk;
    return verdict;
}

int ReadSigIndex(const std::string& index_path, int64_t n, SigIndexRecord* rec) {
    if (n < 0 || !rec) return 0;
    int fd = open(index_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    char raw[kSigIndexLen];
    // Only whole records count, so a torn tail is never read: 120 bytes hold records 0 and 1, and
    // n = 2 fails.
    bool ok = fstat(fd, &st) == 0 && n < int64_t(st.st_size) / kSigIndexLen &&
              pread(fd, raw, kSigIndexLen, off_t(n * kSigIndexLen)) == kSigIndexLen;
    close(fd);
    return ok ? ParseSigIndex(raw, rec) : 0;
}

int64_t ReadSigEntry(const std::string& data_path, const SigIndexRecord& rec, unsigned char* out,
                     int64_t cap) {
    // An entry must hold at least a head and a signature and must fit out.
    if (!out || rec.offset < 0 || rec.length < MSGHEAD_LEN + SIG_LEN || rec.length > cap) return -1;
    int fd = open(data_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    // The subtraction form keeps offset plus length from overflowing.
    bool ok = fstat(fd, &st) == 0 && rec.offset <= int64_t(st.st_size) &&
              rec.length <= int64_t(st.st_size) - rec.offset;
    for (int64_t done = 0; ok && done < rec.length;) {
        ssize_t r = pread(fd, out + done, size_t(rec.length - done), off_t(rec.offset + done));
        // An interrupted read is retried; a read returning 0 (the file ended early) or an error
        // stops the loop with failure.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0)
            ok = false;
        else
            done += r;
    }
    close(fd);
    return ok ? rec.length : -1;
}

}  // namespace tarn
