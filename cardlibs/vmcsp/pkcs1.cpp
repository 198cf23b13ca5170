// PKCS #1 v1.5 padding and its checks, with the library's 0xE03x result codes.
#include "cardlibs/vmcsp/pkcs1.h"

#include <string.h>

#include <openssl/rand.h>

#include "cardlibs/vmcsp/vmcsp_types.h"

namespace vmcsp {

namespace {
constexpr size_t kMinPadding = 8;
// 256 bytes is the block size of a 2048-bit modulus, the largest handled here.
constexpr size_t kMaxModulus = 256;
}  // namespace

int Pkcs1Pad(int block_type, const uint8_t* data, size_t len, size_t k, uint8_t* block) {
    if ((block_type != 1 && block_type != 2) || k < 11 + 1 || k > kMaxModulus)
        return VMCSP_ERR_PKCS_MODE;
    // len ≤ k - 11 keeps at least 8 padding bytes.
    if (len > k - 11 || (len > 0 && !data)) return VMCSP_ERR_PKCS_TOO_LONG;
    uint8_t tmp[kMaxModulus];
    // k 128, len 20: ps 105; bytes 0 and 1 are 00 and the type, padding fills 2 to 106, byte 107
    // is 00, data fills 108 to 127.
    size_t ps = k - 3 - len;
    tmp[0] = 0;
    tmp[1] = static_cast<uint8_t>(block_type);
    if (block_type == 1) {
        memset(tmp + 2, 0xFF, ps);
    } else {
        // Nonzero random padding: draw, then redraw every zero byte.
        if (RAND_bytes(tmp + 2, static_cast<int>(ps)) != 1) return VMCSP_ERR_RANDOM;
        for (size_t i = 2; i < 2 + ps; ++i) {
            while (tmp[i] == 0)
                if (RAND_bytes(tmp + i, 1) != 1) return VMCSP_ERR_RANDOM;
        }
    }
    tmp[2 + ps] = 0;
    if (len) memcpy(tmp + 3 + ps, data, len);
    // Built in tmp and copied only now, so block stays untouched on any failure.
    memcpy(block, tmp, k);
    return 0;
}

int Pkcs1Unpad(unsigned accept, const uint8_t* block, size_t len, size_t k, uint8_t* out,
               size_t* out_len) {
    if (len != k || k < 11 || k > kMaxModulus) return VMCSP_ERR_PKCS_LENGTH;
    if (block[0] != 0) return VMCSP_ERR_PKCS_FIRST_BYTE;
    unsigned type = block[1];
    // An accept of kAcceptType1 | kAcceptType2 admits types 1 and 2 only; type 3 and above are
    // always refused.
    if (type > 2 || !(accept & (1u << type))) return VMCSP_ERR_PKCS_BLOCK_TYPE;
    size_t start;
    if (type == 0) {
        size_t n = block[2];
        // For type 0, a block of 00 00 03 00 00 00 followed by data gives n = 3, with the data
        // starting at byte 6.
        if (3 + n > k) return VMCSP_ERR_PKCS_LENGTH;
        for (size_t i = 3; i < 3 + n; ++i)
            if (block[i] != 0) return VMCSP_ERR_PKCS_TYPE0;
        start = 3 + n;
    } else {
        size_t i = 2;
        for (; i < k && block[i] != 0; ++i)
            if (type == 1 && block[i] != 0xFF) return VMCSP_ERR_PKCS_PADDING;
        if (i == k) return VMCSP_ERR_PKCS_SEPARATOR;
        // The padding run must be at least 8 bytes; the zero at i is the separator and data starts
        // after it, e.g. a separator at 110 of 128 leaves 17 bytes.
        if (i - 2 < kMinPadding) return VMCSP_ERR_PKCS_PADDING;
        start = i + 1;
    }
    *out_len = k - start;
    if (*out_len) memcpy(out, block + start, *out_len);
    return 0;
}

}  // namespace vmcsp
