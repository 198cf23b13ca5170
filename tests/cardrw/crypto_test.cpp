// DES with the 768-byte schedule against the FIPS test vectors and OpenSSL, the DES MAC,
// and SHA-1.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/des.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "cardrw/cardrw.h"

namespace cardrw_test {
namespace {

using Block8 = std::array<unsigned char, 8>;

// Parses the 16 hex digits into the eight-byte block through the library's own CHexToBin.
Block8 Hex8(const char* hex) {
    Block8 b{};
    CHexToBin(b.data(), hex, 16);
    return b;
}

// Reference single-block ECB encryption; the unchecked key setup accepts any key bytes regardless
// of parity.
Block8 OpensslEncrypt(const Block8& key, const Block8& in) {
    DES_cblock k;
    memcpy(k, key.data(), 8);
    DES_key_schedule ks;
    DES_set_key_unchecked(&k, &ks);
    DES_cblock block, out;
    memcpy(block, in.data(), 8);
    DES_ecb_encrypt(&block, &out, &ks, DES_ENCRYPT);
    Block8 r;
    memcpy(r.data(), out, 8);
    return r;
}

struct DesVector {
    const char *key, *plain, *cipher;
};

class CardrwDesVector : public ::testing::TestWithParam<DesVector> {};

TEST_P(CardrwDesVector, EncryptsAndDecrypts) {
    const DesVector& v = GetParam();
    unsigned char schedule[768];
    Block8 key = Hex8(v.key), plain = Hex8(v.plain), want = Hex8(v.cipher), out, back;
    // The same schedule serves both directions, so decrypting the ciphertext must give back the
    // plaintext.
    DESsubkey(schedule, key.data());
    DESencrypt(schedule, out.data(), plain.data());
    EXPECT_EQ(out, want);
    DESdecrypt(schedule, back.data(), out.data());
    EXPECT_EQ(back, plain);
}

// FIPS 46 worked example, FIPS 81 sample, and known answers of the NBS validation tests.
INSTANTIATE_TEST_SUITE_P(
    CardrwFips, CardrwDesVector,
    ::testing::Values(DesVector{"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
                      DesVector{"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
                      DesVector{"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
                      DesVector{"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
                      DesVector{"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
                      DesVector{"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"}));

// The 768-byte schedule is 16 rounds of 48 bytes, each byte one subkey bit (0 or 1). Round 1 is at
// offset 0 and round 16 at 15 * 48 = 720.
TEST(CardrwDes, ScheduleHoldsOneBitPerByteRoundOneFirst) {
    unsigned char schedule[768];
    Block8 key = Hex8("133457799BBCDFF1");
    DESsubkey(schedule, key.data());
    // Round 1 key of the worked example: 000110 110000 001011 101111 111111 000111 000001 110010
    const std::string k1 = "000110110000001011101111111111000111000001110010";
    const std::string k16 = "110010110011110110001011000011100001011111110101";
    for (int i = 0; i < 48; ++i) {
        EXPECT_EQ(schedule[i], k1[i] - '0') << i;
        EXPECT_EQ(schedule[15 * 48 + i], k16[i] - '0') << i;
    }
    for (unsigned char b : schedule) EXPECT_LE(b, 1);
    // Parity bits take no part.
    unsigned char other[768];
    Block8 flipped = key;
    // Flipping the low bit of every key byte changes only the parity bits, so the schedule must
    // stay identical.
    for (auto& b : flipped) b ^= 0x01;
    DESsubkey(other, flipped.data());
    EXPECT_EQ(memcmp(schedule, other, sizeof schedule), 0);
}

// Input and output use the same pointer, so encryption and decryption must both work in place on
// 500 random key and block pairs.
TEST(CardrwDes, MatchesOpensslOnRandomKeysAndBlocksInPlace) {
    for (int i = 0; i < 500; ++i) {
        Block8 key, in;
        ASSERT_EQ(RAND_bytes(key.data(), 8), 1);
        ASSERT_EQ(RAND_bytes(in.data(), 8), 1);
        unsigned char schedule[768];
        DESsubkey(schedule, key.data());
        Block8 io = in;
        DESencrypt(schedule, io.data(), io.data());
        ASSERT_EQ(io, OpensslEncrypt(key, in)) << i;
        DESdecrypt(schedule, io.data(), io.data());
        ASSERT_EQ(io, in) << i;
    }
}

TEST(CardrwDes, MacOfEightAndNineBytes) {
    Block8 key = Hex8("0123456789ABCDEF");
    unsigned char schedule[768];
    DESsubkey(schedule, key.data());
    const unsigned char data[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    Block8 first = OpensslEncrypt(key, Block8{1, 2, 3, 4, 5, 6, 7, 8});

    Block8 mac8;
    DESmac(schedule, 8, data, mac8.data());
    EXPECT_EQ(mac8, first);  // one encipherment, no padding block

    // The ninth byte is followed by 0x80 and zeros; that padded block is XORed with the first
    // encipherment and enciphered again, chained MAC style.
    Block8 second = first;
    second[0] ^= 9;
    second[1] ^= 0x80;
    Block8 mac9;
    DESmac(schedule, 9, data, mac9.data());
    EXPECT_EQ(mac9, OpensslEncrypt(key, second));  // two encipherments

    Block8 mac0;
    mac0.fill(0xAA);
    // With length 0 the MAC is written as all zero bytes over the 0xAA fill.
    DESmac(schedule, 0, data, mac0.data());
    EXPECT_EQ(mac0, Block8{});
}

// The third argument is the number of digest bytes stored. Eight gives the digest's first eight
// bytes, and 64 still stores only 20, which the exactly sized vector would expose under ASan.
TEST(CardrwSha, AbcDigestAndTruncation) {
    unsigned char d[20];
    sha(3, reinterpret_cast<const unsigned char*>("abc"), 20, d);
    char hex[41];
    EXPECT_STREQ(BinToCHex(hex, d, 20), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    std::vector<unsigned char> eight(8);
    sha(3, reinterpret_cast<const unsigned char*>("abc"), 8, eight.data());
    EXPECT_EQ(memcmp(eight.data(), d, 8), 0);
    std::vector<unsigned char> exact(20);
    sha(3, reinterpret_cast<const unsigned char*>("abc"), 64, exact.data());  // stores 20 only
    EXPECT_EQ(memcmp(exact.data(), d, 20), 0);
}

}  // namespace
}  // namespace cardrw_test
