// Public interface of the small cipher library: seven exports by name, and by ordinal
// through the table `minicrypt_ordinals` (ordinals 100 to 160).
#pragma once

#include "platform/ordinals.h"

#define MINICRYPT_EXPORT __attribute__((visibility("default")))

// Both ciphers pad a text of n bytes to the next multiple of 8 strictly above n, i.e. by
// p = 8 - n % 8 bytes; the last byte holds p - 1, the other padding bytes are zero.
// Output buffers must hold the padded length; decryption writes the whole decrypted
// text, padding included. IDEA runs in CBC mode with an initialisation vector of eight
// zero bytes, the same for encryption and decryption.
// Every function returns 0 on success and -1 on failure; on failure the output buffers
// and lengths are left unchanged (apart from a failed encryption's output).
extern "C" {

// Two-key triple DES (EDE with key1, key2, key1) in ECB mode. *out_len = n + p.
MINICRYPT_EXPORT int KR_DES_ecb3_encrypt(const unsigned char* key1, const unsigned char* key2,
                                         const unsigned char* in, int n, unsigned char* out,
                                         int* out_len);
// Decrypts len bytes (a positive multiple of 8); *plain_len = len - last byte - 1.
// Fails when the last decrypted byte is above 7.
MINICRYPT_EXPORT int KR_DES_ecb3_decrypt(const unsigned char* key1, const unsigned char* key2,
                                         const unsigned char* in, int len, unsigned char* out,
                                         int* plain_len);
// IDEA with a 16-byte key in CBC mode. *out_len = n + p.
MINICRYPT_EXPORT int KR_IDEA_encrypt(const unsigned char* key, const unsigned char* in, int n,
                                     unsigned char* out, int* out_len);
// Decrypts len bytes (a positive multiple of 8); *plain_len = len - last byte - 1.
MINICRYPT_EXPORT int KR_IDEA_decrypt(const unsigned char* key, const unsigned char* in, int len,
                                     unsigned char* out, int* plain_len);
// Digest type 1 = MD5 (16 bytes), 2 = SHA-1 (20 bytes); any other type fails.
MINICRYPT_EXPORT int KR_buffer_hash(int type, const unsigned char* data, int len,
                                    unsigned char* digest, int* digest_len);
// Digest of a whole file; fails when the file cannot be opened or read.
MINICRYPT_EXPORT int KR_file_hash(int type, const char* file_name, unsigned char* digest,
                                  int* digest_len);
// Fills buf with len bytes from OpenSSL's thread-safe generator.
MINICRYPT_EXPORT int KR_random_gen(int len, unsigned char* buf);

// {ordinal, name, function} rows for 100..160, ending with ordinal 0.
MINICRYPT_EXPORT extern const TarnOrdinal minicrypt_ordinals[];
}
