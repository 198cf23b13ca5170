// The shared shape of the CDIP exports: log lines, session lookup, last-error rows, and
// the life of the session record.
#include "plugins/common/cdip_shape.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include "plugins/common/call_log.h"
#include "plugins/common/cdip_errors.h"

namespace cdip {

// Indexed by ExportId; MakeCall, Begin and Finish look up c.Id here, so the order must match the
// enum. The second column is the default source unit of each export's log lines.
const ExportName kExportNames[kExportCount] = {
    {"CDIP_C_Init", "cdip_c1"},
    {"CDIP_C_End", "cdip_c1"},
    {"CDIP_C_GetStatus", "cdip_c1"},
    {"CDIP_C_GetDeviceInfo", "cdip_c1"},
    {"CDIP_C_GetAbility", "cdip_c1"},
    {"CDIP_C_GenRandom", "cdip_c2"},
    {"CDIP_C_EncData", "cdip_c2"},
    {"CDIP_C_DecData", "cdip_c2"},
    {"CDIP_C_GenRSAKeyPair", "cdip_c3"},
    {"CDIP_C_GetPubKey", "cdip_c3"},
    {"CDIP_C_BackupRSAKeyPair", "cdip_c3"},
    {"CDIP_C_ReStoreRSAKeyPair", "cdip_c3"},
    {"CDIP_C_RSAPubkeyRaw", "cdip_c3"},
    {"CDIP_C_RSAPriKeyRaw", "cdip_c3"},
    {"CDIP_C_GetLastErr", "cdip_c3"},
    {"CDIP_C_ManagerLogin", "cdip_c3"},
    {"CDIP_C_CheckSUState", "cdip_c3"},
    {"CDIP_M_IsExist", "cdip_m1"},
    {"CDIP_M_Format", "cdip_m1"},
    {"CDIP_M_Init", "cdip_m1"},
    {"CDIP_M_ChangePass", "cdip_m1"},
    {"CDIP_M_Write", "cdip_m2"},
    {"CDIP_M_Read", "cdip_m2"},
};

// Nothing is formatted when the call does not log. Otherwise the arguments go through unchanged to
// CallLogV under this call's unit.
void Call::Log(int line, int kind, const char* fmt, ...) const {
    if (!LogOn) return;
    va_list ap;
    va_start(ap, fmt);
    CallLogV(Unit, line, 0, kind, fmt, ap);
    va_end(ap);
}

// ---- Default bodies ----------------------------------------------------------------------

int DefaultInit(Call&, Session*, int, int, int, const char*, const char*) {
    // With this body, CDIP_C_Init succeeds whenever the record can be allocated.
    return CDIP_ROW_SUCCESS;
}
int DefaultEnd(Call&, Session*) {
    return CDIP_ROW_SUCCESS;
}
int NoSupportStatus(Call&, Session*, CdipStatus*) {
    return CDIP_ROW_C_NOSUPPORT;
}
int NoSupportDeviceInfo(Call&, Session*, CdipDeviceInfo*) {
    return CDIP_ROW_C_NOSUPPORT;
}
int NoSupportAbility(Call&, Session*, CdipAbility*) {
    return CDIP_ROW_C_NOSUPPORT;
}
int NoSupportRandom(Call&, Session*, int, unsigned char*) {
    return CDIP_ROW_C_NOSUPPORT;
}
int NoSupportCipher(Call&, Session*, int, const unsigned char*, int, const unsigned char*, int,
                    const unsigned char*, int, unsigned char*, int*) {
    return CDIP_ROW_C_NOSUPPORT;
}
int NoSupportGenKeyPair(Call&, Session*, int, int, int, unsigned char*, int*, unsigned char*,
                        int*) {
    return CDIP_ROW_C_NOSUPPORT;
}
int NoSupportGetPubKey(Call&, Session*, unsigned char*, int*) {
    return CDIP_ROW_C_NOSUPPORT;
}
int NoSupportSession(Call&, Session*) {
    return CDIP_ROW_C_NOSUPPORT;
}
int NoSupportRaw(Call&, Session*, const unsigned char*, int, const unsigned char*, int,
                 unsigned char*, int*) {
    return CDIP_ROW_C_NOSUPPORT;
}
int NoSupportManagerLogin(Call&, Session*, void*) {
    return CDIP_ROW_C_NOSUPPORT;
}
int NoSupportCheckSUState(Call&, Session*, int*) {
    return CDIP_ROW_C_NOSUPPORT;
}
int NoSupportMDevice(Call&, int, int, const char*) {
    return CDIP_ROW_M_NOSUPPORT;
}
int NoSupportMInit(Call&, int, int, int, const char*, const char*) {
    return CDIP_ROW_M_NOSUPPORT;
}
int NoSupportMChangePass(Call&, int, int, int, const char*, const char*, const char*) {
    return CDIP_ROW_M_NOSUPPORT;
}
int NoSupportMWrite(Call&, int, int, int, const char*, const char*, int, const unsigned char*,
                    int) {
    return CDIP_ROW_M_NOSUPPORT;
}
int NoSupportMRead(Call&, int, int, int, const char*, const char*, int, unsigned char*, int*) {
    return CDIP_ROW_M_NOSUPPORT;
}

// Copies at most the first four bytes of the row's message, stopping at a terminator and padding
// with zeros, into *err as raw bytes. The resulting number therefore depends on byte order. For
// example, row 0 gives the bytes 'S','u','c','c'.
int SharedGetLastErr(Call&, Session* s, unsigned int* err) {
    if (!err) return CDIP_ROW_C_PARAMETER;
    const char* msg = RowMessage(s->LastError);
    unsigned char first[4] = {0, 0, 0, 0};
    memcpy(first, msg, strnlen(msg, 4));
    memcpy(err, first, 4);
    return CDIP_ROW_SUCCESS;
}

// ---- The shape -------------------------------------------------------------------------

namespace {

// Relies on every storage export following kMIsExist in ExportId order.
bool IsStorage(ExportId id) {
    return id >= kMIsExist;
}

// Logging needs log_switch exactly 1 (any other value, such as 2, is off) and the export absent
// from Quiet. Storage calls take StorageUnit when it is set.
Call MakeCall(const Ops& ops, ExportId id, int log_switch) {
    Call c;
    c.Id = id;
    c.Unit = IsStorage(id) && ops.StorageUnit ? ops.StorageUnit : kExportNames[id].Unit;
    c.LogOn = log_switch == 1 && !(ops.Quiet & Bit(id));
    c.ErrorText = nullptr;
    return c;
}

void Begin(const Call& c) {
    if (!c.LogOn) return;
    char text[64];
    snprintf(text, sizeof text, "%s begin", kExportNames[c.Id].Name);
    CallLog(c.Unit, __LINE__, 0, kLogEntry, "%s.", text);
}

// Ends a call with a body's row: success writes the "end" line and returns 1; a failure
// stores the row as the session's last error (when there is a session), writes the error
// line and returns the row's code.
int Finish(const Ops& ops, const Call& c, Session* s, int row) {
    // On success no row is stored, so LastError keeps its previous failure.
    if (row == CDIP_ROW_SUCCESS) {
        if (c.LogOn && !(ops.NoEndLine & Bit(c.Id))) {
            char text[64];
            snprintf(text, sizeof text, "%s end", kExportNames[c.Id].Name);
            CallLog(c.Unit, __LINE__, 0, kLogEntry, "%s.", text);
        }
        return CDIP_OK;
    }
    // A row outside the table is replaced by the file row of the call's kind, so an unknown row
    // still yields an error code and never success. For example, 99 from an MWrite body becomes
    // CDIP_ROW_M_FILE.
    if (row < 0 || row >= CDIP_ERROR_ROWS)
        row = IsStorage(c.Id) ? CDIP_ROW_M_FILE : CDIP_ROW_C_FILE;
    uint32_t code = RowCode(row);
    // Storage calls pass no session, so they never change a session's last error.
    if (s) s->LastError = row;
    if (c.LogOn) {
        char text[64];
        // text[64] cuts ErrorText to 63 characters.
        if (c.ErrorText)
            snprintf(text, sizeof text, "%s", c.ErrorText);
        else
            snprintf(text, sizeof text, "%s Error", kExportNames[c.Id].Name);
        CallLog(c.Unit, __LINE__, 0, kLogError, "%s;return code: 0x%08x.", text, code);
    }
    // The error codes, 0x60030000 to 0x60060103, are below 0x7fffffff, so they stay positive as
    // int.
    return static_cast<int>(code);
}

// The session behind a handle: the shared one of a backend without records, else the
// record itself. Null when a record is needed and the handle is null.
Session* SessionOf(const Ops& ops, CDIP_HANDLE h) {
    // Without records the handle is ignored entirely. A null SharedSession then makes every
    // session call fail with CDIP_C_E_PARAMETER.
    if (ops.HandleSize == 0) return ops.SharedSession;
    return static_cast<Session*>(h);
}

// Holds the backend's Enter / Leave hooks around one export call.
struct Hold {
    const Ops& ops;
    // Enter runs on construction and Leave in the destructor, so Leave runs on every return path,
    // early ones included.
    explicit Hold(const Ops& o) : ops(o) {
        if (ops.Enter) ops.Enter();
    }
    ~Hold() {
        if (ops.Leave) ops.Leave();
    }
};

// Runs a backend's body. An exception (memory exhaustion in a body that allocates) becomes
// the file row of the call's kind, so that it never crosses the C interface.
template <class Body, class... Args>
int RunBody(ExportId id, Body body, Args&&... args) noexcept {
    // The arguments are passed as lvalues; the body receives copies or references according to its
    // own parameter types.
    try {
        return body(args...);
    } catch (...) {
        return IsStorage(id) ? CDIP_ROW_M_FILE : CDIP_ROW_C_FILE;
    }
}

size_t RecordSize(const Ops& ops) {
    // Keeps room for the shared fields even when HandleSize is smaller. For example, HandleSize 4
    // still gives 12 bytes, the size of three int32_t.
    return ops.HandleSize < sizeof(Session) ? sizeof(Session) : ops.HandleSize;
}

// Runs a session export: lookup, begin line, body (NoSupport when absent), finish.
template <class Body, class... Args>
int RunSession(const Ops& ops, ExportId id, CDIP_HANDLE h, Body body, Args... args) {
    Hold hold(ops);
    Session* s = SessionOf(ops, h);
    // This return comes before MakeCall, so no line is written and no last error is stored.
    if (!s) return CDIP_C_E_PARAMETER;
    // The switch recorded at CDIP_C_Init decides logging for every later call on this session.
    Call c = MakeCall(ops, id, s->LogSwitch);
    Begin(c);
    int row = body ? RunBody(id, body, c, s, args...) : CDIP_ROW_C_NOSUPPORT;
    return Finish(ops, c, s, row);
}

// Runs a storage export: no session, the log switch is the call's own argument (a
// backend without records uses its shared switch instead).
template <class Body, class... Args>
int RunStorage(const Ops& ops, ExportId id, int log_switch, Body body, Args... args) {
    Hold hold(ops);
    // The shared session's switch replaces the caller's argument.
    if (ops.HandleSize == 0 && ops.SharedSession) log_switch = ops.SharedSession->LogSwitch;
    Call c = MakeCall(ops, id, log_switch);
    Begin(c);
    int row = body ? RunBody(id, body, c, args...) : CDIP_ROW_M_NOSUPPORT;
    return Finish(ops, c, nullptr, row);
}

}  // namespace

int ExportInit(const Ops& ops, CDIP_HANDLE* handle, int port, int mode, int log_switch, int dev_num,
               const char* dev_param, const char* pin) {
    // The log_switch argument is unused on this path; the shared session's switch decides logging.
    if (ops.HandleSize == 0) {
        // No record: the handle stays as the caller had it.
        return RunSession(ops, kInit, nullptr, ops.Init ? ops.Init : DefaultInit, port, mode,
                          dev_num, dev_param, pin);
    }
    // Hold comes before MakeCall, so Enter also covers the allocation and Leave covers the Finish
    // below.
    Hold hold(ops);
    Call c = MakeCall(ops, kInit, log_switch);
    Begin(c);
    // The error line is written, but there is no record in which to store the last error.
    if (!handle) return Finish(ops, c, nullptr, CDIP_ROW_C_PARAMETER);
    // calloc zeroes the whole record, so backend fields start at zero.
    void* rec = calloc(1, RecordSize(ops));
    if (!rec) return Finish(ops, c, nullptr, CDIP_ROW_C_FILE);
    *handle = rec;
    // The handle is written before the body runs, so the caller already holds the record whatever
    // Init returns.
    Session* s = static_cast<Session*>(rec);
    s->OpenMode = mode;
    s->LogSwitch = log_switch;
    s->LastError = CDIP_ROW_SUCCESS;
    // A null Init counts as success.
    int row = ops.Init ? RunBody(kInit, ops.Init, c, s, port, mode, dev_num, dev_param, pin)
                       : CDIP_ROW_SUCCESS;
    return Finish(ops, c, s, row);
}

int ExportEnd(const Ops& ops, CDIP_HANDLE* handle) {
    // Without records nothing is freed and the caller's handle is left untouched.
    if (ops.HandleSize == 0) return RunSession(ops, kEnd, nullptr, ops.End ? ops.End : DefaultEnd);
    Hold hold(ops);
    // A null handle, or a handle already cleared by an earlier End, returns the parameter code
    // without logging.
    if (!handle || !*handle) return CDIP_C_E_PARAMETER;
    Session* s = static_cast<Session*>(*handle);
    Call c = MakeCall(ops, kEnd, s->LogSwitch);
    Begin(c);
    int row = ops.End ? RunBody(kEnd, ops.End, c, s) : CDIP_ROW_SUCCESS;
    // Finish runs while the record is still allocated. On failure it writes LastError into the
    // record, which stays allocated for another End.
    int result = Finish(ops, c, s, row);
    // Only a successful body wipes the whole record, backend fields included, before freeing it.
    // *handle is then nulled, so a repeat End takes the parameter path above.
    if (row == CDIP_ROW_SUCCESS) {
        OPENSSL_cleanse(*handle, RecordSize(ops));
        free(*handle);
        *handle = nullptr;
    }
    return result;
}

int ExportGetStatus(const Ops& ops, CDIP_HANDLE h, CdipStatus* status) {
    // The session exports below only forward to RunSession, which answers "Nosupport operation!"
    // when the body pointer is null.
    return RunSession(ops, kGetStatus, h, ops.GetStatus, status);
}
int ExportGetDeviceInfo(const Ops& ops, CDIP_HANDLE h, CdipDeviceInfo* info) {
    return RunSession(ops, kGetDeviceInfo, h, ops.GetDeviceInfo, info);
}
int ExportGetAbility(const Ops& ops, CDIP_HANDLE h, CdipAbility* ability) {
    return RunSession(ops, kGetAbility, h, ops.GetAbility, ability);
}
int ExportGenRandom(const Ops& ops, CDIP_HANDLE h, int len, unsigned char* out) {
    return RunSession(ops, kGenRandom, h, ops.GenRandom, len, out);
}
int ExportEncData(const Ops& ops, CDIP_HANDLE h, int alg, const unsigned char* key, int key_len,
                  const unsigned char* iv, int iv_len, const unsigned char* in, int in_len,
                  unsigned char* out, int* out_len) {
    return RunSession(ops, kEncData, h, ops.EncData, alg, key, key_len, iv, iv_len, in, in_len, out,
                      out_len);
}
int ExportDecData(const Ops& ops, CDIP_HANDLE h, int alg, const unsigned char* key, int key_len,
                  const unsigned char* iv, int iv_len, const unsigned char* in, int in_len,
                  unsigned char* out, int* out_len) {
    return RunSession(ops, kDecData, h, ops.DecData, alg, key, key_len, iv, iv_len, in, in_len, out,
                      out_len);
}
int ExportGenRSAKeyPair(const Ops& ops, CDIP_HANDLE h, int where, int bits, int exponent,
                        unsigned char* pub, int* pub_len, unsigned char* pri, int* pri_len) {
    return RunSession(ops, kGenRSAKeyPair, h, ops.GenRSAKeyPair, where, bits, exponent, pub,
                      pub_len, pri, pri_len);
}
int ExportGetPubKey(const Ops& ops, CDIP_HANDLE h, unsigned char* pub, int* pub_len) {
    return RunSession(ops, kGetPubKey, h, ops.GetPubKey, pub, pub_len);
}
int ExportBackupRSAKeyPair(const Ops& ops, CDIP_HANDLE h) {
    return RunSession(ops, kBackupRSAKeyPair, h, ops.BackupRSAKeyPair);
}
int ExportReStoreRSAKeyPair(const Ops& ops, CDIP_HANDLE h) {
    return RunSession(ops, kReStoreRSAKeyPair, h, ops.ReStoreRSAKeyPair);
}
int ExportRSAPubkeyRaw(const Ops& ops, CDIP_HANDLE h, const unsigned char* der, int der_len,
                       const unsigned char* in, int in_len, unsigned char* out, int* out_len) {
    return RunSession(ops, kRSAPubkeyRaw, h, ops.RSAPubkeyRaw, der, der_len, in, in_len, out,
                      out_len);
}
int ExportRSAPriKeyRaw(const Ops& ops, CDIP_HANDLE h, const unsigned char* der, int der_len,
                       const unsigned char* in, int in_len, unsigned char* out, int* out_len) {
    return RunSession(ops, kRSAPriKeyRaw, h, ops.RSAPriKeyRaw, der, der_len, in, in_len, out,
                      out_len);
}
int ExportGetLastErr(const Ops& ops, CDIP_HANDLE h, unsigned int* err) {
    // A null GetLastErr falls back to the shared body instead of answering "Nosupport operation!".
    return RunSession(ops, kGetLastErr, h, ops.GetLastErr ? ops.GetLastErr : SharedGetLastErr, err);
}
int ExportManagerLogin(const Ops& ops, CDIP_HANDLE h, void* manager) {
    return RunSession(ops, kManagerLogin, h, ops.ManagerLogin, manager);
}
int ExportCheckSUState(const Ops& ops, CDIP_HANDLE h, int* state) {
    return RunSession(ops, kCheckSUState, h, ops.CheckSUState, state);
}
// The storage exports take no handle; their log switch comes from the argument or the shared
// session, as RunStorage decides.
int ExportMIsExist(const Ops& ops, int port, int log_switch, int dev_num, const char* dev_param) {
    return RunStorage(ops, kMIsExist, log_switch, ops.MIsExist, port, dev_num, dev_param);
}
int ExportMFormat(const Ops& ops, int port, int log_switch, int dev_num, const char* dev_param) {
    return RunStorage(ops, kMFormat, log_switch, ops.MFormat, port, dev_num, dev_param);
}
int ExportMInit(const Ops& ops, int port, int area, int log_switch, int dev_num,
                const char* dev_param, const char* new_pin) {
    return RunStorage(ops, kMInit, log_switch, ops.MInit, port, area, dev_num, dev_param, new_pin);
}
int ExportMChangePass(const Ops& ops, int port, int area, int log_switch, int dev_num,
                      const char* dev_param, const char* old_pin, const char* new_pin) {
    return RunStorage(ops, kMChangePass, log_switch, ops.MChangePass, port, area, dev_num,
                      dev_param, old_pin, new_pin);
}
int ExportMWrite(const Ops& ops, int port, int area, int log_switch, int dev_num,
                 const char* dev_param, const char* pin, int kind, const unsigned char* data,
                 int len) {
    return RunStorage(ops, kMWrite, log_switch, ops.MWrite, port, area, dev_num, dev_param, pin,
                      kind, data, len);
}
int ExportMRead(const Ops& ops, int port, int area, int log_switch, int dev_num,
                const char* dev_param, const char* pin, int kind, unsigned char* out, int* len) {
    return RunStorage(ops, kMRead, log_switch, ops.MRead, port, area, dev_num, dev_param, pin, kind,
                      out, len);
}

}  // namespace cdip
