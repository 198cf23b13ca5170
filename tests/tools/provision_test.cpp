// tarn-provision: an installation that OpenSSL's tools accept, that the engine
// loads, and that the gateway's configuration reads; refusal to overwrite.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/pelt.h"
#include "gateway/core/config.h"
#include "gateway/core/gatelog.h"
#include "tests/support/procs.h"
#include "tests/support/tempdir.h"

namespace tarn {
namespace {

using test::Bin;

// Runs a shell command line of the test's own making; returns its exit status
// and its output, standard error included.
int RunCommand(const std::string& cmd, std::string* out = nullptr) {
    // Passing true folds standard error into `out`, so the messages of openssl and tarn-provision
    // reach the assertions.
    return test::RunShell(cmd, out, true);
}

class ProvisionTest : public ::testing::Test {
protected:
    // The suite provisions once into a shared folder, and every test reads that one installation.
    // The last test runs tarn-provision on it again.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        std::string out;
        ASSERT_EQ(RunCommand(Bin("tarn-provision") + " --dir " + dir_->path() + " --gate-user GW77 --pin 4321", &out), 0) << out;
    }
    static void TearDownTestSuite() { delete dir_; }
    static std::string P(const std::string& rel) { return *dir_ / rel; }
    static test::TempDir* dir_;
};
test::TempDir* ProvisionTest::dir_;

TEST_F(ProvisionTest, OpenSslAcceptsTheCertificates) {
    std::string out;
    // The certificate is DER, hence -inform DER. Its subject must carry the --gate-user name GW77.
    ASSERT_EQ(RunCommand("openssl x509 -inform DER -in " + P("Tarn2000/ssl/soft/signcert.der") + " -noout -subject -serial", &out), 0) << out;
    EXPECT_NE(out.find("CN = GW77"), std::string::npos) << out;
    // The certificate is converted to PEM so that one openssl verify checks both the gateway's
    // certificate and the simulator's server.pem against the same root. The check fails if either
    // chain does.
    ASSERT_EQ(RunCommand("openssl x509 -inform DER -in " + P("Tarn2000/ssl/soft/signcert.der") + " -out " + P("gw.pem"), &out), 0);
    EXPECT_EQ(RunCommand("openssl verify -CAfile " + P("ca/root.pem") + " " + P("gw.pem") + " " + P("sim/server.pem"), &out), 0) << out;
    EXPECT_EQ(RunCommand("openssl x509 -inform DER -in " + P("Tarn2000/ssl/soft/root.der") + " -noout", &out), 0) << out;
    EXPECT_EQ(RunCommand("openssl rsa -in " + P("sim/server.key") + " -check -noout", &out), 0) << out;
}

TEST_F(ProvisionTest, EngineLoadsKeyPinFileAndDevice) {
    // The soft key and the PIN file open with the space-padded PIN only.
    std::string key, pinfile;
    {
        FILE* f = fopen(P("Tarn2000/ssl/soft/signkey.der").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[2048];
        // A single fread of up to 2048 bytes is taken as the whole file.
        key.assign(buf, fread(buf, 1, sizeof buf, f));
        fclose(f);
        f = fopen(P("Tarn2000/Data/GatePin.dat").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        pinfile.assign(buf, fread(buf, 1, sizeof buf, f));
        fclose(f);
    }
    EXPECT_EQ(pinfile.size(), 50u);
    unsigned char plain[2048];
    int n = sizeof plain;
    // The PIN goes in padded with spaces to 8 characters. Deciphering the PIN file must give the
    // fixed marker text.
    ASSERT_EQ(PELT_PasswordDecrypt("4321    ", reinterpret_cast<const unsigned char*>(pinfile.data()), int(pinfile.size()), plain, &n), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), size_t(n)), "TARN-GATE-PIN!");
    n = sizeof plain;
    // One digit off must fail with 0. n is reset to the buffer's size before each call, and after
    // a call it is used as the plain length.
    EXPECT_EQ(PELT_PasswordDecrypt("4322    ", reinterpret_cast<const unsigned char*>(key.data()), int(key.size()), plain, &n), 0);
    n = sizeof plain;
    ASSERT_EQ(PELT_PasswordDecrypt("4321    ", reinterpret_cast<const unsigned char*>(key.data()), int(key.size()), plain, &n), 1);

    PELT_ENGINE e = nullptr;
    ASSERT_EQ(PELT_E_Init_Engine(&e, P("Tarn2000/localpub/cdip.conf").c_str(), "", 1), 1);
    void *pk = nullptr, *cert = nullptr;
    // The private key is the bytes plain[0..n) from the successful decryption just above.
    ASSERT_EQ(PELT_E_Get_PriKey(PELT_KEY_FROM_BYTES, e, 1, plain, n, &pk), 1);
    ASSERT_EQ(PELT_E_Get_Cert(PELT_CERT_FROM_FILE, e, 0, P("Tarn2000/ssl/soft/signcert.der").c_str(), 0, &cert), 1);
    SSL_CTX* ctx = PELT_SSL_SetupCtx(P("Tarn2000/ssl/soft/root.der").c_str(), pk, cert, 0, 0, 0,
                                     "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH", 3);
    EXPECT_NE(ctx, nullptr);  // key and certificate belong together
    SSL_CTX_free(ctx);
    unsigned char info[PELT_CERTINFO_LEN];
    ASSERT_EQ(PELT_GetCertInfo(P("Tarn2000/ssl/soft/signcert.der").c_str(), 0, info), 1);
    // The owner field is 8 bytes, padded with spaces: GW77 and four spaces. The serial only has to
    // be longer than 15 characters.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info + PELT_CI_OWNER), 8), "GW77    ");
    EXPECT_GT(strlen(reinterpret_cast<char*>(info + PELT_CI_SERIAL)), 15u);
    EXPECT_EQ(PELT_E_End_Engine(&e), 1);
    // Wipes the deciphered private key from the stack buffer.
    OPENSSL_cleanse(plain, sizeof plain);
}

TEST_F(ProvisionTest, GatewayConfigurationReadsTheInstallation) {
    // TARN_REGISTRY points ReadConfig at the provisioned registry. Console logging is off while
    // the configuration is read, and both are restored after the address table check.
    setenv("TARN_REGISTRY", P("registry.reg").c_str(), 1);
    SetGateLogConsole(false);
    TarnConfig c;
    ASSERT_EQ(ReadConfig(&c), 1);
    EXPECT_EQ(std::string(c.GatePath), P("Tarn2000/"));
    EXPECT_EQ(c.NetType, 3);
    EXPECT_GT(c.GatePort, 1024);
    EXPECT_STREQ(c.HalvorIp, "127.0.0.1");
    char addr[600];
    AddressTablePath(&c, addr, sizeof addr);
    PTRLIST* l = NewPtrList();
    // The first client entry of the address table must carry the simulator's port as the
    // configuration gives it.
    EXPECT_EQ(LoadAddressSection(addr, c.NetType, kAddrClient, 1, l), 1);
    EXPECT_EQ(static_cast<AddressEntry*>(l->ops->GetHead(l))->Port, c.HalvorPort);
    DeletePtrList(l, kPtrListFreeItems);
    unsetenv("TARN_REGISTRY");
    SetGateLogConsole(true);

    // Secrets are readable by the owner only.
    for (const char* f : {"credentials", "Tarn2000/ssl/soft/signkey.der", "Tarn2000/Data/GatePin.dat", "ca/root.key",
                          "sim/server.key", "registry.reg"}) {
        struct stat st;
        ASSERT_EQ(stat(P(f).c_str(), &st), 0) << f;
        // The mask keeps the group and other bits, so 0600 or 0400 passes and 0640 fails.
        EXPECT_EQ(st.st_mode & 077, 0u) << f;
    }
}

TEST_F(ProvisionTest, RefusesToOverwriteUnlessForced) {
    std::string before = dir_->Read("provision.env"), out;
    // A second run without --force must fail, name --force in its message and leave provision.env
    // byte for byte as it was.
    EXPECT_NE(RunCommand(Bin("tarn-provision") + " --dir " + dir_->path(), &out), 0);
    EXPECT_NE(out.find("--force"), std::string::npos);
    EXPECT_EQ(dir_->Read("provision.env"), before);
    // Even with --force, a gate user containing a space is refused.
    EXPECT_NE(RunCommand(Bin("tarn-provision") + " --dir " + dir_->path() + " --force --gate-user 'a b'", &out), 0);
    // With no arguments, the tool must exit with exactly 2, whereas the failures above are only
    // checked as nonzero.
    EXPECT_EQ(RunCommand(Bin("tarn-provision"), &out), 2);
}

}  // namespace
}  // namespace tarn
