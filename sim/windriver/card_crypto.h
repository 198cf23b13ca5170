// Virtual SJY1 card: the card's own arithmetic (RSA on the card key block, the 64-bit
// block cipher with a 16-byte key, random numbers), written from the card's side.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace sjy1sim {

// Exponent coded as the card codes it: 3 → 3, 7 → 65537; 0 for any other code.
unsigned long ExponentOfCode(uint16_t ecode);

// Whether the 384-word card key block is a consistent key for exponent `e`:
// n = p·q, the Montgomery constants, the CRT factors and d mod (p−1), d mod (q−1).
bool BlockValid(const uint16_t* block, unsigned long e);
// Generates a 1024-bit key with exponent `e` into a card key block.
bool GenerateBlock(unsigned long e, uint16_t* block);
// Private operation with a valid block: 64 words in (byte-reversed), 64 words out.
bool PrivateOp(const uint16_t* block, const uint16_t* in, uint16_t* out);
// Public operation: modulus of 64 words, exponent e.
bool PublicOp(const uint16_t* modulus, unsigned long e, const uint16_t* in, uint16_t* out);

// Two-key triple DES (EDE, ECB) over whole 8-byte blocks, in place.
bool Cipher3(const uint8_t key[16], bool encrypt, uint8_t* data, size_t len);
// The card family's transport key: every card of the family holds it.
extern const uint8_t kTransportKey[16];
// Wraps/unwraps `len` bytes (a multiple of 8) under `key` with an 8-byte check value;
// the wrapped length is len + 8. Unwrap fails when the check value does not match.
void Wrap(const uint8_t key[16], const uint8_t* plain, size_t len, uint8_t* out);
bool Unwrap(const uint8_t key[16], const uint8_t* wrapped, size_t len, uint8_t* out);
void RandomBytes(uint8_t* out, size_t len);

// Words ⇄ bytes: word i = byte 2i | byte 2i+1 << 8.
void WordsToBytes(const uint16_t* w, size_t words, uint8_t* out);
void BytesToWords(const uint8_t* b, size_t bytes, uint16_t* out);  // bytes even

}  // namespace sjy1sim
