// The fast file-transfer channel through the real gateway: frames relayed both
// ways without login or cipher, a 5 MiB server frame, an unreachable server, and
// a server that stops in the middle of a header.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "tests/e2e/running_gate.h"
#include "tests/support/client_frames.h"
#include "tests/support/net.h"
#include "tests/support/procs.h"

namespace tarn::e2e {
namespace {

using test::ConnectTo;
using test::PlainFrame;
using test::ReadN;
using test::ReadPlainFrame;

class FastTest : public RunningGateTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartSimAndGate());
        fast_port_ = atoi(inst_.Env("FAST_PORT").c_str());
    }
    int fast_port_ = 0;
};

TEST_F(FastTest, FramesTravelBothWaysAndLargeOnesArriveWhole) {
    int fd = ConnectTo(fast_port_);
    ASSERT_GE(fd, 0);
    // A request head (TransId, ClientTransId, domain, name, type, user, operator,
    // DataSize, SigFlag, Note) and its data; the fast-transfer server answers "41".
    std::string head = std::string(16, 'T') + std::string(10, 'C') + "FAST_DOMAIN     " + "FAST_NAME       " + "01" +
                       "OP000001" + "OP000001" + "000000018" + "0" + std::string(40, ' ');
    std::string frame = PlainFrame("40" + head + "fast transfer data");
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

TEST_F(FastTest, ServerStoppingMidHeaderEndsTheSession) {
    int fd = ConnectTo(fast_port_);
    std::string frame = PlainFrame("40" + std::string(126, ' '));
    send(fd, frame.data(), frame.size(), 0);
    ASSERT_FALSE(ReadPlainFrame(fd).empty());
    ASSERT_NE(inst_.SimCtl("fast-cut").find("ok"), std::string::npos);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadN(fd, 1, 30), "");  // closed by the gateway
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GT(s, 9.0);
    EXPECT_LT(s, 25.0);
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

}  // namespace
}  // namespace tarn::e2e
