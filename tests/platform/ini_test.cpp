// INI reader and writer with the Windows profile rules.
#include <gtest/gtest.h>

#include "platform/ini.h"
#include "tests/support/tempdir.h"

namespace tarn {
namespace {

// The file has a comment line, a section repeated under another case and a later section, so one
// test covers case-blind lookup and which of two same-named sections is read.
TEST(IniTest, ProfileRules) {
    test::TempDir dir;
    std::string f = dir.Write("a.ini",
                              "; comment\r\n"
                              "[Sec]\r\n"
                              "  Key  =  value with spaces   \r\n"
                              "quoted=\"  kept  \"\r\n"
                              "num= 42abc\r\n"
                              "neg=-7\r\n"
                              "word=abc\r\n"
                              "[sec]\r\n"
                              "key=second section ignored\r\n"
                              "[Other]\r\n"
                              "key=other\r\n");
    char buf[64];
    // The expected 17 is the length of "value with spaces": blanks around the key and the value
    // are trimmed, and the count leaves out the terminator.
    EXPECT_EQ(GetProfileString("SEC", "key", "d", buf, sizeof buf, f.c_str()), 17u);
    EXPECT_STREQ(buf, "value with spaces");
    // The surrounding double quotes are removed and the blanks inside them are kept.
    GetProfileString("Sec", "quoted", "", buf, sizeof buf, f.c_str());
    EXPECT_STREQ(buf, "  kept  ");
    GetProfileString("Other", "KEY", "", buf, sizeof buf, f.c_str());
    EXPECT_STREQ(buf, "other");
    // Absent keys give the default without its trailing blanks; a missing file too.
    EXPECT_EQ(GetProfileString("Sec", "none", "def  ", buf, sizeof buf, f.c_str()), 3u);
    EXPECT_STREQ(buf, "def");
    GetProfileString("Sec", "Key", "fallback", buf, sizeof buf, (dir / "missing.ini").c_str());
    EXPECT_STREQ(buf, "fallback");
    // Values are cut to the buffer and stay terminated.
    char small[6];
    // A 6-byte buffer holds five characters plus the terminator, so the value is cut to "value"
    // and the count is 5, not 17.
    EXPECT_EQ(GetProfileString("Sec", "Key", "", small, sizeof small, f.c_str()), 5u);
    EXPECT_STREQ(small, "value");

    // "42abc" gives 42, so the leading number is read and the rest ignored.
    EXPECT_EQ(GetProfileInt("Sec", "num", 1, f.c_str()), 42);
    EXPECT_EQ(GetProfileInt("Sec", "neg", 1, f.c_str()), -7);
    // A present key with no digits gives 0, not the default; only an absent key gives the default.
    EXPECT_EQ(GetProfileInt("Sec", "word", 1, f.c_str()), 0);
    EXPECT_EQ(GetProfileInt("Sec", "absent", 5, f.c_str()), 5);
}

TEST(IniTest, WriteReplacesAddsAndRemoves) {
    test::TempDir dir;
    // The source file has a leading comment, a blank line between sections and CRLF endings, which
    // the text checks at the end must find preserved.
    std::string f = dir.Write("w.ini", "; keep me\r\n[A]\r\nx=1\r\ny=2\r\n\r\n[B]\r\nz=3\r\n");
    // Section and key match case-blind, so this replaces x=1 rather than adding a second key.
    ASSERT_TRUE(WriteProfileString("a", "X", "10", f.c_str()));
    ASSERT_TRUE(WriteProfileString("A", "new", "n", f.c_str()));
    // A null value removes the key, so reading it later gives the default "gone".
    ASSERT_TRUE(WriteProfileString("B", "z", nullptr, f.c_str()));
    // Section C does not exist yet, so this write has to create it.
    ASSERT_TRUE(WriteProfileString("C", "k", "v", f.c_str()));
    char buf[16];
    GetProfileString("A", "x", "", buf, sizeof buf, f.c_str());
    EXPECT_STREQ(buf, "10");
    GetProfileString("A", "new", "", buf, sizeof buf, f.c_str());
    EXPECT_STREQ(buf, "n");
    GetProfileString("B", "z", "gone", buf, sizeof buf, f.c_str());
    EXPECT_STREQ(buf, "gone");
    GetProfileString("C", "k", "", buf, sizeof buf, f.c_str());
    EXPECT_STREQ(buf, "v");
    std::string text = dir.Read("w.ini");
    EXPECT_EQ(text.find("; keep me"), 0u);
    // The new key must be placed inside [A], before the next section starts.
    EXPECT_LT(text.find("new=n"), text.find("[B]"));
}

}  // namespace
}  // namespace tarn
