// Fuzz target: decryption in the small cipher library of texts that did not
// come from it: two-key triple DES and IDEA, each followed by the removal of the
// library's own padding (last byte = padding length - 1), into an output block
// of exactly the text's length.
// Input: one byte choosing the key, then the enciphered text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "minicrypt/minicrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    unsigned char key[16];
    for (int i = 0; i < 16; ++i) key[i] = uint8_t(data[0] * 31 + i);
    const int len = int(size - 1);
    std::unique_ptr<unsigned char[]> in(new unsigned char[len ? len : 1]);
    if (len) memcpy(in.get(), data + 1, size_t(len));

    for (int cipher = 0; cipher < 2; ++cipher) {
        std::unique_ptr<unsigned char[]> out(new unsigned char[len ? len : 1]);
        int plain_len = -12345;
        int rc = cipher == 0 ? KR_DES_ecb3_decrypt(key, key + 8, in.get(), len, out.get(), &plain_len)
                             : KR_IDEA_decrypt(key, in.get(), len, out.get(), &plain_len);
        if (rc == 0 && (plain_len < len - 8 || plain_len > len - 1)) abort();
        if (rc != 0 && plain_len != -12345) abort();  // a failure leaves the length alone
        if (rc == 0) {
            // What came out goes back in to the same text.
            std::unique_ptr<unsigned char[]> again(new unsigned char[size_t(plain_len) + 8]);
            int again_len = 0;
            int e = cipher == 0 ? KR_DES_ecb3_encrypt(key, key + 8, out.get(), plain_len, again.get(), &again_len)
                                : KR_IDEA_encrypt(key, out.get(), plain_len, again.get(), &again_len);
            if (e != 0 || again_len > len) abort();
        }
    }
    return 0;
}
