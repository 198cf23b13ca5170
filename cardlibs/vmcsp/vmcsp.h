// Exported interface of vmcsp, the application library of the SJY2 crypto card: every call
// becomes command blocks for the cards of the pool, sent through the card runtime vmrtl.
// Every call returns 0 for success or a result code of vmcsp_types.h, the runtime or the card.
#pragma once

#include "cardlibs/vmcsp/vmcsp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VMCSP_EXPORT __attribute__((visibility("default")))

typedef VmcspSession* VMCSP_HANDLE;

// ---- session and status -----------------------------------------------------------------
// Opens the pool of cards named by the configuration file ("DeviceCount", "WaitIdleTimeOut",
// "DeviceInitType"). On success *session holds the new session; on failure it is NULL.
// `reserved` (callers pass a PIN there) is not read.
VMCSP_EXPORT int VMCSP_Init(VMCSP_HANDLE* session, const char* config_path, const void* reserved);
// Closes the cards, frees the session and clears *session. 0xFFFF when there is none.
VMCSP_EXPORT int VMCSP_End(VMCSP_HANDLE* session);
// Library version text, zero-padded to 12 bytes. Needs no card; the session may be NULL.
VMCSP_EXPORT int VMCSP_GetVMCSPVersion(VMCSP_HANDLE s, unsigned char version[12]);
// Card version as four binary bytes (see vmcsp_types.h).
VMCSP_EXPORT int VMCSP_GetCardVersion(VMCSP_HANDLE s, unsigned char version[4]);
// Run status value of the card (1 = flash initialised).
VMCSP_EXPORT int VMCSP_GetCardStatus(VMCSP_HANDLE s, int* status);
// 100 bytes: 0..3 status values (flash initialised, manager count, init disabled, operator
// logged in), 4 manager-exists bits, 5 manager-logged-in bits (bit i = manager i + 1),
// 6 bits of RSA keys 1..5, 7..99 one byte (1/0) per RSA key 7..99.
VMCSP_EXPORT int VMCSP_GetCardRunStatus(VMCSP_HANDLE s, unsigned char status[100]);
// 128 bytes of raw values: 0..2 the first three status values, 3..7 manager-exists flags,
// 8..12 manager-logged-in flags, 13 operator logged in, 14 + i - 1 = 1/0 for RSA key i
// (i = 1..100, key 6 always 0), the rest zero.
VMCSP_EXPORT int VMCSP_GetCardRunStatusEx(VMCSP_HANDLE s, unsigned char status[128]);
// kind VMCSP_KEY_RSA: 0 = none, 1 = 1024 bits, 2 = 2048 bits; kind VMCSP_KEY_SYMMETRIC:
// 0 = none, else the key length in bytes.
VMCSP_EXPORT int VMCSP_GetKeyStatus(VMCSP_HANDLE s, int kind, int index, int* status);
VMCSP_EXPORT int VMCSP_GetRsaKeyFlag(VMCSP_HANDLE s, int index, int* flag);
VMCSP_EXPORT int VMCSP_GetManagerCount(VMCSP_HANDLE s, int* count);

// ---- managers and operators (passwords 1..32 bytes; managers 1..5) ------------------------
VMCSP_EXPORT int VMCSP_InitManagerBegin(VMCSP_HANDLE s, int manager_count);
VMCSP_EXPORT int VMCSP_InitManagerPassword(VMCSP_HANDLE s, int manager, const unsigned char* pwd,
                                           int pwd_len);
VMCSP_EXPORT int VMCSP_InitManagerEnd(VMCSP_HANDLE s);
// Adds the manager on the first card and copies it enciphered to the others; when a step
// fails the manager is deleted again from the cards already done.
VMCSP_EXPORT int VMCSP_AddOneManager(VMCSP_HANDLE s, int manager, const unsigned char* pwd,
                                     int pwd_len);
VMCSP_EXPORT int VMCSP_DelOneManager(VMCSP_HANDLE s, int manager);
// manager 0: the card finds the manager by the password. *count (may be NULL) = managers
// logged in afterwards, as the first card reports it.
VMCSP_EXPORT int VMCSP_ManagerLogin(VMCSP_HANDLE s, int manager, const unsigned char* pwd,
                                    int pwd_len, int* count);
// Logs every manager out.
VMCSP_EXPORT int VMCSP_ManagerLogout(VMCSP_HANDLE s);
VMCSP_EXPORT int VMCSP_ChangeManagerPassword(VMCSP_HANDLE s, int manager,
                                             const unsigned char* old_pwd, int old_len,
                                             const unsigned char* new_pwd, int new_len);
VMCSP_EXPORT int VMCSP_InitOperatorPassword(VMCSP_HANDLE s, const unsigned char* pwd, int pwd_len);
VMCSP_EXPORT int VMCSP_AddOneOperator(VMCSP_HANDLE s, const unsigned char* pwd, int pwd_len);
// pwd NULL / pwd_len 0 logs in on a card that has no operator password.
VMCSP_EXPORT int VMCSP_OperatorLogin(VMCSP_HANDLE s, const unsigned char* pwd, int pwd_len);
VMCSP_EXPORT int VMCSP_OperatorLogout(VMCSP_HANDLE s);
VMCSP_EXPORT int VMCSP_DisableAllInit(VMCSP_HANDLE s);
// Initialises the flash with the session's "DeviceInitType".
VMCSP_EXPORT int VMCSP_InitFlash(VMCSP_HANDLE s);

// ---- key storage (RSA indexes 1..5 and 7..100; symmetric indexes 1..100) ------------------
VMCSP_EXPORT int VMCSP_PutRSAKeyPair(VMCSP_HANDLE s, int index, const VmcspRsaPrivateKey* key,
                                     int bits);
VMCSP_EXPORT int VMCSP_CopyRSAKeyPair(VMCSP_HANDLE s, int from, int to);
VMCSP_EXPORT int VMCSP_DelRSAKeyPair(VMCSP_HANDLE s, int index);
VMCSP_EXPORT int VMCSP_GetRSAPublicKey(VMCSP_HANDLE s, int index, VmcspRsaPublicKey* key);
VMCSP_EXPORT int VMCSP_PutSymmetricKey(VMCSP_HANDLE s, int index, const unsigned char* key,
                                       int key_len);
// key must hold 32 bytes; *key_len receives the length.
VMCSP_EXPORT int VMCSP_GetSymmetricKey(VMCSP_HANDLE s, int index, unsigned char* key, int* key_len);
VMCSP_EXPORT int VMCSP_DelSymmetricKey(VMCSP_HANDLE s, int index);

// ---- RSA ----------------------------------------------------------------------------------
// exponent: big-endian bytes (1..4), e.g. 01 00 01. Index 0: the card makes the pair and
// returns both records, keeping nothing. Index 1..5, 7..100: the pair is made on the first
// card, stored on every card; *pub is filled and priv (may be NULL) is left untouched.
VMCSP_EXPORT int VMCSP_GenerateRSAKeyPair(VMCSP_HANDLE s, int index, int bits,
                                          const unsigned char* exponent, int exponent_len,
                                          VmcspRsaPublicKey* pub, VmcspRsaPrivateKey* priv);
// The host-key pair (index must be 6): both records are returned.
VMCSP_EXPORT int VMCSP_GenerateCRSAKeyPair(VMCSP_HANDLE s, int index, int bits,
                                           const unsigned char* exponent, int exponent_len,
                                           VmcspRsaPublicKey* pub, VmcspRsaPrivateKey* priv);
// Raw RSA on one block of len = 128 or 256 bytes (the modulus length); out holds len bytes.
// Public: index 0 (or 6) uses `key`, else the stored key. Private: index 0 uses `key`, else
// the stored key. Host-key private: index 6 and `key`.
VMCSP_EXPORT int VMCSP_RSAPublicRaw(VMCSP_HANDLE s, int index, const VmcspRsaPublicKey* key,
                                    const unsigned char* in, int len, unsigned char* out,
                                    int* out_len);
VMCSP_EXPORT int VMCSP_RSAPrivateRaw(VMCSP_HANDLE s, int index, const VmcspRsaPrivateKey* key,
                                     const unsigned char* in, int len, unsigned char* out,
                                     int* out_len);
VMCSP_EXPORT int VMCSP_CRSAPrivateRaw(VMCSP_HANDLE s, int index, const VmcspRsaPrivateKey* key,
                                      const unsigned char* in, int len, unsigned char* out,
                                      int* out_len);
// The same raw operations under their other names.
VMCSP_EXPORT int VMCSP_RSAPublicKeyEncrypt(VMCSP_HANDLE s, int index, const VmcspRsaPublicKey* key,
                                           const unsigned char* in, int len, unsigned char* out,
                                           int* out_len);
VMCSP_EXPORT int VMCSP_RSAPublicKeyDecrypt(VMCSP_HANDLE s, int index, const VmcspRsaPublicKey* key,
                                           const unsigned char* in, int len, unsigned char* out,
                                           int* out_len);
VMCSP_EXPORT int VMCSP_RSAPrivateKeyEncrypt(VMCSP_HANDLE s, int index,
                                            const VmcspRsaPrivateKey* key, const unsigned char* in,
                                            int len, unsigned char* out, int* out_len);
VMCSP_EXPORT int VMCSP_RSAPrivateKeyDecrypt(VMCSP_HANDLE s, int index,
                                            const VmcspRsaPrivateKey* key, const unsigned char* in,
                                            int len, unsigned char* out, int* out_len);
VMCSP_EXPORT int VMCSP_CRSAPrivateKeyEncrypt(VMCSP_HANDLE s, int index,
                                             const VmcspRsaPrivateKey* key, const unsigned char* in,
                                             int len, unsigned char* out, int* out_len);
VMCSP_EXPORT int VMCSP_CRSAPrivateKeyDecrypt(VMCSP_HANDLE s, int index,
                                             const VmcspRsaPrivateKey* key, const unsigned char* in,
                                             int len, unsigned char* out, int* out_len);
// PKCS #1 v1.5 forms. Encrypt: in_len <= k - 11, out holds k bytes, *out_len = k.
// Decrypt: in_len = k, out holds k bytes, *out_len = the data length.
VMCSP_EXPORT int VMCSP_RSAPublicKeyPkcs1Encrypt(VMCSP_HANDLE s, int index,
                                                const VmcspRsaPublicKey* key,
                                                const unsigned char* in, int len,
                                                unsigned char* out, int* out_len);
VMCSP_EXPORT int VMCSP_RSAPublicKeyPkcs1Decrypt(VMCSP_HANDLE s, int index,
                                                const VmcspRsaPublicKey* key,
                                                const unsigned char* in, int len,
                                                unsigned char* out, int* out_len);
VMCSP_EXPORT int VMCSP_RSAPrivateKeyPkcs1Encrypt(VMCSP_HANDLE s, int index,
                                                 const VmcspRsaPrivateKey* key,
                                                 const unsigned char* in, int len,
                                                 unsigned char* out, int* out_len);
VMCSP_EXPORT int VMCSP_RSAPrivateKeyPkcs1Decrypt(VMCSP_HANDLE s, int index,
                                                 const VmcspRsaPrivateKey* key,
                                                 const unsigned char* in, int len,
                                                 unsigned char* out, int* out_len);
VMCSP_EXPORT int VMCSP_CRSAPrivateKeyPkcs1Encrypt(VMCSP_HANDLE s, int index,
                                                  const VmcspRsaPrivateKey* key,
                                                  const unsigned char* in, int len,
                                                  unsigned char* out, int* out_len);
VMCSP_EXPORT int VMCSP_CRSAPrivateKeyPkcs1Decrypt(VMCSP_HANDLE s, int index,
                                                  const VmcspRsaPrivateKey* key,
                                                  const unsigned char* in, int len,
                                                  unsigned char* out, int* out_len);

// ---- random -------------------------------------------------------------------------------
VMCSP_EXPORT int VMCSP_GenerateTrueRandData(VMCSP_HANDLE s, int len, unsigned char* out);

// ---- symmetric ciphers (ECB on the card; out holds len bytes; *out_len = len) -------------
// key_index 0: the key travels in the command; else the stored key is used (key ignored).
VMCSP_EXPORT int VMCSP_SymmetricKeyEncrypt(VMCSP_HANDLE s, int algorithm, int key_index,
                                           const unsigned char* key, int key_len,
                                           const unsigned char* in, int len, unsigned char* out,
                                           int* out_len);
VMCSP_EXPORT int VMCSP_SymmetricKeyDecrypt(VMCSP_HANDLE s, int algorithm, int key_index,
                                           const unsigned char* key, int key_len,
                                           const unsigned char* in, int len, unsigned char* out,
                                           int* out_len);
#define VMCSP_ECB_ARGS                                                                      \
    VMCSP_HANDLE s, int key_index, const unsigned char *key, int key_len,                   \
        const unsigned char *in, int len, unsigned char *out, int *out_len
VMCSP_EXPORT int VMCSP_DESEncrypt(VMCSP_ECB_ARGS);
VMCSP_EXPORT int VMCSP_DESDecrypt(VMCSP_ECB_ARGS);
VMCSP_EXPORT int VMCSP_3DESEncrypt(VMCSP_ECB_ARGS);
VMCSP_EXPORT int VMCSP_3DESDecrypt(VMCSP_ECB_ARGS);
VMCSP_EXPORT int VMCSP_AESEncrypt(VMCSP_ECB_ARGS);
VMCSP_EXPORT int VMCSP_AESDecrypt(VMCSP_ECB_ARGS);
// CBC in the library over the card's ECB. Init fills the caller's context (sizes in
// vmcsp_types.h); Update processes whole blocks and keeps the last cipher block in the
// context for the next call; Finalize wipes the context.
VMCSP_EXPORT int VMCSP_DESCBCInit(VMCSP_HANDLE s, unsigned char* ctx, const unsigned char* iv,
                                  const unsigned char* key, int key_len, int direction);
VMCSP_EXPORT int VMCSP_DESCBCUpdate(VMCSP_HANDLE s, unsigned char* ctx, const unsigned char* in,
                                    int len, unsigned char* out, int* out_len);
VMCSP_EXPORT int VMCSP_DESCBCFinalize(VMCSP_HANDLE s, unsigned char* ctx);
VMCSP_EXPORT int VMCSP_3DESCBCInit(VMCSP_HANDLE s, unsigned char* ctx, const unsigned char* iv,
                                   const unsigned char* key, int key_len, int direction);
VMCSP_EXPORT int VMCSP_3DESCBCUpdate(VMCSP_HANDLE s, unsigned char* ctx, const unsigned char* in,
                                     int len, unsigned char* out, int* out_len);
VMCSP_EXPORT int VMCSP_3DESCBCFinalize(VMCSP_HANDLE s, unsigned char* ctx);
VMCSP_EXPORT int VMCSP_AESCBCInit(VMCSP_HANDLE s, unsigned char* ctx, const unsigned char* iv,
                                  const unsigned char* key, int key_len, int direction);
VMCSP_EXPORT int VMCSP_AESCBCUpdate(VMCSP_HANDLE s, unsigned char* ctx, const unsigned char* in,
                                    int len, unsigned char* out, int* out_len);
VMCSP_EXPORT int VMCSP_AESCBCFinalize(VMCSP_HANDLE s, unsigned char* ctx);

// ---- master keys --------------------------------------------------------------------------
VMCSP_EXPORT int VMCSP_SetSystemMasterKeyBegin(VMCSP_HANDLE s);
// component: 16 bytes XORed into the new key on the first card, or NULL / 0 to let the
// first card draw it; the new key then goes enciphered to the other cards.
VMCSP_EXPORT int VMCSP_SetSystemMasterKey(VMCSP_HANDLE s, const unsigned char* component, int len);
VMCSP_EXPORT int VMCSP_SetSystemMasterKeyEnd(VMCSP_HANDLE s);
// 1..63 bytes; 64 bytes are cut to 63.
VMCSP_EXPORT int VMCSP_SetDeviceMasterKey(VMCSP_HANDLE s, const unsigned char* key, int len);
// Messages under the system master key: len a multiple of 16; out holds len bytes.
#define VMCSP_MSG_ARGS                                                                      \
    VMCSP_HANDLE s, const unsigned char *in, int len, unsigned char *out, int *out_len
VMCSP_EXPORT int VMCSP_EncMsgSystemMasterKeyCur(VMCSP_MSG_ARGS);
VMCSP_EXPORT int VMCSP_DecMsgSystemMasterKeyCur(VMCSP_MSG_ARGS);
VMCSP_EXPORT int VMCSP_EncMsgSystemMasterKeyOld(VMCSP_MSG_ARGS);
VMCSP_EXPORT int VMCSP_DecMsgSystemMasterKeyOld(VMCSP_MSG_ARGS);
// Not offered: *out_len = 0, result 0xEFFF.
VMCSP_EXPORT int VMCSP_EncMsgSystemMasterKeyNew(VMCSP_MSG_ARGS);
VMCSP_EXPORT int VMCSP_DecMsgSystemMasterKeyNew(VMCSP_MSG_ARGS);

// ---- user flash ---------------------------------------------------------------------------
// One command inside one page: page 0..27, word offset + word count <= 2048, count 1..1024;
// the buffer holds word_count * 2 bytes.
VMCSP_EXPORT int VMCSP_UserReadFlashOnce(VMCSP_HANDLE s, int page, int word_offset, int word_count,
                                         unsigned char* out);
VMCSP_EXPORT int VMCSP_UserWriteFlashOnce(VMCSP_HANDLE s, int page, int word_offset,
                                          int word_count, const unsigned char* data);
// Byte-addressed: address + length <= 0x1C000, length >= 1.
VMCSP_EXPORT int VMCSP_UserReadFlashByChar(VMCSP_HANDLE s, int address, unsigned char* out, int len);
VMCSP_EXPORT int VMCSP_UserWriteFlashByChar(VMCSP_HANDLE s, int address, const unsigned char* data,
                                            int len);
// Addressed in 32-bit units: byte address = address * 4, byte length = len * 4.
VMCSP_EXPORT int VMCSP_UserReadFlash(VMCSP_HANDLE s, int address, void* out, int len);
VMCSP_EXPORT int VMCSP_UserWriteFlash(VMCSP_HANDLE s, int address, const void* data, int len);

// ---- backup and restore -------------------------------------------------------------------
// Backup runs on the first card under the pool lock. The secret key parts go to the IC card
// in the card's reader. The Ex restore calls send each step to every card of the pool so the
// cards stay equal; the restore calls without "Ex" act on the first card only.
VMCSP_EXPORT int VMCSP_BackupCardInfoBeginEx(VMCSP_HANDLE s);
VMCSP_EXPORT int VMCSP_BackupCardInfoExportSecretKeyPartEx(VMCSP_HANDLE s, int part);
// kind VMCSP_BACKUP_KEYS or VMCSP_BACKUP_ALL. The file is written under a temporary name
// and renamed into place when complete.
VMCSP_EXPORT int VMCSP_BackupCardInfoEndEx(VMCSP_HANDLE s, const char* path, int kind);
VMCSP_EXPORT int VMCSP_RestoreCardInfoBeginEx(VMCSP_HANDLE s);
VMCSP_EXPORT int VMCSP_RestoreCardInfoImportSecretKeyPartEx(VMCSP_HANDLE s, int part);
VMCSP_EXPORT int VMCSP_RestoreImportCardInfoEx(VMCSP_HANDLE s, const char* path);
// A file of the older card generation (sent with its own command) to every card.
VMCSP_EXPORT int VMCSP_RestoreImport03BCardInfo(VMCSP_HANDLE s, const char* path);
VMCSP_EXPORT int VMCSP_RestoreCardInfoEndEx(VMCSP_HANDLE s);
VMCSP_EXPORT int VMCSP_BackupCardInfoBegin(VMCSP_HANDLE s);
VMCSP_EXPORT int VMCSP_BackupCardInfoExportSecretKeyPart(VMCSP_HANDLE s, int part);
VMCSP_EXPORT int VMCSP_BackupCardInfoEnd(VMCSP_HANDLE s, const char* path, int kind);
VMCSP_EXPORT int VMCSP_RestoreCardInfoBegin(VMCSP_HANDLE s);
VMCSP_EXPORT int VMCSP_RestoreCardInfoImportSecretKeyPart(VMCSP_HANDLE s, int part);
VMCSP_EXPORT int VMCSP_RestoreImportCardInfo(VMCSP_HANDLE s, const char* path);
VMCSP_EXPORT int VMCSP_RestoreCardInfoEnd(VMCSP_HANDLE s);
VMCSP_EXPORT int VMCSP_InitICCard(VMCSP_HANDLE s);
VMCSP_EXPORT int VMCSP_BackupICCardBegin(VMCSP_HANDLE s);
VMCSP_EXPORT int VMCSP_BackupICCardEnd(VMCSP_HANDLE s);

// ---- synchronisation (one card, by card handle) -------------------------------------------
// *block_len: in = capacity of block, out = bytes written.
VMCSP_EXPORT int VMCSP_SyncRecvCipherData(uint32_t card, int kind, int index, unsigned char* block,
                                          int* block_len);
VMCSP_EXPORT int VMCSP_SyncSendCipherData(uint32_t card, int kind, int index,
                                          const unsigned char* block, int block_len);

#ifdef __cplusplus
}
#endif
