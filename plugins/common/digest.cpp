// MD5 and SHA-1 through OpenSSL's EVP digests.
#include "plugins/common/digest.h"

#include <openssl/evp.h>

namespace cdip {

int Md5Init(Md5Context* ctx) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // md is set to null on failure, so later Md5Update and Md5Final calls return -1 instead of
    // using a freed context.
    if (!md || !EVP_DigestInit_ex(md, EVP_md5(), nullptr)) {
        EVP_MD_CTX_free(md);
        ctx->md = nullptr;
        return -1;
    }
    ctx->md = md;
    return 0;
}

int Md5Update(Md5Context* ctx, const uint8_t* data, size_t len) {
    if (!ctx->md) return -1;
    return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx->md), data, len) ? 0 : -1;
}

// The context is freed and cleared on both outcomes, so one Md5Final ends each successful Md5Init.
int Md5Final(uint8_t digest[kMd5Len], Md5Context* ctx) {
    EVP_MD_CTX* md = static_cast<EVP_MD_CTX*>(ctx->md);
    if (!md) return -1;
    unsigned int n = 0;
    int ok = EVP_DigestFinal_ex(md, digest, &n) && n == kMd5Len;
    EVP_MD_CTX_free(md);
    ctx->md = nullptr;
    return ok ? 0 : -1;
}

int Sha1(const uint8_t* data, size_t len, uint8_t digest[kSha1Len]) {
    unsigned int n = 0;
    // One-shot digest; any result length other than 20 counts as failure.
    return EVP_Digest(data, len, digest, &n, EVP_sha1(), nullptr) && n == kSha1Len ? 0 : -1;
}

}  // namespace cdip
