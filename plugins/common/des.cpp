// DES ECB and MAC through OpenSSL's triple-DES cipher (single DES is EDE with one key
// three times, which the default provider offers).
#include "plugins/common/des.h"

#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace cdip {

namespace {
// An ECB context without padding for the key K1 K2 K3 (24 bytes).
EVP_CIPHER_CTX* NewEcb(const uint8_t k1[8], const uint8_t k2[8], int encrypt) {
    // The 24-byte key is K1 K2 K1, so the EDE cipher runs as two-key triple DES; passing the same
    // 8 bytes for both halves makes every stage use one key, which is single DES.
    uint8_t key[24];
    memcpy(key, k1, 8);
    memcpy(key + 8, k2, 8);
    memcpy(key + 16, k1, 8);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    bool ok = ctx &&
              EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) &&
              EVP_CIPHER_CTX_set_padding(ctx, 0);
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Without padding, the update emits exactly the whole blocks it is given, so any count other than
// len is a failure; a zero length succeeds without touching the context.
bool Blocks(EVP_CIPHER_CTX* ctx, const uint8_t* in, uint32_t len, uint8_t* out) {
    int n = 0;
    return len == 0 || (EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(len)) &&
                        static_cast<uint32_t>(n) == len);
}
}  // namespace

int DesEcb(const uint8_t* key, int key_len, const uint8_t* in, uint32_t len, uint8_t* out,
           int encrypt) {
    if (!key || (key_len != 8 && key_len != 16) || (len && (!in || !out))) return -1;
    // The cap keeps len and its rounded-up result within int for the cast and the return value.
    if (len > 0x7FFFFFF0u) return -1;
    EVP_CIPHER_CTX* ctx = NewEcb(key, key_len == 16 ? key + 8 : key, encrypt);
    if (!ctx) return -1;
    uint32_t whole = len & ~7u;
    bool ok = Blocks(ctx, in, whole, out);
    // A trailing partial block gets 0x80 and then zeros: len 13 gives whole 8, five data bytes,
    // 0x80 at index 5 and a 16-byte result. A len that is already a multiple of 8 adds no block.
    if (ok && whole < len) {
        uint8_t last[8] = {0};
        memcpy(last, in + whole, len - whole);
        last[len - whole] = 0x80;
        ok = Blocks(ctx, last, 8, out + whole);
        OPENSSL_cleanse(last, sizeof last);
    }
    EVP_CIPHER_CTX_free(ctx);
    return ok ? static_cast<int>((len + 7) & ~7u) : -1;
}

int DesMac(const uint8_t* key, int key_len, const uint8_t iv[8], const uint8_t* in, uint32_t len,
           uint8_t mac[8]) {
    if (!key || (key_len != 8 && key_len != 16) || !iv || !mac || (len && !in)) return -1;
    EVP_CIPHER_CTX* e1 = NewEcb(key, key, 1);
    if (!e1) return -1;
    uint8_t chain[8];
    memcpy(chain, iv, 8);
    bool ok = true;
    uint32_t pos = 0;
    bool padded = false;
    // The loop ends only on a padded block: len 8 runs two rounds, and the second XORs 80 00 .. 00
    // into the chain.
    while (ok && !padded) {
        uint8_t block[8] = {0};
        uint32_t take = len - pos >= 8 ? 8 : len - pos;
        if (take) memcpy(block, in + pos, take);
        pos += take;
        if (take < 8) {
            block[take] = 0x80;
            padded = true;
        }
        for (int i = 0; i < 8; ++i) chain[i] ^= block[i];
        ok = Blocks(e1, chain, 8, chain);
    }
    if (ok && key_len == 16) {
        // For a 16-byte key the final chaining value is deciphered under K2 alone, then enciphered
        // again by the K1 context e1.
        EVP_CIPHER_CTX* d2 = NewEcb(key + 8, key + 8, 0);
        ok = d2 && Blocks(d2, chain, 8, chain) && Blocks(e1, chain, 8, chain);
        EVP_CIPHER_CTX_free(d2);
    }
    EVP_CIPHER_CTX_free(e1);
    if (ok) memcpy(mac, chain, 8);
    OPENSSL_cleanse(chain, sizeof chain);
    return ok ? 0 : -1;
}

}  // namespace cdip
