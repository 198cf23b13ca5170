// FzxyBuf's temporary files: created only in file mode, private, under names of
// their own in the frame folder, gone with the buffer; and the limits on what
// may go to disk (the number of files held and the disk reserve).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gateway/core/util.h"
#include "gateway/core/gatelog.h"
#include "gateway/proto/fzxy_buf.h"
#include "tests/support/tempdir.h"

namespace tarn {
namespace {

constexpr int64_t kFileSize = 3 << 20;  // above the in-memory limit

class FzxyFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir((dir_ / "Tmp").c_str(), 0700);
        mkdir((dir_ / "Log").c_str(), 0700);
        SetFzxyDir(dir_.path() + "/Tmp/");
        SetGateLogConsole(false);
        SetGateLogPath((dir_.path() + "/").c_str());
        OpenGateLog((dir_ / "Log/TarnGate.log").c_str());
    }
    void TearDown() override {
        SetFzxySpillLimits(0, -1);
        CloseGateLog();
        SetGateLogConsole(true);
    }
    std::string Log() {
        char d[9];
        DateText(d);
        return dir_.Read(std::string("Log/Gate") + d + ".log");
    }
    std::vector<std::string> TmpFiles() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir_ / "Tmp")) out.push_back(e.path().string());
        return out;
    }
    test::TempDir dir_;
};

TEST_F(FzxyFilesTest, FileIsPrivateInTheFolderAndGoesWithTheBuffer) {
    FzxyBuf mem;
    ASSERT_EQ(mem.SetSize(1000), 1000);
    EXPECT_TRUE(mem.FileName().empty());  // a buffer in memory has no file, not even a name
    mem.Release();
    EXPECT_TRUE(TmpFiles().empty());

    FzxyBuf a, b;
    ASSERT_EQ(a.SetSize(kFileSize), kFileSize);
    ASSERT_EQ(b.SetSize(kFileSize), kFileSize);
    EXPECT_NE(a.FileName(), b.FileName());
    for (const FzxyBuf* f : {&a, &b}) {
        const std::string name = f->FileName();
        EXPECT_EQ(name.rfind(dir_ / "Tmp/fzxy", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
        struct stat st;
        ASSERT_EQ(lstat(name.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    EXPECT_EQ(FzxySpilledCount(), 2);

    // Back to memory mode: the file goes at once; Release takes the other.
    const std::string a_name = a.FileName(), b_name = b.FileName();
    ASSERT_EQ(a.SetSize(10), 10);
    EXPECT_FALSE(FileExists(a_name.c_str()));
    EXPECT_TRUE(a.FileName().empty());
    b.Release();
    EXPECT_FALSE(FileExists(b_name.c_str()));
    EXPECT_TRUE(TmpFiles().empty());
    EXPECT_EQ(FzxySpilledCount(), 0);

    // The names are the ones start-up clears as leftovers of an earlier run.
    FzxyBuf left;
    ASSERT_EQ(left.SetSize(kFileSize), kFileSize);
    EXPECT_EQ(RemoveFzxyFiles(), 1);
}

// What may go to disk: a reserve larger than the free space refuses every file,
// and at most MaxSpillFrames files are held at once. Buffers in memory are
// never refused, and a refused buffer holds nothing.
TEST_F(FzxyFilesTest, SpillLimits) {
    struct {
        const char* name;
        int max_files;
        int64_t reserve_mb;
        int granted;  // of four file-mode buffers asked for in turn
        const char* logged;
    } cases[] = {
        {"reserve above the free space", 32, int64_t(1) << 40, 0, "DiskReserveMB=1099511627776"},
        {"two files at most", 2, 0, 2, "MaxSpillFrames=2"},
        {"within both limits", 32, 1, 4, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetFzxySpillLimits(c.max_files, c.reserve_mb);
        std::vector<FzxyBuf> bufs(4);
        int granted = 0;
        for (auto& b : bufs) {
            if (b.SetSize(kFileSize) == kFileSize) {
                ++granted;
                EXPECT_FALSE(b.InMemory());
            } else {
                EXPECT_EQ(b.GetSize(), 0);
                EXPECT_TRUE(b.FileName().empty());
            }
        }
        EXPECT_EQ(granted, c.granted);
        EXPECT_EQ(int(TmpFiles().size()), c.granted);
        if (c.logged) {
            EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
        }
        FzxyBuf small;
        EXPECT_EQ(small.SetSize(1 << 20), 1 << 20);
        // A place freed by one buffer is granted to the next.
        if (c.granted == 2) {
            bufs[0].Release();
            EXPECT_EQ(bufs[3].SetSize(kFileSize), kFileSize);
        }
    }
    EXPECT_EQ(FzxySpilledCount(), 0);
    EXPECT_TRUE(TmpFiles().empty());
}

}  // namespace
}  // namespace tarn
