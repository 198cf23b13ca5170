// Admission counters: session slots in total, per user and the manager's own
// slot; relay slots per session; the fast-transfer pool; releases, concurrent
// use, and the limits read from the registry.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gateway/client/admission.h"
#include "gateway/client/session.h"
#include "gateway/proto/trans_halv.h"
#include "tests/support/tempdir.h"

namespace tarn {
namespace {

class AdmissionTest : public ::testing::Test {
protected:
    void SetUp() override { AdmissionReset(); }
    void TearDown() override {
        AdmissionReset();
        AdmissionConfigure(kDefaultAdmissionLimits);
        FastLimitsConfigure(kDefaultFastLimits);
        SetMaxFrameSize(0);
    }
};

// Limits with the given bounds and every other value at its default.
AdmissionLimits With(int max_sessions, int per_user, int relays, int fast, int fast_per_peer) {
    AdmissionLimits l = kDefaultAdmissionLimits;
    l.MaxSessions = max_sessions;
    l.MaxSessionsPerUser = per_user;
    l.MaxRelaysPerSession = relays;
    l.MaxFastConnections = fast;
    l.MaxFastPerPeer = fast_per_peer;
    return l;
}

// One step of a case: take or release a session slot, a relay slot or a place
// of the fast-transfer pool.
enum Op { kTakeSession, kTakeManager, kTakeRelay, kTakeFast, kEndSession, kEndRelay, kEndFast };
struct Step {
    Op op;
    const char* who;          // user code, or peer address for the fast pool
    const char* sid = "";     // SessionId of a relay
    int expect = 1;           // result of a take
    const char* why = "";     // the limit named when a take is refused
};
struct Case {
    const char* name;
    AdmissionLimits limits;
    std::vector<Step> steps;
    int sessions, fast;  // counts after the steps
};

TEST_F(AdmissionTest, LimitsTable) {
    const Case cases[] = {
        {"one user's sessions stop at MaxSessionsPerUser, another user still gets in",
         With(10, 2, 16, 8, 8),
         {{kTakeSession, "OP000001"}, {kTakeSession, "op000001"}, {kTakeSession, "OP000001", "", 0, "MaxSessionsPerUser=2"},
          {kTakeSession, "OP000002"}},
         3, 0},
        {"MaxSessions refuses every user, and the manager still has its own slot",
         With(2, 5, 16, 8, 8),
         {{kTakeSession, "OP000001"}, {kTakeSession, "OP000002"}, {kTakeSession, "OP000003", "", 0, "MaxSessions=2"},
          {kTakeManager, "GATE0001"}, {kTakeManager, "GATE0001", "", 0, "MaxSessions=2"}},
         3, 0},
        {"a session's end frees a slot for the next login",
         With(1, 5, 16, 8, 8),
         {{kTakeSession, "OP000001"}, {kTakeSession, "OP000002", "", 0, "MaxSessions=1"}, {kEndSession, "OP000001"},
          {kTakeSession, "OP000002"}},
         1, 0},
        {"relays stop at MaxRelaysPerSession for one session, not for another session of the user",
         With(10, 5, 2, 8, 8),
         {{kTakeRelay, "OP000001", "00000001"}, {kTakeRelay, "OP000001", "00000001"},
          {kTakeRelay, "OP000001", "00000001", 0, "MaxRelaysPerSession=2"}, {kTakeRelay, "OP000001", "00000002"},
          {kEndRelay, "OP000001", "00000001"}, {kTakeRelay, "OP000001", "00000001"}},
         3, 0},
        {"relays count with the sessions",
         With(2, 5, 16, 8, 8),
         {{kTakeSession, "OP000001"}, {kTakeRelay, "OP000001", "00000001"},
          {kTakeRelay, "OP000001", "00000001", 0, "MaxSessions=2"}},
         2, 0},
        {"the fast-transfer pool has its own total and per-address bounds",
         With(1, 1, 16, 3, 2),
         {{kTakeFast, "10.0.0.1"}, {kTakeFast, "10.0.0.1"}, {kTakeFast, "10.0.0.1", "", 0, "MaxFastPerPeer=2"},
          {kTakeFast, "10.0.0.2"}, {kTakeFast, "10.0.0.3", "", 0, "MaxFastConnections=3"}, {kTakeSession, "OP000001"},
          {kEndFast, "10.0.0.1"}, {kTakeFast, "10.0.0.3"}},
         1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdmissionReset();
        AdmissionConfigure(c.limits);
        for (const Step& st : c.steps) {
            char why[128] = "";
            int r = -1;
            switch (st.op) {
                case kTakeSession: r = TakeSessionSlot(st.who, false, why); break;
                case kTakeManager: r = TakeSessionSlot(st.who, true, why); break;
                case kTakeRelay: r = TakeRelaySlot(st.who, st.sid, why); break;
                case kTakeFast: r = AdmitFast(st.who, why); break;
                case kEndSession: ReleaseSessionSlot(st.who); break;
                case kEndRelay: ReleaseRelaySlot(st.who, st.sid); break;
                case kEndFast: ReleaseFast(st.who); break;
            }
            if (r < 0) continue;
            EXPECT_EQ(r, st.expect) << st.who;
            if (!r) {
                EXPECT_STREQ(why, st.why) << st.who;
            }
        }
        EXPECT_EQ(SessionCount(), c.sessions);
        EXPECT_EQ(FastCount(), c.fast);
    }
}

// Many threads taking and releasing at once never pass a limit and leave the
// counts at zero.
TEST_F(AdmissionTest, ConcurrentUseKeepsTheCounts) {
    AdmissionConfigure(With(16, 4, 16, 12, 6));
    std::atomic<int> over{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &over] {
            const std::string who = "10.0.1." + std::to_string(t % 3), user = "OP00000" + std::to_string(t % 3);
            char why[128];
            for (int i = 0; i < 2000; ++i) {
                if (AdmitFast(who.c_str(), why)) {
                    if (FastCount() > 12) ++over;
                    ReleaseFast(who.c_str());
                }
                if (TakeSessionSlot(user.c_str(), false, why)) {
                    if (SessionCount() > 16 || SessionsOfUser(user.c_str()) > 4) ++over;
                    ReleaseSessionSlot(user.c_str());
                }
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(over.load(), 0);
    EXPECT_EQ(FastCount(), 0);
    EXPECT_EQ(SessionCount(), 0);
}

TEST_F(AdmissionTest, RegistryValuesAndDefaults) {
    test::TempDir dir;
    dir.Write("registry.reg",
              "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\TARN2000]\r\n"
              "\"MaxPendingPerPeer\"=dword:00000004\r\n\"MaxSessions\"=dword:00000000\r\n"
              "\"FirstByteTimeout\"=dword:00000002\r\n\"FastMaxFrameSize\"=dword:00100000\r\n");
    setenv("TARN_REGISTRY", (dir / "registry.reg").c_str(), 1);
    const AdmissionLimits a = AdmissionLimitsFromRegistry();
    const FastLimits f = FastLimitsFromRegistry();
    unsetenv("TARN_REGISTRY");
    EXPECT_EQ(a.MaxPending, 256);        // missing
    EXPECT_EQ(a.MaxPendingPerPeer, 4);
    EXPECT_EQ(a.MaxSessions, 1000);      // zero keeps the default
    EXPECT_EQ(a.FirstByteTimeout, 2);
    EXPECT_EQ(f.MaxFrameSize, 1u << 20);
    EXPECT_EQ(f.IdleTimeout, 600);
    EXPECT_EQ(f.StallTimeout, 60);
    // The descriptors these need: 4 per connection plus a margin, at least 8192.
    EXPECT_EQ(DescriptorsNeeded(a), 8192);
    AdmissionLimits big = kDefaultAdmissionLimits;
    big.MaxSessions = 5000;
    EXPECT_EQ(DescriptorsNeeded(big), 4 * (5000 + 256) + 256 + 16 + 256 + 256);
}

TEST_F(AdmissionTest, FastTransferFramesHaveTheirOwnLimit) {
    SetMaxFrameSize(1u << 30);
    FastLimitsConfigure({1u << 20, 600, 60});
    EXPECT_EQ(FrameLimitFor(kFastTransfer), 1u << 20);
    for (int kind : {kOperator, kGroupLeader, kGateManager, kServiceProgram}) EXPECT_EQ(FrameLimitFor(kind), 1u << 30);
    // The fast-transfer limit never exceeds the gateway's own ceiling.
    SetMaxFrameSize(1u << 16);
    EXPECT_EQ(FrameLimitFor(kFastTransfer), 1u << 16);
}

}  // namespace
}  // namespace tarn
