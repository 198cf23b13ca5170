// Server connection: the two-pass order over an address list, the refused
// connects in the gate log, the configured server for an empty list, a list
// reloaded during an attempt, the stop flag.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "gateway/core/util.h"
#include "gateway/core/gatelog.h"
#include "gateway/core/host_state.h"
#include "gateway/serverlink/connect.h"
#include "tests/support/tempdir.h"

namespace tarn {
namespace {

// Hosts handed to the probe, in call order; cleared in SetUp.
std::vector<std::string> g_probed;
// Hosts for which FakeProbe reports failure; any other host passes.
std::set<std::string> g_unreachable;
PTRLIST* g_grow = nullptr;  // when set, the probe adds an entry to this list

bool FakeProbe(const char* host, int) {
    g_probed.push_back(host);
    if (g_grow) {
        auto* e = static_cast<AddressEntry*>(calloc(1, sizeof(AddressEntry)));
        snprintf(e->Host, sizeof e->Host, "10.9.9.9");
        PtrListAddTail(g_grow, e);
        g_grow = nullptr;
    }
    return g_unreachable.count(host) == 0;
}

// A listener on host:port (port 0 = any); returns the port.
int Listen(const char* host, int* fd) {
    *fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so sin_port is 0 and the kernel picks a port; getsockname then reads the
    // chosen port back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, host, &a.sin_addr);
    bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(*fd, 4);
    socklen_t len = sizeof a;
    getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A port on 127.0.0.1 with nothing listening.
int ClosedPort() {
    // Binds and listens only to obtain a free port, then closes it, so a connect to that port is
    // refused and logged with ECONNREFUSED.
    int fd;
    int port = Listen("127.0.0.1", &fd);
    close(fd);
    return port;
}

class ConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.Write("registry.reg", "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\TARN2000]\r\n"
                                   "\"NetType\"=dword:00000000\r\n\"DialUpName\"=\"\"\r\n\"HalvorIp\"=\"127.0.0.1\"\r\n"
                                   "\"HalvorPort\"=dword:0000" + Hex4(server_port_ = ClosedPort()) + "\r\n"
                                   "\"GatePath\"=\"" + dir_.path() + "/\"\r\n");
        setenv("TARN_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
        mkdir((dir_ / "Log").c_str(), 0700);
        SetGateLogConsole(false);
        SetGateLogPath((dir_.path() + "/").c_str());
        OpenGateLog((dir_ / "Log/TarnGate.log").c_str());
        SetProbeHook(FakeProbe);
        g_probed.clear();
        g_unreachable.clear();
        list_ = NewPtrList();
    }
    void TearDown() override {
        SetProbeHook(nullptr);
        // Frees, together with the list, the entries calloc'd by Add and by FakeProbe.
        DeletePtrList(list_, kPtrListFreeItems);
        for (int fd : fds_) close(fd);
        CloseGateLog();
        SetGateLogConsole(true);
        unsetenv("TARN_REGISTRY");
        // The stop flag is reset because ReloadedListAndStopEndTheAttempt sets it, and it would
        // otherwise carry into later tests.
        g_StopFlag = 0;
    }
    static std::string Hex4(int v) {
        char b[8];
        snprintf(b, sizeof b, "%04x", v);
        return b;
    }
    void Add(const char* host, int port) {
        auto* e = static_cast<AddressEntry*>(calloc(1, sizeof(AddressEntry)));
        snprintf(e->Host, sizeof e->Host, "%s", host);
        e->Port = port;
        PtrListAddTail(list_, e);
    }
    int Serve(const char* host) {
        int fd;
        int port = Listen(host, &fd);
        fds_.push_back(fd);
        return port;
    }
    std::string Log() {
        char d[9];
        DateText(d);
        return dir_.Read(std::string("Log/Gate") + d + ".log");
    }
    test::TempDir dir_;
    PTRLIST* list_ = nullptr;
    std::vector<int> fds_;
    int server_port_ = 0;
};

TEST_F(ConnectTest, SecondPassConnectsUnprobedEntriesOnly) {
    // The first two do not answer the probe; the third answers but refuses.
    Add("127.0.0.1", Serve("127.0.0.1"));
    Add("127.0.0.2", Serve("127.0.0.2"));
    Add("127.0.0.3", ClosedPort());
    // The probe fails for .1 and .2 although both listen, while .3 passes the probe but its port
    // is closed. Success can therefore come only from connecting an entry that failed the probe.
    g_unreachable = {"127.0.0.1", "127.0.0.2"};
    char msg[256];
    int sock = -1;
    ASSERT_EQ(ConnectToServer(msg, &sock, list_), 1) << Log();
    EXPECT_GE(sock, 0);
    close(sock);
    // Each entry was probed once, in the first pass only.
    EXPECT_EQ(g_probed.size(), 3u);
    EXPECT_EQ(std::set<std::string>(g_probed.begin(), g_probed.end()).size(), 3u);
    std::string log = Log();
    EXPECT_NE(log.find("connecting to host=127.0.0.3"), std::string::npos);
    EXPECT_NE(log.find("ping:127.0.0.1 失败!\r\n"), std::string::npos);
    EXPECT_NE(std::string(msg).find("成功"), std::string::npos);
}

TEST_F(ConnectTest, EveryEntryFailingNamesTheLastAndDoesNotRetryFailedConnects) {
    Add("127.0.0.1", ClosedPort());
    Add("127.0.0.2", ClosedPort());
    char msg[256];
    int sock = -1;
    // Both entries pass the probe, and both connects are refused.
    ASSERT_EQ(ConnectToServer(msg, &sock, list_), 0);
    EXPECT_EQ(sock, -1);
    std::string m = msg;
    EXPECT_TRUE(m == "连接登记公司地址: 127.0.0.1 失败!请与网关管理员联系!\r\n" ||
                m == "连接登记公司地址: 127.0.0.2 失败!请与网关管理员联系!\r\n") << m;
    // Two connects, no second pass for entries whose connect failed.
    std::string log = Log();
    size_t n = 0;
    for (size_t p = log.find("connecting to host="); p != std::string::npos; p = log.find("connecting to host=", p + 1)) ++n;
    EXPECT_EQ(n, 2u);
    // Each refused connect is a line of the gate log of its own.
    const std::string refused =
        "-connect failed,error No= " + std::to_string(ECONNREFUSED) + " \r\n";
    n = 0;
    for (size_t p = log.find(refused); p != std::string::npos; p = log.find(refused, p + 1)) ++n;
    EXPECT_EQ(n, 2u) << log;
}

TEST_F(ConnectTest, EmptyListUsesTheConfiguredServer) {
    char msg[256];
    int sock = -1;
    // With list_ empty, the configured server from the registry is probed and connected; its port
    // was closed in SetUp.
    ASSERT_EQ(ConnectToServer(msg, &sock, list_), 0);
    EXPECT_EQ(g_probed, std::vector<std::string>{"127.0.0.1"});
    EXPECT_STREQ(msg, "连接登记公司地址: 127.0.0.1 失败!请与网关管理员联系!\r\n");
    EXPECT_NE(Log().find("connecting to host=127.0.0.1,port=" + std::to_string(server_port_)), std::string::npos);
}

TEST_F(ConnectTest, ReloadedListAndStopEndTheAttempt) {
    Add("127.0.0.1", ClosedPort());
    Add("127.0.0.2", ClosedPort());
    // The first probe appends a third entry, so the list changes during the attempt.
    g_grow = list_;
    char msg[256];
    int sock = -1;
    EXPECT_EQ(ConnectToServer(msg, &sock, list_), 0);
    EXPECT_STREQ(msg, "TARN网关管理正在更新服务器地址表,请稍候再尝试登录服务器!\r\n");

    // With the stop flag set, the attempt ends before any probe.
    g_StopFlag = 1;
    g_probed.clear();
    EXPECT_EQ(ConnectToServer(msg, &sock, list_), 0);
    EXPECT_TRUE(g_probed.empty());
    EXPECT_NE(Log().find("User stop TARNGate servcie \r\n"), std::string::npos);
}

}  // namespace
}  // namespace tarn
