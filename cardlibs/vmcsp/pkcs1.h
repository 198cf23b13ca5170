// PKCS #1 v1.5 block formatting done in the library around the card's raw RSA operations.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vmcsp {

// Block types a decipher accepts, as a bit mask (bit t = block type t).
constexpr unsigned kAcceptType0 = 1u << 0, kAcceptType1 = 1u << 1, kAcceptType2 = 1u << 2;

// Formats `len` data bytes into a k-byte block 00 BT PS 00 DATA. Block type 1 pads with
// 0xFF, block type 2 with nonzero bytes from the system's random source (RAND_bytes).
// Returns 0, 0xE031 for another block type or a bad k, 0xE032 when len > k - 11,
// 0xEE12 when the random source fails. `block` is written only on success.
int Pkcs1Pad(int block_type, const uint8_t* data, size_t len, size_t k, uint8_t* block);

// Checks a k-byte block and copies its data into out (room for k bytes); *out_len = the data
// length. Understands block types 1 and 2 (padding of at least 8 bytes, then a zero) and
// block type 0 (00 00 n, n zero bytes, data). Returns 0 or an 0xE03x code; `out` is
// written only on success.
int Pkcs1Unpad(unsigned accept, const uint8_t* block, size_t len, size_t k, uint8_t* out,
               size_t* out_len);

}  // namespace vmcsp
