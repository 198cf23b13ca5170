// RSA arithmetic on the RSAREF key records: raw public and private operations and
// software key generation. Results are 0 or an RSAREF error code (RSA_RE_* in
// cdip_types.h); on failure nothing is written.
#pragma once

#include <stdint.h>

#include "plugins/common/cdip_types.h"

namespace cdip {

// out = in^e mod n as (bits + 7) / 8 bytes (the caller's buffer holds that many).
// RSA_RE_DATA when the input is not smaller than the modulus (or longer than 1024
// bytes, leading zeros included); RSA_RE_MODULUS_LEN when the record's bits lie outside
// 508 to 2048 or its modulus does not fit them.
int RsaPublicRaw(uint8_t* out, uint32_t* out_len, const uint8_t* in, uint32_t in_len,
                 const RsaPublicKeyRecord* key);

// The private operation through the CRT values of the record (p, q, d mod (p-1),
// d mod (q-1), q^-1 mod p), with constant-time exponentiation and base blinding by the
// public exponent (the blinding pair is kept per thread and renewed every 32 uses and on
// every change of key). Errors as above, and RSA_RE_PRIVATE_KEY when the primes are
// zero, even or do not multiply to the modulus.
int RsaPrivateRaw(uint8_t* out, uint32_t* out_len, const uint8_t* in, uint32_t in_len,
                  const RsaPrivateKeyRecord* key);

// Generates a key pair of `bits` (508 to 2048, else RSA_RE_MODULUS_LEN) with public
// exponent 65537 when use_f4 is set, else 3. p has (bits + 1) / 2 bits and q the rest,
// each with its two top bits set, so n has exactly `bits` bits; p > q;
// d = e^-1 mod (p-1)(q-1). Randomness comes from the operating system's generator
// through OpenSSL, primality from OpenSSL's probabilistic test. RSA_RE_DATA when no
// prime was found. The bits field of both records holds `bits`.
int RsaGenerateKeyPair(RsaPublicKeyRecord* pub, RsaPrivateKeyRecord* pri, uint32_t bits,
                       int use_f4);

}  // namespace cdip
