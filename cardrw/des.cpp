// DES with the library's 768-byte key schedule (16 round keys x 48 bits, one bit per
// byte), the DES MAC over it, and the SHA-1 digest.
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <stdint.h>
#include <string.h>

#include "cardrw/cardrw.h"

namespace {

// Bit numbers count from 1 at the most significant bit, as the DES tables do.
constexpr uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// Applied through kFPTable after the 16 rounds of Crypt; in DES it is the inverse of kIP, so the
// two cancel around the rounds.
constexpr uint8_t kFP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                             38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                             36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                             34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
// Never applied on its own: MakeSp folds it into kSP. This works because P only moves bits, so P
// of the joined S-box outputs equals the XOR of P applied to each box's output alone.
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Picks 56 of the 64 key bits for DESsubkey; the eight bit numbers not listed are dropped and have
// no effect on the schedule.
constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// Indexes the 56-bit joined C and D halves, 1 = most significant, choosing the 48 bits of each
// round key.
constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                              23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                              41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                              44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// Left rotations of C and D before each round; they add up to 28, so after round 16 both halves
// are back at their starting value.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Each box is four rows of 16 four-bit values stored row after row; MakeSp picks the row from the
// outer two bits of a six-bit input and the column from the middle four.
constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7,  2,  13, 12, 0,  5,  10, 3,  13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5,  0,  14, 7,  11, 10, 4,  13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7, 0, 9,  3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0, 11, 1, 2,  12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5, 2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15, 13, 8,  11, 5, 6,  15,
     0,  3,  4,  7,  2,  12, 1,  10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3,  14,
     5,  2,  8,  4,  3,  15, 0,  6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7, 8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0, 11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2, 12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// out bit i (of n) = in bit table[i] (of inbits); bits counted from 1 at the top.
uint64_t Permute(uint64_t in, const uint8_t* table, int n, int inbits) {
    uint64_t out = 0;
    // With kPC1, table[0] = 57 and inbits = 64 give a shift of 7, so the top output bit is input
    // bit 57 counted from the top; earlier picks move up as later ones are appended.
    for (int i = 0; i < n; ++i) out = out << 1 | ((in >> (inbits - table[i])) & 1);
    return out;
}

// S-box outputs already passed through P: kSP[box][six-bit input].
struct SpTable {
    uint32_t v[8][64];
};
constexpr SpTable MakeSp() {
    SpTable t{};
    for (int box = 0; box < 8; ++box) {
        for (int six = 0; six < 64; ++six) {
            // For six = 0x21 (binary 100001), row = 2 | 1 = 3 and col = 0, which is the first
            // entry of the box's last row.
            int row = ((six >> 4) & 2) | (six & 1), col = (six >> 1) & 0x0F;
            // Box 0 lands in the top nibble and box 7 in the bottom one, matching the 32-bit S
            // output that kP numbers from 1 at the top.
            uint32_t s = static_cast<uint32_t>(kS[box][row * 16 + col]) << (28 - 4 * box);
            uint32_t p = 0;
            // The same step as Permute with inbits 32, written out so it can run at compile time.
            for (int i = 0; i < 32; ++i) p = p << 1 | ((s >> (32 - kP[i])) & 1);
            t.v[box][six] = p;
        }
    }
    return t;
}
constexpr SpTable kSP = MakeSp();

// A 64-bit permutation as eight byte-indexed tables: the permuted image of byte `pos` of the
// input holding `value`, so a whole permutation is eight lookups.
struct Perm64Table {
    uint64_t v[8][256];
};
constexpr Perm64Table MakePerm64(const uint8_t* table) {
    Perm64Table t{};
    for (int i = 0; i < 64; ++i) {
        const int src = table[i] - 1;  // 0-based source bit, 0 = most significant
        // `bit` counts from the least significant end of the byte, so source bit 0 is bit 7 of
        // byte 0.
        const int pos = src / 8, bit = 7 - src % 8;
        for (int value = 0; value < 256; ++value)
            if (value >> bit & 1) t.v[pos][value] |= uint64_t{1} << (63 - i);
    }
    return t;
}
// Each table is 8 x 256 entries of 64 bits, 16 KiB, and is filled at compile time.
constexpr Perm64Table kIPTable = MakePerm64(kIP);
constexpr Perm64Table kFPTable = MakePerm64(kFP);

uint64_t Permute64(const Perm64Table& t, uint64_t in) {
    uint64_t out = 0;
    // pos 0 is the most significant byte of `in`. Each output bit copies exactly one input bit, so
    // OR-ing the eight byte images gives the whole permutation.
    for (int pos = 0; pos < 8; ++pos) out |= t.v[pos][(in >> (56 - 8 * pos)) & 0xFF];
    return out;
}

// The s == 0 case avoids x >> 32, which is undefined for a 32-bit value.
uint32_t Rotl(uint32_t x, int s) { return s == 0 ? x : (x << s) | (x >> (32 - s)); }

// Packs one 48-byte round key (one bit per byte, first = most significant) into 48 bits.
// Eight bytes at a time: loaded with byte k at bit 8k, the multiplier moves byte k's bit to
// bit 63 - k, and no two partial products meet, so there are no carries.
uint64_t PackRoundKey(const unsigned char* key) {
    uint64_t bits = 0;
    for (int w = 0; w < 6; ++w) {
        uint64_t v;
        memcpy(&v, key + 8 * w, 8);
        // Makes key[8w] the low byte of v on either byte order, as the multiplication assumes.
        if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) v = __builtin_bswap64(v);
        // Keeps only bit 0 of each byte, so a schedule byte above 1 still adds just its low bit.
        v &= 0x0101010101010101ULL;
        // The product's top byte holds key[8w] as its highest bit; six groups of eight put the
        // round key's first byte at bit 47.
        bits = bits << 8 | (v * 0x8040201008040201ULL) >> 56;
    }
    return bits;
}

uint64_t Load64(const unsigned char* b) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | b[i];
    return v;
}

void Store64(uint64_t v, unsigned char* b) {
    for (int i = 7; i >= 0; --i, v >>= 8) b[i] = static_cast<unsigned char>(v);
}

// One block through the 16 rounds; `decrypt` takes the round keys last to first.
void Crypt(const unsigned char* schedule, unsigned char* out, const unsigned char* in,
           bool decrypt) {
    // Blocks load big-endian, so in[0] supplies bits 1 to 8 in DES numbering.
    uint64_t block = Permute64(kIPTable, Load64(in));
    uint32_t l = static_cast<uint32_t>(block >> 32), r = static_cast<uint32_t>(block);
    for (int round = 0; round < 16; ++round) {
        // Each round packs its key again from the byte-per-bit schedule.
        const uint64_t key = PackRoundKey(schedule + 48 * (decrypt ? 15 - round : round));
        uint32_t f = 0;
        for (int box = 0; box < 8; ++box) {
            // Expansion: box g takes the six bits of R starting at bit 4g (bit 0 = bit 32).
            unsigned six = (Rotl(r, (4 * box + 31) & 31) >> 26) & 0x3F;
            // Box 0 takes the top six of the 48 key bits, box 7 the lowest six.
            const unsigned kbits = static_cast<unsigned>(key >> (42 - 6 * box)) & 0x3F;
            // One lookup gives this box's S output already permuted by P, so XOR-ing all eight
            // lookups yields f.
            f ^= kSP.v[box][six ^ kbits];
        }
        // Feistel step: the new right half is the old left half XOR f, and the new left half is
        // the old right half.
        uint32_t t = r;
        r = l ^ f;
        l = t;
    }
    // Putting r before l cancels the swap of round 16 before the final permutation.
    uint64_t pre = static_cast<uint64_t>(r) << 32 | l;
    Store64(Permute64(kFPTable, pre), out);
}

}  // namespace

extern "C" CARDRW_EXPORT unsigned char* DESsubkey(unsigned char* schedule,
                                                  const unsigned char* key) {
    uint64_t cd = Permute(Load64(key), kPC1, 56, 64);
    // C is the top 28 of the 56 bits, D the bottom 28.
    uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0FFFFFFF, d = cd & 0x0FFFFFFF;
    for (int round = 0; round < 16; ++round) {
        for (int s = 0; s < kShifts[round]; ++s) {
            // Rotation within 28 bits: the top bit wraps to bit 0, and the mask drops the bit
            // pushed past bit 27.
            c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
        }
        uint64_t joined = static_cast<uint64_t>(c) << 28 | d;
        // Each schedule byte is 0 or 1 and round keys sit 48 bytes apart, the layout PackRoundKey
        // reads back.
        for (int i = 0; i < 48; ++i)
            schedule[48 * round + i] = static_cast<unsigned char>((joined >> (56 - kPC2[i])) & 1);
    }
    // Wipes the key-derived locals; `schedule` still holds key material and is left to the caller.
    OPENSSL_cleanse(&cd, sizeof cd);
    OPENSSL_cleanse(&c, sizeof c);
    OPENSSL_cleanse(&d, sizeof d);
    return schedule;
}

extern "C" CARDRW_EXPORT void DESencrypt(const unsigned char* schedule, unsigned char* out,
                                         const unsigned char* in) {
    Crypt(schedule, out, in, false);
}

extern "C" CARDRW_EXPORT void DESdecrypt(const unsigned char* schedule, unsigned char* out,
                                         const unsigned char* in) {
    // The same network as encryption, with the round keys taken from 16 down to 1.
    Crypt(schedule, out, in, true);
}

extern "C" CARDRW_EXPORT void DESmac(const unsigned char* schedule, int len,
                                     const unsigned char* data, unsigned char* mac) {
    // CBC-MAC from a zero start: each 8-byte block is XOR-ed into chain and encrypted in place,
    // and the final chain is the MAC.
    unsigned char chain[8] = {0};
    for (int pos = 0; pos < len;) {
        for (int i = 0; i < 8; ++i, ++pos) {
            // For len = 10, the second block XORs data[8] and data[9] into chain[0..1] and 0x80
            // into chain[2]; the rest of that block counts as zero.
            if (pos < len) {
                chain[i] ^= data[pos];
            } else {
                chain[i] ^= 0x80;
                break;
            }
        }
        DESencrypt(schedule, chain, chain);
    }
    // With len <= 0 no block is encrypted, and mac receives the zero chain.
    memcpy(mac, chain, 8);
}

extern "C" CARDRW_EXPORT void sha(int len, const unsigned char* data, int k,
                                  unsigned char* digest) {
    unsigned char full[SHA_DIGEST_LENGTH];
    // SHA-1 always runs in full; a non-positive len hashes zero bytes, and data is not read then.
    SHA1(len > 0 ? data : reinterpret_cast<const unsigned char*>(""), len > 0 ? len : 0, full);
    if (k > SHA_DIGEST_LENGTH) k = SHA_DIGEST_LENGTH;
    // Only the first k digest bytes are copied, at most 20; a k of zero or below writes nothing.
    if (k > 0) memcpy(digest, full, k);
}
