// SJY1 card library (libkrcsp.so): the exported KRCSP_ operations over one to four SJY1
// cards shared by all processes of the machine. Every operation takes the context made
// by KRCSP_Init and returns 0 on success and 1 on failure; a failure the library finds
// itself sets the last error (KRCSP_GetLastError), one a card reports leaves it as it was.
// Importers resolve the functions by ordinal through the table `krcsp_ordinals`
// (platform/ordinals.h); the KRCSP_*_fn types below are the pointer types to cast to.
//
// Settings from the environment (read by KRCSP_Init):
//   TARN_KRCSP_NAME_PREFIX          prefix of the POSIX names: "/" + prefix + key for the
//                                   semaphores and the shared section (default "krcsp.")
//   TARN_KRCSP_REGISTER_TIMEOUT_MS  longest wait for one mailbox register before a call
//                                   fails with "Device not ready error" (default 60000)
//   TARN_KRCSP_RESET_WAIT_MS        each of the two waits of a card reset (default 2000)
//   TARN_KRCSP_CARD_PAUSE_MS        the pause before a card in operations that pause
//                                   (default 1000)
//   TARN_SYSTEM_DIR, TARN_ROOT      the system folder of the default krcrypt.ini
//                                   (default $TARN_ROOT/Windows/System32)
//   TARN_WINDRIVER_LIB              the driver kit's library (default libtarn_windriver.so
//                                   through the library search, else beside libkrcsp.so);
//                                   one that is missing or lacks a call fails KRCSP_Init with
//                                   "Device open error", as an absent kernel driver does
#pragma once

#include "cardlibs/krcsp/krcsp_types.h"
#include "platform/ordinals.h"

#define KRCSP_EXPORT __attribute__((visibility("default")))

extern "C" {

typedef void* KRCSP_CONTEXT;

// ---- context, status and utilities ----
// Opens the cards named by the configuration file `config_path` (null: the default
// krcrypt.ini of the system folder). `device_pin` is accepted and not read.
KRCSP_EXPORT int KRCSP_Init(KRCSP_CONTEXT* context, const char* config_path,
                            const char* device_pin);
// Closes the context and sets *context to null.
KRCSP_EXPORT int KRCSP_End(KRCSP_CONTEXT* context);
// text: at least 256 bytes. high/low: the two bytes of the card's first information word.
KRCSP_EXPORT int KRCSP_GetCspInfo(KRCSP_CONTEXT ctx, char* text, int* card_count,
                                  unsigned char* high, unsigned char* low);
KRCSP_EXPORT int KRCSP_GetCSPStatus(KRCSP_CONTEXT ctx, unsigned short status[2]);
KRCSP_EXPORT int KRCSP_ChgRandSeed(KRCSP_CONTEXT ctx);
KRCSP_EXPORT int KRCSP_InitIcCard(KRCSP_CONTEXT ctx);
KRCSP_EXPORT int KRCSP_InitEepromAll(KRCSP_CONTEXT ctx);
KRCSP_EXPORT int KRCSP_DisableAllInit(KRCSP_CONTEXT ctx);
// count: 0 to 255 bytes.
KRCSP_EXPORT int KRCSP_GenerateRandomNumber(KRCSP_CONTEXT ctx, int count, unsigned char* out);
// Returns the last error code in the low 32 bits and its row in the error table in the
// high 32 bits, copies its text (text: at least 256 bytes, may be null), clears it.
KRCSP_EXPORT unsigned long long KRCSP_GetLastError(char* text);
// length: 1 to 4096 bytes; address + length within 0..65535.
KRCSP_EXPORT int KRCSP_ReadEeprom(KRCSP_CONTEXT ctx, int address, int length, unsigned char* out);
KRCSP_EXPORT int KRCSP_WriteEeprom(KRCSP_CONTEXT ctx, int address, const unsigned char* data,
                                   int length);

// ---- managers and operators ----
KRCSP_EXPORT int KRCSP_InitManagerPasswordBegin(KRCSP_CONTEXT ctx, int m1, int m2, int m3, int m4,
                                                int m5);
KRCSP_EXPORT int KRCSP_ExportManagerPasswordToCard(KRCSP_CONTEXT ctx, int value);
KRCSP_EXPORT int KRCSP_InitManagerPasswordEnd(KRCSP_CONTEXT ctx);
// words: the first two data words of the card's answer (defined managers first).
KRCSP_EXPORT int KRCSP_GetManagerCount(KRCSP_CONTEXT ctx, unsigned short words[2]);
KRCSP_EXPORT int KRCSP_AddOneManagerBegin(KRCSP_CONTEXT ctx, int manager);
KRCSP_EXPORT int KRCSP_AddOneManagerEnd(KRCSP_CONTEXT ctx, int value);
KRCSP_EXPORT int KRCSP_DelOneManager(KRCSP_CONTEXT ctx, int manager);
KRCSP_EXPORT int KRCSP_CheckOneManagerPassword(KRCSP_CONTEXT ctx, int* manager);
KRCSP_EXPORT int KRCSP_Manager_Logout(KRCSP_CONTEXT ctx);
KRCSP_EXPORT int KRCSP_ChgManagerPasswordBegin(KRCSP_CONTEXT ctx, int manager);
KRCSP_EXPORT int KRCSP_ChgManagerPasswordEnd(KRCSP_CONTEXT ctx, int value);
KRCSP_EXPORT int KRCSP_BackupOneManager(KRCSP_CONTEXT ctx, int manager);
KRCSP_EXPORT int KRCSP_OperatorLogin(KRCSP_CONTEXT ctx, int* operator_number);
// operator_number: the number OperatorLogin gave; the cards log out whoever is logged in.
KRCSP_EXPORT int KRCSP_OperatorLogout(KRCSP_CONTEXT ctx, int operator_number);
KRCSP_EXPORT int KRCSP_ExportOperatorPasswordToCard(KRCSP_CONTEXT ctx, int value);
KRCSP_EXPORT int KRCSP_ChgOperatorPasswordBegin(KRCSP_CONTEXT ctx);
KRCSP_EXPORT int KRCSP_ChgOperatorPasswordEnd(KRCSP_CONTEXT ctx);
KRCSP_EXPORT int KRCSP_AddOneOperator(KRCSP_CONTEXT ctx, int value);

// ---- RSA keys (slot 0 = a key held by the host; 1 to 5 = the cards' key slots) ----
KRCSP_EXPORT int KRCSP_GenerateRSAKeyPair(KRCSP_CONTEXT ctx, int slot, int bits, int exponent,
                                          KRCSP_RSA_PUBLIC_KEY* pub, KRCSP_RSA_PRIVATE_KEY* priv);
KRCSP_EXPORT int KRCSP_GenerateRsaKeyPair(KRCSP_CONTEXT ctx, int slot, int bits, int exponent,
                                          KRCSP_RSA_PUBLIC_KEY* pub, KRCSP_RSA_PRIVATE_KEY* priv);
KRCSP_EXPORT int KRCSP_GenerateCRSAKeyPair(KRCSP_CONTEXT ctx, int slot, int bits, int exponent,
                                           KRCSP_RSA_PUBLIC_KEY* pub, KRCSP_RSA_PRIVATE_KEY* priv);
KRCSP_EXPORT int KRCSP_GenerateCRsaKeyPair(KRCSP_CONTEXT ctx, int slot, int bits, int exponent,
                                           KRCSP_RSA_PUBLIC_KEY* pub, KRCSP_RSA_PRIVATE_KEY* priv);
KRCSP_EXPORT int KRCSP_PutRSAKeyPair(KRCSP_CONTEXT ctx, int slot, const KRCSP_RSA_PUBLIC_KEY* pub,
                                     const KRCSP_RSA_PRIVATE_KEY* priv);
KRCSP_EXPORT int KRCSP_PutRsaKeyPair(KRCSP_CONTEXT ctx, int slot, const KRCSP_RSA_PUBLIC_KEY* pub,
                                     const KRCSP_RSA_PRIVATE_KEY* priv);
KRCSP_EXPORT int KRCSP_PutCRSAKeyPair(KRCSP_CONTEXT ctx, int slot, const KRCSP_RSA_PUBLIC_KEY* pub,
                                      const KRCSP_RSA_PRIVATE_KEY* priv);
KRCSP_EXPORT int KRCSP_PutCRsaKeyPair(KRCSP_CONTEXT ctx, int slot, const KRCSP_RSA_PUBLIC_KEY* pub,
                                      const KRCSP_RSA_PRIVATE_KEY* priv);
KRCSP_EXPORT int KRCSP_GetPubKey(KRCSP_CONTEXT ctx, int slot, KRCSP_RSA_PUBLIC_KEY* pub);
KRCSP_EXPORT int KRCSP_CopyRSAKeyPair(KRCSP_CONTEXT ctx, int from_slot, int to_slot);
KRCSP_EXPORT int KRCSP_CopyRsaKeyPair(KRCSP_CONTEXT ctx, int from_slot, int to_slot);
KRCSP_EXPORT int KRCSP_DeleteRSAKeyPair(KRCSP_CONTEXT ctx, int slot);
KRCSP_EXPORT int KRCSP_DeleteRsaKeyPair(KRCSP_CONTEXT ctx, int slot);
// in_len must be 128; out receives 128 bytes (out: at least 128 bytes).
KRCSP_EXPORT int KRCSP_RSAPublicKeyEncryRaw(KRCSP_CONTEXT ctx, int slot,
                                            const KRCSP_RSA_PUBLIC_KEY* pub,
                                            const unsigned char* in, int in_len, unsigned char* out,
                                            int* out_len);
KRCSP_EXPORT int KRCSP_RsaPublicKeyEncryRaw(KRCSP_CONTEXT ctx, int slot,
                                            const KRCSP_RSA_PUBLIC_KEY* pub,
                                            const unsigned char* in, int in_len, unsigned char* out,
                                            int* out_len);
KRCSP_EXPORT int KRCSP_RSAPrivateKeyDecryRaw(KRCSP_CONTEXT ctx, int slot,
                                             const KRCSP_RSA_PRIVATE_KEY* priv,
                                             const unsigned char* in, int in_len,
                                             unsigned char* out, int* out_len);
KRCSP_EXPORT int KRCSP_RsaPrivateKeyDecryRaw(KRCSP_CONTEXT ctx, int slot,
                                             const KRCSP_RSA_PRIVATE_KEY* priv,
                                             const unsigned char* in, int in_len,
                                             unsigned char* out, int* out_len);
// slot 1 to 5: a card slot; 6: the given private key.
KRCSP_EXPORT int KRCSP_CRSAPrivateKeyDecryRaw(KRCSP_CONTEXT ctx, int slot,
                                              const KRCSP_RSA_PRIVATE_KEY* priv,
                                              const unsigned char* in, int in_len,
                                              unsigned char* out, int* out_len);
KRCSP_EXPORT int KRCSP_CRsaPrivateKeyDecryRaw(KRCSP_CONTEXT ctx, int slot,
                                              const KRCSP_RSA_PRIVATE_KEY* priv,
                                              const unsigned char* in, int in_len,
                                              unsigned char* out, int* out_len);

// ---- session key, master keys, backup ----
KRCSP_EXPORT int KRCSP_GenerateSessionKey(KRCSP_CONTEXT ctx, int algorithm, int bits,
                                          unsigned char key[16]);
// len: a multiple of 8 below 4096; out: at least len bytes.
KRCSP_EXPORT int KRCSP_SessionKeyEncry(KRCSP_CONTEXT ctx, int algorithm, int bits,
                                       const unsigned char key[16], const unsigned char* in,
                                       int len, unsigned char* out, int* out_len);
KRCSP_EXPORT int KRCSP_SessionKeyDecry(KRCSP_CONTEXT ctx, int algorithm, int bits,
                                       const unsigned char key[16], const unsigned char* in,
                                       int len, unsigned char* out, int* out_len);
// Encryption works in place; decryption writes len bytes to out. len: a non-zero
// multiple of 8, at most 8184.
KRCSP_EXPORT int KRCSP_EncMsgAppMasterKeyCur(KRCSP_CONTEXT ctx, unsigned char* data, int len);
KRCSP_EXPORT int KRCSP_DecMsgAppMasterKeyCur(KRCSP_CONTEXT ctx, const unsigned char* data, int len,
                                             unsigned char* out);
KRCSP_EXPORT int KRCSP_EncMsgAppMasterKeyNew(KRCSP_CONTEXT ctx, unsigned char* data, int len);
KRCSP_EXPORT int KRCSP_DecMsgAppMasterKeyNew(KRCSP_CONTEXT ctx, const unsigned char* data, int len,
                                             unsigned char* out);
KRCSP_EXPORT int KRCSP_EncMsgAppMasterKeyOld(KRCSP_CONTEXT ctx, unsigned char* data, int len);
KRCSP_EXPORT int KRCSP_DecMsgAppMasterKeyOld(KRCSP_CONTEXT ctx, const unsigned char* data, int len,
                                             unsigned char* out);
KRCSP_EXPORT int KRCSP_SetAppMasterKeyBegin(KRCSP_CONTEXT ctx);
KRCSP_EXPORT int KRCSP_SetAppMasterKeyEnd(KRCSP_CONTEXT ctx);
KRCSP_EXPORT int KRCSP_SetSjyMasterKeyBegin(KRCSP_CONTEXT ctx);
KRCSP_EXPORT int KRCSP_InputSjyMasterKeyPart(KRCSP_CONTEXT ctx, const unsigned char part[8]);
// Translates data (an even length, at most 8184 bytes) in place.
KRCSP_EXPORT int KRCSP_TranslateSjyMasterKey(KRCSP_CONTEXT ctx, unsigned char* data, int len);
KRCSP_EXPORT int KRCSP_SetSjyMasterKeyEnd(KRCSP_CONTEXT ctx);
// *len: the capacity of out on entry (zero or less: none given, and out must hold
// 8192 bytes, the largest backup), the backup's length on return.
KRCSP_EXPORT int KRCSP_BackupKey(KRCSP_CONTEXT ctx, unsigned char* out, int* len);
KRCSP_EXPORT int KRCSP_RestoreKeyBegin(KRCSP_CONTEXT ctx);
KRCSP_EXPORT int KRCSP_InputBackupPassword(KRCSP_CONTEXT ctx);
KRCSP_EXPORT int KRCSP_RestoreKeyEnd(KRCSP_CONTEXT ctx, const unsigned char* data, int len);

// Diagnostic text of the last card that could not be opened ("" when none); not a
// numbered export. text: at least `size` bytes.
KRCSP_EXPORT void KRCSP_GetDiagnosticText(char* text, int size);

// The status words of every card, card 1 first, each read on that card under its
// semaphore (as KRCSP_GetCSPStatus reads the one card it picks): card i's two words go to
// status[2 * (i - 1)] and status[2 * (i - 1) + 1]. *count: on entry the number of cards
// `status` has room for, on return the number of cards. Fewer places than cards fail with
// "Data length error" and leave `status` unchanged. Not a numbered export.
KRCSP_EXPORT int KRCSP_GetEveryCardStatus(KRCSP_CONTEXT ctx, unsigned short* status, int* count);

// The ordinal table: {ordinal, name, function}, ending with ordinal 0.
KRCSP_EXPORT extern const TarnOrdinal krcsp_ordinals[];

// Pointer types of the exports that the SJY1 device plug-in resolves by ordinal.
typedef int (*KRCSP_Init_fn)(KRCSP_CONTEXT*, const char*, const char*);
typedef int (*KRCSP_End_fn)(KRCSP_CONTEXT*);
typedef int (*KRCSP_OperatorLogin_fn)(KRCSP_CONTEXT, int*);
typedef int (*KRCSP_GetCspInfo_fn)(KRCSP_CONTEXT, char*, int*, unsigned char*, unsigned char*);
typedef int (*KRCSP_GenerateRandomNumber_fn)(KRCSP_CONTEXT, int, unsigned char*);
typedef int (*KRCSP_GetCSPStatus_fn)(KRCSP_CONTEXT, unsigned short*);
typedef int (*KRCSP_GenerateRsaKeyPair_fn)(KRCSP_CONTEXT, int, int, int, KRCSP_RSA_PUBLIC_KEY*,
                                           KRCSP_RSA_PRIVATE_KEY*);
typedef int (*KRCSP_PutRsaKeyPair_fn)(KRCSP_CONTEXT, int, const KRCSP_RSA_PUBLIC_KEY*,
                                      const KRCSP_RSA_PRIVATE_KEY*);
typedef int (*KRCSP_GetPubKey_fn)(KRCSP_CONTEXT, int, KRCSP_RSA_PUBLIC_KEY*);
typedef int (*KRCSP_RSAPublicKeyEncryRaw_fn)(KRCSP_CONTEXT, int, const KRCSP_RSA_PUBLIC_KEY*,
                                             const unsigned char*, int, unsigned char*, int*);
typedef int (*KRCSP_RSAPrivateKeyDecryRaw_fn)(KRCSP_CONTEXT, int, const KRCSP_RSA_PRIVATE_KEY*,
                                              const unsigned char*, int, unsigned char*, int*);
typedef int (*KRCSP_CheckOneManagerPassword_fn)(KRCSP_CONTEXT, int*);
typedef int (*KRCSP_Manager_Logout_fn)(KRCSP_CONTEXT);
typedef int (*KRCSP_OperatorLogout_fn)(KRCSP_CONTEXT, int);
typedef int (*KRCSP_CopyRSAKeyPair_fn)(KRCSP_CONTEXT, int, int);
typedef int (*KRCSP_ReadEeprom_fn)(KRCSP_CONTEXT, int, int, unsigned char*);
typedef int (*KRCSP_WriteEeprom_fn)(KRCSP_CONTEXT, int, const unsigned char*, int);
typedef unsigned long long (*KRCSP_GetLastError_fn)(char*);
typedef int (*KRCSP_GetEveryCardStatus_fn)(KRCSP_CONTEXT, unsigned short*, int*);

}  // extern "C"
