// Cryptography of the virtual USB key on OpenSSL (DES through triple DES with one key
// three times, which the default provider offers; RSA through BIGNUM).
#include "sim/usbkey/vkey_crypto.h"

#include <string.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <initializer_list>

namespace vkey {

namespace {

// Used by DesEcb and LineMac. It runs single DES by giving OpenSSL's triple-DES cipher the 8-byte
// key three times, so encrypt-decrypt-encrypt with equal keys comes down to one DES pass. Only
// whole 8-byte blocks are taken, and padding is switched off so the output is exactly len bytes.
bool Des(const EVP_CIPHER* cipher, const uint8_t key[8], const uint8_t* iv, const uint8_t* in,
         size_t len, uint8_t* out, bool encrypt) {
    if (len % 8 != 0) return false;
    uint8_t k3[24];
    // K||K||K builds the 24-byte key that the ede3 ciphers need from the single 8-byte key.
    for (int i = 0; i < 3; ++i) memcpy(k3 + 8 * i, key, 8);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    // With padding off and len a multiple of 8, one update must return every byte, so n == len
    // confirms it and no final call is needed. A zero length skips the update and succeeds with
    // nothing written.
    bool ok = ctx && EVP_CipherInit_ex(ctx, cipher, nullptr, k3, iv, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              (len == 0 || (EVP_CipherUpdate(ctx, out, &n, in, int(len)) == 1 && size_t(n) == len));
    EVP_CIPHER_CTX_free(ctx);
    // The tripled key copy is wiped whether or not the cipher succeeded.
    OPENSSL_cleanse(k3, sizeof k3);
    return ok;
}

// Turns big-endian bytes into a new BIGNUM that the caller must free. It gives null when
// allocation fails, and every caller checks for that.
BIGNUM* Bn(const uint8_t* b, size_t len) {
    return BN_bin2bn(b, int(len), nullptr);
}

}  // namespace

bool DesEcb(const uint8_t key[8], const uint8_t* in, size_t len, uint8_t* out, bool encrypt) {
    return Des(EVP_des_ede3_ecb(), key, nullptr, in, len, out, encrypt);
}

bool LineMac(const uint8_t key[8], const uint8_t* data, size_t len, uint8_t mac[4]) {
    // There is always one block more than the whole blocks in the data, so the 0x80 byte always
    // has room: 13 bytes pad to 16, 16 bytes pad to 24 and 0 bytes pad to 8.
    size_t padded = (len / 8 + 1) * 8;
    // Zeroed buffers give the zero fill after the 0x80 marker without a separate memset.
    uint8_t* buf = static_cast<uint8_t*>(OPENSSL_zalloc(padded));
    uint8_t* enc = static_cast<uint8_t*>(OPENSSL_zalloc(padded));
    bool ok = buf && enc;
    if (ok) {
        if (len) memcpy(buf, data, len);
        buf[len] = 0x80;
        uint8_t iv[8] = {0};
        // CBC from a zero start value chains every block into the last one, which is the only
        // block the MAC is taken from.
        ok = Des(EVP_des_ede3_cbc(), key, iv, buf, padded, enc, true);
        if (ok) memcpy(mac, enc + padded - 8, 4);
    }
    OPENSSL_clear_free(buf, padded);
    OPENSSL_clear_free(enc, padded);
    return ok;
}

bool RsaGenerate(RsaParts* parts) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024));
    if (!key) return false;
    struct {
        const char* name;
        uint8_t* out;
        int len;
    } fields[] = {
        {OSSL_PKEY_PARAM_RSA_N, parts->n, 128},
        {OSSL_PKEY_PARAM_RSA_FACTOR1, parts->p, 64},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, parts->q, 64},
        {OSSL_PKEY_PARAM_RSA_EXPONENT1, parts->dp, 64},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, parts->dq, 64},
        {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, parts->qinv, 64},
    };
    bool ok = true;
    // Each part is written big-endian and left-padded to its fixed width. Once a step fails, the
    // && skips the later get calls, so v stays null and the free below is a no-op.
    for (auto& f : fields) {
        BIGNUM* v = nullptr;
        ok = ok && EVP_PKEY_get_bn_param(key, f.name, &v) == 1 &&
             BN_bn2binpad(v, f.out, f.len) == f.len;
        BN_clear_free(v);
    }
    EVP_PKEY_free(key);
    return ok;
}

int RsaPublic(const uint8_t n[128], const uint8_t* e, size_t e_len, const uint8_t in[128],
              uint8_t out[128]) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *bn = Bn(n, 128), *be = Bn(e, e_len), *bin = Bn(in, 128), *r = BN_new();
    int rc = -1;
    // A zero modulus or exponent, or any failed allocation, leaves rc at -1 without reading the
    // input.
    if (ctx && bn && be && bin && r && !BN_is_zero(bn) && !BN_is_zero(be)) {
        // An input not below n gives 1 and leaves out untouched.
        if (BN_cmp(bin, bn) >= 0)
            rc = 1;
        else if (BN_mod_exp(r, bin, be, bn, ctx) == 1 && BN_bn2binpad(r, out, 128) == 128)
            rc = 0;
    }
    BN_free(bn);
    BN_free(be);
    BN_free(bin);
    BN_free(r);
    BN_CTX_free(ctx);
    return rc;
}

int RsaPrivate(const uint8_t p[64], const uint8_t q[64], const uint8_t* e, size_t e_len,
               const uint8_t* dp, const uint8_t* dq, const uint8_t* qinv, const uint8_t in[128],
               uint8_t out[128]) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *bp = Bn(p, 64), *bq = Bn(q, 64), *be = Bn(e, e_len), *bin = Bn(in, 128);
    BIGNUM *n = BN_new(), *bdp = nullptr, *bdq = nullptr, *bqi = nullptr;
    BIGNUM *m1 = BN_new(), *m2 = BN_new(), *h = BN_new(), *t = BN_new();
    int rc = -1;
    // n = p*q is rebuilt only so the input can be checked against the modulus, just as RsaPublic
    // checks it.
    bool ok = ctx && bp && bq && be && bin && n && m1 && m2 && h && t && !BN_is_zero(bp) &&
              !BN_is_zero(bq) && !BN_is_zero(be) && BN_mul(n, bp, bq, ctx) == 1;
    if (ok && BN_cmp(bin, n) >= 0) {
        rc = 1;
        ok = false;
    }
    if (ok) {
        // The given CRT parts are used only when all three pointers are set. If any one is null,
        // all of them are derived again from p, q and e.
        if (dp && dq && qinv) {
            bdp = Bn(dp, 64);
            bdq = Bn(dq, 64);
            bqi = Bn(qinv, 64);
        } else {
            // d mod (p-1), d mod (q-1) and q^-1 mod p from the primes and e.
            BIGNUM *p1 = BN_new(), *q1 = BN_new(), *phi = BN_new(), *d = BN_new();
            // d = e^-1 mod (p-1)(q-1). BN_mod_inverse returns null when e shares a factor with
            // phi, and that ends in rc -1.
            ok = p1 && q1 && phi && d && BN_sub(p1, bp, BN_value_one()) == 1 &&
                 BN_sub(q1, bq, BN_value_one()) == 1 && BN_mul(phi, p1, q1, ctx) == 1 &&
                 BN_mod_inverse(d, be, phi, ctx) != nullptr;
            if (ok) {
                bdp = BN_new();
                bdq = BN_new();
                ok = bdp && bdq && BN_mod(bdp, d, p1, ctx) == 1 && BN_mod(bdq, d, q1, ctx) == 1 &&
                     (bqi = BN_mod_inverse(nullptr, bq, bp, ctx)) != nullptr;
            }
            BN_clear_free(p1);
            BN_clear_free(q1);
            BN_clear_free(phi);
            BN_clear_free(d);
        }
    }
    // m1 = c^dp mod p, m2 = c^dq mod q, h = (m1 - m2) qinv mod p, m = m2 + h q.
    ok = ok && bdp && bdq && bqi && BN_mod_exp(m1, bin, bdp, bp, ctx) == 1 &&
         BN_mod_exp(m2, bin, bdq, bq, ctx) == 1 && BN_mod_sub(h, m1, m2, bp, ctx) == 1 &&
         BN_mod_mul(h, h, bqi, bp, ctx) == 1 && BN_mul(t, h, bq, ctx) == 1 &&
         BN_add(t, t, m2) == 1 && BN_bn2binpad(t, out, 128) == 128;
    // Worked example of the CRT steps above, with p=5, q=11, e=3: d=27, dp=3, dq=7, qinv=1. For
    // c=2, m1=2^3 mod 5=3 and m2=2^7 mod 11=7. h=(3-7)·1 mod 5=1, so m=7+1·11=18, and 18^3 mod 55
    // is again 2.
    if (ok) rc = 0;
    // BN_clear_free accepts null, so the CRT parts that were never made in an early failure are
    // skipped safely.
    for (BIGNUM* b : {bp, bq, be, bin, n, bdp, bdq, bqi, m1, m2, h, t}) BN_clear_free(b);
    BN_CTX_free(ctx);
    return rc;
}

// The int cast limits one call to INT_MAX bytes; RAND_bytes reports failure as anything other than
// 1.
bool Random(uint8_t* out, size_t len) {
    return RAND_bytes(out, int(len)) == 1;
}

}  // namespace vkey
