// Fixture helpers of the SJY2 plug-in tests.
#include "tests/plugins/sjy2/sjy2_fixture.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "sim/vmrtl/vmrtl.h"

namespace sjy2_test {

// The two builds that the parameterised tests run over. The header says the "First" entry (First
// true) is the build that writes the runtime configuration file in the working directory. The mode
// tables are given as they stand for tests to compare against.
const Variant kVariants[2] = {
    {"Later", "libplug_sjy2.so", false, "05-B", {0, 1, 3, 0, 1, 3}, {0, 0, 0, 0, 0, 0}},
    {"First", "libplug_sjy2_v1.so", true, "03-B", {0, 1, 3, 0, 4, 5}, {0, 4, 5, 0, 1, 3}},
};

void PrintTo(const Variant& v, std::ostream* os) {
    *os << v.Name;
}

// gtest appends this to each test name, so instances read ".../Later" and ".../First". The two
// names must differ and stay valid identifier text.
std::string VariantName(const ::testing::TestParamInfo<Variant>& info) {
    return info.param.Name;
}

namespace {

// Without TARN_BUILD_DIR, library paths are taken relative to whatever directory is current when
// this is called.
std::string BuildDir() {
    const char* b = getenv("TARN_BUILD_DIR");
    return b ? b : ".";
}

// The plug-ins write their call log and (first build) the runtime configuration file in
// the working directory: the whole test process works in a folder of its own.
class WorkingDirectory : public ::testing::Environment {
  public:
    // mkdtemp fills in the XXXXXX of tmpl in place, so dir_ copies the generated name. A failed
    // ASSERT returns from SetUp only.
    void SetUp() override {
        char tmpl[] = "/tmp/sjy2-cwd-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        char buf[4096];
        old_ = getcwd(buf, sizeof buf) ? buf : "/tmp";
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    // The folder is removed only after the process has moved back out of it. If chdir fails, the
    // folder is left in place. The error_code form of remove_all does not throw.
    void TearDown() override {
        if (chdir(old_.c_str()) != 0) return;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

  private:
    std::string dir_, old_;
};
::testing::Environment* const kWorkingDirectory =
    ::testing::AddGlobalTestEnvironment(new WorkingDirectory);

}  // namespace

// The static map is keyed by file name, so each build is opened at most once per process and stays
// open until exit. operator[] adds an unopened library on first use, and a failed open leaves it
// unopened, so the next call tries again. The returned pointer stays valid because map nodes do
// not move when others are inserted.
const CdipLibrary* LoadPlugin(const Variant& v, std::string* error) {
    static std::map<std::string, CdipLibrary> loaded;
    CdipLibrary& lib = loaded[v.File];
    if (!lib.IsOpen() && !lib.Open(BuildDir() + "/lib/" + v.File, error)) return nullptr;
    return &lib;
}

// cards_ is read here, so a test that wants more cards must set it before SetUp runs. The
// variables point the runtime at this test's own card folder with tracing on, before any session
// is opened. The unlink drops a configuration file left in the working directory by an earlier
// test.
void Sjy2Test::SetUp() {
    std::string error;
    plugin_ = LoadPlugin(V(), &error);
    ASSERT_NE(plugin_, nullptr) << error;
    char tmpl[] = "/tmp/sjy2-card-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sys_ = dir_ + "/System32";
    std::filesystem::create_directories(sys_);
    setenv("TARN_VMRTL_DIR", (dir_ + "/cards").c_str(), 1);
    setenv("TARN_VMRTL_CARDS", std::to_string(cards_).c_str(), 1);
    setenv("TARN_VMRTL_TRACE", "1", 1);
    setenv("TARN_VMRTL_LIB", (BuildDir() + "/lib/libvmrtl.so").c_str(), 1);
    setenv("TARN_SYSTEM_DIR", sys_.c_str(), 1);
    SystemConfig(cards_);
    unlink("vmcrypt.ini");
}

// Every recorded handle still non-null is ended through the plug-in. Close() nulls the entries it
// ended, so none is ended twice.
void Sjy2Test::TearDown() {
    for (CDIP_HANDLE& h : handles_)
        if (h) P().End(&h);
    handles_.clear();
    if (card_) VMCSP_End(&card_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    unlink("vmcrypt.ini");
}

// The temporary ofstream is flushed and closed at the end of the statement, so the file is
// complete before the path is returned. For example, cards 2 writes "DeviceCount = 2;".
std::string Sjy2Test::SystemConfig(int cards) {
    std::string path = sys_ + "/vmcrypt.ini";
    std::ofstream(path) << "DeviceCount = " << cards
                        << ";\nSserverNum = 1;\nSserverIpAddresses = 0.0.0.0;\n"
                           "WaitIdleTimeOut = 5;\n.##\n";
    return path;
}

// *h is cleared first, so a handle left over from a failed Init is not recorded. Any non-null
// handle is kept even when rc is an error, so tear-down still ends it.
int Sjy2Test::OpenResult(CDIP_HANDLE* h, int mode, int dev_num, const char* param, int log) {
    *h = nullptr;
    int rc = P().Init(h, 0, mode, log, dev_num, param, "12345678");
    if (*h) handles_.push_back(*h);
    return rc;
}

// Opens with cards_ as the device number. On failure the test goes on with a null handle.
CDIP_HANDLE Sjy2Test::Open(int mode) {
    CDIP_HANDLE h = nullptr;
    EXPECT_EQ(OpenResult(&h, mode, cards_), CDIP_OK);
    return h;
}

// Entries are cleared only when End nulled the handle. A handle End left in place stays recorded
// for tear-down.
int Sjy2Test::Close(CDIP_HANDLE* h) {
    CDIP_HANDLE old = *h;
    int rc = P().End(h);
    if (!*h) {
        for (CDIP_HANDLE& k : handles_)
            if (k == old) k = nullptr;
    }
    return rc;
}

// The session is created on first use, with the system configuration rewritten just before, and is
// reused until TearDown ends it.
VMCSP_HANDLE Sjy2Test::Card() {
    if (!card_) {
        EXPECT_EQ(VMCSP_Init(&card_, SystemConfig(cards_).c_str(), nullptr), 0);
    }
    return card_;
}

// Steps run in the order Begin, passwords 1..n, End, then logins 1..logged_in. A failed ASSERT
// returns from this helper only, not from the test.
void Sjy2Test::Managers(int n, int logged_in) {
    VMCSP_HANDLE s = Card();
    ASSERT_EQ(VMCSP_InitManagerBegin(s, n), 0);
    for (int m = 1; m <= n; ++m) {
        std::string pwd = "mgr" + std::to_string(m);
        ASSERT_EQ(
            VMCSP_InitManagerPassword(s, m, reinterpret_cast<const unsigned char*>(pwd.data()),
                                      static_cast<int>(pwd.size())),
            0);
    }
    ASSERT_EQ(VMCSP_InitManagerEnd(s), 0);
    for (int m = 1; m <= logged_in; ++m) {
        std::string pwd = "mgr" + std::to_string(m);
        ASSERT_EQ(VMCSP_ManagerLogin(s, m, reinterpret_cast<const unsigned char*>(pwd.data()),
                                     static_cast<int>(pwd.size()), nullptr),
                  0);
    }
}

void Sjy2Test::OperatorPassword(const char* pwd) {
    ASSERT_EQ(VMCSP_InitOperatorPassword(Card(), reinterpret_cast<const unsigned char*>(pwd),
                                         static_cast<int>(strlen(pwd))),
              0);
}

// The zeroed buffer makes a failed status call return 0. byte is not range-checked.
unsigned char Sjy2Test::RunStatus(int byte) {
    unsigned char st[VMCSP_RUNSTATUS_LEN] = {0};
    EXPECT_EQ(VMCSP_GetCardRunStatus(Card(), st), 0);
    return st[byte];
}

// Modulus and exponent are each read as 256 big-endian bytes, so leading zero bytes drop out. For
// example, an exponent padded with zeros up to 65537 yields 65537. Returns null when the card has
// no key or fromdata fails; the caller frees the key.
EVP_PKEY* Sjy2Test::CardPublicKey(int index) {
    VmcspRsaPublicKey pub;
    if (VMCSP_GetRSAPublicKey(Card(), index, &pub) != 0) return nullptr;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* n = BN_bin2bn(pub.modulus, 256, nullptr);
    BIGNUM* e = BN_bin2bn(pub.exponent, 256, nullptr);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return key;
}

// Each line is "x card code total p1 status", with code and status in hex. For example, "x 0 C404
// 256 1 0000" gives card 0, code 0xC404, total 256, p1 1 and status 0. Lines that do not fill all
// five fields are skipped, code 0 keeps every command, and a missing file gives an empty list.
std::vector<Sent> Sjy2Test::Trace(unsigned code) const {
    std::vector<Sent> out;
    std::ifstream in(dir_ + "/cards/trace.log");
    for (std::string line; std::getline(in, line);) {
        Sent s;
        if (sscanf(line.c_str(), "x %d %x %u %u %x", &s.card, &s.code, &s.total, &s.p1,
                   &s.status) == 5 &&
            (code == 0 || s.code == code))
            out.push_back(s);
    }
    return out;
}

void Sjy2Test::ClearTrace() const {
    unlink((dir_ + "/cards/trace.log").c_str());
}

// Always targets card 0.
void Sjy2Test::Fault(unsigned code, int count, unsigned status) const {
    ASSERT_EQ(VMRTL_SimSetFault(0, code, count, status), 0);
}

// The four bytes of v are taken in memory order, as the plug-in stored them. A failed call yields
// four zero bytes.
std::string Sjy2Test::LastErr(CDIP_HANDLE h) const {
    unsigned int v = 0;
    EXPECT_EQ(P().GetLastErr(h, &v), CDIP_OK);
    return std::string(reinterpret_cast<const char*>(&v), 4);
}

// Collects files starting "KR" and ending ".log", in readdir order, which is unsorted.
std::string Sjy2Test::CallLog() const {
    std::string all;
    if (DIR* d = opendir(".")) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind("KR", 0) == 0 && name.size() > 4 &&
                name.compare(name.size() - 4, 4, ".log") == 0)
                all += ReadFile(name);
        }
        closedir(d);
    }
    return all;
}

// ---- OpenSSL helpers ----------------------------------------------------------------------

EVP_PKEY* MakeRsaKey(int bits) {
    // EVP_RSA_gen uses the public exponent 65537; the caller frees the key.
    return EVP_RSA_gen(static_cast<unsigned>(bits));
}

// With *p null, i2d allocates the buffer. On failure n is not positive and the result is empty.
Bytes PublicDer(EVP_PKEY* key) {
    unsigned char* p = nullptr;
    int n = i2d_PublicKey(key, &p);
    Bytes out(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    return out;
}

// The private key bytes are zeroed before the buffer is freed.
Bytes PrivateDer(EVP_PKEY* key) {
    unsigned char* p = nullptr;
    int n = i2d_PrivateKey(key, &p);
    Bytes out(p, p + (n > 0 ? n : 0));
    OPENSSL_clear_free(p, n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

EVP_PKEY* FromPublicDer(const Bytes& der) {
    const unsigned char* p = der.data();
    return d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
}

EVP_PKEY* FromPrivateDer(const Bytes& der) {
    const unsigned char* p = der.data();
    return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
}

// Encrypt is the public operation and decrypt the private one. With no padding, the input must be
// exactly the key's size. Any failed step returns empty.
Bytes OsslRaw(EVP_PKEY* key, bool private_op, const Bytes& in) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes out(in.size());
    size_t outlen = out.size();
    bool ok = private_op ? EVP_PKEY_decrypt_init(ctx) == 1 : EVP_PKEY_encrypt_init(ctx) == 1;
    ok = ok && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1;
    ok = ok && (private_op ? EVP_PKEY_decrypt(ctx, out.data(), &outlen, in.data(), in.size())
                           : EVP_PKEY_encrypt(ctx, out.data(), &outlen, in.data(), in.size())) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return {};
    out.resize(outlen);
    return out;
}

// A leading 0x01 keeps the block below any modulus whose top byte is at least 0x80. For example, a
// 2048-bit key gives a 256-byte block.
Bytes BlockBelowModulus(EVP_PKEY* key) {
    Bytes b(static_cast<size_t>(EVP_PKEY_get_size(key)));
    RAND_bytes(b.data(), static_cast<int>(b.size()));
    b[0] = 0x01;  // the modulus has its top bit set
    return b;
}

// Because 7*256 = 0x700, the 7i term alone would repeat every 256 bytes. The i>>8 term shifts each
// block: with seed 0, byte 0 is 0x00 but byte 256 is 0x01.
Bytes Pattern(size_t len, unsigned seed) {
    Bytes b(len);
    for (size_t i = 0; i < len; ++i) b[i] = static_cast<unsigned char>(seed + i * 7 + (i >> 8));
    return b;
}

// A missing file reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace sjy2_test
