// OpenSSL-backed cryptography of the virtual card.
#include "sim/vmrtl/card_crypto.h"

#include <string.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace vmrtl {

namespace {

// Offsets of the private record: bits, n, e, d, p, q, dP, dQ, qInv.
constexpr size_t kN = 4, kE = 260, kD = 516, kP = 772, kQ = 900, kDp = 1028, kDq = 1156,
                 kQinv = 1284;

// Owns a BN_CTX for the length of one call and frees it on every return path; ctx is null when
// allocation fails, and callers check it.
struct BnCtx {
    BN_CTX* ctx = BN_CTX_new();
    ~BnCtx() { BN_CTX_free(ctx); }
};

// Writes bn big-endian and left-padded with zeros to exactly width bytes. A null bn, or a value
// wider than width, gives false.
bool PutBn(const BIGNUM* bn, uint8_t* field, size_t width) {
    return bn && BN_bn2binpad(bn, field, static_cast<int>(width)) == static_cast<int>(width);
}

// Copies one RSA parameter of pkey into a fixed-width field and clears the temporary BIGNUM
// afterwards.
bool GetParam(EVP_PKEY* pkey, const char* name, uint8_t* field, size_t width) {
    BIGNUM* bn = nullptr;
    bool ok = EVP_PKEY_get_bn_param(pkey, name, &bn) == 1 && PutBn(bn, field, width);
    BN_clear_free(bn);
    return ok;
}

// r = x^exp mod n for a big-endian input below the modulus.
bool ModExp(const uint8_t* n_field, size_t n_width, const uint8_t* exp_field, size_t exp_width,
            bool secret, const uint8_t* in, size_t len, uint8_t* out) {
    BnCtx c;
    BIGNUM* n = BN_bin2bn(n_field, static_cast<int>(n_width), nullptr);
    BIGNUM* x = BN_bin2bn(in, static_cast<int>(len), nullptr);
    // A secret exponent is kept in OpenSSL's secure heap; a public one uses ordinary memory.
    BIGNUM* exp = secret ? BN_secure_new() : BN_new();
    BIGNUM* r = BN_new();
    bool ok = c.ctx && n && x && exp && r && BN_bin2bn(exp_field, static_cast<int>(exp_width), exp);
    // A zero modulus, or an input equal to or above it, fails before any exponentiation.
    ok = ok && !BN_is_zero(n) && BN_cmp(x, n) < 0;
    if (ok) {
        if (secret) {
            BN_set_flags(exp, BN_FLG_CONSTTIME);
            // The private exponent is flagged constant-time and goes through the constant-time
            // Montgomery routine, so the timing does not follow the bits of d.
            ok = BN_mod_exp_mont_consttime(r, x, exp, n, c.ctx, nullptr) == 1;
        } else {
            ok = BN_mod_exp(r, x, exp, n, c.ctx) == 1;
        }
    }
    // The result is below n, so it fits in len bytes when len is the modulus length in bytes, as
    // the callers pass it.
    ok = ok && PutBn(r, out, len);
    BN_free(n);
    BN_clear_free(x);
    BN_clear_free(exp);
    BN_clear_free(r);
    return ok;
}

// Maps the card's algorithm number and key length to an ECB cipher: 1 and 3 to triple DES, 2 to
// AES-128 only with a 16-byte key, and 4 to AES-128, 192 or 256 by key length. Anything else gives
// null.
const EVP_CIPHER* EcbCipher(int algorithm, size_t key_len) {
    switch (algorithm) {
        case 1:
        case 3:
            return EVP_des_ede3_ecb();
        case 2:
            return key_len == 16 ? EVP_aes_128_ecb() : nullptr;
        case 4:
            return key_len == 16   ? EVP_aes_128_ecb()
                   : key_len == 24 ? EVP_aes_192_ecb()
                   : key_len == 32 ? EVP_aes_256_ecb()
                                   : nullptr;
        default:
            return nullptr;
    }
}

}  // namespace

bool RsaGenerate(int bits, const uint8_t* e, size_t e_len, uint8_t record[1412]) {
    BIGNUM* exp = BN_bin2bn(e, static_cast<int>(e_len), nullptr);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    // The exponent must be odd and not 1; an even or unit exponent is refused before keygen
    // starts.
    bool ok = exp && ctx && BN_is_odd(exp) && !BN_is_one(exp) && EVP_PKEY_keygen_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
              EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, exp) == 1 &&
              EVP_PKEY_generate(ctx, &pkey) == 1;
    if (ok) {
        // The record is zeroed first, so a smaller key leaves the unused space as zeros.
        memset(record, 0, 1412);
        uint32_t b = static_cast<uint32_t>(bits);
        // The bit count is copied in host byte order, and RecordBits in the command interpreter
        // reads it back the same way.
        memcpy(record, &b, 4);
        // Every field is left-padded to its width, so a 1024-bit key's modulus fills only the last
        // 128 of the 256 bytes at kN.
        ok = GetParam(pkey, OSSL_PKEY_PARAM_RSA_N, record + kN, 256) &&
             GetParam(pkey, OSSL_PKEY_PARAM_RSA_E, record + kE, 256) &&
             GetParam(pkey, OSSL_PKEY_PARAM_RSA_D, record + kD, 256) &&
             GetParam(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, record + kP, 128) &&
             GetParam(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, record + kQ, 128) &&
             GetParam(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1, record + kDp, 128) &&
             GetParam(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2, record + kDq, 128) &&
             GetParam(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, record + kQinv, 128);
    }
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    BN_free(exp);
    return ok;
}

// Counts the significant bits of the modulus field and ignores its leading zeros: a 1024-bit key
// in the 256-byte field gives 1024.
int RsaModulusBits(const uint8_t record[1412]) {
    BIGNUM* n = BN_bin2bn(record + kN, 256, nullptr);
    int bits = n ? BN_num_bits(n) : 0;
    BN_free(n);
    return bits;
}

bool RsaPublic(const uint8_t n[256], const uint8_t e[256], const uint8_t* in, size_t len,
               uint8_t* out) {
    return ModExp(n, 256, e, 256, false, in, len, out);
}

// Uses the plain private exponent d at kD with constant-time exponentiation; the CRT parts in the
// record are not used here.
bool RsaPrivate(const uint8_t record[1412], const uint8_t* in, size_t len, uint8_t* out) {
    return ModExp(record + kN, 256, record + kD, 256, true, in, len, out);
}

// Runs one ECB pass over whole blocks. Algorithm 1 widens the 8-byte key to triple DES, algorithm
// 3 needs 24 bytes, and the rest pass the key through as EcbCipher allowed it.
bool Ecb(int algorithm, const uint8_t* key, size_t key_len, bool encrypt, const uint8_t* in,
         size_t len, uint8_t* out) {
    const EVP_CIPHER* cipher = EcbCipher(algorithm, key_len);
    if (!cipher) return false;
    uint8_t k[32];
    if (algorithm == 1) {  // single DES as triple DES with three equal keys
        if (key_len != 8) return false;
        for (int i = 0; i < 3; ++i) memcpy(k + 8 * i, key, 8);
    } else if (algorithm == 3) {
        if (key_len != 24) return false;
        memcpy(k, key, 24);
    } else {
        // For algorithms 2 and 4, EcbCipher accepted only 16, 24 or 32 bytes, so the copy fits in
        // k.
        memcpy(k, key, key_len);
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int outl = 0, finl = 0;
    // With padding off, the final call fails when a partial block is left over, so a len that is
    // not a multiple of the block size gives false.
    bool ok = ctx && EVP_CipherInit_ex(ctx, cipher, nullptr, k, nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(len)) == 1 &&
              EVP_CipherFinal_ex(ctx, out + outl, &finl) == 1 &&
              static_cast<size_t>(outl + finl) == len;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(k, sizeof k);
    return ok;
}

bool Seal(const uint8_t key[16], const uint8_t* aad, size_t aad_len, const uint8_t* in,
          size_t len, std::string* out) {
    // The output is sized up front: 12 nonce bytes, the cipher text the same length as the input,
    // then 16 tag bytes.
    out->assign(12 + len + 16, '\0');
    auto* o = reinterpret_cast<uint8_t*>(out->data());
    // A fresh random nonce for every seal. It is written first, and it is also the IV handed to
    // the cipher.
    if (!Random(o, 12)) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int l = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, o) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &l, aad, static_cast<int>(aad_len)) == 1 &&
              EVP_EncryptUpdate(ctx, o + 12, &l, in, static_cast<int>(len)) == 1 &&
              EVP_EncryptFinal_ex(ctx, o + 12 + l, &l) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + 12 + len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

bool Open(const uint8_t key[16], const uint8_t* aad, size_t aad_len, const uint8_t* in,
          size_t len, std::string* out) {
    // 28 is the 12-byte nonce plus the 16-byte tag, so a sealed text of 100 bytes carries 72 bytes
    // of plain text.
    if (len < 28) return false;
    size_t plen = len - 28;
    out->assign(plen, '\0');
    auto* o = reinterpret_cast<uint8_t*>(out->data());
    uint8_t tag[16];
    // The tag is taken from the last 16 bytes of the sealed data.
    memcpy(tag, in + 12 + plen, 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int l = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, in) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &l, aad, static_cast<int>(aad_len)) == 1 &&
              EVP_DecryptUpdate(ctx, o, &l, in + 12, static_cast<int>(plen)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
              EVP_DecryptFinal_ex(ctx, o + l, &l) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // On a failed check, the bytes already decrypted are wiped and out is left empty.
    if (!ok) {
        OPENSSL_cleanse(out->data(), out->size());
        out->clear();
    }
    return ok;
}

// The label keeps keys derived for different uses apart even when data is the same, as with the
// sync and backup keys. No OpenSSL result is checked here.
void DeriveKey(const char* label, const uint8_t* data, size_t len, uint8_t key[16]) {
    uint8_t digest[32];
    unsigned dlen = 0;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    EVP_DigestUpdate(md, label, strlen(label));
    if (len) EVP_DigestUpdate(md, data, len);
    EVP_DigestFinal_ex(md, digest, &dlen);
    EVP_MD_CTX_free(md);
    memcpy(key, digest, 16);
    OPENSSL_cleanse(digest, sizeof digest);
}

// PBKDF2-HMAC-SHA256 with 1000 iterations, the 16-byte salt and a 32-byte result; its return value
// is not checked.
void HashPassword(const uint8_t* pwd, size_t len, const uint8_t salt[16], uint8_t hash[32]) {
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pwd), static_cast<int>(len), salt, 16, 1000,
                      EVP_sha256(), 32, hash);
}

bool Random(uint8_t* out, size_t len) { return RAND_bytes(out, static_cast<int>(len)) == 1; }

}  // namespace vmrtl
