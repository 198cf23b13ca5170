// The SJY1 card as the gateway uses it: a provisioned installation whose device is the
// virtual card, the gateway's key made in the card and certified by the demo CA, the
// certificate kept in the card's EEPROM; then the security engine exports the certificate,
// builds the TLS context on the card's key, and a gateway logon to a running halvor-sim
// succeeds over a handshake whose client signature the card made.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <thread>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "cardlibs/krcsp/krcsp_types.h"
#include "engine/pelt.h"
#include "tests/plugins/sjy1/sjy1_fixture.h"
#include "tests/e2e/procs.h"
#include "tools/provision/pki.h"

namespace sjy1_test {
namespace {

using Clock = std::chrono::steady_clock;

std::string Bin(const char* name) {
    return std::string(getenv("TARN_BUILD_DIR")) + "/bin/" + name;
}

std::string Pad(const std::string& s, size_t width) {
    std::string out = s.substr(0, width);
    out.resize(width, ' ');
    return out;
}

void WriteFile(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// A server frame: BodyLen (4 bytes, most significant first), Flag '0' (plain), PlainLen.
std::string PlainFrame(const std::string& body) {
    std::string h(9, '\0');
    const uint32_t n = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) {
        h[size_t(i)] = char(n >> (24 - 8 * i));
        h[size_t(5 + i)] = char(n >> (24 - 8 * i));
    }
    h[4] = '0';
    return h + body;
}

// The gateway's logon "10": GateCode, UserName, Password (8 each), ServiceDomain and
// ServiceName (16 each, empty), ProductVersion (70: "%8s%7s" of product and version).
std::string GatewayLogon(const std::string& gate, const std::string& user,
                         const std::string& password) {
    char product[16];
    snprintf(product, sizeof product, "%8s%7s", "GATE0001", "1.60.00");
    return "10" + Pad(gate, 8) + Pad(user, 8) + Pad(password, 8) + Pad("", 16) + Pad("", 16) +
           Pad(product, 70);
}

class Sjy1EndToEnd : public Sjy1Cards {
  protected:
    void TearDown() override {
        StopSim();
        Sjy1Cards::TearDown();
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }

    // The installation of a gateway whose device is the SJY1 card: a provisioned folder,
    // the gateway's key made in the card's slot 1, its certificate for the gateway user
    // issued by the demo CA and stored as the card's certificate item, and cdip.conf
    // naming the plug-in. Fills root_, env_ and conf_.
    void PrepareCardInstallation() {
        char tmpl[] = "/tmp/sjy1-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ASSERT_EQ(system((Bin("tarn-provision") + " --dir " + root_ + " > " + root_ +
                          "/provision.out 2>&1")
                             .c_str()),
                  0)
            << ReadText(root_ + "/provision.out");
        std::ifstream env(root_ + "/provision.env");
        for (std::string line; std::getline(env, line);) {
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string v = line.substr(eq + 1);
            if (v.size() >= 2 && v.front() == '\'') v = v.substr(1, v.size() - 2);
            env_[line.substr(0, eq)] = v;
        }
        ASSERT_FALSE(env_["GATE_USER"].empty());
        ASSERT_FALSE(env_["GATE_PATH"].empty());

        // The key pair is made in the card (managers give the permission).
        CDIP_HANDLE h = Open(1);
        LoginManagers(h);
        card_pub_ = GenerateOnCard(h);
        End(h);
        ASSERT_FALSE(card_pub_.empty());

        // The demo CA certifies the card's public key for the gateway user.
        FILE* f = fopen((root_ + "/ca/root.key").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        EVP_PKEY* ca_key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        fclose(f);
        f = fopen((root_ + "/ca/root.pem").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        X509* ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
        fclose(f);
        const unsigned char* p = card_pub_.data();
        EVP_PKEY* pub = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, long(card_pub_.size()));
        ASSERT_TRUE(ca_key && ca && pub);
        X509* cert = tarn::pki::IssueCert({.common_name = env_["GATE_USER"]}, pub, ca, ca_key);
        ASSERT_NE(cert, nullptr);
        cert_der_ = tarn::pki::CertDer(cert);
        const std::string root_der = tarn::pki::CertDer(ca);
        X509_free(cert);
        X509_free(ca);
        EVP_PKEY_free(pub);
        EVP_PKEY_free(ca_key);
        ASSERT_FALSE(cert_der_.empty());
        ASSERT_LE(cert_der_.size(), 1024u) << "the card's certificate item holds 1024 bytes";

        // The certificate goes into the card's EEPROM (area 3).
        ASSERT_EQ(f_.MWrite(0, 3, 0, 1, "", env_["GATE_PIN"].c_str(), 3,
                            reinterpret_cast<const unsigned char*>(cert_der_.data()),
                            int(cert_der_.size())),
                  CDIP_OK);

        ssl_dir_ = env_["GATE_PATH"] + "ssl/sjy1/";
        WriteFile(ssl_dir_ + "root.der", root_der);
        conf_ = env_["GATE_PATH"] + "localpub/cdip.conf";
        WriteFile(conf_, std::string("[Default]\ndevice=sjy1\n\n[sjy1]\nDevLib=") + PLUG_SJY1_PATH +
                             "\nDevNum=1\nInitDevType=1\nPriKeyFromFile=0\nSaveCertEnabled=1\n");
    }

    // Starts halvor-sim on the installation's simulator folder and waits (bounded) until
    // its control socket answers.
    void StartSim() {
        const std::string sim = env_["SIM_DIR"];
        ASSERT_FALSE(sim.empty());
        sim_pid_ = fork();
        ASSERT_GE(sim_pid_, 0);
        if (sim_pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test that died
            int out = open((root_ + "/sim.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            const std::string bin = Bin("halvor-sim");
            execl(bin.c_str(), "halvor-sim", "--dir", sim.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        bool ready = false;
        for (auto end = Clock::now() + std::chrono::seconds(20); !ready && Clock::now() < end;) {
            ready = SimStatus(sim).rfind("ok", 0) == 0;
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(ready) << ReadText(root_ + "/sim.out");
    }

    static std::string SimStatus(const std::string& sim) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s/control.sock", sim.c_str());
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string answer;
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            send(fd, "status\n", 7, MSG_NOSIGNAL) == 7) {
            char c;
            while (recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
        }
        close(fd);
        return answer;
    }

    // Ends halvor-sim: SIGTERM, then SIGKILL when it has not ended within 10 s.
    void StopSim() {
        if (sim_pid_ <= 0) return;
        kill(sim_pid_, SIGTERM);
        int status = 0;
        bool ended = false;
        for (auto end = Clock::now() + std::chrono::seconds(10); !ended && Clock::now() < end;) {
            ended = waitpid(sim_pid_, &status, WNOHANG) == sim_pid_;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!ended) {
            kill(sim_pid_, SIGKILL);
            waitpid(sim_pid_, &status, 0);
        }
        sim_pid_ = -1;
    }

    // A TCP connection to the simulator's server port with 10-second time-outs.
    int ConnectSim() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(atoi(env_["HALVOR_PORT"].c_str())));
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

    static std::string ReadExactly(SSL* ssl, size_t n) {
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

    std::string root_, conf_, ssl_dir_, cert_der_;
    std::map<std::string, std::string> env_;
    Bytes card_pub_;
    pid_t sim_pid_ = -1;
};

TEST_F(Sjy1EndToEnd, GatewayLogonOverTheCardsKey) {
    PrepareCardInstallation();
    if (HasFatalFailure()) return;
    StartSim();
    if (HasFatalFailure()) return;
    const std::string pin = env_["GATE_PIN"];

    PELT_ENGINE engine = nullptr;
    ASSERT_EQ(PELT_E_Init_Engine(&engine, conf_.c_str(), pin.c_str(), 1), 1)
        << PELT_SSL_GetLastError();
    void* key = nullptr;
    EXPECT_EQ(PELT_E_Get_PriKey(257, engine, 1, nullptr, 0, &key), 1);

    // The gateway exports the certificate from the card as it does at start-up.
    unsigned char buf[4096];
    int len = 0;
    EXPECT_EQ(f_.MRead(0, 3, 0, 1, "", pin.c_str(), 3, buf, &len), CDIP_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(len)), cert_der_);
    const std::string cert_path = ssl_dir_ + "signcert.der";
    WriteFile(cert_path, std::string(reinterpret_cast<char*>(buf), size_t(len)));
    void* cert = nullptr;
    EXPECT_EQ(PELT_E_Get_Cert(258, engine, 0, cert_path.c_str(), 0, &cert), 1);
    SSL_CTX* ctx = key && cert ? PELT_SSL_SetupCtx((ssl_dir_ + "root.der").c_str(), key, cert, 0, 0,
                                                   0, "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH", 3)
                               : nullptr;
    ASSERT_NE(ctx, nullptr);

    const uint32_t card_ops = Count(0, krcsp::I_RSA_PRIVATE_SLOT);
    int fd = ConnectSim();
    ASSERT_GE(fd, 0);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    const int connected = SSL_connect(ssl);
    EXPECT_EQ(connected, 1) << ERR_error_string(ERR_peek_last_error(), nullptr) << "\n"
                            << ReadText(root_ + "/sim.out");
    EXPECT_GT(Count(0, krcsp::I_RSA_PRIVATE_SLOT), card_ops)
        << "the client signature of the handshake came from the card";

    if (connected == 1) {
        const std::string user = env_["GATE_USER"];
        const std::string frame = PlainFrame(GatewayLogon(user, user, env_["GATE_PASSWORD"]));
        ASSERT_EQ(SSL_write(ssl, frame.data(), int(frame.size())), int(frame.size()));
        const std::string head = ReadExactly(ssl, 9);
        ASSERT_EQ(head.size(), 9u);
        EXPECT_EQ(head[4], '0');
        const std::string body = ReadExactly(ssl, 128);
        ASSERT_EQ(body.size(), 128u);
        EXPECT_EQ(body.substr(0, 2), "11");
        EXPECT_EQ(body[65], 'S') << body.substr(66);  // LogonResult, then ReplyText
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(ctx);
    EXPECT_EQ(PELT_E_End_Engine(&engine), 1);
}

// The real gateway on the card: no certificate file yet, so start-up exports it
// from the card's EEPROM, builds its TLS context on the card's key and logs on.
TEST_F(Sjy1EndToEnd, TarngateStartsWithItsKeyInTheCard) {
    PrepareCardInstallation();
    if (HasFatalFailure()) return;
    StartSim();
    if (HasFatalFailure()) return;
    const int card_ops = Count(0, krcsp::I_RSA_PRIVATE_SLOT);
    std::map<std::string, std::string> env{{"TARN_ROOT", env_["TARN_ROOT"]}, {"TARN_REGISTRY", env_["TARN_REGISTRY"]}};
    tarn::e2e::Process gate({Bin("tarngate"), "-debug", "@" + env_["CRED_FILE"]}, env, root_ + "/gate.out");
    char date[9];
    time_t now = time(nullptr);
    strftime(date, sizeof date, "%Y%m%d", localtime(&now));
    const std::string log = env_["GATE_PATH"] + "Log/Gate" + date + ".log";
    bool started = tarn::e2e::WaitFor([&] { return ReadText(log).find("Service is started!") != std::string::npos; }, 60);
    EXPECT_TRUE(started) << ReadText(log) << ReadText(root_ + "/gate.out");
    EXPECT_EQ(gate.Stop(), 0);
    const std::string text = ReadText(log);
    EXPECT_NE(text.find("系统正在尝试从设备中导出用户证书...!\r\n"), std::string::npos);
    EXPECT_NE(text.find("ssl_Connect OK!\r\n"), std::string::npos);
    EXPECT_EQ(ReadText(ssl_dir_ + "signcert.der"), cert_der_);
    EXPECT_GT(Count(0, krcsp::I_RSA_PRIVATE_SLOT), card_ops) << "the handshake signature came from the card";
}

}  // namespace
}  // namespace sjy1_test
