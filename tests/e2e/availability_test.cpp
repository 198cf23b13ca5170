// Availability against the real gateway: idle and trickling connections from
// 128 addresses on all four ports leave an operator and the manager logging in
// within 2 s every time, at a bounded thread count; one user's sessions, one
// session's hall relays and the session total are bounded so that the others
// and the manager still get in; the manager's kill of a session ends its hall
// relays, also after the session logged out; a silent relay is let go.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/tarn_client.h"
#include "tests/e2e/flood.h"
#include "tests/e2e/hall_http.h"
#include "tests/e2e/registry_values.h"
#include "tests/e2e/running_gate.h"
#include "tests/support/net.h"
#include "tests/support/procs.h"
#include "tests/support/raw_client.h"

namespace tarn::e2e {
namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Account {
    std::string user, password;
};
// How long a login may take while the flood runs: 2 s, or more under
// ThreadSanitizer, which makes every step of the gateway several times slower.
#if defined(__SANITIZE_THREAD__)
constexpr double kLoginWithin = 8.0;
#else
constexpr double kLoginWithin = 2.0;
#endif

const Account kOp1{"OP000001", "op123456"}, kOp2{"OP000002", "op223456"},
    kLeader{"GRP00001", "gl123456"};

// One login and how it went.
struct Attempt {
    int rc = sdk::kFailed;
    double seconds = 0;
    sdk::LoginResult result;
    std::string why;
};

class AvailabilityTest : public RunningGateTest {
  protected:
    void SetUp() override {
        UseAllDescriptors();
    }
    // Starts the simulator and the gateway with these registry values.
    void Start(const std::vector<std::pair<const char*, uint32_t>>& values) {
        for (const auto& [name, v] : values) ASSERT_NO_FATAL_FAILURE(SetGateDword(inst_, name, v));
        ASSERT_NO_FATAL_FAILURE(StartSimAndGate());
    }
    int ManagerPort() const { return port_ + 1; }
    int HallPort() const { return port_ + 2; }
    Account Manager() const { return {inst_.Env("GATE_USER"), inst_.Env("GATE_PASSWORD")}; }

    // Connects `c` to `port` and logs `a` in; the session stays with `c`.
    static Attempt LogIn(sdk::Client* c, int port, const Account& a) {
        Attempt at;
        const auto t0 = Clock::now();
        sdk::ClientOptions o;
        o.port = port;
        o.io_timeout_ms = 20000;
        if (c->Connect(o) != sdk::kOk) {
            at.why = c->Error();
        } else {
            sdk::LoginRequest r;
            r.user = a.user;
            r.password = a.password;
            at.rc = c->Login(r, &at.result);
            if (at.rc != sdk::kOk) at.why = c->Error() + " " + at.result.text;
        }
        at.seconds = Since(t0);
        return at;
    }
    // A login of `a` on `port` accepted within `seconds`, then logged out.
    void LogsIn(int port, const Account& a, double seconds = 5) {
        sdk::Client c;
        const Attempt at = LogIn(&c, port, a);
        EXPECT_EQ(at.rc, sdk::kOk) << a.user << ": " << at.why << "\n" << inst_.GateLog();
        EXPECT_LT(at.seconds, seconds) << a.user;
        c.Logout();
    }
    bool LogHas(const std::string& text, double seconds = 10) {
        return WaitFor([&] { return inst_.GateLog().find(text) != std::string::npos; }, seconds);
    }

    // A hall relay opened with the token of `c`'s session, one request answered
    // through it; -1 when it did not open.
    int OpenRelay(const test::RawClient& c) {
        const int fd = test::ConnectTo(HallPort());
        if (fd < 0) return -1;
        HttpReply r;
        if (!test::SendAll(fd, c.HallToken(test::LocalPort(fd))) ||
            !Http(fd, "POST", "/echo", "open", &r) || r.body != "open") {
            close(fd);
            return -1;
        }
        return fd;
    }
    static bool Answers(int fd) {
        HttpReply r;
        return Http(fd, "POST", "/echo", "ping", &r) && r.body == "ping";
    }
    // The relays the manager lists for SessionId `id`; -1 when the list failed.
    static int RelaysOf(sdk::Client& manager, const std::string& id) {
        std::vector<sdk::OnlineSession> relays;
        if (manager.ListRelays(&relays) != sdk::kOk) return -1;
        return int(std::count_if(relays.begin(), relays.end(),
                                 [&](const auto& r) { return r.session_id == id; }));
    }
    static bool Listed(sdk::Client& manager, const std::string& id) {
        std::vector<sdk::OnlineSession> sessions;
        manager.ListSessions(&sessions);
        return std::any_of(sessions.begin(), sessions.end(),
                           [&](const auto& s) { return s.session_id == id; });
    }
};

// Idle, half-header and trickling connections (a byte every 3 s) on all four
// ports, kept up by reconnecting what the gateway closes: 3 from each of
// 127.0.0.2..129 on the client, hall and fast-transfer ports (384 each, above
// every pool), 2 from each on the manager's port (which admits the gateway
// machine only) and 24 from 127.0.0.1 there (above its pool of 16). An
// operator and the manager, both from 127.0.0.1, log in ten times each in
// turn: every login passes within 2 s. Pending logins cost no thread, so the
// gateway's threads stay within the fast-transfer pool's bound.
TEST_F(AvailabilityTest, OperatorAndManagerLogInThroughAFloodOnEveryPort) {
    ASSERT_NO_FATAL_FAILURE(Start({}));
    const pid_t pid = gate_->pid();
    const int fast_port = atoi(inst_.Env("FAST_PORT").c_str());
    // The first logins warm the paths a login takes.
    ASSERT_NO_FATAL_FAILURE(LogsIn(port_, kOp1));
    ASSERT_NO_FATAL_FAILURE(LogsIn(ManagerPort(), Manager()));
    const long base_threads = test::ProcThreads(pid);
    ASSERT_GT(base_threads, 0);

    Flood flood;
    for (int i = 2; i <= 129; ++i) {
        const std::string from = "127.0.0." + std::to_string(i);
        flood.Open(from.c_str(), {port_, HallPort(), fast_port}, 3);
        flood.Open(from.c_str(), {ManagerPort()}, 2);
    }
    flood.Open("127.0.0.1", {ManagerPort()}, 24);
    ASSERT_GE(flood.size(), 3u * 384 + 256);
    flood.Hold(60, true, 3);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the pools are full

    const auto t0 = Clock::now();
    long max_threads = 0;
    double worst[2] = {0, 0};
    for (int i = 0; i < 20; ++i) {
        const bool manager = i % 2;
        sdk::Client c;
        const Attempt at = manager ? LogIn(&c, ManagerPort(), Manager()) : LogIn(&c, port_, kOp1);
        EXPECT_EQ(at.rc, sdk::kOk)
            << (manager ? "manager" : "operator") << " login " << i / 2 << ": " << at.why;
        EXPECT_LT(at.seconds, kLoginWithin) << (manager ? "manager" : "operator") << " login " << i / 2;
        worst[manager] = std::max(worst[manager], at.seconds);
        max_threads = std::max(max_threads, test::ProcThreads(pid));
        c.Logout();
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const double flood_seconds = Since(t0) + 3;
    const long reconnects = flood.reconnects();
    flood.Close();
    printf(
        "flood of %.0f s, %ld connections made again: slowest login %.2f s (operator), %.2f s "
        "(manager); threads %ld (before %ld)\n",
        flood_seconds, reconnects, worst[0], worst[1], max_threads, base_threads);

    // 256 fast-transfer connections hold a thread each; nothing else the flood does.
    EXPECT_LE(max_threads, base_threads + 256 + 8);
    EXPECT_TRUE(gate_->Running());
    const std::string log = inst_.GateLog();
    EXPECT_NE(log.find("limit=MaxFastConnections=256"), std::string::npos);
    // Each login pool was full and made room by evicting, as its summary lines say.
    const std::string summary = "pending connections evicted by newer ones:";
    std::string summaries;
    for (size_t p = log.find(summary); p != std::string::npos; p = log.find(summary, p + 1))
        summaries += log.substr(p, log.find('\n', p) - p);
    for (const char* pool : {" client=", " local=", " hall="})
        EXPECT_NE(summaries.find(pool), std::string::npos) << pool << " in: " << summaries;
}

// A login over a session bound is answered with an "E1" refusal and a gate-log
// line naming the bound; the others it leaves room for still log in, the
// manager always (its slot lies beyond MaxSessions), and a session that ends
// gives its slot back.
struct SessionBound {
    const char* name;
    const char* value;
    uint32_t limit;
    std::vector<Account> held;    // sessions that fill the bound
    Account over;                 // the login refused
    std::vector<Account> others;  // client-port logins that still pass
};

void PrintTo(const SessionBound& b, std::ostream* os) {
    *os << b.value << "=" << b.limit;
}

class SessionBoundTest : public AvailabilityTest,
                         public ::testing::WithParamInterface<SessionBound> {};

TEST_P(SessionBoundTest, OverTheBoundIsRefusedAndOthersGetIn) {
    const SessionBound& b = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start({{b.value, b.limit}}));
    std::vector<std::unique_ptr<sdk::Client>> held;
    for (const Account& a : b.held) {
        held.push_back(std::make_unique<sdk::Client>());
        const Attempt at = LogIn(held.back().get(), port_, a);
        ASSERT_EQ(at.rc, sdk::kOk) << a.user << ": " << at.why;
    }

    sdk::Client over;
    const Attempt refused = LogIn(&over, port_, b.over);
    EXPECT_EQ(refused.rc, sdk::kRefused) << refused.why;
    EXPECT_EQ(refused.result.type, "E1");
    EXPECT_NE(refused.result.flag, 'S');
    EXPECT_TRUE(LogHas("login refused: session limit reached: user=" + b.over.user +
                       " peer=127.0.0.1 limit=" + b.value + "=" + std::to_string(b.limit)))
        << inst_.GateLog();

    for (const Account& a : b.others) EXPECT_NO_FATAL_FAILURE(LogsIn(port_, a));
    EXPECT_NO_FATAL_FAILURE(LogsIn(ManagerPort(), Manager(), 2));

    // The slot comes back as the session's thread ends, just after its
    // connection closed.
    held.front()->Logout();
    EXPECT_TRUE(WaitFor(
        [&] {
            sdk::Client again;
            const bool in = LogIn(&again, port_, b.over).rc == sdk::kOk;
            again.Logout();
            return in;
        },
        5))
        << "the slot of a session that ended\n"
        << inst_.GateLog();
    for (auto& c : held) c->Logout();
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, SessionBoundTest,
    ::testing::Values(
        SessionBound{"PerUser", "MaxSessionsPerUser", 3, {kOp1, kOp1, kOp1}, kOp1, {kOp2, kLeader}},
        SessionBound{"Total", "MaxSessions", 2, {kOp1, kOp2}, kLeader, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A session opens two hall relays and no third; the manager lists them under
// its SessionId, and its kill of that session ends both within seconds while
// a relay of another session of the same user goes on. That relay stays after
// its session logged out, is still listed, and ends with a kill of its
// SessionId.
TEST_F(AvailabilityTest, RelaysPerSessionAreBoundedAndEndWithTheKillOfTheirSession) {
    ASSERT_NO_FATAL_FAILURE(Start({{"MaxRelaysPerSession", 2}}));
    sdk::Client manager;
    const Attempt m = LogIn(&manager, ManagerPort(), Manager());
    ASSERT_EQ(m.rc, sdk::kOk) << m.why;
    test::RawClient s(port_), t(port_);
    ASSERT_TRUE(s.LoginAccepted(kOp1.user, kOp1.password)) << inst_.GateLog();
    ASSERT_TRUE(t.LoginAccepted(kOp1.user, kOp1.password)) << inst_.GateLog();

    const int r1 = OpenRelay(s), r2 = OpenRelay(s);
    ASSERT_GE(r1, 0) << inst_.GateLog();
    ASSERT_GE(r2, 0) << inst_.GateLog();
    const int r3 = test::ConnectTo(HallPort());
    ASSERT_GE(r3, 0);
    ASSERT_TRUE(test::SendAll(r3, s.HallToken(test::LocalPort(r3))));
    EXPECT_TRUE(test::ClosedWithoutBytes(r3, 10)) << "a third relay of one session";
    close(r3);
    EXPECT_TRUE(LogHas("connection refused: peer=127.0.0.1 port=http limit=MaxRelaysPerSession=2"))
        << inst_.GateLog();
    const int rt = OpenRelay(t);
    ASSERT_GE(rt, 0) << inst_.GateLog();
    EXPECT_EQ(RelaysOf(manager, s.session_id()), 2);
    EXPECT_EQ(RelaysOf(manager, t.session_id()), 1);

    // The kill of s: its connection and both its relays close.
    ASSERT_EQ(manager.KillSession(s.session_id()), sdk::kOk) << manager.Error();
    const auto t0 = Clock::now();
    EXPECT_TRUE(test::ClosedWithoutBytes(r1, 10));
    EXPECT_TRUE(test::ClosedWithoutBytes(r2, 10));
    const double relays_closed = Since(t0);
    EXPECT_LT(relays_closed, 5.0);
    s.Read(1 << 16, 10);  // whatever the session sent before its end
    char ch;
    EXPECT_EQ(recv(s.fd(), &ch, 1, MSG_DONTWAIT), 0) << "the killed session's connection is closed";
    close(r1);
    close(r2);
    EXPECT_TRUE(WaitFor([&] { return RelaysOf(manager, s.session_id()) == 0; }, 5));
    EXPECT_TRUE(LogHas("kill session " + s.session_id() + ": 2 hall relay(s) of OP000001 ended"))
        << inst_.GateLog();
    EXPECT_TRUE(Answers(rt)) << "the relay of the other session";

    // t logs out; its relay stays, listed, until the kill of its SessionId.
    t.Logout();
    EXPECT_TRUE(WaitFor([&] { return !Listed(manager, t.session_id()); }, 15));
    EXPECT_TRUE(Answers(rt)) << "a relay outlives its session's logout";
    EXPECT_EQ(RelaysOf(manager, t.session_id()), 1);
    ASSERT_EQ(manager.KillSession(t.session_id()), sdk::kOk) << manager.Error();
    const auto t1 = Clock::now();
    EXPECT_TRUE(test::ClosedWithoutBytes(rt, 10));
    const double orphan_closed = Since(t1);
    EXPECT_LT(orphan_closed, 5.0);
    close(rt);
    EXPECT_TRUE(WaitFor([&] { return RelaysOf(manager, t.session_id()) == 0; }, 5));
    printf(
        "relays ended %.2f s after the kill of their session, %.2f s after the kill of a "
        "logged-out one\n",
        relays_closed, orphan_closed);
    manager.Logout();
}

// Deleting a user ends the hall relays opened with its tokens, also one that
// outlived its session's logout.
TEST_F(AvailabilityTest, DeletingAUserEndsItsHallRelays) {
    ASSERT_NO_FATAL_FAILURE(Start({}));
    test::RawClient c(port_);
    ASSERT_TRUE(c.LoginAccepted(kOp2.user, kOp2.password)) << inst_.GateLog();
    const int r = OpenRelay(c);
    ASSERT_GE(r, 0) << inst_.GateLog();
    c.Logout();
    EXPECT_TRUE(Answers(r)) << "a relay outlives its session's logout";
    std::string out;
    ASSERT_EQ(RunToEnd({test::Bin("tarnctl"), "--user", "GRP00001", "--password", "gl123456",
                        "user", "delete", kOp2.user},
                       &out, {{"TARN_ENV", inst_.dir / "provision.env"}}),
              0)
        << out;
    EXPECT_TRUE(test::ClosedWithoutBytes(r, 10)) << inst_.GateLog();
    close(r);
}

// With HallIdleTimeout=2, a relay that carries nothing either way is closed
// after about 2 s, while one that carries a request every half second stays
// open for 5 s, and is closed in turn once it falls silent.
TEST_F(AvailabilityTest, SilentHallRelayIsLetGo) {
    ASSERT_NO_FATAL_FAILURE(Start({{"HallIdleTimeout", 2}}));
    test::RawClient c(port_);
    ASSERT_TRUE(c.LoginAccepted(kOp1.user, kOp1.password)) << inst_.GateLog();
    const int talking = OpenRelay(c);
    ASSERT_GE(talking, 0) << inst_.GateLog();
    const int silent = test::ConnectTo(HallPort());
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(test::SendAll(silent, c.HallToken(test::LocalPort(silent))));
    const auto t0 = Clock::now();
    double silent_closed = -1;
    int answered = 0, asked = 0;
    while (Since(t0) < 10 && (silent_closed < 0 || Since(t0) < 5)) {
        pollfd p{silent, POLLIN, 0};
        char ch;
        if (silent_closed < 0 && poll(&p, 1, 0) == 1 && recv(silent, &ch, 1, 0) == 0)
            silent_closed = Since(t0);
        if (Since(t0) < 5) {
            ++asked;
            answered += Answers(talking);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    close(silent);
    EXPECT_GE(silent_closed, 0.9);
    EXPECT_LE(silent_closed, 6.0);
    EXPECT_EQ(answered, asked) << "a relay that carries requests stays";
    const auto t1 = Clock::now();
    EXPECT_TRUE(test::ClosedWithoutBytes(talking, 10));
    const double talking_closed = Since(t1);
    EXPECT_LE(talking_closed, 6.0);
    close(talking);
    printf("silent relay closed after %.2f s; the talking one %.2f s after its last request\n",
           silent_closed, talking_closed);
    const std::string log = inst_.GateLog();
    size_t lines = 0;
    for (size_t p = log.find("silent both ways for HallIdleTimeout=2s"); p != std::string::npos;
         p = log.find("silent both ways for HallIdleTimeout=2s", p + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << log;
    c.Logout();
}

}  // namespace
}  // namespace tarn::e2e
