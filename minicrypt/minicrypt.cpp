// Small cipher library: padding and calling conventions around OpenSSL (triple DES, MD5,
// SHA-1, random bytes) and libgcrypt (IDEA, which this platform's OpenSSL lacks).
#include "minicrypt/minicrypt.h"

#include <gcrypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <string.h>

#include <climits>
#include <memory>

namespace {

constexpr int kBlock = 8;
constexpr int kIdeaKeyLen = 16;
constexpr unsigned char kIdeaIv[kBlock] = {0, 0, 0, 0, 0, 0, 0, 0};
constexpr int kFilePiece = 1024;

// A heap work area that is wiped and freed when it goes out of scope.
struct WorkArea {
    explicit WorkArea(size_t n) : size(n), bytes(static_cast<unsigned char*>(OPENSSL_malloc(n))) {}
    ~WorkArea() { OPENSSL_clear_free(bytes, size); }
    WorkArea(const WorkArea&) = delete;
    WorkArea& operator=(const WorkArea&) = delete;
    size_t size;
    unsigned char* bytes;
};

using EvpCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using GcryHandle = std::unique_ptr<gcry_cipher_handle, decltype(&gcry_cipher_close)>;

// Pads the n input bytes and encrypts them block-wise with `run(in, out, len)`, which
// continues the cipher's state across calls. The whole blocks go straight from the input
// (in == out is allowed); the last, padded block is built on the stack.
template <class Run>
int PadEncrypt(Run run, const unsigned char* in, int n, unsigned char* out, int* out_len) {
    if (n < 0 || n > INT_MAX - kBlock || (n > 0 && !in) || !out || !out_len) return -1;
    const int whole = n - n % kBlock;
    const int rest = n - whole;
    unsigned char last[kBlock] = {0};
    if (rest > 0) memcpy(last, in + whole, rest);
    last[kBlock - 1] = static_cast<unsigned char>(kBlock - rest - 1);
    bool ok = (whole == 0 || run(in, out, whole)) && run(last, out + whole, kBlock);
    OPENSSL_cleanse(last, sizeof last);
    if (!ok) return -1;
    *out_len = whole + kBlock;
    return 0;
}

// Decrypts len bytes with `run` into a work area and copies them out only when the
// padding byte is valid, so a rejected text leaves the caller's buffers untouched.
template <class Run>
int UnpadDecrypt(Run run, const unsigned char* in, int len, unsigned char* out, int* plain_len) {
    if (len <= 0 || len % kBlock != 0 || !in || !out || !plain_len) return -1;
    WorkArea work(static_cast<size_t>(len));
    if (!work.bytes || !run(in, work.bytes, len)) return -1;
    const int pad = work.bytes[len - 1];
    if (pad >= kBlock) return -1;
    memcpy(out, work.bytes, len);
    *plain_len = len - pad - 1;
    return 0;
}

// Opens a two-key triple DES ECB context (key1, key2, key1) without padding; null on failure.
EvpCtx OpenDes(const unsigned char* key1, const unsigned char* key2, int enc) {
    EvpCtx ctx(nullptr, EVP_CIPHER_CTX_free);
    if (!key1 || !key2) return ctx;
    unsigned char key[2 * kBlock];
    memcpy(key, key1, kBlock);
    memcpy(key + kBlock, key2, kBlock);
    ctx.reset(EVP_CIPHER_CTX_new());
    bool ok = ctx &&
              EVP_CipherInit_ex(ctx.get(), EVP_des_ede_ecb(), nullptr, key, nullptr, enc) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1;
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) ctx.reset();
    return ctx;
}

// Runs whole blocks through an EVP context; true when all len bytes came out.
bool EvpRun(EVP_CIPHER_CTX* ctx, const unsigned char* in, unsigned char* out, int len) {
    int got = 0;
    return EVP_CipherUpdate(ctx, out, &got, in, len) == 1 && got == len;
}

// Initialises libgcrypt once per process (thread-safe static initialisation).
bool GcryptReady() {
    static const bool ready = gcry_check_version(GCRYPT_VERSION) != nullptr;
    return ready;
}

// Opens an IDEA CBC handle with the fixed initialisation vector; null on failure.
GcryHandle OpenIdea(const unsigned char* key) {
    GcryHandle h(nullptr, gcry_cipher_close);
    gcry_cipher_hd_t raw = nullptr;
    if (!key || !GcryptReady() ||
        gcry_cipher_open(&raw, GCRY_CIPHER_IDEA, GCRY_CIPHER_MODE_CBC, 0) != 0)
        return h;
    h.reset(raw);
    if (gcry_cipher_setkey(raw, key, kIdeaKeyLen) != 0 ||
        gcry_cipher_setiv(raw, kIdeaIv, kBlock) != 0)
        h.reset();
    return h;
}

// Digest of a type: 1 = MD5, 2 = SHA-1, else null.
const EVP_MD* DigestOf(int type) {
    switch (type) {
        case 1:
            return EVP_md5();
        case 2:
            return EVP_sha1();
        default:
            return nullptr;
    }
}

}  // namespace

extern "C" {

MINICRYPT_EXPORT int KR_DES_ecb3_encrypt(const unsigned char* key1, const unsigned char* key2,
                                         const unsigned char* in, int n, unsigned char* out,
                                         int* out_len) {
    EvpCtx ctx = OpenDes(key1, key2, 1);
    if (!ctx) return -1;
    auto run = [&](const unsigned char* i, unsigned char* o, int l) {
        return EvpRun(ctx.get(), i, o, l);
    };
    return PadEncrypt(run, in, n, out, out_len);
}

MINICRYPT_EXPORT int KR_DES_ecb3_decrypt(const unsigned char* key1, const unsigned char* key2,
                                         const unsigned char* in, int len, unsigned char* out,
                                         int* plain_len) {
    EvpCtx ctx = OpenDes(key1, key2, 0);
    if (!ctx) return -1;
    auto run = [&](const unsigned char* i, unsigned char* o, int l) {
        return EvpRun(ctx.get(), i, o, l);
    };
    return UnpadDecrypt(run, in, len, out, plain_len);
}

MINICRYPT_EXPORT int KR_IDEA_encrypt(const unsigned char* key, const unsigned char* in, int n,
                                     unsigned char* out, int* out_len) {
    GcryHandle h = OpenIdea(key);
    if (!h) return -1;
    auto run = [&](const unsigned char* i, unsigned char* o, int l) {
        return gcry_cipher_encrypt(h.get(), o, l, i, l) == 0;
    };
    return PadEncrypt(run, in, n, out, out_len);
}

MINICRYPT_EXPORT int KR_IDEA_decrypt(const unsigned char* key, const unsigned char* in, int len,
                                     unsigned char* out, int* plain_len) {
    GcryHandle h = OpenIdea(key);
    if (!h) return -1;
    auto run = [&](const unsigned char* i, unsigned char* o, int l) {
        return gcry_cipher_decrypt(h.get(), o, l, i, l) == 0;
    };
    return UnpadDecrypt(run, in, len, out, plain_len);
}

MINICRYPT_EXPORT int KR_buffer_hash(int type, const unsigned char* data, int len,
                                    unsigned char* digest, int* digest_len) {
    const EVP_MD* md = DigestOf(type);
    if (!md || len < 0 || (len > 0 && !data) || !digest || !digest_len) return -1;
    unsigned char result[EVP_MAX_MD_SIZE];
    unsigned int result_len = 0;
    if (EVP_Digest(data, static_cast<size_t>(len), result, &result_len, md, nullptr) != 1)
        return -1;
    memcpy(digest, result, result_len);
    *digest_len = static_cast<int>(result_len);
    return 0;
}

MINICRYPT_EXPORT int KR_file_hash(int type, const char* file_name, unsigned char* digest,
                                  int* digest_len) {
    const EVP_MD* md = DigestOf(type);
    if (!md || !file_name || !digest || !digest_len) return -1;
    std::unique_ptr<FILE, decltype(&fclose)> file(fopen(file_name, "rb"), fclose);
    if (!file) return -1;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return -1;
    unsigned char piece[kFilePiece];
    for (;;) {
        size_t got = fread(piece, 1, sizeof piece, file.get());
        if (got > 0 && EVP_DigestUpdate(ctx.get(), piece, got) != 1) return -1;
        if (got < sizeof piece) break;
    }
    // A failed read would otherwise pass off the digest of a prefix as the file's.
    if (ferror(file.get())) return -1;
    unsigned char result[EVP_MAX_MD_SIZE];
    unsigned int result_len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), result, &result_len) != 1) return -1;
    memcpy(digest, result, result_len);
    *digest_len = static_cast<int>(result_len);
    return 0;
}

MINICRYPT_EXPORT int KR_random_gen(int len, unsigned char* buf) {
    if (len < 0 || (len > 0 && !buf)) return -1;
    if (len == 0) return 0;
    return RAND_bytes(buf, len) == 1 ? 0 : -1;
}

#define MINICRYPT_ROW(ord, fn) \
    { ord, #fn, reinterpret_cast<void (*)(void)>(&fn) }

// Exported through its declaration in the header.
const TarnOrdinal minicrypt_ordinals[] = {
    MINICRYPT_ROW(100, KR_DES_ecb3_encrypt), MINICRYPT_ROW(110, KR_DES_ecb3_decrypt),
    MINICRYPT_ROW(120, KR_IDEA_encrypt),     MINICRYPT_ROW(130, KR_IDEA_decrypt),
    MINICRYPT_ROW(140, KR_buffer_hash),      MINICRYPT_ROW(150, KR_file_hash),
    MINICRYPT_ROW(160, KR_random_gen),       {0, nullptr, nullptr},
};

}  // extern "C"
