// Security engine: the operations the gateway, its tools and the simulators call
// for certificates, keys, the TLS client context, ciphers, digests, signatures and
// password encryption. Every call is thread-safe and returns 1 for success unless
// said otherwise; on failure PELT_SSL_GetLastError gives a code whose text
// PELT_SSL_FormatErrMsg formats.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "engine/pelt_types.h"

#define PELT_EXPORT __attribute__((visibility("default")))

extern "C" {

typedef struct PeltEngine* PELT_ENGINE;

// Opens the engine on the device that `cdip_conf` ("localpub/cdip.conf") names in
// [Default] device: loads the section's DevLib plug-in and opens a session on it
// (open mode 0 for "soft", 4 when InitDevType is 2, else 1) with the device PIN.
// A device without DevLib opens without a plug-in (keys from bytes only).
PELT_EXPORT int PELT_E_Init_Engine(PELT_ENGINE* engine, const char* cdip_conf,
                                   const char* device_pin, int flag);
PELT_EXPORT int PELT_E_Set_Default(PELT_ENGINE engine, int algorithms);
// Ends the session, unloads the plug-in, frees every key and certificate handle
// the engine gave out, and clears *engine.
PELT_EXPORT int PELT_E_End_Engine(PELT_ENGINE* engine);

// 258: loads a DER or PEM certificate from `path`; *cert is an X509* owned by the engine.
PELT_EXPORT int PELT_E_Get_Cert(int code, PELT_ENGINE engine, int flag, const char* path, int len,
                                void** cert);
// 260: a private key from DER RSAPrivateKey (or PKCS#8) bytes; 257: the device's
// key, whose private operation runs in the device. *key is an EVP_PKEY* owned by
// the engine.
PELT_EXPORT int PELT_E_Get_PriKey(int code, PELT_ENGINE engine, int flag,
                                  const unsigned char* bytes, int len, void** key);

// A TLS client context (TLS 1.2 and 1.3) that verifies the server against the root
// certificate at `root_path` (DER or PEM) and authenticates with key and
// certificate. Returns the context (caller frees with SSL_CTX_free) or NULL.
PELT_EXPORT SSL_CTX* PELT_SSL_SetupCtx(const char* root_path, void* key, void* cert, int a, int b,
                                       int c, const char* cipher_list, int mode);
PELT_EXPORT int PELT_SSL_GetLastError(void);
// Writes the text of `code` into text[size]; returns its length.
PELT_EXPORT int PELT_SSL_FormatErrMsg(int code, char* text, int size);

// Fills the 272-byte certificate information record from a certificate file
// (PELT_GetCertInfo) or an X509* (PELT_GetCertInfoEx).
PELT_EXPORT int PELT_GetCertInfo(const char* path, int flag, unsigned char* info);
PELT_EXPORT int PELT_GetCertInfoEx(const X509* cert, unsigned char* info);

// Ciphers. keyblock = {int32 key length, int32 word, key bytes}. *outlen holds the
// output capacity on entry and the output length on success.
PELT_EXPORT int PELT_Encrypt(int alg, const unsigned char* keyblock, int a, int b,
                             const unsigned char* in, int inlen, unsigned char* out, int* outlen);
PELT_EXPORT int PELT_Decrypt(int alg, const unsigned char* keyblock, int a, int b,
                             const unsigned char* in, int inlen, unsigned char* out, int* outlen);

// Digest 1 (MD5): 16 bytes into digest; *dlen set when not NULL.
PELT_EXPORT int PELT_HASH(int alg, const unsigned char* data, int len, unsigned char* digest,
                          int* dlen);
PELT_EXPORT int PELT_GenRandData(int len, unsigned char* out);

// RSA PKCS#1 v1.5 SHA-256 signatures of 128 bytes with a key handle.
PELT_EXPORT int PELT_Sign(int alg, void* key, const unsigned char* data, int len,
                          unsigned char* sig, int* siglen);
PELT_EXPORT int PELT_SignFile(int alg, void* key, const char* file, unsigned char* sig,
                              int* siglen);
// Verifies with the public key held in a certificate information record.
// Returns 1 and *result = 1 when the signature holds; 0 and *result = 0 otherwise.
PELT_EXPORT int PELT_Verify(int alg, const unsigned char* certinfo, const unsigned char* data,
                            int len, const unsigned char* sig, int siglen, int* result);
PELT_EXPORT int PELT_VerifyFile(int alg, const unsigned char* certinfo, const char* file,
                                const unsigned char* sig, int siglen, int* result);

// Encrypts bytes under a password text (output PELT_PW_OVERHEAD bytes longer);
// decryption under another password fails.
PELT_EXPORT int PELT_PasswordEncrypt(const char* password, const unsigned char* in, int inlen,
                                     unsigned char* out, int* outlen);
PELT_EXPORT int PELT_PasswordDecrypt(const char* password, const unsigned char* in, int inlen,
                                     unsigned char* out, int* outlen);

}  // extern "C"
