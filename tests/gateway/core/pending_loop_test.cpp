// The pending-connection loop over socket pairs: stages that complete in
// pieces, deadlines, waits and lingers, the pools' eviction of their longest
// waiter and the per-peer bound, refused bytes, the owner's descriptors, and
// the drop of everything at the end.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gateway/core/pending_loop.h"

namespace tarn {
namespace {

// What the works of a test saw, in order.
struct Journal {
    std::vector<std::string> events;
    bool Has(const std::string& e) const {
        for (const auto& x : events)
            if (x == e) return true;
        return false;
    }
};

// A stage that wants `want` bytes, then does what `next` says; a Resume
// hands the socket on (closing it here stands for a thread taking it).
class TestWork final : public PendingWork {
  public:
    TestWork(std::string name, Journal* j, size_t want, PendingNext next)
        : name_(std::move(name)), j_(j), want_(want), next_(next) {}
    bool Begin(int) override { return true; }
    int Missing(const unsigned char* data, size_t n) override {
        if (n > 0 && data[0] == '!') return -1;  // a refused start
        return int(want_ - n);
    }
    PendingNext Complete(int fd, const unsigned char* data, size_t n) override {
        j_->events.push_back(name_ + " complete " +
                             std::string(reinterpret_cast<const char*>(data), n));
        if (next_.kind == PendingNext::kDone) close(fd);
        return next_;
    }
    PendingNext Resume(int fd) override {
        j_->events.push_back(name_ + " resumed");
        close(fd);
        return PendingNext::Done();
    }
    void Dropped(PendingDrop why) override {
        static const char* const kWhy[] = {"timeout", "closed", "bad", "evicted", "stopping"};
        j_->events.push_back(name_ + " dropped " + kWhy[int(why)]);
    }

  private:
    std::string name_;
    Journal* j_;
    size_t want_;
    PendingNext next_;
};

// One end held by the test (the peer), the other given to the loop.
struct Pair {
    int peer = -1, gate = -1;
    Pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            peer = sv[0];
            gate = sv[1];
        }
    }
    ~Pair() {
        if (peer >= 0) close(peer);
    }
    void Send(const std::string& s) const {
        ASSERT_EQ(send(peer, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
    }
    // True when the gateway's end is closed within `ms` (an end closed with
    // bytes unread resets the connection).
    bool ClosedWithin(int ms) const {
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        char c;
        const ssize_t n = recv(peer, &c, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
};

class PendingLoopTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(loop_.Open()); }
    int Add(const Pair& p, const std::string& name, const char* peer, size_t want = 4,
            PendingNext next = PendingNext::Done(), int timeout_ms = 5000,
            PendingPoolLimits lim = {8, 8}) {
        char why[128] = "";
        const int r = loop_.Add(p.gate, 0, peer, std::make_unique<TestWork>(name, &j_, want, next),
                                timeout_ms, lim, why);
        why_ = why;
        return r;
    }
    // Serves the loop until `done` holds or `ms` pass.
    template <typename Pred>
    bool Spin(Pred done, int ms = 3000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::vector<int> ready;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            loop_.Wait(20, &ready);
        }
        return true;
    }

    Journal j_;  // outlives the loop, whose end still reports drops
    PendingLoop loop_{{"test"}};
    std::string why_;
};

TEST_F(PendingLoopTest, BytesInPiecesCompleteTheStageAndTheSocketIsHandedOn) {
    Pair a;
    ASSERT_EQ(Add(a, "a", "10.0.0.1"), 1);
    a.Send("ab");
    std::vector<int> ready;
    loop_.Wait(50, &ready);
    EXPECT_TRUE(j_.events.empty());
    a.Send("cdEXTRA");  // bytes past the stage stay in the socket for its next owner
    ASSERT_TRUE(Spin([&] { return j_.Has("a complete abcd"); }));
    EXPECT_EQ(loop_.Count(0), 0);
    EXPECT_TRUE(a.ClosedWithin(1000));
}

TEST_F(PendingLoopTest, DeadlinesWaitsAndLingers) {
    Pair silent, waiting, lingering;
    ASSERT_EQ(Add(silent, "silent", "10.0.0.1", 4, PendingNext::Done(), 200), 1);
    ASSERT_EQ(Add(waiting, "waiting", "10.0.0.2", 1, PendingNext::Wait(300)), 1);
    ASSERT_EQ(Add(lingering, "lingering", "10.0.0.3", 1, PendingNext::Linger(400)), 1);
    waiting.Send("w");
    lingering.Send("l");
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(Spin([&] { return j_.Has("silent dropped timeout"); }));
    ASSERT_TRUE(Spin([&] { return j_.Has("waiting resumed"); }));
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(waited, 0.28);
    EXPECT_TRUE(silent.ClosedWithin(100));
    // The lingering connection stays open (and counted) until its time is up.
    EXPECT_FALSE(lingering.ClosedWithin(0));
    EXPECT_EQ(loop_.Count(0), 1);
    ASSERT_TRUE(Spin([&] { return loop_.Count(0) == 0; }));
    EXPECT_TRUE(lingering.ClosedWithin(100));
    EXPECT_FALSE(j_.Has("lingering dropped timeout"));
}

TEST_F(PendingLoopTest, AFullPoolGivesUpItsLongestWaiterAndAPeerIsBounded) {
    Pair p1, p2, p3, p4;
    const PendingPoolLimits lim{2, 2};
    ASSERT_EQ(Add(p1, "first", "10.0.0.1", 4, PendingNext::Done(), 5000, lim), 1);
    ASSERT_EQ(Add(p2, "second", "10.0.0.2", 4, PendingNext::Done(), 5000, lim), 1);
    ASSERT_EQ(Add(p3, "third", "10.0.0.2", 4, PendingNext::Done(), 5000, lim), 1);
    EXPECT_TRUE(j_.Has("first dropped evicted"));
    EXPECT_FALSE(j_.Has("second dropped evicted"));
    EXPECT_TRUE(p1.ClosedWithin(100));
    EXPECT_EQ(loop_.Count(0), 2);
    EXPECT_EQ(loop_.Evicted(0), 1);
    // A third from an address that holds two is refused, and the socket stays
    // the caller's.
    EXPECT_EQ(Add(p4, "fourth", "10.0.0.2", 4, PendingNext::Done(), 5000, lim), 0);
    EXPECT_EQ(why_, "MaxPendingPerPeer=2");
    close(p4.gate);
    // The newcomer that evicted completes as any other.
    p3.Send("done");
    ASSERT_TRUE(Spin([&] { return j_.Has("third complete done"); }));
}

TEST_F(PendingLoopTest, RefusedOrClosedConnectionsAreDropped) {
    Pair bad, gone;
    ASSERT_EQ(Add(bad, "bad", "10.0.0.1"), 1);
    ASSERT_EQ(Add(gone, "gone", "10.0.0.2"), 1);
    bad.Send("!xyz");
    close(gone.peer);
    gone.peer = -1;
    ASSERT_TRUE(Spin([&] { return j_.Has("bad dropped bad") && j_.Has("gone dropped closed"); }));
    EXPECT_TRUE(bad.ClosedWithin(100));
    EXPECT_EQ(loop_.Total(), 0);
}

TEST_F(PendingLoopTest, OwnersDescriptorsAreReportedAndTheEndDropsEverything) {
    Pair owner, pending;
    ASSERT_TRUE(loop_.Watch(owner.gate, 7));
    ASSERT_EQ(Add(pending, "pending", "10.0.0.1"), 1);
    owner.Send("x");
    std::vector<int> ready;
    loop_.Wait(1000, &ready);
    ASSERT_EQ(ready, std::vector<int>{7});
    loop_.SetWatched(7, false);
    loop_.Wait(50, &ready);
    EXPECT_TRUE(ready.empty());
    loop_.DropAll();
    EXPECT_TRUE(j_.Has("pending dropped stopping"));
    EXPECT_TRUE(pending.ClosedWithin(100));
    close(owner.gate);
}

}  // namespace
}  // namespace tarn
