// The software-store plug-in loaded as the gateway loads it (the device-library loader): its
// dynamic symbols, the fixed answers, random bytes, key generation and its refusals.
#include <gtest/gtest.h>

#include <stdio.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <set>
#include <string>

#include "plugins/common/cdip_loader.h"
#include "tests/plugins/common/plug_test_util.h"

using plugtest::Bytes;

namespace {

const char* const kNames[] = {CDIP_EXPORT_NAMES};

class PlugSoft : public testing::Test {
  protected:
    // Opens the plug-in once for the whole suite; `lib_` is static, so every test here shares one
    // loaded library and its process-wide last error, which is why tests set or provoke that error
    // before checking it.
    static void SetUpTestSuite() {
        std::string error;
        ASSERT_TRUE(lib_.Open(PLUG_SOFT_PATH, &error)) << error;
    }
    static void TearDownTestSuite() { lib_.Close(); }
    static const CdipFunctions& F() { return lib_.Fn(); }
    // The plug-in's last error as the four text bytes CDIP_C_GetLastErr gives.
    static std::string LastErr() {
        // The error code is four text bytes packed in an unsigned int; copying its memory in order
        // gives them back as text, for example "para" after a parameter refusal.
        unsigned int v = 0;
        EXPECT_EQ(F().GetLastErr(nullptr, &v), CDIP_OK);
        return std::string(reinterpret_cast<const char*>(&v), 4);
    }
    // Makes the process-wide last error "Modulus error!".
    static void SetLastErrModulus() {
        unsigned char pub[8], pri[8];
        int pl = 0, sl = 0;
        // A 512-bit request is refused with a modulus error before any output is written, so
        // eight-byte buffers are enough here.
        ASSERT_EQ(F().GenRSAKeyPair(nullptr, 0, 512, 65537, pub, &pl, pri, &sl), CDIP_C_E_MODULUS);
        ASSERT_EQ(LastErr(), "Modu");
    }
    static CdipLibrary lib_;
};
CdipLibrary PlugSoft::lib_;

TEST_F(PlugSoft, ExportsExactlyTheTwentyThreeNames) {
    // Each name from the export list must resolve, and the extended device-info call must not.
    for (const char* name : kNames) EXPECT_NE(lib_.Symbol(name), nullptr) << name;
    EXPECT_EQ(lib_.Symbol("CDIP_C_GetDeviceInfoEx"), nullptr);

    // Lists only the dynamic symbols the library defines; stderr is discarded so a missing nm
    // shows up only as an empty list and a failing status.
    std::string cmd = std::string("nm -D --defined-only '") + PLUG_SOFT_PATH + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> defined;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[400];
        // Lines that do not split into address, type and name are skipped.
        if (sscanf(line, "%63s %7s %399s", addr, type, name) != 3) continue;
        std::string n = name;
        // Cuts a symbol-version suffix, so a name followed by "@" or "@@" and a version tag is
        // kept as the bare name.
        n = n.substr(0, n.find('@'));
        defined.insert(n);
    }
    int rc = pclose(p);
    // Skips only when nothing was read and nm failed; an empty list with a zero status still fails
    // the comparison below.
    if (defined.empty() && rc != 0) GTEST_SKIP() << "nm is not available";
    // Set equality: no listed name may be missing, and no extra symbol may be defined.
    EXPECT_EQ(defined, std::set<std::string>(std::begin(kNames), std::end(kNames)));
}

TEST_F(PlugSoft, FixedSuccessExportsTouchNoArgument) {
    // A recognisable non-null handle shows whether Init overwrites it.
    CDIP_HANDLE h = reinterpret_cast<CDIP_HANDLE>(0x1234);
    EXPECT_EQ(F().Init(&h, 0, 0, 1, 1, nullptr, "pin"), CDIP_OK);
    EXPECT_EQ(h, reinterpret_cast<CDIP_HANDLE>(0x1234)) << "no handle is allocated";

    CdipStatus st;
    // Filling with 0xAB makes any byte written by the calls below visible in the checks after End.
    memset(&st, 0xAB, sizeof st);
    CdipDeviceInfo info;
    memset(&info, 0xAB, sizeof info);
    int state = 7;
    EXPECT_EQ(F().GetStatus(h, &st), CDIP_OK);
    // A null status pointer still succeeds, because these exports do not look at their arguments.
    EXPECT_EQ(F().GetStatus(h, nullptr), CDIP_OK);
    EXPECT_EQ(F().GetDeviceInfo(h, &info), CDIP_OK);
    EXPECT_EQ(F().ManagerLogin(h, &state), CDIP_OK);
    EXPECT_EQ(F().CheckSUState(h, &state), CDIP_OK);
    EXPECT_EQ(F().MIsExist(3, 1, 1, nullptr), CDIP_OK);
    EXPECT_EQ(F().MFormat(0, 1, 1, nullptr), CDIP_OK);
    EXPECT_EQ(F().MInit(0, 1, 1, 1, nullptr, "new"), CDIP_OK);
    EXPECT_EQ(F().MChangePass(0, 1, 1, 1, nullptr, "o", "n"), CDIP_OK);
    EXPECT_EQ(F().End(&h), CDIP_OK);
    EXPECT_EQ(h, reinterpret_cast<CDIP_HANDLE>(0x1234));
    for (size_t i = 0; i < sizeof st; ++i) ASSERT_EQ(reinterpret_cast<uint8_t*>(&st)[i], 0xAB);
    for (size_t i = 0; i < sizeof info; ++i) ASSERT_EQ(reinterpret_cast<uint8_t*>(&info)[i], 0xAB);
    EXPECT_EQ(state, 7);
}

TEST_F(PlugSoft, AbilityIsSoftwareOnly) {
    // Each field starts at 9, so every value the call writes can be seen.
    CdipAbility ab = {9, 9, 9};
    ASSERT_EQ(F().GetAbility(nullptr, &ab), CDIP_OK);
    EXPECT_EQ(ab.SymAlgMask, 0u);
    EXPECT_EQ(ab.RsaAbility, 0u);
    EXPECT_EQ(ab.Always1, 1u);
    // A null output is the one refusal, and it sets the shared last error to "para".
    EXPECT_EQ(F().GetAbility(nullptr, nullptr), CDIP_C_E_PARAMETER);
    EXPECT_EQ(LastErr(), "para");
}

// Operations the software store does not carry out say so instead of reporting success
// with nothing produced; the output stays untouched.
TEST_F(PlugSoft, UnsupportedOperationsAnswerNosupport) {
    unsigned char key[CDIP_PUBKEY_DER_MAX], pri[CDIP_PRIKEY_DER_MAX];
    int kl = 0, pl = 0;
    // A real key pair is made first, so the refusals below cannot come from a bad key.
    ASSERT_EQ(F().GenRSAKeyPair(nullptr, 0, 1024, 65537, key, &kl, pri, &pl), CDIP_OK);
    Bytes in(128, 0x01), out(128, 0xAA);
    int out_len = -5;
    // The function pointers are copied to keep the table short; the braced list evaluates the
    // calls in order, so the last error checked below comes from the final call.
    auto pub_raw = F().RSAPubkeyRaw;
    auto pri_raw = F().RSAPriKeyRaw;
    auto enc = F().EncData;
    auto dec = F().DecData;
    unsigned char des_key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const struct {
        const char* name;
        int result;
    } calls[] = {
        {"RSAPubkeyRaw", pub_raw(nullptr, key, kl, in.data(), 128, out.data(), &out_len)},
        {"RSAPriKeyRaw", pri_raw(nullptr, pri, pl, in.data(), 128, out.data(), &out_len)},
        {"EncData", enc(nullptr, CDIP_ALG_DES_ECB, des_key, 8, nullptr, 0, in.data(), 8, out.data(),
                        &out_len)},
        {"DecData", dec(nullptr, CDIP_ALG_DES_ECB, des_key, 8, nullptr, 0, in.data(), 8, out.data(),
                        &out_len)},
        {"GetPubKey", F().GetPubKey(nullptr, out.data(), &out_len)},
        {"Backup", F().BackupRSAKeyPair(nullptr)},
        {"Restore", F().ReStoreRSAKeyPair(nullptr)},
    };
    for (const auto& c : calls) EXPECT_EQ(c.result, CDIP_C_E_NOSUPPORT) << c.name;
    EXPECT_EQ(out, Bytes(128, 0xAA));
    EXPECT_EQ(out_len, -5);
    EXPECT_EQ(LastErr(), "Nosu");
}

TEST_F(PlugSoft, StorageReadAndWriteAreUnsupportedAndLeaveLastError) {
    // The last error is set to the modulus error first, so the check at the end shows that MRead
    // and MWrite leave it untouched.
    SetLastErrModulus();
    unsigned char buf[2048];
    int len = 0;
    EXPECT_EQ(F().MRead(0, 3, 0, 1, "", "pin", 3, buf, &len), CDIP_M_E_NOSUPPORT);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(F().MWrite(0, 3, 0, 1, "", "pin", 3, buf, 10), CDIP_M_E_NOSUPPORT);
    EXPECT_EQ(LastErr(), "Modu");
}

TEST_F(PlugSoft, RandomBytesComeFromTheSystem) {
    auto gen = F().GenRandom;
    // Zero-filled buffers make an unwritten output look equal and all zero, which the next checks
    // reject.
    Bytes a(32, 0), b(32, 0);
    ASSERT_EQ(gen(nullptr, 32, a.data()), CDIP_OK);
    ASSERT_EQ(gen(nullptr, 32, b.data()), CDIP_OK);  // same second: still different bytes
    EXPECT_NE(a, b);
    EXPECT_NE(a, Bytes(32, 0));
    std::set<unsigned char> distinct(a.begin(), a.end());
    // Thirty-two random bytes with eight or fewer distinct values would point to a repeated
    // pattern.
    EXPECT_GT(distinct.size(), 8u) << "not one repeated byte";
    Bytes big(100000, 0);
    EXPECT_EQ(gen(nullptr, 100000, big.data()), CDIP_OK);
    // A zero length with a null buffer is accepted; a negative length, or a null buffer with a
    // positive length, is a parameter error.
    EXPECT_EQ(gen(nullptr, 0, nullptr), CDIP_OK);
    EXPECT_EQ(gen(nullptr, -1, a.data()), CDIP_C_E_PARAMETER);
    EXPECT_EQ(gen(nullptr, 4, nullptr), CDIP_C_E_PARAMETER);
    EXPECT_EQ(LastErr(), "para");
}

// One refused request: the modulus bits, the exponent, the expected return code and the expected
// four-byte last error.
struct Refusal {
    int bits, exponent, result;
    const char* last;
};

class PlugSoftGenRefusal : public PlugSoft, public testing::WithParamInterface<Refusal> {};

TEST_P(PlugSoftGenRefusal, RefusedWithItsRowAndNothingWritten) {
    const Refusal& r = GetParam();
    Bytes pub(CDIP_PUBKEY_DER_MAX, 0xAA), pri(CDIP_PRIKEY_DER_MAX, 0xAA);
    // The lengths start at -1, so a refusal that wrote a length would show.
    int pl = -1, sl = -1;
    EXPECT_EQ(F().GenRSAKeyPair(nullptr, 0, r.bits, r.exponent, pub.data(), &pl, pri.data(), &sl),
              r.result);
    EXPECT_EQ(LastErr(), r.last);
    EXPECT_EQ(pl, -1);
    EXPECT_EQ(sl, -1);
    EXPECT_EQ(pub, Bytes(CDIP_PUBKEY_DER_MAX, 0xAA));
}

// Rows with 512, 4096 or 1023 bits fail on size even with exponent 3 or 17; at valid sizes, 17,
// 65536 and 0 fail on the exponent, while 3 is accepted (see the generation test).
INSTANTIATE_TEST_SUITE_P(Table, PlugSoftGenRefusal,
                         testing::Values(Refusal{512, 65537, CDIP_C_E_MODULUS, "Modu"},
                                         Refusal{4096, 65537, CDIP_C_E_MODULUS, "Modu"},
                                         Refusal{1023, 3, CDIP_C_E_MODULUS, "Modu"},
                                         Refusal{512, 17, CDIP_C_E_MODULUS,
                                                 "Modu"},  // size is checked first
                                         Refusal{1024, 17, CDIP_C_E_EXPONENT, "Expo"},
                                         Refusal{2048, 65536, CDIP_C_E_EXPONENT, "Expo"},
                                         Refusal{1024, 0, CDIP_C_E_EXPONENT, "Expo"}),
                         [](const testing::TestParamInfo<Refusal>& i) {
                             // Names such as "512_65537" must be unique, and each row has a
                             // different bits and exponent pair.
                             return std::to_string(i.param.bits) + "_" +
                                    std::to_string(i.param.exponent);
                         });

TEST_F(PlugSoft, GenRsaKeyPairNullOutputsAreParameterErrors) {
    unsigned char buf[CDIP_PRIKEY_DER_MAX];
    int len = 0;
    auto gen = F().GenRSAKeyPair;
    // A null public buffer is refused, and so is a null private length in the next call.
    EXPECT_EQ(gen(nullptr, 0, 1024, 65537, nullptr, &len, buf, &len), CDIP_C_E_PARAMETER);
    EXPECT_EQ(gen(nullptr, 0, 1024, 65537, buf, &len, buf, nullptr), CDIP_C_E_PARAMETER);
    EXPECT_EQ(LastErr(), "para");
}

// Keys are made in software whatever "where" says; OpenSSL accepts them, public and
// private key belong together, and every key carries 65537.
TEST_F(PlugSoft, GeneratedKeysAreValidAndFresh) {
    auto gen = F().GenRSAKeyPair;
    Bytes first_modulus;
    // Exponent 3 is also requested, yet the check below expects 65537 in every key.
    for (int exponent : {65537, 3}) {
        Bytes pub(CDIP_PUBKEY_DER_MAX), pri(CDIP_PRIKEY_DER_MAX);
        int pl = 0, sl = 0;
        // `where` is 1 here, and the key is still made in software with no device handle.
        ASSERT_EQ(gen(nullptr, 1, 1024, exponent, pub.data(), &pl, pri.data(), &sl), CDIP_OK);
        ASSERT_GT(pl, 0);
        ASSERT_GT(sl, 0);
        // The DER lengths the plug-in wrote trim the buffers before parsing.
        pub.resize(pl);
        pri.resize(sl);
        EVP_PKEY* sk = plugtest::PrivateFromDer(pri);
        EVP_PKEY* pk = plugtest::PublicFromDer(pub);
        ASSERT_NE(sk, nullptr);
        ASSERT_NE(pk, nullptr);
        EXPECT_EQ(plugtest::OpenSslCheck(sk), 1);
        EXPECT_EQ(EVP_PKEY_get_bits(sk), 1024);
        // Matching public components show that the private and public DER belong to one key.
        EXPECT_EQ(EVP_PKEY_eq(sk, pk), 1);
        BIGNUM* e = nullptr;
        ASSERT_TRUE(EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_RSA_E, &e));
        EXPECT_EQ(BN_get_word(e), 65537u);
        BN_free(e);
        // 128 bytes is the 1024-bit modulus size; the leading zero keeps the value below the
        // modulus for unpadded RSA, so a private operation followed by a public one must return
        // the message.
        Bytes msg(128, 0x42);
        msg[0] = 0;
        EXPECT_EQ(plugtest::OpenSslRaw(pk, plugtest::OpenSslRaw(sk, msg, true), false), msg);
        // The first key's public DER is kept, so the second key can be compared with it.
        if (first_modulus.empty())
            first_modulus = pub;
        else
            EXPECT_NE(first_modulus, pub) << "a second key in the same second is new";
        EVP_PKEY_free(sk);
        EVP_PKEY_free(pk);
    }
}

TEST_F(PlugSoft, WritesNoCallLog) {
    // A fresh, empty current directory shows any file the plug-in writes during these calls.
    plugtest::TempCwd cwd;
    CDIP_HANDLE h = nullptr;
    F().Init(&h, 0, 0, 1, 1, nullptr, "pin");
    SetLastErrModulus();
    // Null outputs are passed because MRead refuses without writing, as shown above.
    F().MRead(0, 3, 1, 1, "", "pin", 3, nullptr, nullptr);
    F().End(&h);
    auto files = cwd.Files();
    // The message reads files[0] only when the expectation fails, which is when the list is not
    // empty.
    EXPECT_TRUE(files.empty()) << files[0];
}

}  // namespace
