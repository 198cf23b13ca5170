// Frames over a TLS link: large frames both ways, a hostile length refused
// without allocation, the read time-out and a closed peer; a frame whose file
// cannot be read back part-way fails its send over TLS and plain TCP alike.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "gateway/core/util.h"
#include "gateway/core/gatelog.h"
#include "gateway/serverlink/plain_io.h"
#include "gateway/serverlink/ssl_io.h"
#include "gateway/proto/trans_halv.h"
#include "tests/support/tempdir.h"
#include "tests/support/tls_pair.h"
#include "tools/provision/pki.h"

namespace tarn {
namespace {

// The frame code over a TLS socket pair: the link's end is tls_.client, the
// server's tls_.server.
class TlsPair : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        key_ = pki::NewRsaKey(1024);
        cert_ = pki::IssueCert({.common_name = "HALVOR", .server = true}, key_, nullptr, nullptr);
    }
    static void TearDownTestSuite() {
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }
    void SetUp() override {
        SetFzxyDir(dir_.path() + "/");
        mkdir((dir_ / "Log").c_str(), 0700);
        SetGateLogConsole(false);
        SetGateLogPath((dir_.path() + "/").c_str());
        OpenGateLog((dir_ / "Log/TarnGate.log").c_str());
        ASSERT_TRUE(tls_.Open(cert_, key_));
    }
    void TearDown() override {
        tls_.Close();
        CloseGateLog();
        SetGateLogConsole(true);
        SetSslReadWaitLimit(0);
        SetMaxFrameSize(0);
        ERR_clear_error();
    }
    std::string Log() {
        char d[9];
        DateText(d);
        return dir_.Read(std::string("Log/Gate") + d + ".log");
    }
    static EVP_PKEY* key_;
    static X509* cert_;
    test::TempDir dir_;
    test::TlsSocketPair tls_;  // the link's client end and the server's end
};
EVP_PKEY* TlsPair::key_;
X509* TlsPair::cert_;

std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, 0);
    for (auto& c : s) c = char((seed = seed * 1664525 + 1013904223) >> 24);
    return s;
}

TEST_F(TlsPair, LargeFramesBothWaysArriveIdentical) {
    for (size_t n : {size_t(1024), size_t(5) << 20}) {
        std::string body = Pattern(n, unsigned(n));
        FzxyBuf out, in;
        ASSERT_EQ(MakeFrame(out, "40", body.data(), int(body.size())), 1);
        int sent = 0;
        std::thread t([&] { sent = SendToHalv(tls_.client, out); });
        ASSERT_EQ(RecvFromHalv(tls_.server, in), 1);
        t.join();
        ASSERT_EQ(sent, 1);
        HalvHeader h;
        ASSERT_TRUE(GetHalvHeader(in, &h));
        ASSERT_EQ(h.PlainLen, n + 2);
        std::string got(n, 0);
        ASSERT_EQ(in.FzxyToMemcpy(got.data(), HALV_HEAD_LEN + 2, int64_t(n)), int64_t(n));
        EXPECT_TRUE(got == body) << n;

        // And back.
        FzxyBuf back;
        std::thread r([&] { sent = SendToHalv(tls_.server, in); });
        ASSERT_EQ(RecvFromHalv(tls_.client, back), 1);
        r.join();
        std::string again(n, 0);
        back.FzxyToMemcpy(again.data(), HALV_HEAD_LEN + 2, int64_t(n));
        EXPECT_TRUE(again == body) << n;
    }
}

TEST_F(TlsPair, HostileLengthIsRefusedBeforeAllocation) {
    SetMaxFrameSize(1 << 20);
    unsigned char head[9] = {0xFF, 0xFF, 0xFF, 0xF0, '0', 0, 0, 0, 0};
    ASSERT_EQ(SSL_write(tls_.server, head, 9), 9);
    FzxyBuf in;
    EXPECT_EQ(RecvFromHalv(tls_.client, in), 0);
    EXPECT_LE(in.GetSize(), 0);
    EXPECT_NE(Log().find("BodyLen=4294967280 above MaxFrameSize"), std::string::npos);
}

TEST_F(TlsPair, ReadGivesUpAfterItsWaitsAndOnClose) {
    SetSslReadWaitLimit(3);  // 3 waits of 200 ms
    unsigned char head[9] = {0, 0, 0, 10, '0', 0, 0, 0, 10};
    ASSERT_EQ(SSL_write(tls_.server, head, 9), 9);
    ASSERT_EQ(SSL_write(tls_.server, "12345", 5), 5);  // then the server stalls mid-body
    FzxyBuf in;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(RecvFromHalv(tls_.client, in), 0);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GT(s, 0.5);
    EXPECT_LT(s, 5.0);
    EXPECT_NE(Log().find("SSL_read() timeout"), std::string::npos);

    SSL_shutdown(tls_.server);
    shutdown(tls_.fds[1], SHUT_RDWR);
    char c;
    EXPECT_EQ(SslRead(tls_.client, &c, 1), -1);
    EXPECT_NE(Log().find("server close connection \r\n"), std::string::npos);
    EXPECT_EQ(SslRead(tls_.client, nullptr, 1), -2);
}

// A frame too large for memory whose file loses its end while the frame is on
// its way: the first 2 MiB piece has gone, the second cannot be read back. The
// peer holds a cut frame, so the send fails (and the link ends with it) over
// either transport. The socket buffers are kept small, so that the first piece
// is still being written when the file is cut.
TEST_F(TlsPair, FrameWhoseFileCannotBeReadPartWayFailsTheSend) {
    for (int fd : tls_.fds) {
        int small = 64 << 10;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    int plain[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, plain), 0);
    for (int fd : plain) {
        int small = 64 << 10;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    struct Transport {
        const char* name;
        std::function<int(FzxyBuf&)> send;
        std::function<bool(char*, int)> read;  // the peer reads exactly n bytes
    };
    const Transport transports[] = {
        {"tls", [&](FzxyBuf& f) { return SendToHalv(tls_.client, f); },
         [&](char* p, int n) { return SslRead(tls_.server, p, n) == n; }},
        {"plain", [&](FzxyBuf& f) { return SendFramePlain(plain[0], f); },
         [&](char* p, int n) {
             for (int got = 0; got < n;) {
                 ssize_t k = recv(plain[1], p + got, size_t(n - got), 0);
                 if (k <= 0) return false;
                 got += int(k);
             }
             return true;
         }},
    };
    const std::string body = Pattern(size_t(5) << 20, 5);  // does not compress: three pieces
    for (const Transport& t : transports) {
        SCOPED_TRACE(t.name);
        FzxyBuf out;
        ASSERT_EQ(MakeFrame(out, "40", body.data(), int(body.size())), 1);
        int sent = -1;
        std::thread sender([&] { sent = t.send(out); });
        std::string got(1 << 20, '\0');
        bool read = t.read(got.data(), 1 << 20);
        // The frame is in its compressed form by now, in a file of more than
        // 4 MiB: cut it in the middle of the second piece.
        const std::string file = out.FileName();
        EXPECT_FALSE(file.empty());
        EXPECT_EQ(truncate(file.c_str(), 3 << 20), 0);
        read = read && t.read(got.data(), 1 << 20);  // the rest of the first piece
        sender.join();
        EXPECT_TRUE(read);
        EXPECT_EQ(sent, 0);
    }
    EXPECT_NE(Log().find("FzxyBuf:FzxyToMemcpy() read file error!"), std::string::npos);
    close(plain[0]);
    close(plain[1]);
}

}  // namespace
}  // namespace tarn
