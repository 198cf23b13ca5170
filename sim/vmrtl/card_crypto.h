// Cryptography inside the virtual card, all from OpenSSL: RSA key generation and raw
// operations on the card's key records, ECB ciphers, authenticated sealing of the
// synchronisation and backup data, password hashing and random bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace vmrtl {

// Makes an RSA key of `bits` with the big-endian exponent into a 1412-byte private record.
bool RsaGenerate(int bits, const uint8_t* e, size_t e_len, uint8_t record[1412]);
// Number of bits of the modulus of a private record (0 when empty).
int RsaModulusBits(const uint8_t record[1412]);
// Raw public operation with modulus n and exponent e (256-byte fields); len = bits / 8.
// false when the input is not below the modulus.
bool RsaPublic(const uint8_t n[256], const uint8_t e[256], const uint8_t* in, size_t len,
               uint8_t* out);
// Raw private operation with a private record; len = bits / 8.
bool RsaPrivate(const uint8_t record[1412], const uint8_t* in, size_t len, uint8_t* out);

// ECB over whole blocks: 1 DES (8-byte key), 2 the card's 128-bit cipher (AES-128),
// 3 triple DES (24-byte key), 4 AES (16, 24 or 32-byte key).
bool Ecb(int algorithm, const uint8_t* key, size_t key_len, bool encrypt, const uint8_t* in,
         size_t len, uint8_t* out);

// AES-128-GCM: out = nonce (12) || cipher text || tag (16).
bool Seal(const uint8_t key[16], const uint8_t* aad, size_t aad_len, const uint8_t* in,
          size_t len, std::string* out);
bool Open(const uint8_t key[16], const uint8_t* aad, size_t aad_len, const uint8_t* in,
          size_t len, std::string* out);

// 16-byte key = first bytes of SHA-256(label || data).
void DeriveKey(const char* label, const uint8_t* data, size_t len, uint8_t key[16]);

// Password hash: PBKDF2-HMAC-SHA256 with the salt.
void HashPassword(const uint8_t* pwd, size_t len, const uint8_t salt[16], uint8_t hash[32]);
bool Random(uint8_t* out, size_t len);

}  // namespace vmrtl
