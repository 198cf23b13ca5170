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
#include "gateway/proto/server_types.h"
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
        for (const auto& e : std::filesystem::directory_iterator(dir_ / "Tmp"))
            out.push_back(e.path().string());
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

// A frame announced above the memory limit takes its file only when bytes past
// the limit arrive: until then announced sizes hold nothing, and the bytes
// read back the same before and after the move to the file.
TEST_F(FzxyFilesTest, DeferredBufferTakesItsFileWhenBytesPastMemoryArrive) {
    SetFzxySpillLimits(2, 0);
    std::vector<FzxyBuf> bufs(3);
    for (auto& b : bufs) ASSERT_EQ(b.SetSizeDeferred(kFileSize), kFileSize);
    EXPECT_EQ(FzxySpilledCount(), 0);
    EXPECT_TRUE(TmpFiles().empty());
    EXPECT_FALSE(bufs[0].InMemory());
    EXPECT_EQ(bufs[0].GetData(), nullptr);

    std::string pattern(size_t(kFileSize), '\0');
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = char(i * 131 % 251);
    const int64_t limit = kFzxyMemoryMax;
    // Up to the limit: still no file, and what was written reads back, the rest zeros.
    ASSERT_EQ(bufs[0].MemcpyToFzxy(0, pattern.data(), limit), limit);
    EXPECT_EQ(FzxySpilledCount(), 0);
    std::string back(16, 'x');
    ASSERT_EQ(bufs[0].FzxyToMemcpy(back.data(), limit - 8, 16), 16);
    EXPECT_EQ(back, pattern.substr(size_t(limit - 8), 8) + std::string(8, '\0'));
    // A write across the limit moves the buffer to its file, keeping every byte.
    ASSERT_EQ(bufs[0].MemcpyToFzxy(limit, pattern.data() + limit, kFileSize - limit),
              kFileSize - limit);
    EXPECT_EQ(FzxySpilledCount(), 1);
    EXPECT_FALSE(bufs[0].FileName().empty());
    std::string all(size_t(kFileSize), 'x');
    ASSERT_EQ(bufs[0].FzxyToMemcpy(all.data(), 0, kFileSize), kFileSize);
    EXPECT_TRUE(all == pattern);

    // One write that starts in memory and ends past it, then a refusal: the
    // limit holds for deferred files as for any other.
    ASSERT_EQ(bufs[1].MemcpyToFzxy(limit - 4, "abcdefgh", 8), 8);
    EXPECT_EQ(FzxySpilledCount(), 2);
    ASSERT_EQ(bufs[1].FzxyToMemcpy(back.data(), limit - 4, 8), 8);
    EXPECT_EQ(back.substr(0, 8), "abcdefgh");
    EXPECT_EQ(bufs[2].MemcpyToFzxy(limit, "z", 1), -1);
    EXPECT_NE(Log().find("MaxSpillFrames=2 frame files already held"), std::string::npos) << Log();
    EXPECT_TRUE(bufs[2].FileName().empty());
    // Small announced sizes stay plain memory buffers.
    FzxyBuf small;
    EXPECT_EQ(small.SetSizeDeferred(1000), 1000);
    EXPECT_TRUE(small.InMemory());
    bufs.clear();
    EXPECT_EQ(FzxySpilledCount(), 0);
    EXPECT_TRUE(TmpFiles().empty());
}

// Buffers of connections that never log in hold at most half of the files and
// at most two per peer address; everyone else finds the rest. A place goes back
// to the share it was taken from, whichever buffer holds the file by then.
TEST_F(FzxyFilesTest, FastTransferShareAndPeerBound) {
    SetFzxySpillLimits(8, 0);  // fast-transfer share: 4
    const FzxyOwner a{true, "10.0.0.1"}, b{true, "10.0.0.2"}, c{true, "10.0.0.3"}, logged_in{};
    struct Step {
        const FzxyOwner* owner;
        bool granted;
        const char* logged;  // the refusal's limit
    };
    const Step steps[] = {
        {&a, true, nullptr},
        {&a, true, nullptr},
        {&a, false, "peer 10.0.0.1 holds 2 fast-transfer frame files, limit=FastPerPeer=2"},
        {&b, true, nullptr},
        {&b, true, nullptr},
        {&c, false,
         "fast-transfer frames hold 4 of MaxSpillFrames=8, limit=FastShare=4 peer=10.0.0.3"},
        {&logged_in, true, nullptr},
        {&logged_in, true, nullptr},
        {&logged_in, true, nullptr},
        {&logged_in, true, nullptr},
        {&logged_in, false, "MaxSpillFrames=8 frame files already held"},
    };
    std::vector<FzxyBuf> bufs(std::size(steps));
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        bufs[i].SetOwner(*steps[i].owner);
        EXPECT_EQ(bufs[i].SetSize(kFileSize) == kFileSize, steps[i].granted);
        if (steps[i].logged) {
            EXPECT_NE(Log().find(steps[i].logged), std::string::npos) << Log();
        }
    }
    EXPECT_EQ(FzxySpilledCount(), 8);
    EXPECT_EQ(FzxyFastSpilledCount(), 4);

    // One of a's files moves into a logged-in buffer by a swap and is released
    // there: the place goes back to a's share, so c now finds one, and a logged-in
    // buffer finds the place the other logged-in one gives back.
    FzxyBuf moved;
    moved.Swap(bufs[0]);
    moved.Release();
    EXPECT_EQ(FzxyFastSpilledCount(), 3);
    EXPECT_EQ(bufs[5].SetSize(kFileSize), kFileSize);
    EXPECT_EQ(bufs[1].Owner().peer, "10.0.0.1");
    bufs[6].Release();
    EXPECT_EQ(bufs[10].SetSize(kFileSize), kFileSize);
    bufs.clear();
    EXPECT_EQ(FzxySpilledCount(), 0);
    EXPECT_EQ(FzxyFastSpilledCount(), 0);
    EXPECT_TRUE(TmpFiles().empty());
}

}  // namespace
}  // namespace tarn
