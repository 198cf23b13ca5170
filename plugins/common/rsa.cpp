// RSA raw operations and key generation over OpenSSL's BIGNUM arithmetic, on the RSAREF
// records of the plug-ins. Secret numbers live in a secure BN_CTX that wipes on release.
#include "plugins/common/rsa.h"

#include <string.h>

#include <initializer_list>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

namespace cdip {

namespace {
// A BN_CTX frame that ends and frees itself.
struct BnFrame {
    BN_CTX* ctx = BN_CTX_secure_new();
    BnFrame() {
        if (ctx) BN_CTX_start(ctx);
    }
    ~BnFrame() {
        if (ctx) {
            BN_CTX_end(ctx);
            BN_CTX_free(ctx);
        }
    }
    BIGNUM* Get() { return ctx ? BN_CTX_get(ctx) : nullptr; }
};

// Blinding pair of the last modulus used on this thread: a = r^e and ai = r^-1 (mod n).
// Each further use squares both (still a matching pair); a fresh r is drawn every 32 uses
// and whenever the key changes, so the costly inverse is paid once per 32 operations.
struct Blinding {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    BIGNUM* a = nullptr;
    BIGNUM* ai = nullptr;
    int uses = 0;
    ~Blinding() {
        BN_clear_free(n);
        BN_clear_free(e);
        BN_clear_free(a);
        BN_clear_free(ai);
    }
};
thread_local Blinding t_blinding;
constexpr int kBlindingUses = 32;

// Copies the blinding pair for (n, e) into a and ai.
bool BlindingFor(const BIGNUM* n, const BIGNUM* e, BN_CTX* ctx, BIGNUM* a, BIGNUM* ai) {
    Blinding& b = t_blinding;
    if (!b.n) {
        b.n = BN_new();
        b.e = BN_new();
        b.a = BN_secure_new();
        b.ai = BN_secure_new();
        if (!b.n || !b.e || !b.a || !b.ai) return false;
    }
    bool same = b.uses > 0 && b.uses < kBlindingUses && BN_cmp(b.n, n) == 0 && BN_cmp(b.e, e) == 0;
    if (same) {
        if (!BN_mod_sqr(b.a, b.a, n, ctx) || !BN_mod_sqr(b.ai, b.ai, n, ctx)) return false;
        ++b.uses;
    } else {
        b.uses = 0;
        bool fresh = false;
        for (int tries = 0; tries < 16 && !fresh; ++tries) {
            if (!BN_priv_rand_range(b.a, n) || BN_is_zero(b.a)) continue;
            ERR_set_mark();
            fresh = BN_mod_inverse(b.ai, b.a, n, ctx) != nullptr;
            ERR_pop_to_mark();
        }
        if (!fresh || !BN_mod_exp(b.a, b.a, e, n, ctx) || !BN_copy(b.n, n) || !BN_copy(b.e, e))
            return false;
        b.uses = 1;
    }
    return BN_copy(a, b.a) && BN_copy(ai, b.ai);
}

// Longest input block read (leading zero bytes included); longer ones are refused.
constexpr uint32_t kMaxInput = 4 * RSA_MAX_MODULUS_LEN;

bool BitsInRange(uint32_t bits) {
    return bits >= RSA_MIN_MODULUS_BITS && bits <= RSA_MAX_MODULUS_BITS;
}

// Writes a number right-aligned into a field; fails when it does not fit.
bool PutField(const BIGNUM* v, uint8_t* field, int size) {
    return BN_bn2binpad(v, field, size) == size;
}
}  // namespace

int RsaPublicRaw(uint8_t* out, uint32_t* out_len, const uint8_t* in, uint32_t in_len,
                 const RsaPublicKeyRecord* key) {
    if (!out || !out_len || !in || !key) return RSA_RE_DATA;
    if (!BitsInRange(key->bits)) return RSA_RE_MODULUS_LEN;
    const int k = static_cast<int>((key->bits + 7) / 8);
    BnFrame f;
    BIGNUM* n = f.Get();
    BIGNUM* e = f.Get();
    BIGNUM* c = f.Get();
    BIGNUM* m = f.Get();
    if (!m) return RSA_RE_DATA;
    BN_bin2bn(key->modulus, RSA_MAX_MODULUS_LEN, n);
    BN_bin2bn(key->exponent, RSA_MAX_MODULUS_LEN, e);
    if (BN_num_bytes(n) > k) return RSA_RE_MODULUS_LEN;
    if (in_len > kMaxInput || !BN_bin2bn(in, static_cast<int>(in_len), c)) return RSA_RE_DATA;
    if (BN_cmp(c, n) >= 0) return RSA_RE_DATA;
    if (!BN_mod_exp(m, c, e, n, f.ctx)) {
        ERR_clear_error();
        return RSA_RE_DATA;
    }
    uint8_t tmp[RSA_MAX_MODULUS_LEN];
    if (BN_bn2binpad(m, tmp, k) != k) return RSA_RE_DATA;
    memcpy(out, tmp, k);
    *out_len = static_cast<uint32_t>(k);
    return 0;
}

int RsaPrivateRaw(uint8_t* out, uint32_t* out_len, const uint8_t* in, uint32_t in_len,
                  const RsaPrivateKeyRecord* key) {
    if (!out || !out_len || !in || !key) return RSA_RE_DATA;
    if (!BitsInRange(key->bits)) return RSA_RE_MODULUS_LEN;
    const int k = static_cast<int>((key->bits + 7) / 8);
    BnFrame f;
    BIGNUM* n = f.Get();
    BIGNUM* e = f.Get();
    BIGNUM* p = f.Get();
    BIGNUM* q = f.Get();
    BIGNUM* dp = f.Get();
    BIGNUM* dq = f.Get();
    BIGNUM* qinv = f.Get();
    BIGNUM* c = f.Get();
    BIGNUM* r = f.Get();
    BIGNUM* rinv = f.Get();
    BIGNUM* t = f.Get();
    BIGNUM* m1 = f.Get();
    BIGNUM* m2 = f.Get();
    if (!m2) return RSA_RE_DATA;
    BN_bin2bn(key->modulus, RSA_MAX_MODULUS_LEN, n);
    BN_bin2bn(key->publicExponent, RSA_MAX_MODULUS_LEN, e);
    BN_bin2bn(key->prime[0], RSA_MAX_PRIME_LEN, p);
    BN_bin2bn(key->prime[1], RSA_MAX_PRIME_LEN, q);
    BN_bin2bn(key->primeExponent[0], RSA_MAX_PRIME_LEN, dp);
    BN_bin2bn(key->primeExponent[1], RSA_MAX_PRIME_LEN, dq);
    BN_bin2bn(key->coefficient, RSA_MAX_PRIME_LEN, qinv);
    for (BIGNUM* secret : {p, q, dp, dq, qinv, c, m1, m2, t})
        BN_set_flags(secret, BN_FLG_CONSTTIME);
    if (BN_num_bytes(n) > k) return RSA_RE_MODULUS_LEN;
    if (in_len > kMaxInput || !BN_bin2bn(in, static_cast<int>(in_len), c)) return RSA_RE_DATA;
    if (BN_cmp(c, n) >= 0) return RSA_RE_DATA;
    if (!BN_is_odd(p) || !BN_is_odd(q) || BN_is_one(p) || BN_is_one(q)) return RSA_RE_PRIVATE_KEY;
    if (!BN_mul(t, p, q, f.ctx) || BN_cmp(t, n) != 0) return RSA_RE_PRIVATE_KEY;

    int rc = RSA_RE_DATA;
    BN_MONT_CTX* mont_p = BN_MONT_CTX_new();
    BN_MONT_CTX* mont_q = BN_MONT_CTX_new();
    bool blind = BN_cmp(e, BN_value_one()) > 0;
    bool ok =
        mont_p && mont_q && BN_MONT_CTX_set(mont_p, p, f.ctx) && BN_MONT_CTX_set(mont_q, q, f.ctx);
    // Blinding: work on c * r^e mod n and multiply the result by r^-1, so the timing of
    // the CRT steps does not depend on the caller's input.
    if (ok && blind) ok = BlindingFor(n, e, f.ctx, r, rinv) && BN_mod_mul(c, c, r, n, f.ctx);
    // CRT: m1 = c^dP mod p, m2 = c^dQ mod q, h = (m1 - m2) * qInv mod p, m = m2 + h * q.
    ok = ok && BN_nnmod(t, c, p, f.ctx) && BN_mod_exp_mont_consttime(m1, t, dp, p, f.ctx, mont_p) &&
         BN_nnmod(t, c, q, f.ctx) && BN_mod_exp_mont_consttime(m2, t, dq, q, f.ctx, mont_q) &&
         BN_mod_sub(t, m1, m2, p, f.ctx) && BN_mod_mul(t, t, qinv, p, f.ctx) &&
         BN_mul(m1, t, q, f.ctx) && BN_add(m1, m1, m2);
    if (ok && blind) ok = BN_mod_mul(m1, m1, rinv, n, f.ctx);
    if (ok) {
        uint8_t tmp[RSA_MAX_MODULUS_LEN];
        if (BN_bn2binpad(m1, tmp, k) == k) {
            memcpy(out, tmp, k);
            *out_len = static_cast<uint32_t>(k);
            rc = 0;
        }
        OPENSSL_cleanse(tmp, sizeof tmp);
    }
    BN_MONT_CTX_free(mont_p);
    BN_MONT_CTX_free(mont_q);
    ERR_clear_error();
    return rc;
}

namespace {
// Draws a prime of exactly nbits bits with its two top bits set and gcd(p - 1, e) = 1.
bool GenPrime(BIGNUM* p, int nbits, const BIGNUM* e, BnFrame& f) {
    BIGNUM* pm1 = f.Get();
    BIGNUM* g = f.Get();
    if (!g) return false;
    for (int tries = 0; tries < 100; ++tries) {
        if (!BN_generate_prime_ex2(p, nbits, 0, nullptr, nullptr, nullptr, f.ctx)) return false;
        if (BN_num_bits(p) != nbits || !BN_is_bit_set(p, nbits - 2)) continue;
        if (!BN_sub(pm1, p, BN_value_one()) || !BN_gcd(g, pm1, e, f.ctx)) return false;
        if (BN_is_one(g)) return true;
    }
    return false;
}
}  // namespace

int RsaGenerateKeyPair(RsaPublicKeyRecord* pub, RsaPrivateKeyRecord* pri, uint32_t bits,
                       int use_f4) {
    if (!pub || !pri) return RSA_RE_DATA;
    if (!BitsInRange(bits)) return RSA_RE_MODULUS_LEN;
    const int pbits = static_cast<int>((bits + 1) / 2);
    const int qbits = static_cast<int>(bits) - pbits;
    BnFrame f;
    BIGNUM* e = f.Get();
    BIGNUM* p = f.Get();
    BIGNUM* q = f.Get();
    BIGNUM* n = f.Get();
    BIGNUM* pm1 = f.Get();
    BIGNUM* qm1 = f.Get();
    BIGNUM* phi = f.Get();
    BIGNUM* d = f.Get();
    BIGNUM* dp = f.Get();
    BIGNUM* dq = f.Get();
    BIGNUM* qinv = f.Get();
    if (!qinv || !BN_set_word(e, use_f4 ? 65537 : 3)) return RSA_RE_DATA;
    for (BIGNUM* secret : {p, q, pm1, qm1, phi, d, dp, dq, qinv})
        BN_set_flags(secret, BN_FLG_CONSTTIME);

    if (!GenPrime(p, pbits, e, f)) return RSA_RE_DATA;
    do {
        if (!GenPrime(q, qbits, e, f)) return RSA_RE_DATA;
    } while (BN_cmp(p, q) == 0);
    if (BN_cmp(p, q) < 0) BN_swap(p, q);

    bool ok = BN_mul(n, p, q, f.ctx) && BN_num_bits(n) == static_cast<int>(bits) &&
              BN_sub(pm1, p, BN_value_one()) && BN_sub(qm1, q, BN_value_one()) &&
              BN_mul(phi, pm1, qm1, f.ctx) && BN_mod_inverse(d, e, phi, f.ctx) &&
              BN_mod(dp, d, pm1, f.ctx) && BN_mod(dq, d, qm1, f.ctx) &&
              BN_mod_inverse(qinv, q, p, f.ctx);
    if (!ok) {
        ERR_clear_error();
        return RSA_RE_DATA;
    }

    RsaPublicKeyRecord pk;
    RsaPrivateKeyRecord sk;
    memset(&pk, 0, sizeof pk);
    memset(&sk, 0, sizeof sk);
    pk.bits = sk.bits = bits;
    ok = PutField(n, pk.modulus, RSA_MAX_MODULUS_LEN) &&
         PutField(e, pk.exponent, RSA_MAX_MODULUS_LEN) &&
         PutField(n, sk.modulus, RSA_MAX_MODULUS_LEN) &&
         PutField(e, sk.publicExponent, RSA_MAX_MODULUS_LEN) &&
         PutField(d, sk.exponent, RSA_MAX_MODULUS_LEN) &&
         PutField(p, sk.prime[0], RSA_MAX_PRIME_LEN) &&
         PutField(q, sk.prime[1], RSA_MAX_PRIME_LEN) &&
         PutField(dp, sk.primeExponent[0], RSA_MAX_PRIME_LEN) &&
         PutField(dq, sk.primeExponent[1], RSA_MAX_PRIME_LEN) &&
         PutField(qinv, sk.coefficient, RSA_MAX_PRIME_LEN);
    if (ok) {
        *pub = pk;
        *pri = sk;
    }
    OPENSSL_cleanse(&sk, sizeof sk);
    return ok ? 0 : RSA_RE_DATA;
}

}  // namespace cdip
