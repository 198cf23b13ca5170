// The RSAREF random generator: a 16-byte state fed with MD5 digests of seed bytes, whose
// output blocks are MD5 digests of the counting state. Backends that need an RSAREF-style
// generator use it; key generation itself draws from the operating system.
#pragma once

#include <stdint.h>

namespace cdip {

struct RandomState {
    uint32_t bytesNeeded;      // seed bytes still needed, starts at 16
    uint8_t state[16];         // big-endian counter
    uint32_t outputAvailable;  // unused bytes at the end of output
    uint8_t output[16];        // current output block
};
static_assert(sizeof(RandomState) == 40, "RSAREF random structure");

// Sets bytes needed to 16 and zeroes state and output. Returns 0.
int RandomInit(RandomState* r);
// Adds MD5(seed) to the state (big-endian, carry dropped) and lowers bytes needed by the
// seed length, not below 0. Returns 0, or -1 when the digest fails.
int RandomUpdate(RandomState* r, const uint8_t* seed, uint32_t len);
// The number of seed bytes still needed. Returns 0.
int RandomGetBytesNeeded(uint32_t* needed, const RandomState* r);
// Hands out len bytes from the current output block, making a new block as MD5(state)
// and adding 1 to the state whenever the block is used up. RSA_RE_NEED_RANDOM (0x0408)
// while seed bytes are still needed; -1 when the digest fails.
int RandomGenerateBytes(uint8_t* out, uint32_t len, RandomState* r);
// Wipes the state.
void RandomFinal(RandomState* r);

}  // namespace cdip
