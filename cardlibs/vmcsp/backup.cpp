// Backup and restore family of vmcsp: the card's enciphered card information written to a
// file with a 1024-byte header (temporary name, renamed when complete) and sent back to
// the cards; the secret key parts travel through the IC card in the card's reader.
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cardlibs/vmcsp/guard.h"
#include "cardlibs/vmcsp/routing.h"

using namespace vmcsp;

namespace {

// Stores v little-endian, so 0x12345678 becomes the bytes 78 56 34 12; GetU32 below reads them
// back in the same order.
void PutU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
uint32_t GetU32(const uint8_t* p) {
    return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The description words of the card's block 0.
struct Description {
    // Word 2 is the block count, word 3 the block size, and words 4 and 5 the data length, high
    // half first.
    uint16_t w[VMCSP_BACKUP_DESC_WORDS];
    uint32_t blocks() const { return w[2]; }
    uint32_t blockBytes() const { return w[3]; }
    // Example: w[4] = 1 and w[5] = 16 give 65536 + 16 = 65552.
    uint32_t dataLen() const { return static_cast<uint32_t>(w[4]) << 16 | w[5]; }
    bool Valid() const {
        // Needs from 1 to VMCSP_BACKUP_MAX_BLOCKS blocks, a block size of exactly
        // VMCSP_BACKUP_BLOCK_LEN, and a non-zero data length that fits in the blocks. For example,
        // 3 blocks allow at most 3 * VMCSP_BACKUP_BLOCK_LEN bytes.
        return blocks() >= 1 && blocks() <= VMCSP_BACKUP_MAX_BLOCKS &&
               blockBytes() == VMCSP_BACKUP_BLOCK_LEN && dataLen() >= 1 &&
               dataLen() <= blocks() * VMCSP_BACKUP_BLOCK_LEN;
    }
};

// A command with no parameter or one to the first card under the pool lock.
int FirstCard(VMCSP_HANDLE s, uint16_t code, bool with_param = false, int param = 0) {
    if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
    Command cmd(code);
    if (with_param) cmd.Word(static_cast<uint32_t>(param));
    // Only the card exchange runs under the pool lock; the session check comes before it.
    return UnderPoolLock(s, [&] { return Exchange(s->Card[0], cmd); });
}

// A restore step to every card (all) or to the first card only, under the pool lock.
int RestoreStep(VMCSP_HANDLE s, bool all, uint16_t code, bool with_param = false, int param = 0) {
    if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
    Command cmd(code);
    if (with_param) cmd.Word(static_cast<uint32_t>(param));
    return UnderPoolLock(s, [&] {
        // With all false only card 0 is served. Otherwise the cards go in order and the first
        // failure stops the loop, leaving the earlier cards already stepped.
        uint32_t cards = all ? s->CardCount : 1;
        for (uint32_t i = 0; i < cards; ++i) {
            int rc = Exchange(s->Card[i], cmd);
            if (rc != 0) return rc;
        }
        return 0;
    });
}

int ReadCardVersion(uint32_t card, uint8_t version[4]) {
    Command cmd(VMCSP_CMD_CARD_VERSION);
    Reply r;
    int rc = Exchange(card, cmd, r);
    if (rc != 0) return rc;
    // Any read problem shows up in r.bad, which is turned into VMCSP_ERR_RESPONSE.
    r.ExactString(version, 4);
    return r.bad ? VMCSP_ERR_RESPONSE : 0;
}

int ReadDescription(uint32_t card, int kind, Description* d) {
    Command cmd(VMCSP_CMD_BACKUP_BLOCK);
    cmd.Word(kind);
    // Block 0 of a backup holds the description words rather than data; they are read here before
    // the data blocks, which start at 1.
    cmd.Word(0);
    Reply r;
    int rc = Exchange(card, cmd, r);
    if (rc != 0) return rc;
    for (uint16_t& w : d->w) w = r.Word();
    // A reply that parses but describes an impossible layout is refused the same way as a
    // malformed one.
    return r.bad || !d->Valid() ? VMCSP_ERR_RESPONSE : 0;
}

void BuildHeader(const uint8_t version[4], const Description& d, uint8_t* h) {
    // The header starts zeroed, so the format string needs no NUL of its own and any field left
    // unset stays zero; LoadBackupFile relies on the zero after the format string.
    memset(h, 0, VMCSP_BACKUP_HEADER_LEN);
    memcpy(h + VMCSP_BACKUP_OFF_FORMAT, VMCSP_BACKUP_FORMAT, strlen(VMCSP_BACKUP_FORMAT));
    memcpy(h + VMCSP_BACKUP_OFF_CARD_VERSION, version, 4);
    memcpy(h + VMCSP_BACKUP_OFF_LIB_VERSION, VMCSP_LIBRARY_VERSION, strlen(VMCSP_LIBRARY_VERSION));
    time_t now = time(nullptr);
    struct tm local;
    char text[64] = {0};
    // When the local time cannot be had, the time field stays zero and the backup still goes
    // ahead.
    if (localtime_r(&now, &local) && asctime_r(&local, text))
        memcpy(h + VMCSP_BACKUP_OFF_TIME, text, 26);  // 24 characters, "\n", NUL
    PutU32(h + VMCSP_BACKUP_OFF_BLOCK_SIZE, VMCSP_BACKUP_BLOCK_LEN);
    // Each 16-bit description word takes a 4-byte little-endian slot, so LoadBackupFile must
    // refuse slots above 0xFFFF.
    for (int i = 0; i < VMCSP_BACKUP_DESC_WORDS; ++i)
        PutU32(h + VMCSP_BACKUP_OFF_DESC + 4 * i, d.w[i]);
}

// Writes the backup of the first card to `tmp`; the caller renames or removes it.
int WriteBackup(VMCSP_HANDLE s, const Runtime* rt, const std::string& tmp, int kind) {
    uint32_t card = s->Card[0];
    uint8_t version[4];
    int rc = ReadCardVersion(card, version);
    if (rc != 0) return rc;
    Description d;
    rc = ReadDescription(card, kind, &d);
    if (rc != 0) return rc;
    uint8_t header[VMCSP_BACKUP_HEADER_LEN];
    BuildHeader(version, d, header);
    // wb+ creates or truncates the temporary file and writes the header; each block is then
    // appended with ab+.
    rc = rt->WriteFile(tmp.c_str(), header, sizeof header, "wb+");
    if (rc != 0) return rc;
    uint8_t block[VMCSP_BACKUP_BLOCK_LEN];
    // Blocks run from 1 to the block count, and each is written at full block length whatever the
    // data length says.
    for (uint32_t b = 1; b <= d.blocks(); ++b) {
        Command cmd(VMCSP_CMD_BACKUP_BLOCK);
        cmd.Word(kind);
        cmd.Word(b);
        Reply r;
        rc = Exchange(card, cmd, r);
        if (rc != 0) return rc;
        // Each block reply must fill exactly one block, so the file is always the header plus the
        // block count times the block length.
        r.ExactString(block, sizeof block);
        if (r.bad) return VMCSP_ERR_RESPONSE;
        rc = rt->WriteFile(tmp.c_str(), block, sizeof block, "ab+");
        if (rc != 0) return rc;
    }
    Command end(VMCSP_CMD_BACKUP_END);
    // The end command is sent only once every block is on disk; an earlier error returns without
    // it.
    return Exchange(card, end);
}

int BackupEnd(VMCSP_HANDLE s, const char* path, int kind) {
    if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
    // Only the two backup kinds are accepted, and an empty path is refused.
    if (!path || !*path || (kind != VMCSP_BACKUP_KEYS && kind != VMCSP_BACKUP_ALL))
        return VMCSP_ERR_PARAM;
    const Runtime* rt = Rt();
    if (!rt) return VMCSP_ERR_RUNTIME;
    // The temporary name includes the process id; for example, /d/card.bak in process 4242 becomes
    // /d/card.bak.tmp4242, so two processes never write the same temporary file.
    std::string tmp = std::string(path) + ".tmp" + std::to_string(getpid());
    return UnderPoolLock(s, [&] {
        int rc = WriteBackup(s, rt, tmp, kind);
        // The rename happens only after the whole backup is written, so `path` never holds a
        // partial backup; any failure, the rename included, removes the temporary file.
        if (rc == 0 && rename(tmp.c_str(), path) != 0) rc = VMCSP_ERR_FILE_WRITE;
        if (rc != 0) unlink(tmp.c_str());
        return rc;
    });
}

// Reads and checks a whole backup file: header, description, and exactly the blocks the
// description names.
int LoadBackupFile(const Runtime* rt, const char* path, uint8_t* header, Description* d,
                   std::vector<uint8_t>* blocks) {
    uint32_t got = 0;
    int rc = rt->ReadFile(path, 0, header, VMCSP_BACKUP_HEADER_LEN, &got);
    if (rc != 0) return rc;
    // A file shorter than the header is a format error, not a read error.
    if (got != VMCSP_BACKUP_HEADER_LEN) return VMCSP_ERR_FILE_FORMAT;
    size_t flen = strlen(VMCSP_BACKUP_FORMAT);
    // The format string must match and be followed by a zero byte, and the stored block size must
    // equal VMCSP_BACKUP_BLOCK_LEN, or the file is refused.
    if (memcmp(header + VMCSP_BACKUP_OFF_FORMAT, VMCSP_BACKUP_FORMAT, flen) != 0 ||
        header[VMCSP_BACKUP_OFF_FORMAT + flen] != 0 ||
        GetU32(header + VMCSP_BACKUP_OFF_BLOCK_SIZE) != VMCSP_BACKUP_BLOCK_LEN)
        return VMCSP_ERR_FILE_FORMAT;
    for (int i = 0; i < VMCSP_BACKUP_DESC_WORDS; ++i) {
        uint32_t v = GetU32(header + VMCSP_BACKUP_OFF_DESC + 4 * i);
        // A slot above 0xFFFF cannot have come from a 16-bit card word.
        if (v > 0xFFFF) return VMCSP_ERR_FILE_FORMAT;
        d->w[i] = static_cast<uint16_t>(v);
    }
    if (!d->Valid()) return VMCSP_ERR_FILE_FORMAT;
    size_t total = static_cast<size_t>(d->blocks()) * VMCSP_BACKUP_BLOCK_LEN;
    // One byte more than the blocks is requested, so trailing data shows up as got == total + 1.
    // Example: 2 blocks ask for 2 * L + 1 bytes; a file with exactly 2 * L bytes after the header
    // passes, and one with more does not.
    blocks->assign(total + 1, 0);
    rc = rt->ReadFile(path, VMCSP_BACKUP_HEADER_LEN, blocks->data(), static_cast<uint32_t>(total + 1),
                      &got);
    if (rc != 0) return rc;
    if (got != total) return VMCSP_ERR_FILE_FORMAT;  // truncated, or more than the blocks
    // The extra byte is dropped, leaving exactly the block data.
    blocks->resize(total);
    return 0;
}

int RestoreImport(VMCSP_HANDLE s, const char* path, bool all, int force_code) {
    if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
    if (!path || !*path) return VMCSP_ERR_PARAM;
    const Runtime* rt = Rt();
    if (!rt) return VMCSP_ERR_RUNTIME;
    uint8_t header[VMCSP_BACKUP_HEADER_LEN];
    Description d;
    std::vector<uint8_t> blocks;
    int rc = LoadBackupFile(rt, path, header, &d, &blocks);
    if (rc != 0) return rc;
    // A non-zero force_code picks the restore command. When it is 0, the card version byte stored
    // in the header decides, so a backup taken from a 03B card is restored with
    // VMCSP_CMD_RESTORE_BLOCK_03B.
    uint16_t code = static_cast<uint16_t>(force_code);
    if (!code)
        code = header[VMCSP_BACKUP_OFF_CARD_VERSION] == VMCSP_CARD_GENERATION_03B
                   ? VMCSP_CMD_RESTORE_BLOCK_03B
                   : VMCSP_CMD_RESTORE_BLOCK;
    return UnderPoolLock(s, [&] {
        uint32_t cards = all ? s->CardCount : 1;
        for (uint32_t i = 0; i < cards; ++i) {
            Command first(code);
            // Each card first gets block number 0 carrying the description words, then blocks 1 up
            // to the count, each with its number and its VMCSP_BACKUP_BLOCK_LEN bytes from the
            // file.
            first.Word(0);
            for (uint16_t w : d.w) first.Word(w);
            int e = Exchange(s->Card[i], first);
            for (uint32_t b = 1; e == 0 && b <= d.blocks(); ++b) {
                Command cmd(code);
                cmd.Word(b);
                cmd.Bytes(blocks.data() + (b - 1) * VMCSP_BACKUP_BLOCK_LEN, VMCSP_BACKUP_BLOCK_LEN);
                e = Exchange(s->Card[i], cmd);
            }
            // A failing card stops the restore, and the cards before it have already taken every
            // block.
            if (e != 0) return e;
        }
        return 0;
    });
}

}  // namespace

extern "C" {

VMCSP_EXPORT int VMCSP_BackupCardInfoBeginEx(VMCSP_HANDLE s) {
    return Guard([&] { return FirstCard(s, VMCSP_CMD_BACKUP_BEGIN); });
}

VMCSP_EXPORT int VMCSP_BackupCardInfoExportSecretKeyPartEx(VMCSP_HANDLE s, int part) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        if (part < 1 || part > VMCSP_BACKUP_PARTS) return VMCSP_ERR_PARAM;
        return FirstCard(s, VMCSP_CMD_BACKUP_EXPORT_PART, true, part);
    });
}

VMCSP_EXPORT int VMCSP_BackupCardInfoEndEx(VMCSP_HANDLE s, const char* path, int kind) {
    return Guard([&] { return BackupEnd(s, path, kind); });
}

VMCSP_EXPORT int VMCSP_RestoreCardInfoBeginEx(VMCSP_HANDLE s) {
    return Guard([&] { return RestoreStep(s, true, VMCSP_CMD_RESTORE_BEGIN); });
}

VMCSP_EXPORT int VMCSP_RestoreCardInfoImportSecretKeyPartEx(VMCSP_HANDLE s, int part) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        if (part < 1 || part > VMCSP_BACKUP_PARTS) return VMCSP_ERR_PARAM;
        return RestoreStep(s, true, VMCSP_CMD_RESTORE_IMPORT_PART, true, part);
    });
}

VMCSP_EXPORT int VMCSP_RestoreImportCardInfoEx(VMCSP_HANDLE s, const char* path) {
    return Guard([&] { return RestoreImport(s, path, true, 0); });
}

VMCSP_EXPORT int VMCSP_RestoreImport03BCardInfo(VMCSP_HANDLE s, const char* path) {
    return Guard([&] { return RestoreImport(s, path, true, VMCSP_CMD_RESTORE_BLOCK_03B); });
}

VMCSP_EXPORT int VMCSP_RestoreCardInfoEndEx(VMCSP_HANDLE s) {
    return Guard([&] { return RestoreStep(s, true, VMCSP_CMD_RESTORE_END); });
}

// Backup already runs on the first card: the names without "Ex" share the entries.
VMCSP_EXPORT int VMCSP_BackupCardInfoBegin(VMCSP_HANDLE)
    __attribute__((alias("VMCSP_BackupCardInfoBeginEx")));
VMCSP_EXPORT int VMCSP_BackupCardInfoExportSecretKeyPart(VMCSP_HANDLE, int)
    __attribute__((alias("VMCSP_BackupCardInfoExportSecretKeyPartEx")));
VMCSP_EXPORT int VMCSP_BackupCardInfoEnd(VMCSP_HANDLE, const char*, int)
    __attribute__((alias("VMCSP_BackupCardInfoEndEx")));

// Restore on the first card only.
VMCSP_EXPORT int VMCSP_RestoreCardInfoBegin(VMCSP_HANDLE s) {
    // These non-Ex restore calls pass all = false, so only card 0 is stepped, while the Ex
    // versions reach every card.
    return Guard([&] { return RestoreStep(s, false, VMCSP_CMD_RESTORE_BEGIN); });
}

VMCSP_EXPORT int VMCSP_RestoreCardInfoImportSecretKeyPart(VMCSP_HANDLE s, int part) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        if (part < 1 || part > VMCSP_BACKUP_PARTS) return VMCSP_ERR_PARAM;
        return RestoreStep(s, false, VMCSP_CMD_RESTORE_IMPORT_PART, true, part);
    });
}

VMCSP_EXPORT int VMCSP_RestoreImportCardInfo(VMCSP_HANDLE s, const char* path) {
    // Runs the same file checks and command choice as the Ex form, but only card 0 receives the
    // blocks.
    return Guard([&] { return RestoreImport(s, path, false, 0); });
}

VMCSP_EXPORT int VMCSP_RestoreCardInfoEnd(VMCSP_HANDLE s) {
    return Guard([&] { return RestoreStep(s, false, VMCSP_CMD_RESTORE_END); });
}

VMCSP_EXPORT int VMCSP_InitICCard(VMCSP_HANDLE s) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        Command cmd(VMCSP_CMD_IC_INIT);
        return ToOneCard(s, cmd);
    });
}

VMCSP_EXPORT int VMCSP_BackupICCardBegin(VMCSP_HANDLE s) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        Command cmd(VMCSP_CMD_IC_BACKUP_BEGIN);
        return ToOneCard(s, cmd);
    });
}

VMCSP_EXPORT int VMCSP_BackupICCardEnd(VMCSP_HANDLE s) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        Command cmd(VMCSP_CMD_IC_BACKUP_END);
        return ToOneCard(s, cmd);
    });
}

}  // extern "C"
