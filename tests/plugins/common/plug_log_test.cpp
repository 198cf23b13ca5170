// The call log: file name, line format, depth, mode "w" on first use, standard output
// when the file cannot be opened.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "plugins/common/call_log.h"
#include "tests/plugins/common/plug_test_util.h"

using namespace cdip;

namespace {

// Builds the expected file name for the current local date through the same CallLogFileName the
// logger uses, so the tests never spell the name format out themselves.
std::string TodayName() {
    time_t t = time(nullptr);
    struct tm now;
    localtime_r(&t, &now);
    char name[64];
    CallLogFileName(&now, name, sizeof name);
    return name;
}

// A file that cannot be opened makes the first getline fail, so a missing log gives an empty
// vector instead of an error.
std::vector<std::string> Lines(const std::string& path) {
    std::ifstream f(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
}

// Closing the log before and after each test makes every test start at a first use, where the file
// is opened with mode "w". cwd_ is the working directory the log file lands in; one test removes
// it.
class PlugLog : public testing::Test {
  protected:
    void SetUp() override { CallLogClose(); }
    void TearDown() override { CallLogClose(); }
    plugtest::TempCwd cwd_;
};

// tm_mon counts from zero, so index 2 is written as 03. A day below 10 takes one digit, so the
// name has 13 characters (2 + 4 + 2 + 1 + ".log") and the return value excludes the terminator.
TEST_F(PlugLog, FileNameUsesOneDigitDayWhenSmall) {
    struct tm d = {};
    d.tm_year = 2024 - 1900;
    d.tm_mon = 2;
    d.tm_mday = 5;
    char name[32];
    EXPECT_EQ(CallLogFileName(&d, name, sizeof name), 13);
    EXPECT_STREQ(name, "KR2024035.log");
    d.tm_mon = 11;
    d.tm_mday = 25;
    CallLogFileName(&d, name, sizeof name);
    EXPECT_STREQ(name, "KR20241225.log");
    // The two-digit-day name needs 14 characters plus a terminator, so an 8-byte buffer makes the
    // call return -1.
    EXPECT_EQ(CallLogFileName(&d, name, 8), -1);
}

TEST_F(PlugLog, EntryAndErrorLinesHaveTheirFixedForm) {
    // The name is taken before logging; the retry below covers a date change between the two
    // calls.
    std::string name = TodayName();
    // Entry lines start with "====>" and error lines with "---->". The time is HH:MM:SS, and the
    // line number is right-aligned to width 5 inside the parentheses.
    CallLog("cdip_c1", 42, 0, kLogEntry, "%s.", "CDIP_C_Init begin");
    CallLog("cdip_c3", 7, 0, kLogError, "%s;return code: 0x%08x.", "CDIP_C_GenRSAKeyPair Error",
            0x60060008u);
    CallLogClose();
    auto lines = Lines(name);
    if (lines.empty()) lines = Lines(TodayName());  // the date turned meanwhile
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(R"(====>     \d\d:\d\d:\d\d      cdip_c1 \(   42\) : CDIP_C_Init begin\.)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(R"(---->     \d\d:\d\d:\d\d      cdip_c3 \(    7\) : )"
                             R"(CDIP_C_GenRSAKeyPair Error;return code: 0x60060008\.)")))
        << lines[1];
}

TEST_F(PlugLog, DepthIndentsFourSpacesPerLevel) {
    // A positive depth is added after the line is written, and a negative one is subtracted before
    // it. So "a" is written at 0 and "b" at 1, indented four spaces. "c" drops back to 0 first,
    // and "d" would reach -5 but is held at 0.
    CallLog("u", 1, 1, kLogEntry, "a");  // +1 after the line
    CallLog("u", 2, 0, kLogEntry, "b");
    CallLog("u", 3, -1, kLogEntry, "c");  // -1 before the line
    CallLog("u", 4, -5, kLogEntry, "d");  // never below 0
    CallLogClose();
    auto lines = Lines(TodayName());
    ASSERT_EQ(lines.size(), 4u);
    // The indentation sits after the " : " separator, so it is kept in the extracted text.
    auto text = [](const std::string& l) { return l.substr(l.find(" : ") + 3); };
    EXPECT_EQ(text(lines[0]), "a");
    EXPECT_EQ(text(lines[1]), "    b");
    EXPECT_EQ(text(lines[2]), "c");
    EXPECT_EQ(text(lines[3]), "d");
}

// The pre-existing content must disappear, because the first line of the process opens the file
// with "w".
TEST_F(PlugLog, FirstLineOfAProcessEmptiesTheFile) {
    std::string name = TodayName();
    {
        std::ofstream old(name);
        old << "left from an earlier process\n";
    }
    CallLog("u", 1, 0, kLogEntry, "one");
    CallLog("u", 2, 0, kLogEntry, "two");  // same second, same file, appended
    // The file is read while the log is still open, so each CallLog call must already have flushed
    // its line.
    auto lines = Lines(name);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("one"), std::string::npos);
    // Closing (a null format) and logging again starts the file anew.
    CallLog("u", 3, 0, kLogEntry, nullptr);
    CallLog("u", 4, 0, kLogEntry, "three");
    lines = Lines(name);
    // A null format closes the log, so the next line is again a first use and truncates the file.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("three"), std::string::npos);
}

// Removing the working directory makes the relative open fail. The line then goes to standard
// output in the same format, ending with a newline.
TEST_F(PlugLog, UnopenableFileSendsLinesToStandardOutput) {
    ASSERT_EQ(rmdir(cwd_.Path().c_str()), 0);  // the current directory is gone
    testing::internal::CaptureStdout();
    CallLog("cdip_m1", 9, 0, kLogEntry, "%s.", "CDIP_M_IsExist begin");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("cdip_m1 (    9) : CDIP_M_IsExist begin.\n"), std::string::npos) << out;
}

}  // namespace
