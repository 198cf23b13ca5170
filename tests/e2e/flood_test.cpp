// Hostile connections against the real gateway: a flood of idle, half-header and
// one-byte-a-second connections on all four ports while a real client logs in
// and works; a process out of descriptors that must not spin; and connections
// on the ports without login that stay silent (or stall in a frame) and are let go.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/proto/wire.h"
#include "platform/registry.h"
#include "sdk/tarn_client.h"
#include "tests/e2e/flood.h"
#include "tests/e2e/operators.h"
#include "tests/e2e/registry_values.h"
#include "tests/e2e/running_gate.h"
#include "tests/support/client_frames.h"
#include "tests/support/net.h"
#include "tests/support/procs.h"

namespace tarn::e2e {
namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using test::ConnectFrom;
using test::ProcFds;
using test::ProcThreads;

// CPU time used so far (user + system), in seconds.
double ProcCpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    size_t paren = text.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream rest(text.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

class FloodTest : public RunningGateTest {
protected:
    void SetUp() override {
        UseAllDescriptors();
        gate_port_ = atoi(inst_.Env("GATE_PORT").c_str());
        fast_port_ = atoi(inst_.Env("FAST_PORT").c_str());
    }
    void Start() {
        ASSERT_NO_FATAL_FAILURE(WriteEveryRightOperators(inst_));
        ASSERT_NO_FATAL_FAILURE(StartSimAndGate());
    }
    // Logs a demo operator in and has one ECHO request answered; sdk::kOk or why not.
    int LoginAndEcho(std::string* err) {
        sdk::Client c;
        sdk::ClientOptions o;
        o.port = gate_port_;
        o.io_timeout_ms = 20000;
        if (c.Connect(o) != sdk::kOk) {
            *err = c.Error();
            return sdk::kFailed;
        }
        sdk::LoginRequest r;
        r.user = "OP000001";
        r.password = "op123456";
        sdk::LoginResult lr;
        if (int rc = c.Login(r, &lr); rc != sdk::kOk) {
            *err = c.Error() + " " + lr.text;
            return rc;
        }
        const std::string data(100, 'e');
        sdk::Message reply;
        int rc = c.Request("40", c.MakeReqHead("DEMO_DOMAIN", "ECHO", "01"), sdk::MemoryData(data), &reply);
        std::string back;
        if (rc == sdk::kOk && (reply.ReadData(&back) != 1 || back != data)) rc = sdk::kFailed;
        if (rc != sdk::kOk) *err = c.Error();
        c.Logout();
        return rc;
    }
    // One plain frame through the fast-transfer port and its answer.
    bool FastRoundTrip() {
        int fd = ConnectFrom("127.0.0.1", fast_port_, false);
        if (fd < 0) return false;
        const std::string head = std::string(16, 'T') + std::string(10, 'C') + "FAST_DOMAIN     " +
                                 "FAST_NAME       " + "01" + "OP000001" + "OP000001" + "000000004" + "0" +
                                 std::string(40, ' ');
        const std::string frame = Header(uint32_t(2 + head.size() + 4)) + "40" + head + "data";
        bool ok = send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
        std::string got;
        auto t0 = Clock::now();
        while (ok && got.size() < TXB_LEN + 128 && Since(t0) < 20) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) continue;
            char buf[4096];
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r <= 0) break;
            got.append(buf, size_t(r));
        }
        close(fd);
        return got.size() >= TXB_LEN + 128 && got.substr(TXB_LEN, 2) == "41";
    }

    int gate_port_ = 0, fast_port_ = 0;
};

// 2,000 hostile connections on each of the four ports, from one address: the
// gateway keeps a bounded number of them, refuses the rest at once with a
// bounded number of log lines, does not spin, and serves a real client and a
// fast-transfer client meanwhile. Afterwards its threads and descriptors return
// to where they were.
TEST_F(FloodTest, RealClientGetsInDuringAFloodOnEveryPort) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const pid_t pid = gate_->pid();
    std::string err;
    ASSERT_EQ(LoginAndEcho(&err), sdk::kOk) << err;  // warms the path a first login takes
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long base_threads = ProcThreads(pid), base_fds = ProcFds(pid);
    ASSERT_GT(base_threads, 0);

    Flood flood;
    flood.Open("127.0.0.2", {gate_port_, gate_port_ + 1, gate_port_ + 2, fast_port_}, 2000);
    ASSERT_GT(flood.size(), 7000u);
    flood.Hold(50);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the gateway has taken what it takes

    // Held: at most MaxPendingPerPeer (32) pending logins on the client port
    // and as many on the hall port, each its socket alone and no thread; and
    // MaxFastPerPeer (8) fast-transfer connections, each with its thread, its
    // socket and a server socket.
    EXPECT_LE(ProcThreads(pid), base_threads + 8 + 4);
    EXPECT_LE(ProcFds(pid), base_fds + 2 * 32 + 2 * 8 + 8);

    // A real client gets in and is answered within a few seconds; so is a
    // fast-transfer client. Meanwhile the gateway takes little CPU.
    const double cpu0 = ProcCpuSeconds(pid);
    auto t0 = Clock::now();
    EXPECT_EQ(LoginAndEcho(&err), sdk::kOk) << err;
    EXPECT_LT(Since(t0), 8.0);
    EXPECT_TRUE(FastRoundTrip());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double wall = Since(t0), cpu = ProcCpuSeconds(pid) - cpu0;
    EXPECT_LT(cpu, 0.5 * wall) << "the gateway used " << cpu << " s of CPU in " << wall << " s";
    EXPECT_TRUE(gate_->Running());

    // Refusals are logged with the peer and the limit, at a bounded rate.
    const std::string log = inst_.GateLog();
    EXPECT_NE(log.find("connection refused: peer=127.0.0.2 port="), std::string::npos);
    EXPECT_NE(log.find("limit=MaxPendingPerPeer=32"), std::string::npos);
    size_t lines = 0;
    for (size_t p = log.find("connection refused: peer="); p != std::string::npos;
         p = log.find("connection refused: peer=", p + 1))
        ++lines;
    EXPECT_LT(lines, 1000u) << "one line per refused connection fills the disk";
    EXPECT_NE(log.find("more in the last second, not logged one by one"), std::string::npos);

    // The flood ends: every thread and descriptor it cost is given back.
    flood.Close();
    EXPECT_TRUE(WaitFor([&] { return ProcThreads(pid) <= base_threads && ProcFds(pid) <= base_fds; }, 20))
        << "threads " << ProcThreads(pid) << " (before " << base_threads << "), descriptors " << ProcFds(pid)
        << " (before " << base_fds << ")";
    EXPECT_EQ(LoginAndEcho(&err), sdk::kOk) << err;
}

// Out of descriptors, the accept loop pauses instead of spinning on the
// connections it cannot take, says so once, and takes them again when
// descriptors are free.
TEST_F(FloodTest, OutOfDescriptorsPausesAcceptingWithoutSpinning) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const pid_t pid = gate_->pid();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rlimit saved{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(ProcFds(pid) + 6);
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);

    // Idle connections from several addresses, so that no per-peer limit
    // refuses them before the descriptors run out.
    Flood flood;
    for (const char* from : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) flood.Open(from, {gate_port_}, 20);
    ASSERT_TRUE(WaitFor([&] { return inst_.GateLog().find("accepting paused") != std::string::npos; }, 10))
        << inst_.GateLog();
    const double cpu0 = ProcCpuSeconds(pid);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double wall = Since(t0), cpu = ProcCpuSeconds(pid) - cpu0;
    EXPECT_LT(cpu, 0.3 * wall) << "the gateway used " << cpu << " s of CPU in " << wall << " s";
    const std::string log = inst_.GateLog();
    size_t pauses = 0;
    for (size_t p = log.find("accepting paused"); p != std::string::npos; p = log.find("accepting paused", p + 1))
        ++pauses;
    EXPECT_LE(pauses, 3u);  // once per burst, not once per attempt (ten a second)

    flood.Close();
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &saved, nullptr), 0);
    std::string err;
    EXPECT_EQ(LoginAndEcho(&err), sdk::kOk) << err;
    EXPECT_NE(inst_.GateLog().find("accept() resumed after"), std::string::npos);
    EXPECT_TRUE(gate_->Running());
}

// Connections on the ports that have no login of their own are let go when
// they stay silent: before the first byte (fast transfer and hall relay), in
// the middle of a frame, and between frames (fast transfer); a fast-transfer
// frame above its own limit (64 MiB) is refused before anything is stored.
TEST_F(FloodTest, SilentOrOversizedConnectionsWithoutLoginAreLetGo) {
    ASSERT_NO_FATAL_FAILURE(SetGateDword(inst_, "FirstByteTimeout", 2));
    ASSERT_NO_FATAL_FAILURE(SetGateDword(inst_, "FastStallTimeout", 3));
    ASSERT_NO_FATAL_FAILURE(SetGateDword(inst_, "FastIdleTimeout", 4));
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        const char* name;
        int port;
        std::string first;  // sent at once
        bool frame;         // a whole frame is relayed first (its answer read)
        double min_s, max_s;
        const char* log;
    };
    const std::string head = std::string(16, 'T') + std::string(10, 'C') + "FAST_DOMAIN     " + "FAST_NAME       " +
                             "01" + "OP000001" + "OP000001" + "000000000" + "0" + std::string(40, ' ');
    const Case cases[] = {
        {"silent fast transfer", fast_port_, "", false, 1.5, 6, "silent for FirstByteTimeout=2s"},
        {"half a header on fast transfer", fast_port_, Header(128).substr(0, 8), false, 2.5, 7,
         "silent for FastStallTimeout=3s"},
        {"idle after a frame on fast transfer", fast_port_, Header(128) + "40" + head, true, 3.5, 8,
         "silent for FastIdleTimeout=4s"},
        {"silent hall relay", gate_port_ + 2, "", false, 1.5, 6, "check client http token error!"},
        {"100 MiB frame announced on fast transfer", fast_port_, Header(100u << 20), false, 0, 1.5,
         "BodyLen=104857600"},
    };
    std::vector<int> fds;
    auto t0 = Clock::now();
    for (const Case& c : cases) {
        fds.push_back(ConnectFrom("127.0.0.1", c.port, false));
        ASSERT_GE(fds.back(), 0) << c.name;
        if (!c.first.empty()) send(fds.back(), c.first.data(), c.first.size(), MSG_NOSIGNAL);
    }
    std::vector<double> closed(fds.size(), -1);
    std::vector<size_t> got(fds.size(), 0);
    while (Since(t0) < 12) {
        bool all = true;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (closed[i] >= 0) continue;
            all = false;
            char buf[4096];
            ssize_t r = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0) got[i] += size_t(r);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed[i] = Since(t0);
        }
        if (all) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string log = inst_.GateLog();
    for (size_t i = 0; i < fds.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_GE(closed[i], c.min_s);
        EXPECT_LE(closed[i], c.max_s);
        if (c.frame) {
            EXPECT_GE(got[i], size_t(TXB_LEN + 128));  // the frame's answer came before the close
        }
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        close(fds[i]);
    }
    EXPECT_TRUE(gate_->Running());
}

}  // namespace
}  // namespace tarn::e2e
