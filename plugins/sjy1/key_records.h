// Conversion between the card library's 1024-bit RSA key records (260 and 708 bytes) and
// the DER keys of the CDIP interface, through the plug-in library's 2048-bit records.
#pragma once

#include <stdint.h>

#include "cardlibs/krcsp/krcsp_types.h"

namespace sjy1 {

// Writes the DER public key of a card record into out (out_len: bytes written).
// out must hold CDIP_PUBKEY_DER_MAX bytes. Returns 1, or 0 with nothing written.
int CardPublicToDer(const KRCSP_RSA_PUBLIC_KEY* key, unsigned char* out, int* out_len);
// The same for a private key; out must hold CDIP_PRIKEY_DER_MAX bytes.
int CardPrivateToDer(const KRCSP_RSA_PRIVATE_KEY* key, unsigned char* out, int* out_len);

// Reads a DER public key into a card record. The key must fit the card's record (a
// modulus of at most 1024 bits). Returns 1, or 0 with *key zeroed.
int DerToCardPublic(const unsigned char* der, int len, KRCSP_RSA_PUBLIC_KEY* key);
// Reads a DER private key (modulus of 512, 768 or 1024 bits) into a card record. Returns
// 1, or 0 with *key zeroed. The caller wipes *key after use.
int DerToCardPrivate(const unsigned char* der, int len, KRCSP_RSA_PRIVATE_KEY* key);

}  // namespace sjy1
