// Virtual SJY1 card: RSA on the card key block with OpenSSL BN, two-key triple DES,
// the transport wrapping of keys moved between cards, and the card's random numbers.
#include "sim/windriver/card_crypto.h"

#include <string.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace sjy1sim {

namespace {

// Word offsets of the numbers in the card key block.
constexpr int kN = 0, kP = 64, kQ = 96, kDp = 128, kDq = 160, kPm = 192, kQm = 224, kA = 256,
              kB = 320;

}  // namespace

// Defined outside the unnamed namespace so that it has the external linkage the header's extern
// declaration needs.
const uint8_t kTransportKey[16] = {0x5A, 0x31, 0xC4, 0x07, 0x9E, 0x62, 0xB8, 0x13,
                                   0x4F, 0xD0, 0x26, 0x8B, 0x71, 0xE5, 0x3C, 0x9A};

namespace {

// Owns one BN_CTX for the scratch numbers of a single operation and frees it when the scope ends.
struct BnCtx {
    BN_CTX* c = BN_CTX_new();
    ~BnCtx() { BN_CTX_free(c); }
};

// Owns one BIGNUM and clears it on destruction, so secret factors and exponents are wiped; copying
// is deleted so two wrappers never free the same number, and the conversion lets a Bn be passed
// straight to BN_ calls.
struct Bn {
    BIGNUM* b = BN_new();
    Bn() = default;
    Bn(const Bn&) = delete;
    ~Bn() { BN_clear_free(b); }
    operator BIGNUM*() const { return b; }
};

// Number of `words` little-endian words.
bool Load(Bn& out, const uint16_t* w, int words) {
    // 128 bytes bound `words` to 64; callers pass 32 or 64.
    uint8_t buf[128];
    WordsToBytes(w, words, buf);
    // The words become bytes low byte first, so the whole array reads as one little-endian number:
    // words {0x0201, 0x0003} give bytes 01 02 03 00, the value 0x030201.
    bool ok = BN_lebin2bn(buf, words * 2, out.b) != nullptr;
    OPENSSL_cleanse(buf, sizeof(buf));
    return ok;
}

// Writes `v` as exactly `words` little-endian words, zero-padded at the top; fails when `v` needs
// more than words·2 bytes.
bool Store(const BIGNUM* v, uint16_t* w, int words) {
    uint8_t buf[128];
    if (BN_bn2lebinpad(v, buf, words * 2) < 0) return false;
    BytesToWords(buf, words * 2, w);
    OPENSSL_cleanse(buf, sizeof(buf));
    return true;
}

// True when x·m ≡ −1 (mod 2^512).
bool IsNegInverse(const BIGNUM* x, const BIGNUM* m, BN_CTX* ctx) {
    // r = 2^512; the test is x·m + 1 reduced mod r being zero.
    Bn prod, r;
    BN_one(r);
    BN_lshift(r, r, 512);
    if (!BN_mul(prod, x, m, ctx) || !BN_add_word(prod, 1) || !BN_nnmod(prod, prod, r, ctx))
        return false;
    return BN_is_zero(prod);
}

// Reduces x into [0, m) and compares the remainder with `want`; a want of 0 also accepts a zero
// remainder.
bool ModEquals(const BIGNUM* x, const BIGNUM* m, unsigned long want, BN_CTX* ctx) {
    Bn r;
    if (!BN_nnmod(r, x, m, ctx)) return false;
    return BN_is_word(r, want) || (want == 0 && BN_is_zero(r));
}

}  // namespace

void WordsToBytes(const uint16_t* w, size_t words, uint8_t* out) {
    for (size_t i = 0; i < words; ++i) {
        out[2 * i] = static_cast<uint8_t>(w[i] & 0xFF);
        out[2 * i + 1] = static_cast<uint8_t>(w[i] >> 8);
    }
}

// Stops at the last whole pair, so an odd trailing byte is ignored.
void BytesToWords(const uint8_t* b, size_t bytes, uint16_t* out) {
    for (size_t i = 0; i + 1 < bytes; i += 2)
        out[i / 2] = static_cast<uint16_t>(b[i] | b[i + 1] << 8);
}

unsigned long ExponentOfCode(uint16_t ecode) {
    // The 0 for other codes is rejected by BlockValid and PublicOp.
    return ecode == 3 ? 3 : ecode == 7 ? 65537 : 0;
}

// Block layout in words: n 0–63, p 64–95, q 96–127, dp, dq, pm, qm at 128/160/192/224 (32 each), a
// 256–319, b 320–383. Checks run from cheapest to costliest and stop at the first failure.
bool BlockValid(const uint16_t* block, unsigned long e) {
    if (e == 0) return false;
    BnCtx ctx;
    Bn n, p, q, dp, dq, pm, qm, a, b, t, p1, q1;
    if (!Load(n, block + kN, 64) || !Load(p, block + kP, 32) || !Load(q, block + kQ, 32) ||
        !Load(dp, block + kDp, 32) || !Load(dq, block + kDq, 32) || !Load(pm, block + kPm, 32) ||
        !Load(qm, block + kQm, 32) || !Load(a, block + kA, 64) || !Load(b, block + kB, 64))
        return false;
    // Exactly 1024 bits means the top bit of n is set.
    if (BN_num_bits(n) != 1024 || BN_is_zero(p) || BN_is_zero(q)) return false;
    if (!BN_mul(t, p, q, ctx.c) || BN_cmp(t, n) != 0) return false;
    if (!IsNegInverse(p, pm, ctx.c) || !IsNegInverse(q, qm, ctx.c)) return false;
    // a ≡ 1 (mod p), a ≡ 0 (mod q); b the other way round.
    if (!ModEquals(a, p, 1, ctx.c) || !ModEquals(a, q, 0, ctx.c)) return false;
    if (!ModEquals(b, p, 0, ctx.c) || !ModEquals(b, q, 1, ctx.c)) return false;
    // e·dp ≡ 1 (mod p−1), e·dq ≡ 1 (mod q−1).
    if (!BN_copy(p1, p) || !BN_sub_word(p1, 1) || !BN_copy(q1, q) || !BN_sub_word(q1, 1))
        return false;
    // BN_mul_word overwrites dp and dq with e·dp and e·dq; both are locals, so the block is
    // untouched.
    if (!BN_mul_word(dp, e) || !ModEquals(dp, p1, 1, ctx.c)) return false;
    if (!BN_mul_word(dq, e) || !ModEquals(dq, q1, 1, ctx.c)) return false;
    return true;
}

// Fills all 384 words of the block from a fresh OpenSSL key, deriving the values BlockValid
// checks.
bool GenerateBlock(unsigned long e, uint16_t* block) {
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    Bn ebn;
    bool ok = kctx && BN_set_word(ebn, e) && EVP_PKEY_keygen_init(kctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_keygen_bits(kctx, 1024) > 0 &&
              EVP_PKEY_CTX_set1_rsa_keygen_pubexp(kctx, ebn) > 0 && EVP_PKEY_keygen(kctx, &key) > 0;
    EVP_PKEY_CTX_free(kctx);
    if (!ok) return false;
    BIGNUM *n = nullptr, *p = nullptr, *q = nullptr, *dp = nullptr, *dq = nullptr;
    // If any parameter fetch fails, the numbers already fetched are still freed below.
    ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) &&
         EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1, &p) &&
         EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR2, &q) &&
         EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, &dp) &&
         EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, &dq);
    EVP_PKEY_free(key);
    if (ok) {
        BnCtx ctx;
        Bn r, pm, qm, pinvq, qinvp, a, b;
        BN_one(r);
        BN_lshift(r, r, 512);
        // pm = 2^512 − p⁻¹ mod 2^512, the value IsNegInverse accepts; a = q·(q⁻¹ mod p) is 1 mod p
        // and 0 mod q, and b = p·(p⁻¹ mod q) is the reverse.
        ok = BN_mod_inverse(pm, p, r, ctx.c) && BN_sub(pm, r, pm) &&
             BN_mod_inverse(qm, q, r, ctx.c) && BN_sub(qm, r, qm) &&
             BN_mod_inverse(qinvp, q, p, ctx.c) && BN_mul(a, q, qinvp, ctx.c) &&
             BN_mod_inverse(pinvq, p, q, ctx.c) && BN_mul(b, p, pinvq, ctx.c) &&
             Store(n, block + kN, 64) && Store(p, block + kP, 32) && Store(q, block + kQ, 32) &&
             Store(dp, block + kDp, 32) && Store(dq, block + kDq, 32) &&
             Store(pm, block + kPm, 32) && Store(qm, block + kQm, 32) && Store(a, block + kA, 64) &&
             Store(b, block + kB, 64);
    }
    BN_free(n);
    BN_clear_free(p);
    BN_clear_free(q);
    BN_clear_free(dp);
    BN_clear_free(dq);
    return ok;
}

// CRT recombination with the block's a and b instead of a q⁻¹ coefficient; the result is reduced
// mod n before it is stored.
bool PrivateOp(const uint16_t* block, const uint16_t* in, uint16_t* out) {
    BnCtx ctx;
    Bn n, p, q, dp, dq, a, b, c, mp, mq, m, t;
    if (!Load(n, block + kN, 64) || !Load(p, block + kP, 32) || !Load(q, block + kQ, 32) ||
        !Load(dp, block + kDp, 32) || !Load(dq, block + kDq, 32) || !Load(a, block + kA, 64) ||
        !Load(b, block + kB, 64) || !Load(c, in, 64))
        return false;
    // Inputs not below n are refused rather than reduced.
    if (BN_cmp(c, n) >= 0) return false;
    // m = (c^dp mod p)·a + (c^dq mod q)·b  (mod n)
    bool ok = BN_mod_exp(mp, c, dp, p, ctx.c) && BN_mod_exp(mq, c, dq, q, ctx.c) &&
              BN_mul(m, mp, a, ctx.c) && BN_mul(t, mq, b, ctx.c) && BN_add(m, m, t) &&
              BN_nnmod(m, m, n, ctx.c) && Store(m, out, 64);
    return ok;
}

bool PublicOp(const uint16_t* modulus, unsigned long e, const uint16_t* in, uint16_t* out) {
    BnCtx ctx;
    Bn n, c, m, ebn;
    if (e == 0 || !Load(n, modulus, 64) || !Load(m, in, 64) || !BN_set_word(ebn, e)) return false;
    // Only an odd modulus of exactly 1024 bits is used, and the input must be below it.
    if (BN_num_bits(n) != 1024 || !BN_is_odd(n) || BN_cmp(m, n) >= 0) return false;
    return BN_mod_exp(c, m, ebn, n, ctx.c) && Store(c, out, 64);
}

// ECB with padding off, so one update over whole blocks transforms all `len` bytes in place; a
// zero length succeeds without touching the cipher.
bool Cipher3(const uint8_t key[16], bool encrypt, uint8_t* data, size_t len) {
    if (len % 8 != 0) return false;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int outl = 0;
    bool ok = c && EVP_CipherInit_ex(c, EVP_des_ede_ecb(), nullptr, key, nullptr, encrypt) &&
              EVP_CIPHER_CTX_set_padding(c, 0) &&
              (len == 0 || EVP_CipherUpdate(c, data, &outl, data, static_cast<int>(len)));
    EVP_CIPHER_CTX_free(c);
    return ok;
}

namespace {
// The check value is the first 8 bytes of the SHA-256 digest of the plaintext.
void Check(const uint8_t* plain, size_t len, uint8_t out[8]) {
    uint8_t md[32];
    unsigned int mdl = 0;
    EVP_Digest(plain, len, md, &mdl, EVP_sha256(), nullptr);
    memcpy(out, md, 8);
}
}  // namespace

// `out` must hold len + 8 bytes: for len 16 the plaintext and check value form 24 bytes, encrypted
// as three blocks.
void Wrap(const uint8_t key[16], const uint8_t* plain, size_t len, uint8_t* out) {
    memcpy(out, plain, len);
    Check(plain, len, out + len);
    Cipher3(key, true, out, len + 8);
}

// `out` needs `len` bytes; the plaintext is its first len − 8, and the check value is compared in
// constant time.
bool Unwrap(const uint8_t key[16], const uint8_t* wrapped, size_t len, uint8_t* out) {
    if (len < 8 || len % 8 != 0) return false;
    memcpy(out, wrapped, len);
    Cipher3(key, false, out, len);
    uint8_t want[8];
    Check(out, len - 8, want);
    return CRYPTO_memcmp(want, out + len - 8, 8) == 0;
}

void RandomBytes(uint8_t* out, size_t len) {
    // A zero length skips RAND_bytes altogether.
    if (len) RAND_bytes(out, static_cast<int>(len));
}

}  // namespace sjy1sim
