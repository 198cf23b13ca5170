// Backup and restore through vmcsp: the file's 1024-byte header and blocks, a round trip
// that brings keys, flash and master keys back on every card, and files that are refused.
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "sim/vmrtl/vmrtl.h"
#include "tests/cardlibs/vmcsp/vmcsp_fixture.h"

namespace vmcsp_test {
namespace {

// Reads the whole file in binary; a file that cannot be opened yields empty bytes rather than an
// error.
Bytes ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// The temporary stream truncates the file, writes every byte and closes at the end of this
// statement, so the file is complete before the next call reads it.
void WriteFileBytes(const std::string& path, const Bytes& b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                static_cast<std::streamsize>(b.size()));
}
// Little-endian 32-bit word at offset `at`, which needs at + 3 inside `b`; e.g. bytes 00 04 00 00
// give 1024. The top byte is widened first so that a value of 0x80 or more is not shifted into a
// signed int.
uint32_t U32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// MakeBackup fills path_, pub_, flash_, msg_ and smk_msg_, and ExpectRestored later checks cards
// against exactly those values, so MakeBackup must run first in each test.
class VmcspBackupBase : public VmcspFixture {
  protected:
    // Keys, flash and system master key worth keeping, then a backup of `kind` to path_.
    void MakeBackup(int cards, int kind) {
        Open(cards);
        SetUpManagers(1);
        path_ = dir_ + "/card.bak";
        // A 1024-bit pair in slot 3 with exponent kE; pub_ is the reference that ExpectRestored
        // compares against each card's raw reply.
        ASSERT_EQ(VMCSP_GenerateRSAKeyPair(s_, 3, 1024, kE, 3, &pub_, nullptr), 0);
        // A 24-byte key in slot 4, which ExpectRestored recognises by the length 24 in the key
        // status reply.
        ASSERT_EQ(VMCSP_PutSymmetricKey(s_, 4, Pattern(24, 4).data(), 24), 0);
        flash_ = Pattern(3000, 0x66);
        // The odd byte address 777 makes the flash check in ExpectRestored start at word 389,
        // which is byte 778 and so flash_[1].
        ASSERT_EQ(VMCSP_UserWriteFlashByChar(s_, 777, flash_.data(), 3000), 0);
        // Begin, set and end in this order; the key is passed as null with length 0.
        ASSERT_EQ(VMCSP_SetSystemMasterKeyBegin(s_), 0);
        ASSERT_EQ(VMCSP_SetSystemMasterKey(s_, nullptr, 0), 0);
        ASSERT_EQ(VMCSP_SetSystemMasterKeyEnd(s_), 0);
        msg_ = Pattern(32, 1);
        smk_msg_.resize(32);
        int len;
        // Ciphertext of msg_ under the current system master key; after a restore the card must
        // produce the same bytes, which shows the same key came back.
        ASSERT_EQ(VMCSP_EncMsgSystemMasterKeyCur(s_, msg_.data(), 32, smk_msg_.data(), &len), 0);

        // Exporting a secret part needs the IC card, as BackupNeedsEveryPartOnTheIcCard shows by
        // getting VMRTL_SW_IC_CARD without it.
        ASSERT_EQ(VMCSP_InitICCard(s_), 0);
        ASSERT_EQ(VMCSP_BackupCardInfoBeginEx(s_), 0);
        // All five parts 1..5 are needed; with only four the end is refused with
        // VMRTL_SW_SEQUENCE, and part 6 is refused.
        for (int part = 1; part <= 5; ++part)
            ASSERT_EQ(VMCSP_BackupCardInfoExportSecretKeyPartEx(s_, part), 0);
        // `kind` is stored in the header word at offset 64; VMCSP_BACKUP_ALL shows up there as 2.
        ASSERT_EQ(VMCSP_BackupCardInfoEndEx(s_, path_.c_str(), kind), 0);
    }
    // Runs begin, parts 1..5, file import and end from either the Ex or the plain command family,
    // and stops at the first nonzero result, which it returns.
    int Restore(bool ex, const std::string& path) {
        int rc = ex ? VMCSP_RestoreCardInfoBeginEx(s_) : VMCSP_RestoreCardInfoBegin(s_);
        for (int part = 1; rc == 0 && part <= 5; ++part)
            rc = ex ? VMCSP_RestoreCardInfoImportSecretKeyPartEx(s_, part)
                    : VMCSP_RestoreCardInfoImportSecretKeyPart(s_, part);
        if (rc == 0)
            rc = ex ? VMCSP_RestoreImportCardInfoEx(s_, path.c_str())
                    : VMCSP_RestoreImportCardInfo(s_, path.c_str());
        if (rc == 0) rc = ex ? VMCSP_RestoreCardInfoEndEx(s_) : VMCSP_RestoreCardInfoEnd(s_);
        return rc;
    }
    // Card i holds the backed-up key pair, symmetric key, flash and system master key.
    void ExpectRestored(int i, bool with_flash) {
        SCOPED_TRACE(i);
        // Raw commands go straight to card i, not through the library, so each card is checked on
        // its own; the reply string must match the whole pub_ record byte for byte.
        RawReply pk = Raw(i, VMCSP_CMD_GET_RSA_PUBLIC, {3});
        ASSERT_EQ(pk.status, 0);
        EXPECT_EQ(memcmp(StringAt(pk, 0).data(), &pub_, sizeof pub_), 0);
        // Key status for slot 4 must answer the words 1 and 24, the latter matching the 24-byte
        // key put in MakeBackup.
        RawReply sym = Raw(i, VMCSP_CMD_KEY_STATUS, {2, 4});
        EXPECT_EQ(sym.data, (std::vector<uint16_t>{1, 24}));
        // The parameter 16 is the word count of the 32-byte msg_, which Raw packs two bytes per
        // word.
        RawReply enc = Raw(i, VMCSP_CMD_SMK_ENC_CUR, {16}, msg_);
        ASSERT_EQ(enc.status, 0);
        EXPECT_EQ(StringAt(enc, 0), smk_msg_);
        // Page 0, word 777 / 2 + 1 = 389, 8 words: 16 bytes from byte 778, i.e. flash_[1..16]. A
        // keys-only backup leaves them at the zeros left by InitFlash.
        RawReply fl = Raw(i, VMCSP_CMD_FLASH_READ, {0, 777 / 2 + 1, 8});
        ASSERT_EQ(fl.status, 0);
        Bytes want = with_flash ? Bytes(flash_.begin() + 1, flash_.begin() + 17) : Bytes(16, 0);
        EXPECT_EQ(StringAt(fl, 0), want);
    }
    // The backup file written by MakeBackup.
    std::string path_;
    VmcspRsaPublicKey pub_;
    Bytes flash_, msg_, smk_msg_;
};

// Parameterised on the number of cards in the session.
class VmcspBackupTest : public VmcspBackupBase, public ::testing::WithParamInterface<int> {};

TEST_P(VmcspBackupTest, RoundTripRestoresEveryCard) {
    const int cards = GetParam();
    MakeBackup(cards, VMCSP_BACKUP_ALL);
    Bytes file = ReadFileBytes(path_);
    // One 1024-byte header and at least one 1024-byte block.
    ASSERT_GT(file.size(), 1024u);
    ASSERT_EQ(file.size() % 1024, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(file.data())), "FILE 1.02.0001");
    EXPECT_EQ(Bytes(file.begin() + 16, file.begin() + 20), (Bytes{5, 1, 0, 3}));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(file.data() + 20)), "P3.01.0005");
    // asctime text at offset 32 is 25 characters with its terminator, so it ends before the word
    // at 60.
    std::string when(reinterpret_cast<char*>(file.data() + 32));
    EXPECT_EQ(when.size(), 25u);  // asctime: 24 characters and the line end
    EXPECT_EQ(when.back(), '\n');
    EXPECT_EQ(U32(file, 60), 1024u);
    EXPECT_EQ(U32(file, 64), 2u);                          // kind
    // Counts only the blocks after the header; e.g. a 5120-byte file must hold 4 here.
    EXPECT_EQ(U32(file, 72), file.size() / 1024 - 1);      // block count
    struct stat sb;
    ASSERT_EQ(stat(path_.c_str(), &sb), 0);
    // No permission bits for group or others may be set on the backup file.
    EXPECT_EQ(sb.st_mode & 077, 0u);
    for (const auto& e : std::filesystem::directory_iterator(dir_))
        EXPECT_EQ(e.path().filename().string().find("card.bak.tmp"), std::string::npos);
    // The backup came from the first card only.
    for (const Sent& s : SentCommands(VMCSP_CMD_BACKUP_BLOCK)) EXPECT_EQ(s.card, 0);

    // InitFlash wipes every card, and the key flag of slot 3 being 0 proves the restore starts
    // from empty cards.
    ASSERT_EQ(VMCSP_InitFlash(s_), 0);  // every card loses its keys and flash
    int flag = -1;
    ASSERT_EQ(VMCSP_GetRsaKeyFlag(s_, 3, &flag), 0);
    EXPECT_EQ(flag, 0);
    SetUpManagers(1);
    // Clearing the trace makes the RESTORE_END count below cover only this restore.
    ClearTrace();
    ASSERT_EQ(Restore(true, path_), 0);
    // One restore end per card: the backup was read from card 0 only, yet the restore reaches all
    // of them.
    EXPECT_EQ(SentCommands(VMCSP_CMD_RESTORE_END).size(), static_cast<size_t>(cards));
    for (int i = 0; i < cards; ++i) ExpectRestored(i, true);
}

INSTANTIATE_TEST_SUITE_P(Vmcsp, VmcspBackupTest, ::testing::Values(1, 3));

class VmcspBackup : public VmcspBackupBase {};

// A keys-only backup from two cards, restored with the plain command family, reaches only the
// first card.
TEST_F(VmcspBackup, KeysOnlyBackupAndFirstCardRestore) {
    MakeBackup(2, VMCSP_BACKUP_KEYS);
    ASSERT_EQ(VMCSP_InitFlash(s_), 0);
    SetUpManagers(1);
    ClearTrace();
    ASSERT_EQ(Restore(false, path_), 0);
    for (const char* step : {"x 1 C505", "x 1 C506", "x 1 C507", "x 1 C508"})
        EXPECT_FALSE(TraceHas(step)) << step;
    ExpectRestored(0, false);
    // Card 1 got nothing back, so slot 3 is still empty there.
    EXPECT_EQ(Raw(1, VMCSP_CMD_GET_RSA_PUBLIC, {3}).status, VMRTL_SW_NO_KEY);
}

TEST_F(VmcspBackup, DamagedFilesAreRefused) {
    MakeBackup(1, VMCSP_BACKUP_KEYS);
    const Bytes good = ReadFileBytes(path_);
    std::string bad = dir_ + "/bad.bak";
    struct Case {
        const char* name;
        Bytes (*damage)(Bytes);
        int import_rc;
        int end_rc;
    };
    // Damage cases: a byte of the leading text, a length not a multiple of 1024, one extra byte, a
    // header with no blocks, and a block count of 0x4000 (bytes 72 and 73, little-endian) that
    // does not match the size. All of these fail at import; only the flipped data byte at 1124
    // passes import and is refused by the card at the end.
    const Case cases[] = {
        {"format", [](Bytes b) { b[5] = 'X'; return b; }, VMCSP_ERR_FILE_FORMAT, 0},
        {"truncated", [](Bytes b) { b.resize(b.size() - 10); return b; }, VMCSP_ERR_FILE_FORMAT, 0},
        {"extra", [](Bytes b) { b.push_back(0); return b; }, VMCSP_ERR_FILE_FORMAT, 0},
        {"header only", [](Bytes b) { b.resize(1024); return b; }, VMCSP_ERR_FILE_FORMAT, 0},
        {"block count", [](Bytes b) { b[72] = 0; b[73] = 0x40; return b; }, VMCSP_ERR_FILE_FORMAT, 0},
        {"data flipped", [](Bytes b) { b[1024 + 100] ^= 1; return b; }, 0, VMRTL_SW_RESTORE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(bad, c.damage(good));
        // Each case starts a fresh Ex restore with all five parts, so only the file differs
        // between cases.
        ASSERT_EQ(VMCSP_RestoreCardInfoBeginEx(s_), 0);
        for (int part = 1; part <= 5; ++part)
            ASSERT_EQ(VMCSP_RestoreCardInfoImportSecretKeyPartEx(s_, part), 0);
        EXPECT_EQ(VMCSP_RestoreImportCardInfoEx(s_, bad.c_str()), c.import_rc);
        // The end step runs only when import succeeded; after a failed import no end is sent.
        if (c.import_rc == 0) {
            EXPECT_EQ(VMCSP_RestoreCardInfoEndEx(s_), c.end_rc);
        }
    }
    EXPECT_EQ(VMCSP_RestoreImportCardInfoEx(s_, (dir_ + "/missing").c_str()), VMRTL_ERR_FILE);
    // The card kept its keys through all of it.
    int flag = 0;
    // Flag 1 shows none of the refused restores touched slot 3.
    ASSERT_EQ(VMCSP_GetRsaKeyFlag(s_, 3, &flag), 0);
    EXPECT_EQ(flag, 1);
    // A part missing from the restore: the end is refused.
    ASSERT_EQ(VMCSP_RestoreCardInfoBeginEx(s_), 0);
    ASSERT_EQ(VMCSP_RestoreImportCardInfoEx(s_, path_.c_str()), 0);
    EXPECT_EQ(VMCSP_RestoreCardInfoEndEx(s_), VMRTL_SW_SEQUENCE);
}

TEST_F(VmcspBackup, FailedBackupKeepsTheOldFile) {
    MakeBackup(2, VMCSP_BACKUP_KEYS);
    const Bytes old = ReadFileBytes(path_);
    ASSERT_EQ(VMCSP_BackupCardInfoBegin(s_), 0);
    for (int part = 1; part <= 5; ++part)
        ASSERT_EQ(VMCSP_BackupCardInfoExportSecretKeyPart(s_, part), 0);
    // Makes card 0 answer its BACKUP_END with status 0x9F01, which the library passes back
    // unchanged.
    ASSERT_EQ(VMRTL_SimSetFault(0, VMCSP_CMD_BACKUP_END, 1, 0x9F01), 0);
    EXPECT_EQ(VMCSP_BackupCardInfoEnd(s_, path_.c_str(), VMCSP_BACKUP_ALL), 0x9F01);
    // The failed end left the earlier backup file byte for byte as it was.
    EXPECT_EQ(ReadFileBytes(path_), old);
    for (const auto& e : std::filesystem::directory_iterator(dir_))
        EXPECT_EQ(e.path().filename().string().find("card.bak.tmp"), std::string::npos);
    // Kind 3 and part 6 are outside the accepted ranges and are refused as parameter errors.
    EXPECT_EQ(VMCSP_BackupCardInfoEndEx(s_, path_.c_str(), 3), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_BackupCardInfoExportSecretKeyPartEx(s_, 6), VMCSP_ERR_PARAM);
}

TEST_F(VmcspBackup, BackupNeedsEveryPartOnTheIcCard) {
    Open(1);
    std::string path = dir_ + "/x.bak";
    EXPECT_EQ(VMCSP_BackupCardInfoBeginEx(s_), 0);
    // Before InitICCard there is no IC card, so even part 1 is refused.
    EXPECT_EQ(VMCSP_BackupCardInfoExportSecretKeyPartEx(s_, 1), VMRTL_SW_IC_CARD);  // no IC card
    ASSERT_EQ(VMCSP_InitICCard(s_), 0);
    for (int part = 1; part <= 4; ++part)
        ASSERT_EQ(VMCSP_BackupCardInfoExportSecretKeyPartEx(s_, part), 0);
    // Four parts are not enough: the end is refused and no file appears.
    EXPECT_EQ(VMCSP_BackupCardInfoEndEx(s_, path.c_str(), 1), VMRTL_SW_SEQUENCE);
    EXPECT_FALSE(std::filesystem::exists(path));
    // Copying the IC card keeps the parts readable.
    ASSERT_EQ(VMCSP_BackupICCardBegin(s_), 0);
    ASSERT_EQ(VMCSP_BackupICCardEnd(s_), 0);
    ASSERT_EQ(VMCSP_BackupCardInfoExportSecretKeyPartEx(s_, 5), 0);
    // Kind 1 is accepted once part 5 has also been exported.
    EXPECT_EQ(VMCSP_BackupCardInfoEndEx(s_, path.c_str(), 1), 0);
}

TEST_F(VmcspBackup, OlderGenerationFilesUseTheirOwnCommand) {
    MakeBackup(1, VMCSP_BACKUP_KEYS);
    // The current card refuses a current-generation file sent as an older one.
    ASSERT_EQ(VMCSP_RestoreCardInfoBeginEx(s_), 0);
    // The card itself refuses with VMRTL_SW_PARAM, not the library.
    EXPECT_EQ(VMCSP_RestoreImport03BCardInfo(s_, path_.c_str()), VMRTL_SW_PARAM);
    // A file whose header names the older generation goes with the older command.
    Bytes file = ReadFileBytes(path_);
    // Byte 16 is the first of the four bytes checked in RoundTripRestoresEveryCard; setting it to
    // the older generation value makes the library choose the older block command.
    file[16] = VMCSP_CARD_GENERATION_03B;
    file[68] = 3;  // description: generation
    std::string old = dir_ + "/old.bak";
    WriteFileBytes(old, file);
    ASSERT_EQ(VMCSP_InitFlash(s_), 0);
    SetUpManagers(1);
    ClearTrace();
    // The same Ex sequence as usual; the block command is chosen from the file header, as the two
    // checks below show.
    ASSERT_EQ(Restore(true, old), 0);
    EXPECT_FALSE(SentCommands(VMCSP_CMD_RESTORE_BLOCK_03B).empty());
    EXPECT_TRUE(SentCommands(VMCSP_CMD_RESTORE_BLOCK).empty());
    ExpectRestored(0, false);
}

}  // namespace
}  // namespace vmcsp_test
