// Care of the dated logs: which names are touched, compression of the days
// before yesterday into complete gzip files, deletion after the days to keep,
// files held open and other files left alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <string>

#include "gateway/core/gatelog.h"
#include "gateway/core/util.h"
#include "gateway/host/log_care.h"
#include "tests/support/tempdir.h"

namespace tarn {
namespace {

std::string Gunzip(const std::string& path) {
    gzFile z = gzopen(path.c_str(), "rb");
    if (!z) return "<none>";
    std::string text;
    char buf[4096];
    int n;
    while ((n = gzread(z, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    gzclose(z);
    return n < 0 ? "<broken>" : text;
}

bool Exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

TEST(LogCareNames, OnlyTheDatedFamiliesCount) {
    struct Case {
        const char* name;
        long day;  // -1: not a log of the families
        bool gz;
    } const cases[] = {
        {"Gate20240302.log", 19784, false},
        {"Gate20240302.log.gz", 19784, true},
        {"20240302AppLog.zdb", 19784, false},
        {"20240302AppLog.zid.gz", 19784, true},
        {"20240302SigData.dat", 19784, false},
        {"20240302SigIndex.dat", 19784, false},
        {"20240229SigIndex.dat", 19782, false},  // a leap day
        {"20230229SigIndex.dat", -1, false},     // no leap day that year
        {"Gate20241301.log", -1, false},
        {"Gate2024030.log", -1, false},
        {"TarnGate.log", -1, false},
        {"Gate20240302.log.gz.tmp", -1, false},
        {"Gate20240302.log.old", -1, false},
        {"x20240302AppLog.zdb", -1, false},
        {"20240302AppLog.zdb2", -1, false},
        {"2024030xSigData.dat", -1, false},
        {"notes.txt", -1, false},
    };
    for (const Case& c : cases) {
        bool gz = !c.gz;
        EXPECT_EQ(DatedLogDay(c.name, &gz), c.day) << c.name;
        if (c.day >= 0) {
            EXPECT_EQ(gz, c.gz) << c.name;
        }
    }
}

class LogCareTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        SetGateLogConsole(false);
        mkdir((dir_ / "Log").c_str(), 0755);
        SetGateLogPath((dir_.path() + "/").c_str());
        OpenGateLog((dir_ / "Log/TarnGate.log").c_str());
    }
    void TearDown() override { CloseGateLog(); }
    std::string Log(const std::string& name) { return dir_ / ("Log/" + name); }
    test::TempDir dir_;
    // 2024-03-10 12:00:00 UTC
    static constexpr time_t kNow = 1710072000;
};

TEST_F(LogCareTest, CompressesOlderDaysAndDeletesBeyondTheKeep) {
    const std::string big(300000, 'x');  // more than one piece
    const struct {
        const char* name;
        std::string body;
    } files[] = {
        {"Gate20240310.log", "today\r\n"},
        {"Gate20240309.log", "yesterday\r\n"},
        {"Gate20240308.log", "two days\r\n"},
        {"20240301AppLog.zdb", big},
        {"20240301AppLog.zid", ""},
        {"20240305SigData.dat", "sig"},
        {"20240305SigIndex.dat", "idx"},
        {"20240229SigData.dat", "past the keep"},
        {"Gate20240201.log.gz", "already compressed, past the keep"},
        {"Gate20240303.log.gz.tmp", "left by a stopped compression"},
        {"Gate20240303.log", "kept plain until compressed"},
        {"notes.txt", "not a log"},
        {"Gate20240101.log.old", "not a log"},
    };
    for (const auto& f : files) dir_.Write("Log/" + std::string(f.name), f.body);
    struct stat before;
    ASSERT_EQ(stat(Log("20240301AppLog.zdb").c_str(), &before), 0);

    const LogCareCounts c = CareForLogs(dir_.path() + "/", kNow, 9, nullptr);
    EXPECT_EQ(c.compressed, 6);
    EXPECT_EQ(c.deleted, 2);
    EXPECT_EQ(c.failed, 0);

    // Today's and yesterday's stay plain.
    EXPECT_EQ(dir_.Read("Log/Gate20240310.log"), "today\r\n");
    EXPECT_EQ(dir_.Read("Log/Gate20240309.log"), "yesterday\r\n");
    // Older ones are complete gzip files in place of the originals, with their times.
    for (const char* name : {"Gate20240308.log", "20240301AppLog.zdb", "20240301AppLog.zid",
                             "20240305SigData.dat", "20240305SigIndex.dat", "Gate20240303.log"})
        EXPECT_FALSE(Exists(Log(name))) << name;
    EXPECT_EQ(Gunzip(Log("Gate20240308.log.gz")), "two days\r\n");
    EXPECT_EQ(Gunzip(Log("20240301AppLog.zdb.gz")), big);
    EXPECT_EQ(Gunzip(Log("20240301AppLog.zid.gz")), "");
    EXPECT_EQ(Gunzip(Log("Gate20240303.log.gz")), "kept plain until compressed");
    struct stat after;
    ASSERT_EQ(stat(Log("20240301AppLog.zdb.gz").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mode & 0777, before.st_mode & 0777);
    EXPECT_FALSE(Exists(Log("Gate20240303.log.gz.tmp")));
    // More than 9 days old: deleted, plain or compressed.
    EXPECT_FALSE(Exists(Log("20240229SigData.dat")));
    EXPECT_FALSE(Exists(Log("Gate20240201.log.gz")));
    // Other names are never touched.
    EXPECT_EQ(dir_.Read("Log/notes.txt"), "not a log");
    EXPECT_EQ(dir_.Read("Log/Gate20240101.log.old"), "not a log");

    // The care's own lines are in the gate log of the real day.
    char date[9];
    DateText(date);
    const std::string gate = dir_.Read(std::string("Log/Gate") + date + ".log");
    EXPECT_NE(gate.find("Gate20240308.log compressed to Gate20240308.log.gz"), std::string::npos)
        << gate;
    EXPECT_NE(gate.find("20240229SigData.dat deleted, older than 9 days"), std::string::npos)
        << gate;

    // A second pass finds nothing more to do.
    const LogCareCounts again = CareForLogs(dir_.path() + "/", kNow, 9, nullptr);
    EXPECT_EQ(again.compressed + again.deleted + again.failed, 0);
}

TEST_F(LogCareTest, FilesHeldOpenAreLeftAlone) {
    dir_.Write("Log/20240301AppLog.zdb", "still written");
    dir_.Write("Log/20240201SigData.dat", "still written too");
    const int held = open(Log("20240301AppLog.zdb").c_str(), O_WRONLY | O_APPEND);
    const int held2 = open(Log("20240201SigData.dat").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    const LogCareCounts c = CareForLogs(dir_.path() + "/", kNow, 9, nullptr);
    EXPECT_EQ(c.compressed + c.deleted, 0);
    EXPECT_EQ(dir_.Read("Log/20240301AppLog.zdb"), "still written");
    EXPECT_EQ(dir_.Read("Log/20240201SigData.dat"), "still written too");
    close(held);
    close(held2);
    EXPECT_EQ(CareForLogs(dir_.path() + "/", kNow, 9, nullptr).compressed, 1);
    EXPECT_EQ(Gunzip(Log("20240301AppLog.zdb.gz")), "still written");
}

TEST_F(LogCareTest, AFailedCompressionKeepsTheOriginal) {
    dir_.Write("Log/Gate20240301.log", "keep me");
    // The temporary file cannot be made: a folder stands in its place.
    mkdir(Log("Gate20240301.log.gz.tmp").c_str(), 0755);
    std::string why;
    EXPECT_EQ(GzipLogFile(Log("Gate20240301.log"), &why, nullptr), 0);
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(dir_.Read("Log/Gate20240301.log"), "keep me");
    EXPECT_FALSE(Exists(Log("Gate20240301.log.gz")));

    // A stop asked for during the compression leaves the original too, and no temporary file.
    rmdir(Log("Gate20240301.log.gz.tmp").c_str());
    EXPECT_EQ(GzipLogFile(Log("Gate20240301.log"), &why, [] { return true; }), 0);
    EXPECT_EQ(dir_.Read("Log/Gate20240301.log"), "keep me");
    EXPECT_FALSE(Exists(Log("Gate20240301.log.gz.tmp")));
    EXPECT_FALSE(Exists(Log("Gate20240301.log.gz")));
}

}  // namespace
}  // namespace tarn
