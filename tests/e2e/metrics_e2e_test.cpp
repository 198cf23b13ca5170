// The metrics endpoint of the real gateway agrees with the traffic a test made:
// logins by kind, refused logins by reason, client frames and replies by
// message type, the gateway's own refusals by RETCODE, client bytes, request
// durations, server connects, and the sessions gauge back at 0 once every
// client logged out. The exposition is read by the Prometheus client library's
// own parser.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/operators.h"
#include "tests/e2e/registry_values.h"
#include "tests/e2e/running_gate.h"
#include "tests/support/client_frames.h"
#include "tests/support/net.h"
#include "tests/support/procs.h"
#include "tests/support/raw_client.h"
#include "tests/support/text.h"

namespace tarn::e2e {
namespace {

using test::Pad;

const char kPython[] = "/usr/bin/python3";

// Every sample of an exposition as "name{label=value,...}" (labels sorted) with
// its value, as prometheus_client's parser reads them.
using Samples = std::map<std::string, double>;

std::string Request(const char* type, const char* name, const std::string& op,
                    const std::string& data) {
    char size[16];
    snprintf(size, sizeof size, "%09zu", data.size());
    return std::string(type) + Pad("T1", 16) + Pad("C1", 10) + Pad("DEMO_DOMAIN", 16) +
           Pad(name, 16) + Pad("01", 2) + Pad("", 8) + Pad(op, 8) + size + "0" + Pad("", 40) + data;
}

class MetricsE2eTest : public RunningGateTest {
  protected:
    void SetUp() override {
        if (system("/usr/bin/python3 -c 'import prometheus_client.parser' 2>/dev/null") != 0)
            GTEST_SKIP() << "python3-prometheus-client is not installed";
        ASSERT_NO_FATAL_FAILURE(WriteEveryRightOperators(inst_));
        metrics_port_ = test::FreePort();
        ASSERT_NO_FATAL_FAILURE(SetGateDword(inst_, "MetricsPort", uint32_t(metrics_port_)));
        ASSERT_NO_FATAL_FAILURE(SetGateDword(inst_, "MaxSessions", kSessions));
        // Failed logins lock a user after two, and are not slowed down here.
        ASSERT_NO_FATAL_FAILURE(SetGateDword(inst_, "LoginFailLockCount", 2));
        ASSERT_NO_FATAL_FAILURE(SetGateDword(inst_, "LoginFailDelayMs", 1));
        ASSERT_NO_FATAL_FAILURE(SetGateDword(inst_, "LoginFailDelayMaxMs", 1));
        ASSERT_NO_FATAL_FAILURE(StartSimAndGate());
    }

    // GET /metrics, parsed; false when the endpoint or the parser failed.
    bool Scrape(Samples* out) {
        out->clear();
        const int fd = test::ConnectTo(metrics_port_);
        if (fd < 0) return false;
        test::SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        const std::string response = test::ReadN(fd, 1 << 20, 10);
        close(fd);
        const size_t body = response.find("\r\n\r\n");
        if (response.rfind("HTTP/1.1 200 ", 0) != 0 || body == std::string::npos) return false;
        const std::string file = scratch_.Write("metrics.txt", response.substr(body + 4));
        const std::string script = scratch_.Write(
            "parse.py",
            "import sys\n"
            "from prometheus_client.parser import text_string_to_metric_families\n"
            "for fam in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
            "    for s in fam.samples:\n"
            "        labels = ','.join(k + '=' + v for k, v in sorted(s.labels.items()))\n"
            "        print('%s{%s} %r' % (s.name, labels, s.value))\n");
        std::string parsed;
        if (test::RunShell(std::string(kPython) + " " + script + " " + file, &parsed, true) != 0) {
            ADD_FAILURE() << parsed;
            return false;
        }
        std::istringstream lines(parsed);
        std::string key;
        double value = 0;
        while (lines >> key >> value) (*out)[key] = value;
        return !out->empty();
    }

    static constexpr uint32_t kSessions = 3;
    test::TempDir scratch_;
    int metrics_port_ = 0;
};

// The value of one sample, -1 when it is missing.
double Get(const Samples& s, const std::string& key) {
    auto it = s.find(key);
    return it == s.end() ? -1 : it->second;
}

// The sum over every sample of a name, whatever its labels.
double Sum(const Samples& s, const std::string& name) {
    double t = 0;
    for (const auto& [k, v] : s)
        if (k.compare(0, name.size() + 1, name + "{") == 0) t += v;
    return t;
}

TEST_F(MetricsE2eTest, CountersAgreeWithTheTrafficSent) {
    size_t bytes_sent = 0;      // by the test to the gateway's client port
    size_t bytes_received = 0;  // a lower bound of what the gateway sent back
    const size_t kLoginFrame = test::kFrameHeadLen + 128;
    auto login = [&](test::RawClient& c, const std::string& user, const std::string& password) {
        const std::string reply = c.Login(user, password);
        bytes_sent += kLoginFrame;
        bytes_received += 16 + (reply.empty() ? 0 : test::kFrameHeadLen + reply.size());
        return reply;
    };

    // A logon the central server refuses, while no session holds a slot.
    ASSERT_NE(inst_.SimCtl("refuse-logon").find("ok"), std::string::npos);
    {
        test::RawClient c(port_);
        EXPECT_EQ(login(c, "OP000001", "op123456").substr(0, 3), "E1F") << inst_.GateLog();
    }
    // kSessions operators, then one more than the gateway takes.
    std::vector<std::unique_ptr<test::RawClient>> ops;
    const char* const codes[kSessions] = {"OP000001", "OP000002", "OP000001"};
    for (const char* code : codes) {
        ops.push_back(std::make_unique<test::RawClient>(port_));
        ASSERT_EQ(login(*ops.back(), code, "op123456").substr(0, 3), "E1S") << inst_.GateLog();
    }
    {
        test::RawClient c(port_);
        EXPECT_EQ(login(c, "OP000002", "op123456").substr(0, 3), "E1F") << inst_.GateLog();
    }
    // Two wrong passwords lock OP000002; an unknown user; then the locked user.
    for (const auto& [user, password] :
         std::vector<std::pair<std::string, std::string>>{{"OP000002", "wrongpw1"},
                                                          {"OP000002", "wrongpw2"},
                                                          {"NOBODY01", "op123456"},
                                                          {"OP000002", "op123456"}}) {
        test::RawClient c(port_);
        EXPECT_EQ(login(c, user, password), "") << user;
    }

    // Business requests of known sizes, each answered before the next, and two
    // requests the gateway refuses itself.
    auto exchange = [&](test::RawClient& c, const std::string& body) {
        bytes_sent += test::EncryptedFrame(body, c.key()).size();
        EXPECT_TRUE(c.Send(body));
        const std::string reply = c.Receive();
        if (!reply.empty()) bytes_received += test::kFrameHeadLen + reply.size();
        return reply;
    };
    const size_t sizes[] = {0, 10, 100, 1000, 5000};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const std::string data(sizes[i], char('a' + i));
        const std::string reply =
            exchange(*ops[i % kSessions], Request("40", "ECHO", codes[i % kSessions], data));
        ASSERT_GE(reply.size(), 128u) << inst_.GateLog();
        EXPECT_EQ(reply.substr(0, 2), "41");
        EXPECT_EQ(reply.substr(62, 4), "0000");
        EXPECT_EQ(reply.substr(128), data);
    }
    EXPECT_EQ(exchange(*ops[0], Request("10", "ECHO", codes[0], "")).substr(62, 4), "EEO1");
    EXPECT_EQ(exchange(*ops[1], Request("40", "TARN_MANAGER", codes[1], "")).substr(62, 4), "E001");

    for (auto& c : ops) {
        bytes_sent += test::EncryptedFrame("E2" + std::string(126, ' '), c->key()).size();
        c->Logout();
    }

    // The session threads end after their clients saw the close: wait for the
    // gauge rather than for a time.
    Samples m;
    EXPECT_TRUE(WaitFor([&] { return Scrape(&m) && Sum(m, "tarngate_sessions") == 0; }, 20))
        << Sum(m, "tarngate_sessions");
    ASSERT_FALSE(m.empty());

    for (const char* kind :
         {"operator", "group_leader", "gate_manager", "service_program", "fast_transfer"}) {
        EXPECT_EQ(Get(m, std::string("tarngate_sessions{kind=") + kind + "}"), 0) << kind;
        EXPECT_EQ(Get(m, std::string("tarngate_logins_total{kind=") + kind + "}"),
                  std::string(kind) == "operator" ? double(kSessions) : 0)
            << kind;
    }

    const std::map<std::string, double> login_refusals = {{"server_refused", 1},
                                                          {"session_limit", 1},
                                                          {"bad_credentials", 2},
                                                          {"unknown_user", 1},
                                                          {"locked", 1}};
    for (const auto& [reason, n] : login_refusals)
        EXPECT_EQ(Get(m, "tarngate_login_refusals_total{reason=" + reason + "}"), n) << reason;
    EXPECT_EQ(Sum(m, "tarngate_login_refusals_total"), 6);

    // Login frames: 1 refused by the server, kSessions, 1 over the limit, 4 refused.
    const double logins_sent = 1 + kSessions + 1 + 4;
    const std::map<std::string, double> requests = {
        {"E0", logins_sent}, {"40", std::size(sizes) + 1.0}, {"10", 1}, {"E2", kSessions}};
    double frames = 0;
    for (const auto& [type, n] : requests) {
        EXPECT_EQ(Get(m, "tarngate_requests_total{type=" + type + "}"), n) << type;
        frames += n;
    }
    EXPECT_EQ(Sum(m, "tarngate_requests_total"), frames);
    EXPECT_EQ(Get(m, "tarngate_frame_size_bytes_count{}"), frames);

    const std::map<std::string, double> replies = {
        {"E1", 1 + kSessions + 1}, {"41", double(std::size(sizes))}, {"E7", 2}, {"E3", kSessions}};
    double replies_sent = 0;
    for (const auto& [type, n] : replies) {
        EXPECT_EQ(Get(m, "tarngate_replies_total{type=" + type + "}"), n) << type;
        replies_sent += n;
    }
    EXPECT_EQ(Sum(m, "tarngate_replies_total"), replies_sent);

    EXPECT_EQ(Get(m, "tarngate_refusals_total{retcode=EEO1}"), 1);
    EXPECT_EQ(Get(m, "tarngate_refusals_total{retcode=E001}"), 1);
    EXPECT_EQ(Sum(m, "tarngate_refusals_total"), 2);

    EXPECT_GE(Get(m, "tarngate_received_bytes_total{side=client}"), double(bytes_sent));
    EXPECT_GE(Get(m, "tarngate_sent_bytes_total{side=client}"), double(bytes_received));
    EXPECT_GT(Get(m, "tarngate_received_bytes_total{side=server}"), 0);
    EXPECT_GT(Get(m, "tarngate_sent_bytes_total{side=server}"), 0);

    EXPECT_EQ(Get(m, "tarngate_request_duration_seconds_count{}"), double(std::size(sizes)));
    EXPECT_GT(Get(m, "tarngate_request_duration_seconds_sum{}"), 0);
    // The start-up exchange, the logon the server refused and every session.
    EXPECT_GE(Get(m, "tarngate_server_connects_total{}"), 2.0 + kSessions);
    EXPECT_EQ(Get(m, "tarngate_server_connect_failures_total{}"), 0);
    EXPECT_EQ(Get(m, "tarngate_relay_connections{}"), 0);
    EXPECT_GE(Get(m, "tarngate_directory_version{}"), 0);  // known after the start-up refresh
}

// The link gauge follows an outage and a recovery of the central server within
// seconds while clients keep trying, not at the maintenance thread's next
// exchange; the time of the last success moves with the recovery.
TEST_F(MetricsE2eTest, LinkGaugeFollowsAnOutageAndARecovery) {
    Samples m;
    ASSERT_TRUE(Scrape(&m));
    EXPECT_EQ(Get(m, "tarngate_server_link_up{}"), 1);
    const double first_success = Get(m, "tarngate_server_last_success_timestamp_seconds{}");
    EXPECT_GT(first_success, 0);

    // A client that tries every second: each try makes the gateway connect.
    auto tries_until = [&](double want, double seconds) {
        return WaitFor(
            [&] {
                test::RawClient c(port_);
                c.LoginAccepted("OP000001", "op123456", "TESTCLI 1.00.00", 5);
                return Scrape(&m) && Get(m, "tarngate_server_link_up{}") == want;
            },
            seconds);
    };
    inst_.StopSim();
    EXPECT_TRUE(tries_until(0, 15)) << "the gauge did not fall within 15 s of the outage";
    sleep(1);  // the success after the recovery lies in a later second
    inst_.StartSim();
    EXPECT_TRUE(tries_until(1, 15)) << "the gauge did not rise within 15 s of the recovery";
    EXPECT_GT(Get(m, "tarngate_server_last_success_timestamp_seconds{}"), first_success);
}

}  // namespace
}  // namespace tarn::e2e
