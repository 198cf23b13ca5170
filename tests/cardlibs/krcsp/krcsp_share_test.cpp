// SJY1 card library: cards shared by processes (fork) and threads: choice of card by
// load, key generation kept off the last card, every-card operations keeping the cards
// alike, the register time-out of a card that stops answering, the fresh-table reset and
// a second process opening while it runs.
#include <thread>
#include <vector>

#include "tests/cardlibs/krcsp/krcsp_fixture.h"

namespace krcsp_test {
namespace {

constexpr int kRandom = 144, kGenerate = 80;

class KrcspShare : public KrcspTest {
  protected:
    // A child process that opens the cards itself and asks one card for random bytes.
    pid_t SlowRandomChild(const std::string& cfg) {
        return Spawn([cfg] {
            void* ctx = nullptr;
            if (KRCSP_Init(&ctx, cfg.c_str(), nullptr) != 0) return 10;
            unsigned char buf[16];
            int rc = KRCSP_GenerateRandomNumber(ctx, sizeof(buf), buf);
            KRCSP_End(&ctx);
            return rc == 0 ? 0 : 11;
        });
    }
};

TEST_F(KrcspShare, UsageCountMovesWorkToTheLessBusyCard) {
    void* ctx = Open(2);
    std::string cfg = dir_ + "/krcrypt.ini";
    ASSERT_EQ(Sjy1SimSetDelay(0, kRandom, 1500), 0);
    pid_t child = SlowRandomChild(cfg);
    // The child's exchange is under way on card 1 and counted in the shared table.
    ASSERT_TRUE(WaitBusy(0, child));
    TableView t;
    ASSERT_TRUE(ReadTable(&t));
    EXPECT_EQ(t.cards[0].count, 1);
    EXPECT_EQ(t.cards[1].count, 0);

    int64_t start = NowMs();
    unsigned char buf[16];
    ASSERT_EQ(KRCSP_GenerateRandomNumber(ctx, sizeof(buf), buf), 0);
    EXPECT_LT(NowMs() - start, 1000) << "waited for the busy card";
    EXPECT_EQ(Count(1, kRandom), 1u);  // this process went to card 2

    EXPECT_EQ(WaitChild(child), 0);
    EXPECT_EQ(Count(0, kRandom), 1u);
    ASSERT_TRUE(ReadTable(&t));
    EXPECT_EQ(t.cards[0].count, 0);
    EXPECT_EQ(t.cards[1].count, 0);
}

TEST_F(KrcspShare, KeyGenerationNeverLandsOnTheLastCard) {
    void* ctx = Open(3);
    KRCSP_RSA_PUBLIC_KEY pub;
    KRCSP_RSA_PRIVATE_KEY priv;
    // All counts 0: an ordinary operation and a key generation go to card 1.
    unsigned char buf[8];
    ASSERT_EQ(KRCSP_GenerateRandomNumber(ctx, sizeof(buf), buf), 0);
    EXPECT_EQ(Count(0, kRandom), 1u);
    ASSERT_EQ(KRCSP_GenerateRSAKeyPair(ctx, 0, 1024, 65537, &pub, &priv), 0);
    EXPECT_EQ(Count(0, kGenerate), 1u);

    // Two other processes keep cards 1 and 2 busy. An ordinary operation takes the idle
    // card 3; a key generation waits for card 1 or 2 instead.
    ASSERT_EQ(Sjy1SimSetDelay(0, kRandom, 1200), 0);
    ASSERT_EQ(Sjy1SimSetDelay(1, kRandom, 1200), 0);
    pid_t first = SlowRandomChild(dir_ + "/krcrypt.ini");
    ASSERT_TRUE(WaitBusy(0, first));
    pid_t second = SlowRandomChild(dir_ + "/krcrypt.ini");
    ASSERT_TRUE(WaitBusy(1, second));
    ASSERT_EQ(KRCSP_GenerateRandomNumber(ctx, sizeof(buf), buf), 0);
    EXPECT_EQ(Count(2, kRandom), 1u);
    ASSERT_EQ(KRCSP_GenerateRSAKeyPair(ctx, 0, 1024, 3, &pub, &priv), 0);
    EXPECT_EQ(Count(0, kGenerate) + Count(1, kGenerate), 2u);
    EXPECT_EQ(Count(2, kGenerate), 0u);
    EXPECT_EQ(WaitChild(first), 0);
    EXPECT_EQ(WaitChild(second), 0);
}

TEST_F(KrcspShare, TwoCardsKeyGenerationWaitsForCardOne) {
    void* ctx = Open(2);
    ASSERT_EQ(Sjy1SimSetDelay(0, kRandom, 800), 0);
    pid_t child = SlowRandomChild(dir_ + "/krcrypt.ini");
    ASSERT_TRUE(WaitBusy(0, child));
    KRCSP_RSA_PUBLIC_KEY pub;
    KRCSP_RSA_PRIVATE_KEY priv;
    ASSERT_EQ(KRCSP_GenerateRSAKeyPair(ctx, 0, 1024, 65537, &pub, &priv), 0);
    EXPECT_EQ(Count(0, kGenerate), 1u);
    EXPECT_EQ(Count(1, kGenerate), 0u);
    EXPECT_EQ(WaitChild(child), 0);
}

TEST_F(KrcspShare, EveryCardOperationsFromTwoProcessesKeepTheCardsAlike) {
    void* ctx = OpenProvisioned(2);
    LoginManagers(ctx);
    std::string cfg = dir_ + "/krcrypt.ini";
    // Both processes change the cards at the same time, each its own slots and bytes.
    pid_t child = Spawn([cfg] {
        void* c = nullptr;
        if (KRCSP_Init(&c, cfg.c_str(), nullptr) != 0) return 10;
        KRCSP_RSA_PUBLIC_KEY pub;
        KRCSP_RSA_PRIVATE_KEY priv;
        unsigned char data[40];
        memset(data, 0xC5, sizeof(data));
        int rc = 0;
        for (int i = 0; i < 3 && rc == 0; ++i)
            rc = KRCSP_WriteEeprom(c, 100 + 40 * i, data, sizeof(data));
        if (rc == 0) rc = KRCSP_GenerateRSAKeyPair(c, 2, 1024, 65537, &pub, &priv) ? 12 : 0;
        if (rc == 0) rc = KRCSP_CopyRSAKeyPair(c, 2, 4) ? 13 : 0;
        KRCSP_End(&c);
        return rc;
    });
    unsigned char data[40];
    memset(data, 0x3A, sizeof(data));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(KRCSP_WriteEeprom(ctx, 1000 + 40 * i, data, sizeof(data)), 0);
    KRCSP_RSA_PUBLIC_KEY pub;
    KRCSP_RSA_PRIVATE_KEY priv;
    ASSERT_EQ(KRCSP_GenerateRSAKeyPair(ctx, 3, 1024, 3, &pub, &priv), 0);
    ASSERT_EQ(KRCSP_SetAppMasterKeyBegin(ctx), 0);
    ASSERT_EQ(KRCSP_SetAppMasterKeyEnd(ctx), 0);
    EXPECT_EQ(WaitChild(child), 0);

    EXPECT_EQ(Digest(0), Digest(1));
    for (int slot : {2, 3, 4}) {
        EXPECT_EQ(Sjy1SimSlotOccupied(0, slot), 1) << slot;
        EXPECT_EQ(Sjy1SimSlotOccupied(1, slot), 1) << slot;
    }
    // A key generated on one card is read back the same from the shared slot.
    KRCSP_RSA_PUBLIC_KEY a, b;
    ASSERT_EQ(KRCSP_GetPubKey(ctx, 2, &a), 0);
    ASSERT_EQ(KRCSP_GetPubKey(ctx, 4, &b), 0);
    EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
}

TEST_F(KrcspShare, StoppedCardFailsWithinTheTimeOutAndIsResetAfterwards) {
    setenv("TARN_KRCSP_REGISTER_TIMEOUT_MS", "300", 1);
    void* ctx = Open(2);
    Sjy1SimInfo before;
    ASSERT_EQ(Sjy1SimGetInfo(0, &before), 0);
    ASSERT_EQ(Sjy1SimSetHang(0, 1), 0);

    int64_t start = NowMs();
    unsigned char buf[16];
    EXPECT_EQ(KRCSP_GenerateRandomNumber(ctx, sizeof(buf), buf), 1);
    int64_t took = NowMs() - start;
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 2000);
    std::string text;
    EXPECT_EQ(LastCode(&text), 0x10000027u);
    EXPECT_EQ(text, "Device not ready error");

    // The usage count was given back and the card's semaphore released.
    TableView t;
    ASSERT_TRUE(ReadTable(&t));
    EXPECT_EQ(t.cards[0].count, 0);
    sem_t* s = sem_open(Name("22220").c_str(), 0);
    ASSERT_NE(s, SEM_FAILED);
    EXPECT_EQ(sem_trywait(s), 0);
    sem_post(s);
    sem_close(s);

    // An every-card operation stops at the stopped card (reset once more on the way).
    EXPECT_EQ(KRCSP_Manager_Logout(ctx), 1);
    EXPECT_EQ(LastCode(), 0x10000027u);
    ASSERT_EQ(Sjy1SimGetInfo(0, &before), 0);

    // Answering again, the card is reset before its next exchange and works.
    ASSERT_EQ(Sjy1SimSetHang(0, 0), 0);
    EXPECT_EQ(KRCSP_GenerateRandomNumber(ctx, sizeof(buf), buf), 0);
    Sjy1SimInfo after;
    ASSERT_EQ(Sjy1SimGetInfo(0, &after), 0);
    EXPECT_EQ(after.resets, before.resets + 1);
}

TEST_F(KrcspShare, FreshTableResetsEveryCardOnce) {
    void* a = Open(2);
    Sjy1SimInfo info;
    ASSERT_EQ(Sjy1SimGetInfo(1, &info), 0);
    EXPECT_EQ(info.resets, 1u);
    void* b = Open(2);  // the table is in use: no reset
    ASSERT_EQ(Sjy1SimGetInfo(1, &info), 0);
    EXPECT_EQ(info.resets, 1u);
    End(a);
    End(b);
    // The last process out removes the section.
    int fd = shm_open(Name("1111").c_str(), O_RDONLY, 0);
    EXPECT_LT(fd, 0);
    if (fd >= 0) close(fd);

    // A process that ends without closing leaves a stale table; the next Open resets.
    std::string cfg = dir_ + "/krcrypt.ini";
    pid_t child = Spawn([cfg] {
        void* c = nullptr;
        return KRCSP_Init(&c, cfg.c_str(), nullptr);  // exits without KRCSP_End
    });
    ASSERT_EQ(WaitChild(child), 0);
    ASSERT_EQ(Sjy1SimGetInfo(1, &info), 0);
    EXPECT_EQ(info.resets, 2u);
    Open(2);
    ASSERT_EQ(Sjy1SimGetInfo(1, &info), 0);
    EXPECT_EQ(info.resets, 3u);
}

TEST_F(KrcspShare, SecondOpenReturnsOnlyAfterTheFreshTableResetIsOver) {
    SetCards(2);
    std::string cfg = WriteConfig("2");
    setenv("TARN_KRCSP_RESET_WAIT_MS", "150", 1);  // each card is in reset for 300 ms
    Sjy1SimInfo info;
    ASSERT_EQ(Sjy1SimGetInfo(0, &info), 0);
    const uint32_t resets0 = info.resets;
    ASSERT_EQ(Sjy1SimGetInfo(1, &info), 0);
    const uint32_t resets1 = info.resets;

    // The first process finds a fresh table and resets both cards.
    pid_t first = Spawn([cfg] {
        void* c = nullptr;
        if (KRCSP_Init(&c, cfg.c_str(), nullptr) != 0) return 10;
        SleepMs(300);  // still attached while the second opens
        KRCSP_End(&c);
        return 0;
    });
    int64_t end = NowMs() + 10000;
    while (NowMs() < end && Sjy1SimGetInfo(0, &info) == 0 && info.resets == resets0) SleepMs(2);
    ASSERT_EQ(info.resets, resets0 + 1) << "the first process reset no card";

    // A second process opening in the middle of it gets its context only once the reset of
    // every card is over, and resets nothing itself.
    pid_t second = Spawn([cfg, resets0, resets1] {
        void* c = nullptr;
        if (KRCSP_Init(&c, cfg.c_str(), nullptr) != 0) return 10;
        Sjy1SimInfo a, b;
        int rc = 0;
        if (Sjy1SimGetInfo(0, &a) != 0 || Sjy1SimGetInfo(1, &b) != 0)
            rc = 11;
        else if (a.resets != resets0 + 1 || b.resets != resets1 + 1)
            rc = 12;
        KRCSP_End(&c);
        return rc;
    });
    EXPECT_EQ(WaitChild(second), 0);
    EXPECT_EQ(WaitChild(first), 0);
    for (int card = 0; card < 2; ++card) {
        ASSERT_EQ(Sjy1SimGetInfo(card, &info), 0);
        EXPECT_EQ(info.resets, (card == 0 ? resets0 : resets1) + 1) << "card " << card;
    }
}

TEST_F(KrcspShare, ThreadsOfOneProcessShareTheCards) {
    void* ctx = Open(2);
    ASSERT_EQ(Sjy1SimSetDelay(0, kRandom, 20), 0);  // card 1 slower: exchanges overlap
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([ctx, i, &failures] {
            unsigned char buf[64];
            for (int k = 0; k < 25; ++k)
                if (KRCSP_GenerateRandomNumber(ctx, sizeof(buf), buf) != 0) failures[i]++;
        });
    }
    for (auto& t : threads) t.join();
    for (int f : failures) EXPECT_EQ(f, 0);
    EXPECT_EQ(Count(0, kRandom) + Count(1, kRandom), 100u);
    EXPECT_GT(Count(1, kRandom), 0u);  // the load was spread
}

}  // namespace
}  // namespace krcsp_test
