// Security engine: channel and table ciphers, digest, random bytes and password
// encryption.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "engine/engine_internal.h"

namespace pelt {
namespace {

// Used by both the table key and the password key; changing it changes every derived key, and
// ciphertexts made before the change no longer decrypt.
constexpr int kPbkdfIterations = 10000;
// Salt of the table-key derivation; sizeof minus one leaves the terminator out of the salt.
const char kTableSalt[] = "TARN2000-TABLE";

// Layout of a caller's key block: a 4-byte length, a 4-byte word, then the key bytes.
struct KeyBlock {
    int32_t len;
    int32_t word;
    const unsigned char* key;
};

// Reads both 4-byte fields in host byte order through memcpy, so `kb` needs no alignment; `key`
// points into the caller's memory. The block is accepted only when its length equals want_len.
bool ReadKeyBlock(const unsigned char* kb, int want_len, KeyBlock* out) {
    if (!kb) return false;
    memcpy(&out->len, kb, 4);
    memcpy(&out->word, kb + 4, 4);
    out->key = kb + 8;
    return out->len == want_len;
}

// Two-key triple DES, CBC, zero IV, PKCS#5 padding: one channel chunk. The
// cipher is fetched once; a decryption writes straight into `out` when it has
// room for the whole input, else (the last chunk of a frame, whose plain length
// is known only at the end) through a scratch buffer of the input's size.
int Channel(bool enc, const unsigned char* key, const unsigned char* in, int inlen,
            unsigned char* out, int* outlen) {
    // Decryption needs a nonzero multiple of 8 bytes; encryption accepts any length, including
    // zero.
    if (inlen < 0 || (!enc && (inlen == 0 || inlen % 8 != 0))) return Fail(kErrArgument);
    if (!enc && inlen > PELT_CHANNEL_CHUNK_OUT + 16) return Fail(kErrCapacity);
    // PKCS#5 padding always adds 1 to 8 bytes: 13 bytes encrypt to 16, and 16 bytes encrypt to 24.
    const int need = enc ? inlen + 8 - inlen % 8 : inlen;
    // Only encryption can check the room up front. The plain length of a decryption is known only
    // after EVP_CipherFinal_ex removes the padding, so that check comes after the cipher runs.
    if (enc && *outlen < need) return Fail(kErrCapacity);
    // Fetched on the first call only; if the fetch fails, the pointer stays null for the life of
    // the process and every call fails with kErrCipher.
    static EVP_CIPHER* const des = EVP_CIPHER_fetch(nullptr, "DES-EDE-CBC", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!des || !ctx) {
        EVP_CIPHER_CTX_free(ctx);
        return FailSsl(kErrCipher);
    }
    static const unsigned char iv[8] = {0};
    std::unique_ptr<unsigned char[]> scratch;
    unsigned char* dst = out;
    // A decrypted chunk is never longer than its input, so a buffer of inlen bytes always holds
    // the result before it is copied out.
    if (!enc && *outlen < inlen) {
        scratch.reset(new (std::nothrow) unsigned char[size_t(inlen)]);
        if (!scratch) {
            EVP_CIPHER_CTX_free(ctx);
            return Fail(kErrCapacity);
        }
        dst = scratch.get();
    }
    int n1 = 0, n2 = 0;
    // The chain stops at the first call that fails; EVP_CipherFinal_ex is where a wrong key or bad
    // padding shows up.
    const bool ok = EVP_CipherInit_ex2(ctx, des, key, iv, enc ? 1 : 0, nullptr) == 1 &&
                    EVP_CipherUpdate(ctx, dst, &n1, in, inlen) == 1 && EVP_CipherFinal_ex(ctx, dst + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    int rc = 1;
    if (!ok)
        rc = FailSsl(kErrCipher);
    else if (n1 + n2 > *outlen)
        rc = Fail(kErrCapacity);
    else if (scratch)
        memcpy(out, scratch.get(), size_t(n1 + n2));
    // The scratch buffer held plaintext, so it is wiped whether or not the call succeeded.
    if (scratch) OPENSSL_cleanse(scratch.get(), size_t(inlen));
    // *outlen is changed only on success, so a failed call leaves the caller's capacity in place.
    if (rc == 1) *outlen = n1 + n2;
    return rc;
}

// The table cipher key: PBKDF2-HMAC-SHA256 of the 8-byte table key, derived once.
bool TableKey(const unsigned char* key8, unsigned char out[16]) {
    // The cache saves repeating the 10000-iteration derivation for a table key seen before. The
    // lock is held during the derivation too, so concurrent first uses of keys run one after
    // another.
    static std::mutex lock;
    static std::map<std::array<unsigned char, 8>, std::array<unsigned char, 16>> cache;
    std::array<unsigned char, 8> k;
    memcpy(k.data(), key8, 8);
    std::lock_guard<std::mutex> g(lock);
    auto it = cache.find(k);
    if (it == cache.end()) {
        std::array<unsigned char, 16> d;
        if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(key8), 8,
                              reinterpret_cast<const unsigned char*>(kTableSalt), sizeof kTableSalt - 1,
                              kPbkdfIterations, EVP_sha256(), 16, d.data()) != 1)
            return false;
        // The cache is emptied completely once it holds more than 64 keys, so it never grows past
        // 65 entries.
        if (cache.size() > 64) cache.clear();
        it = cache.emplace(k, d).first;
    }
    memcpy(out, it->second.data(), 16);
    return true;
}

// AES-128-CBC with ciphertext stealing (CS3), zero IV: keeps the record length.
int Table(bool enc, const unsigned char* key8, const unsigned char* in, int inlen,
          unsigned char* out, int* outlen) {
    // Ciphertext stealing needs at least one full 16-byte block, and the output is exactly as long
    // as the input.
    if (inlen < 16) return Fail(kErrArgument);
    if (*outlen < inlen) return Fail(kErrCapacity);
    unsigned char key[16];
    if (!TableKey(key8, key)) return FailSsl(kErrCipher);
    static EVP_CIPHER* cts = EVP_CIPHER_fetch(nullptr, "AES-128-CBC-CTS", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    static const unsigned char iv[16] = {0};
    // CS3 selects the ciphertext-stealing variant; a record encrypted with another variant will
    // not decrypt.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_CIPHER_PARAM_CTS_MODE, const_cast<char*>("CS3"), 0),
                           OSSL_PARAM_construct_end()};
    int n1 = 0, n2 = 0;
    bool ok = cts && ctx && EVP_CipherInit_ex2(ctx, cts, key, iv, enc ? 1 : 0, params) == 1 &&
              EVP_CipherUpdate(ctx, out, &n1, in, inlen) == 1 && EVP_CipherFinal_ex(ctx, out + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof key);
    // With ciphertext stealing the output must equal the input in length; any other count is
    // treated as a cipher failure.
    if (!ok || n1 + n2 != inlen) return FailSsl(kErrCipher);
    *outlen = inlen;
    return 1;
}

// Dispatches on alg: the channel cipher expects a key block of length 16, the table cipher one of
// length 8. Any other alg gives kErrAlgorithm.
int Crypt(bool enc, int alg, const unsigned char* keyblock, const unsigned char* in, int inlen,
          unsigned char* out, int* outlen) {
    if (!in || !out || !outlen || inlen < 0) return Fail(kErrArgument);
    KeyBlock kb;
    if (alg == PELT_ALG_CHANNEL) {
        if (!ReadKeyBlock(keyblock, 16, &kb)) return Fail(kErrArgument);
        return Channel(enc, kb.key, in, inlen, out, outlen);
    }
    if (alg == PELT_ALG_TABLE) {
        if (!ReadKeyBlock(keyblock, 8, &kb)) return Fail(kErrArgument);
        return Table(enc, kb.key, in, inlen, out, outlen);
    }
    return Fail(kErrAlgorithm);
}

// The salt is the first 8 bytes of the message. The password is read up to its terminator, so it
// must be NUL-terminated.
bool PasswordKey(const char* password, const unsigned char* salt, unsigned char key[32]) {
    return PKCS5_PBKDF2_HMAC(password, int(strlen(password)), salt, 8, kPbkdfIterations, EVP_sha256(), 32,
                             key) == 1;
}

}  // namespace
}  // namespace pelt

using pelt::Fail;

// The table cipher's key cache allocates and locks: both run guarded.
extern "C" int PELT_Encrypt(int alg, const unsigned char* keyblock, int, int, const unsigned char* in,
                            int inlen, unsigned char* out, int* outlen) {
    return pelt::Guarded(0,
                         [&] { return pelt::Crypt(true, alg, keyblock, in, inlen, out, outlen); });
}

extern "C" int PELT_Decrypt(int alg, const unsigned char* keyblock, int, int, const unsigned char* in,
                            int inlen, unsigned char* out, int* outlen) {
    return pelt::Guarded(0,
                         [&] { return pelt::Crypt(false, alg, keyblock, in, inlen, out, outlen); });
}

// Only MD5 is accepted, so `digest` needs 16 bytes. `data` may be null when len is 0, and `dlen`
// may be null.
extern "C" int PELT_HASH(int alg, const unsigned char* data, int len, unsigned char* digest, int* dlen) {
    if (alg != PELT_HASH_MD5 || !digest || len < 0 || (!data && len > 0)) return Fail(pelt::kErrArgument);
    unsigned int n = 0;
    if (EVP_Digest(data, size_t(len), digest, &n, EVP_md5(), nullptr) != 1) return pelt::FailSsl(pelt::kErrCipher);
    if (dlen) *dlen = int(n);
    return 1;
}

// A len of 0 succeeds and writes nothing.
extern "C" int PELT_GenRandData(int len, unsigned char* out) {
    if (len < 0 || !out) return Fail(pelt::kErrArgument);
    return RAND_bytes(out, len) == 1 ? 1 : pelt::FailSsl(pelt::kErrCipher);
}

// The output layout is an 8-byte salt, then a 12-byte GCM nonce, then the ciphertext (as long as
// the plaintext), then a 16-byte tag.
extern "C" int PELT_PasswordEncrypt(const char* password, const unsigned char* in, int inlen,
                                    unsigned char* out, int* outlen) {
    if (!password || !in || !out || !outlen || inlen < 0) return Fail(pelt::kErrArgument);
    if (*outlen < inlen + PELT_PW_OVERHEAD) return Fail(pelt::kErrCapacity);
    unsigned char* salt = out;
    unsigned char* nonce = out + 8;
    unsigned char* body = out + 20;
    unsigned char key[32];
    // A single call fills the salt and the nonce, the first 20 bytes of `out`.
    if (RAND_bytes(salt, 20) != 1 || !pelt::PasswordKey(password, salt, key)) return pelt::FailSsl(pelt::kErrCipher);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    // GCM adds no padding, so the ciphertext takes exactly inlen bytes and the tag starts at
    // body+inlen.
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
              EVP_EncryptUpdate(ctx, body, &n1, in, inlen) == 1 && EVP_EncryptFinal_ex(ctx, body + n1, &n2) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, body + inlen) == 1;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) return pelt::FailSsl(pelt::kErrCipher);
    *outlen = inlen + PELT_PW_OVERHEAD;
    return 1;
}

extern "C" int PELT_PasswordDecrypt(const char* password, const unsigned char* in, int inlen,
                                    unsigned char* out, int* outlen) {
    if (!password || !in || !out || !outlen) return Fail(pelt::kErrArgument);
    // Input too short to hold the salt, nonce and tag is reported as a verification failure, not
    // as an argument error.
    if (inlen < PELT_PW_OVERHEAD) return Fail(pelt::kErrVerify);
    int plen = inlen - PELT_PW_OVERHEAD;
    if (*outlen < plen) return Fail(pelt::kErrCapacity);
    unsigned char key[32];
    if (!pelt::PasswordKey(password, in, key)) return pelt::FailSsl(pelt::kErrCipher);
    unsigned char tag[16];
    // The tag is the last 16 bytes of the input; the ciphertext lies between offset 20 and the
    // tag.
    memcpy(tag, in + 20 + plen, 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    // Decrypt into the caller's buffer only after the tag holds: a wrong password
    // leaves the output untouched.
    unsigned char* tmp = static_cast<unsigned char*>(OPENSSL_malloc(size_t(plen) + 16));
    // The nonce is read from bytes 8 to 20. EVP_DecryptFinal_ex fails when the tag does not match,
    // which happens with a wrong password or altered data.
    bool ok = ctx && tmp && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, in + 8) == 1 &&
              EVP_DecryptUpdate(ctx, tmp, &n1, in + 20, plen) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
              EVP_DecryptFinal_ex(ctx, tmp + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof key);
    if (ok) {
        memcpy(out, tmp, size_t(plen));
        *outlen = plen;
    }
    // The temporary copy holds plaintext, so it is wiped as it is freed.
    if (tmp) OPENSSL_clear_free(tmp, size_t(plen) + 16);
    // Every failure in the decryption chain is reported as kErrVerify, including a failed
    // allocation.
    return ok ? 1 : Fail(pelt::kErrVerify);
}
