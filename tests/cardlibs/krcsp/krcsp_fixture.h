// Test fixture for the SJY1 card library: a private folder of virtual cards, private
// names for the semaphores and the shared table, a configuration file, helpers for the
// managers, the shared table and child processes.
#pragma once

#include <fcntl.h>
#include <semaphore.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cardlibs/krcsp/krcsp.h"
#include "sim/windriver/sjy1_sim.h"

namespace krcsp_test {

// The usage table as every process sees it in the shared section.
struct TableView {
    uint32_t magic, word;
    struct {
        uint16_t marker, count;
    } cards[4];
};

inline int64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline void SleepMs(int ms) {
    usleep(static_cast<useconds_t>(ms) * 1000);
}

inline uint32_t LastCode(std::string* text = nullptr) {
    char buf[256];
    unsigned long long r = KRCSP_GetLastError(buf);
    if (text) *text = buf;
    return static_cast<uint32_t>(r & 0xFFFFFFFFu);
}

// Runs `fn` in a child process; its result is the child's exit status.
template <typename F>
pid_t Spawn(F fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    return pid;
}

inline int WaitChild(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class KrcspTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/krcsp-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        static int counter = 0;
        prefix_ = "krt" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_";
        setenv("TARN_SJY1_DIR", (dir_ + "/cards").c_str(), 1);
        setenv("TARN_KRCSP_NAME_PREFIX", prefix_.c_str(), 1);
        setenv("TARN_KRCSP_REGISTER_TIMEOUT_MS", "5000", 1);
        setenv("TARN_KRCSP_RESET_WAIT_MS", "5", 1);
        setenv("TARN_KRCSP_CARD_PAUSE_MS", "5", 1);
        unsetenv("TARN_SJY1_REGSPACE");
        unsetenv("TARN_WD_VERSION");
        unsetenv("TARN_WINDRIVER_LIB");
        SetCards(1);
    }

    void TearDown() override {
        for (void*& ctx : contexts_)
            if (ctx) KRCSP_End(&ctx);
        for (int i = 0; i < cards_; ++i) {
            Sjy1SimInfo info;
            if (Sjy1SimGetInfo(i, &info) != 0) continue;
            EXPECT_EQ(info.protocol_errors, 0u) << "card " << i;
            EXPECT_EQ(info.collisions, 0u) << "card " << i;
        }
        sem_unlink(Name("5555").c_str());
        for (int i = 0; i < 4; ++i) sem_unlink(Name("2222" + std::to_string(i)).c_str());
        shm_unlink(Name("1111").c_str());
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        LastCode();  // leave no last error to the next test
    }

    std::string Name(const std::string& key) const { return "/" + prefix_ + key; }

    void SetCards(int n) {
        cards_ = n;
        setenv("TARN_SJY1_CARDS", std::to_string(n).c_str(), 1);
    }

    // The configuration file the device plug-in writes, for `device_type` cards.
    std::string WriteConfig(const std::string& device_type, int sem_timeout = 5) {
        std::string path = dir_ + "/krcrypt.ini";
        FILE* f = fopen(path.c_str(), "w");
        fprintf(f,
                "DeviceType   =%s;\nSharedMemoryKey=1111;\nCardLockKey=       2222;\n"
                "SharedMemorySize=65537;\nMultiThreadSynchronizeKey=4444;\n"
                "SharedMemoryLockKey=5555;\nSserverNum=1;\nSserverIpAddresses=0.0.0.0;\n"
                "SemaphoreTimeOut=%d;\nSocketTimeOut=%d;\n.##\n",
                device_type.c_str(), sem_timeout, sem_timeout);
        fclose(f);
        return path;
    }

    std::string WriteText(const std::string& text) {
        std::string path = dir_ + "/custom.ini";
        FILE* f = fopen(path.c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
        return path;
    }

    // Opens `cards` virtual cards with DeviceType = cards; the context is ended at TearDown.
    void* Open(int cards) {
        SetCards(cards);
        std::string cfg = WriteConfig(std::to_string(cards));
        void* ctx = nullptr;
        EXPECT_EQ(KRCSP_Init(&ctx, cfg.c_str(), nullptr), 0) << std::hex << LastCode();
        contexts_.push_back(ctx);
        return ctx;
    }

    // Ends a context that Open made.
    void End(void* ctx) {
        for (void*& c : contexts_) {
            if (c == ctx) {
                EXPECT_EQ(KRCSP_End(&c), 0);
                EXPECT_EQ(c, nullptr);
            }
        }
    }

    // Opens the cards in the delivered state (managers 1-3, operator 1).
    void* OpenProvisioned(int cards) {
        SetCards(cards);
        EXPECT_EQ(Sjy1SimProvision(), 0);
        return Open(cards);
    }

    // Logs managers 1 and 2 in with their IC cards: manager permission.
    static void LoginManagers(void* ctx) {
        for (int k = 1; k <= 2; ++k) {
            ASSERT_EQ(Sjy1SimInsertIcCard(SJY1_IC_MANAGER, k), 0);
            int number = 0;
            ASSERT_EQ(KRCSP_CheckOneManagerPassword(ctx, &number), 0);
            ASSERT_EQ(number, k);
        }
    }

    bool ReadTable(TableView* t) const {
        int fd = shm_open(Name("1111").c_str(), O_RDONLY, 0);
        if (fd < 0) return false;
        bool ok = pread(fd, t, sizeof(*t), 0) == static_cast<ssize_t>(sizeof(*t));
        close(fd);
        return ok;
    }

    static uint32_t Count(int card, int instr) {
        Sjy1SimInfo info;
        if (Sjy1SimGetInfo(card, &info) != 0) return ~0u;
        return info.exec_count[instr];
    }

    // Commands received by all cards so far.
    uint64_t TotalCommands() const {
        uint64_t sum = 0;
        for (int c = 0; c < cards_; ++c) {
            Sjy1SimInfo info;
            if (Sjy1SimGetInfo(c, &info) != 0) continue;
            for (uint32_t v : info.exec_count) sum += v;
        }
        return sum;
    }

    // Waits until a card is in the middle of an exchange of process `pid`.
    static bool WaitBusy(int card, pid_t pid, int timeout_ms = 10000) {
        int64_t end = NowMs() + timeout_ms;
        while (NowMs() < end) {
            Sjy1SimInfo info;
            if (Sjy1SimGetInfo(card, &info) == 0 && info.busy_pid == pid) return true;
            SleepMs(5);
        }
        return false;
    }

    static std::string Digest(int card) {
        unsigned char d[32];
        if (Sjy1SimDigest(card, d) != 0) return "";
        return std::string(reinterpret_cast<char*>(d), sizeof(d));
    }

    std::string dir_, prefix_;
    int cards_ = 1;
    std::vector<void*> contexts_;
};

}  // namespace krcsp_test
