// Gate log: dated file switch at midnight, whole lines under concurrency,
// console-only mode, and the console's text in the locale's character set.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gateway/core/util.h"
#include "gateway/core/gatelog.h"
#include "tests/support/tempdir.h"

namespace tarn {
namespace {

std::atomic<time_t> g_now{0};
time_t FakeNow() { return g_now.load(); }

class GateLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        SetClock(FakeNow);
        SetGateLogConsole(false);
        mkdir((dir_ / "Log").c_str(), 0755);
        SetGateLogPath((dir_.path() + "/").c_str());
    }
    void TearDown() override {
        CloseGateLog();
        SetClock(nullptr);
        SetGateLogConsole(true);
    }
    test::TempDir dir_;
};

TEST_F(GateLogTest, SwitchesFileAtMidnight) {
    g_now = 1330732798;  // 2012-03-02 23:59:58 UTC
    ASSERT_GT(OpenGateLog((dir_ / "Log/TarnGate.log").c_str()), 0);
    GateLog("before %d\r\n", 1);
    GateLog("no line end");  // every entry ends its line, with or without its own "\r\n"
    GateLog("bare line feed\n");
    g_now = 1330732800;  // 2012-03-03 00:00:00
    GateLog("after\r\n");

    EXPECT_EQ(dir_.Read("Log/TarnGate.log"), "");  // the first message switched at once
    EXPECT_EQ(dir_.Read("Log/Gate20120302.log"),
              "20120302235958-before 1\r\n20120302235958-no line end\r\n20120302235958-bare line feed\r\n");
    EXPECT_EQ(dir_.Read("Log/Gate20120303.log"), "20120303000000-after\r\n");
    EXPECT_EQ(std::string(GateLogFileName()), dir_ / "Log/Gate20120303.log");
}

TEST_F(GateLogTest, NoHandleMeansConsoleOnlyAndFailedOpenIsNotRetried) {
    g_now = 1330732798;
    EXPECT_EQ(GateLogHandle(), 0);
    EXPECT_GT(GateLog("console only %s\r\n", "x"), 0);
    EXPECT_FALSE(FileExists((dir_ / "Log/Gate20120302.log").c_str()));

    // With the Log folder gone, today's open fails and lines reach only the console.
    ASSERT_GT(OpenGateLog((dir_ / "Log/TarnGate.log").c_str()), 0);
    SetGateLogPath((dir_.path() + "/missing/").c_str());
    GateLog("lost\r\n");
    EXPECT_EQ(GateLogHandle(), -1);
    mkdir((dir_ / "missing").c_str(), 0755);
    mkdir((dir_ / "missing/Log").c_str(), 0755);
    GateLog("still lost\r\n");
    EXPECT_FALSE(FileExists((dir_ / "missing/Log/Gate20120302.log").c_str()));
    g_now = 1330732800;  // a new day tries again
    GateLog("found\r\n");
    EXPECT_EQ(dir_.Read("missing/Log/Gate20120303.log"), "20120303000000-found\r\n");
}

TEST_F(GateLogTest, LongMessagesAndConcurrentLinesStayWhole) {
    g_now = 1330732798;
    ASSERT_GT(OpenGateLog((dir_ / "Log/TarnGate.log").c_str()), 0);
    std::string big(768, 'x');
    GateLog("%s", big.c_str());
    GateLog("%s", std::string(5000, 'y').c_str());  // cut at the line buffer, still ended
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) GateLog("thread %d line %03d %s\r\n", t, i, "payload-payload-payload");
        });
    for (auto& th : threads) th.join();
    std::string text = dir_.Read("Log/Gate20120302.log");
    ASSERT_EQ(text.compare(0, 15 + 768 + 2, "20120302235958-" + big + "\r\n"), 0);
    // Every line is complete: prefix, body, line end.
    size_t pos = text.find("\r\n") + 2;
    const size_t cut_end = text.find("\r\n", pos);
    ASSERT_NE(cut_end, std::string::npos);
    EXPECT_EQ(text.compare(pos, 20, "20120302235958-yyyyy"), 0);
    EXPECT_EQ(text.find_first_not_of('y', pos + 15), cut_end);
    pos = cut_end + 2;
    size_t lines = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        std::string line = text.substr(pos, end - pos);
        EXPECT_EQ(line.size(), 15 + 41u) << line;
        EXPECT_EQ(line.compare(0, 22, "20120302235958-thread "), 0) << line;
        pos = end + 2;
        ++lines;
    }
    EXPECT_EQ(lines, 800u);
}

// The UTF-8 bytes of a literal (the other literals of this file are GBK).
std::string U8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

// What a terminal, the journal and syslog get: the GBK text in the locale's
// character set; bytes that are no GBK text and characters the character set
// lacks are replaced, never dropped with the rest of the line.
TEST(GbkToLocaleTest, ConvertsAndReplaces) {
    struct Case {
        const char* charset;
        std::string gbk, shown;
    } const cases[] = {
        {"UTF-8", "plain ascii\r\n", "plain ascii\r\n"},
        {"UTF-8", "无效的Pin!\r\n", U8(u8"无效的Pin!\r\n")},
        {"UTF-8", std::string("a\x80" "b\xFF" "c"), U8(u8"a\uFFFDb\uFFFDc")},
        {"UTF-8", std::string("ok \xC4"), U8(u8"ok \uFFFD")},  // a lead byte cut off at the end
        {"ISO-8859-1", "Pin尚未初始化!", "Pin?????" "!"},
        {"GB18030", "网关已停用", "网关已停用"},
    };
    for (const Case& c : cases) {
        SetLocaleCharset(c.charset);
        EXPECT_EQ(GbkToLocale(c.gbk.data(), c.gbk.size()), c.shown) << c.charset << " " << c.gbk;
    }
    SetLocaleCharset(nullptr);
}

// The console of the debug mode shows the gate log's Chinese texts in UTF-8,
// while the file keeps the GBK bytes.
TEST_F(GateLogTest, ConsoleShowsTheLocaleText) {
    g_now = 1330732798;
    ASSERT_GT(OpenGateLog((dir_ / "Log/TarnGate.log").c_str()), 0);
    SetLocaleCharset("UTF-8");
    SetGateLogConsole(true);
    fflush(stdout);
    const int saved = dup(1);
    const int fd = open((dir_ / "console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, 1);
    GateLog("下载地址表成功!\r\n");
    GateLog("%s=%d\r\n", "开始加载新地址表", 7);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    SetGateLogConsole(false);
    SetLocaleCharset(nullptr);
    EXPECT_EQ(dir_.Read("console.txt"), U8(u8"下载地址表成功!\r\n开始加载新地址表=7\r\n"));
    EXPECT_EQ(dir_.Read("Log/Gate20120302.log"),
              "20120302235958-下载地址表成功!\r\n20120302235958-开始加载新地址表=7\r\n");
}

}  // namespace
}  // namespace tarn
