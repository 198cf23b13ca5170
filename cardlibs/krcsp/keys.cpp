// SJY1 card library: RSA key records (big-endian numbers) and the card key block
// (byte-reversed numbers in little-endian words), with OpenSSL BN arithmetic.
#include <string.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "cardlibs/krcsp/krcsp_internal.h"

namespace krcsp {

namespace {

// Word offsets and sizes of the numbers in the card key block.
struct BlockField {
    int offset, words;
};
// Nine numbers back to back, words 0 to 383: the 64-word fields hold 1024-bit values and the
// 32-word fields 512-bit values.
constexpr BlockField kN{0, 64}, kP{64, 32}, kQ{96, 32}, kDp{128, 32}, kDq{160, 32},
    kNegPinv{192, 32}, kNegQinv{224, 32}, kQCoef{256, 64}, kPCoef{320, 64};

// Wipes its number on destruction; copying is deleted so no two objects free the same BIGNUM.
struct Bn {
    BIGNUM* b = BN_new();
    Bn() = default;
    Bn(const Bn&) = delete;
    ~Bn() { BN_clear_free(b); }
    operator BIGNUM*() const { return b; }
};

// Secure context for the temporaries of private-key arithmetic.
struct BnCtx {
    BN_CTX* c = BN_CTX_secure_new();
    ~BnCtx() { BN_CTX_free(c); }
};

// Writes `v` into the block as a number of `f.words` words. False when it does not fit.
bool PutNumber(const BIGNUM* v, uint16_t* block, BlockField f) {
    // Sized for the largest field, 64 words; the pad call fails when v needs more than f.words*2
    // bytes. Word i takes bytes 2i and 2i+1 of the little-endian form, so 0x1234 in a 32-word
    // field sets block[f.offset] to 0x1234 and zeros above it.
    unsigned char buf[128];
    if (BN_bn2lebinpad(v, buf, f.words * 2) < 0) return false;
    for (int i = 0; i < f.words; ++i)
        block[f.offset + i] = static_cast<uint16_t>(buf[2 * i] | buf[2 * i + 1] << 8);
    OPENSSL_cleanse(buf, sizeof(buf));
    return true;
}

// Inverse of PutNumber: rebuilds the little-endian bytes from the words and reads them as an
// unsigned number.
bool GetNumber(const uint16_t* block, BlockField f, BIGNUM* out) {
    unsigned char buf[128];
    for (int i = 0; i < f.words; ++i) {
        buf[2 * i] = static_cast<unsigned char>(block[f.offset + i] & 0xFF);
        buf[2 * i + 1] = static_cast<unsigned char>(block[f.offset + i] >> 8);
    }
    bool ok = BN_lebin2bn(buf, f.words * 2, out) != nullptr;
    OPENSSL_cleanse(buf, sizeof(buf));
    return ok;
}

bool FromBig(const unsigned char* be, int len, BIGNUM* out) {
    return BN_bin2bn(be, len, out) != nullptr;
}
// False when v needs more than len bytes; shorter values are zero-padded at the front.
bool ToBig(const BIGNUM* v, unsigned char* be, int len) {
    return BN_bn2binpad(v, be, len) == len;
}

}  // namespace

// Reads a 128-byte big-endian exponent, so 65537 is bytes 00 01 00 01 at 124 to 127 and gives 7.
// Only 3 and 65537 give a nonzero code, and any nonzero byte among the first 124 gives 0.
uint16_t ExponentCode(const unsigned char exponent[128]) {
    for (int i = 0; i < 124; ++i)
        if (exponent[i]) return 0;
    uint32_t e = static_cast<uint32_t>(exponent[124]) << 24 |
                 static_cast<uint32_t>(exponent[125]) << 16 |
                 static_cast<uint32_t>(exponent[126]) << 8 | exponent[127];
    return e == 3 ? 3 : e == 65537 ? 7 : 0;
}

// Returns 0 or KR_PRIVATE_KEY; the prime exponents are copied without checks. Failures before any
// write leave block untouched, and later ones wipe it whole so no partial key remains.
uint32_t PrivateToBlock(const KRCSP_RSA_PRIVATE_KEY* priv, uint16_t block[kBlockWords]) {
    BnCtx ctx;
    Bn n, p, q, dp, dq, r, t, pinv, qinv, qcoef, pcoef;
    if (!ctx.c || !FromBig(priv->modulus, 128, n) || !FromBig(priv->prime[0], 64, p) ||
        !FromBig(priv->prime[1], 64, q) || !FromBig(priv->primeExponent[0], 64, dp) ||
        !FromBig(priv->primeExponent[1], 64, dq))
        return KR_PRIVATE_KEY;
    // The primes must make up the modulus; both are odd, so their inverses exist.
    if (BN_num_bits(n) != 1024 || !BN_is_odd(p) || !BN_is_odd(q) || !BN_mul(t, p, q, ctx.c) ||
        BN_cmp(t, n) != 0 || BN_cmp(p, q) == 0)
        return KR_PRIVATE_KEY;
    // 2^512, one past the largest 32-word value.
    BN_one(r);
    BN_lshift(r, r, 512);
    // −p⁻¹ and −q⁻¹ mod 2^512; q·(q⁻¹ mod p) and p·(p⁻¹ mod q).
    bool ok = BN_mod_inverse(pinv, p, r, ctx.c) && BN_sub(pinv, r, pinv) &&
              BN_mod_inverse(qinv, q, r, ctx.c) && BN_sub(qinv, r, qinv) &&
              BN_mod_inverse(t, q, p, ctx.c) && BN_mul(qcoef, q, t, ctx.c) &&
              BN_mod_inverse(t, p, q, ctx.c) && BN_mul(pcoef, p, t, ctx.c);
    // qcoef and pcoef are below p·q, so they fit 64 words, and the negated inverses lie in 1 to
    // 2^512−1, so they fit 32 words.
    ok = ok && PutNumber(n, block, kN) && PutNumber(p, block, kP) && PutNumber(q, block, kQ) &&
         PutNumber(dp, block, kDp) && PutNumber(dq, block, kDq) &&
         PutNumber(pinv, block, kNegPinv) && PutNumber(qinv, block, kNegQinv) &&
         PutNumber(qcoef, block, kQCoef) && PutNumber(pcoef, block, kPCoef);
    if (!ok) {
        OPENSSL_cleanse(block, kBlockWords * sizeof(uint16_t));
        return KR_PRIVATE_KEY;
    }
    return 0;
}

// Only the modulus, primes and prime exponents come from block. The coefficient and the private
// exponent are recomputed from the caller's e, so this fails when e has no inverse modulo
// (p−1)(q−1), for example e = 3 with a prime that is 1 mod 3. pub or priv may be null, and the
// result is 0 or 1.
int BlockToKeys(const uint16_t block[kBlockWords], unsigned long e, KRCSP_RSA_PUBLIC_KEY* pub,
                KRCSP_RSA_PRIVATE_KEY* priv) {
    BnCtx ctx;
    Bn n, p, q, dp, dq, coef, d, phi, p1, q1, ebn;
    if (!ctx.c || !GetNumber(block, kN, n) || !GetNumber(block, kP, p) ||
        !GetNumber(block, kQ, q) || !GetNumber(block, kDp, dp) || !GetNumber(block, kDq, dq) ||
        !BN_set_word(ebn, e))
        return 1;
    // q⁻¹ mod p and d = e⁻¹ mod (p−1)(q−1).
    bool ok = BN_num_bits(n) == 1024 && BN_mod_inverse(coef, q, p, ctx.c) && BN_copy(p1, p) &&
              BN_sub_word(p1, 1) && BN_copy(q1, q) && BN_sub_word(q1, 1) &&
              BN_mul(phi, p1, q1, ctx.c) && BN_mod_inverse(d, ebn, phi, ctx.c);
    if (!ok) return 1;
    // A local record, wiped on every path after this, so priv is written only when every number
    // fits.
    KRCSP_RSA_PRIVATE_KEY k;
    memset(&k, 0, sizeof(k));
    k.bits = 1024;
    ok = ToBig(n, k.modulus, 128) && ToBig(ebn, k.publicExponent, 128) &&
         ToBig(d, k.exponent, 128) && ToBig(p, k.prime[0], 64) && ToBig(q, k.prime[1], 64) &&
         ToBig(dp, k.primeExponent[0], 64) && ToBig(dq, k.primeExponent[1], 64) &&
         ToBig(coef, k.coefficient, 64);
    if (ok) {
        if (pub) {
            pub->bits = 1024;
            memcpy(pub->modulus, k.modulus, 128);
            memcpy(pub->exponent, k.publicExponent, 128);
        }
        if (priv) *priv = k;
    }
    OPENSSL_cleanse(&k, sizeof(k));
    return ok ? 0 : 1;
}

// Appends to out without clearing it. Bytes 01 02 03 give words 0x0203 then 0x0001: an odd length
// leaves the last word's high byte zero.
void ReversedToWords(const unsigned char* be, size_t len, std::vector<uint16_t>* out) {
    for (size_t i = 0; i < len; i += 2) {
        uint16_t lo = be[len - 1 - i];
        uint16_t hi = i + 1 < len ? be[len - 2 - i] : 0;
        out->push_back(static_cast<uint16_t>(lo | hi << 8));
    }
}

// Inverse of ReversedToWords for len bytes, reading (len+1)/2 words, so words 0x0203 and 0x0001
// with len 3 give bytes 01 02 03.
void WordsToReversed(const uint16_t* words, size_t len, unsigned char* be) {
    for (size_t i = 0; i < len; ++i) {
        uint16_t w = words[i / 2];
        be[len - 1 - i] = static_cast<unsigned char>(i % 2 ? w >> 8 : w & 0xFF);
    }
}

}  // namespace krcsp
