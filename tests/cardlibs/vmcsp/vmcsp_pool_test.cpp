// vmcsp over a pool of 1 and 3 cards: secrets made on the first card reach the others,
// a failing card rolls back an added manager, and the pool's waits and locks work across
// threads and processes.
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "sim/vmrtl/vmrtl.h"
#include "tests/cardlibs/vmcsp/vmcsp_fixture.h"

namespace vmcsp_test {
namespace {

// Views a C string as bytes for the vmcsp name and password arguments; callers pass the length
// themselves, for example 5 for "third".
const uint8_t* U(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// Each test runs once with a pool of 1 card and once with 3, as set by the instantiation below.
class VmcspPoolTest : public VmcspFixture, public ::testing::WithParamInterface<int> {};

TEST_P(VmcspPoolTest, SecretsMadeOnFirstCardReachTheOthers) {
    const int cards = GetParam();
    Open(cards);
    SetUpManagers(2);
    // Manager 3 is added and its password changed at once, so the loop below can tell whether the
    // change reached every card: the new password must work and the old one must fail.
    ASSERT_EQ(VMCSP_AddOneManager(s_, 3, U("third"), 5), 0);
    ASSERT_EQ(VMCSP_ChangeManagerPassword(s_, 3, U("third"), 5, U("third-new"), 9), 0);
    ASSERT_EQ(VMCSP_InitOperatorPassword(s_, U("op-pin"), 6), 0);
    ASSERT_EQ(VMCSP_OperatorLogin(s_, U("op-pin"), 6), 0);
    VmcspRsaPublicKey pub;
    const uint8_t e[] = {1, 0, 1};
    // The key pair is made in slot 4 without returning the private part; the public record is kept
    // to compare with what each card reports.
    ASSERT_EQ(VMCSP_GenerateRSAKeyPair(s_, 4, 1024, e, 3, &pub, nullptr), 0);
    ASSERT_EQ(VMCSP_SetSystemMasterKeyBegin(s_), 0);
    ASSERT_EQ(VMCSP_SetSystemMasterKey(s_, nullptr, 0), 0);  // drawn by the first card
    ASSERT_EQ(VMCSP_SetSystemMasterKeyEnd(s_), 0);

    // The first card made each secret; the others received it enciphered.
    EXPECT_EQ(SentCommands(VMCSP_CMD_GEN_RSA_STORED).size(), 1u);
    // With 3 cards, 10 SYNC_SEND commands are expected, five for each card after the first; with 1
    // card there is no other card and the count is 0.
    EXPECT_EQ(SentCommands(VMCSP_CMD_SYNC_SEND).size(), 5u * (cards - 1));

    // A 128-byte block whose first byte is zero stays below the 1024-bit modulus of key 4, so the
    // raw private operation accepts it on every card.
    Bytes block = Pattern(128, 9);
    block[0] = 0;
    Bytes msg = Pattern(32, 3);
    Bytes first_priv, first_msg;
    // Card 0's results become the reference, and every later card must return the same bytes,
    // which holds only if key 4 and the system master key match across the cards.
    for (int i = 0; i < cards; ++i) {
        SCOPED_TRACE(i);
        // Raw sends a command to one card by index instead of letting the pool choose, so each
        // card is checked in turn.
        RawReply pk = Raw(i, VMCSP_CMD_GET_RSA_PUBLIC, {4});
        ASSERT_EQ(pk.status, 0);
        EXPECT_EQ(StringAt(pk, 0), Bytes(reinterpret_cast<uint8_t*>(&pub),
                                         reinterpret_cast<uint8_t*>(&pub) + sizeof pub));
        RawReply priv = Raw(i, VMCSP_CMD_RSA_PRIVATE, {4, 64}, block);
        ASSERT_EQ(priv.status, 0);
        RawReply enc = Raw(i, VMCSP_CMD_SMK_ENC_CUR, {16}, msg);
        ASSERT_EQ(enc.status, 0);
        if (i == 0) {
            first_priv = StringAt(priv, 0);
            first_msg = StringAt(enc, 0);
        } else {
            EXPECT_EQ(StringAt(priv, 0), first_priv);
            EXPECT_EQ(StringAt(enc, 0), first_msg);
        }
        Bytes pwd = {'t', 'h', 'i', 'r', 'd', '-', 'n', 'e', 'w'};
        // On every card the new password of manager 3 works and the old one gets
        // VMRTL_SW_PASSWORD, so the change was carried to all of them.
        EXPECT_EQ(Raw(i, VMCSP_CMD_MANAGER_LOGIN, {3, 9}, pwd).status, 0);
        EXPECT_EQ(Raw(i, VMCSP_CMD_MANAGER_LOGIN, {3, 5}, Bytes{'t', 'h', 'i', 'r', 'd'}).status,
                  VMRTL_SW_PASSWORD);
        EXPECT_EQ(Raw(i, VMCSP_CMD_OPERATOR_LOGIN, {6}, Bytes{'o', 'p', '-', 'p', 'i', 'n'}).status, 0);
    }
    // Three managers: the two set up first plus manager 3.
    int count = 0;
    EXPECT_EQ(VMCSP_GetManagerCount(s_, &count), 0);
    EXPECT_EQ(count, 3);
}

TEST_P(VmcspPoolTest, WorkingCommandsWaitForAnIdleCardAndAdminForTheLock) {
    // Wait time 0 means no command waits for the pool, so every refusal below comes back at once.
    Open(GetParam(), 0);
    uint8_t buf[16];
    // Another user of the pool holds the lock: nothing runs, both kinds time out at once.
    uint32_t other = VMRTL_PoolCreate(GetParam());
    ASSERT_NE(other, 0u);
    ASSERT_EQ(VMRTL_PoolLock(other, 0), 0);
    // Working commands report VMCSP_ERR_NO_IDLE and administrative ones VMCSP_ERR_LOCK, so the two
    // kinds are refused by different checks.
    EXPECT_EQ(VMCSP_GenerateTrueRandData(s_, 16, buf), VMCSP_ERR_NO_IDLE);
    EXPECT_EQ(VMCSP_OperatorLogout(s_), VMCSP_ERR_LOCK);
    ASSERT_EQ(VMRTL_PoolUnlock(other), 0);
    // One card busy: a working command finds another one when there is one.
    int taken = VMRTL_PoolTakeIdle(other, 0);
    ASSERT_GE(taken, 0);
    // With 3 cards the working command runs on a card that is still idle; with 1 card none is
    // left.
    EXPECT_EQ(VMCSP_GenerateTrueRandData(s_, 16, buf), GetParam() > 1 ? 0 : VMCSP_ERR_NO_IDLE);
    // An administrative command is still refused while any card is taken by the other user, even
    // though the lock is free.
    EXPECT_EQ(VMCSP_OperatorLogout(s_), VMCSP_ERR_LOCK);
    ASSERT_EQ(VMRTL_PoolGiveBack(other, taken), 0);
    // Once the card is given back, both kinds of command run again.
    EXPECT_EQ(VMCSP_GenerateTrueRandData(s_, 16, buf), 0);
    EXPECT_EQ(VMCSP_OperatorLogout(s_), 0);
    EXPECT_EQ(VMRTL_PoolDestroy(other), 0);
}

INSTANTIATE_TEST_SUITE_P(Vmcsp, VmcspPoolTest, ::testing::Values(1, 3));

// Rollback of VMCSP_AddOneManager: {failing card, failing command, cards rolled back}.
struct RollbackCase {
    int card;
    uint16_t code;
    // Cards that must receive VMCSP_CMD_DEL_MANAGER, in the order they are sent.
    std::vector<int> undone;
};
// Names a case as card, underscore and the failing command code in hex; the test names below are
// built from it.
void PrintTo(const RollbackCase& c, std::ostream* os) {
    *os << "card" << c.card << "_" << std::hex << c.code;
}

class VmcspRollbackTest : public VmcspFixture, public ::testing::WithParamInterface<RollbackCase> {};

TEST_P(VmcspRollbackTest, FailingCardRollsBackAddOneManager) {
    const RollbackCase& c = GetParam();
    Open(3);
    SetUpManagers(2);
    // Card c.card answers command c.code with status 0x9F42, and the add must return that same
    // status.
    ASSERT_EQ(VMRTL_SimSetFault(c.card, c.code, 1, 0x9F42), 0);
    // Clears the trace so that only commands sent by the failing add are counted below.
    ClearTrace();
    EXPECT_EQ(VMCSP_AddOneManager(s_, 4, U("fourth"), 6), 0x9F42);
    std::vector<int> undone;
    // Collects which cards received the delete; each delete must name manager 4, the one being
    // added.
    for (const Sent& sent : SentCommands(VMCSP_CMD_DEL_MANAGER)) {
        undone.push_back(sent.card);
        EXPECT_EQ(sent.p1, 4u);
    }
    EXPECT_EQ(undone, c.undone);
    // The pool lock is released after the failure, so the final add can take it again.
    EXPECT_TRUE(TraceHas("unlock"));
    for (int i = 0; i < 3; ++i) {
        RawReply st = Raw(i, VMCSP_CMD_CARD_STATUS, {});
        ASSERT_EQ(st.status, 0);
        EXPECT_EQ(st.data[1], 2) << "card " << i;  // manager count as before
    }
    // The pool is usable again and the manager can be added.
    EXPECT_EQ(VMCSP_AddOneManager(s_, 4, U("fourth"), 6), 0);
}

// If card 0 fails at ADD_MANAGER nothing is deleted; if card 0 fails at SYNC_RECV, or card 1 at
// SYNC_SEND, only card 0 gets the delete; if card 2 fails at SYNC_SEND, cards 0 and 1 get it, in
// that order.
INSTANTIATE_TEST_SUITE_P(
    Vmcsp, VmcspRollbackTest,
    ::testing::Values(RollbackCase{0, VMCSP_CMD_ADD_MANAGER, {}},
                      RollbackCase{0, VMCSP_CMD_SYNC_RECV, {0}},
                      RollbackCase{1, VMCSP_CMD_SYNC_SEND, {0}},
                      RollbackCase{2, VMCSP_CMD_SYNC_SEND, {0, 1}}),
    [](const auto& info) {
        std::ostringstream name;
        PrintTo(info.param, &name);
        return name.str();
    });

class VmcspPool : public VmcspFixture {};

// A fresh pool has no managers: the rollback must still be able to delete the one added.
TEST_F(VmcspPool, RollbackWorksOnAFreshPool) {
    Open(3);
    // Card 2 fails at SYNC_SEND while manager 1 is added to a pool that has no managers.
    ASSERT_EQ(VMRTL_SimSetFault(2, VMCSP_CMD_SYNC_SEND, 1, 0x9F42), 0);
    EXPECT_EQ(VMCSP_AddOneManager(s_, 1, U("first"), 5), 0x9F42);
    // Starting at -1 shows that GetManagerCount wrote the count.
    int count = -1;
    // Every card is back to zero managers.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Raw(i, VMCSP_CMD_CARD_STATUS, {}).data[1], 0);
    EXPECT_EQ(VMCSP_GetManagerCount(s_, &count), 0);
    EXPECT_EQ(count, 0);
}

// Working commands of several threads run on different cards while another thread keeps
// changing every card under the pool lock.
TEST_F(VmcspPool, ThreadsShareThePool) {
    // Wait time 60 lets the threads wait for a free card instead of failing at once.
    Open(3, 60);
    EVP_PKEY* key = MakeRsaKey(1024);
    ASSERT_NE(key, nullptr);
    VmcspRsaPrivateKey priv;
    ToRecords(key, nullptr, &priv);
    // The key is stored in slot 1 on the cards, so the threads pass no key.
    ASSERT_EQ(VMCSP_PutRSAKeyPair(s_, 1, &priv, 1024), 0);
    // The expected output is computed once by OpenSSL; the OpenSSL key is then freed, since the
    // threads only use the records on the cards.
    Bytes in = BlockBelowModulus(key), want = OsslRaw(key, true, in);
    EVP_PKEY_free(key);
    // Atomic because four threads may count failures at the same time.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Three threads each run 8 raw private operations with the stored key; an error or a wrong
    // output counts as a failure.
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 8; ++i) {
                Bytes out(128);
                int len = 0;
                if (VMCSP_RSAPrivateRaw(s_, 1, nullptr, in.data(), 128, out.data(), &len) != 0 ||
                    out != want)
                    ++failures;
            }
        });
    // A fourth thread puts symmetric keys 1 to 8, interleaved with the working commands.
    threads.emplace_back([&] {
        for (int i = 1; i <= 8; ++i) {
            Bytes k = Pattern(16, static_cast<uint8_t>(i));
            if (VMCSP_PutSymmetricKey(s_, i, k.data(), 16) != 0) ++failures;
        }
    });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Each card must appear in the trace as taken, so the working commands were spread over all
    // three.
    for (int card : {0, 1, 2}) EXPECT_TRUE(TraceHas("take " + std::to_string(card))) << card;
    // Each card reports 1 for key 8, the last key put, so the changes reached every card.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Raw(i, VMCSP_CMD_KEY_STATUS, {2, 8}).data[0], 1);
}

// Another process shares the cards: it holds the pool lock, then its key reaches us.
TEST_F(VmcspPool, PoolLockAndStateAreSharedWithAnotherProcess) {
    // Two cards and wait time 0, so the parent's commands below are refused at once while the
    // child holds the lock.
    Open(2, 0);
    // to_child carries the parent's go-ahead; to_parent carries the child's report that it holds
    // the lock.
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child opens its own session from the same configuration file, stores key 7, then takes
    // the pool lock with a wait of 5.
    if (pid == 0) {
        VMCSP_HANDLE h = nullptr;
        std::string cfg = dir_ + "/vmcrypt.ini";
        int rc = VMCSP_Init(&h, cfg.c_str(), nullptr);
        const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        if (rc == 0) rc = VMCSP_PutSymmetricKey(h, 7, key, 16);
        uint32_t pool = VMRTL_PoolCreate(2);
        if (rc == 0 && VMRTL_PoolLock(pool, 5) != 0) rc = 1;
        // 'L' means the key was stored and the lock is held, and 'E' means a step failed; the
        // parent asserts on it.
        char c = rc == 0 ? 'L' : 'E';
        ssize_t w = write(to_parent[1], &c, 1);
        // The lock stays held until the parent writes, so the parent's checks run while it is
        // held.
        ssize_t r = read(to_child[0], &c, 1);
        VMRTL_PoolUnlock(pool);
        VMRTL_PoolDestroy(pool);
        VMCSP_End(&h);
        // _exit skips atexit handlers and static destructors in the child; the exit code is 0 only
        // if both pipe transfers worked.
        _exit(w == 1 && r == 1 ? 0 : 3);
    }
    char c = 0;
    ASSERT_EQ(read(to_parent[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');
    uint8_t buf[16];
    EXPECT_EQ(VMCSP_GenerateTrueRandData(s_, 16, buf), VMCSP_ERR_NO_IDLE);
    EXPECT_EQ(VMCSP_OperatorLogout(s_), VMCSP_ERR_LOCK);
    // Writes only the first byte, which is enough to release the child.
    ASSERT_EQ(write(to_child[1], "go", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    int len = 0;
    // Key 7, stored by the child, is readable here, and its last byte 16 matches the child's key.
    ASSERT_EQ(VMCSP_GetSymmetricKey(s_, 7, buf, &len), 0);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(buf[15], 16);
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
}

}  // namespace
}  // namespace vmcsp_test
