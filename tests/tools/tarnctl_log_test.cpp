// tarnctl log: the gate log of a day in the terminal's character set (plain or
// compressed), filtered, as JSON, and followed across the midnight switch.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "gateway/core/gatelog.h"
#include "tests/support/procs.h"
#include "tests/support/tempdir.h"
#include "tools/tarnctl/log_cmd.h"

namespace tarn::ctl {
namespace {

std::string U8(const char8_t* s) {
    return reinterpret_cast<const char*>(s);
}

// Output of a printer into a string.
class Capture {
  public:
    Capture() : f_(open_memstream(&buf_, &len_)) {}
    ~Capture() {
        if (f_) fclose(f_);
        free(buf_);
    }
    FILE* file() { return f_; }
    std::string Text() {
        fflush(f_);
        return std::string(buf_, len_);
    }

  private:
    char* buf_ = nullptr;
    size_t len_ = 0;
    FILE* f_;
};

class TarnctlLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetLocaleCharset("UTF-8");
        view_.folder = dir_.path() + "/Log/";
    }
    void TearDown() override { SetLocaleCharset(nullptr); }
    void Append(const std::string& name, const std::string& text) {
        FILE* f = fopen((dir_ / ("Log/" + name)).c_str(), "ab");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    test::TempDir dir_;
    LogView view_;
};

TEST_F(TarnctlLogTest, ADayPlainOrCompressedInUtf8) {
    dir_.Write("Log/Gate20240309.log",
               "20240309101010-下载地址表成功!\r\n20240309101011-Service is started!\r\n");
    gzFile z = gzopen((dir_ / "Log/Gate20240301.log.gz").c_str(), "wb");
    const std::string old = "20240301000001-开始加载新地址表\r\n20240301000002-no line end";
    gzwrite(z, old.data(), unsigned(old.size()));
    gzclose(z);

    struct Case {
        const char* date;
        const char* grep;
        bool json;
        std::string shown;
    } const cases[] = {
        {"20240309", "", false,
         U8(u8"20240309101010-下载地址表成功!\n20240309101011-Service is started!\n")},
        {"20240309", reinterpret_cast<const char*>(u8"地址"), false,
         U8(u8"20240309101010-下载地址表成功!\n")},
        {"20240309", "started", true,
         "{\"time\":\"20240309101011\",\"text\":\"Service is started!\"}\n"},
        {"20240301", "", false,
         U8(u8"20240301000001-开始加载新地址表\n20240301000002-no line end\n")},
    };
    for (const Case& c : cases) {
        view_.grep = c.grep;
        view_.json = c.json;
        Capture out;
        std::string err;
        ASSERT_EQ(PrintDay(view_, c.date, out.file(), &err), 1) << err;
        EXPECT_EQ(out.Text(), c.shown) << c.date << " " << c.grep;
    }
    Capture out;
    std::string err;
    EXPECT_EQ(PrintDay(view_, "20240302", out.file(), &err), 0);
    EXPECT_NE(err.find("no gate log of 20240302"), std::string::npos) << err;
}

// The follower prints what is appended, keeps an unfinished line until its
// end, reads the old day's file to its end after midnight and goes on with the
// new day's file once it appears.
TEST_F(TarnctlLogTest, FollowsAcrossMidnight) {
    dir_.Write("Log/Gate20240309.log", "20240309235958-first\r\n");
    std::string today = "20240309";
    int step = 0;
    FollowHooks hooks;
    hooks.today = [&] { return today; };
    hooks.stopped = [&] { return step >= 6; };
    hooks.sleep = [&](int ms) {
        EXPECT_LE(ms, 1000);
        switch (step++) {
            case 0:
                Append("Gate20240309.log", "20240309235959-半行");
                break;
            case 1:
                Append("Gate20240309.log", "结束\r\n");
                break;
            case 2:
                today = "20240310";  // midnight: the last line of the old day comes late
                Append("Gate20240309.log", "20240309235959-late\r\n");
                break;
            case 3:
                break;  // the new day's file does not exist yet
            case 4:
                dir_.Write("Log/Gate20240310.log", "20240310000001-新的一天\r\n");
                break;
            default:
                break;
        }
    };
    Capture out;
    FollowLog(view_, hooks, out.file());
    EXPECT_EQ(out.Text(),
              U8(u8"20240309235958-first\n20240309235959-半行结束\n20240309235959-late\n"
                 u8"20240310000001-新的一天\n"));
}

// The command finds the installation through the env file's TARN_ROOT and
// TARN_REGISTRY and the registry's GatePath.
TEST_F(TarnctlLogTest, TheCommandReadsTheInstallationOfTheEnvFile) {
    dir_.Write(
        "registry.reg",
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\TARN2000]\r\n"
        "\"GatePath\"=\"" +
            dir_.path() + "/gw/\"\r\n");
    dir_.Write("inst.env", "TARN_ROOT='" + dir_.path() + "'\nTARN_REGISTRY='" + dir_.path() +
                               "/registry.reg'\n");
    char date[9];
    const time_t now = time(nullptr);
    strftime(date, sizeof date, "%Y%m%d", localtime(&now));
    dir_.Write(std::string("gw/Log/Gate") + date + ".log", "20240309101010-无效的PIN\r\n");
    std::string out;
    EXPECT_EQ(test::RunToEnd({test::Bin("tarnctl"), "--env", dir_ / "inst.env", "log"}, &out,
                             {{"LC_ALL", "C.UTF-8"}}),
              0);
    EXPECT_EQ(out, U8(u8"20240309101010-无效的PIN\n"));
    EXPECT_EQ(
        test::RunToEnd({test::Bin("tarnctl"), "--env", dir_ / "inst.env", "log", "--date", "2024"},
                       &out),
        2);
    EXPECT_EQ(test::RunToEnd({test::Bin("tarnctl"), "--env", dir_ / "inst.env", "log", "--follow",
                              "--date", "20000101"},
                             &out),
              2);
}

}  // namespace
}  // namespace tarn::ctl
