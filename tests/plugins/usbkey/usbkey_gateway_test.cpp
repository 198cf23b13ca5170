// The USB key as the gateway uses it, for each plug-in build: an installation from
// tarn-provision moved onto a virtual key (usbkey_device_fixture), then through the
// security engine the device key, the certificate exported from the key, a TLS handshake
// with client authentication against a running halvor-sim, and a gateway logon "10"
// answered "11" with 'S'.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <thread>

#include "engine/pelt.h"
#include "plugins/common/cdip_loader.h"
#include "tests/support/tempdir.h"
#include "tests/plugins/usbkey/usbkey_device_fixture.h"
#include "tests/plugins/usbkey/usbkey_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// TARN_BUILD_DIR must be set in the environment; the binaries are taken from its bin folder.
std::string Bin(const char* name) {
    return std::string(getenv("TARN_BUILD_DIR")) + "/bin/" + name;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Truncates to w, then pads with spaces: Pad("abc", 5) is "abc  ", and a 10-character text padded
// to 8 keeps its first 8 characters.
std::string Pad(const std::string& s, size_t w) {
    std::string out = s.substr(0, w);
    out.resize(w, ' ');
    return out;
}

// Server frame: BodyLen (4, big-endian), Flag '0' (plain), PlainLen (4), then the body.
std::string PlainFrame(const std::string& body) {
    // BodyLen sits in bytes 0 to 3 and PlainLen in bytes 5 to 8, both holding the body size with
    // the most significant byte first. For the 128-byte logon record both read 00 00 00 80, with
    // '0' in byte 4.
    std::string h(9, '\0');
    for (int i = 0; i < 4; ++i) {
        h[size_t(i)] = char(body.size() >> (24 - 8 * i));
        h[size_t(5 + i)] = char(body.size() >> (24 - 8 * i));
    }
    h[4] = '0';
    return h + body;
}

// Logon record "10": gateway code 8, user 8, password 8, service domain 16, service
// name 16, product text 70.
std::string LogonRecord(const std::string& gate, const std::string& user,
                        const std::string& password) {
    // The fields add up as 2 + 8 + 8 + 8 + 16 + 16 + 70, giving a 128-byte record.
    return "10" + Pad(gate, 8) + Pad(user, 8) + Pad(password, 8) + Pad("", 16) + Pad("", 16) +
           Pad("GATE00011.60.00", 70);
}

int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Ten-second send and receive timeouts make a silent simulator fail a read or write instead of
    // hanging the test.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Returns -1 while nothing listens yet, which the start-up poll uses to wait for halvor-sim.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// SSL_read may return fewer bytes than asked for, so this loops until n bytes have arrived. Any
// result of 0 or less (closed, timed out or error) fails the read.
bool SslReadAll(SSL* ssl, std::string* out, size_t n) {
    out->assign(n, '\0');
    for (size_t got = 0; got < n;) {
        int k = SSL_read(ssl, &(*out)[got], int(n - got));
        if (k <= 0) return false;
        got += size_t(k);
    }
    return true;
}

struct Device {
    const char* Name;
    const char* Plugin;
};
void PrintTo(const Device& d, std::ostream* os) {
    *os << d.Name;
}
// There is one instantiation per plug-in build, and the names become the test-name suffixes.
const Device kDevices[] = {
    {"ndkey", PLUG_NDKEY_PATH},
    {"qkey", PLUG_QKEY_PATH},
    {"storkey", PLUG_STORKEY_PATH},
};

class Gateway : public testing::TestWithParam<Device> {
  protected:
    static void SetUpTestSuite() {
        dir_ = new tarn::test::TempDir();
        const std::string root = dir_->path();
        // Provisions once for the whole suite. The tool's output goes to provision.out and is
        // printed only if the tool fails.
        ASSERT_EQ(
            system((Bin("tarn-provision") + " --dir " + root + " > " + root + "/provision.out 2>&1")
                       .c_str()),
            0)
            << ReadFile(root + "/provision.out");
        env_ = usbkey_test::ReadProvisionEnv(root);
        // The engine opens the plug-in with its call log on; keep the log in the folder.
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        cwd_ = cwd;
        // chdir changes the folder of the whole process, so the old one is saved in cwd_ for
        // TearDownTestSuite.
        ASSERT_EQ(chdir(root.c_str()), 0);

        pid_ = fork();
        ASSERT_GE(pid_, 0);
        // The child only redirects its output and execs halvor-sim; _exit(127) keeps a failed exec
        // from running the parent's test code.
        if (pid_ == 0) {
            int out = open((root + "/sim.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            std::string bin = Bin("halvor-sim");
            execl(bin.c_str(), "halvor-sim", "--dir", env_["SIM_DIR"].c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        bool up = false;
        // Polls every 100 ms, for up to 20 s, until the simulator's port accepts a connection.
        for (auto end = Clock::now() + std::chrono::seconds(20); !up && Clock::now() < end;) {
            int fd = Connect(Port());
            up = fd >= 0;
            if (up) close(fd);
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(up) << ReadFile(root + "/sim.out");
    }

    static void TearDownTestSuite() {
        if (pid_ > 0) {
            // Sends SIGTERM first, then makes non-blocking waits for up to 15 s. A simulator still
            // running after that is killed and reaped with a blocking wait, so no zombie is left.
            kill(pid_, SIGTERM);
            bool ended = false;
            for (auto end = Clock::now() + std::chrono::seconds(15);
                 !ended && Clock::now() < end;) {
                ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
                if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!ended) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
            pid_ = -1;
        }
        // Returning to the old folder is checked but is not fatal, since the temp folder is
        // deleted next.
        if (!cwd_.empty() && chdir(cwd_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << cwd_;
        unsetenv("TARN_VKEY_FILE");
        unsetenv("TARN_VKEY_TRACE");
        delete dir_;
        dir_ = nullptr;
    }

    // atoi gives 0 when HALVOR_PORT is missing or not a number.
    static int Port() { return atoi(env_["HALVOR_PORT"].c_str()); }

    // These static members are shared by every parameter of the suite: one installation and one
    // simulator serve all builds.
    static tarn::test::TempDir* dir_;
    static std::map<std::string, std::string> env_;
    static std::string cwd_;
    static pid_t pid_;
};
tarn::test::TempDir* Gateway::dir_ = nullptr;
std::map<std::string, std::string> Gateway::env_;
std::string Gateway::cwd_;
pid_t Gateway::pid_ = -1;

TEST_P(Gateway, LogsOnToHalvorWithTheKeyOnTheDevice) {
    const std::string root = dir_->path();
    usbkey_test::UsbKeyDevice dev;
    // Each build gets its own device name, so its key file and certificate folder differ, while
    // the one cdip.conf is rewritten for each build.
    dev.Name = std::string("usbkey-") + GetParam().Name;
    dev.Plugin = GetParam().Plugin;
    std::string err;
    ASSERT_TRUE(usbkey_test::SetUpUsbKeyDevice(root, &dev, &err)) << err;
    const std::string trace = root + "/" + dev.Name + ".trace";
    // Set only after the set-up has run.
    setenv("TARN_VKEY_TRACE", trace.c_str(), 1);

    // The engine opens the device as the gateway does (mode 1, the device PIN).
    PELT_ENGINE engine = nullptr;
    ASSERT_EQ(PELT_E_Init_Engine(&engine, dev.CdipConf.c_str(), dev.Pin.c_str(), 1), 1);
    void* key = nullptr;
    ASSERT_EQ(PELT_E_Get_PriKey(PELT_KEY_IN_DEVICE, engine, 1, nullptr, 0, &key), 1);

    // The gateway exports the certificate from area 3 into ssl/<device>/signcert.der.
    CdipLibrary lib;
    std::string error;
    ASSERT_TRUE(lib.Open(dev.Plugin, &error)) << error;
    unsigned char buf[4096];
    int len = 0;
    // An entry length of 0 says buf has room for area 3's largest item. On success len holds the
    // certificate's size.
    ASSERT_EQ(lib->MRead(0, 3, 0, 1, "", dev.Pin.c_str(), 3, buf, &len), CDIP_OK);
    lib.Close();
    ASSERT_GT(len, 0);
    const std::string cert_path = dev.CertDir + "signcert.der";
    // The temporary stream is flushed and closed at the end of the statement, before Get_Cert
    // reads the file.
    std::ofstream(cert_path, std::ios::binary).write(reinterpret_cast<const char*>(buf), len);
    void* cert = nullptr;
    ASSERT_EQ(PELT_E_Get_Cert(PELT_CERT_FROM_FILE, engine, 0, cert_path.c_str(), 0, &cert), 1);
    SSL_CTX* ctx = PELT_SSL_SetupCtx((dev.CertDir + "root.der").c_str(), key, cert, 0, 0, 0,
                                     "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH", 3);
    ASSERT_NE(ctx, nullptr);

    // The trace is removed just before connecting, so the count below sees only the handshake's
    // exchanges.
    unlink(trace.c_str());
    int fd = Connect(Port());
    ASSERT_GE(fd, 0);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1) << ERR_error_string(ERR_get_error(), nullptr);
    // The handshake's client signature was made on the key.
    int private_ops = 0;
    // Counts the commands starting 8086 or 80C2 that were answered 9000.
    for (const usbkey_test::Exchange& e : usbkey_test::ReadTrace(trace))
        if ((e.Cmd.rfind("8086", 0) == 0 || e.Cmd.rfind("80C2", 0) == 0) && e.Sw == 0x9000)
            ++private_ops;
    EXPECT_GE(private_ops, 1);

    const std::string gate = env_["GATE_USER"];
    const std::string frame = PlainFrame(LogonRecord(gate, gate, env_["GATE_PASSWORD"]));
    ASSERT_EQ(SSL_write(ssl, frame.data(), int(frame.size())), int(frame.size()));
    std::string head, body;
    ASSERT_TRUE(SslReadAll(ssl, &head, 9));
    // BodyLen is decoded most significant byte first, and the answer body must be 128 bytes.
    uint32_t body_len = uint32_t(uint8_t(head[0])) << 24 | uint32_t(uint8_t(head[1])) << 16 |
                        uint32_t(uint8_t(head[2])) << 8 | uint8_t(head[3]);
    ASSERT_EQ(head[4], '0');
    ASSERT_EQ(body_len, 128u);
    ASSERT_TRUE(SslReadAll(ssl, &body, body_len));
    EXPECT_EQ(body.substr(0, 2), "11");
    // On failure, the text after the flag byte is printed.
    EXPECT_EQ(body[65], 'S') << body.substr(66);

    // The SSL object is freed before its socket is closed and its context freed, and the engine is
    // ended last.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    EXPECT_EQ(PELT_E_End_Engine(&engine), 1);
}

INSTANTIATE_TEST_SUITE_P(Usbkey, Gateway, testing::ValuesIn(kDevices),
                         [](const testing::TestParamInfo<Device>& i) { return i.param.Name; });

}  // namespace
