// Failure counters against password guessing: delays grow, a user locks after
// the set count, a success clears, locks run out, parallel attempts count.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gateway/client/login_guard.h"

namespace tarn {
namespace {

using Clock = std::chrono::steady_clock;

long long MsOf(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

class LoginGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        LoginGuardReset();
        Configure(1);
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
        LoginGuardReset();
        LoginGuardConfigure(LoginGuardLimits{});
    }
    // One failed attempt; returns how long Before waited, or -1 when it refused.
    long long Fail(const char* user, const char* peer) {
        auto t0 = Clock::now();
        if (!LoginGuardBefore(user, peer)) return -1;
        long long waited = MsOf(Clock::now() - t0);
        LoginGuardResult(user, peer, false, kLoginClient);
        return waited;
    }
};

TEST_F(LoginGuardTest, DelaysGrowThenTheUserIsLockedOut) {
    // Waits before attempts 1..4: none, 40, 80, 100 (the cap); then locked.
    const long long expect_min[] = {0, 40, 80, 100};
    for (int i = 0; i < 4; ++i) {
        long long w = Fail("OP000001", "10.0.0.1");
        EXPECT_GE(w, expect_min[i]) << i;
        EXPECT_LT(w, expect_min[i] + 400) << i;
    }
    EXPECT_GT(LoginGuardLockedFor("op000001", nullptr), 0);  // codes are case-blind
    EXPECT_EQ(LoginGuardBefore("OP000001", "10.0.0.9"), 0);   // from any address
    // Others are not affected.
    EXPECT_EQ(LoginGuardBefore("OP000002", "10.0.0.9"), 1);
    LoginGuardResult("OP000002", "10.0.0.9", true, kLoginClient);
    // The lock runs out and the count starts again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(LoginGuardLockedFor("OP000001", nullptr), 0);
    EXPECT_EQ(Fail("OP000001", "10.0.0.2"), 0);  // the first address still weighs a little
}

TEST_F(LoginGuardTest, SuccessClearsTheCount) {
    for (int i = 0; i < 3; ++i) ASSERT_GE(Fail("OP000001", "10.0.0.1"), 0);
    ASSERT_EQ(LoginGuardBefore("OP000001", "10.0.0.1"), 1);
    LoginGuardResult("OP000001", "10.0.0.1", true, kLoginClient);
    auto t0 = Clock::now();
    ASSERT_EQ(LoginGuardBefore("OP000001", "10.0.0.1"), 1);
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
            if (LoginGuardBefore("OP000001", "10.0.0.1")) {
                ++admitted;
                LoginGuardResult("OP000001", "10.0.0.1", false, kLoginClient);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_LE(admitted.load(), 5);
    EXPECT_GT(LoginGuardLockedFor("OP000001", nullptr), 0);
}

TEST_F(LoginGuardTest, AnAddressTryingManyUsersIsLockedOut) {
    // Each user fails once (no user lock); the address locks at three times the count.
    for (int i = 0; i < 12; ++i) {
        std::string user = "U" + std::to_string(i);
        ASSERT_GE(Fail(user.c_str(), "10.0.0.7"), 0) << i;
    }
    EXPECT_GT(LoginGuardLockedFor(nullptr, "10.0.0.7"), 0);
    EXPECT_EQ(LoginGuardBefore("FRESH001", "10.0.0.7"), 0);
    EXPECT_EQ(LoginGuardBefore("FRESH001", "10.0.0.8"), 1);
}

}  // namespace
}  // namespace tarn
