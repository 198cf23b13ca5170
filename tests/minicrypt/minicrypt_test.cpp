// Tests of the small cipher library: padding edge cases, known vectors, OpenSSL as the
// triple DES reference, file digests, rejected input, the ordinal table and random bytes.
#define OPENSSL_SUPPRESS_DEPRECATED  // DES_ecb3_encrypt is the reference for triple DES
#include "minicrypt/minicrypt.h"

#include <gcrypt.h>
#include <gtest/gtest.h>
#include <openssl/des.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Random(size_t n) {
    Bytes b(n);
    if (n) {
        EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
    }
    return b;
}

Bytes Hex(const char* hex) {
    Bytes b;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        b.push_back(std::stoi(std::string(hex + i, 2), nullptr, 16));
    return b;
}

// Both ciphers behind one signature; the DES key is key1 || key2.
struct Cipher {
    const char* name;
    int (*encrypt)(const unsigned char* key, const unsigned char* in, int n, unsigned char* out,
                   int* len);
    int (*decrypt)(const unsigned char* key, const unsigned char* in, int n, unsigned char* out,
                   int* len);
};

const Cipher kDes = {"Des",
                     [](const unsigned char* k, const unsigned char* in, int n, unsigned char* out,
                        int* len) { return KR_DES_ecb3_encrypt(k, k + 8, in, n, out, len); },
                     [](const unsigned char* k, const unsigned char* in, int n, unsigned char* out,
                        int* len) { return KR_DES_ecb3_decrypt(k, k + 8, in, n, out, len); }};
const Cipher kIdea = {"Idea", KR_IDEA_encrypt, KR_IDEA_decrypt};

void PrintTo(const Cipher& c, std::ostream* os) {
    *os << c.name;
}

class CipherTest : public ::testing::TestWithParam<Cipher> {
  protected:
    Bytes key = Random(16);
};

// Every length pads to the next multiple of 8 strictly above it; the last decrypted byte
// is p - 1 and decryption reports the original length (0 -> 8/7, 8 -> 16/7, 13 -> 16/2).
TEST_P(CipherTest, PaddingRoundTrip) {
    const Cipher& c = GetParam();
    for (int n : {0, 1, 7, 8, 13, 16, 1000}) {
        SCOPED_TRACE(n);
        Bytes plain = Random(n), enc(n + 8), dec(n + 8);
        int enc_len = -5, dec_len = -5;
        ASSERT_EQ(c.encrypt(key.data(), plain.data(), n, enc.data(), &enc_len), 0);
        EXPECT_EQ(enc_len, (n / 8 + 1) * 8);
        ASSERT_EQ(c.decrypt(key.data(), enc.data(), enc_len, dec.data(), &dec_len), 0);
        EXPECT_EQ(dec_len, n);
        EXPECT_EQ(dec[enc_len - 1], 7 - n % 8);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), dec.begin()));
    }
}

// Ciphertexts of a bad length, or whose last decrypted byte is above 7, are refused and
// leave the output and the length untouched; 7 is still accepted (empty plaintext).
TEST_P(CipherTest, RejectsBadCiphertext) {
    const Cipher& c = GetParam();
    Bytes out(32, 0xAA);
    int len = 1234;
    Bytes any = Random(32);
    for (int bad_len : {0, 5, 12, -8}) {
        EXPECT_EQ(c.decrypt(key.data(), any.data(), bad_len, out.data(), &len), -1) << bad_len;
    }
    // The first block of a two-block ciphertext decrypts to the 8 plaintext bytes alone.
    for (int last : {7, 8, 200, 255}) {
        SCOPED_TRACE(last);
        Bytes plain = Random(8), enc(16);
        plain[7] = static_cast<unsigned char>(last);
        int enc_len = 0;
        ASSERT_EQ(c.encrypt(key.data(), plain.data(), 8, enc.data(), &enc_len), 0);
        int rc = c.decrypt(key.data(), enc.data(), 8, out.data(), &len);
        if (last == 7) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(len, 0);
            len = 1234;
            std::fill(out.begin(), out.end(), 0xAA);
        } else {
            EXPECT_EQ(rc, -1);
        }
    }
    EXPECT_EQ(len, 1234);
    EXPECT_EQ(out, Bytes(32, 0xAA));
    EXPECT_EQ(c.encrypt(key.data(), any.data(), -1, out.data(), &len), -1);
}

INSTANTIATE_TEST_SUITE_P(Minicrypt, CipherTest, ::testing::Values(kDes, kIdea),
                         [](const auto& info) { return std::string(info.param.name); });

// The published IDEA vector is the first CBC block under the zero initialisation vector;
// the padding block is chained on it (checked with libgcrypt's raw IDEA).
TEST(MinicryptIdea, PublishedVectorAndChaining) {
    Bytes key = Hex("00010002000300040005000600070008");
    Bytes plain = Hex("0000000100020003");
    Bytes out(16);
    int len = 0;
    ASSERT_EQ(KR_IDEA_encrypt(key.data(), plain.data(), 8, out.data(), &len), 0);
    ASSERT_EQ(len, 16);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), Hex("11FBED2B01986DE5"));

    gcry_cipher_hd_t h;
    ASSERT_EQ(gcry_cipher_open(&h, GCRY_CIPHER_IDEA, GCRY_CIPHER_MODE_ECB, 0), 0u);
    ASSERT_EQ(gcry_cipher_setkey(h, key.data(), 16), 0u);
    unsigned char pad[8];
    ASSERT_EQ(gcry_cipher_decrypt(h, pad, 8, out.data() + 8, 8), 0u);
    gcry_cipher_close(h);
    EXPECT_EQ(pad[7] ^ out[7], 7);
}

// Triple DES matches OpenSSL's DES_ecb3_encrypt (key1, key2, key1) block by block, both
// ways, on random keys and data.
TEST(MinicryptDes, MatchesOpenSslEcb3) {
    for (int round = 0; round < 20; ++round) {
        Bytes k = Random(16);
        DES_key_schedule s1, s2;
        DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(k.data()), &s1);
        DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(k.data() + 8), &s2);
        auto ref = [&](unsigned char* in, unsigned char* out, int enc) {
            DES_ecb3_encrypt(reinterpret_cast<const_DES_cblock*>(in),
                             reinterpret_cast<DES_cblock*>(out), &s1, &s2, &s1, enc);
        };
        const int n = 8 * round + round % 8;
        Bytes plain = Random(n), enc(n + 8);
        int len = 0;
        ASSERT_EQ(KR_DES_ecb3_encrypt(k.data(), k.data() + 8, plain.data(), n, enc.data(), &len),
                  0);
        Bytes expect(len);
        for (int off = 0; off < len; off += 8)
            ref(enc.data() + off, expect.data() + off, DES_DECRYPT);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), expect.begin())) << round;
        EXPECT_EQ(expect[len - 1], 7 - n % 8);

        // Reference ciphertext with pad byte 3 decrypts to all but the last four bytes.
        Bytes text = Random(len), refenc(len), dec(len);
        text[len - 1] = 3;
        for (int off = 0; off < len; off += 8)
            ref(text.data() + off, refenc.data() + off, DES_ENCRYPT);
        int plain_len = 0;
        ASSERT_EQ(
            KR_DES_ecb3_decrypt(k.data(), k.data() + 8, refenc.data(), len, dec.data(), &plain_len),
            0);
        EXPECT_EQ(plain_len, len - 4);
        EXPECT_EQ(dec, text);
    }
}

TEST(MinicryptHash, KnownDigestsAndBadType) {
    const auto* abc = reinterpret_cast<const unsigned char*>("abc");
    unsigned char d[20];
    int len = 0;
    ASSERT_EQ(KR_buffer_hash(1, abc, 3, d, &len), 0);
    EXPECT_EQ(Bytes(d, d + len), Hex("900150983cd24fb0d6963f7d28e17f72"));
    ASSERT_EQ(KR_buffer_hash(2, abc, 3, d, &len), 0);
    EXPECT_EQ(Bytes(d, d + len), Hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
    for (int type : {0, 3}) {
        len = 99;
        EXPECT_EQ(KR_buffer_hash(type, abc, 3, d, &len), -1);
        EXPECT_EQ(len, 99);
    }
}

class MinicryptFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/minicrypt_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        for (auto& f : files) unlink(f.c_str());
        rmdir(dir.c_str());
    }
    std::string Write(const Bytes& b) {
        std::string path = dir + "/f" + std::to_string(files.size());
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), b.size());
        files.push_back(path);
        return path;
    }
    std::string dir;
    std::vector<std::string> files;
};

// The file digest equals the buffer digest of the same bytes, around the 1024-byte pieces.
TEST_F(MinicryptFile, EqualsBufferHash) {
    for (size_t n : {0, 1023, 1024, 1025, 5000}) {
        Bytes data = Random(n);
        std::string path = Write(data);
        for (int type : {1, 2}) {
            unsigned char a[20], b[20];
            int alen = 0, blen = 0;
            ASSERT_EQ(KR_file_hash(type, path.c_str(), a, &alen), 0);
            ASSERT_EQ(KR_buffer_hash(type, data.data(), static_cast<int>(n), b, &blen), 0);
            EXPECT_EQ(Bytes(a, a + alen), Bytes(b, b + blen)) << n << " type " << type;
        }
    }
}

// A file that cannot be opened or read, or a bad type, fails and leaves the digest alone.
TEST_F(MinicryptFile, FailuresLeaveDigestUnchanged) {
    std::string existing = Write(Random(10));
    const std::string missing = dir + "/missing";
    struct Case {
        int type;
        const char* path;
    } cases[] = {
        {1, missing.c_str()}, {2, missing.c_str()}, {1, dir.c_str()}, {3, existing.c_str()}};
    for (const Case& c : cases) {
        unsigned char d[20];
        memset(d, 0x5A, sizeof d);
        int len = 77;
        EXPECT_EQ(KR_file_hash(c.type, c.path, d, &len), -1) << c.path;
        EXPECT_EQ(len, 77);
        EXPECT_EQ(Bytes(d, d + 20), Bytes(20, 0x5A));
    }
}

// Every ordinal resolves through the table of the loaded library to the export of its name.
TEST(MinicryptOrdinals, ResolveThroughLoadedLibrary) {
    const char* build = getenv("TARN_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    std::string path = std::string(build) + "/lib/libminicrypt.so";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const char* names[] = {"KR_DES_ecb3_encrypt", "KR_DES_ecb3_decrypt", "KR_IDEA_encrypt",
                           "KR_IDEA_decrypt",     "KR_buffer_hash",      "KR_file_hash",
                           "KR_random_gen"};
    auto* table = static_cast<const TarnOrdinal*>(dlsym(lib, "minicrypt_ordinals"));
    ASSERT_NE(table, nullptr);
    int rows = 0;
    while (table[rows].ordinal != 0) ++rows;
    EXPECT_EQ(rows, 7);
    for (int i = 0; i < 7; ++i) {
        int ordinal = 100 + 10 * i;
        auto fn = tarn::ResolveOrdinal(lib, "minicrypt_ordinals", ordinal, names[i]);
        ASSERT_NE(fn, nullptr) << ordinal;
        EXPECT_EQ(reinterpret_cast<void*>(fn), dlsym(lib, names[i])) << ordinal;
    }
    auto hash = reinterpret_cast<int (*)(int, const unsigned char*, int, unsigned char*, int*)>(
        tarn::ResolveOrdinal(lib, "minicrypt_ordinals", 140));
    unsigned char d[16];
    int len = 0;
    ASSERT_EQ(hash(1, reinterpret_cast<const unsigned char*>("abc"), 3, d, &len), 0);
    EXPECT_EQ(Bytes(d, d + len), Hex("900150983cd24fb0d6963f7d28e17f72"));
    dlclose(lib);
}

// Two threads draw at once; every draw succeeds and the streams differ.
TEST(MinicryptRandom, TwoThreadsAtOnce) {
    Bytes out[2];
    int failures[2] = {0, 0};
    auto draw = [&](int t) {
        out[t].resize(64 * 500);
        for (int i = 0; i < 500; ++i) failures[t] += KR_random_gen(64, out[t].data() + 64 * i) != 0;
    };
    std::thread a(draw, 0), b(draw, 1);
    a.join();
    b.join();
    EXPECT_EQ(failures[0] + failures[1], 0);
    EXPECT_NE(out[0], out[1]);
    EXPECT_NE(out[0], Bytes(out[0].size(), 0));
    unsigned char one = 0;
    EXPECT_EQ(KR_random_gen(0, &one), 0);
    EXPECT_EQ(KR_random_gen(-1, &one), -1);
}

}  // namespace
