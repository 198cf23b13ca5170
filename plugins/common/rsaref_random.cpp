// The RSAREF random generator over MD5.
#include "plugins/common/rsaref_random.h"

#include <string.h>

#include <openssl/crypto.h>

#include "plugins/common/cdip_types.h"
#include "plugins/common/digest.h"

namespace cdip {

namespace {
// Md5Final is also called when the update fails, because it is what releases the context.
int Md5(const uint8_t* data, size_t len, uint8_t out[kMd5Len]) {
    Md5Context ctx;
    if (Md5Init(&ctx) != 0) return -1;
    if (Md5Update(&ctx, data, len) != 0) {
        Md5Final(out, &ctx);
        return -1;
    }
    return Md5Final(out, &ctx);
}
}  // namespace

int RandomInit(RandomState* r) {
    // A fresh state asks for 16 seed bytes before RandomGenerateBytes will produce output.
    r->bytesNeeded = 16;
    memset(r->state, 0, sizeof r->state);
    r->outputAvailable = 0;
    memset(r->output, 0, sizeof r->output);
    return 0;
}

int RandomUpdate(RandomState* r, const uint8_t* seed, uint32_t len) {
    uint8_t digest[kMd5Len];
    if (Md5(seed, len, digest) != 0) return -1;
    unsigned carry = 0;
    // The seed's digest is added to state as a 128-bit big-endian number with byte 15 least
    // significant; the carry out of byte 0 is dropped.
    for (int i = 15; i >= 0; --i) {
        carry += r->state[i] + digest[i];
        r->state[i] = static_cast<uint8_t>(carry);
        carry >>= 8;
    }
    // The count saturates at zero: with 16 needed, a 10-byte seed leaves 6 and another 10 leaves
    // 0.
    r->bytesNeeded = len < r->bytesNeeded ? r->bytesNeeded - len : 0;
    OPENSSL_cleanse(digest, sizeof digest);
    return 0;
}

int RandomGetBytesNeeded(uint32_t* needed, const RandomState* r) {
    *needed = r->bytesNeeded;
    return 0;
}

int RandomGenerateBytes(uint8_t* out, uint32_t len, RandomState* r) {
    if (r->bytesNeeded > 0) return RSA_RE_NEED_RANDOM;
    // Output is read from the tail of the block: a 20-byte request on a fresh state takes 4 bytes
    // from output[0..3] and leaves 12, so the next call starts at output+4.
    uint32_t avail = r->outputAvailable > 16 ? 16 : r->outputAvailable;
    while (len > avail) {
        memcpy(out, r->output + 16 - avail, avail);
        out += avail;
        len -= avail;
        if (Md5(r->state, sizeof r->state, r->output) != 0) {
            r->outputAvailable = 0;
            return -1;
        }
        avail = 16;
        // After each block the state is incremented as a big-endian counter, so the next digest
        // differs.
        for (int i = 15; i >= 0; --i)
            if (++r->state[i] != 0) break;
    }
    memcpy(out, r->output + 16 - avail, len);
    r->outputAvailable = avail - len;
    return 0;
}

void RandomFinal(RandomState* r) {
    OPENSSL_cleanse(r, sizeof *r);
}

}  // namespace cdip
