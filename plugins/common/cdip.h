// CDIP: the 23 functions every crypto-device plug-in exports, with the function-pointer
// types that loaders use after dlsym. Records and codes are in cdip_types.h.
//
// Conventions: every export returns CDIP_OK (1) or a code of the error table; lengths
// are 32-bit ints; buffers are caller-owned (the caller allocates, the plug-in fills).
// Log switch arguments: 1 writes the call log, any other value writes nothing.
#pragma once

#include "plugins/common/cdip_types.h"

#define CDIP_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// ---- Session (crypto) calls ------------------------------------------------------------

// Opens a session. *handle receives the new session record, allocated before anything
// can fail: the caller ends it with CDIP_C_End also after a failed CDIP_C_Init.
CDIP_EXPORT int CDIP_C_Init(CDIP_HANDLE* handle, int port, int mode, int log_switch, int dev_num,
                            const char* dev_param, const char* pin);
// Closes the device session, wipes and frees the record and clears *handle.
CDIP_EXPORT int CDIP_C_End(CDIP_HANDLE* handle);
// Fills *status; with a NULL record only probes the device.
CDIP_EXPORT int CDIP_C_GetStatus(CDIP_HANDLE handle, CdipStatus* status);
CDIP_EXPORT int CDIP_C_GetDeviceInfo(CDIP_HANDLE handle, CdipDeviceInfo* info);
CDIP_EXPORT int CDIP_C_GetAbility(CDIP_HANDLE handle, CdipAbility* ability);
CDIP_EXPORT int CDIP_C_GenRandom(CDIP_HANDLE handle, int len, unsigned char* out);
// Symmetric cipher identified by alg (CdipSymAlg); *out_len = in_len on success.
CDIP_EXPORT int CDIP_C_EncData(CDIP_HANDLE handle, int alg, const unsigned char* key, int key_len,
                               const unsigned char* iv, int iv_len, const unsigned char* in,
                               int in_len, unsigned char* out, int* out_len);
CDIP_EXPORT int CDIP_C_DecData(CDIP_HANDLE handle, int alg, const unsigned char* key, int key_len,
                               const unsigned char* iv, int iv_len, const unsigned char* in,
                               int in_len, unsigned char* out, int* out_len);
// where = 0 generates in software (both DER keys returned), nonzero on the device (the
// private length is then 0). Buffers of CDIP_PUBKEY_DER_MAX / CDIP_PRIKEY_DER_MAX bytes
// always suffice.
CDIP_EXPORT int CDIP_C_GenRSAKeyPair(CDIP_HANDLE handle, int where, int bits, int exponent,
                                     unsigned char* pub, int* pub_len, unsigned char* pri,
                                     int* pri_len);
CDIP_EXPORT int CDIP_C_GetPubKey(CDIP_HANDLE handle, unsigned char* pub, int* pub_len);
CDIP_EXPORT int CDIP_C_BackupRSAKeyPair(CDIP_HANDLE handle);
CDIP_EXPORT int CDIP_C_ReStoreRSAKeyPair(CDIP_HANDLE handle);
// Raw RSA (no padding) on one block of the modulus length; the output has the same
// length as the block.
CDIP_EXPORT int CDIP_C_RSAPubkeyRaw(CDIP_HANDLE handle, const unsigned char* der_key, int der_len,
                                    const unsigned char* in, int in_len, unsigned char* out,
                                    int* out_len);
CDIP_EXPORT int CDIP_C_RSAPriKeyRaw(CDIP_HANDLE handle, const unsigned char* der_key, int der_len,
                                    const unsigned char* in, int in_len, unsigned char* out,
                                    int* out_len);
// Writes the first four bytes of the message text of the session's last error row.
CDIP_EXPORT int CDIP_C_GetLastErr(CDIP_HANDLE handle, unsigned int* err);
// manager: backend-specific (a manager PIN text or an out manager number).
CDIP_EXPORT int CDIP_C_ManagerLogin(CDIP_HANDLE handle, void* manager);
CDIP_EXPORT int CDIP_C_CheckSUState(CDIP_HANDLE handle, int* state);

// ---- Storage calls: each opens and closes the device itself -----------------------------

CDIP_EXPORT int CDIP_M_IsExist(int port, int log_switch, int dev_num, const char* dev_param);
CDIP_EXPORT int CDIP_M_Format(int port, int log_switch, int dev_num, const char* dev_param);
CDIP_EXPORT int CDIP_M_Init(int port, int area, int log_switch, int dev_num, const char* dev_param,
                            const char* new_pin);
CDIP_EXPORT int CDIP_M_ChangePass(int port, int area, int log_switch, int dev_num,
                                  const char* dev_param, const char* old_pin, const char* new_pin);
CDIP_EXPORT int CDIP_M_Write(int port, int area, int log_switch, int dev_num, const char* dev_param,
                             const char* pin, int kind, const unsigned char* data, int len);
// *len receives the item's length; item kind 2 (private key) is never read.
CDIP_EXPORT int CDIP_M_Read(int port, int area, int log_switch, int dev_num, const char* dev_param,
                            const char* pin, int kind, unsigned char* out, int* len);

// ---- Function-pointer types for loaders (dlopen + dlsym by name) ------------------------

typedef int (*CDIP_C_Init_Fn)(CDIP_HANDLE*, int, int, int, int, const char*, const char*);
typedef int (*CDIP_C_End_Fn)(CDIP_HANDLE*);
typedef int (*CDIP_C_GetStatus_Fn)(CDIP_HANDLE, CdipStatus*);
typedef int (*CDIP_C_GetDeviceInfo_Fn)(CDIP_HANDLE, CdipDeviceInfo*);
typedef int (*CDIP_C_GetAbility_Fn)(CDIP_HANDLE, CdipAbility*);
typedef int (*CDIP_C_GenRandom_Fn)(CDIP_HANDLE, int, unsigned char*);
typedef int (*CDIP_C_EncData_Fn)(CDIP_HANDLE, int, const unsigned char*, int, const unsigned char*,
                                 int, const unsigned char*, int, unsigned char*, int*);
typedef CDIP_C_EncData_Fn CDIP_C_DecData_Fn;
typedef int (*CDIP_C_GenRSAKeyPair_Fn)(CDIP_HANDLE, int, int, int, unsigned char*, int*,
                                       unsigned char*, int*);
typedef int (*CDIP_C_GetPubKey_Fn)(CDIP_HANDLE, unsigned char*, int*);
typedef int (*CDIP_C_BackupRSAKeyPair_Fn)(CDIP_HANDLE);
typedef int (*CDIP_C_ReStoreRSAKeyPair_Fn)(CDIP_HANDLE);
typedef int (*CDIP_C_RSAPubkeyRaw_Fn)(CDIP_HANDLE, const unsigned char*, int, const unsigned char*,
                                      int, unsigned char*, int*);
typedef CDIP_C_RSAPubkeyRaw_Fn CDIP_C_RSAPriKeyRaw_Fn;
typedef int (*CDIP_C_GetLastErr_Fn)(CDIP_HANDLE, unsigned int*);
typedef int (*CDIP_C_ManagerLogin_Fn)(CDIP_HANDLE, void*);
typedef int (*CDIP_C_CheckSUState_Fn)(CDIP_HANDLE, int*);
typedef int (*CDIP_M_IsExist_Fn)(int, int, int, const char*);
typedef int (*CDIP_M_Format_Fn)(int, int, int, const char*);
typedef int (*CDIP_M_Init_Fn)(int, int, int, int, const char*, const char*);
typedef int (*CDIP_M_ChangePass_Fn)(int, int, int, int, const char*, const char*, const char*);
typedef int (*CDIP_M_Write_Fn)(int, int, int, int, const char*, const char*, int,
                               const unsigned char*, int);
typedef int (*CDIP_M_Read_Fn)(int, int, int, int, const char*, const char*, int, unsigned char*,
                              int*);

// The gateway also looks up this optional export; no plug-in of this system has it.
typedef int (*CDIP_C_GetDeviceInfoEx_Fn)(CDIP_HANDLE, char* serial);

#ifdef __cplusplus
}  // extern "C"
#endif

// The 23 export names in their fixed order (the order of cdip::ExportId).
#define CDIP_EXPORT_NAMES                                                                         \
    "CDIP_C_Init", "CDIP_C_End", "CDIP_C_GetStatus", "CDIP_C_GetDeviceInfo", "CDIP_C_GetAbility", \
        "CDIP_C_GenRandom", "CDIP_C_EncData", "CDIP_C_DecData", "CDIP_C_GenRSAKeyPair",           \
        "CDIP_C_GetPubKey", "CDIP_C_BackupRSAKeyPair", "CDIP_C_ReStoreRSAKeyPair",                \
        "CDIP_C_RSAPubkeyRaw", "CDIP_C_RSAPriKeyRaw", "CDIP_C_GetLastErr", "CDIP_C_ManagerLogin", \
        "CDIP_C_CheckSUState", "CDIP_M_IsExist", "CDIP_M_Format", "CDIP_M_Init",                  \
        "CDIP_M_ChangePass", "CDIP_M_Write", "CDIP_M_Read"
#define CDIP_EXPORT_COUNT 23

#ifdef __cplusplus
namespace cdip {

// The exports in their fixed order (the order of CDIP_EXPORT_NAMES).
enum ExportId {
    kInit,
    kEnd,
    kGetStatus,
    kGetDeviceInfo,
    kGetAbility,
    kGenRandom,
    kEncData,
    kDecData,
    kGenRSAKeyPair,
    kGetPubKey,
    kBackupRSAKeyPair,
    kReStoreRSAKeyPair,
    kRSAPubkeyRaw,
    kRSAPriKeyRaw,
    kGetLastErr,
    kManagerLogin,
    kCheckSUState,
    kMIsExist,
    kMFormat,
    kMInit,
    kMChangePass,
    kMWrite,
    kMRead,
    kExportCount
};
static_assert(kExportCount == CDIP_EXPORT_COUNT, "23 exports");

// A set of exports as a bit mask (bit n = ExportId n).
constexpr uint32_t Bit(ExportId id) {
    return 1u << id;
}
constexpr uint32_t kAllExports = (1u << kExportCount) - 1;

}  // namespace cdip
#endif
