// The gateway's server link against the central server simulator: large frames
// both ways, session reset while replies are still arriving, a refused file
// download, and SOCKS4/SOCKS5 proxies (a real dante server, and a proxy that
// refuses).
#include <gtest/gtest.h>

#include <chrono>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "engine/pelt.h"
#include "gateway/proto/wire_types.h"
#include "gateway/proto/fields.h"
#include "gateway/core/config.h"
#include "gateway/core/gatelog.h"
#include "gateway/serverlink/connect.h"
#include "gateway/serverlink/logon.h"
#include "gateway/serverlink/ssl_io.h"
#include "gateway/serverlink/ssl_setup.h"
#include "gateway/proto/trans_halv.h"
#include "platform/registry.h"
#include "tests/support/net.h"
#include "tests/support/procs.h"
#include "tests/support/text.h"

namespace tarn::e2e {
namespace {

using test::FreePort;
using test::Pad;

// Byte at offset i of a request body. It depends on the position alone, so Request can fill a body
// piece by piece and EchoOf can check any piece without keeping a copy. The cast keeps only the
// low 8 bits of the shifted product.
unsigned char PatternByte(uint64_t i) { return (unsigned char)((i * 2654435761u) >> 13); }

// All tests in the suite share one simulator, one SSL context, one address list and one pair of
// credentials, set up once in SetUpTestSuite; each test opens its own links through Open.
class ServerLinkTest : public ::testing::Test {
protected:
    // The order matters. The simulator starts first, so its environment can be exported before
    // ReadConfig reads it. The log path comes from that config. The SSL context needs the padded
    // user and PIN. The address section is chosen by the kind that SetupSslContext reports.
    static void SetUpTestSuite() {
        inst_ = new Installation();
        inst_->StartSim();
        // Overwriting (third argument 1) makes the configuration and registry reads in this test
        // process see this installation rather than any inherited one.
        setenv("TARN_ROOT", inst_->Env("TARN_ROOT").c_str(), 1);
        setenv("TARN_REGISTRY", inst_->Env("TARN_REGISTRY").c_str(), 1);
        SetGateLogConsole(false);
        ReadConfig(&cfg_);
        SetGateLogPath(cfg_.GatePath);
        OpenGateLog((std::string(cfg_.GatePath) + "Log/TarnGate.log").c_str());
        SetFzxyDir(inst_->dir.path() + "/");
        // Both credentials are padded to 8 characters; every logon, Logoff and the SSL setup use
        // these padded strings.
        user_ = Pad(inst_->Env("GATE_USER"), 8);
        pass_ = Pad(inst_->Env("GATE_PASSWORD"), 8);
        int kind = 0;
        // kind is only an output here; SetupSslContext fills it, and LoadAddressSection then uses
        // it to pick the client entries.
        ASSERT_EQ(SetupSslContext(user_.c_str(), Pad(inst_->Env("GATE_PIN"), 8).c_str(), "", &cfg_,
                                  &ctx_, &kind),
                  0);
        list_ = NewPtrList();
        char path[800];
        AddressTablePath(&cfg_, path, sizeof path);
        // The client entries of the address table go into list_, which OpenServerSsl and
        // ConnectToServer walk for every link the tests open.
        LoadAddressSection(path, cfg_.NetType, kAddrClient, kind, list_);
    }
    // Releases in roughly the reverse order of SetUpTestSuite, with the simulator stopped last;
    // kPtrListFreeItems frees the list's entries along with the list.
    static void TearDownTestSuite() {
        DeletePtrList(list_, kPtrListFreeItems);
        SSL_CTX_free(ctx_);
        EndEngine();
        CloseGateLog();
        inst_->StopSim();
        delete inst_;
    }
    // Opens and logs on a link.
    bool Open(ServerLink* link) {
        // Open resets the whole link so no field from an earlier session survives, and sets Sock
        // to -1 to mean no socket yet. It returns false if the connect or the logon fails. The
        // padded user code fills both UserName and GateCode; snprintf cuts every copy to its
        // field's size.
        char msg[256];
        *link = ServerLink{};
        link->Sock = -1;
        if (!OpenServerSsl(msg, &link->Ssl, ctx_, &link->Sock, list_)) return false;
        ServerLogonReply reply;
        if (!GatewayLogon(link->Ssl, user_.c_str(), pass_.c_str(), &reply)) return false;
        snprintf(link->SessionId, sizeof link->SessionId, "%s", reply.SessionId);
        snprintf(link->UserName, sizeof link->UserName, "%s", user_.c_str());
        snprintf(link->GateCode, sizeof link->GateCode, "%s", user_.c_str());
        return true;
    }
    // A business request "40" of n pattern bytes for the simulator's echo responder.
    static void Request(FzxyBuf& f, uint64_t n) {
        // The frame is laid out as the halv header, then MSGHEAD_LEN bytes of head beginning with
        // type "40", then n body bytes. Both lengths in the header are MSGHEAD_LEN + n, with flag
        // '0'.
        ASSERT_GT(f.SetSize(int64_t(HALV_HEAD_LEN + MSGHEAD_LEN + n)), 0);
        ASSERT_TRUE(PutHalvHeader(f, HalvHeader{uint32_t(MSGHEAD_LEN + n), '0', uint32_t(MSGHEAD_LEN + n)}));
        ReqHead h{};
        // Each size gets its own TransId: n = 777 gives "T000000000000777".
        snprintf(h.TransId, sizeof h.TransId, "T%015llu", (unsigned long long)n);
        snprintf(h.ClientTransId, sizeof h.ClientTransId, "0000000001");
        snprintf(h.ServiceDomain, sizeof h.ServiceDomain, "DEMO_DOMAIN");
        snprintf(h.ServiceName, sizeof h.ServiceName, "ECHO");
        snprintf(h.ServiceType, sizeof h.ServiceType, "01");
        snprintf(h.UserId, sizeof h.UserId, "%s", user_.c_str());
        snprintf(h.OperatorId, sizeof h.OperatorId, "%s", user_.c_str());
        char size[16];
        // DataSize is written as nine digits, so n = 777 gives "000000777". The 10-byte copy also
        // takes the terminating nul.
        snprintf(size, sizeof size, "%09llu", (unsigned long long)n);
        memcpy(h.DataSize, size, 10);
        h.SigFlag = '0';
        char head[MSGHEAD_LEN] = {'4', '0'};
        // ConvertFields turns the ReqHead struct into wire form right after the two type
        // characters.
        ConvertFields(kReqHeadToWire, &h, sizeof h, head + 2, HEAD_LEN);
        f.MemcpyToFzxy(HALV_HEAD_LEN, head, MSGHEAD_LEN);
        // The body is generated through a 1 MiB buffer, so a 64 MiB request never needs one
        // contiguous host copy. Each MemcpyToFzxy must report all k bytes written.
        std::vector<unsigned char> piece(1 << 20);
        for (uint64_t off = 0; off < n; off += piece.size()) {
            uint64_t k = std::min<uint64_t>(piece.size(), n - off);
            for (uint64_t i = 0; i < k; ++i) piece[i] = PatternByte(off + i);
            ASSERT_EQ(f.MemcpyToFzxy(int64_t(HALV_HEAD_LEN + MSGHEAD_LEN + off), piece.data(), int64_t(k)), int64_t(k));
        }
    }
    // True when a reply frame carries type "41" and the same n pattern bytes.
    static bool EchoOf(FzxyBuf& f, uint64_t n) {
        // Comparing the total size first rejects short or long frames before any body byte is
        // read.
        if (f.GetSize() != int64_t(HALV_HEAD_LEN + MSGHEAD_LEN + n)) return false;
        char type[2];
        f.FzxyToMemcpy(type, HALV_HEAD_LEN, 2);
        // "41" is the echo's reply type, read at the start of the head just past the halv header.
        if (memcmp(type, "41", 2) != 0) return false;
        std::vector<unsigned char> piece(1 << 20);
        for (uint64_t off = 0; off < n; off += piece.size()) {
            uint64_t k = std::min<uint64_t>(piece.size(), n - off);
            f.FzxyToMemcpy(piece.data(), int64_t(HALV_HEAD_LEN + MSGHEAD_LEN + off), int64_t(k));
            for (uint64_t i = 0; i < k; ++i)
                if (piece[i] != PatternByte(off + i)) return false;
        }
        return true;
    }

    // These statics are defined once below and live for the whole suite.
    static Installation* inst_;
    static TarnConfig cfg_;
    static SSL_CTX* ctx_;
    static PTRLIST* list_;
    static std::string user_, pass_;
};
Installation* ServerLinkTest::inst_;
TarnConfig ServerLinkTest::cfg_;
SSL_CTX* ServerLinkTest::ctx_;
PTRLIST* ServerLinkTest::list_;
std::string ServerLinkTest::user_, ServerLinkTest::pass_;

TEST_F(ServerLinkTest, LargeFramesBothWaysKeepEveryByte) {
    ServerLink link;
    ASSERT_TRUE(Open(&link));
    // Two body sizes are tried: 5 MiB (5 << 20) and 64 MiB (64 << 20).
    for (uint64_t n : {uint64_t(5) << 20, uint64_t(64) << 20}) {
        FzxyBuf out, in;
        Request(out, n);
        ASSERT_EQ(SendToHalv(link.Ssl, out), 1) << n;
        HalvHeader sent;
        // The header is read back from out after sending, so SendToHalv itself must have rewritten
        // the frame's flag.
        GetHalvHeader(out, &sent);
        EXPECT_EQ(sent.Flag, '2');  // large bodies travel as a gzip image
        ASSERT_EQ(RecvFromHalv(link.Ssl, in), 1) << n;
        // The reply for both sizes is expected to be held outside memory.
        EXPECT_FALSE(in.InMemory());
        EXPECT_TRUE(EchoOf(in, n)) << n;
    }
    Logoff(link.Ssl, user_.c_str(), pass_.c_str(), 0);
    CloseServerSsl(&link.Ssl, &link.Sock);
}

TEST_F(ServerLinkTest, ResetKeepsRepliesFlowingAndRenewsTheSession) {
    ServerLink link;
    ASSERT_TRUE(Open(&link));
    // Three requests are sent and none is read, so their replies are still pending when SslReset
    // runs.
    for (uint64_t n : {100u, 5000u, 20000u}) {
        FzxyBuf out;
        Request(out, n);
        ASSERT_EQ(SendToHalv(link.Ssl, out), 1);
    }
    struct Seen {
        int count = 0;
        bool all_echo = true;
    } seen;
    // Replies are checked in the order they were sent. The count < 3 guard keeps the index inside
    // sizes, and any fourth reply turns all_echo false.
    auto dispatch = [](void* arg, FzxyBuf& f) {
        auto* s = static_cast<Seen*>(arg);
        uint64_t sizes[] = {100, 5000, 20000};
        s->all_echo = s->all_echo && s->count < 3 && EchoOf(f, sizes[s->count]);
        ++s->count;
        return 1;
    };
    auto resets = [&] {
        std::string st = inst_->SimCtl("status");
        size_t p = st.find(" resets=");
        // Reads the number after " resets=" in the simulator's status; the 8 skips that marker's
        // length. The result is -1 when the marker is missing.
        return p == std::string::npos ? -1L : atol(st.c_str() + p + 8);
    };
    const long resets_before = resets();
    EXPECT_EQ(SSL_get_read_ahead(link.Ssl), 1);
    // dispatch is handed to SslReset together with &seen as its argument, so the replies pending
    // at the reset arrive here.
    ASSERT_EQ(SslReset(&link, ctx_, dispatch, &seen), 1);
    EXPECT_EQ(seen.count, 3);
    EXPECT_TRUE(seen.all_echo);
    // The renewed session is opened as a new link is, read-ahead included.
    EXPECT_EQ(SSL_get_read_ahead(link.Ssl), 1);
    // A new SSL object (which may reuse the old one's address) on a reset the
    // server saw.
    EXPECT_EQ(resets(), resets_before + 1);
    // The renewed session carries requests as before.
    FzxyBuf out, in;
    // An odd size that no earlier request used, so this echo can only come from the renewed
    // session.
    Request(out, 777);
    ASSERT_EQ(SendToHalv(link.Ssl, out), 1);
    ASSERT_EQ(RecvFromHalv(link.Ssl, in), 1);
    EXPECT_TRUE(EchoOf(in, 777));
    EXPECT_NE(inst_->GateLog().find("SslReset:OK!\r\n"), std::string::npos);
    CloseServerSsl(&link.Ssl, &link.Sock);
}

// A download the server refuses is answered with a head alone, without a file
// record: its RETCODE still names the file and the server's text in the log.
TEST_F(ServerLinkTest, RefusedDownloadLogsTheFileAndTheServersText) {
    ServerLink link;
    ASSERT_TRUE(Open(&link));
    // Makes the simulator refuse the next file download with the given code and text.
    ASSERT_NE(inst_->SimCtl("refuse-file H404 no such table").find("ok"), std::string::npos);
    const std::string local = inst_->dir / "refused-address.conf";
    // Only log text written after this offset is searched, so lines left by earlier tests cannot
    // satisfy the check.
    const size_t before = inst_->GateLog().size();
    EXPECT_EQ(DownloadServerFile(&link, "Config\\address.conf", local.c_str()), 0);
    // A refused download must leave no local file behind.
    EXPECT_EQ(access(local.c_str(), F_OK), -1);
    const std::string log = inst_->GateLog();
    const size_t line = log.find("-取配置文件Config\\address.conf失败:no such table", before);
    ASSERT_NE(line, std::string::npos) << log.substr(before);
    // The refusal line must be finished with CRLF.
    EXPECT_NE(log.find("\r\n", line), std::string::npos);
    Logoff(link.Ssl, user_.c_str(), pass_.c_str(), 0);
    CloseServerSsl(&link.Ssl, &link.Sock);
}

// A server that acknowledges a session reset and then says nothing holds the
// reset's handshake no longer than LoginTimeout, and meanwhile other links
// still make their own handshakes.
TEST_F(ServerLinkTest, StalledResetHandshakeEndsAfterTheLoginTimeout) {
    ServerLink link;
    ASSERT_TRUE(Open(&link));
    {
        RegKey key;
        std::string err;
        // LoginTimeout is set in the registry inside its own scope, so it is written before the
        // reset thread starts.
        ASSERT_EQ(key.Open(RegistryFilePath(), kRegSubKey, true, &err), kRegOk) << err;
        key.SetDword("LoginTimeout", 3);
    }
    ASSERT_NE(inst_->SimCtl("stall-reset").find("ok"), std::string::npos);
    const auto t0 = std::chrono::steady_clock::now();
    // The reset runs on its own thread against a stalled server and must return 0.
    std::thread reset([&] { EXPECT_EQ(SslReset(&link, ctx_, nullptr, nullptr), 0); });
    // Half a second later a second link is opened. It has to finish within 2.5 s of t0, which is
    // sooner than the 3 s timeout, so it cannot have waited behind the stalled reset.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ServerLink other;
    EXPECT_TRUE(Open(&other));  // not held up by the stalled reset
    const auto other_done = std::chrono::steady_clock::now() - t0;
    reset.join();
    const auto spent = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(other_done).count(), 2500);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(spent).count(), 10);
    CloseServerSsl(&other.Ssl, &other.Sock);
    CloseServerSsl(&link.Ssl, &link.Sock);
    RegKey key;
    std::string err;
    ASSERT_EQ(key.Open(RegistryFilePath(), kRegSubKey, true, &err), kRegOk) << err;
    // Removing LoginTimeout lets later tests run with the default.
    key.Delete("LoginTimeout");
}

// A server that takes the connection and then says nothing cannot hold the
// link's handshake for longer than LoginTimeout.
TEST_F(ServerLinkTest, SilentServerEndsTheHandshakeAfterTheLoginTimeout) {
    // The port is left at zero so the kernel picks one; getsockname reads it back afterwards.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 4), 0);  // the kernel completes the connection; nobody answers
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    {
        RegKey key;
        std::string err;
        ASSERT_EQ(key.Open(RegistryFilePath(), kRegSubKey, true, &err), kRegOk) << err;
        key.SetDword("LoginTimeout", 2);
    }
    // This one-entry address list points at the silent listener. calloc zeroes the fields that are
    // not set.
    PTRLIST* silent = NewPtrList();
    auto* e = static_cast<AddressEntry*>(calloc(1, sizeof(AddressEntry)));
    snprintf(e->Host, sizeof e->Host, "127.0.0.1");
    e->Port = ntohs(a.sin_port);
    silent->ops->AddHead(silent, e);
    char msg[256];
    SSL* ssl = nullptr;
    int sock = -1;
    const auto t0 = std::chrono::steady_clock::now();
    // The handshake must fail within 10 s, leave ssl null and sock at -1, and report an SSL
    // connection failure in msg.
    EXPECT_EQ(OpenServerSsl(msg, &ssl, ctx_, &sock, silent), 0);
    const auto spent = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(spent).count(), 10);
    EXPECT_EQ(ssl, nullptr);
    EXPECT_EQ(sock, -1);
    EXPECT_NE(std::string(msg).find("SSL连接失败"), std::string::npos) << msg;
    {
        RegKey key;
        std::string err;
        ASSERT_EQ(key.Open(RegistryFilePath(), kRegSubKey, true, &err), kRegOk) << err;
        key.Delete("LoginTimeout");
    }
    DeletePtrList(silent, kPtrListFreeItems);
    close(lfd);
}

// ---- proxies ------------------------------------------------------------------------

void SetProxy(int type, int port, const char* user, const char* pass) {
    RegKey key;
    std::string err;
    ASSERT_EQ(key.Open(RegistryFilePath(), kRegSubKey, true, &err), kRegOk) << err;
    key.SetDword("ProxyType", uint32_t(type));
    key.SetString("ProxyHost", "127.0.0.1");
    key.SetDword("ProxyPort", uint32_t(port));
    key.SetString("ProxyUser", user);
    unsigned char ct[128];
    int n = sizeof ct;
    ASSERT_EQ(PELT_PasswordEncrypt(kDefaultProxyKey, reinterpret_cast<const unsigned char*>(pass), int(strlen(pass)), ct, &n), 1);
    std::string hex;
    char b[3];
    for (int i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", ct[i]);
        hex += b;
    }
    key.SetString("ProxyPass", hex.c_str());
}

// A real SOCKS server (dante) on loopback; user/password checks go against the
// system's accounts, so the test makes one for itself.
class Dante {
public:
    // The method is part of the config and log file names, so the "none" and "username" instances
    // in one test keep separate files.
    Dante(Installation* inst, const char* method) : port_(FreePort()) {
        std::string conf = inst->dir.Write(std::string("danted-") + method + ".conf",
                                           "logoutput: " + inst->dir / (std::string("danted-") + method + ".log") +
                                               "\ninternal: 127.0.0.1 port = " + std::to_string(port_) +
                                               "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: " + method +
                                               "\nuser.privileged: root\nuser.unprivileged: nobody\n"
                                               "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                               "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }\n");
        proc_ = std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/danted", "-f", conf, "-N", "1"},
                                          std::map<std::string, std::string>{}, inst->dir / "danted.out");
        // Keeps trying TCP connects to the chosen port until one is accepted, so the tests run
        // only once dante is listening.
        WaitFor([&] {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(port_));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(fd);
            return ok;
        }, 20);
    }
    int port() const { return port_; }

private:
    int port_;
    std::unique_ptr<Process> proc_;
};

// Works only as root. The useradd result is ignored, so an account left by an earlier run does no
// harm; success depends on chpasswd alone.
bool EnsureProxyUser() {
    if (getuid() != 0) return false;
    RunToEnd({"/usr/sbin/useradd", "-M", "-s", "/usr/sbin/nologin", "tarnsocks"});
    std::string out;
    return RunToEnd({"/bin/sh", "-c", "echo 'tarnsocks:Proxy#2026' | /usr/sbin/chpasswd"}, &out) == 0;
}

TEST_F(ServerLinkTest, SocksProxiesCarryTheLink) {
    ASSERT_EQ(access("/usr/sbin/danted", X_OK), 0) << "dante-server is not installed";
    RegKey key;
    std::string err;
    ASSERT_EQ(key.Open(RegistryFilePath(), kRegSubKey, true, &err), kRegOk);
    // NetType 3 is set for the rest of this test, and all three connections below run with it.
    key.SetDword("NetType", 3);

    // SOCKS4 (no authentication).
    Dante socks4(inst_, "none");
    SetProxy(1, socks4.port(), "", "");
    ServerLink link;
    ASSERT_TRUE(Open(&link)) << inst_->GateLog();
    EXPECT_NE(inst_->GateLog().find("正在连接到代理器(SOCK4)...\r\n"), std::string::npos);
    CloseServerSsl(&link.Ssl, &link.Sock);

    // SOCKS5 with user and password.
    ASSERT_TRUE(EnsureProxyUser()) << "needs root to make the proxy's account";
    Dante socks5(inst_, "username");
    SetProxy(3, socks5.port(), "tarnsocks", "Proxy#2026");
    ASSERT_TRUE(Open(&link)) << inst_->GateLog();
    EXPECT_NE(inst_->GateLog().find("通过代理连接TARN服务器成功!\r\n"), std::string::npos);
    CloseServerSsl(&link.Ssl, &link.Sock);
    // A wrong password is refused by the proxy.
    SetProxy(3, socks5.port(), "tarnsocks", "wrong");
    char msg[256];
    int sock;
    // ConnectToServer is called directly, with no SSL on top; the wrong password must make it
    // return 0.
    EXPECT_EQ(ConnectToServer(msg, &sock, list_), 0);
    EXPECT_NE(inst_->GateLog().find("代理服务器用户验证不成功!\r\n"), std::string::npos);
    // ProxyType 0 is restored so other tests connect without a proxy.
    key.SetDword("ProxyType", 0);
}

TEST_F(ServerLinkTest, ProxyAnswering5BIsRefusedAndClosed) {
    // The fake proxy listens on a kernel-chosen loopback port.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    listen(lfd, 1);
    bool closed_by_gateway = false;
    std::thread proxy([&] {
        int c = accept(lfd, nullptr, nullptr);
        unsigned char req[9];
        size_t got = 0;
        // Reads the 9-byte request: SOCKS4's 8 fixed bytes plus the nul that ends an empty user
        // id.
        while (got < 9) {
            ssize_t r = recv(c, req + got, 9 - got, 0);
            if (r <= 0) break;
            got += size_t(r);
        }
        // 0x5B in the reply's second byte is SOCKS4's code for a rejected request.
        const unsigned char rep[8] = {0x00, 0x5B, 0, 0, 0, 0, 0, 0};
        send(c, rep, 8, 0);
        char byte;
        // recv returning 0 means the gateway closed its end after the refusal.
        closed_by_gateway = recv(c, &byte, 1, 0) == 0;
        close(c);
    });
    ProxyConfig p{};
    p.Type = 1;
    snprintf(p.Host, sizeof p.Host, "127.0.0.1");
    p.Port = ntohs(a.sin_port);
    int sock = -1;
    // The call must fail against the refusing proxy.
    EXPECT_EQ(Socks4Connect(&sock, &p, "127.0.0.1", 20040), 0);
    proxy.join();
    close(lfd);
    EXPECT_TRUE(closed_by_gateway);
    EXPECT_EQ(p.InUse, 1);  // the proxy itself was reached
    EXPECT_NE(inst_->GateLog().find("通过代理连接TARN服务器不成功\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tarn::e2e
