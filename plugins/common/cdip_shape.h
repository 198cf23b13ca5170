// The shape every CDIP export shares, written once for all backends: the "begin" line,
// the session lookup, the backend's body, then on failure the last-error row and the
// "Error" line, on success the "end" line. CDIP_C_Init allocates the session record
// before anything can fail; CDIP_C_End wipes and frees it after its body succeeded.
//
// A backend supplies an Ops table (start from DefaultOps() and override what differs)
// and expands CDIP_DEFINE_EXPORTS(its_ops) once at global scope: that defines the 23
// extern "C" exports as thin calls of the Export* dispatchers below.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "plugins/common/cdip.h"

namespace cdip {

// Name of an export and the source unit its log lines carry.
struct ExportName {
    const char* Name;
    const char* Unit;  // cdip_c1, cdip_c2, cdip_c3, cdip_m1 or cdip_m2
};
extern const ExportName kExportNames[kExportCount];

// The fields at the start of every backend's session record (CdipHandle). A backend's
// record is a struct whose first member is a Session; the shape fills OpenMode and
// LogSwitch from CDIP_C_Init's arguments and keeps LastError.
struct Session {
    int32_t OpenMode;
    int32_t LastError;  // row index of the last failure, 0 when none
    int32_t LogSwitch;  // 1: the session's calls write the call log
};

// One export call in progress, handed to the body.
struct Call {
    ExportId Id;
    const char* Unit;
    bool LogOn;
    // When set, replaces "<export> Error" in the error line (for example
    // "Wrong Device Number!").
    const char* ErrorText;
    // Writes an extra line of the call log under this call's unit, when the call logs.
    void Log(int line, int kind, const char* fmt, ...) const __attribute__((format(printf, 4, 5)));
};

// Body results are rows of the error table (CdipRow): CDIP_ROW_SUCCESS or the row of the
// error. Session bodies use the 0x6006 rows, storage bodies the 0x6003 rows.
// Bodies check their own arguments (null pointers, lengths) and close what they opened.
struct Ops {
    // Size of the backend's session record (at least sizeof(Session)); CDIP_C_Init
    // allocates and zeroes it. 0: the backend keeps no record; CDIP_C_Init allocates
    // nothing and leaves the caller's handle as it was, every session call uses
    // *SharedSession instead of the handle, and the storage calls log by its LogSwitch
    // instead of their argument.
    size_t HandleSize;
    Session* SharedSession;
    // Source unit of the storage calls (nullptr: cdip_m1 / cdip_m2).
    const char* StorageUnit;
    // Exports (Bit(id)) that write no log line at all, and exports without "end" line.
    uint32_t Quiet;
    uint32_t NoEndLine;
    // Optional: called on entry to and before return from every export (storage calls
    // included), e.g. to hold a process-wide lock for the whole call. Null: nothing.
    void (*Enter)();
    void (*Leave)();

    int (*Init)(Call& c, Session* s, int port, int mode, int dev_num, const char* dev_param,
                const char* pin);
    // Closes the device session. On failure the record stays allocated.
    int (*End)(Call& c, Session* s);
    int (*GetStatus)(Call& c, Session* s, CdipStatus* status);
    int (*GetDeviceInfo)(Call& c, Session* s, CdipDeviceInfo* info);
    int (*GetAbility)(Call& c, Session* s, CdipAbility* ability);
    int (*GenRandom)(Call& c, Session* s, int len, unsigned char* out);
    int (*EncData)(Call& c, Session* s, int alg, const unsigned char* key, int key_len,
                   const unsigned char* iv, int iv_len, const unsigned char* in, int in_len,
                   unsigned char* out, int* out_len);
    int (*DecData)(Call& c, Session* s, int alg, const unsigned char* key, int key_len,
                   const unsigned char* iv, int iv_len, const unsigned char* in, int in_len,
                   unsigned char* out, int* out_len);
    int (*GenRSAKeyPair)(Call& c, Session* s, int where, int bits, int exponent, unsigned char* pub,
                         int* pub_len, unsigned char* pri, int* pri_len);
    int (*GetPubKey)(Call& c, Session* s, unsigned char* pub, int* pub_len);
    int (*BackupRSAKeyPair)(Call& c, Session* s);
    int (*ReStoreRSAKeyPair)(Call& c, Session* s);
    int (*RSAPubkeyRaw)(Call& c, Session* s, const unsigned char* der, int der_len,
                        const unsigned char* in, int in_len, unsigned char* out, int* out_len);
    int (*RSAPriKeyRaw)(Call& c, Session* s, const unsigned char* der, int der_len,
                        const unsigned char* in, int in_len, unsigned char* out, int* out_len);
    int (*GetLastErr)(Call& c, Session* s, unsigned int* err);
    int (*ManagerLogin)(Call& c, Session* s, void* manager);
    int (*CheckSUState)(Call& c, Session* s, int* state);
    int (*MIsExist)(Call& c, int port, int dev_num, const char* dev_param);
    int (*MFormat)(Call& c, int port, int dev_num, const char* dev_param);
    int (*MInit)(Call& c, int port, int area, int dev_num, const char* dev_param,
                 const char* new_pin);
    int (*MChangePass)(Call& c, int port, int area, int dev_num, const char* dev_param,
                       const char* old_pin, const char* new_pin);
    int (*MWrite)(Call& c, int port, int area, int dev_num, const char* dev_param, const char* pin,
                  int kind, const unsigned char* data, int len);
    int (*MRead)(Call& c, int port, int area, int dev_num, const char* dev_param, const char* pin,
                 int kind, unsigned char* out, int* len);
};

// ---- Default bodies ----------------------------------------------------------------------
// Init and End succeed (the shape allocates and frees the record); GetLastErr is the
// shared body; every other export answers "Nosupport operation!" (0x60060103, or
// 0x60030103 for the storage calls).
int DefaultInit(Call&, Session*, int, int, int, const char*, const char*);
int DefaultEnd(Call&, Session*);
int NoSupportStatus(Call&, Session*, CdipStatus*);
int NoSupportDeviceInfo(Call&, Session*, CdipDeviceInfo*);
int NoSupportAbility(Call&, Session*, CdipAbility*);
int NoSupportRandom(Call&, Session*, int, unsigned char*);
int NoSupportCipher(Call&, Session*, int, const unsigned char*, int, const unsigned char*, int,
                    const unsigned char*, int, unsigned char*, int*);
int NoSupportGenKeyPair(Call&, Session*, int, int, int, unsigned char*, int*, unsigned char*, int*);
int NoSupportGetPubKey(Call&, Session*, unsigned char*, int*);
int NoSupportSession(Call&, Session*);
int NoSupportRaw(Call&, Session*, const unsigned char*, int, const unsigned char*, int,
                 unsigned char*, int*);
int NoSupportManagerLogin(Call&, Session*, void*);
int NoSupportCheckSUState(Call&, Session*, int*);
int NoSupportMDevice(Call&, int, int, const char*);
int NoSupportMInit(Call&, int, int, int, const char*, const char*);
int NoSupportMChangePass(Call&, int, int, int, const char*, const char*, const char*);
int NoSupportMWrite(Call&, int, int, int, const char*, const char*, int, const unsigned char*, int);
int NoSupportMRead(Call&, int, int, int, const char*, const char*, int, unsigned char*, int*);
// Writes the first four bytes of the message text of the session's last-error row into
// *err (null err: parameter error).
int SharedGetLastErr(Call&, Session* s, unsigned int* err);

constexpr Ops DefaultOps() {
    Ops o{};
    o.HandleSize = sizeof(Session);
    o.SharedSession = nullptr;
    o.StorageUnit = nullptr;
    o.Quiet = 0;
    o.NoEndLine = 0;
    o.Enter = nullptr;
    o.Leave = nullptr;
    o.Init = DefaultInit;
    o.End = DefaultEnd;
    o.GetStatus = NoSupportStatus;
    o.GetDeviceInfo = NoSupportDeviceInfo;
    o.GetAbility = NoSupportAbility;
    o.GenRandom = NoSupportRandom;
    o.EncData = NoSupportCipher;
    o.DecData = NoSupportCipher;
    o.GenRSAKeyPair = NoSupportGenKeyPair;
    o.GetPubKey = NoSupportGetPubKey;
    o.BackupRSAKeyPair = NoSupportSession;
    o.ReStoreRSAKeyPair = NoSupportSession;
    o.RSAPubkeyRaw = NoSupportRaw;
    o.RSAPriKeyRaw = NoSupportRaw;
    o.GetLastErr = SharedGetLastErr;
    o.ManagerLogin = NoSupportManagerLogin;
    o.CheckSUState = NoSupportCheckSUState;
    o.MIsExist = NoSupportMDevice;
    o.MFormat = NoSupportMDevice;
    o.MInit = NoSupportMInit;
    o.MChangePass = NoSupportMChangePass;
    o.MWrite = NoSupportMWrite;
    o.MRead = NoSupportMRead;
    return o;
}

// The backend's record behind a session (its first member is the Session).
template <class Record>
Record* RecordOf(Session* s) {
    return reinterpret_cast<Record*>(s);
}

// ---- Dispatchers: one per export, called by CDIP_DEFINE_EXPORTS --------------------------
// A session call on a null handle (when the backend keeps records) returns
// CDIP_C_E_PARAMETER without logging. A null body pointer answers "Nosupport operation!".
int ExportInit(const Ops& ops, CDIP_HANDLE* handle, int port, int mode, int log_switch, int dev_num,
               const char* dev_param, const char* pin);
int ExportEnd(const Ops& ops, CDIP_HANDLE* handle);
int ExportGetStatus(const Ops& ops, CDIP_HANDLE h, CdipStatus* status);
int ExportGetDeviceInfo(const Ops& ops, CDIP_HANDLE h, CdipDeviceInfo* info);
int ExportGetAbility(const Ops& ops, CDIP_HANDLE h, CdipAbility* ability);
int ExportGenRandom(const Ops& ops, CDIP_HANDLE h, int len, unsigned char* out);
int ExportEncData(const Ops& ops, CDIP_HANDLE h, int alg, const unsigned char* key, int key_len,
                  const unsigned char* iv, int iv_len, const unsigned char* in, int in_len,
                  unsigned char* out, int* out_len);
int ExportDecData(const Ops& ops, CDIP_HANDLE h, int alg, const unsigned char* key, int key_len,
                  const unsigned char* iv, int iv_len, const unsigned char* in, int in_len,
                  unsigned char* out, int* out_len);
int ExportGenRSAKeyPair(const Ops& ops, CDIP_HANDLE h, int where, int bits, int exponent,
                        unsigned char* pub, int* pub_len, unsigned char* pri, int* pri_len);
int ExportGetPubKey(const Ops& ops, CDIP_HANDLE h, unsigned char* pub, int* pub_len);
int ExportBackupRSAKeyPair(const Ops& ops, CDIP_HANDLE h);
int ExportReStoreRSAKeyPair(const Ops& ops, CDIP_HANDLE h);
int ExportRSAPubkeyRaw(const Ops& ops, CDIP_HANDLE h, const unsigned char* der, int der_len,
                       const unsigned char* in, int in_len, unsigned char* out, int* out_len);
int ExportRSAPriKeyRaw(const Ops& ops, CDIP_HANDLE h, const unsigned char* der, int der_len,
                       const unsigned char* in, int in_len, unsigned char* out, int* out_len);
int ExportGetLastErr(const Ops& ops, CDIP_HANDLE h, unsigned int* err);
int ExportManagerLogin(const Ops& ops, CDIP_HANDLE h, void* manager);
int ExportCheckSUState(const Ops& ops, CDIP_HANDLE h, int* state);
int ExportMIsExist(const Ops& ops, int port, int log_switch, int dev_num, const char* dev_param);
int ExportMFormat(const Ops& ops, int port, int log_switch, int dev_num, const char* dev_param);
int ExportMInit(const Ops& ops, int port, int area, int log_switch, int dev_num,
                const char* dev_param, const char* new_pin);
int ExportMChangePass(const Ops& ops, int port, int area, int log_switch, int dev_num,
                      const char* dev_param, const char* old_pin, const char* new_pin);
int ExportMWrite(const Ops& ops, int port, int area, int log_switch, int dev_num,
                 const char* dev_param, const char* pin, int kind, const unsigned char* data,
                 int len);
int ExportMRead(const Ops& ops, int port, int area, int log_switch, int dev_num,
                const char* dev_param, const char* pin, int kind, unsigned char* out, int* len);

}  // namespace cdip

// Defines the 23 CDIP exports of a plug-in over the Ops table OPS (an object with static
// storage, e.g. `constinit const cdip::Ops kMyOps = MakeMyOps();`). Expand once, at
// global scope, in the backend's export unit.
#define CDIP_DEFINE_EXPORTS(OPS)                                                                   \
    extern "C" int CDIP_C_Init(CDIP_HANDLE* h, int port, int mode, int log, int dev,               \
                               const char* param, const char* pin) {                               \
        return ::cdip::ExportInit(OPS, h, port, mode, log, dev, param, pin);                       \
    }                                                                                              \
    extern "C" int CDIP_C_End(CDIP_HANDLE* h) {                                                    \
        return ::cdip::ExportEnd(OPS, h);                                                          \
    }                                                                                              \
    extern "C" int CDIP_C_GetStatus(CDIP_HANDLE h, CdipStatus* st) {                               \
        return ::cdip::ExportGetStatus(OPS, h, st);                                                \
    }                                                                                              \
    extern "C" int CDIP_C_GetDeviceInfo(CDIP_HANDLE h, CdipDeviceInfo* info) {                     \
        return ::cdip::ExportGetDeviceInfo(OPS, h, info);                                          \
    }                                                                                              \
    extern "C" int CDIP_C_GetAbility(CDIP_HANDLE h, CdipAbility* ab) {                             \
        return ::cdip::ExportGetAbility(OPS, h, ab);                                               \
    }                                                                                              \
    extern "C" int CDIP_C_GenRandom(CDIP_HANDLE h, int len, unsigned char* out) {                  \
        return ::cdip::ExportGenRandom(OPS, h, len, out);                                          \
    }                                                                                              \
    extern "C" int CDIP_C_EncData(CDIP_HANDLE h, int alg, const unsigned char* key, int kl,        \
                                  const unsigned char* iv, int il, const unsigned char* in, int n, \
                                  unsigned char* out, int* on) {                                   \
        return ::cdip::ExportEncData(OPS, h, alg, key, kl, iv, il, in, n, out, on);                \
    }                                                                                              \
    extern "C" int CDIP_C_DecData(CDIP_HANDLE h, int alg, const unsigned char* key, int kl,        \
                                  const unsigned char* iv, int il, const unsigned char* in, int n, \
                                  unsigned char* out, int* on) {                                   \
        return ::cdip::ExportDecData(OPS, h, alg, key, kl, iv, il, in, n, out, on);                \
    }                                                                                              \
    extern "C" int CDIP_C_GenRSAKeyPair(CDIP_HANDLE h, int where, int bits, int exponent,          \
                                        unsigned char* pub, int* pl, unsigned char* pri,           \
                                        int* sl) {                                                 \
        return ::cdip::ExportGenRSAKeyPair(OPS, h, where, bits, exponent, pub, pl, pri, sl);       \
    }                                                                                              \
    extern "C" int CDIP_C_GetPubKey(CDIP_HANDLE h, unsigned char* pub, int* pl) {                  \
        return ::cdip::ExportGetPubKey(OPS, h, pub, pl);                                           \
    }                                                                                              \
    extern "C" int CDIP_C_BackupRSAKeyPair(CDIP_HANDLE h) {                                        \
        return ::cdip::ExportBackupRSAKeyPair(OPS, h);                                             \
    }                                                                                              \
    extern "C" int CDIP_C_ReStoreRSAKeyPair(CDIP_HANDLE h) {                                       \
        return ::cdip::ExportReStoreRSAKeyPair(OPS, h);                                            \
    }                                                                                              \
    extern "C" int CDIP_C_RSAPubkeyRaw(CDIP_HANDLE h, const unsigned char* der, int dl,            \
                                       const unsigned char* in, int n, unsigned char* out,         \
                                       int* on) {                                                  \
        return ::cdip::ExportRSAPubkeyRaw(OPS, h, der, dl, in, n, out, on);                        \
    }                                                                                              \
    extern "C" int CDIP_C_RSAPriKeyRaw(CDIP_HANDLE h, const unsigned char* der, int dl,            \
                                       const unsigned char* in, int n, unsigned char* out,         \
                                       int* on) {                                                  \
        return ::cdip::ExportRSAPriKeyRaw(OPS, h, der, dl, in, n, out, on);                        \
    }                                                                                              \
    extern "C" int CDIP_C_GetLastErr(CDIP_HANDLE h, unsigned int* err) {                           \
        return ::cdip::ExportGetLastErr(OPS, h, err);                                              \
    }                                                                                              \
    extern "C" int CDIP_C_ManagerLogin(CDIP_HANDLE h, void* manager) {                             \
        return ::cdip::ExportManagerLogin(OPS, h, manager);                                        \
    }                                                                                              \
    extern "C" int CDIP_C_CheckSUState(CDIP_HANDLE h, int* state) {                                \
        return ::cdip::ExportCheckSUState(OPS, h, state);                                          \
    }                                                                                              \
    extern "C" int CDIP_M_IsExist(int port, int log, int dev, const char* param) {                 \
        return ::cdip::ExportMIsExist(OPS, port, log, dev, param);                                 \
    }                                                                                              \
    extern "C" int CDIP_M_Format(int port, int log, int dev, const char* param) {                  \
        return ::cdip::ExportMFormat(OPS, port, log, dev, param);                                  \
    }                                                                                              \
    extern "C" int CDIP_M_Init(int port, int area, int log, int dev, const char* param,            \
                               const char* pin) {                                                  \
        return ::cdip::ExportMInit(OPS, port, area, log, dev, param, pin);                         \
    }                                                                                              \
    extern "C" int CDIP_M_ChangePass(int port, int area, int log, int dev, const char* param,      \
                                     const char* old_pin, const char* new_pin) {                   \
        return ::cdip::ExportMChangePass(OPS, port, area, log, dev, param, old_pin, new_pin);      \
    }                                                                                              \
    extern "C" int CDIP_M_Write(int port, int area, int log, int dev, const char* param,           \
                                const char* pin, int kind, const unsigned char* data, int len) {   \
        return ::cdip::ExportMWrite(OPS, port, area, log, dev, param, pin, kind, data, len);       \
    }                                                                                              \
    extern "C" int CDIP_M_Read(int port, int area, int log, int dev, const char* param,            \
                               const char* pin, int kind, unsigned char* out, int* len) {          \
        return ::cdip::ExportMRead(OPS, port, area, log, dev, param, pin, kind, out, len);         \
    }
