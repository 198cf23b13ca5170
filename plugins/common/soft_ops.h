// Software paths that several backends share: key generation and raw RSA with
// caller-given DER keys, the device information and ability records, and random bytes
// from the operating system. Each returns a row of the error table (CDIP_ROW_SUCCESS or
// the row of the error), ready to be a body's result.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "plugins/common/cdip_types.h"

namespace cdip {

// Generates a key pair in software and returns both keys DER-encoded. Checks, in order:
// bits 1024 or 2048 (else CDIP_ROW_C_MODULUS), exponent 65537 or 3 (else
// CDIP_ROW_C_EXPONENT), output pointers (CDIP_ROW_C_PARAMETER); generation failure is
// CDIP_ROW_C_GEN_KEYPAIR, DER failure CDIP_ROW_C_FILE. The keys always carry exponent
// 65537: the generator's exponent choice is always set. Buffers of CDIP_PUBKEY_DER_MAX and
// CDIP_PRIKEY_DER_MAX bytes suffice.
int SoftGenRsaKeyPair(int bits, int exponent, unsigned char* pub, int* pub_len, unsigned char* pri,
                      int* pri_len);

// Raw RSA with a caller-given DER key on one block. The input length must be 128 or 256
// (checked before the key is decoded) and equal the key's modulus length, so the output
// (same length) lands where the caller sized it; else CDIP_ROW_C_PARAMETER. A key that
// cannot be decoded is CDIP_ROW_C_PUBKEY / CDIP_ROW_C_PRIKEY, a failed operation (input
// not below the modulus, unusable key) CDIP_ROW_C_PUBKEY_OP / CDIP_ROW_C_PRIKEY_OP.
int SoftRsaPublicRaw(const unsigned char* der, int der_len, const unsigned char* in, int in_len,
                     unsigned char* out, int* out_len);
int SoftRsaPrivateRaw(const unsigned char* der, int der_len, const unsigned char* in, int in_len,
                      unsigned char* out, int* out_len);

// Fills the device information record with "Volmar", the kind and model texts (without
// terminating zero, cut to their fields) and the four version bytes. Null info:
// CDIP_ROW_C_PARAMETER.
int FillDeviceInfo(CdipDeviceInfo* info, const char* kind, const char* model,
                   const uint8_t version[4]);
// Fills the ability record with sym_mask, rsa, 1. Null ability: CDIP_ROW_C_PARAMETER.
int FillAbility(CdipAbility* ability, uint32_t sym_mask, uint32_t rsa);

// len bytes from the operating system's random source (getrandom). Returns 0 or -1.
int SystemRandom(unsigned char* out, size_t len);

}  // namespace cdip
