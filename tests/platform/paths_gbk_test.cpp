// Path mapping onto $TARN_ROOT and GBK conversions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/gbk.h"
#include "platform/paths.h"
#include "tests/support/param_names.h"

namespace tarn {
namespace {

struct PathCase {
    const char* in;
    const char* out;
};

class PathMapTest : public ::testing::TestWithParam<PathCase> {
protected:
    void SetUp() override { setenv("TARN_ROOT", "/srv/tarn/", 1); }
    void TearDown() override { unsetenv("TARN_ROOT"); }
};

TEST_P(PathMapTest, Maps) { EXPECT_EQ(MapPath(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Cases, PathMapTest,
    ::testing::Values(PathCase{"c:\\Tarn2000\\", "/srv/tarn/Tarn2000/"},
                      PathCase{"C:\\tarn2000\\data\\Serial.dat", "/srv/tarn/Tarn2000/Data/Serial.dat"},
                      PathCase{"c:\\tarngate.err", "/srv/tarn/tarngate.err"},
                      PathCase{"D:\\gw", "/srv/tarn/gw"},
                      PathCase{"c:/tarn2000/Fzxy000000001.tmp", "/srv/tarn/Tarn2000/Fzxy000000001.tmp"},
                      PathCase{"/opt/gw//ssl\\soft\\root.der", "/opt/gw/ssl/soft/root.der"},
                      // an operator's own folders keep their names
                      PathCase{"/data/log/public/Tarn2000/", "/data/log/public/Tarn2000/"},
                      PathCase{"public\\config\\address.conf", "Public/Config/address.conf"},
                      PathCase{"LOCALPUB/cdip.conf", "localpub/cdip.conf"}),
    test::IndexName());

TEST(PathMapTest, DirPathsEndInSlashAndRootDefaults) {
    unsetenv("TARN_ROOT");
    EXPECT_EQ(TarnRoot(), "/var/lib/tarngate");
    EXPECT_EQ(MapDirPath("c:\\Tarn2000"), "/var/lib/tarngate/Tarn2000/");
    EXPECT_EQ(MapDirPath("/srv/gw/"), "/srv/gw/");
}

// The device library a configuration names: absolute and bare names as written,
// a relative path with a folder beside the program, '\' read as '/'.
TEST(PathMapTest, DeviceLibraryPathFollowsTheProgramsFolder) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    std::string dir(exe);
    dir = dir.substr(0, dir.find_last_of('/') + 1);
    EXPECT_EQ(DeviceLibraryPath("/opt/lib/libplug.so"), "/opt/lib/libplug.so");
    EXPECT_EQ(DeviceLibraryPath("libplug_soft.so"), "libplug_soft.so");
    EXPECT_EQ(DeviceLibraryPath("../lib/libplug_soft.so"), dir + "../lib/libplug_soft.so");
    EXPECT_EQ(DeviceLibraryPath("..\\lib\\libplug_soft.so"), dir + "../lib/libplug_soft.so");
    EXPECT_EQ(DeviceLibraryPath(""), "");
}

TEST(GbkTest, RoundTripsAndChecks) {
    // "读取" in GBK is B6 C1 C8 A1.
    const std::string gbk = "\xB6\xC1\xC8\xA1" "ok";
    std::u16string wide;
    ASSERT_TRUE(GbkToUtf16(gbk, &wide));
    EXPECT_EQ(wide, u"读取ok");
    std::string back;
    ASSERT_TRUE(Utf16ToGbk(wide, &back));
    EXPECT_EQ(back, gbk);
    EXPECT_FALSE(GbkToUtf16("\xB6", &wide));  // a lone lead byte is not text

    EXPECT_TRUE(HasGbkDoubleByte(gbk.data(), gbk.size()));
    EXPECT_FALSE(HasGbkDoubleByte("plain text", 10));
    // Cutting never splits a double-byte character.
    EXPECT_EQ(GbkCutLength(gbk.data(), gbk.size(), 3), 2u);
    EXPECT_EQ(GbkCutLength(gbk.data(), gbk.size(), 5), 5u);
    // Literals in our sources are compiled to GBK.
    EXPECT_STREQ("读取", "\xB6\xC1\xC8\xA1");
}

}  // namespace
}  // namespace tarn
