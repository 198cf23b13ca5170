// The online-business-hall HTTP relay through the real gateway: tokens made
// here from the protocol (a token for another source port is refused), the
// hall closing, a relay that outlives its client session, a stop that ends a
// running relay, 5 MiB byte for byte, tarnctl hall-proxy, and a headless
// browser loading the hall's page through it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "gateway/proto/wire.h"
#include "platform/registry.h"
#include "tests/e2e/hall_http.h"
#include "tests/e2e/running_gate.h"
#include "tests/support/net.h"
#include "tests/support/procs.h"
#include "tests/support/raw_client.h"

namespace tarn::e2e {
namespace {

using test::ClosedWithoutBytes;
using test::ConnectTo;
using test::ListenLoopback;
using test::LocalPort;
using test::RawClient;
using test::SendAll;

// The hall's page, as the simulator serves it (GBK).
const char kHallTitle[] = "网上营业厅";

class HttpRelayE2E : public RunningGateTest {
  protected:
    void SetUp() override {
        stop_seconds_ = 40;
        inst_.StartSim();
        ASSERT_NO_FATAL_FAILURE(BeforeGate());
        ASSERT_NO_FATAL_FAILURE(StartGate());
        relay_port_ = port_ + 2;
        SetFzxyDir(inst_.dir.path() + "/");
    }
    // Changes to the installation that the gateway must see from its start.
    virtual void BeforeGate() {}
    void TearDown() override {
        if (proxy_) proxy_->Stop(10);
        RunningGateTest::TearDown();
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

    std::unique_ptr<Process> proxy_;
    int relay_port_ = 0;
};

// Skips the test when this tarnctl cannot make tokens (its client library does
// not hand out the session's channel key).
#define START_PROXY(port)                                                             \
    std::string why_;                                                                 \
    int port = StartProxy(&why_);                                                     \
    if (!port && why_.find("channel key") != std::string::npos) GTEST_SKIP() << why_; \
    ASSERT_GT(port, 0) << why_

TEST_F(HttpRelayE2E, TokenForAnotherSourcePortIsRefusedAndTheRightOnePasses) {
    RawClient c(port_);
    ASSERT_TRUE(c.LoginAccepted("OP000001", "op123456"));

    int bad = ConnectTo(relay_port_);
    ASSERT_GE(bad, 0);
    ASSERT_TRUE(SendAll(bad, c.HallToken(LocalPort(bad) + 1)));
    EXPECT_TRUE(ClosedWithoutBytes(bad, 10));
    close(bad);
    EXPECT_TRUE(LogHas("check client http token error!\r\n"));
    // A refused token never had a relay record: none was listed or removed.
    EXPECT_FALSE(LogHas("removefromhttpthread table"));

    int good = ConnectTo(relay_port_);
    ASSERT_GE(good, 0);
    ASSERT_TRUE(SendAll(good, c.HallToken(LocalPort(good))));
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
    auto c = std::make_unique<RawClient>(port_);
    ASSERT_TRUE(c->LoginAccepted("OP000001", "op123456"));
    int fd = ConnectTo(relay_port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c->HallToken(LocalPort(fd))));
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
    ASSERT_TRUE(SendAll(late, c->HallToken(LocalPort(late))));
    EXPECT_TRUE(ClosedWithoutBytes(late, 10));
    close(late);
    close(fd);
}

TEST_F(HttpRelayE2E, StopEndsARunningRelayWithinSeconds) {
    RawClient c(port_);
    ASSERT_TRUE(c.LoginAccepted("OP000001", "op123456"));
    int fd = ConnectTo(relay_port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.HallToken(LocalPort(fd))));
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
    RawClient c(port_);
    ASSERT_TRUE(c.LoginAccepted("OP000001", "op123456"));
    int fd = ConnectTo(relay_port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.HallToken(LocalPort(fd))));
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
        silent_ = ListenLoopback();  // connections wait in the backlog, unanswered
        ASSERT_GE(silent_, 0);
        ASSERT_NO_FATAL_FAILURE(RepointAddress(inst_.Env("HALL_PORT"), LocalPort(silent_)));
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
    RawClient c(port_);
    ASSERT_TRUE(c.LoginAccepted("OP000001", "op123456"));
    int fd = ConnectTo(relay_port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.HallToken(LocalPort(fd))));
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
