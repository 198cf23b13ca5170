// Cryptography of the virtual USB key, on OpenSSL: single DES for secure messaging and
// external authentication, the 4-byte line MAC, RSA-1024 generation and raw operations.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vkey {

// Single-DES ECB over whole 8-byte blocks (len a multiple of 8). False on failure.
bool DesEcb(const uint8_t key[8], const uint8_t* in, size_t len, uint8_t* out, bool encrypt);

// MAC of the secure-messaging line: DES-CBC under `key` from a zero start value over the
// data extended with 0x80 and zeros to the next multiple of 8; the first 4 bytes of the
// last block.
bool LineMac(const uint8_t key[8], const uint8_t* data, size_t len, uint8_t mac[4]);

// A new RSA-1024 key with exponent 65537: modulus and the CRT parts, big-endian, padded.
struct RsaParts {
    uint8_t n[128], p[64], q[64], dp[64], dq[64], qinv[64];
};
bool RsaGenerate(RsaParts* parts);

// Raw public operation out = in^e mod n on 128-byte blocks. 0 success, 1 input not below
// the modulus, -1 other failure.
int RsaPublic(const uint8_t n[128], const uint8_t* e, size_t e_len, const uint8_t in[128],
              uint8_t out[128]);

// Raw private operation from the primes and the public exponent (d is derived), or from
// the CRT parts when dp is not null. Same results as RsaPublic.
int RsaPrivate(const uint8_t p[64], const uint8_t q[64], const uint8_t* e, size_t e_len,
               const uint8_t* dp, const uint8_t* dq, const uint8_t* qinv, const uint8_t in[128],
               uint8_t out[128]);

bool Random(uint8_t* out, size_t len);

}  // namespace vkey
