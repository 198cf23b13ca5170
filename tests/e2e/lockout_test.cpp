// Lock-out that strangers cannot turn against real users, against the real
// gateway: wrong logins from other addresses leave an operator's own workstation
// working, guesses at the gateway's code leave the manager's local port working,
// and hall tokens of no session leave a group leader and its relay working; the
// familiar workstation survives a restart of the gateway.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sdk/tarn_client.h"
#include "tests/e2e/registry_values.h"
#include "tests/e2e/running_gate.h"
#include "tests/support/client_frames.h"
#include "tests/support/net.h"
#include "tests/support/procs.h"
#include "tests/support/raw_client.h"

namespace tarn::e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::string PadTo(const std::string& s, size_t n) {
    return (s + std::string(n, ' ')).substr(0, n);
}

// One login from the loopback address `from`; true when the gateway closed the
// connection without a login reply.
bool LoginRefusedFrom(int port, const std::string& from, const std::string& user,
                      const std::string& password) {
    const int fd = test::ConnectFrom(from.c_str(), port, false);
    if (fd < 0) return false;
    bool refused = false;
    const std::string challenge = test::ReadN(fd, 16, 30);
    if (challenge.size() == 16) {
        const std::string body = "E0" + PadTo(user, 8) +
                                 test::LoginResponse(sdk::PasswordDigest(password), challenge) +
                                 PadTo("TESTCLI 1.00.00", 86);
        if (test::SendAll(fd, test::FrameHeader(128, '0', 128) + body))
            refused = test::ReadN(fd, 1, 30).empty();
    }
    close(fd);
    return refused;
}

// One hall token from `from`; true when the gateway closed the connection
// without passing a byte.
bool TokenRefusedFrom(int port, const std::string& from, const std::string& token) {
    const int fd = test::ConnectFrom(from.c_str(), port, false);
    if (fd < 0) return false;
    const bool refused = test::SendAll(fd, token) && test::ReadN(fd, 1, 30).empty();
    close(fd);
    return refused;
}

// Runs `attempt(address)` once from each of `n` loopback addresses 127.0.0.<first..>,
// all at once; the number that were refused.
template <class F>
int FromAddresses(int first, int n, F attempt) {
    std::vector<std::thread> threads;
    std::vector<char> refused(size_t(n), 0);
    for (int i = 0; i < n; ++i)
        threads.emplace_back(
            [&, i] { refused[size_t(i)] = attempt("127.0.0." + std::to_string(first + i)); });
    for (auto& t : threads) t.join();
    int count = 0;
    for (char r : refused) count += r;
    return count;
}

double SecondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

class LockoutTest : public RunningGateTest {
  protected:
    void SetUp() override {
        // Delays of a millisecond: the lock-out is what is measured here.
        ASSERT_NO_FATAL_FAILURE(SetGateDword(inst_, "LoginFailDelayMs", 1));
        ASSERT_NO_FATAL_FAILURE(SetGateDword(inst_, "LoginFailDelayMaxMs", 1));
        ASSERT_NO_FATAL_FAILURE(StartSimAndGate());
    }
    // A login of `user` from 127.0.0.1 accepted within `seconds`.
    void LogsInAtOnce(const std::string& user, const std::string& password, int port,
                      double seconds = 5) {
        const auto t0 = Clock::now();
        test::RawClient c(port);
        ASSERT_TRUE(c.LoginAccepted(user, password)) << user << "\n" << inst_.GateLog();
        EXPECT_LT(SecondsSince(t0), seconds) << user;
        c.Logout();
    }
    // Ten wrong logins of OP000002 from 127.0.0.2..11 lock it for unfamiliar
    // addresses only: its own workstation 127.0.0.1 still gets in at once.
    void StrangersLeaveTheWorkstationIn() {
        EXPECT_EQ(FromAddresses(2, 10,
                                [&](const std::string& a) {
                                    return LoginRefusedFrom(port_, a, "OP000002", "guess000");
                                }),
                  10);
        EXPECT_TRUE(LoginRefusedFrom(port_, "127.0.0.12", "OP000002",
                                     "op223456"));  // locked from elsewhere
        ASSERT_NO_FATAL_FAILURE(LogsInAtOnce("OP000002", "op223456", port_));
        const std::string log = inst_.GateLog();
        EXPECT_NE(log.find("failures=10 locked=user-unfamiliar for=300s"), std::string::npos)
            << log;
        EXPECT_EQ(log.find(sdk::PasswordDigest("guess000")), std::string::npos);
    }
    std::string FamiliarFile() const {
        std::ifstream f(inst_.Env("GATE_PATH") + "/Data/familiar.dat");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
};

TEST_F(LockoutTest, StrangersLeaveAnOperatorsWorkstationIn) {
    // OP000002's workstation becomes familiar by one login.
    ASSERT_NO_FATAL_FAILURE(LogsInAtOnce("OP000002", "op223456", port_));
    ASSERT_NO_FATAL_FAILURE(StrangersLeaveTheWorkstationIn());
}

// Client-port logins naming the gateway's own code count against their
// addresses only: the manager logs in on the local port at once.
TEST_F(LockoutTest, GuessesAtTheGatewayCodeLeaveTheManagerIn) {
    const std::string gate_user = inst_.Env("GATE_USER");
    EXPECT_EQ(FromAddresses(20, 10,
                            [&](const std::string& a) {
                                return LoginRefusedFrom(port_, a, gate_user, "guess000");
                            }),
              10);
    const auto t0 = Clock::now();
    test::RawClient m(port_ + 1);
    ASSERT_EQ(m.Login(gate_user, inst_.Env("GATE_PASSWORD")).substr(0, 3), "E1S")
        << inst_.GateLog();
    EXPECT_LT(SecondsSince(t0), 5);
    m.Logout();
    EXPECT_EQ(inst_.GateLog().find("locked="), std::string::npos) << inst_.GateLog();
}

// Hall tokens naming the leader with an invented SessionId, and no password at
// all: the leader's running session still opens a relay, and the leader still
// logs in.
TEST_F(LockoutTest, ForgedHallTokensLeaveTheLeaderIn) {
    test::RawClient leader(port_);
    ASSERT_TRUE(leader.LoginAccepted("GRP00001", "gl123456")) << inst_.GateLog();
    const std::string forged = "GRP00001" + std::string("ZZZZ0000") + std::string(32, 'a');
    EXPECT_EQ(
        FromAddresses(30, 10,
                      [&](const std::string& a) { return TokenRefusedFrom(port_ + 2, a, forged); }),
        10);
    const int fd = test::ConnectTo(port_ + 2);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(test::SendAll(fd, leader.HallToken(test::LocalPort(fd))));
    EXPECT_TRUE(test::SendAll(fd, "GET / HTTP/1.1\r\nHost: hall\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(test::ReadN(fd, 15, 30), "HTTP/1.1 200 OK") << inst_.GateLog();
    close(fd);
    EXPECT_NO_FATAL_FAILURE(LogsInAtOnce("GRP00001", "gl123456", port_));
    leader.Logout();
    const std::string log = inst_.GateLog();
    EXPECT_NE(log.find("login failed: path=token user=GRP00001 peer=127.0.0.3"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("locked="), std::string::npos) << log;
}

TEST_F(LockoutTest, TheFamiliarWorkstationSurvivesARestart) {
    ASSERT_NO_FATAL_FAILURE(LogsInAtOnce("OP000002", "op223456", port_));
    ASSERT_EQ(gate_->Stop(stop_seconds_), 0);
    gate_.reset();
    EXPECT_NE(FamiliarFile().find("OP000002 127.0.0.1 "), std::string::npos) << FamiliarFile();

    const size_t before = inst_.GateLog().size();
    gate_ = inst_.StartGate();
    ASSERT_TRUE(inst_.WaitGateStarted(60, before)) << inst_.GateLog();
    ASSERT_NO_FATAL_FAILURE(StrangersLeaveTheWorkstationIn());
}

}  // namespace
}  // namespace tarn::e2e
