// Conversion between the RSAREF key records and the DER key forms of the CDIP interface
// (PKCS #1 RSAPublicKey and RSAPrivateKey). Each routine returns 0 on success and 1 on
// failure; on failure the output is left as it was.
#pragma once

#include <stdint.h>

#include "plugins/common/cdip_types.h"
#include "plugins/common/der.h"

namespace cdip {

// SEQUENCE { modulus, publicExponent }, each stripped of leading zero bytes (an all-zero
// field becomes the single byte 00). At most CDIP_PUBKEY_DER_MAX bytes.
int PublicRecordToDer(const RsaPublicKeyRecord* key, DerItem* out);

// Reads a DER public key. The modulus length sets the bits: up to 64 bytes 512, up to 128
// bytes 1024, up to 256 bytes 2048; longer fails. Both numbers are right-aligned.
int DerToPublicRecord(const uint8_t* der, uint32_t len, RsaPublicKeyRecord* key);

// SEQUENCE { 0, n, e, d, p, q, d mod (p-1), d mod (q-1), q^-1 mod p }, stripped as above.
// At most CDIP_PRIKEY_DER_MAX bytes.
int PrivateRecordToDer(const RsaPrivateKeyRecord* key, DerItem* out);

// Reads a DER private key: the version is skipped, the modulus must be exactly 256, 128,
// 64 or 96 bytes (2048, 1024, 512 or 768 bits), the other numbers must fit their fields.
int DerToPrivateRecord(const uint8_t* der, uint32_t len, RsaPrivateKeyRecord* key);

}  // namespace cdip
