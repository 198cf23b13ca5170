// RSA on the cards through vmcsp: raw results agree with OpenSSL for stored keys, keys
// carried in the command and the host key; PKCS #1 forms interoperate with OpenSSL and
// report each padding fault with its own code.
#include <string.h>

#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "sim/vmrtl/vmrtl.h"
#include "tests/cardlibs/vmcsp/vmcsp_fixture.h"

namespace vmcsp_test {
namespace {

// Deleter that lets Key free an OpenSSL key with EVP_PKEY_free when it goes out of scope.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The parameter is the key size in bits, 1024 or 2048.
class VmcspRsaTest : public VmcspFixture, public ::testing::WithParamInterface<int> {
  protected:
    // Opens two cards, makes an OpenSSL key, converts it into the vmcsp public and private records
    // and stores the pair in slot 1; each parameterised test calls this first.
    void SetUpKey() {
        Open(2);
        key_.reset(MakeRsaKey(GetParam()));
        ASSERT_TRUE(key_);
        ToRecords(key_.get(), &pub_, &priv_);
        ASSERT_EQ(VMCSP_PutRSAKeyPair(s_, 1, &priv_, GetParam()), 0);
    }
    // Calls a public-key entry point, always passing pub_, whether or not the index selects a
    // stored key; the output is as long as the input, and len must say so.
    Bytes Run(int (*fn)(VMCSP_HANDLE, int, const VmcspRsaPublicKey*, const unsigned char*, int,
                        unsigned char*, int*),
              int index, const Bytes& in) {
        Bytes out(in.size());
        int len = 0;
        int rc = fn(s_, index, &pub_, in.data(), static_cast<int>(in.size()), out.data(), &len);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(len, static_cast<int>(in.size()));
        return out;
    }
    // Same as Run, for the private-key entry points, passing priv_.
    Bytes RunPriv(int (*fn)(VMCSP_HANDLE, int, const VmcspRsaPrivateKey*, const unsigned char*,
                            int, unsigned char*, int*),
                  int index, const Bytes& in) {
        Bytes out(in.size());
        int len = 0;
        int rc = fn(s_, index, &priv_, in.data(), static_cast<int>(in.size()), out.data(), &len);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(len, static_cast<int>(in.size()));
        return out;
    }
    // The OpenSSL key the records below were made from; it gives the expected results.
    Key key_;
    VmcspRsaPublicKey pub_;
    VmcspRsaPrivateKey priv_;
};

TEST_P(VmcspRsaTest, RawResultsAgreeWithOpenSsl) {
    SetUpKey();
    // An input below the modulus, together with the raw public and private results OpenSSL gives
    // for it.
    Bytes in = BlockBelowModulus(key_.get());
    Bytes want_pub = OsslRaw(key_.get(), false, in);
    Bytes want_priv = OsslRaw(key_.get(), true, in);
    ASSERT_FALSE(want_pub.empty());
    ASSERT_FALSE(want_priv.empty());
    EXPECT_EQ(Run(VMCSP_RSAPublicRaw, 1, in), want_pub);         // stored key
    EXPECT_EQ(Run(VMCSP_RSAPublicRaw, 0, in), want_pub);         // key in the command
    EXPECT_EQ(Run(VMCSP_RSAPublicRaw, 6, in), want_pub);         // host index: as index 0
    EXPECT_EQ(Run(VMCSP_RSAPublicKeyDecrypt, 1, in), want_pub);  // the other names
    EXPECT_EQ(RunPriv(VMCSP_RSAPrivateRaw, 1, in), want_priv);
    EXPECT_EQ(RunPriv(VMCSP_RSAPrivateRaw, 0, in), want_priv);
    EXPECT_EQ(RunPriv(VMCSP_CRSAPrivateRaw, 6, in), want_priv);
    EXPECT_EQ(RunPriv(VMCSP_RSAPrivateKeyEncrypt, 1, in), want_priv);
    EXPECT_EQ(RunPriv(VMCSP_CRSAPrivateKeyDecrypt, 6, in), want_priv);

    // Input not below the modulus: the card refuses and nothing is written.
    Bytes n(pub_.modulus + 256 - GetParam() / 8, pub_.modulus + 256);
    // The output is filled with 0xEE and len is set to -1, so any write by the failing call shows.
    Bytes out(n.size(), 0xEE);
    int len = -1;
    EXPECT_EQ(VMCSP_RSAPublicRaw(s_, 1, nullptr, n.data(), static_cast<int>(n.size()), out.data(),
                                 &len),
              VMRTL_SW_CRYPTO);
    EXPECT_EQ(out, Bytes(n.size(), 0xEE));
    EXPECT_EQ(len, -1);
}

TEST_P(VmcspRsaTest, Pkcs1FormsInteroperateWithOpenSsl) {
    SetUpKey();
    // k is the modulus length in bytes; k - 11 bytes of data leave exactly 8 padding bytes, the
    // least PKCS #1 allows.
    const int k = GetParam() / 8;
    Bytes data = Pattern(k - 11, 5);
    Bytes out(k);
    int len = 0;

    // Block type 2 under the public key: OpenSSL deciphers; padding is random and nonzero.
    ASSERT_EQ(VMCSP_RSAPublicKeyPkcs1Encrypt(s_, 1, nullptr, data.data(), k - 11, out.data(), &len), 0);
    ASSERT_EQ(len, k);
    // OpenSSL's raw private operation undoes the card's encryption and exposes the whole block: 00
    // 02, 8 nonzero bytes, a 00 separator, then the data.
    Bytes block = OsslRaw(key_.get(), true, out);
    ASSERT_EQ(block.size(), static_cast<size_t>(k));
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[1], 2);
    for (int i = 2; i < 10; ++i) EXPECT_NE(block[i], 0);
    EXPECT_EQ(block[10], 0);
    EXPECT_EQ(Bytes(block.begin() + 11, block.end()), data);
    Bytes again(k);
    // The same data with the key given in the command gives a different ciphertext, because the
    // padding is random.
    ASSERT_EQ(VMCSP_RSAPublicKeyPkcs1Encrypt(s_, 0, &pub_, data.data(), k - 11, again.data(), &len), 0);
    EXPECT_NE(again, out);
    // k - 10 bytes would leave only 7 padding bytes and is refused.
    EXPECT_EQ(VMCSP_RSAPublicKeyPkcs1Encrypt(s_, 1, nullptr, data.data(), k - 10, out.data(), &len),
              VMCSP_ERR_PKCS_TOO_LONG);

    // OpenSSL enciphers with PKCS #1; the card's private key and the host key decipher.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    Bytes msg = Pattern(20, 8), ct(k);
    size_t ctlen = ct.size();
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, ct.data(), &ctlen, msg.data(), msg.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    ASSERT_EQ(VMCSP_RSAPrivateKeyPkcs1Decrypt(s_, 1, nullptr, ct.data(), k, out.data(), &len), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), msg);
    // Host index 6, with the private record passed in the call, gives the same message.
    ASSERT_EQ(VMCSP_CRSAPrivateKeyPkcs1Decrypt(s_, 6, &priv_, ct.data(), k, out.data(), &len), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), msg);

    // Block type 1 under the private key: OpenSSL recovers it with the public key.
    ASSERT_EQ(VMCSP_RSAPrivateKeyPkcs1Encrypt(s_, 1, nullptr, msg.data(), 20, out.data(), &len), 0);
    ctx = EVP_PKEY_CTX_new(key_.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    Bytes rec(k);
    size_t reclen = rec.size();
    ASSERT_EQ(EVP_PKEY_verify_recover(ctx, rec.data(), &reclen, out.data(), k), 1);
    EVP_PKEY_CTX_free(ctx);
    EXPECT_EQ(Bytes(rec.begin(), rec.begin() + reclen), msg);
    Bytes host(k);
    ASSERT_EQ(VMCSP_CRSAPrivateKeyPkcs1Encrypt(s_, 6, &priv_, msg.data(), 20, host.data(), &len), 0);
    EXPECT_EQ(host, out);  // block type 1 is deterministic

    // The public-key decipher takes it back.
    Bytes plain(k);
    // The public-key decipher, with the key in the command, recovers the 20-byte message.
    ASSERT_EQ(VMCSP_RSAPublicKeyPkcs1Decrypt(s_, 0, &pub_, out.data(), k, plain.data(), &len), 0);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + len), msg);
}

INSTANTIATE_TEST_SUITE_P(Vmcsp, VmcspRsaTest, ::testing::Values(1024, 2048));

class VmcspRsa : public VmcspFixture {};

TEST_F(VmcspRsa, KeysMadeByTheCardWorkWithOpenSsl) {
    Open(1);
    VmcspRsaPublicKey pub;
    VmcspRsaPrivateKey priv;
    // Index 0 returns both records and stores nothing.
    ASSERT_EQ(VMCSP_GenerateRSAKeyPair(s_, 0, 1024, kE, 3, &pub, &priv), 0);
    EXPECT_EQ(pub.bits, 1024u);
    // The exponent is right-aligned in a 256-byte field; bytes 253 and 255 are checked to be 1.
    EXPECT_EQ(pub.exponent[255], 1);
    EXPECT_EQ(pub.exponent[253], 1);
    // The private record, turned back into an OpenSSL key, must pass EVP_PKEY_check.
    Key key(FromPrivateRecord(priv));
    ASSERT_TRUE(key);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    EXPECT_EQ(EVP_PKEY_check(ctx), 1);
    EVP_PKEY_CTX_free(ctx);
    Bytes in = BlockBelowModulus(key.get()), out(128);
    int len = 0;
    ASSERT_EQ(VMCSP_RSAPublicRaw(s_, 0, &pub, in.data(), 128, out.data(), &len), 0);
    EXPECT_EQ(out, OsslRaw(key.get(), false, in));
    EXPECT_EQ(memcmp(pub.modulus, priv.modulus, 256), 0);
    int flag = -1;  // index 0 stores nothing
    // No slot received a key from the index 0 generation.
    for (int i : {1, 2, 3, 4, 5}) {
        ASSERT_EQ(VMCSP_GetRsaKeyFlag(s_, i, &flag), 0);
        EXPECT_EQ(flag, 0);
    }

    const uint8_t e3[] = {3};
    // Host index 6 with exponent 3 goes through the CRSA generator.
    ASSERT_EQ(VMCSP_GenerateCRSAKeyPair(s_, 6, 1024, e3, 1, &pub, &priv), 0);
    EXPECT_EQ(pub.exponent[255], 3);
    Key host(FromPrivateRecord(priv));
    ASSERT_TRUE(host);
    in = BlockBelowModulus(host.get());
    ASSERT_EQ(VMCSP_CRSAPrivateRaw(s_, 6, &priv, in.data(), 128, out.data(), &len), 0);
    EXPECT_EQ(out, OsslRaw(host.get(), true, in));

    // Each generator accepts only its own indices, 1536 bits is refused, and index 0 with no place
    // for the private record is refused.
    EXPECT_EQ(VMCSP_GenerateRSAKeyPair(s_, 6, 1024, kE, 3, &pub, &priv), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_GenerateCRSAKeyPair(s_, 0, 1024, kE, 3, &pub, &priv), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_GenerateRSAKeyPair(s_, 1, 1536, kE, 3, &pub, nullptr), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_GenerateRSAKeyPair(s_, 0, 1024, kE, 3, &pub, nullptr), VMCSP_ERR_PARAM);
}

TEST_F(VmcspRsa, RawArgumentChecks) {
    Open(1);
    Key key(MakeRsaKey(1024));
    VmcspRsaPublicKey pub;
    VmcspRsaPrivateKey priv;
    ToRecords(key.get(), &pub, &priv);
    Bytes in(256, 1), out(256);
    int len;
    ClearTrace();
    // For a 1024-bit key only 128-byte input is accepted; 127 and 256 bytes, index 0 with no key,
    // index 101, index 6 through the non-host call, a stored index through the CRSA call and 256
    // bytes to CRSA are all refused.
    EXPECT_EQ(VMCSP_RSAPublicRaw(s_, 0, &pub, in.data(), 127, out.data(), &len), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_RSAPublicRaw(s_, 0, &pub, in.data(), 256, out.data(), &len), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_RSAPublicRaw(s_, 0, nullptr, in.data(), 128, out.data(), &len), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_RSAPublicRaw(s_, 101, nullptr, in.data(), 128, out.data(), &len), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_RSAPrivateRaw(s_, 6, &priv, in.data(), 128, out.data(), &len), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_CRSAPrivateRaw(s_, 1, &priv, in.data(), 128, out.data(), &len), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_CRSAPrivateRaw(s_, 6, &priv, in.data(), 256, out.data(), &len), VMCSP_ERR_PARAM);
    // All of these were refused before any command went to a card.
    EXPECT_TRUE(Trace().empty());
    // A stored slot that is empty: the card says so.
    in[0] = 0;
    EXPECT_EQ(VMCSP_RSAPrivateRaw(s_, 2, nullptr, in.data(), 128, out.data(), &len), VMRTL_SW_NO_KEY);
}

// A block of modulus length k built by a case, then the code the unpadding gives.
struct PadCase {
    const char* name;
    bool public_decrypt;  // else private-key decipher (block type 2 expected)
    // The status the unpadding call must return.
    int result;
    // The data length expected when result is 0; a negative value is added to k - 3, as the test
    // computes it.
    int data_len;         // on success
    // Builds the k-byte padded block for the case.
    Bytes (*make)(int k);
};
void PrintTo(const PadCase& c, std::ostream* os) { *os << c.name; }

// Block type 1 layout: 00 01, pad bytes of 0xFF, a 00 separator at index 2 + pad, then 0x44 bytes
// to the end; with pad 8 the data is k - 11 bytes.
Bytes Bt1(int k, int pad) {
    Bytes b(k, 0x44);
    b[0] = 0;
    b[1] = 1;
    for (int i = 0; i < pad; ++i) b[2 + i] = 0xFF;
    b[2 + pad] = 0;
    return b;
}

// Type1Good puts the separator in the last byte, so the data is empty. Type0Good has count 5 at
// byte 2 followed by zeros, so with k = 128 the data is 128 - 3 - 5 = 120 bytes.
// Type0CountTooLarge gives 255, more than k - 3.
const PadCase kPadCases[] = {
    {"FirstByteNotZero", true, VMCSP_ERR_PKCS_FIRST_BYTE, 0,
     [](int k) { Bytes b = Bt1(k, 8); b[0] = 1; return b; }},
    {"BlockType2ForPublicDecipher", true, VMCSP_ERR_PKCS_BLOCK_TYPE, 0,
     [](int k) { Bytes b = Bt1(k, 8); b[1] = 2; return b; }},
    {"BlockType3", true, VMCSP_ERR_PKCS_BLOCK_TYPE, 0,
     [](int k) { Bytes b = Bt1(k, 8); b[1] = 3; return b; }},
    {"Type1PaddingNotFF", true, VMCSP_ERR_PKCS_PADDING, 0,
     [](int k) { Bytes b = Bt1(k, 8); b[5] = 0xFE; return b; }},
    {"Type1ShortPadding", true, VMCSP_ERR_PKCS_PADDING, 0, [](int k) { return Bt1(k, 7); }},
    {"Type1NoSeparator", true, VMCSP_ERR_PKCS_SEPARATOR, 0,
     [](int k) { Bytes b(k, 0xFF); b[0] = 0; b[1] = 1; return b; }},
    {"Type1Good", true, 0, 0, [](int k) { return Bt1(k, k - 3); }},
    {"Type0Good", true, 0, -5,
     [](int k) { Bytes b(k, 0x33); b[0] = 0; b[1] = 0; b[2] = 5; for (int i = 3; i < 8; ++i) b[i] = 0; return b; }},
    {"Type0PaddingNotZero", true, VMCSP_ERR_PKCS_TYPE0, 0,
     [](int k) { Bytes b(k, 0); b[2] = 5; b[6] = 9; return b; }},
    {"Type0CountTooLarge", true, VMCSP_ERR_PKCS_LENGTH, 0,
     [](int k) { Bytes b(k, 0); b[2] = 0xFF; return b; }},
    {"Type1ForPrivateDecipher", false, VMCSP_ERR_PKCS_BLOCK_TYPE, 0, [](int k) { return Bt1(k, 8); }},
    {"Type2ShortPadding", false, VMCSP_ERR_PKCS_PADDING, 0,
     [](int k) { Bytes b = Bt1(k, 8); b[1] = 2; b[5] = 0; return b; }},
    {"Type2NoSeparator", false, VMCSP_ERR_PKCS_SEPARATOR, 0,
     [](int k) { Bytes b(k, 0x17); b[0] = 0; b[1] = 2; return b; }},
};

class VmcspPkcs1Test : public VmcspFixture, public ::testing::WithParamInterface<PadCase> {};

TEST_P(VmcspPkcs1Test, BadBlocksGiveTheirCodes) {
    const PadCase& c = GetParam();
    Open(1);
    // Static, so the first case makes the key and every later case reuses it.
    static EVP_PKEY* key = MakeRsaKey(1024);  // one key for the whole table
    VmcspRsaPublicKey pub;
    VmcspRsaPrivateKey priv;
    ToRecords(key, &pub, &priv);
    const int k = 128;
    Bytes block = c.make(k);
    // Encipher the block the other way round so the vmcsp call sees it after its raw step.
    Bytes in = OsslRaw(key, c.public_decrypt, block);
    ASSERT_EQ(in.size(), static_cast<size_t>(k));
    Bytes out(k, 0xEE);
    int len = -1;
    int rc = c.public_decrypt
                 ? VMCSP_RSAPublicKeyPkcs1Decrypt(s_, 0, &pub, in.data(), k, out.data(), &len)
                 : VMCSP_RSAPrivateKeyPkcs1Decrypt(s_, 0, &priv, in.data(), k, out.data(), &len);
    EXPECT_EQ(rc, c.result);
    if (c.result == 0) {
        // Example: Type0Good with k = 128 expects len 120 and the last 120 bytes of the block.
        int want = c.data_len < 0 ? k - 3 + c.data_len : c.data_len;
        EXPECT_EQ(len, want);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + len), Bytes(block.end() - want, block.end()));
    } else {
        // On failure, neither len nor the output may be touched.
        EXPECT_EQ(len, -1);
        EXPECT_EQ(out, Bytes(k, 0xEE));
    }
}

INSTANTIATE_TEST_SUITE_P(Vmcsp, VmcspPkcs1Test, ::testing::ValuesIn(kPadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VmcspRsa, Pkcs1LengthMustMatchTheStoredKey) {
    Open(1);
    VmcspRsaPublicKey pub;
    // A stored 2048-bit key in slot 3, so its inputs must be 256 bytes; a 128-byte input gives
    // VMCSP_ERR_PKCS_LENGTH.
    ASSERT_EQ(VMCSP_GenerateRSAKeyPair(s_, 3, 2048, kE, 3, &pub, nullptr), 0);
    Bytes in(256, 0), out(256);
    int len;
    EXPECT_EQ(VMCSP_RSAPublicKeyPkcs1Decrypt(s_, 3, nullptr, in.data(), 128, out.data(), &len),
              VMCSP_ERR_PKCS_LENGTH);
    // 245 = 256 - 11 is the longest data that fits; 246 is refused.
    EXPECT_EQ(VMCSP_RSAPublicKeyPkcs1Encrypt(s_, 3, nullptr, in.data(), 245, out.data(), &len), 0);
    EXPECT_EQ(len, 256);
    EXPECT_EQ(VMCSP_RSAPublicKeyPkcs1Encrypt(s_, 3, nullptr, in.data(), 246, out.data(), &len),
              VMCSP_ERR_PKCS_TOO_LONG);
}

}  // namespace
}  // namespace vmcsp_test
