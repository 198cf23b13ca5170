// The online-business-hall HTTP relay through the real gateway: tokens made
// here from the protocol (a token for another source port is refused), the
// hall closing, a relay that outlives its client session, a stop that ends a
// running relay, 5 MiB byte for byte, tarnctl hall-proxy, and a headless
// browser loading the hall's page through it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "engine/pelt.h"
#include "gateway/proto/wire.h"
#include "platform/registry.h"
#include "tests/e2e/procs.h"

namespace tarn::e2e {
namespace {

std::string Md5Hex(const std::string& data) {
    unsigned char d[16];
    PELT_HASH(PELT_HASH_MD5, reinterpret_cast<const unsigned char*>(data.data()), int(data.size()),
              d, nullptr);
    char out[33];
    for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

std::string Pad(const std::string& s, size_t n) {
    std::string o = s.substr(0, n);
    o.resize(n, ' ');
    return o;
}

int ConnectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Reads up to n bytes, each wait at most `seconds`; stops early at a close.
std::string ReadN(int fd, size_t n, int seconds = 20) {
    std::string out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, seconds * 1000) <= 0) break;
        std::string buf(std::min<size_t>(1 << 20, n - out.size()), 0);
        ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0) break;
        out.append(buf.data(), size_t(r));
    }
    return out;
}

bool SendAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t w = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (w <= 0) return false;
        done += size_t(w);
    }
    return true;
}

// True when the peer closes the connection within `seconds` without sending a byte.
bool ClosedWithoutBytes(int fd, int seconds) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, seconds * 1000) <= 0) return false;
    char c;
    return recv(fd, &c, 1, 0) == 0;
}

struct HttpReply {
    std::string status_line, head, body;
};

// Sends an HTTP/1.1 request and reads one reply whose length the
// Content-Length header gives. Returns false when none arrived whole.
bool Http(int fd, const std::string& method, const std::string& path, const std::string& body,
          HttpReply* r, bool keep_alive = true) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: hall\r\nConnection: " +
                      (keep_alive ? "keep-alive" : "close") + "\r\n";
    if (!body.empty() || method == "POST")
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    if (!SendAll(fd, req)) return false;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        std::string c = ReadN(fd, 1);
        if (c.empty()) return false;
        head += c;
    }
    r->head = head;
    r->status_line = head.substr(0, head.find("\r\n"));
    size_t cl = head.find("Content-Length: ");
    if (cl == std::string::npos) return false;
    size_t n = std::stoul(head.substr(cl + 16));
    r->body = ReadN(fd, n);
    return r->body.size() == n;
}

// A client session built from the protocol's tables: the challenge, the "E0"
// login, the session key and the login reply with its SessionId.
class ClientSession {
  public:
    explicit ClientSession(int port) : fd_(ConnectTo(port)) {}
    ~ClientSession() {
        if (fd_ >= 0) close(fd_);
    }
    // Logs in; true when the reply is "E1" with flag 'S'.
    bool Login(const std::string& user, const std::string& password) {
        user_ = user;
        std::string challenge = ReadN(fd_, 16);
        if (challenge.size() != 16) return false;
        const std::string digest = Md5Hex(Pad(password, 8)), response = Md5Hex(digest + challenge);
        const std::string body = "E0" + Pad(user, 8) + response + Pad("TESTCLI 1.00.00", 86);
        TxbHeader h{128, '0', 128, "        "};
        unsigned char w[TXB_LEN];
        FormatTxbHeader(h, w);
        if (!SendAll(fd_, std::string(reinterpret_cast<char*>(w), TXB_LEN) + body)) return false;
        std::string k = response + Pad(user, 8) + challenge + digest;
        PELT_HASH(PELT_HASH_MD5, reinterpret_cast<const unsigned char*>(k.data()), int(k.size()),
                  key_, nullptr);
        std::string reply = Receive();
        // Body: type (2), flag (1), fields of 8, 8, 8 and 6, then the SessionId (8).
        if (reply.size() < 41 || reply.compare(0, 2, "E1") != 0 || reply[2] != 'S') return false;
        session_id_ = reply.substr(33, 8);
        return true;
    }
    // Sends "E2" and waits for the gateway to close the session.
    void Logout() {
        Send("E2" + std::string(126, ' '));
        ReadN(fd_, 1 << 20, 10);
        close(fd_);
        fd_ = -1;
    }
    // The token for a relay connection whose local end has `port`.
    std::string Token(int port, const std::string& addr = "127.0.0.1") const {
        return Pad(user_, 8) + session_id_ +
               Md5Hex(Pad(addr, 24) + Pad(std::to_string(port), 6) +
                      std::string(reinterpret_cast<const char*>(key_), 16));
    }
    const std::string& session_id() const { return session_id_; }

  private:
    void Send(const std::string& body) {
        FzxyBuf f;
        f.SetSize(int64_t(TXB_LEN + body.size()));
        TxbHeader h{uint32_t(body.size()), '0', uint32_t(body.size()), "        "};
        PutTxbHeader(f, h);
        f.MemcpyToFzxy(TXB_LEN, body.data(), int64_t(body.size()));
        if (ChannelEncrypt(f, key_) != 1) return;
        std::string bytes(size_t(f.GetSize()), 0);
        f.FzxyToMemcpy(bytes.data(), 0, f.GetSize());
        SendAll(fd_, bytes);
    }
    std::string Receive() {
        std::string head = ReadN(fd_, TXB_LEN);
        if (head.size() != TXB_LEN) return "";
        TxbHeader h;
        ParseTxbHeader(reinterpret_cast<const unsigned char*>(head.data()), &h);
        std::string body = ReadN(fd_, h.BodyLen);
        FzxyBuf f;
        f.SetSize(int64_t(TXB_LEN + body.size()));
        f.MemcpyToFzxy(0, head.data(), TXB_LEN);
        f.MemcpyToFzxy(TXB_LEN, body.data(), int64_t(body.size()));
        if (ChannelDecrypt(f, key_) != 1) return "";
        std::string plain(size_t(f.GetSize() - TXB_LEN), 0);
        f.FzxyToMemcpy(plain.data(), TXB_LEN, int64_t(plain.size()));
        return plain;
    }

    int fd_;
    std::string user_, session_id_;
    unsigned char key_[16] = {};
};

// The hall's page, as the simulator serves it (GBK).
const char kHallTitle[] = "网上营业厅";

class HttpRelayE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        inst_.StartSim();
        BeforeGate();
        gate_ = inst_.StartGate();
        ASSERT_TRUE(WaitFor(
            [&] { return inst_.GateLog().find("Service is started!") != std::string::npos; }, 60))
            << inst_.GateLog();
        gate_port_ = atoi(inst_.Env("GATE_PORT").c_str());
        relay_port_ = gate_port_ + 2;
        SetFzxyDir(inst_.dir.path() + "/");
    }
    // Changes to the installation that the gateway must see from its start.
    virtual void BeforeGate() {}
    void TearDown() override {
        if (proxy_) proxy_->Stop(10);
        if (gate_) gate_->Stop(40);
        inst_.StopSim();
    }
    bool LogHas(const std::string& text, double seconds = 10) {
        return WaitFor([&] { return inst_.GateLog().find(text) != std::string::npos; }, seconds);
    }
    size_t LogCount(const std::string& text) {
        std::string log = inst_.GateLog();
        size_t n = 0;
        for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
        return n;
    }
    // Starts tarnctl hall-proxy as OP000001 on a free port; returns the port, or 0
    // with the reason in *why.
    int StartProxy(std::string* why) {
        const std::string out = inst_.dir / "proxy.out";
        proxy_ = std::make_unique<Process>(
            std::vector<std::string>{Bin("tarnctl"), "--env", inst_.dir / "provision.env", "--user",
                                     "OP000001", "hall-proxy", "--listen", "127.0.0.1:0"},
            std::map<std::string, std::string>{}, out);
        int port = 0;
        WaitFor(
            [&] {
                std::string text = inst_.dir.Read("proxy.out");
                size_t at = text.find("listening on 127.0.0.1:");
                if (at != std::string::npos) port = atoi(text.c_str() + at + 23);
                return port > 0 || !proxy_->Running();
            },
            30);
        if (!port) *why = inst_.dir.Read("proxy.out");
        return port;
    }

    Installation inst_;
    std::unique_ptr<Process> gate_, proxy_;
    int gate_port_ = 0, relay_port_ = 0;
};

// Skips the test when this tarnctl cannot make tokens (its client library does
// not hand out the session's channel key).
#define START_PROXY(port)                                                             \
    std::string why_;                                                                 \
    int port = StartProxy(&why_);                                                     \
    if (!port && why_.find("channel key") != std::string::npos) GTEST_SKIP() << why_; \
    ASSERT_GT(port, 0) << why_

TEST_F(HttpRelayE2E, TokenForAnotherSourcePortIsRefusedAndTheRightOnePasses) {
    ClientSession c(gate_port_);
    ASSERT_TRUE(c.Login("OP000001", "op123456"));

    int bad = ConnectTo(relay_port_);
    ASSERT_GE(bad, 0);
    ASSERT_TRUE(SendAll(bad, c.Token(LocalPort(bad) + 1)));
    EXPECT_TRUE(ClosedWithoutBytes(bad, 10));
    close(bad);
    EXPECT_TRUE(LogHas("check client http token error!\r\n"));
    EXPECT_TRUE(LogHas("removefromhttpthread table is ok!\r\n"));

    int good = ConnectTo(relay_port_);
    ASSERT_GE(good, 0);
    ASSERT_TRUE(SendAll(good, c.Token(LocalPort(good))));
    HttpReply r;
    ASSERT_TRUE(Http(good, "GET", "/", "", &r));
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_NE(r.body.find(kHallTitle), std::string::npos) << r.body;
    EXPECT_TRUE(LogHas("HTTP ssl_Connect OK!\r\n"));
    // The hall closes after a "Connection: close" reply; the relay passes the
    // reply on, then closes the program's connection.
    ASSERT_TRUE(Http(good, "GET", "/", "", &r, false));
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_TRUE(ClosedWithoutBytes(good, 10));
    EXPECT_TRUE(LogHas("]:ssl sock active close!\r\n"));
    close(good);
}

TEST_F(HttpRelayE2E, RelayOutlivesItsClientSession) {
    auto c = std::make_unique<ClientSession>(gate_port_);
    ASSERT_TRUE(c->Login("OP000001", "op123456"));
    int fd = ConnectTo(relay_port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c->Token(LocalPort(fd))));
    HttpReply r;
    ASSERT_TRUE(Http(fd, "GET", "/", "", &r));
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");

    const size_t removed = LogCount("removefromthread table is ok!");
    c->Logout();
    ASSERT_TRUE(WaitFor([&] { return LogCount("removefromthread table is ok!") > removed; }, 15))
        << inst_.GateLog();

    // The session is gone; the relay goes on, and no new relay opens on its token.
    ASSERT_TRUE(Http(fd, "POST", "/echo", "still here", &r));
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "still here");
    int late = ConnectTo(relay_port_);
    ASSERT_GE(late, 0);
    ASSERT_TRUE(SendAll(late, c->Token(LocalPort(late))));
    EXPECT_TRUE(ClosedWithoutBytes(late, 10));
    close(late);
    close(fd);
}

TEST_F(HttpRelayE2E, StopEndsARunningRelayWithinSeconds) {
    ClientSession c(gate_port_);
    ASSERT_TRUE(c.Login("OP000001", "op123456"));
    int fd = ConnectTo(relay_port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.Token(LocalPort(fd))));
    HttpReply r;
    ASSERT_TRUE(Http(fd, "GET", "/", "", &r));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(gate_->Stop(40), 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 15.0);
    gate_.reset();
    EXPECT_TRUE(ClosedWithoutBytes(fd, 5));
    close(fd);
    const std::string log = inst_.GateLog();
    for (const char* text :
         {"EndHttpSession:1!\r\n", "End HTTP Thread is Happend",
          "removefromhttpthread table is ok!\r\n", "No Http Threads in Gate!\r\n"})
        EXPECT_NE(log.find(text), std::string::npos) << text;
}

// 5 MiB from the hall and 1 MiB of random bytes to it (as much as the hall
// echoes) over one relayed connection, compared byte for byte.
void CheckBulk(int fd) {
    const size_t n = 5u << 20;
    HttpReply r;
    ASSERT_TRUE(Http(fd, "GET", "/bytes/" + std::to_string(n), "", &r)) << r.head;
    ASSERT_EQ(r.body.size(), n);
    size_t bad = n;
    for (size_t i = 0; i < n && bad == n; ++i)
        if (static_cast<unsigned char>(r.body[i]) != i % 251) bad = i;
    EXPECT_EQ(bad, n) << "first differing byte";
    std::string up(1u << 20, '\0');
    std::mt19937 rng(7);
    for (char& ch : up) ch = char(rng());
    ASSERT_TRUE(Http(fd, "POST", "/echo", up, &r));
    EXPECT_TRUE(r.body == up);
}

TEST_F(HttpRelayE2E, FiveMiBTravelsByteForByte) {
    ClientSession c(gate_port_);
    ASSERT_TRUE(c.Login("OP000001", "op123456"));
    int fd = ConnectTo(relay_port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.Token(LocalPort(fd))));
    CheckBulk(fd);
    close(fd);
}

TEST_F(HttpRelayE2E, HallProxyCarriesFiveMiBAndStopsCleanly) {
    START_PROXY(port);
    int fd = ConnectTo(port);
    ASSERT_GE(fd, 0);
    CheckBulk(fd);
    close(fd);
    // SIGTERM: the proxy ends its connections, logs the session out and exits 0.
    const size_t logouts = LogCount("Operator logout!");
    EXPECT_EQ(proxy_->Stop(10), 0);
    EXPECT_NE(inst_.dir.Read("proxy.out").find("hall-proxy stopped"), std::string::npos);
    EXPECT_TRUE(WaitFor([&] { return LogCount("Operator logout!") > logouts; }, 10))
        << inst_.GateLog();
}

TEST_F(HttpRelayE2E, BrowserLoadsTheHallPageThroughHallProxy) {
    const std::string chromium = "/usr/bin/chromium";
    if (access(chromium.c_str(), X_OK) != 0) GTEST_SKIP() << chromium << " is not installed";
    START_PROXY(port);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    const std::string artefacts = std::string(getenv("TARN_BUILD_DIR")) + "/artifacts";
    mkdir(artefacts.c_str(), 0755);
    const std::string shot = artefacts + "/relay_hall.png";
    unlink(shot.c_str());
    auto run = [&](const std::string& what, const std::string& out) {
        Process p({chromium, "--headless", "--no-sandbox", "--disable-gpu",
                   "--disable-background-networking", "--disable-dev-shm-usage", "--no-first-run",
                   "--user-data-dir=" + (inst_.dir / ("chrome-" + out)), "--window-size=1024,600",
                   what, url},
                  {{"HOME", inst_.dir.path()}}, inst_.dir / out);
        if (p.Wait(90) < 0) {
            p.Kill();
            return false;
        }
        return true;
    };
    ASSERT_TRUE(run("--dump-dom", "dom.out")) << "chromium did not finish within 90 s";
    const std::string dom = inst_.dir.Read("dom.out");
    // Chromium decoded the GBK page and prints UTF-8.
    EXPECT_NE(dom.find(reinterpret_cast<const char*>(u8"<h1>网上营业厅</h1>")), std::string::npos)
        << dom;
    EXPECT_NE(dom.find("<p>HALVOR</p>"), std::string::npos) << dom;

    ASSERT_TRUE(run("--screenshot=" + shot, "shot.out")) << "chromium did not finish within 90 s";
    std::ifstream png(shot, std::ios::binary);
    std::string magic(8, '\0');
    png.read(magic.data(), 8);
    EXPECT_EQ(magic, "\x89PNG\r\n\x1a\n") << inst_.dir.Read("shot.out");
    EXPECT_TRUE(LogHas("HTTP ssl_Connect OK!\r\n"));
}

// An online-hall server that accepts the connection and then says nothing: the
// relay gives its handshake up after LoginTimeout (2 s here) and closes.
class HttpRelaySilentHall : public HttpRelayE2E {
  protected:
    void BeforeGate() override {
        silent_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(bind(silent_, reinterpret_cast<sockaddr*>(&a), len), 0);
        ASSERT_EQ(listen(silent_, 4), 0);  // connections wait in the backlog, unanswered
        getsockname(silent_, reinterpret_cast<sockaddr*>(&a), &len);
        // Both the gateway's address table and the one it downloads name the hall.
        const std::string from = "127.0.0.1/" + inst_.Env("HALL_PORT"),
                          to = "127.0.0.1/" + std::to_string(ntohs(a.sin_port));
        for (const std::string& name : {std::string("Tarn2000/Public/Config/address.conf"),
                                        inst_.Env("SIM_DIR").substr(inst_.dir.path().size() + 1) +
                                            "/files/Config/address.conf"}) {
            std::string text = inst_.dir.Read(name);
            ASSERT_NE(text.find(from), std::string::npos) << name;
            for (size_t p = text.find(from); p != std::string::npos;
                 p = text.find(from, p + to.size()))
                text.replace(p, from.size(), to);
            inst_.dir.Write(name, text);
        }
        RegKey key;
        std::string err;
        ASSERT_EQ(key.Open(inst_.Env("TARN_REGISTRY"), "SOFTWARE\\TARN2000", true, &err), kRegOk);
        key.SetDword("LoginTimeout", 2);
    }
    void TearDown() override {
        HttpRelayE2E::TearDown();
        close(silent_);
    }
    int silent_ = -1;
};

TEST_F(HttpRelaySilentHall, HandshakeIsGivenUpAfterLoginTimeout) {
    ClientSession c(gate_port_);
    ASSERT_TRUE(c.Login("OP000001", "op123456"));
    int fd = ConnectTo(relay_port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.Token(LocalPort(fd))));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(ClosedWithoutBytes(fd, 15));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(s, 1.5);
    EXPECT_LT(s, 10.0);
    close(fd);
    EXPECT_TRUE(LogHas("HTTP Kr_ssl_Connect !\r\n"));
    EXPECT_TRUE(LogHas("HTTP SSL_connect() return -1,error:"));
    EXPECT_TRUE(LogHas("Create http Ssl error!\r\n"));
}

}  // namespace
}  // namespace tarn::e2e
