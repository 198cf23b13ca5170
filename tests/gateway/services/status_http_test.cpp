// The status server on a loopback port with a fake link and the real session
// list: /metrics as Prometheus's own parser reads it, the status page as
// headless Chromium draws it (the screenshot stays in the build folder), and
// requests a hostile local peer could send.
#include "gateway/channels/http_relay.h"
#include "gateway/services/status_http.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "gateway/client/session.h"
#include "tests/support/net.h"
#include "tests/support/procs.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace tarn {
namespace {

using test::ConnectTo;
using test::ReadN;
using test::SendAll;

// Sends `request` and reads until the server closes; *closed tells whether it
// did within the wait.
std::string Exchange(int port, const std::string& request, bool* closed = nullptr,
                     int seconds = 5) {
    // ConnectTo gives a negative descriptor when nothing accepts, and the empty reply then fails
    // every prefix check in the caller.
    const int fd = ConnectTo(port);
    if (fd < 0) return "";
    SendAll(fd, request);
    // ReadN reads at most 1 << 22 bytes (4194304) or stops when the wait of `seconds` ends,
    // whichever comes first.
    std::string out = ReadN(fd, 1 << 22, seconds);
    char c;
    // Once ReadN has returned, a non-blocking recv that gives 0 means the server has shut its
    // side. A further byte, or -1 because nothing is there yet, counts as not closed.
    const bool eof = recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    if (closed) *closed = eof;
    close(fd);
    return out;
}

// Returns what follows the first blank line after the head, or "" when there is none. For
// "HTTP/1.1 200 OK\r\n\r\nabc", p is 15 and the body starts at 19: "abc".
std::string Body(const std::string& response) {
    const size_t p = response.find("\r\n\r\n");
    return p == std::string::npos ? "" : response.substr(p + 4);
}

// Each test gets the status server on a fresh free port, fed by a fake link and the fixture's
// metrics. TearDown stops it and unhooks every session and relay the test placed on the shared
// lists, so rows never carry over into later tests.
class StatusHttpTest : public testing::Test {
  protected:
    void SetUp() override {
        // The server reads metrics_ through this pointer. Counters a test bumps after SetUp
        // therefore show up in the next response without a restart.
        source_.metrics = &metrics_;
        // Times are relative to the call: the link has been up for an hour and was last tried 30
        // seconds ago.
        source_.link = [](LinkStatus* l) {
            l->up = true;
            l->server = "10.0.0.1:20040";
            l->since = time(nullptr) - 3600;
            l->last_attempt = time(nullptr) - 30;
            l->last_result = "登录成功!";  // a GBK text, as the logon exchange gives it
            l->extra = {{"network type", "3"}};
        };
        port_ = test::FreePort();
        // A failed ASSERT in SetUp ends the test before its body runs. The server must also report
        // the exact port it was given.
        ASSERT_TRUE(StartStatusServer(port_, source_));
        ASSERT_EQ(StatusServerPort(), port_);
    }
    void TearDown() override {
        StopStatusServer();
        // Each session leaves the list before it is freed, and each relay before it is deleted, so
        // neither list is left holding a dead pointer.
        for (Session* s : sessions_) {
            RemoveFromSessionList(s);
            FreeSession(s);
        }
        for (HttpRelay* r : relays_) {
            RemoveFromHttpList(r);
            delete r;
        }
    }
    // A hall relay on the real relay list, opened with a session's token.
    void AddRelayRow(const char* user, const char* session_id) {
        // The relay list is initialised before each add. AddHttpRelay must return 1, and only then
        // is the relay recorded for teardown.
        InitHttpList();
        auto* r = new HttpRelay;
        snprintf(r->UserName, sizeof r->UserName, "%s", user);
        snprintf(r->SessionId, sizeof r->SessionId, "%s", session_id);
        snprintf(r->PeerAddr, sizeof r->PeerAddr, "127.0.0.1");
        snprintf(r->PeerPort, sizeof r->PeerPort, "40009");
        // The page test expects this state to be shown as "relaying".
        r->State = kHttpRelaying;
        ASSERT_EQ(AddHttpRelay(r), 1);
        relays_.push_back(r);
    }
    // A session on the real list; user and login time as the session holds them (GBK).
    void AddSessionRow(const char* user, const char* login_time, int kind, time_t last_request,
                       int state = kRunning) {
        // snprintf truncates each value to its buffer and always terminates it, so an overlong
        // test value cannot overrun a field.
        Session* s = NewSession();
        ASSERT_NE(s, nullptr);
        snprintf(s->UserName, sizeof s->UserName, "%s", user);
        snprintf(s->GroupCode, sizeof s->GroupCode, "GRP00001");
        snprintf(s->LoginTime, sizeof s->LoginTime, "%s", login_time);
        snprintf(s->PeerAddr, sizeof s->PeerAddr, "127.0.0.1");
        snprintf(s->PeerPort, sizeof s->PeerPort, "40001");
        // Every session row shares this id, while each relay row carries its own.
        snprintf(s->SessionId, sizeof s->SessionId, "00000042");
        s->Kind = kind;
        s->State = state;
        // Rows with no request yet pass 0; the page test gives one row a request five seconds old.
        s->LastRequestAt = last_request;
        // The session is pushed only after AddSession returns 1, so TearDown unhooks exactly the
        // rows that were added.
        ASSERT_EQ(AddSession(s), 1);
        sessions_.push_back(s);
    }

    GatewayMetrics metrics_;
    StatusSource source_;
    int port_ = 0;
    // Rows this test added, in order; TearDown removes and frees each one.
    std::vector<Session*> sessions_;
    std::vector<HttpRelay*> relays_;
};

TEST_F(StatusHttpTest, MetricsReadByPrometheusParser) {
    // The parser module is probed with stderr discarded. A nonzero exit skips the test rather than
    // failing it.
    const char* python = "/usr/bin/python3";
    if (system("/usr/bin/python3 -c 'import prometheus_client.parser' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-prometheus-client is not installed";
    // Inc with a count adds that many, and without one it adds 1, which is why the refusals line
    // expects 1.0.
    metrics_.requests.Inc("40", 7);
    metrics_.requests.Inc("E6", 2);
    metrics_.refusals.Inc("E001");
    // Only operator logins are set, yet group_leader is expected at 0.0, so kinds that have no
    // logins are still exported.
    metrics_.logins.Add(KindIndex(kOperator), 3);
    metrics_.login_refusals.Inc("bad_password", 2);
    // Index 0 is exported as side=client and index 1 as side=server.
    metrics_.received_bytes.Add(0, 1234);
    metrics_.sent_bytes.Add(1, 99);
    // The sessions by kind come from the session list: running ones only.
    AddSessionRow("GRP00001", "20261213101500", kGroupLeader, 0);
    AddSessionRow("GRP00002", "20261213101500", kGroupLeader, 0);
    AddSessionRow("", "20261213101500", kOperator, 0, kNew);
    // 100 falls in le=128 and 5000 first fits le=16384. The buckets therefore read 1 at 128 and at
    // 4096, then 2 from 16384 up, with sum 5100 and count 2.
    metrics_.frame_size.Observe(100);
    metrics_.frame_size.Observe(5000);
    // 0.02 seconds lands in the le=0.025 bucket.
    metrics_.request_duration.Observe(0.02);
    // The extra minute keeps the remaining time just over ten days while the request is served, so
    // the exported whole-day value is 10.0 whatever the timing.
    metrics_.cert_not_after.Set(time(nullptr) + 10 * 86400 + 60);

    const std::string response =
        Exchange(port_, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // rfind at position 0 tests that the response begins with this status line.
    ASSERT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
    EXPECT_NE(response.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
              std::string::npos);
    EXPECT_NE(response.find("\r\nConnection: close\r\n"), std::string::npos);
    const std::string body = Body(response);
    // Content-Length must equal the number of body bytes actually sent.
    EXPECT_NE(response.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);

    test::TempDir dir;
    // The script prints each sample as "type name{sorted labels} value". The expected lines match
    // that form exactly, trailing newline included.
    const std::string file = dir.Write("metrics.txt", body);
    const std::string script =
        dir.Write("parse.py",
                  "import sys\n"
                  "from prometheus_client.parser import text_string_to_metric_families\n"
                  "for fam in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
                  "    for s in fam.samples:\n"
                  "        labels = ','.join(k + '=' + v for k, v in sorted(s.labels.items()))\n"
                  "        print('%s %s{%s} %r' % (fam.type, s.name, labels, s.value))\n");
    std::string parsed;
    // A body the parser rejects makes python exit nonzero, and its traceback is shown through
    // parsed.
    ASSERT_EQ(test::RunShell(std::string(python) + " " + script + " " + file, &parsed, true), 0)
        << parsed;
    // Python's repr prints counts as floats, hence 7.0 rather than 7.
    for (const char* line : {
             "counter tarngate_requests_total{type=40} 7.0",
             "counter tarngate_requests_total{type=E6} 2.0",
             "counter tarngate_refusals_total{retcode=E001} 1.0",
             "counter tarngate_logins_total{kind=operator} 3.0",
             "counter tarngate_logins_total{kind=group_leader} 0.0",
             "counter tarngate_login_refusals_total{reason=bad_password} 2.0",
             "counter tarngate_received_bytes_total{side=client} 1234.0",
             "counter tarngate_sent_bytes_total{side=server} 99.0",
             "gauge tarngate_sessions{kind=group_leader} 2.0",
             "gauge tarngate_sessions{kind=operator} 0.0",
             "histogram tarngate_frame_size_bytes_bucket{le=128} 1.0",
             "histogram tarngate_frame_size_bytes_bucket{le=4096} 1.0",
             "histogram tarngate_frame_size_bytes_bucket{le=16384} 2.0",
             "histogram tarngate_frame_size_bytes_bucket{le=+Inf} 2.0",
             "histogram tarngate_frame_size_bytes_sum{} 5100.0",
             "histogram tarngate_frame_size_bytes_count{} 2.0",
             "histogram tarngate_request_duration_seconds_bucket{le=0.025} 1.0",
             "gauge tarngate_certificate_expiry_days{} 10.0",
         })
        EXPECT_NE(parsed.find(std::string(line) + "\n"), std::string::npos) << line << "\n"
                                                                            << parsed;
}

TEST_F(StatusHttpTest, PageShowsGbkNamesEscapedAndChromiumDrawsIt) {
    const time_t now = time(nullptr);
    // Values are passed as the sessions hold them, and the page is expected to show their UTF-8
    // form as built by test::U8.
    AddSessionRow("张三丰", "20261213101500", kOperator, now - 5);
    // A name carrying markup must arrive escaped, and the later check for any raw "<i>" proves
    // none was emitted.
    AddSessionRow("<i>X</i>", "20261213101600", kGroupLeader, 0);
    // The lone trailing byte is expected as U+FFFD, bytes EF BF BD, right after the A. The login
    // time here is a text, not a timestamp.
    AddSessionRow("A\x81", "尚未登陆", kGateManager, 0);  // a cut GBK character
    // Its session id matches no session row, so the relay is listed on its own.
    AddRelayRow("OP000009", "00000077");  // a relay that outlived its session
    metrics_.requests.Inc("40", 5);
    // Two hundred days and a minute ahead is expected to read "200 days".
    metrics_.cert_not_after.Set(now + 200 * 86400 + 60);
    // An hour of history, so that the charts draw lines.
    for (int minute = 60; minute >= 1; --minute) {
        metrics_.requests.Inc("40", uint64_t(minute % 7));
        metrics_.sessions.Set(0, minute % 5);
        metrics_.Tick(now - minute * 60);
    }

    // A Host of localhost with a port is accepted, unlike the foreign host in the refusal test.
    const std::string response = Exchange(port_, "GET / HTTP/1.1\r\nHost: localhost:1\r\n\r\n");
    ASSERT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
    EXPECT_NE(response.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    const std::string page = Body(response);
    EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
    EXPECT_NE(page.find("WenQuanYi Zen Hei"), std::string::npos);
    EXPECT_NE(page.find("<td>" + test::U8(u8"张三丰") + "</td>"), std::string::npos);
    EXPECT_NE(page.find(test::U8(u8"登录成功!")), std::string::npos);
    EXPECT_NE(page.find(test::U8(u8"尚未登陆")), std::string::npos);
    EXPECT_NE(page.find("<td>&lt;i&gt;X&lt;/i&gt;</td>"), std::string::npos);
    EXPECT_EQ(page.find("<i>"), std::string::npos);
    EXPECT_NE(page.find("<td>A\xEF\xBF\xBD</td>"), std::string::npos);
    EXPECT_NE(page.find("200 days"), std::string::npos);
    EXPECT_NE(page.find("<polyline"), std::string::npos);
    // Three session rows and one relay row give the counts in the two headings.
    EXPECT_NE(page.find("Sessions (3)"), std::string::npos);
    EXPECT_NE(page.find("Hall relays (1)"), std::string::npos);
    // A relay row lists user, session id, state and peer address:port, in that order.
    EXPECT_NE(page.find("<td>OP000009</td><td>00000077</td><td>relaying</td><td>127.0.0.1:40009</td>"),
              std::string::npos)
        << page;

    const std::string chromium = "/usr/bin/chromium";
    // The HTML checks above still count when Chromium is absent; only the drawing part is skipped.
    if (access(chromium.c_str(), X_OK) != 0) GTEST_SKIP() << chromium << " is not installed";
    // The artefacts folder may already exist, and mkdir's result is ignored. Removing the old
    // screenshot stops a stale file from passing.
    const std::string artefacts = std::string(getenv("TARN_BUILD_DIR")) + "/artifacts";
    mkdir(artefacts.c_str(), 0755);
    const std::string shot = artefacts + "/status_page.png";
    unlink(shot.c_str());
    test::TempDir home;
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/";
    // Each run uses its own profile folder under the temporary home, writes Chromium's output to
    // home/out, and is killed and reported false after 90 seconds.
    auto run = [&](const std::string& what, const std::string& out) {
        test::Process p(
            {chromium, "--headless", "--no-sandbox", "--disable-gpu",
             "--disable-background-networking", "--disable-dev-shm-usage", "--no-first-run",
             "--user-data-dir=" + (home / ("chrome-" + out)), "--window-size=1200,900", what, url},
            {{"HOME", home.path()}}, home / out);
        if (p.Wait(90) < 0) {
            p.Kill();
            return false;
        }
        return true;
    };
    // --dump-dom writes the DOM as Chromium parsed it.
    ASSERT_TRUE(run("--dump-dom", "dom.out")) << "chromium did not finish within 90 s";
    // Chromium read the page as UTF-8 and kept the markup a name tried to add as text.
    const std::string dom = home.Read("dom.out");
    EXPECT_NE(dom.find(test::U8(u8"张三丰")), std::string::npos) << dom;
    EXPECT_NE(dom.find("&lt;i&gt;X&lt;/i&gt;"), std::string::npos) << dom;

    ASSERT_TRUE(run("--screenshot=" + shot, "shot.out")) << "chromium did not finish within 90 s";
    const std::string png = test::ReadFile(shot);
    printf("status page screenshot: %s (%zu bytes)\n", shot.c_str(), png.size());
    // 24 bytes is the least that holds the signature plus the IHDR width and height. On failure,
    // Chromium's own output is shown.
    ASSERT_GE(png.size(), 24u) << home.Read("shot.out");
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // IHDR: width and height, big-endian, at bytes 16 and 20.
    auto be32 = [&](size_t at) {
        return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
               (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
    };
    // The image size must match --window-size=1200,900.
    EXPECT_EQ(be32(16), 1200u);
    EXPECT_EQ(be32(20), 900u);
    // A drawn page of tables, text and charts, not a blank one.
    EXPECT_GT(png.size(), 20000u);
    EXPECT_LT(png.size(), 20000000u);
}

TEST_F(StatusHttpTest, BadRequestsAreRefusedAndClosed) {
    struct Case {
        const char* request;
        const char* status;
    } cases[] = {
        {"POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello",
         "405 Method Not Allowed"},
        {"HEAD / HTTP/1.1\r\n\r\n", "405 Method Not Allowed"},
        {"GET /nothing HTTP/1.1\r\n\r\n", "404 Not Found"},
        {"GET /metrics/ HTTP/1.1\r\n\r\n", "404 Not Found"},
        {"GET / HTTP/1.1\r\nHost: evil.example:8080\r\n\r\n", "403 Forbidden"},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", "403 Forbidden"},
        {"garbage\r\n\r\n", "400 Bad Request"},
        {"GET http://127.0.0.1/ HTTP/1.1\r\n\r\n", "400 Bad Request"},
        {"GET / HTTP/2.0\r\n\r\n", "400 Bad Request"},
        {"GET / HTTP/1.1\r\nno colon here\r\n\r\n", "400 Bad Request"},
        {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", "200 OK"},
    };
    // Each case must start with its status, carry Connection: close and be followed by the server
    // closing. A query string still routes to /metrics and a 1.0 request is answered as 1.1, while
    // a trailing slash, an absolute target or a second, foreign Host are refused.
    for (const Case& c : cases) {
        bool closed = false;
        const std::string r = Exchange(port_, c.request, &closed);
        EXPECT_EQ(r.rfind(std::string("HTTP/1.1 ") + c.status + "\r\n", 0), 0u) << c.request << "\n"
                                                                                << r;
        EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << c.request;
        EXPECT_TRUE(closed) << c.request;
    }
    // A refused method's reply names GET as the only method allowed.
    EXPECT_NE(Exchange(port_, "PUT / HTTP/1.1\r\n\r\n").find("\r\nAllow: GET\r\n"),
              std::string::npos);

    // A head that never ends within the limit.
    bool closed = false;
    // The filler alone equals kStatusMaxHead and no blank line follows, so the head passes the
    // limit before it could end.
    const std::string big = "GET / HTTP/1.1\r\nX-Fill: " + std::string(kStatusMaxHead, 'a');
    const std::string r = Exchange(port_, big, &closed);
    EXPECT_EQ(r.rfind("HTTP/1.1 431 ", 0), 0u) << r;
    EXPECT_TRUE(closed);
    // Still serving.
    EXPECT_EQ(Exchange(port_, "GET /metrics HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(StatusHttpTest, IdleConnectionsAreBoundedAndTimedOut) {
    // Every slot taken by a peer that says nothing: the next one is told so at once.
    std::vector<int> idle;
    // Each slot is held by a connection that sends nothing; the descriptors from ConnectTo are not
    // checked.
    for (int i = 0; i < kStatusMaxConnections; ++i) idle.push_back(ConnectTo(port_));
    // poll with no descriptors only sleeps for 300 ms, giving the server time to accept every idle
    // connection before the extra one arrives.
    poll(nullptr, 0, 300);
    const time_t start = time(nullptr);
    const int extra = ConnectTo(port_);
    // The extra connection is answered with 503 within five seconds rather than left waiting.
    EXPECT_EQ(ReadN(extra, 4096, 5).rfind("HTTP/1.1 503 ", 0), 0u);
    close(extra);
    // The silent ones are closed after the connection time-out, without an answer.
    for (int fd : idle) {
        // Each idle connection gets no bytes and then end of file; the wait is the time-out plus
        // five seconds of slack.
        EXPECT_EQ(ReadN(fd, 1, kStatusConnectionSeconds + 5), "");
        char c;
        EXPECT_EQ(recv(fd, &c, 1, MSG_DONTWAIT), 0);
        close(fd);
    }
    // Two seconds of allowance cover whole-second clocks and the idle connections having opened
    // before start was read.
    EXPECT_GE(time(nullptr) - start, kStatusConnectionSeconds - 2);
    // With the slots free again, a fresh request is served.
    EXPECT_EQ(Exchange(port_, "GET / HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(StatusHttpTest, StartsOncePortZeroIsOffAndRestarts) {
    // A second start is refused while a server is running.
    EXPECT_FALSE(StartStatusServer(test::FreePort(), source_));  // one runs already
    StopStatusServer();
    EXPECT_EQ(StatusServerPort(), 0);
    EXPECT_LT(ConnectTo(port_), 0);
    // Port 0 counts as a successful start but leaves the server off, with the reported port still
    // 0.
    EXPECT_TRUE(StartStatusServer(0, source_));
    EXPECT_EQ(StatusServerPort(), 0);
    // A restart on the same port serves again, and TearDown stops this instance.
    ASSERT_TRUE(StartStatusServer(port_, source_));
    EXPECT_EQ(Exchange(port_, "GET /metrics HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

}  // namespace
}  // namespace tarn
