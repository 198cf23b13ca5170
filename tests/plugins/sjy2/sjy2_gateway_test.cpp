// The SJY2 card as the gateway uses it: a provisioned installation whose cdip.conf names the
// card, a key pair made in the card, a certificate of the demo CA over it kept in the card's
// area 3, then the security engine on the plug-in: device key, certificate export, TLS
// context, a handshake with client authentication against a running halvor-sim and a
// gateway logon "10" answered "11" with 'S'. Every private operation runs on the card.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "cardlibs/vmcsp/vmcsp.h"
#include "engine/pelt.h"
#include "plugins/common/cdip_loader.h"
#include "tests/support/tempdir.h"
#include "tests/e2e/procs.h"
#include "tools/provision/pki.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string BuildDir() {
    const char* b = getenv("TARN_BUILD_DIR");
    return b ? b : ".";
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void WriteFile(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

std::string Pad(const std::string& s, size_t w) {
    std::string out = s.substr(0, w);
    out.resize(w, ' ');
    return out;
}

// ---- the server frame and the logon record, built here from their field tables ----------

// Server frame: BodyLen (4, big-endian), Flag '0' (plain), PlainLen (4, big-endian), body.
std::string PlainFrame(const std::string& body) {
    std::string h(9, '\0');
    const uint32_t n = uint32_t(body.size());
    for (int i = 0; i < 4; ++i) {
        h[size_t(i)] = char(n >> (24 - 8 * i));
        h[size_t(5 + i)] = char(n >> (24 - 8 * i));
    }
    h[4] = '0';
    return h + body;
}

// "10" + ServerLogonRecord: GateCode 8, UserName 8, Password 8, ServiceDomain 16,
// ServiceName 16, ProductVersion 70 ("%8s%7s" of product id and version).
std::string GatewayLogon(const std::string& gate_code, const std::string& user,
                         const std::string& password) {
    char product[16];
    snprintf(product, sizeof product, "%8s%7s", "GATE0001", "1.60.00");
    return "10" + Pad(gate_code, 8) + Pad(user, 8) + Pad(password, 8) + Pad("", 16) + Pad("", 16) +
           Pad(product, 70);
}

// ServerLogonReply after the message type: 16, 16, 1 raw, SessionId 8, 8, 8, 6,
// LogonResult 1 raw, ReplyText 62.
constexpr size_t kLogonResultAt = 2 + 16 + 16 + 1 + 8 + 8 + 8 + 6;
constexpr size_t kReplyTextAt = kLogonResultAt + 1;

int ConnectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string SslRead(SSL* ssl, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        int k = SSL_read(ssl, &out[got], int(n - got));
        if (k <= 0) break;
        got += size_t(k);
    }
    out.resize(got);
    return out;
}

// ---- the installation ------------------------------------------------------------------

constexpr size_t kCertLen = 4000;  // the certificate the card holds

// What the card installation gives the test.
struct CardInstallation {
    std::string conf;     // localpub/cdip.conf naming the card
    std::string lib;      // DevLib
    std::string ssl_dir;  // ssl/<device>/ with root.der (the certificate is exported there)
    std::string cards;    // the virtual card's state folder
};

// Sets up the card for the gateway in a provisioned folder: a virtual card with two managers
// (logged in for the key generation, logged out by the plug-in's CDIP_C_End), the key pair
// made in the card's slot of open mode 1, a certificate of the demo CA for the gateway
// user over the card's public key stored in area 3, and cdip.conf naming the device. The
// certificate carries a comment that makes it 4000 bytes long, near the item's 4096, so
// a read that took less room for it than the item has cannot pass.
CardInstallation SetUpCardInstallation(const std::string& root, const std::string& gate_user,
                                       const std::string& pin, const char* lib_file,
                                       const std::string& device) {
    CardInstallation inst;
    inst.lib = BuildDir() + "/lib/" + lib_file;
    inst.cards = root + "/vmrtl-" + device;
    const std::string sys = root + "/Windows/System32";
    std::filesystem::create_directories(sys);
    setenv("TARN_VMRTL_DIR", inst.cards.c_str(), 1);
    setenv("TARN_VMRTL_CARDS", "1", 1);
    setenv("TARN_VMRTL_TRACE", "1", 1);
    setenv("TARN_VMRTL_LIB", (BuildDir() + "/lib/libvmrtl.so").c_str(), 1);
    setenv("TARN_SYSTEM_DIR", sys.c_str(), 1);
    WriteFile(sys + "/vmcrypt.ini",
              "DeviceCount = 1;\nSserverNum = 1;\nWaitIdleTimeOut = 10;\n.##\n");

    // The card's managers, set up with the card library as an administration tool does.
    VMCSP_HANDLE card = nullptr;
    EXPECT_EQ(VMCSP_Init(&card, (sys + "/vmcrypt.ini").c_str(), nullptr), 0);
    EXPECT_EQ(VMCSP_InitManagerBegin(card, 2), 0);
    for (int m = 1; m <= 2; ++m) {
        std::string pwd = "manager" + std::to_string(m);
        EXPECT_EQ(VMCSP_InitManagerPassword(
                      card, m, reinterpret_cast<const unsigned char*>(pwd.data()), int(pwd.size())),
                  0);
    }
    EXPECT_EQ(VMCSP_InitManagerEnd(card), 0);
    VMCSP_End(&card);

    // The key pair through the plug-in, with the managers logged in by it.
    CdipLibrary lib;
    std::string error;
    EXPECT_TRUE(lib.Open(inst.lib, &error)) << error;
    if (!lib.IsOpen()) return inst;
    auto init = lib->Init;
    auto end = lib->End;
    auto login = lib->ManagerLogin;
    auto gen = lib->GenRSAKeyPair;
    auto write = lib->MWrite;
    CDIP_HANDLE h = nullptr;
    EXPECT_EQ(init(&h, 0, 1, 0, 1, nullptr, pin.c_str()), CDIP_OK);
    char m1[] = "manager1", m2[] = "manager2";
    EXPECT_EQ(login(h, m1), CDIP_OK);
    EXPECT_EQ(login(h, m2), CDIP_OK);
    unsigned char pub[CDIP_PUBKEY_DER_MAX];
    int pub_len = 0, pri_len = -1;
    EXPECT_EQ(gen(h, 1, 1024, 65537, pub, &pub_len, nullptr, &pri_len), CDIP_OK);
    EXPECT_EQ(pri_len, 0);
    EXPECT_EQ(end(&h), CDIP_OK);

    // The certificate of the gateway user over the card's public key, from the demo CA.
    const unsigned char* p = pub;
    EVP_PKEY* card_key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, pub_len);
    FILE* f = fopen((root + "/ca/root.pem").c_str(), "rb");
    X509* ca = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    f = fopen((root + "/ca/root.key").c_str(), "rb");
    EVP_PKEY* ca_key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    EXPECT_TRUE(card_key && ca && ca_key);
    X509* cert = tarn::pki::IssueCert({.common_name = gate_user}, card_key, ca, ca_key);
    EXPECT_NE(cert, nullptr);
    // The first comment shows the length it gives; the second fills up to kCertLen.
    size_t fill = 3000;
    for (int pass = 0; cert && ca_key && pass < 2; ++pass) {
        if (pass == 1) {
            const size_t measured = tarn::pki::CertDer(cert).size();
            X509_EXTENSION_free(X509_delete_ext(cert, X509_get_ext_count(cert) - 1));
            fill = fill + kCertLen - measured;
        }
        const std::string comment(fill, 'c');
        X509_EXTENSION* ext =
            X509V3_EXT_conf_nid(nullptr, nullptr, NID_netscape_comment, comment.c_str());
        EXPECT_NE(ext, nullptr);
        if (!ext) break;
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
        EXPECT_GT(X509_sign(cert, ca_key, EVP_sha256()), 0);
    }
    const std::string der = cert ? tarn::pki::CertDer(cert) : std::string();
    EXPECT_EQ(der.size(), kCertLen);
    EXPECT_EQ(write(0, 3, 0, 1, "", pin.c_str(), 3,
                    reinterpret_cast<const unsigned char*>(der.data()), int(der.size())),
              CDIP_OK);
    inst.ssl_dir = root + "/Tarn2000/ssl/" + device + "/";
    WriteFile(inst.ssl_dir + "root.der", ca ? tarn::pki::CertDer(ca) : std::string());
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(card_key);
    lib.Close();

    inst.conf = root + "/Tarn2000/localpub/cdip.conf";
    WriteFile(inst.conf,
              "[Default]\r\ndevice=" + device + "\r\n\r\n[" + device + "]\r\nDevLib=" + inst.lib +
                  "\r\nDevNum=1\r\nInitDevType=1\r\nPriKeyFromFile=0\r\nSaveCertEnabled=1\r\n");
    return inst;
}

// The card's private operations so far (raw private commands with stored key 1).
int CardPrivateOps(const std::string& cards) {
    std::ifstream in(cards + "/trace.log");
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.rfind("x 0 C404 ", 0) == 0 && line.find(" 1 0000") != std::string::npos;
    return n;
}

class Sjy2Gateway : public ::testing::TestWithParam<const char*> {
  protected:
    static void SetUpTestSuite() {
        dir_ = new tarn::test::TempDir();
        const std::string root = dir_->path();
        const std::string cmd =
            BuildDir() + "/bin/tarn-provision --dir " + root + " > " + root + "/provision.out 2>&1";
        ASSERT_EQ(system(cmd.c_str()), 0) << ReadFile(root + "/provision.out");
        std::ifstream env(root + "/provision.env");
        for (std::string line; std::getline(env, line);) {
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string v = line.substr(eq + 1);
            if (v.size() >= 2 && v.front() == '\'') v = v.substr(1, v.size() - 2);
            env_[line.substr(0, eq)] = v;
        }
        ASSERT_FALSE(env_["SIM_DIR"].empty());
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            int out = open((root + "/sim.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            const std::string bin = BuildDir() + "/bin/halvor-sim";
            execl(bin.c_str(), "halvor-sim", "--dir", env_["SIM_DIR"].c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        bool ready = false;
        for (auto end = Clock::now() + std::chrono::seconds(20); !ready && Clock::now() < end;) {
            ready = SimStatus().rfind("ok", 0) == 0;
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(ready) << ReadFile(root + "/sim.out");
    }

    static void TearDownTestSuite() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            bool ended = false;
            for (auto end = Clock::now() + std::chrono::seconds(15);
                 !ended && Clock::now() < end;) {
                ended = waitpid(pid_, &status, WNOHANG) == pid_;
                if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!ended) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                ADD_FAILURE() << "halvor-sim did not end on SIGTERM";
            }
        }
        pid_ = -1;
        delete dir_;
        dir_ = nullptr;
    }

    // One line from the simulator's control socket ("" when it does not answer).
    static std::string SimStatus() {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s/control.sock", env_["SIM_DIR"].c_str());
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string answer;
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            send(fd, "status\n", 7, MSG_NOSIGNAL) > 0) {
            char c;
            while (recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
        }
        close(fd);
        return answer;
    }

    // The plug-in and its call log write into the working directory: one per test.
    void SetUp() override {
        work_ = dir_->path() + "/work-" + GetParam();
        std::filesystem::create_directories(work_);
        char buf[4096];
        old_cwd_ = getcwd(buf, sizeof buf) ? buf : "/tmp";
        ASSERT_EQ(chdir(work_.c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(old_cwd_.c_str()), 0); }

    static tarn::test::TempDir* dir_;
    static std::map<std::string, std::string> env_;
    static pid_t pid_;
    std::string work_, old_cwd_;
};
tarn::test::TempDir* Sjy2Gateway::dir_ = nullptr;
std::map<std::string, std::string> Sjy2Gateway::env_;
pid_t Sjy2Gateway::pid_ = -1;

TEST_P(Sjy2Gateway, TlsLogonWithTheCardKey) {
    const std::string device = std::string("sjy2-") + GetParam();
    const std::string pin = env_["GATE_PIN"], user = env_["GATE_USER"];
    CardInstallation inst = SetUpCardInstallation(dir_->path(), user, pin, GetParam(), device);
    ASSERT_FALSE(HasFailure());

    // The engine opens the device that cdip.conf names and takes its key.
    PELT_ENGINE engine = nullptr;
    ASSERT_EQ(PELT_E_Init_Engine(&engine, inst.conf.c_str(), pin.c_str(), 1), 1);
    void* key = nullptr;
    ASSERT_EQ(PELT_E_Get_PriKey(PELT_KEY_IN_DEVICE, engine, 1, nullptr, 0, &key), 1);

    // The certificate export of the gateway: area 3, item kind 3, into a 4096-byte buffer
    // with no length on entry.
    CdipLibrary lib;
    std::string error;
    ASSERT_TRUE(lib.Open(inst.lib, &error)) << error;
    auto read = lib->MRead;
    unsigned char buf[4096];
    int len = 0;
    ASSERT_EQ(read(0, 3, 0, 1, "", pin.c_str(), 3, buf, &len), CDIP_OK);
    ASSERT_EQ(size_t(len), kCertLen);
    const std::string cert_path = inst.ssl_dir + "signcert.der";
    WriteFile(cert_path, std::string(reinterpret_cast<char*>(buf), size_t(len)));
    lib.Close();
    void* cert = nullptr;
    ASSERT_EQ(PELT_E_Get_Cert(PELT_CERT_FROM_FILE, engine, 0, cert_path.c_str(), 0, &cert), 1);
    SSL_CTX* ctx = PELT_SSL_SetupCtx((inst.ssl_dir + "root.der").c_str(), key, cert, 0, 0, 0,
                                     "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH", 3);
    ASSERT_NE(ctx, nullptr);

    // TLS with client authentication against the central server simulator.
    const int before = CardPrivateOps(inst.cards);
    int fd = ConnectLoopback(atoi(env_["HALVOR_PORT"].c_str()));
    ASSERT_GE(fd, 0);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1) << ERR_error_string(ERR_get_error(), nullptr);
    EXPECT_GT(CardPrivateOps(inst.cards), before) << "the handshake signature came from the card";

    // The gateway logon; the gate code is the owner code of the link's own certificate.
    unsigned char info[PELT_CERTINFO_LEN];
    ASSERT_EQ(PELT_GetCertInfoEx(SSL_get_certificate(ssl), info), 1);
    const std::string gate_code(reinterpret_cast<char*>(info) + PELT_CI_OWNER, 8);
    EXPECT_EQ(gate_code, Pad(user, 8));
    const std::string frame = PlainFrame(GatewayLogon(gate_code, user, env_["GATE_PASSWORD"]));
    ASSERT_EQ(SSL_write(ssl, frame.data(), int(frame.size())), int(frame.size()));
    const std::string head = SslRead(ssl, 9);
    ASSERT_EQ(head.size(), 9u);
    EXPECT_EQ(head[4], '0');
    const std::string body = SslRead(ssl, 128);
    ASSERT_EQ(body.size(), 128u);
    EXPECT_EQ(body.substr(0, 2), "11");
    EXPECT_EQ(body[kLogonResultAt], 'S') << body.substr(kReplyTextAt);

    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(ctx);
    EXPECT_EQ(PELT_E_End_Engine(&engine), 1);
    ERR_clear_error();
}

// The real gateway on the card: with no certificate file, start-up exports it from
// the card, builds its TLS context on the card's key and logs on.
TEST_P(Sjy2Gateway, TarngateStartsWithItsKeyInTheCard) {
    const std::string device = std::string("sjy2-") + GetParam();
    const std::string pin = env_["GATE_PIN"], user = env_["GATE_USER"];
    CardInstallation inst = SetUpCardInstallation(dir_->path(), user, pin, GetParam(), device);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(inst.conf, env_["GATE_PATH"] + "localpub/cdip.conf");
    unlink((inst.ssl_dir + "signcert.der").c_str());
    const int before = CardPrivateOps(inst.cards);
    std::map<std::string, std::string> env{{"TARN_ROOT", env_["TARN_ROOT"]}, {"TARN_REGISTRY", env_["TARN_REGISTRY"]}};
    tarn::e2e::Process gate({BuildDir() + "/bin/tarngate", "-debug", "@" + env_["CRED_FILE"]}, env,
                            work_ + "/gate.out");
    char date[9];
    time_t now = time(nullptr);
    strftime(date, sizeof date, "%Y%m%d", localtime(&now));
    const std::string log = env_["GATE_PATH"] + "Log/Gate" + date + ".log";
    const size_t seen = ReadFile(log).size();
    bool started = tarn::e2e::WaitFor(
        [&] { return ReadFile(log).find("Service is started!", seen) != std::string::npos; }, 60);
    EXPECT_TRUE(started) << ReadFile(log).substr(seen) << ReadFile(work_ + "/gate.out");
    EXPECT_EQ(gate.Stop(), 0);
    EXPECT_NE(ReadFile(log).find("系统正在尝试从设备中导出用户证书...!\r\n", seen), std::string::npos);
    EXPECT_EQ(ReadFile(inst.ssl_dir + "signcert.der").size(), kCertLen) << "exported whole";
    EXPECT_GT(CardPrivateOps(inst.cards), before) << "the handshake signature came from the card";
}

INSTANTIATE_TEST_SUITE_P(Sjy2, Sjy2Gateway,
                         ::testing::Values("libplug_sjy2.so", "libplug_sjy2_v1.so"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "Later" : "First");
                         });

}  // namespace
