// Test fixture for the SJY1 plug-in: the plug-in loaded as the gateway loads it (the
// device-library loader), a working directory of its own for the whole test program (the
// plug-in writes its card configuration file and call log there), and per test a private
// folder of virtual cards in the delivered state with private names for the card library's
// shared objects.
#pragma once

#include <semaphore.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/common/cdip_loader.h"
#include "sim/windriver/sjy1_sim.h"

namespace sjy1_test {

using Bytes = std::vector<unsigned char>;

inline std::string ReadText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// A temporary folder made the current directory for the whole test program.
class WorkDir : public ::testing::Environment {
  public:
    void SetUp() override {
        char tmpl[] = "/tmp/sjy1-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        char buf[4096];
        old_ = getcwd(buf, sizeof buf) ? buf : "/tmp";
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        if (chdir(old_.c_str()) != 0) return;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    static const std::string& Path() { return dir_; }

  private:
    static inline std::string dir_;
    std::string old_;
};
inline ::testing::Environment* const kWorkDir = ::testing::AddGlobalTestEnvironment(new WorkDir);

// Loads the plug-in once per test program; every export must be there, or the test fails.
inline const CdipLibrary& Plugin() {
    static CdipLibrary lib;
    if (!lib.IsOpen()) {
        std::string error;
        EXPECT_TRUE(lib.Open(PLUG_SJY1_PATH, &error)) << error;
    }
    return lib;
}

// Virtual cards in the delivered state for one test: managers 1 to 3 and operator 1
// defined, key slots empty, operator 1's IC card in the reader.
class Sjy1Cards : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { f_ = Plugin().Fn(); }

    void SetUp() override {
        ASSERT_TRUE(Plugin().IsOpen());
        static int counter = 0;
        const std::string n = std::to_string(getpid()) + "_" + std::to_string(counter++);
        cards_dir_ = WorkDir::Path() + "/cards" + n;
        prefix_ = "sjy1t" + n + "_";
        setenv("TARN_SJY1_DIR", cards_dir_.c_str(), 1);
        setenv("TARN_KRCSP_NAME_PREFIX", prefix_.c_str(), 1);
        setenv("TARN_KRCSP_REGISTER_TIMEOUT_MS", "3000", 1);
        setenv("TARN_KRCSP_RESET_WAIT_MS", "5", 1);
        setenv("TARN_KRCSP_CARD_PAUSE_MS", "5", 1);
        unsetenv("TARN_KRCSP_LIB");
        unsetenv("TARN_SJY1_REGSPACE");
        SetCards(1);
    }

    void TearDown() override {
        for (CDIP_HANDLE& h : handles_)
            if (h) f_.End(&h);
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
        std::filesystem::remove_all(cards_dir_, ec);
    }

    std::string Name(const std::string& key) const { return "/" + prefix_ + key; }

    // Sets the number of virtual cards and puts them in the delivered state.
    void SetCards(int n) {
        cards_ = n;
        setenv("TARN_SJY1_CARDS", std::to_string(n).c_str(), 1);
        ASSERT_EQ(Sjy1SimProvision(), 0);
    }

    // Opens a session; the handle is ended at TearDown unless the test ends it.
    CDIP_HANDLE Open(int mode, int expect = CDIP_OK, int dev_num = 1) {
        CDIP_HANDLE h = nullptr;
        EXPECT_EQ(f_.Init(&h, 0, mode, 0, dev_num, nullptr, "12345678"), expect) << "mode " << mode;
        EXPECT_NE(h, nullptr);
        handles_.push_back(h);
        return h;
    }

    void End(CDIP_HANDLE h) {
        for (CDIP_HANDLE& k : handles_) {
            if (k != h) continue;
            EXPECT_EQ(f_.End(&k), CDIP_OK);
            EXPECT_EQ(k, nullptr);
        }
    }

    // Logs managers 1 and 2 in with their IC cards (manager permission), then puts the
    // operator's IC card back into the reader.
    void LoginManagers(CDIP_HANDLE h) {
        for (int k = 1; k <= 2; ++k) {
            ASSERT_EQ(Sjy1SimInsertIcCard(SJY1_IC_MANAGER, k), 0);
            int number = 0;
            ASSERT_EQ(f_.ManagerLogin(h, &number), CDIP_OK);
            EXPECT_EQ(number, k);
        }
        ASSERT_EQ(Sjy1SimInsertIcCard(SJY1_IC_OPERATOR, 1), 0);
    }

    // Generates the session's key pair on the card; the DER public key.
    Bytes GenerateOnCard(CDIP_HANDLE h, int exponent = 65537) {
        unsigned char pub[CDIP_PUBKEY_DER_MAX], pri[8];
        int pub_len = 0, pri_len = -1;
        EXPECT_EQ(f_.GenRSAKeyPair(h, 1, 1024, exponent, pub, &pub_len, pri, &pri_len), CDIP_OK);
        EXPECT_EQ(pri_len, 0);
        return Bytes(pub, pub + pub_len);
    }

    // The last error of a session as the four text bytes CDIP_C_GetLastErr gives.
    std::string LastErr(CDIP_HANDLE h) {
        unsigned int v = 0;
        EXPECT_EQ(f_.GetLastErr(h, &v), CDIP_OK);
        return std::string(reinterpret_cast<const char*>(&v), 4);
    }

    static uint32_t Count(int card, int instr) {
        Sjy1SimInfo info;
        if (Sjy1SimGetInfo(card, &info) != 0) return ~0u;
        return info.exec_count[instr];
    }

    uint64_t TotalCommands() const {
        uint64_t sum = 0;
        for (int c = 0; c < cards_; ++c) {
            Sjy1SimInfo info;
            if (Sjy1SimGetInfo(c, &info) != 0) continue;
            for (uint32_t v : info.exec_count) sum += v;
        }
        return sum;
    }

    static inline CdipFunctions f_{};  // the plug-in's exports
    std::string cards_dir_, prefix_;
    int cards_ = 1;
    std::vector<CDIP_HANDLE> handles_;
};

}  // namespace sjy1_test
