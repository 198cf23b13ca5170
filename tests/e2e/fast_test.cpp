// The fast file-transfer channel through the real gateway: frames relayed both
// ways without login or cipher, a 5 MiB server frame, an unreachable server, and
// a server that stops in the middle of a header or reads slowly.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "tests/e2e/operators.h"
#include "tests/e2e/registry_values.h"
#include "tests/e2e/running_gate.h"
#include "tests/support/client_frames.h"
#include "tests/support/net.h"
#include "tests/support/procs.h"
#include "tests/support/raw_client.h"

namespace tarn::e2e {
namespace {

using test::ConnectTo;
using test::ListenLoopback;
using test::LocalPort;
using test::PlainFrame;
using test::ReadN;
using test::ReadPlainFrame;
using test::SendAll;

// A request head (TransId, ClientTransId, domain, name, type, user, operator,
// DataSize, SigFlag, Note) with `data` behind it, as a plain frame.
std::string FastRequest(const std::string& data) {
    char size[16];
    snprintf(size, sizeof size, "%09zu", data.size());
    return PlainFrame("40" + std::string(16, 'T') + std::string(10, 'C') + "FAST_DOMAIN     " + "FAST_NAME       " +
                      "01" + "OP000001" + "OP000001" + size + "0" + std::string(40, ' ') + data);
}

class FastTest : public RunningGateTest {
protected:
    void SetUp() override {
        inst_.StartSim();
        ASSERT_NO_FATAL_FAILURE(BeforeGate());
        ASSERT_NO_FATAL_FAILURE(StartGate());
        fast_port_ = atoi(inst_.Env("FAST_PORT").c_str());
    }
    // Changes to the installation that the gateway must see from its start.
    virtual void BeforeGate() {}
    int fast_port_ = 0;
};

TEST_F(FastTest, FramesTravelBothWaysAndLargeOnesArriveWhole) {
    int fd = ConnectTo(fast_port_);
    ASSERT_GE(fd, 0);
    // The fast-transfer server answers "41".
    std::string frame = FastRequest("fast transfer data");
    ASSERT_EQ(send(fd, frame.data(), frame.size(), 0), ssize_t(frame.size()));
    std::string reply = ReadPlainFrame(fd);
    ASSERT_GE(reply.size(), 128u) << inst_.GateLog();
    EXPECT_EQ(reply.substr(0, 2), "41");
    EXPECT_EQ(reply.substr(62, 4), "0000");
    EXPECT_EQ(reply.substr(128), "fast transfer data");

    ASSERT_NE(inst_.SimCtl("fast-send 5242880").find("ok"), std::string::npos);
    std::string big = ReadPlainFrame(fd, 60);
    ASSERT_EQ(big.size(), 5242880u);
    bool pattern = true;
    for (size_t i = 0; i < big.size() && pattern; ++i) pattern = uint8_t(big[i]) == i % 251;
    EXPECT_TRUE(pattern);
    close(fd);
}

// The server's header read waits 10 s for the rest of the header, then gives
// up with its line, and the client's connection ends with it.
TEST_F(FastTest, ServerStoppingMidHeaderEndsTheSession) {
    int fd = ConnectTo(fast_port_);
    std::string frame = PlainFrame("40" + std::string(126, ' '));
    send(fd, frame.data(), frame.size(), 0);
    ASSERT_FALSE(ReadPlainFrame(fd).empty());
    const size_t before = inst_.GateLog().size();
    ASSERT_NE(inst_.SimCtl("fast-cut").find("ok"), std::string::npos);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadN(fd, 1, 30), "");  // closed by the gateway
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GT(s, 9.5);
    EXPECT_LT(s, 11.5);
    const std::string log = inst_.GateLog();
    const size_t line = log.find("-communication:faster ftp sock recv ret=-1:err=", before);
    ASSERT_NE(line, std::string::npos) << log.substr(before);
    EXPECT_EQ(log.find("\r\n", line), log.find('\n', line) - 1) << log.substr(line);
    close(fd);
}

TEST_F(FastTest, UnreachableServerGetsOnePlainRefusal) {
    inst_.StopSim();
    int fd = ConnectTo(fast_port_);
    ASSERT_GE(fd, 0);
    std::string reply = ReadPlainFrame(fd, 30);
    ASSERT_EQ(reply.size(), 128u);
    EXPECT_EQ(reply.substr(0, 3), "E1F");
    EXPECT_EQ(ReadN(fd, 1, 10), "");
    EXPECT_NE(inst_.GateLog().find("faster ftp create connection failed!"), std::string::npos);
    close(fd);
}

// A fast-transfer server that lets the first frame wait in the socket for a
// while, then reads it whole and answers "41".
class SlowReadingServer {
public:
    explicit SlowReadingServer(int wait_ms) : fd_(ListenLoopback()), port_(LocalPort(fd_)), wait_ms_(wait_ms) {
        thread_ = std::thread([this] { Serve(); });
    }
    ~SlowReadingServer() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    size_t got() const { return got_; }

private:
    void Serve() {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms_));
        // The 9-byte link header: BodyLen (big-endian), Flag, PlainLen.
        const std::string h = ReadN(c, 9, 30);
        if (h.size() == 9) {
            const uint32_t n = uint32_t(uint8_t(h[0])) << 24 | uint32_t(uint8_t(h[1])) << 16 |
                               uint32_t(uint8_t(h[2])) << 8 | uint8_t(h[3]);
            got_ = ReadN(c, n, 30).size();
            const std::string body = "41" + std::string(60, ' ') + "0000" + std::string(62, ' ');
            const unsigned char len[4] = {0, 0, 0, 128};
            std::string reply(reinterpret_cast<const char*>(len), 4);
            reply += '0';
            reply.append(reinterpret_cast<const char*>(len), 4);
            SendAll(c, reply + body);
        }
        ReadN(c, 1, 10);  // until the gateway closes
        close(c);
    }
    int fd_ = -1, port_ = 0, wait_ms_;
    std::atomic<size_t> got_{0};
    std::thread thread_;
};

// The time a large frame takes to go on to a slow server is traffic, not
// silence: the reply still reaches a client under FastIdleTimeout=1.
class FastSlowServerTest : public FastTest {
protected:
    void BeforeGate() override {
        SetGateDword(inst_, "FastIdleTimeout", 1);
        ASSERT_NO_FATAL_FAILURE(RepointAddress(inst_.Env("SIM_FAST_PORT"), server_.port()));
    }
    SlowReadingServer server_{2500};
};

TEST_F(FastSlowServerTest, LargeFrameToASlowServerGetsItsReply) {
    // 16 MiB that do not compress: more than the socket buffers hold, so the
    // gateway waits on the server while it sends.
    std::string data(16u << 20, '\0');
    std::mt19937 rng(7);
    for (char& ch : data) ch = char(rng());
    int fd = ConnectTo(fast_port_);
    ASSERT_GE(fd, 0);
    std::thread sender([&] { SendAll(fd, FastRequest(data)); });
    const std::string reply = ReadPlainFrame(fd, 60);
    sender.join();
    EXPECT_EQ(reply.substr(0, 2), "41") << inst_.GateLog();
    EXPECT_GT(server_.got(), 16u << 20);
    EXPECT_EQ(inst_.GateLog().find("silent for FastIdleTimeout"), std::string::npos);
    close(fd);
}

// Fast-transfer connections never log in: whatever frames they announce or send,
// they hold at most half of the frame files (MaxSpillFrames, 32) and two per peer
// address, and a logged-in operator's large request still finds its files.
class FastFrameFilesTest : public FastTest {
  protected:
    void BeforeGate() override {
        ASSERT_NO_FATAL_FAILURE(WriteEveryRightOperators(inst_));
        // The connections below stay in the middle of their frames for the test.
        SetGateDword(inst_, "FastStallTimeout", 600);
    }
    int FrameFiles() {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(
                 std::filesystem::path(inst_.Env("GATE_PATH")) / "Tmp"))
            n += e.path().filename().string().rfind("fzxy", 0) == 0;
        return n;
    }
};

TEST_F(FastFrameFilesTest, ConnectionsWithoutLoginLeaveLoggedInSessionsTheirFiles) {
    constexpr uint32_t kAnnounced = 3u << 20;
    const std::string head = test::FrameHeader(kAnnounced, '0', kAnnounced);
    std::vector<int> fds;
    auto connect_from = [&](int host) {
        const std::string from = "127.0.0." + std::to_string(host);
        int fd = test::ConnectFrom(from.c_str(), fast_port_, false);
        EXPECT_GE(fd, 0) << from;
        fds.push_back(fd);
        return fd;
    };
    // 32 headers announcing 3 MiB from eight addresses, each with one byte of body
    // and then nothing: announced sizes hold no file.
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(SendAll(connect_from(2 + i % 8), head + "x"));
    // Three connections from each of ten more addresses whose bodies reach past
    // the memory limit: two per address and sixteen in all get a file, the rest
    // are refused (and closed, so their sends may fail).
    const std::string past_memory(2u << 20, 'p');
    for (int i = 0; i < 30; ++i) SendAll(connect_from(10 + i / 3), head + past_memory);
    EXPECT_TRUE(WaitFor([&] { return FrameFiles() == 16; }, 30)) << FrameFiles() << "\n"
                                                                 << inst_.GateLog();
    const std::string log = inst_.GateLog();
    EXPECT_NE(log.find("limit=FastPerPeer=2"), std::string::npos) << log;
    EXPECT_NE(log.find("limit=FastShare=16"), std::string::npos) << log;

    // The operator's 3 MiB request and its 3 MiB reply go through meanwhile.
    test::RawClient op(atoi(inst_.Env("GATE_PORT").c_str()));
    ASSERT_TRUE(op.LoginAccepted("OP000001", "op123456")) << inst_.GateLog();
    std::string data(3u << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i * 7 % 26);
    ASSERT_TRUE(op.Send("40" + std::string(16, 'T') + std::string(10, 'C') + "DEMO_DOMAIN     " +
                        "ECHO            " + "01" + "        " + "OP000001" + "003145728" + "0" +
                        std::string(40, ' ') + data));
    const std::string reply = op.Receive(60);
    ASSERT_GE(reply.size(), 128u) << inst_.GateLog();
    EXPECT_EQ(reply.substr(0, 2), "41");
    EXPECT_EQ(reply.substr(62, 4), "0000");
    EXPECT_TRUE(reply.substr(128) == data);
    for (int fd : fds)
        if (fd >= 0) close(fd);
}

}  // namespace
}  // namespace tarn::e2e
