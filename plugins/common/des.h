// DES for the driverless-key plug-in: ECB over a buffer with a single DES key or a
// two-key triple DES key (encrypt-decrypt-encrypt with K1, K2, K1), and the DES MAC.
#pragma once

#include <stdint.h>

namespace cdip {

// ECB over len bytes: key_len 8 is single DES, 16 two-key triple DES. Whole 8-byte blocks
// are processed in order; a final partial block is completed with 0x80 and zero bytes and
// processed too, so `out` must hold len rounded up to a multiple of 8. Returns the output
// length, or -1 for another key length or a cipher failure (out is then unspecified).
int DesEcb(const uint8_t* key, int key_len, const uint8_t* in, uint32_t len, uint8_t* out,
           int encrypt);

// MAC (ISO/IEC 9797-1 padding method 2, CBC from the caller's 8-byte start value): the
// buffer is extended with 0x80 and zeros to the next multiple of 8 (a whole block when it
// already is one), each block is XORed into the chaining value and enciphered under K1;
// with a 16-byte key the last value is then deciphered under K2 and enciphered under K1
// (MAC algorithm 3). Returns 0 and the 8-byte MAC, or -1.
int DesMac(const uint8_t* key, int key_len, const uint8_t iv[8], const uint8_t* in, uint32_t len,
           uint8_t mac[8]);

}  // namespace cdip
