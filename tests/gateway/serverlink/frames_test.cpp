// Frames over a TLS link: large frames both ways, a hostile length refused
// without allocation, the read time-out and a closed peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "gateway/core/util.h"
#include "gateway/core/gatelog.h"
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

}  // namespace
}  // namespace tarn
