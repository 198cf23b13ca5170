// RSA on the RSAREF records: raw operations against OpenSSL on the same key, the input
// and record checks, and key generation that OpenSSL accepts as valid.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>

#include <memory>
#include <thread>

#include "plugins/common/rsa.h"
#include "plugins/common/rsa_keys.h"
#include "plugins/common/soft_ops.h"
#include "tests/plugins/common/plug_test_util.h"

using namespace cdip;
using plugtest::Bytes;

namespace {

// Owns one public and one private record. The records are value-initialised, so bytes beyond the
// key start at zero, which the whole-array memcmp checks further down rely on.
struct KeyPair {
    std::unique_ptr<RsaPublicKeyRecord> pub{new RsaPublicKeyRecord()};
    std::unique_ptr<RsaPrivateKeyRecord> pri{new RsaPrivateKeyRecord()};
};

// Records read from an OpenSSL key through its PKCS #1 encodings.
bool RecordsOf(EVP_PKEY* pkey, KeyPair* kp) {
    // Both PKCS #1 DER encodings are parsed. The && means the public record is not parsed when the
    // private one fails, and the result is true only when both parsers return 0.
    Bytes pri = plugtest::PrivateDer(pkey), pub = plugtest::PublicDer(pkey);
    return DerToPrivateRecord(pri.data(), static_cast<uint32_t>(pri.size()), kp->pri.get()) == 0 &&
           DerToPublicRecord(pub.data(), static_cast<uint32_t>(pub.size()), kp->pub.get()) == 0;
}

// An input block below the modulus: random bytes with the top byte cleared.
Bytes RandomBlock(size_t k) {
    // A k-byte modulus of full length has a nonzero top byte, so clearing the block's top byte
    // keeps the block numerically below it.
    Bytes b(k);
    RAND_bytes(b.data(), static_cast<int>(k));
    b[0] = 0;
    return b;
}

// One 1024-bit key and its records are shared by every test of the suite, so key generation runs
// once. Tests that change a record work on copies.
class PlugRsaRaw : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        pkey_ = EVP_RSA_gen(1024);
        kp_ = new KeyPair;
        ASSERT_TRUE(RecordsOf(pkey_, kp_));
    }
    static void TearDownTestSuite() {
        EVP_PKEY_free(pkey_);
        delete kp_;
    }
    static EVP_PKEY* pkey_;
    static KeyPair* kp_;
};
EVP_PKEY* PlugRsaRaw::pkey_ = nullptr;
KeyPair* PlugRsaRaw::kp_ = nullptr;

// Each of eight random blocks checks both directions. The public operation must match OpenSSL's
// raw public result and be undone by the private one. The private operation must match OpenSSL's
// raw private result and be undone by the public one. The output length is always 128.
TEST_F(PlugRsaRaw, AgreesWithOpenSslAndInverts) {
    for (int i = 0; i < 8; ++i) {
        Bytes m = RandomBlock(128);
        Bytes c(128), back(128);
        uint32_t n = 0;
        ASSERT_EQ(RsaPublicRaw(c.data(), &n, m.data(), 128, kp_->pub.get()), 0);
        EXPECT_EQ(n, 128u);
        EXPECT_EQ(c, plugtest::OpenSslRaw(pkey_, m, false));
        ASSERT_EQ(RsaPrivateRaw(back.data(), &n, c.data(), 128, kp_->pri.get()), 0);
        EXPECT_EQ(n, 128u);
        EXPECT_EQ(back, m);
        // Signing direction: private first, then public; and OpenSSL's private result.
        Bytes s(128);
        ASSERT_EQ(RsaPrivateRaw(s.data(), &n, m.data(), 128, kp_->pri.get()), 0);
        EXPECT_EQ(s, plugtest::OpenSslRaw(pkey_, m, true));
        ASSERT_EQ(RsaPublicRaw(back.data(), &n, s.data(), 128, kp_->pub.get()), 0);
        EXPECT_EQ(back, m);
    }
}

TEST_F(PlugRsaRaw, InputNotBelowModulusIsRefusedAndNothingWritten) {
    // The record keeps the modulus right-aligned in a 256-byte array, so bytes 128 to 255 hold the
    // 1024-bit value.
    Bytes mod(kp_->pub->modulus + 128, kp_->pub->modulus + 256);
    Bytes above = mod;
    above[127] += 1;  // the modulus is odd, so no carry
    Bytes ones(128, 0xFF);
    // Each of the three inputs is at least the modulus: equal to it, one above it, and all ones.
    for (const Bytes& in : {mod, above, ones}) {
        Bytes out(128, 0xAA);
        uint32_t n = 77;
        EXPECT_EQ(RsaPublicRaw(out.data(), &n, in.data(), 128, kp_->pub.get()), RSA_RE_DATA);
        EXPECT_EQ(RsaPrivateRaw(out.data(), &n, in.data(), 128, kp_->pri.get()), RSA_RE_DATA);
        // The output buffer and the length must keep their sentinel values, so a refused input
        // writes nothing at all.
        EXPECT_EQ(out, Bytes(128, 0xAA));
        EXPECT_EQ(n, 77u);
    }
}

TEST_F(PlugRsaRaw, RecordChecks) {
    Bytes in = RandomBlock(128), out(256);
    uint32_t n = 0;
    // The shared record is copied, so changing bits does not affect the other tests.
    RsaPublicKeyRecord pub = *kp_->pub;
    // Each of 0, 507 and 2049 is refused with RSA_RE_MODULUS_LEN.
    for (uint32_t bits : {0u, 507u, 2049u}) {
        pub.bits = bits;
        EXPECT_EQ(RsaPublicRaw(out.data(), &n, in.data(), 128, &pub), RSA_RE_MODULUS_LEN);
    }
    pub.bits = 512;  // a 1024-bit modulus does not fit 512 bits of output
    EXPECT_EQ(RsaPublicRaw(out.data(), &n, in.data(), 128, &pub), RSA_RE_MODULUS_LEN);

    // Each check starts from a fresh copy of the good record, so only one field is wrong at a
    // time.
    auto pri = std::make_unique<RsaPrivateKeyRecord>(*kp_->pri);
    memset(pri->prime[1], 0, RSA_MAX_PRIME_LEN);  // zero prime
    EXPECT_EQ(RsaPrivateRaw(out.data(), &n, in.data(), 128, pri.get()), RSA_RE_PRIVATE_KEY);
    *pri = *kp_->pri;
    pri->prime[0][127] ^= 0x02;  // still odd, no longer p
    EXPECT_EQ(RsaPrivateRaw(out.data(), &n, in.data(), 128, pri.get()), RSA_RE_PRIVATE_KEY);
    *pri = *kp_->pri;
    pri->prime[0][127] ^= 0x01;  // even
    EXPECT_EQ(RsaPrivateRaw(out.data(), &n, in.data(), 128, pri.get()), RSA_RE_PRIVATE_KEY);
}

// The blinding pair is reused and renewed across calls, keys and threads; every result
// must still be OpenSSL's.
TEST_F(PlugRsaRaw, RepeatedCallsAcrossKeysAndThreadsStayCorrect) {
    EVP_PKEY* other = EVP_RSA_gen(1024);
    KeyPair kp2;
    ASSERT_TRUE(RecordsOf(other, &kp2));
    // Mismatches are counted into a per-caller counter instead of using gtest assertions inside
    // the thread. Each caller has its own counter, so the two never write the same variable.
    auto run = [&](int rounds, int* bad) {
        for (int i = 0; i < rounds; ++i) {
            bool first = (i / 20) % 2 == 0;  // switch keys every 20 calls
            EVP_PKEY* pk = first ? pkey_ : other;
            const RsaPrivateKeyRecord* rec = first ? kp_->pri.get() : kp2.pri.get();
            Bytes m = RandomBlock(128), s(128);
            uint32_t n = 0;
            if (RsaPrivateRaw(s.data(), &n, m.data(), 128, rec) != 0 ||
                s != plugtest::OpenSslRaw(pk, m, true))
                ++*bad;
        }
    };
    int bad_main = 0, bad_thread = 0;
    // The thread and the main thread each make 90 calls at the same time. Because i / 20
    // alternates, each of them changes keys four times: calls 0-19 use the first key, 20-39 the
    // other, and so on up to 80-89.
    std::thread t(run, 90, &bad_thread);
    run(90, &bad_main);
    t.join();
    EXPECT_EQ(bad_main, 0);
    EXPECT_EQ(bad_thread, 0);
    EVP_PKEY_free(other);
}

// A key whose modulus has 65 bytes is read as a 1024-bit key: results come out as 128
// bytes, right-aligned.
TEST(PlugRsa, ShortModulusKeyOutputsBitsWideBlocks) {
    // A 520-bit modulus takes 65 bytes, and the record rounds it up to a 1024-bit width.
    EVP_PKEY* pkey = EVP_RSA_gen(520);
    ASSERT_NE(pkey, nullptr);
    Bytes pub_der = plugtest::PublicDer(pkey);
    RsaPublicKeyRecord pub;
    ASSERT_EQ(DerToPublicRecord(pub_der.data(), static_cast<uint32_t>(pub_der.size()), &pub), 0);
    EXPECT_EQ(pub.bits, 1024u);
    Bytes m = RandomBlock(65), out(128, 0xAA);
    uint32_t n = 0;
    ASSERT_EQ(RsaPublicRaw(out.data(), &n, m.data(), 65, &pub), 0);
    EXPECT_EQ(n, 128u);
    Bytes want = plugtest::OpenSslRaw(pkey, m, false);
    ASSERT_EQ(want.size(), 65u);
    // The 128-byte output is OpenSSL's 65-byte result preceded by 128 - 65 = 63 zero bytes.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 63), Bytes(63, 0));
    EXPECT_EQ(Bytes(out.begin() + 63, out.end()), want);
    EVP_PKEY_free(pkey);
}

// bits and use_f4 are passed to the generator, and e is the public exponent the resulting key must
// carry.
struct GenCase {
    uint32_t bits;
    int use_f4;
    unsigned long e;
};

class PlugRsaGen : public testing::TestWithParam<GenCase> {};

TEST_P(PlugRsaGen, OpenSslAcceptsTheKey) {
    const GenCase& g = GetParam();
    KeyPair kp;
    ASSERT_EQ(RsaGenerateKeyPair(kp.pub.get(), kp.pri.get(), g.bits, g.use_f4), 0);
    EXPECT_EQ(kp.pub->bits, g.bits);
    EXPECT_EQ(kp.pri->bits, g.bits);
    // The arrays are compared over their whole 256 bytes, so the zero padding must match as well
    // as the key.
    EXPECT_EQ(0, memcmp(kp.pub->modulus, kp.pri->modulus, 256));
    EXPECT_EQ(0, memcmp(kp.pub->exponent, kp.pri->publicExponent, 256));
    // The primes are right-aligned and big-endian, so memcmp orders them by numeric value.
    EXPECT_GT(memcmp(kp.pri->prime[0], kp.pri->prime[1], 128), 0) << "p > q";

    // PrivateRecordToDer allocates der.data. The bytes are copied out before DerFreeItem releases
    // them.
    DerItem der = {0, nullptr};
    ASSERT_EQ(PrivateRecordToDer(kp.pri.get(), &der), 0);
    Bytes bytes(der.data, der.data + der.len);
    DerFreeItem(&der);
    EVP_PKEY* pkey = plugtest::PrivateFromDer(bytes);
    ASSERT_NE(pkey, nullptr);
    EXPECT_EQ(plugtest::OpenSslCheck(pkey), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(pkey), static_cast<int>(g.bits));
    BIGNUM* e = nullptr;
    ASSERT_TRUE(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e));
    EXPECT_EQ(BN_get_word(e), g.e);
    BN_free(e);

    // The generated key works both ways and agrees with OpenSSL.
    size_t k = g.bits / 8;
    Bytes m = RandomBlock(k), s(k), back(k);
    uint32_t n = 0;
    ASSERT_EQ(RsaPrivateRaw(s.data(), &n, m.data(), static_cast<uint32_t>(k), kp.pri.get()), 0);
    EXPECT_EQ(s, plugtest::OpenSslRaw(pkey, m, true));
    ASSERT_EQ(RsaPublicRaw(back.data(), &n, s.data(), static_cast<uint32_t>(k), kp.pub.get()), 0);
    EXPECT_EQ(back, m);
    EVP_PKEY_free(pkey);
}

// Generated test names look like "1024_e65537". The case with use_f4 set to 0 must yield exponent
// 3.
INSTANTIATE_TEST_SUITE_P(Sizes, PlugRsaGen,
                         testing::Values(GenCase{1024, 1, 65537}, GenCase{2048, 1, 65537},
                                         GenCase{1024, 0, 3}, GenCase{768, 1, 65537}),
                         [](const testing::TestParamInfo<GenCase>& i) {
                             return std::to_string(i.param.bits) + "_e" + std::to_string(i.param.e);
                         });

TEST(PlugRsa, GenerationRefusesSizesAndDrawsFreshKeys) {
    KeyPair a, b;
    // Sizes outside the accepted range are refused before any generation.
    EXPECT_EQ(RsaGenerateKeyPair(a.pub.get(), a.pri.get(), 507, 1), RSA_RE_MODULUS_LEN);
    EXPECT_EQ(RsaGenerateKeyPair(a.pub.get(), a.pri.get(), 2049, 1), RSA_RE_MODULUS_LEN);
    // Two keys made back to back (same second) are different keys.
    ASSERT_EQ(RsaGenerateKeyPair(a.pub.get(), a.pri.get(), 1024, 1), 0);
    ASSERT_EQ(RsaGenerateKeyPair(b.pub.get(), b.pri.get(), 1024, 1), 0);
    // Differing primes and moduli show that two calls in quick succession do not reuse the same
    // random state.
    EXPECT_NE(0, memcmp(a.pri->prime[0], b.pri->prime[0], 128));
    EXPECT_NE(0, memcmp(a.pub->modulus, b.pub->modulus, 256));
}

// The software bodies that backends share for raw RSA with caller-given DER keys.
TEST_F(PlugRsaRaw, SharedSoftwareBodiesCheckLengthsKeysAndInput) {
    // These bodies take the key as DER with int lengths and report the output length as int,
    // unlike the record functions.
    Bytes pub = plugtest::PublicDer(pkey_), pri = plugtest::PrivateDer(pkey_);
    int pl = static_cast<int>(pub.size()), sl = static_cast<int>(pri.size());
    Bytes m = RandomBlock(128), c(256, 0xAA), back(256, 0xAA);
    int n = 0;
    ASSERT_EQ(SoftRsaPublicRaw(pub.data(), pl, m.data(), 128, c.data(), &n), CDIP_ROW_SUCCESS);
    EXPECT_EQ(n, 128);
    ASSERT_EQ(SoftRsaPrivateRaw(pri.data(), sl, c.data(), 128, back.data(), &n), CDIP_ROW_SUCCESS);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 128), m);

    Bytes big(256, 0x01);
    Bytes mod(kp_->pub->modulus + 128, kp_->pub->modulus + 256);
    Bytes bad_der = pub;
    // Changing the first byte of the encoding makes the key undecodable.
    bad_der[0] = 0x31;
    // Each case names the row expected from the public body and from the private body. A null der
    // means the valid key encodings are used.
    const struct {
        const char* name;
        int pub_row, pri_row;
        const Bytes* in;
        int in_len;
        const Bytes* der;
    } cases[] = {
        {"length 64", CDIP_ROW_C_PARAMETER, CDIP_ROW_C_PARAMETER, &big, 64, nullptr},
        // 256 bytes against a 1024-bit key: the output would not fit the block.
        {"block longer than modulus", CDIP_ROW_C_PARAMETER, CDIP_ROW_C_PARAMETER, &big, 256,
         nullptr},
        {"undecodable key", CDIP_ROW_C_PUBKEY, CDIP_ROW_C_PRIKEY, &m, 128, &bad_der},
        {"input equals modulus", CDIP_ROW_C_PUBKEY_OP, CDIP_ROW_C_PRIKEY_OP, &mod, 128, nullptr},
    };
    // Both bodies are tried for each case. The 0xAA buffer and the -7 length must stay unchanged,
    // so no refusal writes partial output.
    for (const auto& k : cases) {
        const Bytes& pd = k.der ? *k.der : pub;
        const Bytes& sd = k.der ? *k.der : pri;
        Bytes out(256, 0xAA);
        int len = -7;
        EXPECT_EQ(SoftRsaPublicRaw(pd.data(), static_cast<int>(pd.size()), k.in->data(), k.in_len,
                                   out.data(), &len),
                  k.pub_row)
            << k.name;
        EXPECT_EQ(SoftRsaPrivateRaw(sd.data(), static_cast<int>(sd.size()), k.in->data(), k.in_len,
                                    out.data(), &len),
                  k.pri_row)
            << k.name;
        EXPECT_EQ(out, Bytes(256, 0xAA));
        EXPECT_EQ(len, -7);
    }
}

TEST(PlugSoftOps, DeviceInfoAndAbilityRecords) {
    CdipDeviceInfo info;
    memset(&info, 0, sizeof info);
    const uint8_t version[4] = {0, 0, 0, 1};
    // The manufacturer field is filled with a fixed 6-character name followed by a zero byte.
    ASSERT_EQ(FillDeviceInfo(&info, "USBKEY", "Orin Key", version), CDIP_ROW_SUCCESS);
    EXPECT_EQ(std::string(info.Manufacturer, 6), "Volmar");
    EXPECT_EQ(info.Manufacturer[6], 0);
    EXPECT_EQ(std::string(info.DeviceKind), "USBKEY");
    EXPECT_EQ(std::string(info.Model), "Orin Key");
    EXPECT_EQ(0, memcmp(info.Version, version, 4));
    // Texts are cut to their fields and get no terminating zero of their own.
    memset(&info, 0xEE, sizeof info);
    FillDeviceInfo(&info, "SJY", "0123456789ABCDEFGH", version);
    EXPECT_EQ(std::string(info.Model, 16), "0123456789ABCDEF");
    EXPECT_EQ(static_cast<unsigned char>(info.DeviceKind[3]), 0xEE);
    EXPECT_EQ(FillDeviceInfo(nullptr, "SJY", "02", version), CDIP_ROW_C_PARAMETER);

    CdipAbility ab;
    // The mask and the RSA ability are stored as given, and Always1 is set to 1.
    ASSERT_EQ(FillAbility(&ab, 0x333, 3), CDIP_ROW_SUCCESS);
    EXPECT_EQ(ab.SymAlgMask, 0x333u);
    EXPECT_EQ(ab.RsaAbility, 3u);
    EXPECT_EQ(ab.Always1, 1u);
}

}  // namespace
