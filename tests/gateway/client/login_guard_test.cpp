// Failure counters against password guessing: delays grow, a counter locks after
// the set count, a success clears, locks run out, parallel attempts count;
// strangers lock a user out of unfamiliar addresses only, codes that name no
// user count against the address only, the manager counts apart; the tables
// stay bounded without failing open; familiar pairs survive a restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/client/login_guard.h"
#include "gateway/core/gatelog.h"
#include "tests/support/tempdir.h"

namespace tarn {
namespace {

using Clock = std::chrono::steady_clock;

long long MsOf(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

LoginAttempt Client(const char* user, const char* peer, bool known = true) {
    return {user, peer, kLoginClient, known};
}

class LoginGuardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LoginGuardReset();
        Configure(1);
        SetGateLogConsole(false);
        SetGateLogPath((dir_.path() + "/").c_str());
        mkdir((dir_ / "Log").c_str(), 0755);
        OpenGateLog((dir_ / "Log/TarnGate.log").c_str());
    }
    // Short delays; a lock of `lock_seconds`.
    static void Configure(int lock_seconds) {
        LoginGuardLimits l;
        l.DelayMs = 40;
        l.DelayMaxMs = 100;
        l.LockCount = 4;
        l.LockSeconds = lock_seconds;
        LoginGuardConfigure(l);
    }
    void TearDown() override {
        CloseGateLog();
        SetGateLogConsole(true);
        LoginGuardReset();
        LoginGuardConfigure(LoginGuardLimits{});
    }
    // One failed attempt; returns how long Before waited, or -1 when it refused.
    static long long Fail(const LoginAttempt& a) {
        auto t0 = Clock::now();
        if (!LoginGuardBefore(a)) return -1;
        long long waited = MsOf(Clock::now() - t0);
        LoginGuardResult(a, false);
        return waited;
    }
    static long long Fail(const char* user, const char* peer) { return Fail(Client(user, peer)); }
    // One successful attempt; false when Before refused it.
    static bool Succeed(const LoginAttempt& a) {
        if (!LoginGuardBefore(a)) return false;
        LoginGuardResult(a, true);
        return true;
    }
    std::string Log() {
        std::ifstream f(GateLogFileName());
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    test::TempDir dir_;
};

TEST_F(LoginGuardTest, DelaysGrowThenTheUserIsLockedOut) {
    // Waits before attempts 1..4: none, 40, 80, 100 (the cap); then locked.
    const long long expect_min[] = {0, 40, 80, 100};
    for (int i = 0; i < 4; ++i) {
        long long w = Fail("OP000001", "10.0.0.1");
        EXPECT_GE(w, expect_min[i]) << i;
        EXPECT_LT(w, expect_min[i] + 400) << i;
    }
    EXPECT_GT(LoginGuardLockedFor(Client("op000001", "10.0.0.9")), 0);  // codes are case-blind
    EXPECT_EQ(LoginGuardBefore(Client("OP000001", "10.0.0.9")), 0);  // from any unfamiliar address
    EXPECT_NE(Log().find("login failed: path=client user=OP000001 peer=10.0.0.1 failures=4 "
                         "locked=user-unfamiliar for=1s"),
              std::string::npos)
        << Log();
    // Others are not affected.
    EXPECT_TRUE(Succeed(Client("OP000002", "10.0.0.9")));
    // The lock runs out and the count starts again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(LoginGuardLockedFor(Client("OP000001", "10.0.0.9")), 0);
    EXPECT_EQ(Fail("OP000001", "10.0.0.2"), 0);
}

TEST_F(LoginGuardTest, SuccessClearsTheCount) {
    for (int i = 0; i < 3; ++i) ASSERT_GE(Fail("OP000001", "10.0.0.1"), 0);
    ASSERT_TRUE(Succeed(Client("OP000001", "10.0.0.1")));
    auto t0 = Clock::now();
    ASSERT_EQ(LoginGuardBefore(Client("OP000001", "10.0.0.1")), 1);
    EXPECT_LT(MsOf(Clock::now() - t0), 40);
}

TEST_F(LoginGuardTest, ParallelAttemptsCountBeforeTheirResults) {
    // Twenty guesses at once: each counts when it starts, so at most LockCount
    // of them get to check a password. The lock outlasts the threads' start-up
    // on a loaded machine.
    Configure(60);
    std::vector<std::thread> threads;
    std::atomic<int> admitted{0};
    for (int i = 0; i < 20; ++i)
        threads.emplace_back([&] {
            if (LoginGuardBefore(Client("OP000001", "10.0.0.1"))) {
                ++admitted;
                LoginGuardResult(Client("OP000001", "10.0.0.1"), false);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_LE(admitted.load(), 5);
    EXPECT_GT(LoginGuardLockedFor(Client("OP000001", "10.0.0.1")), 0);
}

TEST_F(LoginGuardTest, AnAddressTryingManyUsersIsLockedOut) {
    // Each user fails once (no user lock); the address locks at three times the count.
    for (int i = 0; i < 12; ++i) {
        std::string user = "U" + std::to_string(i);
        ASSERT_GE(Fail(user.c_str(), "10.0.0.7"), 0) << i;
    }
    EXPECT_GT(LoginGuardLockedFor(Client(nullptr, "10.0.0.7")), 0);
    EXPECT_EQ(LoginGuardBefore(Client("FRESH001", "10.0.0.7")), 0);
    EXPECT_EQ(LoginGuardBefore(Client("FRESH001", "10.0.0.8")), 1);
    EXPECT_NE(Log().find("failures=1 locked=address for=1s"), std::string::npos) << Log();
}

// ---- who a failure counts against ----------------------------------------------

// Attacks of LockCount (4) or more failures, each from its own address unless
// the row says otherwise, after OP000001 has logged in once from 10.0.0.1 (its
// workstation); then the attempts a real user makes, allowed or refused.
struct Probe {
    LoginAttempt a;
    bool allowed;
};
struct GuardCase {
    const char* name;
    LoginAttempt attack;  // its peer is the address of every failure when `one_peer`
    int failures;
    bool one_peer;
    std::vector<Probe> probes;
    const char* log_has;  // "" when no lock is expected
};

const LoginAttempt kManager{"GATE0001", "127.0.0.1", kLoginManager, false};
LoginAttempt Token(const char* user, const char* peer, bool session) {
    return {user, peer, kLoginToken, session};
}

const GuardCase kCases[] = {
    {"StrangersLockUnfamiliarAddressesOnly",
     Client("OP000001", nullptr),
     4,
     false,
     {{Client("OP000001", "10.0.0.1"), true},
      {Client("OP000001", "10.0.0.99"), false},
      {Token("OP000001", "10.0.0.98", true), false},
      {Client("OP000002", "10.0.0.99"), true}},
     "locked=user-unfamiliar"},
    {"TheFamiliarAddressHasItsOwnCounter",
     Client("OP000001", "10.0.0.1"),
     4,
     true,
     {{Client("OP000001", "10.0.0.1"), false}, {Client("OP000001", "10.0.0.99"), true}},
     "locked=user-familiar"},
    {"ACodeOfNoUserCountsAgainstTheAddressOnly",
     Client("OP000001", nullptr, false),
     8,
     false,
     {{Client("OP000001", "10.0.0.99"), true}, {Client("OP000001", "10.0.0.1"), true}},
     ""},
    {"GuessesAtTheGatewayCodeLockTheAddressNotTheManager",
     Client("GATE0001", "127.0.0.1", false),
     12,
     true,
     {{Client("OP000001", "127.0.0.1"), false},
      {kManager, true},
      {Client("OP000001", "10.0.0.99"), true}},
     "locked=address"},
    {"TheManagerCountsApart",
     kManager,
     4,
     true,
     {{kManager, false},
      {Client("OP000001", "127.0.0.1"), true},
      {Client("GATE0001", "127.0.0.1", false), true}},
     "locked=manager"},
    {"ATokenOfNoRunningSessionCountsAgainstTheAddressOnly",
     Token("GRP00001", nullptr, false),
     8,
     false,
     {{Token("GRP00001", "10.0.0.99", true), true}, {Client("GRP00001", "10.0.0.99"), true}},
     ""},
    {"ATokenOfARunningSessionCountsAgainstItsUser",
     Token("GRP00001", nullptr, true),
     4,
     false,
     {{Token("GRP00001", "10.0.0.99", true), false}, {Client("GRP00001", "10.0.0.99"), false}},
     "locked=user-unfamiliar"},
};

void PrintTo(const GuardCase& c, std::ostream* os) {
    *os << c.name;
}

class WhoCounts : public LoginGuardTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(WhoCounts, OnlyWhatTheAttemptNames) {
    Configure(60);
    const GuardCase& c = GetParam();
    ASSERT_TRUE(Succeed(Client("OP000001", "10.0.0.1")));
    ASSERT_TRUE(Succeed(Client("GRP00001", "10.0.0.2")));
    for (int i = 0; i < c.failures; ++i) {
        const std::string peer = "10.1.0." + std::to_string(i + 1);
        LoginAttempt a = c.attack;
        if (!c.one_peer) a.peer = peer.c_str();
        ASSERT_GE(Fail(a), 0) << i;
    }
    for (size_t i = 0; i < c.probes.size(); ++i) {
        const Probe& p = c.probes[i];
        EXPECT_EQ(LoginGuardBefore(p.a), p.allowed ? 1 : 0)
            << i << " " << p.a.user << " " << p.a.peer;
        if (p.allowed) LoginGuardResult(p.a, true);
    }
    const std::string log = Log();
    if (*c.log_has)
        EXPECT_NE(log.find(c.log_has), std::string::npos) << log;
    else
        EXPECT_EQ(log.find("locked="), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Attacks, WhoCounts, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- bounds --------------------------------------------------------------------

TEST_F(LoginGuardTest, FiftyThousandCodesNeitherGrowTheTablesNorFailOpen) {
    Configure(60);
    // A lock made before the flood outlasts it.
    for (int i = 0; i < 4; ++i) ASSERT_GE(Fail("OP000001", "10.0.0.1"), 0);
    ASSERT_GT(LoginGuardLockedFor(Client("OP000001", "10.0.0.2")), 0);
    char code[16], peer[32];
    for (int i = 0; i < 50000; ++i) {
        snprintf(code, sizeof code, "J%07d", i);
        snprintf(peer, sizeof peer, "10.%d.%d.%d", 2 + i / 65536, (i / 256) % 256, i % 256);
        ASSERT_GE(Fail(code, peer), 0) << i;
    }
    const LoginGuardSizes sizes = LoginGuardTableSizes();
    EXPECT_EQ(sizes.Users, kLoginGuardMaxCounters);
    EXPECT_EQ(sizes.Peers, kLoginGuardMaxCounters);
    EXPECT_GT(LoginGuardLockedFor(Client("OP000001", "10.0.0.2")), 0);
    // A new code is still counted and locked.
    for (int i = 0; i < 4; ++i) ASSERT_GE(Fail("OP000002", "10.0.0.3"), 0) << i;
    EXPECT_EQ(LoginGuardBefore(Client("OP000002", "10.0.0.4")), 0);
}

TEST_F(LoginGuardTest, WhenEveryEntryIsLockedTheSoonestToEndGoes) {
    // Fill the address table with locked addresses, each locked by three
    // failures of a code that names no user; the first lock is the shortest.
    LoginGuardLimits l;
    l.DelayMs = 1;
    l.DelayMaxMs = 1;
    l.LockCount = 1;  // an address locks at its third failure
    l.LockSeconds = 300;
    LoginGuardConfigure(l);
    char peer[32];
    for (size_t i = 0; i < kLoginGuardMaxCounters; ++i) {
        snprintf(peer, sizeof peer, "10.%zu.%zu.1", i / 256, i % 256);
        for (int k = 0; k < 3; ++k) ASSERT_GE(Fail(Client("X", peer, false)), 0) << i;
        if (i == 0) {
            l.LockSeconds = 600;
            LoginGuardConfigure(l);
        }
    }
    ASSERT_EQ(LoginGuardTableSizes().Peers, kLoginGuardMaxCounters);
    ASSERT_GT(LoginGuardLockedFor(Client("X", "10.0.0.1", false)), 0);
    // A new address is still counted and locked; the shortest lock made room.
    for (int k = 0; k < 3; ++k) ASSERT_GE(Fail(Client("X", "10.200.0.1", false)), 0) << k;
    EXPECT_EQ(LoginGuardBefore(Client("X", "10.200.0.1", false)), 0);
    EXPECT_EQ(LoginGuardTableSizes().Peers, kLoginGuardMaxCounters);
    EXPECT_EQ(LoginGuardLockedFor(Client("X", "10.0.0.1", false)), 0);
    EXPECT_GT(LoginGuardLockedFor(Client("X", "10.0.1.1", false)), 0);
}

// ---- the familiar file ---------------------------------------------------------

TEST_F(LoginGuardTest, FamiliarPairsSurviveARestart) {
    Configure(60);
    const std::string file = dir_ / "Data/familiar.dat";
    mkdir((dir_ / "Data").c_str(), 0755);
    LoginGuardLoadFamiliar(file.c_str());  // missing: an empty table
    ASSERT_TRUE(Succeed(Client("op000001", "10.0.0.1")));
    ASSERT_TRUE(Succeed(Client("OP000002", "10.0.0.2")));
    ASSERT_EQ(LoginGuardSaveFamiliar(), 1);
    EXPECT_FALSE(std::ifstream(file + ".tmp").good());

    // The restart: counters and pairs are gone until the file is read.
    LoginGuardReset();
    LoginGuardLoadFamiliar(file.c_str());
    EXPECT_EQ(LoginGuardTableSizes().Familiar, 2u);
    for (int i = 0; i < 4; ++i)
        ASSERT_GE(Fail("OP000001", ("10.1.0." + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(LoginGuardBefore(Client("OP000001", "10.0.0.1")), 1);  // still familiar
    EXPECT_EQ(LoginGuardBefore(Client("OP000001", "10.0.0.2")),
              0);  // OP000002's address, not its own
}

TEST_F(LoginGuardTest, DamagedLinesOfTheFamiliarFileAreSkipped) {
    const std::string now = std::to_string((long long)time(nullptr));
    const std::string lines[] = {
        "OP000001 10.0.0.1 " + now,     // kept
        "# a comment",                  // skipped quietly
        "",                             // as well
        "OP000002 10.0.0.2",            // no time
        "OP000003 10.0.0.3 12x4",       // a time that is no number
        "OP000004 10.0.0.4 1 extra",    // too many fields
        "TOOLONGCODE 10.0.0.5 " + now,  // a code longer than 8
        "OP000006 10.0.0.6;rm " + now,  // an address with foreign characters
        std::string(5000, 'A'),         // a line longer than any the file holds
        std::string("OP00\0"
                    "007 10.0.0.7 ",
                    18) +
            now,                             // a NUL byte
        "OP000008  10.0.0.8   99999999999",  // blanks between fields; a time ahead is taken as now
    };
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    text += "OP000009 10.0.0.9";  // cut short: no time
    const std::string file = dir_.Write("Data/familiar.dat", text);
    LoginGuardLoadFamiliar(file.c_str());
    EXPECT_EQ(LoginGuardTableSizes().Familiar, 2u);
    EXPECT_NE(Log().find("damaged lines of " + file + " ignored"), std::string::npos) << Log();

    // The damaged file is written clean at the next save.
    ASSERT_EQ(LoginGuardSaveFamiliar(), 1);
    LoginGuardReset();
    LoginGuardLoadFamiliar(file.c_str());
    EXPECT_EQ(LoginGuardTableSizes().Familiar, 2u);
    EXPECT_EQ(Log().find("damaged lines", Log().find("damaged lines") + 1), std::string::npos)
        << Log();
}

TEST_F(LoginGuardTest, AFileOfManyPairsKeepsTheNewest) {
    std::string text;
    for (size_t i = 0; i < 3 * kLoginGuardMaxFamiliar; ++i)
        text +=
            "OP" + std::to_string(100000 + i) + " 10.0.0.1 " + std::to_string(1000000 + i) + "\n";
    const std::string file = dir_.Write("Data/familiar.dat", text);
    LoginGuardLoadFamiliar(file.c_str());
    EXPECT_EQ(LoginGuardTableSizes().Familiar, kLoginGuardMaxFamiliar);
    // The newest pair is familiar, the oldest is not.
    Configure(60);
    const std::string newest = "OP" + std::to_string(100000 + 3 * kLoginGuardMaxFamiliar - 1);
    for (int i = 0; i < 4; ++i) ASSERT_GE(Fail("OP100000", "10.0.0.1"), 0);
    for (int i = 0; i < 4; ++i) ASSERT_GE(Fail(newest.c_str(), "10.0.0.2"), 0);
    EXPECT_EQ(LoginGuardBefore(Client("OP100000", "10.0.0.9")),
              0);  // its counter was the unfamiliar one
    EXPECT_EQ(LoginGuardBefore(Client(newest.c_str(), "10.0.0.1")),
              1);  // familiar: a counter apart
}

}  // namespace
}  // namespace tarn
