// The SJY1 plug-in loaded as the gateway loads it, on the virtual cards: its exports, the
// import of the card library by ordinal, the configuration file, sessions and their
// status records, raw RSA against OpenSSL, the card's key slots and the certificate item
// in the EEPROM, every error return a caller can reach, and two cards shared by two
// processes.
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <new>
#include <set>
#include <thread>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "cardlibs/krcsp/krcsp.h"
#include "tests/plugins/sjy1/sjy1_fixture.h"

namespace sjy1_test {
namespace {

// ---- OpenSSL references ---------------------------------------------------------------------

EVP_PKEY* NewKey(int bits, unsigned exponent) {
    // Builds an RSA key of `bits` bits with public exponent `exponent`. It returns null when the
    // context, the init or any setting fails, and frees the context and the exponent BIGNUM on
    // every path. The caller owns the result and wraps it in Key.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    BIGNUM* e = BN_new();
    BN_set_word(e, exponent);
    EVP_PKEY* key = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) > 0 &&
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) > 0)
        EVP_PKEY_keygen(ctx, &key);
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// i2d_PrivateKey allocates the buffer itself because `buf` starts null. A length of 0 or less
// yields an empty Bytes. OPENSSL_free then releases the OpenSSL buffer after the copy.
Bytes PrivateDer(EVP_PKEY* key) {
    unsigned char* buf = nullptr;
    int n = i2d_PrivateKey(key, &buf);
    Bytes out(buf, buf + (n > 0 ? n : 0));
    OPENSSL_free(buf);
    return out;
}

// Same pattern as PrivateDer for the public half. Its output is what the tests compare with the
// plug-in's GetPubKey and GenRSAKeyPair public DER.
Bytes PublicDer(EVP_PKEY* key) {
    unsigned char* buf = nullptr;
    int n = i2d_PublicKey(key, &buf);
    Bytes out(buf, buf + (n > 0 ? n : 0));
    OPENSSL_free(buf);
    return out;
}

// d2i advances `p` and leaves `der` untouched. Malformed or truncated input gives null, which the
// tests check with ASSERT_TRUE.
EVP_PKEY* PublicFromDer(const Bytes& der) {
    const unsigned char* p = der.data();
    return d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
}

// Parses the private DER the plug-in hands back for the host, and returns null on malformed input.
EVP_PKEY* PrivateFromDer(const Bytes& der) {
    const unsigned char* p = der.data();
    return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
}

// get_bn_param allocates `e`. If the parameter cannot be read, `e` stays null and the result is 0,
// so a comparison against 3 or 65537 fails rather than crashing.
unsigned long Exponent(EVP_PKEY* key) {
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    unsigned long v = e ? BN_get_word(e) : 0;
    BN_free(e);
    return v;
}

// Raw RSA (no padding) by OpenSSL; empty on failure.
Bytes OpenSslRaw(EVP_PKEY* key, const Bytes& in, bool priv) {
    // `out` is sized to the key's modulus size in bytes, 128 for a 1024-bit key, and `n` is shrunk
    // to the length OpenSSL writes. With `priv` the private operation runs through decrypt,
    // otherwise the public one through encrypt. With no padding, OpenSSL requires the input to be
    // exactly the modulus size and numerically below the modulus.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes out(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t n = out.size();
    bool ok = ctx && (priv ? EVP_PKEY_decrypt_init(ctx) : EVP_PKEY_encrypt_init(ctx)) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) > 0 &&
              (priv ? EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size())
                    : EVP_PKEY_encrypt(ctx, out.data(), &n, in.data(), in.size())) > 0;
    EVP_PKEY_CTX_free(ctx);
    // Any failed step gives an empty result, so an expected block never compares equal to a failed
    // reference.
    if (!ok) return {};
    out.resize(n);
    return out;
}

// A 128-byte block below every 1024-bit modulus.
Bytes Block(unsigned char seed) {
    // Byte i is seed + 7*i modulo 256, so for seed 3 the block starts 3, 10, 17, with the first
    // byte then overwritten. Different seeds give different blocks for different tests.
    Bytes b(128);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(seed + 7 * i);
    // A 1024-bit modulus has its top bit set, so its first byte is at least 0x80. A leading 0x01
    // keeps the block below it while staying a full 128 bytes.
    b[0] = 0x01;
    return b;
}

// The modulus of a key as 128 big-endian bytes.
Bytes Modulus(EVP_PKEY* key) {
    // BN_bn2binpad left-pads to 128 bytes. The tests use this as an input equal to the modulus,
    // which raw RSA must refuse.
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    Bytes out(128);
    BN_bn2binpad(n, out.data(), 128);
    BN_free(n);
    return out;
}

// A deleter that lets Key release an EVP_PKEY through EVP_PKEY_free when it goes out of scope.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// ---- the exports ----------------------------------------------------------------------------

TEST(Sjy1Exports, ExactlyTheTwentyThreeNames) {
    // Every name in CDIP_EXPORT_NAMES must resolve in the loaded plug-in. Two other names, one of
    // them the card library's ordinal table name, must not.
    const CdipLibrary& lib = Plugin();
    ASSERT_TRUE(lib.IsOpen());
    const char* const names[] = {CDIP_EXPORT_NAMES};
    for (const char* name : names) EXPECT_NE(lib.Symbol(name), nullptr) << name;
    EXPECT_EQ(lib.Symbol("CDIP_C_GetDeviceInfoEx"), nullptr);
    EXPECT_EQ(lib.Symbol("krcsp_ordinals"), nullptr);

    // The nm listing of defined dynamic symbols catches extra exports that the dlsym checks above
    // cannot see, because the set comparison below requires equality.
    std::string cmd = std::string("nm -D --defined-only '") + PLUG_SJY1_PATH + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> defined;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[400];
        // Lines that do not split into address, type and name are skipped.
        if (sscanf(line, "%63s %7s %399s", addr, type, name) != 3) continue;
        std::string n = name;
        // Drops a symbol-version suffix such as "@..." so the bare name is compared.
        defined.insert(n.substr(0, n.find('@')));
    }
    int rc = pclose(p);
    // An empty listing with a nonzero exit is taken as nm being absent, so the test skips instead
    // of failing on a missing tool.
    if (defined.empty() && rc != 0) GTEST_SKIP() << "nm is not available";
    EXPECT_EQ(defined, std::set<std::string>(std::begin(names), std::end(names)));

    // The card library is imported by ordinal only: no KRCSP_ name is linked.
    cmd = std::string("nm -D --undefined-only '") + PLUG_SJY1_PATH + "' 2>/dev/null";
    p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string undefined;
    while (fgets(line, sizeof line, p)) undefined += line;
    pclose(p);
    // dlopen among the undefined symbols shows the card library is loaded at run time. The absence
    // of any KRCSP_ name shows nothing from it is linked by name.
    EXPECT_NE(undefined.find("dlopen"), std::string::npos) << undefined;
    EXPECT_EQ(undefined.find("KRCSP_"), std::string::npos) << undefined;
}

// ---- import by ordinal ----------------------------------------------------------------------

struct Import {
    // The ordinal is what the plug-in resolves; the name is used only to label the test instance.
    int ordinal;
    const char* name;
};
// The functions the plug-in imports from krcsp.
const Import kImports[] = {
    {1, "KRCSP_Init"},
    {2, "KRCSP_End"},
    {3, "KRCSP_OperatorLogin"},
    {4, "KRCSP_GetCspInfo"},
    {5, "KRCSP_GenerateRandomNumber"},
    {6, "KRCSP_GetCSPStatus"},
    {14, "KRCSP_GenerateRsaKeyPair"},
    {18, "KRCSP_PutRsaKeyPair"},
    {21, "KRCSP_GetPubKey"},
    {22, "KRCSP_RSAPublicKeyEncryRaw"},
    {24, "KRCSP_RSAPrivateKeyDecryRaw"},
    {1011, "KRCSP_CheckOneManagerPassword"},
    {1012, "KRCSP_Manager_Logout"},
    {1019, "KRCSP_OperatorLogout"},
    {1031, "KRCSP_CopyRSAKeyPair"},
    {1035, "KRCSP_ReadEeprom"},
    {1036, "KRCSP_WriteEeprom"},
};

// gtest uses this to print a parameter in failure messages, as "ordinal name".
void PrintTo(const Import& i, std::ostream* os) {
    *os << i.ordinal << " " << i.name;
}

// Loads the library at SJY1_FAKE_KRCSP_PATH locally and exposes its control function
// Sjy1FakeKrcspSet as `set_`. It then points TARN_KRCSP_LIB at the same path so the plug-in loads
// that library instead of the card library.
class Sjy1Ordinals : public Sjy1Cards, public ::testing::WithParamInterface<Import> {
  protected:
    void SetUp() override {
        Sjy1Cards::SetUp();
        fake_ = dlopen(SJY1_FAKE_KRCSP_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(fake_, nullptr) << dlerror();
        // As used below, set_(0, 0) restores the full table, set_(ordinal, 0) drops an ordinal and
        // set_(0, ordinal) renames one. Each call is asserted to return more than 17, the number
        // of kImports entries.
        set_ = reinterpret_cast<int (*)(int, int)>(dlsym(fake_, "Sjy1FakeKrcspSet"));
        ASSERT_NE(set_, nullptr);
        setenv("TARN_KRCSP_LIB", SJY1_FAKE_KRCSP_PATH, 1);
    }
    void TearDown() override {
        // The full table is restored before the base teardown. The library handle is closed only
        // after that teardown has run.
        if (set_) set_(0, 0);
        Sjy1Cards::TearDown();
        if (fake_) dlclose(fake_);
    }
    void* fake_ = nullptr;
    int (*set_)(int, int) = nullptr;
};

TEST_P(Sjy1Ordinals, AMissingOrRenamedOrdinalIsRefusedAtInit) {
    // One instance runs per kImports entry, named by the lambda at the instantiation.
    const Import imp = GetParam();
    // With the whole table the plug-in works through the stand-in library.
    ASSERT_GT(set_(0, 0), 17);
    // A baseline session proves that the unmodified table works, so a later refusal can only come
    // from the changed ordinal.
    End(Open(1));

    // The card command total is recorded here so the final check can prove that neither refused
    // Init touched a card.
    const uint64_t commands = TotalCommands();
    for (bool rename : {false, true}) {
        SCOPED_TRACE(rename ? "renamed" : "missing");
        // The first pass drops the ordinal; the second leaves it present but exported under
        // another name.
        ASSERT_GT(set_(rename ? 0 : imp.ordinal, rename ? imp.ordinal : 0), 17);
        CDIP_HANDLE h = nullptr;
        // Init refuses with CDIP_C_E_LOAD_DLL but still hands back a handle. That handle records
        // "Load" as its last error, answers later calls with CDIP_C_E_UNINIT, and must still be
        // ended.
        EXPECT_EQ(f_.Init(&h, 0, 1, 0, 1, nullptr, "12345678"), CDIP_C_E_LOAD_DLL);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(LastErr(h), "Load");
        unsigned char rnd[8];
        EXPECT_EQ(f_.GenRandom(h, 8, rnd), CDIP_C_E_UNINIT);
        EXPECT_EQ(f_.End(&h), CDIP_OK);
        EXPECT_EQ(h, nullptr);
        // The storage entry points load the card library on their own and report the same failure
        // with their M-side code.
        EXPECT_EQ(f_.MIsExist(0, 0, 1, nullptr), CDIP_M_E_LOAD_DLL);
        unsigned char buf[16];
        int len = 0;
        EXPECT_EQ(f_.MRead(0, 3, 0, 1, "", "12345678", 3, buf, &len), CDIP_M_E_LOAD_DLL);
    }
    EXPECT_EQ(TotalCommands(), commands) << "no card was reached";
}

INSTANTIATE_TEST_SUITE_P(Imports, Sjy1Ordinals, ::testing::ValuesIn(kImports),
                         [](const ::testing::TestParamInfo<Import>& info) {
                             // Skips the six characters of "KRCSP_", so {1, "KRCSP_Init"} yields
                             // the instance name "Init".
                             return std::string(info.param.name + 6);
                         });

TEST_F(Sjy1Ordinals, OrdinalsItDoesNotImportMayBeMissing) {
    // None of these ordinals is in kImports. Dropping any of them still lets a session open and
    // end, so the plug-in checks only what it imports.
    for (int ordinal : {13, 17, 31, 1034}) {
        ASSERT_GT(set_(ordinal, 0), 17);
        End(Open(1));
    }
}

TEST_F(Sjy1Ordinals, MissingLibraryIsRefused) {
    // A path that does not exist fails the load. Init still needs End on its handle, and MIsExist
    // reports the load error.
    setenv("TARN_KRCSP_LIB", (WorkDir::Path() + "/no-such-library.so").c_str(), 1);
    CDIP_HANDLE h = nullptr;
    EXPECT_EQ(f_.Init(&h, 0, 1, 0, 1, nullptr, "12345678"), CDIP_C_E_LOAD_DLL);
    EXPECT_EQ(f_.End(&h), CDIP_OK);
    EXPECT_EQ(f_.MIsExist(0, 0, 1, nullptr), CDIP_M_E_LOAD_DLL);
}

// ---- configuration file and opening ---------------------------------------------------------

class Sjy1Session : public Sjy1Cards {};

// The exact text Init writes to krcrypt.ini for device number 1, compared byte for byte below.
const char kConfigDevice1[] =
    "DeviceType   =1;\nSharedMemoryKey=1111;\nCardLockKey=       2222;\n"
    "SharedMemorySize=65537;\nMultiThreadSynchronizeKey=4444;\nSharedMemoryLockKey=5555;\n"
    "SserverNum=1;\nSserverIpAddresses=0.0.0.0;\nSemaphoreTimeOut=300;\nSocketTimeOut=1800;\n"
    ".##\n";

// Returns the work directory's entries whose names begin with `prefix`; rfind(prefix, 0) == 0 is a
// starts-with test. The list is in readdir order, unsorted, and is empty if the directory cannot
// be opened.
std::vector<std::string> FilesLike(const std::string& prefix) {
    std::vector<std::string> out;
    if (DIR* d = opendir(WorkDir::Path().c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

TEST_F(Sjy1Session, InitWritesTheConfigurationAndLogsTheOperatorIn) {
    // Removing the file first makes the comparison below see only what this Init wrote.
    unlink("krcrypt.ini");
    const uint32_t logins = Count(0, krcsp::I_OP_LOGIN), logouts = Count(0, krcsp::I_OP_LOGOUT);
    CDIP_HANDLE h = Open(1);
    EXPECT_EQ(ReadText("krcrypt.ini"), kConfigDevice1);
    // Because the match is by prefix, any leftover file whose name merely starts with krcrypt.ini
    // would make the vector longer than one.
    EXPECT_EQ(FilesLike("krcrypt.ini"), std::vector<std::string>{"krcrypt.ini"})
        << "no temporary file left";
    EXPECT_EQ(Count(0, krcsp::I_OP_LOGIN), logins + 1);

    // A second session finds the operator logged in and does not log in again.
    CDIP_HANDLE h2 = Open(2);
    EXPECT_EQ(Count(0, krcsp::I_OP_LOGIN), logins + 1);
    // Ending the second session performs the only logout, which shows the logout happens when a
    // session ends while the operator is logged in.
    End(h2);
    EXPECT_EQ(Count(0, krcsp::I_OP_LOGOUT), logouts + 1);
    End(h);  // nobody logged in any more: no second logout
    EXPECT_EQ(Count(0, krcsp::I_OP_LOGOUT), logouts + 1);
}

TEST_F(Sjy1Session, ConfigurationForDeviceZeroAndItsSettings) {
    // With device type 0 the file name is "kr" plus the parameter text plus ".ini". Two addresses
    // separated by ';' give SserverNum=2.
    EXPECT_EQ(f_.MFormat(0, 0, 0, "10.0.0.1;10.0.0.2"), CDIP_OK);
    std::string text = ReadText("kr10.0.0.1;10.0.0.2.ini");
    EXPECT_NE(text.find("DeviceType   =0;\n"), std::string::npos) << text;
    EXPECT_NE(text.find("SserverNum=2;\nSserverIpAddresses=10.0.0.1;10.0.0.2;\n"),
              std::string::npos)
        << text;

    // The card lock key override appears verbatim as 77. The shared memory key override "../x" is
    // rejected, and the value stays 1111 as in kConfigDevice1.
    setenv("TARN_PLUG_SJY1_CARD_LOCK_KEY", "77", 1);
    setenv("TARN_PLUG_SJY1_SHARED_MEMORY_KEY", "../x", 1);  // not a usable name: default
    // With a null parameter the file is kr.ini, with one server and an empty address list.
    EXPECT_EQ(f_.MChangePass(0, 1, 0, 0, nullptr, "old", "new"), CDIP_OK);
    unsetenv("TARN_PLUG_SJY1_CARD_LOCK_KEY");
    unsetenv("TARN_PLUG_SJY1_SHARED_MEMORY_KEY");
    text = ReadText("kr.ini");
    EXPECT_NE(text.find("SharedMemoryKey=1111;\nCardLockKey=       77;\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("SserverNum=1;\nSserverIpAddresses=;\n"), std::string::npos) << text;

    // A parameter text that would leave the folder or add lines is refused.
    for (const char* bad : {"../escape", "a\nDeviceType=1", "x\\y"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(f_.MFormat(0, 0, 0, bad), CDIP_M_E_PARAMETER);
        CDIP_HANDLE h = nullptr;
        EXPECT_EQ(f_.Init(&h, 0, 1, 0, 0, bad, "pin"), CDIP_C_E_PARAMETER);
        EXPECT_EQ(f_.End(&h), CDIP_OK);
    }
    // Nothing may be created outside the work directory by the "../escape" attempt.
    EXPECT_EQ(access((WorkDir::Path() + "/../escape.ini").c_str(), F_OK), -1);
    // 201 characters is over the accepted length, while shorter addresses above pass.
    EXPECT_EQ(f_.MFormat(0, 0, 0, std::string(201, 'a').c_str()), CDIP_M_E_PARAMETER);
}

// One refused Init. `before` sets the fault, `after` undoes it so the next case starts clean, and
// `code` is the expected return.
struct InitCase {
    const char* name;
    int dev_num, mode;
    int code;
    const char* text;  // first four bytes of the last error's message
    std::function<void()> before, after;
};

TEST_F(Sjy1Session, InitRefusalsLeaveAHandleToEnd) {
    // The first five cases hit range checks and a missing or wrong device. The last two need
    // setup: removing the operator card by inserting a manager card, and blocking the
    // configuration file with a directory.
    const InitCase cases[] = {
        {"DeviceNumberSix", 6, 1, CDIP_C_E_PARAMETER, "para", nullptr, nullptr},
        {"NegativeDeviceNumber", -1, 1, CDIP_C_E_PARAMETER, "para", nullptr, nullptr},
        {"ModeThree", 1, 3, CDIP_C_E_PARAMETER, "para", nullptr, nullptr},
        {"NoSuchCard", 2, 1, CDIP_C_E_DEVICE, "devi", nullptr, nullptr},
        {"DeviceTypeZero", 0, 1, CDIP_C_E_DEVICE, "devi", nullptr, nullptr},
        {"OperatorCardMissing", 1, 1, CDIP_C_E_FILE, "file",
         [] { Sjy1SimInsertIcCard(SJY1_IC_MANAGER, 1); },
         [] { Sjy1SimInsertIcCard(SJY1_IC_OPERATOR, 1); }},
        {"ConfigurationNotWritable", 1, 1, CDIP_C_E_FILE, "file",
         [] {
             // A directory named krcrypt.ini cannot be replaced by the configuration file, so
             // writing it fails with the file error.
             unlink("krcrypt.ini");
             mkdir("krcrypt.ini", 0700);
         },
         [] { rmdir("krcrypt.ini"); }},
    };
    for (const InitCase& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.before) k.before();
        const uint32_t logins = Count(0, krcsp::I_OP_LOGIN);
        CDIP_HANDLE h = nullptr;
        // Device number and mode vary per case; the other arguments match a normal Open.
        EXPECT_EQ(f_.Init(&h, 0, k.mode, 0, k.dev_num, nullptr, "12345678"), k.code);
        ASSERT_NE(h, nullptr) << "the handle is allocated before anything can fail";
        EXPECT_EQ(LastErr(h), k.text);
        unsigned char rnd[4];
        EXPECT_EQ(f_.GenRandom(h, 4, rnd), CDIP_C_E_UNINIT);
        EXPECT_EQ(f_.End(&h), CDIP_OK);
        EXPECT_EQ(h, nullptr);
        // No refused Init may have logged the operator in on card 0.
        EXPECT_EQ(Count(0, krcsp::I_OP_LOGIN), logins);
        if (k.after) k.after();
    }
    // The device number is checked before the configuration file is written.
    unlink("krcrypt.ini");
    CDIP_HANDLE h = nullptr;
    EXPECT_EQ(f_.Init(&h, 0, 1, 0, 6, nullptr, "pin"), CDIP_C_E_PARAMETER);
    EXPECT_EQ(f_.End(&h), CDIP_OK);
    EXPECT_NE(access("krcrypt.ini", F_OK), 0);
    // The session after the refusals works.
    End(Open(1));
}

// ---- status, device information, ability ---------------------------------------------------

TEST_F(Sjy1Session, StatusDeviceInfoAndAbilityRecords) {
    CDIP_HANDLE h = Open(1);
    // A null record makes GetStatus a bare probe that still succeeds.
    EXPECT_EQ(f_.GetStatus(h, nullptr), CDIP_OK);
    CdipStatus st;
    // Filling with 0xEE makes any field the plug-in leaves unwritten fail the comparison.
    memset(&st, 0xEE, sizeof st);
    ASSERT_EQ(f_.GetStatus(h, &st), CDIP_OK);
    // Managers 1-3 defined, none logged in, the operator logged in, no keys.
    const uint16_t fresh[11] = {34, 3, 1, 1, 7, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(memcmp(&st, fresh, sizeof fresh), 0);

    LoginManagers(h);
    GenerateOnCard(h);  // slot 1
    CDIP_HANDLE h2 = Open(2);
    GenerateOnCard(h2);  // slot 3
    ASSERT_EQ(f_.GetStatus(h, &st), CDIP_OK);
    // Only values 5 to 8 differ from the fresh record. They change after the manager logins and
    // the keys put in slots 1 and 3.
    const uint16_t keyed[11] = {34, 3, 1, 1, 7, 3, 1, 1, 1, 0, 1};
    EXPECT_EQ(memcmp(&st, keyed, sizeof keyed), 0)
        << st.RunStatus[5] << " " << st.AreaFlags[0] << " " << st.AreaFlags[1] << " "
        << st.PubKeyTest;

    CdipDeviceInfo info;
    memset(&info, 0, sizeof info);
    ASSERT_EQ(f_.GetDeviceInfo(h, &info), CDIP_OK);
    // The byte count includes the terminating zero, so the field must be terminated right after
    // the text.
    EXPECT_EQ(std::string(info.Manufacturer, 7), std::string("Volmar\0", 7));
    EXPECT_EQ(std::string(info.DeviceKind, 4), std::string("SJY\0", 4));
    EXPECT_EQ(std::string(info.Model, 3), std::string("02\0", 3));
    // 0x0302 is stored low byte first, giving 0x02 then 0x03.
    const uint8_t version[4] = {0x02, 0x03, 0, 0};  // the card reports 0x0302
    EXPECT_EQ(memcmp(info.Version, version, 4), 0);

    CdipAbility ab;
    ASSERT_EQ(f_.GetAbility(h, &ab), CDIP_OK);
    EXPECT_EQ(ab.SymAlgMask, 0u);
    EXPECT_EQ(ab.RsaAbility, 3u);
    EXPECT_EQ(ab.Always1, 1u);

    unsigned char rnd[255] = {};
    // 255 random bytes are accepted; Random256 below shows 256 is refused. All-zero output counts
    // as a failure, and a length of 0 is accepted.
    EXPECT_EQ(f_.GenRandom(h, 255, rnd), CDIP_OK);
    EXPECT_NE(std::count(rnd, rnd + 255, 0), 255);
    EXPECT_EQ(f_.GenRandom(h, 0, rnd), CDIP_OK);

    // A session of mode 0 names no card key: no status record.
    CDIP_HANDLE h0 = Open(0);
    EXPECT_EQ(f_.GetStatus(h0, &st), CDIP_C_E_NOSUPPORT);
    EXPECT_EQ(f_.GetStatus(h0, nullptr), CDIP_C_E_NOSUPPORT);
}

// ---- raw RSA agrees with OpenSSL ------------------------------------------------------------

class Sjy1Rsa : public Sjy1Cards, public ::testing::WithParamInterface<unsigned> {};

TEST_P(Sjy1Rsa, HostKeysInModeZero) {
    // One key per parameter, exponent 3 or 65537, both 1024 bits.
    Key key(NewKey(1024, GetParam()));
    ASSERT_TRUE(key);
    const Bytes pri = PrivateDer(key.get()), pub = PublicDer(key.get()), in = Block(3);
    CDIP_HANDLE h = Open(0);
    unsigned char out[128];
    int n = 0;
    // In mode 0 the key comes from the caller as DER. Both raw operations must equal OpenSSL's
    // results on the same input.
    ASSERT_EQ(f_.RSAPubkeyRaw(h, pub.data(), int(pub.size()), in.data(), 128, out, &n), CDIP_OK);
    EXPECT_EQ(Bytes(out, out + n), OpenSslRaw(key.get(), in, false));
    ASSERT_EQ(f_.RSAPriKeyRaw(h, pri.data(), int(pri.size()), in.data(), 128, out, &n), CDIP_OK);
    EXPECT_EQ(Bytes(out, out + n), OpenSslRaw(key.get(), in, true));
}

TEST_P(Sjy1Rsa, CardKeyOfTheSession) {
    CDIP_HANDLE h = Open(1);
    LoginManagers(h);
    // GenerateOnCard puts a pair in the session's slot and returns its public DER. The exponent
    // passed is the test parameter.
    const Bytes pub = GenerateOnCard(h, int(GetParam()));
    Key key(PublicFromDer(pub));
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 1024);
    EXPECT_EQ(Exponent(key.get()), GetParam());

    unsigned char der[CDIP_PUBKEY_DER_MAX];
    int der_len = 0;
    ASSERT_EQ(f_.GetPubKey(h, der, &der_len), CDIP_OK);
    EXPECT_EQ(Bytes(der, der + der_len), pub);

    const Bytes in = Block(9);
    unsigned char out[128];
    int n = 0;
    // The key argument is ignored for a card key.
    ASSERT_EQ(f_.RSAPriKeyRaw(h, nullptr, 0, in.data(), 128, out, &n), CDIP_OK);
    ASSERT_EQ(n, 128);
    // The private result is checked by applying OpenSSL's public operation, which must give back
    // the input block.
    EXPECT_EQ(OpenSslRaw(key.get(), Bytes(out, out + n), false), in);
    ASSERT_EQ(f_.RSAPubkeyRaw(h, nullptr, 0, in.data(), 128, out, &n), CDIP_OK);
    EXPECT_EQ(Bytes(out, out + n), OpenSslRaw(key.get(), in, false));
}

TEST_P(Sjy1Rsa, KeyPairMadeByTheCardForTheHost) {
    CDIP_HANDLE h = Open(1);
    unsigned char pub[CDIP_PUBKEY_DER_MAX], pri[CDIP_PRIKEY_DER_MAX];
    int pub_len = 0, pri_len = 0;
    // Passing 0 as the second argument asks the card to produce a pair and return both halves to
    // the host.
    ASSERT_EQ(f_.GenRSAKeyPair(h, 0, 1024, int(GetParam()), pub, &pub_len, pri, &pri_len), CDIP_OK);
    Key key(PrivateFromDer(Bytes(pri, pri + pri_len)));
    ASSERT_TRUE(key);
    // EVP_PKEY_check verifies the private key's internal consistency, not just that it parsed.
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(key.get(), nullptr);
    EXPECT_EQ(EVP_PKEY_check(check), 1);
    EVP_PKEY_CTX_free(check);
    EXPECT_EQ(Exponent(key.get()), GetParam());
    EXPECT_EQ(Bytes(pub, pub + pub_len), PublicDer(key.get()));
    EXPECT_EQ(Sjy1SimSlotOccupied(0, 1), 0) << "nothing stays on the card";

    // The returned private DER must work as a host key in a mode 0 session and agree with OpenSSL.
    CDIP_HANDLE h0 = Open(0);
    const Bytes in = Block(5);
    unsigned char out[128];
    int n = 0;
    ASSERT_EQ(f_.RSAPriKeyRaw(h0, pri, pri_len, in.data(), 128, out, &n), CDIP_OK);
    EXPECT_EQ(Bytes(out, out + n), OpenSslRaw(key.get(), in, true));
}

INSTANTIATE_TEST_SUITE_P(Exponents, Sjy1Rsa, ::testing::Values(3u, 65537u));

// ---- key slots: import, backup, restore ----------------------------------------------------

class Sjy1Keys : public Sjy1Cards {};

TEST_F(Sjy1Keys, PrivateKeyWrittenIntoAnAreaServesItsMode) {
    Key key(NewKey(1024, 65537));
    const Bytes pri = PrivateDer(key.get());
    CDIP_HANDLE h = Open(1);
    // Before the manager logins, writing a private key into area 2 is refused with the file error.
    EXPECT_EQ(f_.MWrite(0, 2, 0, 1, "", "pin", 2, pri.data(), int(pri.size())), CDIP_M_E_FILE)
        << "needs manager permission";
    LoginManagers(h);

    Key big(NewKey(2048, 65537));
    const Bytes big_der = PrivateDer(big.get()), junk = {0x30, 0x03, 0x02, 0x01, 0x00};
    // A 2048-bit key and a DER fragment that is not a key are both refused with the same file
    // error.
    EXPECT_EQ(f_.MWrite(0, 2, 0, 1, "", "pin", 2, big_der.data(), int(big_der.size())),
              CDIP_M_E_FILE);
    EXPECT_EQ(f_.MWrite(0, 2, 0, 1, "", "pin", 2, junk.data(), int(junk.size())), CDIP_M_E_FILE);
    // Area 3 does not take kind 2. The refusal leaves slot 3 empty.
    EXPECT_EQ(f_.MWrite(0, 3, 0, 1, "", "pin", 2, pri.data(), int(pri.size())), CDIP_M_E_PARAMETER);
    EXPECT_EQ(Sjy1SimSlotOccupied(0, 3), 0);

    // A forced failure of the card's key-put instruction on card 0 surfaces as CDIP_M_E_WRITE. The
    // status is cleared again before the real write.
    ASSERT_EQ(Sjy1SimForceStatus(0, krcsp::I_RSA_PUT, 1), 0);
    EXPECT_EQ(f_.MWrite(0, 2, 0, 1, "", "pin", 2, pri.data(), int(pri.size())), CDIP_M_E_WRITE);
    ASSERT_EQ(Sjy1SimForceStatus(0, krcsp::I_RSA_PUT, 0), 0);
    EXPECT_EQ(Sjy1SimSlotOccupied(0, 3), 0);

    ASSERT_EQ(f_.MWrite(0, 2, 0, 1, "", "pin", 2, pri.data(), int(pri.size())), CDIP_OK);
    EXPECT_EQ(Sjy1SimSlotOccupied(0, 3), 1) << "area 2 is key slot 3";
    // A mode 2 session uses slot 3, so it sees the imported key's public half and its private
    // operation.
    CDIP_HANDLE h2 = Open(2);
    unsigned char der[CDIP_PUBKEY_DER_MAX], out[128];
    int der_len = 0, n = 0;
    ASSERT_EQ(f_.GetPubKey(h2, der, &der_len), CDIP_OK);
    EXPECT_EQ(Bytes(der, der + der_len), PublicDer(key.get()));
    const Bytes in = Block(11);
    ASSERT_EQ(f_.RSAPriKeyRaw(h2, nullptr, 0, in.data(), 128, out, &n), CDIP_OK);
    EXPECT_EQ(Bytes(out, out + n), OpenSslRaw(key.get(), in, true));
    // Reading a key back is refused, and the public key item reads as nothing.
    int len = 0;
    // Reading kind 2 back is refused with the parameter error.
    EXPECT_EQ(f_.MRead(0, 2, 0, 1, "", "pin", 2, out, &len), CDIP_M_E_PARAMETER);
}

TEST_F(Sjy1Keys, BackupAndRestoreGoThroughTheBackupSlots) {
    CDIP_HANDLE h1 = Open(1);
    // Backing up with no key yet fails with "stor" as the last error. In mode 1, restore is not
    // supported at all.
    EXPECT_EQ(f_.BackupRSAKeyPair(h1), CDIP_C_E_BACKUP);
    EXPECT_EQ(LastErr(h1), "stor");
    EXPECT_EQ(f_.ReStoreRSAKeyPair(h1), CDIP_C_E_NOSUPPORT);
    LoginManagers(h1);
    const Bytes key1 = GenerateOnCard(h1);
    ASSERT_EQ(f_.BackupRSAKeyPair(h1), CDIP_OK);  // slot 1 -> slot 4

    // A mode 4 session reads slot 4, which now holds the backup of key1.
    CDIP_HANDLE h4 = Open(4);
    unsigned char der[CDIP_PUBKEY_DER_MAX];
    int der_len = 0;
    ASSERT_EQ(f_.GetPubKey(h4, der, &der_len), CDIP_OK);
    EXPECT_EQ(Bytes(der, der + der_len), key1);
    // A new key in slot 4 replaces the backup, which the inequality confirms before the restore.
    const Bytes key4 = GenerateOnCard(h4);
    EXPECT_NE(key4, key1);
    ASSERT_EQ(f_.ReStoreRSAKeyPair(h4), CDIP_OK);  // slot 1 -> slot 4
    ASSERT_EQ(f_.GetPubKey(h4, der, &der_len), CDIP_OK);
    EXPECT_EQ(Bytes(der, der + der_len), key1);

    CDIP_HANDLE h5 = Open(5);
    // In mode 5, restore reads from slot 3, which no test has filled yet, so it fails with "rest".
    EXPECT_EQ(f_.ReStoreRSAKeyPair(h5), CDIP_C_E_RESTORE) << "slot 3 is empty";
    EXPECT_EQ(LastErr(h5), "rest");
    const Bytes key5 = GenerateOnCard(h5);
    // The mode 2 session reads slot 3 and finds key5 there, which proves where mode 5 backs up to.
    ASSERT_EQ(f_.BackupRSAKeyPair(h5), CDIP_OK);  // slot 5 -> slot 3
    CDIP_HANDLE h2 = Open(2);
    ASSERT_EQ(f_.GetPubKey(h2, der, &der_len), CDIP_OK);
    EXPECT_EQ(Bytes(der, der + der_len), key5);
}

// ---- the certificate item and the other storage items --------------------------------------

class Sjy1Storage : public Sjy1Cards {
  protected:
    // A krcsp context of the test's own on the plug-in's configuration file, to look at
    // the EEPROM directly.
    void* Card() {
        // The context is created on first use. MFormat writes krcrypt.ini first so KRCSP_Init has
        // a configuration to read.
        if (!ctx_) {
            EXPECT_EQ(f_.MFormat(0, 0, 1, nullptr), CDIP_OK);
            EXPECT_EQ(KRCSP_Init(&ctx_, "krcrypt.ini", nullptr), 0);
        }
        return ctx_;
    }
    // Reads `length` raw EEPROM bytes at `address` through the test's own context. It does not go
    // through the plug-in's item layout.
    Bytes Eeprom(int address, int length) {
        Bytes b(static_cast<size_t>(length));
        EXPECT_EQ(KRCSP_ReadEeprom(Card(), address, length, b.data()), 0);
        return b;
    }
    // The test's context is ended before the base teardown.
    void TearDown() override {
        if (ctx_) KRCSP_End(&ctx_);
        Sjy1Cards::TearDown();
    }
    int Write(int area, int kind, const Bytes& data) {
        // Device type 0, device number 1 and the default PIN, with only area, kind and data
        // varying.
        return f_.MWrite(0, area, 0, 1, "", "12345678", kind, data.data(), int(data.size()));
    }
    // The buffer is filled with 0xCC and `len` starts at -7. A value of 0 or less on entry says
    // the buffer holds the largest item.
    int Read(int area, int kind, Bytes* out) {
        out->assign(2048, 0xCC);
        int len = -7;
        int rc = f_.MRead(0, area, 0, 1, "", "12345678", kind, out->data(), &len);
        // The buffer is trimmed only when the plug-in reports a length from 0 to 2048. Otherwise
        // the full 2048 bytes remain, and a `len` still at -7 shows nothing was reported.
        if (len >= 0 && len <= 2048) out->resize(size_t(len));
        return rc;
    }
    void* ctx_ = nullptr;
};

TEST_F(Sjy1Storage, OddCertificateIsPaddedWithOneZeroByte) {
    const Bytes ff(16, 0xFF);
    // Filling 16 bytes with 0xFF makes any byte the write leaves alone visible.
    ASSERT_EQ(KRCSP_WriteEeprom(Card(), 0, ff.data(), 16), 0);
    const Bytes cert = {'C', 'E', 'R', 'T', '-', '0', '7'};
    ASSERT_EQ(Write(3, 3, cert), CDIP_OK);
    // The item is a four-byte length, low byte first, then the data, padded to an even length. For
    // 7 bytes that is 4 + 7 + 1 = 12 bytes written, and byte 12 keeps its 0xFF.
    const Bytes expect = {7, 0, 0, 0, 'C', 'E', 'R', 'T', '-', '0', '7', 0, 0xFF};
    EXPECT_EQ(Eeprom(0, 13), expect);
    Bytes got;
    ASSERT_EQ(Read(3, 3, &got), CDIP_OK);
    EXPECT_EQ(got, cert);
    // Kinds 0 and 4 of area 3 name the same item.
    ASSERT_EQ(Read(3, 0, &got), CDIP_OK);
    EXPECT_EQ(got, cert);
}

TEST_F(Sjy1Storage, CertificateLengthsAndInit) {
    // 1024 bytes is the largest item: a write with kind 4 is read back with kind 3.
    Bytes big(1024);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 13);
    ASSERT_EQ(Write(3, 4, big), CDIP_OK);
    Bytes got;
    ASSERT_EQ(Read(3, 3, &got), CDIP_OK);
    EXPECT_EQ(got, big);

    // 1025 bytes, empty data, and a null pointer with a nonzero length are each refused. The
    // stored 1024 bytes survive all three.
    EXPECT_EQ(Write(3, 3, Bytes(1025, 1)), CDIP_M_E_PARAMETER);
    EXPECT_EQ(Write(3, 3, Bytes()), CDIP_M_E_PARAMETER);
    EXPECT_EQ(f_.MWrite(0, 3, 0, 1, "", "pin", 3, nullptr, 10), CDIP_M_E_PARAMETER);
    ASSERT_EQ(Read(3, 3, &got), CDIP_OK);
    EXPECT_EQ(got, big) << "refused writes change nothing";

    // Init of a key area leaves the certificate; Init of area 3 empties it.
    EXPECT_EQ(f_.MInit(0, 1, 0, 1, "", "new"), CDIP_OK);
    ASSERT_EQ(Read(3, 3, &got), CDIP_OK);
    EXPECT_EQ(got.size(), 1024u);
    EXPECT_EQ(f_.MInit(0, 3, 0, 1, "", "new"), CDIP_OK);
    ASSERT_EQ(Read(3, 3, &got), CDIP_OK);
    EXPECT_TRUE(got.empty());
    // After MInit of area 3, the four length bytes at address 0 read as zero.
    EXPECT_EQ(Eeprom(0, 4), Bytes(4, 0));
}

// The length is an output: a positive one on entry is the buffer's room and a longer
// certificate is refused with the buffer untouched; 0 or less says the buffer holds the
// largest item.
TEST_F(Sjy1Storage, LengthOnEntryIsTheBufferRoom) {
    // Each case gives a certificate size, `len` on entry, and the expected return. {1000, 999} and
    // {7, 6} are refused because the room given is smaller than the item, while equal or larger
    // room, 0 and -1 pass.
    const struct {
        int size, entry, rc;
    } cases[] = {
        {1000, 0, CDIP_OK},         {1000, -1, CDIP_OK},   {1024, 0, CDIP_OK},
        {1000, 1000, CDIP_OK},      {1000, 2048, CDIP_OK}, {1000, 999, CDIP_M_E_PARAMETER},
        {7, 6, CDIP_M_E_PARAMETER},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.size) + " entry " + std::to_string(k.entry));
        Bytes cert(size_t(k.size));
        for (size_t i = 0; i < cert.size(); ++i)
            cert[i] = static_cast<unsigned char>(i * 7 + k.size);
        ASSERT_EQ(Write(3, 3, cert), CDIP_OK);
        Bytes out(2048, 0xCC);
        int len = k.entry;
        ASSERT_EQ(f_.MRead(0, 3, 0, 1, "", "pin", 3, out.data(), &len), k.rc);
        if (k.rc == CDIP_OK) {
            ASSERT_EQ(len, k.size);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + len), cert);
            // The byte right after the copied item must still be 0xCC.
            EXPECT_EQ(out[size_t(len)], 0xCC) << "nothing past the item";
        } else {
            EXPECT_EQ(out, Bytes(2048, 0xCC)) << "a refused read copies nothing";
        }
    }
}

TEST_F(Sjy1Storage, StoredLengthAboveTheItemIsARefusedRead) {
    // Little-endian 0x00000401 is 1025, one more than the largest item, so the read is refused.
    const Bytes head = {0x01, 0x04, 0x00, 0x00};  // 1025
    ASSERT_EQ(KRCSP_WriteEeprom(Card(), 0, head.data(), 4), 0);
    Bytes got;
    EXPECT_EQ(Read(3, 3, &got), CDIP_M_E_READ);
    EXPECT_TRUE(got.empty()) << "length 0 with the refusal";
}

TEST_F(Sjy1Storage, ItemsWithoutAPlaceOnTheCardReadAndWriteNothing) {
    // A two-byte certificate gives the card some content before card 0's digest is taken.
    ASSERT_EQ(Write(3, 3, Bytes{'x', 'y'}), CDIP_OK);
    unsigned char before[32], after[32];
    ASSERT_EQ(Sjy1SimDigest(0, before), 0);
    const struct {
        int area, kind;
    } nothing[] = {{1, 0}, {1, 1}, {1, 3}, {2, 4}, {4, 0}, {5, 3}, {3, 1}};
    for (const auto& k : nothing) {
        SCOPED_TRACE(std::to_string(k.area) + "/" + std::to_string(k.kind));
        EXPECT_EQ(Write(k.area, k.kind, Bytes{'A', 'B', 'C'}), CDIP_OK);
        unsigned char out[4] = {0xCC, 0xCC, 0xCC, 0xCC};
        int len = -7;
        EXPECT_EQ(f_.MRead(0, k.area, 0, 1, "", "pin", k.kind, out, &len), CDIP_OK);
        EXPECT_EQ(len, -7);
        EXPECT_EQ(out[0], 0xCC);
    }
    ASSERT_EQ(Sjy1SimDigest(0, after), 0);
    EXPECT_EQ(memcmp(before, after, 32), 0);
}

TEST_F(Sjy1Storage, RefusedAreasAndKinds) {
    unsigned char out[16];
    int len = 0;
    const Bytes data = {1, 2, 3};
    // Kind 2 cannot be read from any of areas 1 to 5.
    for (int area = 1; area <= 5; ++area)
        EXPECT_EQ(f_.MRead(0, area, 0, 1, "", "pin", 2, out, &len), CDIP_M_E_PARAMETER) << area;
    // Area numbers outside 1 to 5 are refused by read, write and init alike.
    for (int area : {0, 6, -1}) {
        EXPECT_EQ(f_.MRead(0, area, 0, 1, "", "pin", 3, out, &len), CDIP_M_E_PARAMETER);
        EXPECT_EQ(Write(area, 3, data), CDIP_M_E_PARAMETER);
        EXPECT_EQ(f_.MInit(0, area, 0, 1, "", "pin"), CDIP_M_E_PARAMETER);
    }
    for (int kind : {5, -1}) {
        EXPECT_EQ(f_.MRead(0, 3, 0, 1, "", "pin", kind, out, &len), CDIP_M_E_PARAMETER);
        EXPECT_EQ(Write(3, kind, data), CDIP_M_E_PARAMETER);
    }
    // A null buffer or a null length pointer is refused before any card access.
    EXPECT_EQ(f_.MRead(0, 3, 0, 1, "", "pin", 3, nullptr, &len), CDIP_M_E_PARAMETER);
    EXPECT_EQ(f_.MRead(0, 3, 0, 1, "", "pin", 3, out, nullptr), CDIP_M_E_PARAMETER);
}

// One storage failure: `before` sets the fault, `call` makes the request, and `code` is the
// expected return.
struct StorageFault {
    const char* name;
    std::function<void()> before;
    std::function<int()> call;
    int code;
};

TEST_F(Sjy1Storage, CardFaultsAndTheirCodes) {
    // Both lambdas target the certificate item of area 3 through the fixture's wrappers.
    auto write = [this] { return Write(3, 3, Bytes{1, 2, 3}); };
    auto read = [this] {
        Bytes got;
        return Read(3, 3, &got);
    };
    // Card faults come from forced instruction statuses on card 0, a manager card in place of the
    // operator card, zero cards through TARN_SJY1_CARDS, or the configuration file blocked by a
    // directory. The last two cases need no setup and check device number 6.
    const StorageFault cases[] = {
        {"WriteFails", [] { Sjy1SimForceStatus(0, krcsp::I_EEPROM_WRITE, 1); }, write,
         CDIP_M_E_WRITE},
        {"InitFails", [] { Sjy1SimForceStatus(0, krcsp::I_EEPROM_WRITE, 1); },
         [] { return f_.MInit(0, 3, 0, 1, "", "pin"); }, CDIP_M_E_WRITE},
        {"ReadFails", [] { Sjy1SimForceStatus(0, krcsp::I_EEPROM_READ, 1); }, read, CDIP_M_E_READ},
        {"OperatorCardMissing", [] { Sjy1SimInsertIcCard(SJY1_IC_MANAGER, 2); }, read,
         CDIP_M_E_FILE},
        {"NoCards", [] { setenv("TARN_SJY1_CARDS", "0", 1); }, read, CDIP_M_E_CONNECT},
        {"NoCardsIsExist", [] { setenv("TARN_SJY1_CARDS", "0", 1); },
         [] { return f_.MIsExist(0, 0, 1, nullptr); }, CDIP_M_E_CONNECT},
        {"ConfigurationNotWritable",
         [] {
             unlink("krcrypt.ini");
             mkdir("krcrypt.ini", 0700);
         },
         [] { return f_.MFormat(0, 0, 1, nullptr); }, CDIP_M_E_FILE},
        {"DeviceNumberSix", nullptr,
         [] { return f_.MRead(0, 3, 0, 6, "", "pin", 3, nullptr, nullptr); }, CDIP_M_E_PARAMETER},
        {"DeviceNumberSixIsExist", nullptr, [] { return f_.MIsExist(0, 0, 6, nullptr); },
         CDIP_M_E_PARAMETER},
    };
    for (const StorageFault& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.before) k.before();
        EXPECT_EQ(k.call(), k.code);
        // Every possible fault is undone after each case, whichever one was set.
        for (int instr : {krcsp::I_EEPROM_WRITE, krcsp::I_EEPROM_READ})
            Sjy1SimForceStatus(0, instr, 0);
        setenv("TARN_SJY1_CARDS", "1", 1);
        Sjy1SimInsertIcCard(SJY1_IC_OPERATOR, 1);
        rmdir("krcrypt.ini");
        // Each storage call ended the card library: the next one works.
        EXPECT_EQ(f_.MIsExist(0, 0, 1, nullptr), CDIP_OK);
    }
}

// ---- error returns of the session calls ----------------------------------------------------

struct SessionCase {
    // One session call: the mode of its fresh session, the call, the expected code and the
    // expected start of the last error text.
    const char* name;
    int mode;
    std::function<int(CDIP_HANDLE)> call;
    int code;
    const char* text;
};

class Sjy1Errors : public Sjy1Cards {
  protected:
    // The generated halves are discarded; only the return code matters.
    static int GenKey(CDIP_HANDLE h, int where, int bits, int e) {
        unsigned char pub[CDIP_PUBKEY_DER_MAX], pri[CDIP_PRIKEY_DER_MAX];
        int pl = 0, sl = 0;
        return f_.GenRSAKeyPair(h, where, bits, e, pub, &pl, pri, &sl);
    }
    // The key DER and input come from the case; `out` has room for 256 bytes, the largest input
    // used.
    static int PubRaw(CDIP_HANDLE h, const Bytes& der, const Bytes& in) {
        unsigned char out[256];
        int n = 0;
        return f_.RSAPubkeyRaw(h, der.data(), int(der.size()), in.data(), int(in.size()), out, &n);
    }
    static int PriRaw(CDIP_HANDLE h, const Bytes& der, const Bytes& in) {
        unsigned char out[256];
        int n = 0;
        return f_.RSAPriKeyRaw(h, der.data(), int(der.size()), in.data(), int(in.size()), out, &n);
    }
    // Runs each case on a fresh session of its mode.
    void Run(const std::vector<SessionCase>& cases) {
        for (const SessionCase& k : cases) {
            SCOPED_TRACE(k.name);
            CDIP_HANDLE h = Open(k.mode);
            EXPECT_EQ(k.call(h), k.code);
            EXPECT_EQ(LastErr(h), k.text);
            End(h);
        }
    }
};

TEST_F(Sjy1Errors, ArgumentsAndCardStateOfACardKeySession) {
    Key key(NewKey(1024, 65537));
    const Bytes none, in = Block(1);
    // Slot generation refuses 2048 bits, and host generation refuses 512. Exponent 17 is refused,
    // and generation before manager login fails. Operations on the empty slot fail, and blocks
    // other than 128 bytes are refused. The symmetric calls are not supported, and 256 random
    // bytes are refused.
    Run({
        {"Modulus2048", 1, [](CDIP_HANDLE h) { return GenKey(h, 1, 2048, 65537); },
         CDIP_C_E_MODULUS, "Modu"},
        {"Modulus512", 1, [](CDIP_HANDLE h) { return GenKey(h, 0, 512, 65537); }, CDIP_C_E_MODULUS,
         "Modu"},
        {"Exponent17", 1, [](CDIP_HANDLE h) { return GenKey(h, 1, 1024, 17); }, CDIP_C_E_EXPONENT,
         "Expo"},
        {"GenerateWithoutManagers", 1, [](CDIP_HANDLE h) { return GenKey(h, 1, 1024, 65537); },
         CDIP_C_E_GEN_KEYPAIR, "Gene"},
        {"PublicKeyOfAnEmptySlot", 1,
         [](CDIP_HANDLE h) {
             unsigned char der[CDIP_PUBKEY_DER_MAX];
             int n = 0;
             return f_.GetPubKey(h, der, &n);
         },
         CDIP_C_E_GET_PUBKEY, "Get "},
        {"PrivateOpOfAnEmptySlot", 1, [in](CDIP_HANDLE h) { return PriRaw(h, Bytes(), in); },
         CDIP_C_E_PRIKEY_OP, "Priv"},
        {"PublicOpOfAnEmptySlot", 1, [in](CDIP_HANDLE h) { return PubRaw(h, Bytes(), in); },
         CDIP_C_E_PUBKEY_OP, "Publ"},
        {"PublicBlock127", 1, [](CDIP_HANDLE h) { return PubRaw(h, Bytes(), Bytes(127, 1)); },
         CDIP_C_E_PARAMETER, "para"},
        {"PrivateBlock256", 1, [](CDIP_HANDLE h) { return PriRaw(h, Bytes(), Bytes(256, 1)); },
         CDIP_C_E_PARAMETER, "para"},
        {"EncData", 1,
         [](CDIP_HANDLE h) {
             unsigned char k[8] = {}, d[8] = {}, o[8];
             int n = 0;
             return f_.EncData(h, CDIP_ALG_DES_ECB, k, 8, nullptr, 0, d, 8, o, &n);
         },
         CDIP_C_E_NOSUPPORT, "Nosu"},
        {"DecData", 1,
         [](CDIP_HANDLE h) {
             unsigned char k[8] = {}, d[8] = {}, o[8];
             int n = 0;
             return f_.DecData(h, CDIP_ALG_DES_ECB, k, 8, nullptr, 0, d, 8, o, &n);
         },
         CDIP_C_E_NOSUPPORT, "Nosu"},
        {"Random256", 1,
         [](CDIP_HANDLE h) {
             unsigned char b[256];
             return f_.GenRandom(h, 256, b);
         },
         CDIP_C_E_RANDOM, "Gene"},
        {"RandomNullBuffer", 1, [](CDIP_HANDLE h) { return f_.GenRandom(h, 8, nullptr); },
         CDIP_C_E_PARAMETER, "para"},
        {"ManagerCardMissing", 1, [](CDIP_HANDLE h) { return f_.ManagerLogin(h, nullptr); },
         CDIP_C_E_FILE, "file"},
        {"RestoreOfMode2", 2, [](CDIP_HANDLE h) { return f_.ReStoreRSAKeyPair(h); },
         CDIP_C_E_NOSUPPORT, "Nosu"},
        {"DeviceInfoNull", 1, [](CDIP_HANDLE h) { return f_.GetDeviceInfo(h, nullptr); },
         CDIP_C_E_PARAMETER, "para"},
        {"CheckSUStateNull", 1, [](CDIP_HANDLE h) { return f_.CheckSUState(h, nullptr); },
         CDIP_C_E_PARAMETER, "para"},
    });
}

TEST_F(Sjy1Errors, KeysGivenByTheCallerInModeZero) {
    // Mode 0 keys come from the caller: junk DER and 2048-bit keys are refused as keys. A valid
    // key with the modulus itself as input passes the key check and fails in the operation.
    Key key(NewKey(1024, 65537)), big(NewKey(2048, 65537));
    const Bytes pub = PublicDer(key.get()), pri = PrivateDer(key.get());
    const Bytes big_pub = PublicDer(big.get()), big_pri = PrivateDer(big.get());
    const Bytes junk = {0x30, 0x02, 0x05, 0x00}, in = Block(2), modulus = Modulus(key.get());
    Run({
        {"PublicKeyJunk", 0, [=](CDIP_HANDLE h) { return PubRaw(h, junk, in); }, CDIP_C_E_PUBKEY,
         "Publ"},
        {"PublicKey2048", 0, [=](CDIP_HANDLE h) { return PubRaw(h, big_pub, in); }, CDIP_C_E_PUBKEY,
         "Publ"},
        {"PublicInputIsTheModulus", 0, [=](CDIP_HANDLE h) { return PubRaw(h, pub, modulus); },
         CDIP_C_E_PUBKEY_OP, "Publ"},
        {"PrivateKeyJunk", 0, [=](CDIP_HANDLE h) { return PriRaw(h, junk, in); }, CDIP_C_E_PRIKEY,
         "Priv"},
        {"PrivateKey2048", 0, [=](CDIP_HANDLE h) { return PriRaw(h, big_pri, in); },
         CDIP_C_E_PRIKEY, "Priv"},
        {"PrivateInputIsTheModulus", 0, [=](CDIP_HANDLE h) { return PriRaw(h, pri, modulus); },
         CDIP_C_E_PRIKEY_OP, "Priv"},
        {"NoCardKeyToRead", 0,
         [](CDIP_HANDLE h) {
             unsigned char der[CDIP_PUBKEY_DER_MAX];
             int n = 0;
             return f_.GetPubKey(h, der, &n);
         },
         CDIP_C_E_NOSUPPORT, "Nosu"},
        {"NoCardKeyToBackUp", 0, [](CDIP_HANDLE h) { return f_.BackupRSAKeyPair(h); },
         CDIP_C_E_NOSUPPORT, "Nosu"},
        {"NoCardKeyToGenerate", 0, [](CDIP_HANDLE h) { return GenKey(h, 1, 1024, 3); },
         CDIP_C_E_NOSUPPORT, "Nosu"},
    });
}

struct CardFault {
    const char* name;
    int instr;
    std::function<int(CDIP_HANDLE)> call;
    int code;
    const char* text;
};

TEST_F(Sjy1Errors, CardFaultsAndTheirCodes) {
    {
        // Slot 1 gets a key so the key operations below reach the card. The operator card is then
        // put back so the sessions below can open.
        CDIP_HANDLE h = Open(1);
        LoginManagers(h);
        GenerateOnCard(h);  // slot 1 holds a key, so the key operations reach the card
        End(h);
        ASSERT_EQ(Sjy1SimInsertIcCard(SJY1_IC_OPERATOR, 1), 0);
    }
    const Bytes in = Block(4);
    // Each case forces one card instruction on card 0 to fail. It then expects the code and last
    // error of the one plug-in call that uses that instruction.
    const CardFault cases[] = {
        {"StatusProbe", krcsp::I_STATUS, [](CDIP_HANDLE h) { return f_.GetStatus(h, nullptr); },
         CDIP_C_E_DEVICE, "devi"},
        {"StatusRecord", krcsp::I_STATUS,
         [](CDIP_HANDLE h) {
             CdipStatus st;
             return f_.GetStatus(h, &st);
         },
         CDIP_C_E_DEVICE, "devi"},
        {"SuperUserState", krcsp::I_STATUS,
         [](CDIP_HANDLE h) {
             int st = 0;
             return f_.CheckSUState(h, &st);
         },
         CDIP_C_E_FILE, "file"},
        {"DeviceInfo", krcsp::I_INFO,
         [](CDIP_HANDLE h) {
             CdipDeviceInfo info;
             return f_.GetDeviceInfo(h, &info);
         },
         CDIP_C_E_INFO, "get "},
        {"Random", krcsp::I_RANDOM,
         [](CDIP_HANDLE h) {
             unsigned char b[16];
             return f_.GenRandom(h, 16, b);
         },
         CDIP_C_E_RANDOM, "Gene"},
        {"PublicKey", krcsp::I_RSA_GET_PUBLIC,
         [](CDIP_HANDLE h) {
             unsigned char der[CDIP_PUBKEY_DER_MAX];
             int n = 0;
             return f_.GetPubKey(h, der, &n);
         },
         CDIP_C_E_GET_PUBKEY, "Get "},
        {"PublicOperation", krcsp::I_RSA_PUBLIC,
         [in](CDIP_HANDLE h) { return PubRaw(h, Bytes(), in); }, CDIP_C_E_PUBKEY_OP, "Publ"},
        {"PrivateOperation", krcsp::I_RSA_PRIVATE_SLOT,
         [in](CDIP_HANDLE h) { return PriRaw(h, Bytes(), in); }, CDIP_C_E_PRIKEY_OP, "Priv"},
        {"HostKeyGeneration", krcsp::I_RSA_GENERATE,
         [](CDIP_HANDLE h) { return GenKey(h, 0, 1024, 65537); }, CDIP_C_E_GEN_KEYPAIR, "Gene"},
    };
    // The forced status is cleared before End so the session's logout still works.
    for (const CardFault& k : cases) {
        SCOPED_TRACE(k.name);
        CDIP_HANDLE h = Open(1);
        ASSERT_EQ(Sjy1SimForceStatus(0, k.instr, 1), 0);
        EXPECT_EQ(k.call(h), k.code);
        EXPECT_EQ(LastErr(h), k.text);
        ASSERT_EQ(Sjy1SimForceStatus(0, k.instr, 0), 0);
        End(h);
    }

    // The test operations of the status record report their own failures.
    CDIP_HANDLE h = Open(1);
    // With the random and public-key instructions failing, GetStatus still succeeds. Only its two
    // test fields drop to 0, and AreaFlags[0] still shows the key in slot 1.
    ASSERT_EQ(Sjy1SimForceStatus(0, krcsp::I_RANDOM, 1), 0);
    ASSERT_EQ(Sjy1SimForceStatus(0, krcsp::I_RSA_PUBLIC, 1), 0);
    CdipStatus st;
    ASSERT_EQ(f_.GetStatus(h, &st), CDIP_OK);
    EXPECT_EQ(st.RandomTest, 0);
    EXPECT_EQ(st.PubKeyTest, 0);
    EXPECT_EQ(st.AreaFlags[0], 1);
    Sjy1SimForceStatus(0, krcsp::I_RANDOM, 0);
    Sjy1SimForceStatus(0, krcsp::I_RSA_PUBLIC, 0);
    ASSERT_EQ(f_.GetStatus(h, &st), CDIP_OK);
    EXPECT_EQ(st.RandomTest, 1);
    EXPECT_EQ(st.PubKeyTest, 1);
    // After the successful status call, the last error reads "Succ".
    EXPECT_EQ(LastErr(h), "Succ");
}

TEST_F(Sjy1Errors, EndThatCannotLogOutKeepsTheRecord) {
    CDIP_HANDLE h = Open(1);
    // A failing operator logout makes End return the file error and leave the handle and its
    // record in place. Its last error can still be read, and a later End frees it.
    ASSERT_EQ(Sjy1SimForceStatus(0, krcsp::I_OP_LOGOUT, 1), 0);
    CDIP_HANDLE kept = h;
    EXPECT_EQ(f_.End(&kept), CDIP_C_E_FILE);
    ASSERT_EQ(kept, h) << "the record stays allocated";
    EXPECT_EQ(LastErr(h), "file");
    ASSERT_EQ(Sjy1SimForceStatus(0, krcsp::I_OP_LOGOUT, 0), 0);
    End(h);
}

TEST_F(Sjy1Errors, ManagersAreCountedAndLoggedOutAtEnd) {
    CDIP_HANDLE h = Open(1);
    int state = -1;
    // A fresh session reports state 0 before any manager login.
    ASSERT_EQ(f_.CheckSUState(h, &state), CDIP_OK);
    EXPECT_EQ(state, 0);
    ASSERT_EQ(Sjy1SimInsertIcCard(SJY1_IC_MANAGER, 3), 0);
    int number = 0;
    // With manager card 3 inserted, ManagerLogin reports number 3. One manager alone still leaves
    // the state at 0.
    ASSERT_EQ(f_.ManagerLogin(h, &number), CDIP_OK);
    EXPECT_EQ(number, 3);
    ASSERT_EQ(f_.CheckSUState(h, &state), CDIP_OK);
    EXPECT_EQ(state, 0) << "one manager gives no permission";
    End(h);  // a single logged-in manager is logged out too
    ASSERT_EQ(Sjy1SimInsertIcCard(SJY1_IC_OPERATOR, 1), 0);

    // Checking the status record of the next session proves that End logged that single manager
    // out.
    h = Open(1);
    CdipStatus st;
    ASSERT_EQ(f_.GetStatus(h, &st), CDIP_OK);
    EXPECT_EQ(st.RunStatus[5], 0) << "no manager left logged in";
    // After LoginManagers the state is 1, and ending the session clears it again. The next session
    // sees 0 in both the state and the status record.
    LoginManagers(h);
    ASSERT_EQ(f_.CheckSUState(h, &state), CDIP_OK);
    EXPECT_EQ(state, 1);
    End(h);

    h = Open(1);
    ASSERT_EQ(f_.CheckSUState(h, &state), CDIP_OK);
    EXPECT_EQ(state, 0);
    ASSERT_EQ(f_.GetStatus(h, &st), CDIP_OK);
    EXPECT_EQ(st.RunStatus[5], 0);
}

// ---- call log ----------------------------------------------------------------------------------

std::string CallLogText() {
    // Concatenates every work directory file whose name starts with "KR" and ends in ".log", in
    // readdir order.
    std::string all;
    for (const std::string& name : FilesLike("KR"))
        if (name.size() > 4 && name.substr(name.size() - 4) == ".log")
            all += ReadText(WorkDir::Path() + "/" + name);
    return all;
}

TEST_F(Sjy1Session, CallLogLinesNameTheirUnits) {
    CDIP_HANDLE h = nullptr;
    // Unlike Open, Init gets 1 as its fourth argument, and MRead below gets 1 as its third. The
    // log text checked afterwards comes from these calls.
    ASSERT_EQ(f_.Init(&h, 0, 1, 1, 1, nullptr, "pin"), CDIP_OK);
    // Adding the handle to handles_ lets the fixture end this session.
    handles_.push_back(h);
    int state = 0;
    ASSERT_EQ(f_.CheckSUState(h, &state), CDIP_OK);
    CDIP_HANDLE bad = nullptr;
    // A refused Init with device number 6 adds its error line and return code to the log.
    EXPECT_EQ(f_.Init(&bad, 0, 1, 1, 6, nullptr, "pin"), CDIP_C_E_PARAMETER);
    EXPECT_EQ(f_.End(&bad), CDIP_OK);
    unsigned char out[8];
    int len = 0;
    EXPECT_EQ(f_.MRead(0, 1, 1, 1, "", "pin", 0, out, &len), CDIP_OK);
    EXPECT_EQ(f_.MRead(0, 1, 1, 1, "", "pin", 2, out, &len), CDIP_M_E_PARAMETER);

    const std::string log = CallLogText();
    // The expected fragments include a unit header for each side, begin and end lines, and error
    // lines with their return codes.
    for (const char* want : {
             "      cdip_c1 (",
             "CDIP_C_Init begin.",
             "CDIP_C_Init end.",
             "CDIP_C_CheckSUState Error.",
             "CDIP_C_CheckSUState end.",
             "Wrong Device Number!;return code: 0x60060101.",
             "       cdip_m (",
             "CDIP_M_Read begin.",
             "CDIP_M_Read end.",
             "CDIP_M_Read Error;return code: 0x60030101.",
         })
        EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
    // Only the names cdip_c1 and cdip_m appear as units. The PIN text "pin" passed to every call
    // must never be written to the log.
    EXPECT_EQ(log.find("cdip_m2"), std::string::npos);
    EXPECT_EQ(log.find("pin"), std::string::npos);
}

// ---- two cards ---------------------------------------------------------------------------------

TEST_F(Sjy1Session, TwoCardsHoldTheSameKeyAndCertificate) {
    // Two cards are set up. Device number 2 in Open, and later in MWrite and MRead, makes the
    // plug-in drive both.
    SetCards(2);
    // The device number tells the card library how many cards to drive.
    CDIP_HANDLE h = Open(1, CDIP_OK, 2);
    LoginManagers(h);
    const Bytes pub = GenerateOnCard(h);
    const Bytes cert = {'t', 'w', 'o', ' ', 'c', 'a', 'r', 'd', 's'};
    ASSERT_EQ(f_.MWrite(0, 3, 0, 2, "", "pin", 3, cert.data(), int(cert.size())), CDIP_OK);
    unsigned char d0[32], d1[32];
    // Equal digests of cards 0 and 1 after one key generation and one certificate write show that
    // both went to each card.
    ASSERT_EQ(Sjy1SimDigest(0, d0), 0);
    ASSERT_EQ(Sjy1SimDigest(1, d1), 0);
    EXPECT_EQ(memcmp(d0, d1, 32), 0) << "both cards hold the key and the certificate";

    Key key(PublicFromDer(pub));
    ASSERT_TRUE(key);
    const Bytes in = Block(20);
    unsigned char out[128];
    int n = 0;
    // Either card could answer the private operation. Checking it with the public key works
    // whichever one did.
    ASSERT_EQ(f_.RSAPriKeyRaw(h, nullptr, 0, in.data(), 128, out, &n), CDIP_OK);
    EXPECT_EQ(OpenSslRaw(key.get(), Bytes(out, out + n), false), in);
    unsigned char got[2048];
    int len = 0;
    ASSERT_EQ(f_.MRead(0, 3, 0, 2, "", "pin", 3, got, &len), CDIP_OK);
    EXPECT_EQ(Bytes(got, got + len), cert);
}

// ---- two cards shared by processes ----------------------------------------------------------

class Sjy1Shared : public Sjy1Cards {
  protected:
    // Two delivered cards with the key of open mode 1 in slot 1 of both, and nobody logged
    // in: the setup session has ended, so the card library's shared table is gone and the
    // next session starts a fresh one. Returns the public key.
    Bytes KeyOnBothCards() {
        // The setup session on two cards logs the managers in, puts a key in slot 1 and ends.
        SetCards(2);
        CDIP_HANDLE h = Open(1, CDIP_OK, 2);
        LoginManagers(h);
        const Bytes pub = GenerateOnCard(h);
        End(h);
        return pub;
    }

    // Counters shared with the child processes.
    struct Meeting {
        // Both counters live in shared anonymous memory, so each forked process sees the other's
        // increments.
        std::atomic<int> opened{0};  // sessions open (or given up)
        std::atomic<int> done{0};    // processes through with their rounds
    };

    // Waits (at most about 30 s) until `count` reaches `want`.
    static void AwaitCount(const std::atomic<int>& count, int want) {
        // 6000 waits of 5 ms give the 30 s limit. On timeout it just returns, and the caller goes
        // on without the other process.
        for (int i = 0; i < 6000 && count.load() < want; ++i) usleep(5000);
    }

    // A process of its own, as a second program using the plug-in: opens a session on the
    // two cards, waits for the other process's session, runs `rounds` private operations
    // with the card key (each checked with the public key), and ends its session only when
    // both processes are through, since ending logs the operator out of the cards. Exit
    // status 0 when every round succeeded, 1 + the failed rounds otherwise, 100 when the
    // session did not open.
    static pid_t RunRounds(const Bytes& pub, Meeting* m, int rounds) {
        // The parent gets the child's pid back at once. The child never returns from here, because
        // it leaves through _exit.
        pid_t pid = fork();
        if (pid != 0) return pid;
        CDIP_HANDLE h = nullptr;
        // Device number 2, so this process's session also spans both cards.
        const int init = f_.Init(&h, 0, 1, 0, 2, nullptr, "12345678");
        // The count rises even when Init failed, so the other process is not held for the full 30
        // s.
        m->opened.fetch_add(1);
        AwaitCount(m->opened, 2);
        int failed = 0;
        Key key(PublicFromDer(pub));
        // With a failed Init no rounds run, and the exit status is 100.
        for (int i = 0; init == CDIP_OK && i < rounds; ++i) {
            const Bytes in = Block(static_cast<unsigned char>(i));
            unsigned char out[128];
            int n = 0;
            if (f_.RSAPriKeyRaw(h, nullptr, 0, in.data(), 128, out, &n) != CDIP_OK ||
                OpenSslRaw(key.get(), Bytes(out, out + n), false) != in)
                ++failed;
        }
        m->done.fetch_add(1);
        AwaitCount(m->done, 2);
        if (h) f_.End(&h);
        // For example, 3 failed rounds exit with 4. _exit skips atexit handlers and static
        // destructors in the child.
        _exit(init != CDIP_OK ? 100 : failed == 0 ? 0 : 1 + failed);
    }

    // Returns -1 if waitpid fails, the exit status for a normal exit, and 128 plus the signal
    // number for a child killed by a signal.
    static int WaitChild(pid_t pid) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

TEST_F(Sjy1Shared, TwoProcessesStartedAMomentApartWorkOnBothCards) {
    const Bytes pub = KeyOnBothCards();
    // Card resets long enough for the second process to arrive during the first one's,
    // and private operations slow enough to overlap, so the load reaches both cards.
    setenv("TARN_KRCSP_RESET_WAIT_MS", "200", 1);
    for (int card : {0, 1}) ASSERT_EQ(Sjy1SimSetDelay(card, krcsp::I_RSA_PRIVATE_SLOT, 30), 0);
    Sjy1SimInfo before[2], after[2];
    for (int card : {0, 1}) ASSERT_EQ(Sjy1SimGetInfo(card, &before[card]), 0);

    // MAP_SHARED with MAP_ANONYMOUS keeps the memory shared across fork. Placement new builds the
    // atomics in it.
    void* shared =
        mmap(nullptr, sizeof(Meeting), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    Meeting* m = new (shared) Meeting;
    constexpr int kRounds = 20;
    const pid_t first = RunRounds(pub, m, kRounds);
    // The second process starts once the first has begun resetting the cards of the
    // fresh table.
    Sjy1SimInfo now;
    // Polls card 0's reset count for up to 2000 times 5 ms, about 10 s, before starting the second
    // process.
    for (int i = 0; i < 2000; ++i) {
        if (Sjy1SimGetInfo(0, &now) == 0 && now.resets > before[0].resets) break;
        usleep(5000);
    }
    EXPECT_GT(now.resets, before[0].resets) << "the first process reset no card";
    const pid_t second = RunRounds(pub, m, kRounds);
    EXPECT_EQ(WaitChild(first), 0) << "first process";
    EXPECT_EQ(WaitChild(second), 0) << "second process";
    munmap(shared, sizeof(Meeting));

    for (int card : {0, 1}) {
        SCOPED_TRACE(card);
        ASSERT_EQ(Sjy1SimGetInfo(card, &after[card]), 0);
        // Each card's private-slot count must have risen, so the load did not all go to one card.
        EXPECT_GT(after[card].exec_count[krcsp::I_RSA_PRIVATE_SLOT],
                  before[card].exec_count[krcsp::I_RSA_PRIVATE_SLOT])
            << "the load reached the card";
        EXPECT_EQ(after[card].failed, before[card].failed) << "a command was refused";
        // Exactly one reset per card: the second process joined the first one's session state
        // instead of resetting again.
        EXPECT_EQ(after[card].resets, before[card].resets + 1) << "reset once, by the first";
    }
    unsigned char d0[32], d1[32];
    ASSERT_EQ(Sjy1SimDigest(0, d0), 0);
    ASSERT_EQ(Sjy1SimDigest(1, d1), 0);
    EXPECT_EQ(memcmp(d0, d1, 32), 0) << "the cards stay alike";
}

TEST_F(Sjy1Shared, OperatorMissingOnTheSecondCardIsLoggedIn) {
    const Bytes pub = KeyOnBothCards();
    // The operator logged in on the first card only, as when another process's login
    // has reached one card so far.
    void* ctx = nullptr;
    // The test's own context logs the operator in, with login forced to fail on card 1. Afterwards
    // card 0 has the operator and card 1 does not.
    ASSERT_EQ(KRCSP_Init(&ctx, "krcrypt.ini", nullptr), 0);
    ASSERT_EQ(Sjy1SimForceStatus(1, krcsp::I_OP_LOGIN, 1), 0);
    int number = 0;
    EXPECT_EQ(KRCSP_OperatorLogin(ctx, &number), 1);
    ASSERT_EQ(Sjy1SimForceStatus(1, krcsp::I_OP_LOGIN, 0), 0);

    // The plug-in's session on both cards is opened after the partial login.
    CDIP_HANDLE h = Open(1, CDIP_OK, 2);
    // With the first card busy, the private operation goes to the second.
    ASSERT_EQ(Sjy1SimSetDelay(0, krcsp::I_RANDOM, 1500), 0);
    std::thread busy([ctx] {
        unsigned char rnd[16];
        KRCSP_GenerateRandomNumber(ctx, sizeof rnd, rnd);
    });
    Sjy1SimInfo info{};
    // Polls card 0 up to 400 times 5 ms until it shows this process as busy.
    for (int i = 0; i < 400; ++i) {
        if (Sjy1SimGetInfo(0, &info) == 0 && info.busy_pid == getpid()) break;
        usleep(5000);
    }
    EXPECT_EQ(info.busy_pid, getpid()) << "the first card never got busy";
    // The count on card 1 before the private operation. The rise of one afterwards shows card 1
    // served it, even though the operator login from the test's context never reached that card.
    const uint32_t on_second = Count(1, krcsp::I_RSA_PRIVATE_SLOT);
    Key key(PublicFromDer(pub));
    const Bytes in = Block(3);
    unsigned char out[128];
    int n = 0;
    EXPECT_EQ(f_.RSAPriKeyRaw(h, nullptr, 0, in.data(), 128, out, &n), CDIP_OK);
    EXPECT_EQ(OpenSslRaw(key.get(), Bytes(out, out + n), false), in);
    EXPECT_EQ(Count(1, krcsp::I_RSA_PRIVATE_SLOT), on_second + 1);
    // The thread is joined before End so its request is finished before the session and the
    // context are ended.
    busy.join();
    End(h);
    // The test's own context is ended last and must report 0.
    EXPECT_EQ(KRCSP_End(&ctx), 0);
}

}  // namespace
}  // namespace sjy1_test
