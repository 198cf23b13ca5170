// The fast file-transfer channel through the real gateway: frames relayed both
// ways without login or cipher, a 5 MiB server frame, an unreachable server, and
// a server that stops in the middle of a header.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "gateway/proto/wire.h"
#include "tests/e2e/procs.h"

namespace tarn::e2e {
namespace {

int ConnectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string ReadN(int fd, size_t n, int seconds) {
    std::string out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, seconds * 1000) <= 0) break;
        std::string buf(std::min<size_t>(1 << 20, n - out.size()), 0);
        ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0) break;
        out.append(buf.data(), size_t(r));
    }
    return out;
}

// One plain client frame: 17-byte header and body. Returns the body or "".
std::string ReadFrame(int fd, int seconds = 20) {
    std::string head = ReadN(fd, TXB_LEN, seconds);
    if (head.size() != TXB_LEN) return "";
    TxbHeader h;
    ParseTxbHeader(reinterpret_cast<const unsigned char*>(head.data()), &h);
    return ReadN(fd, h.BodyLen, seconds);
}

std::string Frame(const std::string& body) {
    TxbHeader h{uint32_t(body.size()), '0', uint32_t(body.size()), "        "};
    unsigned char w[TXB_LEN];
    FormatTxbHeader(h, w);
    return std::string(reinterpret_cast<char*>(w), TXB_LEN) + body;
}

class FastTest : public ::testing::Test {
protected:
    void SetUp() override {
        inst_.StartSim();
        gate_ = inst_.StartGate();
        ASSERT_TRUE(WaitFor([&] { return inst_.GateLog().find("Service is started!") != std::string::npos; }, 60));
        port_ = atoi(inst_.Env("FAST_PORT").c_str());
    }
    void TearDown() override {
        gate_->Stop(60);
        inst_.StopSim();
    }
    Installation inst_;
    std::unique_ptr<Process> gate_;
    int port_ = 0;
};

TEST_F(FastTest, FramesTravelBothWaysAndLargeOnesArriveWhole) {
    int fd = ConnectTo(port_);
    ASSERT_GE(fd, 0);
    // A request head (TransId, ClientTransId, domain, name, type, user, operator,
    // DataSize, SigFlag, Note) and its data; the fast-transfer server answers "41".
    std::string head = std::string(16, 'T') + std::string(10, 'C') + "FAST_DOMAIN     " + "FAST_NAME       " + "01" +
                       "OP000001" + "OP000001" + "000000018" + "0" + std::string(40, ' ');
    std::string frame = Frame("40" + head + "fast transfer data");
    ASSERT_EQ(send(fd, frame.data(), frame.size(), 0), ssize_t(frame.size()));
    std::string reply = ReadFrame(fd);
    ASSERT_GE(reply.size(), 128u) << inst_.GateLog();
    EXPECT_EQ(reply.substr(0, 2), "41");
    EXPECT_EQ(reply.substr(62, 4), "0000");
    EXPECT_EQ(reply.substr(128), "fast transfer data");

    ASSERT_NE(inst_.SimCtl("fast-send 5242880").find("ok"), std::string::npos);
    std::string big = ReadFrame(fd, 60);
    ASSERT_EQ(big.size(), 5242880u);
    bool pattern = true;
    for (size_t i = 0; i < big.size() && pattern; ++i) pattern = uint8_t(big[i]) == i % 251;
    EXPECT_TRUE(pattern);
    close(fd);
}

TEST_F(FastTest, ServerStoppingMidHeaderEndsTheSession) {
    int fd = ConnectTo(port_);
    std::string frame = Frame("40" + std::string(126, ' '));
    send(fd, frame.data(), frame.size(), 0);
    ASSERT_FALSE(ReadFrame(fd).empty());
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
    int fd = ConnectTo(port_);
    ASSERT_GE(fd, 0);
    std::string reply = ReadFrame(fd, 30);
    ASSERT_EQ(reply.size(), 128u);
    EXPECT_EQ(reply.substr(0, 3), "E1F");
    EXPECT_EQ(ReadN(fd, 1, 10), "");
    EXPECT_NE(inst_.GateLog().find("faster ftp create connection failed!"), std::string::npos);
    close(fd);
}

}  // namespace
}  // namespace tarn::e2e
