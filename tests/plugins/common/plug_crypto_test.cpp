// The RSAREF random generator, MD5 / SHA-1, DES ECB and the DES MAC.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "plugins/common/cdip_types.h"
#include "plugins/common/des.h"
#include "plugins/common/digest.h"
#include "plugins/common/rsaref_random.h"
#include "tests/plugins/common/plug_test_util.h"

using namespace cdip;
using plugtest::Bytes;
using plugtest::FromHex;
using plugtest::ToHex;

namespace {

// Reference MD5 from OpenSSL, so the expected generator output does not depend on the code under
// test.
Bytes OpenSslMd5(const Bytes& in) {
    Bytes out(16);
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_md5(), nullptr);
    return out;
}

// Adds b into a as 16-byte big-endian numbers, carry dropped.
void AddBe(Bytes& a, const Bytes& b) {
    // From byte 15 down, carry holds the byte sum plus the previous carry; the low 8 bits are
    // stored and the rest moves on, e.g. 0xFF + 0x01 stores 0x00 and carries 1, and the final
    // carry is dropped.
    unsigned carry = 0;
    for (int i = 15; i >= 0; --i) {
        carry += a[i] + b[i];
        a[i] = static_cast<unsigned char>(carry);
        carry >>= 8;
    }
}

TEST(PlugRandom, NeedsSixteenSeedBytesFirst) {
    RandomState r;
    RandomInit(&r);
    uint32_t needed = 0;
    // A fresh state asks for 16 seed bytes and refuses to generate until it has them.
    RandomGetBytesNeeded(&needed, &r);
    EXPECT_EQ(needed, 16u);
    unsigned char out[4] = {1, 2, 3, 4};
    EXPECT_EQ(RandomGenerateBytes(out, 4, &r), RSA_RE_NEED_RANDOM);
    unsigned char seed[10] = {0};
    // Ten bytes leave 6 needed; the next ten bring it to 0, not below, and generation then
    // succeeds.
    ASSERT_EQ(RandomUpdate(&r, seed, 10), 0);
    RandomGetBytesNeeded(&needed, &r);
    EXPECT_EQ(needed, 6u);
    ASSERT_EQ(RandomUpdate(&r, seed, 10), 0);
    RandomGetBytesNeeded(&needed, &r);
    EXPECT_EQ(needed, 0u);
    EXPECT_EQ(RandomGenerateBytes(out, 4, &r), 0);
    RandomFinal(&r);
}

// The output is MD5(state), MD5(state + 1), ... with state = sum of MD5(seed) digests.
TEST(PlugRandom, OutputBlocksAreDigestsOfTheCountingState) {
    // Two 16-byte seeds; the second is all 0xFF bytes.
    Bytes seed1(16, 0x31), seed2 = FromHex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
    Bytes state(16, 0);
    // The expected state is the sum of each seed's MD5, starting from zero.
    AddBe(state, OpenSslMd5(seed1));
    AddBe(state, OpenSslMd5(seed2));
    Bytes want;
    // Three 16-byte blocks cover the 48 bytes asked for below, and the state goes up by one after
    // each block.
    for (int b = 0; b < 3; ++b) {
        Bytes d = OpenSslMd5(state);
        want.insert(want.end(), d.begin(), d.end());
        Bytes one(16, 0);
        one[15] = 1;
        AddBe(state, one);
    }
    // Handed out in uneven pieces across block boundaries.
    RandomState r;
    RandomInit(&r);
    RandomUpdate(&r, seed1.data(), 16);
    RandomUpdate(&r, seed2.data(), 16);
    Bytes got(48);
    // Requests of 5, 20, 0 and 23 bytes: 25 crosses the first block boundary, the empty request
    // must succeed, and 48 ends at the third block, so unused bytes of a block carry over to the
    // next call.
    ASSERT_EQ(RandomGenerateBytes(got.data(), 5, &r), 0);
    ASSERT_EQ(RandomGenerateBytes(got.data() + 5, 20, &r), 0);
    ASSERT_EQ(RandomGenerateBytes(got.data() + 25, 0, &r), 0);
    ASSERT_EQ(RandomGenerateBytes(got.data() + 25, 23, &r), 0);
    EXPECT_EQ(ToHex(got.data(), 48), ToHex(want.data(), 48));
}

TEST(PlugDigest, Md5InPiecesAndSha1) {
    Md5Context ctx;
    ASSERT_EQ(Md5Init(&ctx), 0);
    // MD5 fed in two pieces must match the one-shot known digest of "abc".
    ASSERT_EQ(Md5Update(&ctx, reinterpret_cast<const uint8_t*>("a"), 1), 0);
    ASSERT_EQ(Md5Update(&ctx, reinterpret_cast<const uint8_t*>("bc"), 2), 0);
    uint8_t md5[16];
    ASSERT_EQ(Md5Final(md5, &ctx), 0);
    EXPECT_EQ(ToHex(md5, 16), "900150983CD24FB0D6963F7D28E17F72");
    uint8_t sha[20];
    ASSERT_EQ(Sha1(reinterpret_cast<const uint8_t*>("abc"), 3, sha), 0);
    EXPECT_EQ(ToHex(sha, 20), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

const Bytes kK1 = FromHex("0123456789ABCDEF");
const Bytes kK2 = FromHex("FEDCBA9876543210");

Bytes Ecb(const Bytes& key, const Bytes& in, int enc) {
    // The output is sized to the input rounded up to a multiple of 8, e.g. 11 bytes to 16, then
    // cut to DesEcb's returned count; a negative return gives an empty result.
    Bytes out((in.size() + 7) & ~size_t{7});
    int n = DesEcb(key.data(), static_cast<int>(key.size()), in.data(),
                   static_cast<uint32_t>(in.size()), out.data(), enc);
    if (n < 0) return {};
    out.resize(n);
    return out;
}

TEST(PlugDes, SingleDesKnownAnswerAndInverse) {
    Bytes pt = FromHex("4E6F772069732074");  // "Now is t"
    Bytes ct = Ecb(kK1, pt, 1);
    EXPECT_EQ(ToHex(ct.data(), ct.size()), "3FA40E8A984D4815");
    // Decrypting the known ciphertext with the same key gives the plaintext back.
    EXPECT_EQ(Ecb(kK1, ct, 0), pt);
}

TEST(PlugDes, PartialBlockIsPaddedWith80) {
    Bytes in = FromHex("0102030405060708AABBCC");
    Bytes padded = FromHex("0102030405060708AABBCC8000000000");
    // 11 bytes encrypt the same as the same bytes with 0x80 and zeros out to 16, so DesEcb pads a
    // partial block that way.
    EXPECT_EQ(Ecb(kK1, in, 1), Ecb(kK1, padded, 1));
    // Empty input gives empty output, with no padding block added.
    EXPECT_EQ(Ecb(kK1, Bytes(), 1).size(), 0u);
    Bytes key16 = kK1;
    key16.insert(key16.end(), kK2.begin(), kK2.end());
    EXPECT_EQ(Ecb(key16, in, 1), Ecb(key16, padded, 1));
}

TEST(PlugDes, TwoKeyTripleDesIsEncryptDecryptEncrypt) {
    Bytes key16 = kK1;
    key16.insert(key16.end(), kK2.begin(), kK2.end());
    Bytes pt = FromHex("00112233445566778899AABBCCDDEEFF");
    // The expected value is built by hand as encrypt with K1, decrypt with K2, encrypt with K1.
    Bytes want = Ecb(kK1, Ecb(kK2, Ecb(kK1, pt, 1), 0), 1);
    EXPECT_EQ(Ecb(key16, pt, 1), want);
    EXPECT_EQ(Ecb(key16, want, 0), pt);
    // K1 = K2 is single DES.
    Bytes same = kK1;
    same.insert(same.end(), kK1.begin(), kK1.end());
    // With K1 equal to K2 the middle decrypt undoes the first encrypt, leaving one single-DES
    // encrypt.
    EXPECT_EQ(Ecb(same, pt, 1), Ecb(kK1, pt, 1));
    unsigned char out[8];
    // A 24-byte key is refused with -1.
    EXPECT_EQ(DesEcb(kK1.data(), 24, pt.data(), 8, out, 1), -1);
}

// The MAC built from single-DES steps by hand.
Bytes ManualMac(const Bytes& key, const Bytes& iv, Bytes data) {
    // 0x80 is always added, so data that is already a multiple of 8, even empty, gains a whole
    // padding block: 8 bytes become 16.
    data.push_back(0x80);
    while (data.size() % 8) data.push_back(0);
    Bytes k1(key.begin(), key.begin() + 8);
    Bytes chain = iv;
    // Each 8-byte block is XORed into the chain, which is then encrypted with K1.
    for (size_t i = 0; i < data.size(); i += 8) {
        for (int j = 0; j < 8; ++j) chain[j] ^= data[i + j];
        chain = Ecb(k1, chain, 1);
    }
    // Only a 16-byte key gets the last step: decrypt with K2, then encrypt with K1.
    if (key.size() == 16) {
        Bytes k2(key.begin() + 8, key.end());
        chain = Ecb(k1, Ecb(k2, chain, 0), 1);
    }
    return chain;
}

TEST(PlugDes, MacPadsAlwaysAndFinishesWithK2) {
    Bytes key16 = kK1;
    key16.insert(key16.end(), kK2.begin(), kK2.end());
    Bytes iv = FromHex("1122334455667788");
    // Lengths 0, 8 and 16 need a full padding block, 5 and 21 a partial one, each tried with an
    // 8-byte and a 16-byte key.
    for (size_t len : {0u, 5u, 8u, 16u, 21u}) {
        Bytes data(len);
        for (size_t i = 0; i < len; ++i) data[i] = static_cast<unsigned char>(i * 7 + 1);
        for (const Bytes& key : {kK1, key16}) {
            uint8_t mac[8];
            ASSERT_EQ(DesMac(key.data(), static_cast<int>(key.size()), iv.data(), data.data(),
                             static_cast<uint32_t>(len), mac),
                      0);
            EXPECT_EQ(Bytes(mac, mac + 8), ManualMac(key, iv, data)) << len << "/" << key.size();
        }
    }
}

}  // namespace
