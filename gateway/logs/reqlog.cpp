// Request log: the ".zdb"/".zid" record-file format and the daily request log.
#include "gateway/logs/reqlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include "gateway/core/gatelog.h"
#include "gateway/core/util.h"
#include "gateway/logs/log_io.h"
#include "gateway/proto/fields.h"

namespace tarn {
namespace {

thread_local int t_last_error = 0;

LogHandle* Fail(int code) {
    t_last_error = code;
    return nullptr;
}

void PutLe32(unsigned char* p, int32_t v) {
    uint32_t u = uint32_t(v);
    for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(u >> (8 * i));
}

int32_t GetLe32(const unsigned char* p) {
    uint32_t u = 0;
    for (int i = 3; i >= 0; --i) u = u << 8 | p[i];
    return int32_t(u);
}

bool ReadAt(int fd, void* buf, size_t n, off_t pos) {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = pread(fd, p, n, pos);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
        pos += r;
    }
    return true;
}

// Base names are bounded so that "<base>.zdb" fits the handle's name fields.
bool BaseOk(const char* base) {
    if (!base || !*base) {
        t_last_error = kLogErrFile;
        return false;
    }
    if (strnlen(base, kLogMaxBaseName + 1) > size_t(kLogMaxBaseName)) {
        t_last_error = kLogErrNameTooLong;
        return false;
    }
    return true;
}

int OpenFd(const char* name, int flags) {
    int fd;
    do fd = open(name, flags | O_CLOEXEC, 0640);
    while (fd < 0 && errno == EINTR);
    return fd;
}

LogHandle* NewHandle(const char* base) {
    auto* h = new (std::nothrow) LogHandle;
    if (!h) return Fail(kLogErrNoMemory);
    memset(h, 0, sizeof *h);
    h->data_fd = h->index_fd = -1;
    snprintf(h->data_name, sizeof h->data_name, "%s.zdb", base);
    snprintf(h->index_name, sizeof h->index_name, "%s.zid", base);
    return h;
}

constexpr LogFieldDesc Field(const char* name, int32_t width, int32_t offset) {
    LogFieldDesc f{width, offset, {}};
    for (int i = 0; i < kLogFieldNameLen - 1 && name[i]; ++i) f.name[i] = name[i];
    return f;
}

}  // namespace

const LogFieldDesc kReqLogFieldTable[kReqLogFieldCount] = {
    Field("TransId", 16, kRlTransId),
    Field("ClientTransId", 10, kRlClientTransId),
    Field("ServiceDomain", 16, kRlServiceDomain),
    Field("ServiceName", 16, kRlServiceName),
    Field("ServiceType", 2, kRlServiceType),
    Field("UserId", 8, kRlUserId),
    Field("OperatorId", 8, kRlOperatorId),
    Field("DataSize", 9, kRlDataSize),
    Field("SigFlag", 1, kRlSigFlag),
    Field("Note", 40, kRlNote),
    Field("DateTime", 14, kRlDateTime),
    Field("RETCODE", 2, kRlMsgType),
    Field("MSGTYPE", 4, kRlRetCode),
    Field("Note1", 52, kRlNote1),
};

int LogLastError() {
    return t_last_error;
}

LogHandle* LogCreate(const char* base, LogFieldDesc* fields, int n, int keyfield) {
    if (!BaseOk(base)) return nullptr;
    if (!fields || n < 1 || n > kLogMaxFields || keyfield < 0 || keyfield >= n)
        return Fail(kLogErrArgument);
    int64_t reclen = 0;
    for (int i = 0; i < n; ++i) {
        if (fields[i].width <= 0) return Fail(kLogErrArgument);
        reclen += fields[i].width;
        if (reclen > INT32_MAX - kLogRecordTail) return Fail(kLogErrArgument);
    }
    LogHandle* h = NewHandle(base);
    if (!h) return nullptr;
    if (FileExists(h->data_name)) {
        delete h;
        return Fail(kLogErrExists);
    }

    // The header, offsets filled in.
    const size_t header_len = size_t(kLogHeadLen) + size_t(kLogFieldDescLen) * size_t(n);
    std::vector<unsigned char> header;
    try {
        header.assign(header_len, 0);
    } catch (const std::bad_alloc&) {
        delete h;
        return Fail(kLogErrNoMemory);
    }
    PutLe32(&header[0], kLogMagic);
    PutLe32(&header[4], n);
    PutLe32(&header[8], int32_t(reclen));
    PutLe32(&header[12], keyfield);
    int32_t offset = 0;
    for (int i = 0; i < n; ++i) {
        fields[i].offset = offset;
        offset += fields[i].width;
        unsigned char* d = &header[size_t(kLogHeadLen) + size_t(kLogFieldDescLen) * size_t(i)];
        PutLe32(d, fields[i].width);
        PutLe32(d + 4, fields[i].offset);
        memcpy(d + 8, fields[i].name, kLogFieldNameLen);
        d[8 + kLogFieldNameLen - 1] = 0;
    }

    // The companion first: a data file never exists without it. One left by an
    // earlier attempt is taken over (it is never written).
    h->index_fd = OpenFd(h->index_name, O_RDWR | O_CREAT | O_EXCL);
    if (h->index_fd < 0 && errno == EEXIST) h->index_fd = OpenFd(h->index_name, O_RDWR);
    if (h->index_fd < 0) {
        LogClose(h);
        return Fail(kLogErrFile);
    }

    // The data file is written beside its name and linked into place, so that it
    // appears with its whole header or not at all, and never replaces another.
    std::string tmp = std::string(h->data_name) + ".tmpXXXXXX";
    int tfd = mkostemp(tmp.data(), O_CLOEXEC);
    if (tfd < 0) {
        LogClose(h);
        return Fail(kLogErrFile);
    }
    fchmod(tfd, 0640);
    int werr = LogWriteAll(tfd, h->data_name, header.data(), header.size());
    bool ok = werr == 0 && fsync(tfd) == 0;
    close(tfd);
    int code = kLogErrFile;
    if (ok && link(tmp.c_str(), h->data_name) != 0) {
        ok = false;
        if (errno == EEXIST) code = kLogErrExists;
    }
    unlink(tmp.c_str());
    if (ok) h->data_fd = OpenFd(h->data_name, O_RDWR | O_APPEND);
    if (!ok || h->data_fd < 0) {
        LogClose(h);
        return Fail(code);
    }
    h->magic = kLogMagic;
    h->nfields = n;
    h->reclen = int32_t(reclen);
    h->keyfield = keyfield;
    h->records = 0;
    h->index_entries = 0;
    h->header_len = int32_t(header_len);
    t_last_error = 0;
    return h;
}

LogHandle* LogOpen(const char* base) {
    if (!BaseOk(base)) return nullptr;
    LogHandle* h = NewHandle(base);
    if (!h) return nullptr;
    h->data_fd = OpenFd(h->data_name, O_RDWR | O_APPEND);
    h->index_fd = h->data_fd < 0 ? -1 : OpenFd(h->index_name, O_RDWR);
    struct stat ds, is;
    unsigned char head[kLogHeadLen];
    if (h->index_fd < 0 || fstat(h->data_fd, &ds) != 0 || fstat(h->index_fd, &is) != 0 ||
        !ReadAt(h->data_fd, head, sizeof head, 0)) {
        LogClose(h);
        return Fail(kLogErrFile);
    }
    h->magic = GetLe32(head);
    h->nfields = GetLe32(head + 4);
    h->reclen = GetLe32(head + 8);
    h->keyfield = GetLe32(head + 12);
    const int64_t header_len = int64_t(kLogHeadLen) + int64_t(kLogFieldDescLen) * h->nfields;
    if (h->magic != kLogMagic || h->nfields < 1 || h->nfields > kLogMaxFields || h->reclen <= 0 ||
        h->reclen > INT32_MAX - kLogRecordTail || h->keyfield < 0 || h->keyfield >= h->nfields ||
        ds.st_size < header_len) {
        LogClose(h);
        return Fail(kLogErrFile);
    }
    h->header_len = int32_t(header_len);

    // The descriptors must add up to the record length; the key field's width
    // counts the index entries.
    std::vector<unsigned char> desc;
    try {
        desc.resize(size_t(kLogFieldDescLen) * size_t(h->nfields));
    } catch (const std::bad_alloc&) {
        LogClose(h);
        return Fail(kLogErrNoMemory);
    }
    if (!ReadAt(h->data_fd, desc.data(), desc.size(), kLogHeadLen)) {
        LogClose(h);
        return Fail(kLogErrFile);
    }
    int64_t sum = 0;
    int32_t key_width = 0;
    for (int i = 0; i < h->nfields; ++i) {
        int32_t w = GetLe32(&desc[size_t(kLogFieldDescLen) * size_t(i)]);
        if (w <= 0) sum = -1;
        if (sum < 0) break;
        sum += w;
        if (i == h->keyfield) key_width = w;
    }
    if (sum != h->reclen) {
        LogClose(h);
        return Fail(kLogErrFile);
    }

    // A torn record at the end (a crash in the middle of an append) is cut off, so
    // that the records after it stay aligned.
    const int64_t stored = int64_t(h->reclen) + kLogRecordTail;
    const int64_t body = int64_t(ds.st_size) - header_len;
    if (body % stored != 0) {
        int64_t keep = header_len + body / stored * stored;
        if (ftruncate(h->data_fd, off_t(keep)) == 0)
            GateLog("LogOpen: cut %lld bytes of a torn record from %s\r\n",
                    (long long)(body % stored), h->data_name);
    }
    h->records = body / stored;
    h->index_entries = int64_t(is.st_size) / key_width;
    t_last_error = 0;
    return h;
}

int LogAppendShared(LogHandle* h, const void* bytes, int len) {
    if (!h || h->data_fd < 0 || !bytes || int64_t(len) != int64_t(h->reclen) + kLogRecordTail) {
        t_last_error = kLogErrArgument;
        return 0;
    }
    if (int err = LogWriteAll(h->data_fd, h->data_name, bytes, size_t(len))) {
        errno = err;
        t_last_error = kLogErrFile;
        return 0;
    }
    std::atomic_ref<int64_t>(h->records).fetch_add(1, std::memory_order_relaxed);
    t_last_error = 0;
    return 1;
}

void LogCutTornTail(LogHandle* h) {
    struct stat st;
    if (!h || h->data_fd < 0 || fstat(h->data_fd, &st) != 0 || int64_t(st.st_size) < h->header_len) return;
    const int64_t stored = int64_t(h->reclen) + kLogRecordTail;
    const int64_t whole = (int64_t(st.st_size) - h->header_len) / stored;
    const int64_t end = h->header_len + whole * stored;
    if (int64_t(st.st_size) > end) {
        int rc = ftruncate(h->data_fd, off_t(end));
        (void)rc;
    }
    h->records = whole;
}

int LogAppend(LogHandle* h, const void* bytes, int len) {
    if (LogAppendShared(h, bytes, len)) return 1;
    if (t_last_error == kLogErrFile) {
        // Take back the part that reached the file: records stay whole.
        const int err = errno;
        LogCutTornTail(h);
        errno = err;
    }
    return 0;
}

void LogClose(LogHandle* h) {
    if (!h) return;
    if (h->data_fd >= 0) close(h->data_fd);
    if (h->index_fd >= 0) close(h->index_fd);
    delete h;
}

// ---- Request log

std::string ReqLogBaseName(const std::string& gate_path, const char* date8) {
    return gate_path + "Log/" + date8 + "AppLog";
}

int MakeReqLog(const char* base) {
    LogFieldDesc fields[kReqLogFieldCount];
    memcpy(fields, kReqLogFieldTable, sizeof fields);
    LogHandle* h = LogCreate(base, fields, kReqLogFieldCount, 0);
    if (h) {
        LogClose(h);
        return 1;
    }
    return LogLastError() == kLogErrExists ? 1 : 0;
}

void BuildReqLogIn(const ReqHead& head, const char* msgtype, const char* time14,
                   char out[kReqLogStoredLen]) {
    memset(out, ' ', kReqLogStoredLen);
    ConvertFields(kReqHeadToWire, &head, sizeof head, out, HEAD_LEN);
    PadField(out + kRlDateTime, 14, time14 ? time14 : "");
    PadField(out + kRlMsgType, 2, msgtype ? msgtype : "");
}

void BuildReqLogOut(const RepHead& head, const char* msgtype, const char* user, const char* time14,
                    char out[kReqLogStoredLen]) {
    char wire[HEAD_LEN];
    memset(wire, ' ', sizeof wire);
    ConvertFields(kRepHeadToWire, &head, sizeof head, wire, sizeof wire);
    memset(out, ' ', kReqLogStoredLen);
    // TransId .. ServiceType are the first 60 bytes of both heads.
    memcpy(out, wire, kRlUserId);
    PadField(out + kRlOperatorId, 8, user ? user : "");
    memcpy(out + kRlDataSize, wire + 64, 9);  // RepHead: RETCODE at 60, DataSize at 64
    out[kRlSigFlag] = wire[73];
    PadField(out + kRlDateTime, 14, time14 ? time14 : "");
    PadField(out + kRlMsgType, 2, msgtype ? msgtype : "");
    memcpy(out + kRlRetCode, wire + 60, 4);
    memcpy(out + kRlNote1, wire + 74, 52);
}

ReqLog& ProcessReqLog() {
    static ReqLog log;
    return log;
}

int ReqLogStart(ReqLog& log, const char* gate_path) {
    char date[9];
    DateText(date);
    std::unique_lock<std::shared_mutex> g(log.lock);
    log.gate_path = gate_path ? gate_path : "";
    LogClose(log.handle);
    log.handle = LogOpen(ReqLogBaseName(log.gate_path, date).c_str());
    log.checked_at = 0;
    // Without a watch the day's file is still looked for once a second.
    if (!log.watch.Start()) GateLog("request log: no file watch, errno=%d\r\n", errno);
    if (log.handle) log.watch.Watch(log.handle->data_name);
    return log.handle ? 1 : 0;
}

void ReqLogStop(ReqLog& log) {
    std::unique_lock<std::shared_mutex> g(log.lock);
    LogClose(log.handle);
    log.handle = nullptr;
    log.watch.Stop();
}

namespace {

// Stores one built record in today's log (dated by `now`), switching files first
// when the day's data file is missing or the handle is on another file.
int StoreRecord(ReqLog& log, time_t now, const char* rec, bool out_record) {
    bool shared_failed = false;
    {
        // The common case: the day's file was seen this second and has not been
        // removed or renamed since; appenders share it.
        std::shared_lock<std::shared_mutex> g(log.lock);
        if (log.handle && log.checked_at == now && !log.watch.changed()) {
            if (LogAppendShared(log.handle, rec, kReqLogStoredLen) == 1) return 1;
            shared_failed = true;
        }
    }
    char date[9];
    DateTextAt(now, date);
    std::unique_lock<std::shared_mutex> g(log.lock);
    if (log.gate_path.empty()) return 0;
    std::string base = ReqLogBaseName(log.gate_path, date);
    std::string data = base + ".zdb";
    const bool same_file = log.handle && data == log.handle->data_name;
    // The day's file is looked for once a second, and whenever the watch saw
    // the open file removed or renamed: a file removed under the gateway is made
    // anew by the next record.
    if (!(same_file && log.checked_at == now && !log.watch.changed())) {
        if (!FileExists(data.c_str())) {
            LogClose(log.handle);
            log.handle = nullptr;
            if (out_record) printf("WriteReqLog  %s in\r\n", base.c_str());
            MakeReqLog(base.c_str());
            log.handle = LogOpen(base.c_str());
            if (!log.handle) GateLog("LogOpen Error!\r\n");
            if (out_record) printf("WriteReqLog  %s Out\r\n", base.c_str());
        } else if (!same_file) {
            LogClose(log.handle);
            log.handle = LogOpen(base.c_str());
            if (!log.handle) GateLog("LogOpen Error!\r\n");
        }
        log.checked_at = log.handle ? now : 0;
        if (log.handle) log.watch.Watch(log.handle->data_name);
    }
    if (!log.handle) return 0;
    // After a failed shared append, what it (or another of the same moment) left
    // of a record is cut off before this record tries once more.
    if (shared_failed) LogCutTornTail(log.handle);
    if (LogAppend(log.handle, rec, kReqLogStoredLen) == 1) return 1;
    GateLog("WriteReqLog: write %s failed,error=%d\r\n", log.handle->data_name, errno);
    return 0;
}

}  // namespace

int WriteReqLog(ReqLog& log, const ReqHead& head, const char* msgtype) {
    time_t now = Now();
    char ts[15], rec[kReqLogStoredLen];
    TimeStampAt(now, ts);
    BuildReqLogIn(head, msgtype, ts, rec);
    return StoreRecord(log, now, rec, false);
}

int WriteReqLog(ReqLog& log, const RepHead& head, const char* msgtype, const char* user) {
    time_t now = Now();
    char ts[15], rec[kReqLogStoredLen];
    TimeStampAt(now, ts);
    BuildReqLogOut(head, msgtype, user, ts, rec);
    return StoreRecord(log, now, rec, true);
}

}  // namespace tarn
