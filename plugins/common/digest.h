// Digests of the plug-ins: MD5 in three steps (for the RSAREF random generator and the
// backends) and SHA-1 of a byte string, both from OpenSSL.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace cdip {

constexpr int kMd5Len = 16;
constexpr int kSha1Len = 20;

// An MD5 computation in progress; Md5Final releases it. Md5Init returns 0 on success
// and -1 on failure.
struct Md5Context {
    void* md;  // OpenSSL digest context
};
int Md5Init(Md5Context* ctx);
int Md5Update(Md5Context* ctx, const uint8_t* data, size_t len);
// Writes the 16-byte digest and releases the context (also on failure).
int Md5Final(uint8_t digest[kMd5Len], Md5Context* ctx);

// 20-byte SHA-1 digest of data. Returns 0, or -1 on failure.
int Sha1(const uint8_t* data, size_t len, uint8_t digest[kSha1Len]);

}  // namespace cdip
