// Admission counters: the per-peer and total limits on connections not yet
// logged in, the session limit at promotion, releases, concurrent use, and the
// limits read from the registry.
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

// One step of a case: admit a pending connection, promote it to a session, or
// release it from the pending or the session count.
enum Op { kAdmit, kPromote, kReleasePending, kReleaseSession };
struct Step {
    Op op;
    const char* peer;
    int expect;           // result of kAdmit / kPromote
    const char* why = "";  // the limit named when kAdmit refuses
};
struct Case {
    const char* name;
    AdmissionLimits limits;
    std::vector<Step> steps;
    int pending, sessions;  // counts after the steps
};

TEST_F(AdmissionTest, LimitsTable) {
    const Case cases[] = {
        {"per-peer limit refuses the third from one address, not another address",
         {10, 2, 5, 30},
         {{kAdmit, "10.0.0.1", 1}, {kAdmit, "10.0.0.1", 1}, {kAdmit, "10.0.0.1", 0, "MaxPendingPerPeer=2"},
          {kAdmit, "10.0.0.2", 1}},
         3, 0},
        {"total limit refuses any address until one is released",
         {3, 5, 5, 30},
         {{kAdmit, "10.0.0.1", 1}, {kAdmit, "10.0.0.2", 1}, {kAdmit, "10.0.0.3", 1},
          {kAdmit, "10.0.0.4", 0, "MaxPendingConnections=3"}, {kReleasePending, "10.0.0.2", 0},
          {kAdmit, "10.0.0.4", 1}},
         3, 0},
        {"promotion over MaxSessions is refused and the connection stays pending",
         {10, 5, 1, 30},
         {{kAdmit, "10.0.0.1", 1}, {kAdmit, "10.0.0.2", 1}, {kPromote, "10.0.0.1", 1}, {kPromote, "10.0.0.2", 0}},
         1, 1},
        {"a promoted connection frees its peer's pending place",
         {10, 1, 5, 30},
         {{kAdmit, "10.0.0.1", 1}, {kAdmit, "10.0.0.1", 0, "MaxPendingPerPeer=1"}, {kPromote, "10.0.0.1", 1},
          {kAdmit, "10.0.0.1", 1}},
         1, 1},
        {"a session's end frees a slot for the next login",
         {10, 5, 1, 30},
         {{kAdmit, "10.0.0.1", 1}, {kPromote, "10.0.0.1", 1}, {kAdmit, "10.0.0.2", 1}, {kPromote, "10.0.0.2", 0},
          {kReleaseSession, "10.0.0.1", 0}, {kPromote, "10.0.0.2", 1}},
         0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdmissionReset();
        AdmissionConfigure(c.limits);
        // What each peer holds, to release it all at the end.
        std::vector<std::pair<std::string, bool>> held;
        for (const Step& st : c.steps) {
            char why[128] = "";
            switch (st.op) {
            case kAdmit: {
                int r = AdmitPending(st.peer, why);
                EXPECT_EQ(r, st.expect) << st.peer;
                if (r) {
                    held.emplace_back(st.peer, false);
                } else {
                    EXPECT_STREQ(why, st.why);
                }
                break;
            }
            case kPromote: {
                int r = PromoteToSession(st.peer);
                EXPECT_EQ(r, st.expect) << st.peer;
                if (r)
                    for (auto& h : held)
                        if (h.first == st.peer && !h.second) {
                            h.second = true;
                            break;
                        }
                break;
            }
            case kReleasePending:
            case kReleaseSession: {
                const bool session = st.op == kReleaseSession;
                ReleaseConnection(st.peer, session);
                for (auto it = held.begin(); it != held.end(); ++it)
                    if (it->first == st.peer && it->second == session) {
                        held.erase(it);
                        break;
                    }
                break;
            }
            }
        }
        EXPECT_EQ(PendingCount(), c.pending);
        EXPECT_EQ(SessionCount(), c.sessions);
        for (auto& h : held) ReleaseConnection(h.first.c_str(), h.second);
        EXPECT_EQ(PendingCount(), 0);
        EXPECT_EQ(SessionCount(), 0);
        // With everything released every limit admits again.
        char why[128];
        EXPECT_EQ(AdmitPending("10.0.0.1", why), 1);
        ReleaseConnection("10.0.0.1", false);
    }
}

// Many threads admitting, promoting and releasing at once never pass a limit
// and leave the counts at zero.
TEST_F(AdmissionTest, ConcurrentUseKeepsTheCounts) {
    AdmissionConfigure({64, 8, 16, 30});
    std::atomic<int> over{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &over] {
            const std::string peer = "10.0.1." + std::to_string(t % 3);
            char why[128];
            for (int i = 0; i < 2000; ++i) {
                if (!AdmitPending(peer.c_str(), why)) continue;
                if (PendingCount() > 64) ++over;
                const bool session = i % 2 == 0 && PromoteToSession(peer.c_str());
                if (SessionCount() > 16) ++over;
                ReleaseConnection(peer.c_str(), session);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(over.load(), 0);
    EXPECT_EQ(PendingCount(), 0);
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
    EXPECT_EQ(DescriptorsNeeded({256, 32, 5000, 30}), 4 * 5256 + 256);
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
