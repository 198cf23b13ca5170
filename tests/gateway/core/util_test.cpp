// Shared utilities: trims, case, codes, fixed fields and time texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "gateway/core/util.h"
#include "tests/support/param_names.h"

namespace tarn {
namespace {

// TrimRight stops at a tab: the space after the last tab goes but the tab stays, and the left side
// is untouched. TrimBoth strips spaces and tabs at both ends and leaves an all-blank string empty.
TEST(UtilTest, TrimsAndCase) {
    char a[] = "  \tab c \t ";
    TrimRight(a);
    EXPECT_STREQ(a, "  \tab c \t");  // tabs stop the right trim
    char b[] = " \t ab c \t ";
    TrimBoth(b);
    EXPECT_STREQ(b, "ab c");
    char c[] = "abc\xB6\xE1xyz";  // a double-byte character is left as it is
    UpperCase(c);
    EXPECT_STREQ(c, "ABC\xB6\xE1XYZ");
    char blank[] = "   ";
    TrimBoth(blank);
    EXPECT_STREQ(blank, "");
}

// One comparison case; equal is the expected result in either argument order.
struct CodeCase {
    const char* a;
    const char* b;
    bool equal;
};
class CodeEqualsTest : public ::testing::TestWithParam<CodeCase> {};
TEST_P(CodeEqualsTest, Compares) {
    EXPECT_EQ(CodeEquals(GetParam().a, GetParam().b), GetParam().equal);
    EXPECT_EQ(CodeEquals(GetParam().b, GetParam().a), GetParam().equal);
}
// Trailing blanks and case are ignored, only the first 8 characters count, and an empty code
// equals eight blanks.
INSTANTIATE_TEST_SUITE_P(Cases, CodeEqualsTest,
                         ::testing::Values(CodeCase{"op01", "OP01    ", true},
                                           CodeCase{"op01", "op01", true},
                                           CodeCase{"OP01ABCDX", "op01abcd", true},  // 8 characters count
                                           CodeCase{"op01", "op02", false},
                                           CodeCase{"", "        ", true},
                                           CodeCase{"op0", "op01", false}),
                         test::IndexName());

// PadField writes exactly n bytes, space-padded or cut, with no terminator; FieldText also
// terminates, so its buffer needs n+1 bytes.
TEST(UtilTest, FixedFields) {
    char f[6];
    PadField(f, 6, "ab");
    EXPECT_EQ(std::string(f, 6), "ab    ");
    PadField(f, 6, "abcdefgh");
    EXPECT_EQ(std::string(f, 6), "abcdef");
    char t[7];
    FieldText(t, "abcdefgh", 6);
    EXPECT_STREQ(t, "abcdef");
}

// TZ is set to UTC so the fixed clock gives the same texts on any host.
TEST(UtilTest, TimeTextsUseTheInjectedClock) {
    setenv("TZ", "UTC", 1);
    tzset();
    SetClock([] { return time_t(1330732799); });  // 2012-03-02 23:59:59 UTC
    char d[9], ts[15];
    DateText(d);
    TimeStamp(ts);
    EXPECT_STREQ(d, "20120302");
    EXPECT_STREQ(ts, "20120302235959");
    // A null clock goes back to the system time, checked to within one second.
    SetClock(nullptr);
    EXPECT_LE(std::labs(long(Now() - time(nullptr))), 1L);
}

}  // namespace
}  // namespace tarn
