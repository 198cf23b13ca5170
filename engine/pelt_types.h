// Security engine: algorithm identifiers, codes and the certificate information
// record layout shared by the gateway, the client library and the simulators.
#pragma once

#include <stdint.h>

// Cipher algorithms of PELT_Encrypt / PELT_Decrypt.
constexpr int PELT_ALG_CHANNEL = 0x10000;  // session channel: 16-byte key, +1..8 bytes per chunk
constexpr int PELT_ALG_TABLE = 0x4000;     // table records: 8-byte key, length-preserving
// Key block words: {key length, direction/algorithm word, key bytes}.
constexpr int PELT_KEYBLOCK_ENCRYPT = 1;
constexpr int PELT_KEYBLOCK_DECRYPT = 65536;
constexpr int PELT_CHANNEL_CHUNK = 16384;      // plain bytes per channel chunk
constexpr int PELT_CHANNEL_CHUNK_OUT = 16392;  // its largest output

constexpr int PELT_HASH_MD5 = 1;  // 16-byte digest
constexpr int PELT_SIGN_ALG = 256;
constexpr int PELT_VERIFY_ALG = 1024;
constexpr int PELT_SIG_LEN = 128;

// Codes of PELT_E_Get_PriKey / PELT_E_Get_Cert.
constexpr int PELT_KEY_IN_DEVICE = 257;
constexpr int PELT_CERT_FROM_FILE = 258;
constexpr int PELT_KEY_FROM_BYTES = 260;

// Certificate information record (272 bytes).
constexpr int PELT_CERTINFO_LEN = 272;
constexpr int PELT_CI_SERIAL = 4;        // serial number, upper-case hex text (40 bytes, NUL-filled)
constexpr int PELT_CI_SERIAL_LEN = 40;
constexpr int PELT_CI_MODULUS_A = 44;    // public modulus bytes 0..79 (RSA-1024)
constexpr int PELT_CI_OWNER = 124;       // subject common name, first 8 characters, space-padded
constexpr int PELT_CI_MODULUS_B = 132;   // public modulus bytes 80..127
constexpr int PELT_CI_EXPONENT = 180;    // public exponent, 4 bytes big-endian
constexpr int PELT_CI_NOT_BEFORE = 188;  // 32-bit seconds since 1970 (host order)
constexpr int PELT_CI_NOT_AFTER = 192;
constexpr int PELT_CI_CERT_NUMBER = 196; // low 31 bits of the serial (host order)
constexpr int PELT_CI_KEY_BITS = 200;    // modulus bits, 32-bit host order (1024 when present)

// Password encryption: salt(8) || nonce(12) || ciphertext || tag(16).
constexpr int PELT_PW_OVERHEAD = 36;
