// FAC public-key scheme: key sizes and layouts, ciphertext and signature lengths, and round
// trips of encryption and signing over many random keys and messages.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include "cardrw/cardrw.h"

namespace cardrw_test {
namespace {

using Bytes = std::vector<unsigned char>;

// Buffer sizes match the lengths CreateKey reports: 300 bytes for the private key and 230 for the
// public key.
struct KeyPair {
    Bytes priv = Bytes(300), pub = Bytes(230);
};

// CreateKey returns 1 and writes each key's length through the two int pointers.
KeyPair MakeKeys(const char* seed = "cardrw test seed") {
    KeyPair k;
    int pl = 0, ql = 0;
    EXPECT_EQ(CreateKey(seed, &pl, k.priv.data(), &ql, k.pub.data()), 1);
    EXPECT_EQ(pl, 300);
    EXPECT_EQ(ql, 230);
    return k;
}

Bytes RandomBytes(size_t n) {
    Bytes b(n);
    if (n) {
        EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
    }
    return b;
}

// Turns two random bytes into 1..max; for example 0x01 0x90 is 400, and 400 % 400 + 1 gives 1.
size_t RandomLength(size_t max) {
    unsigned char r[2];
    EXPECT_EQ(RAND_bytes(r, 2), 1);
    return 1 + (r[0] << 8 | r[1]) % max;
}

// Both keys start with 8, the same leading byte that MessageRecoveryKeys sets to 65 in both keys
// together.
TEST(CardrwFac, KeyHeadersCarryTheSizes) {
    KeyPair k = MakeKeys();
    EXPECT_EQ(Bytes(k.priv.begin(), k.priv.begin() + 6), (Bytes{8, 5, 5, 5, 7, 2}));
    EXPECT_EQ(Bytes(k.pub.begin(), k.pub.begin() + 4), (Bytes{8, 10, 12, 2}));
}

// Two keys from one seed must differ, so CreateKey uses more than the seed.
TEST(CardrwFac, SameSeedStillGivesDifferentKeys) {
    KeyPair a = MakeKeys("same"), b = MakeKeys("same");
    EXPECT_NE(a.priv, b.priv);
    EXPECT_NE(a.pub, b.pub);
}

// Property: for every key and message, decryption inverts encryption (n + 11 bytes of
// ciphertext) and the signature (19 bytes) verifies, while another message does not.
TEST(CardrwFac, RoundTripsHoldOverManyKeysAndMessages) {
    // The first trial of each key uses a one-byte message as the smallest case. FACverify returns
    // 0 on a match and 0xFFFF when the message has changed.
    for (int key = 0; key < 150; ++key) {
        KeyPair k = MakeKeys();
        for (int trial = 0; trial < 4; ++trial) {
            const size_t n = trial == 0 ? 1 : RandomLength(400);
            Bytes msg = RandomBytes(n);
            Bytes cipher(n + 11), plain(n + 11);
            ASSERT_EQ(FACencrypt(k.pub.data(), static_cast<int>(n), msg.data(), cipher.data()),
                      static_cast<int>(n + 11));
            ASSERT_EQ(FACdecrypt(k.priv.data(), static_cast<int>(n + 11), cipher.data(), plain.data()),
                      static_cast<int>(n));
            ASSERT_EQ(Bytes(plain.begin(), plain.begin() + n), msg) << "key " << key;

            Bytes sig(19);
            ASSERT_EQ(FACsign(k.priv.data(), static_cast<int>(n), msg.data(), sig.data()), 19);
            ASSERT_EQ(FACverify(k.pub.data(), static_cast<int>(n), msg.data(), sig.data()), 0)
                << "key " << key;
            Bytes other = msg;
            // One bit is flipped in the middle byte; for n = 1 this is byte 0.
            other[other.size() / 2] ^= 0x01;
            ASSERT_EQ(FACverify(k.pub.data(), static_cast<int>(n), other.data(), sig.data()), 0xFFFF);
        }
    }
}

// Two encryptions of the same 20000 bytes give different ciphertexts, and each is 20011 bytes.
TEST(CardrwFac, EncryptionIsRandomisedAndLongMessagesRoundTrip) {
    KeyPair k = MakeKeys();
    Bytes msg = RandomBytes(20000);
    Bytes c1(msg.size() + 11), c2(msg.size() + 11), plain(msg.size());
    ASSERT_EQ(FACencrypt(k.pub.data(), 20000, msg.data(), c1.data()), 20011);
    ASSERT_EQ(FACencrypt(k.pub.data(), 20000, msg.data(), c2.data()), 20011);
    EXPECT_NE(c1, c2);
    ASSERT_EQ(FACdecrypt(k.priv.data(), 20011, c1.data(), plain.data()), 20000);
    EXPECT_EQ(plain, msg);
}

// With H above 64 the message itself is signed and the verifier recovers it.
TEST(CardrwFac, MessageRecoveryKeys) {
    for (int key = 0; key < 20; ++key) {
        KeyPair k = MakeKeys();
        // Setting the leading byte to 65 in both keys switches signing to the recovery form: the
        // signature is m + 11 bytes and verify writes out the m message bytes.
        k.priv[0] = k.pub[0] = 65;
        const size_t m = RandomLength(100);
        Bytes msg = RandomBytes(m);
        Bytes sig(m + 11), out(m + 11);
        ASSERT_EQ(FACsign(k.priv.data(), static_cast<int>(m), msg.data(), sig.data()),
                  static_cast<int>(m + 11));
        ASSERT_EQ(FACverify(k.pub.data(), static_cast<int>(m + 11), sig.data(), out.data()),
                  static_cast<int>(m));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + m), msg);
    }
}

// Every refusal returns 0xFFFF. An 11-byte ciphertext overhead makes 10 bytes too short to
// decrypt, and a leading byte of 30 falls in the undefined 21..64 range for both signing and
// encryption.
TEST(CardrwFac, BadLengthsAndKeysAreRefused) {
    KeyPair k = MakeKeys();
    unsigned char buf[64] = {0};
    EXPECT_EQ(FACencrypt(k.pub.data(), 0, buf, buf), 0xFFFF);
    EXPECT_EQ(FACencrypt(k.pub.data(), 65535, buf, buf), 0xFFFF);  // result would not fit
    EXPECT_EQ(FACdecrypt(k.priv.data(), 10, buf, buf), 0xFFFF);    // shorter than the delay
    EXPECT_EQ(FACsign(k.priv.data(), 0, buf, buf), 0xFFFF);
    KeyPair odd = k;
    odd.priv[0] = odd.pub[0] = 30;  // digest lengths 21..64 are not defined
    EXPECT_EQ(FACsign(odd.priv.data(), 4, buf, buf), 0xFFFF);
    EXPECT_EQ(FACencrypt(odd.pub.data(), 4, buf, buf), 0xFFFF);
}

}  // namespace
}  // namespace cardrw_test
