// SJY1 card library exports: the cards' session-key cipher, the application and SJY
// master keys, and the backup and restore of the cards' keys.
#include <string.h>

#include <openssl/crypto.h>

#include "cardlibs/krcsp/krcsp.h"
#include "cardlibs/krcsp/krcsp_internal.h"

using namespace krcsp;

namespace {

constexpr size_t kMaxAppTransport = 4096;  // words of the master keys in transport form

// Bit 1 of the first status word is the manager permission that the checks below test.
bool Permission(const uint16_t st[2]) {
    return st[0] & 0x0002;
}

// Returns 0 when the fetched status grants permission. It returns 1 when the status fetch fails,
// or with KR_NO_PERMISSION set when the bit is missing.
int NeedPermission(CardSet* cs) {
    uint16_t st[2];
    if (FetchStatus(cs, st) != 0) return 1;
    return Permission(st) ? 0 : Fail(KR_NO_PERMISSION);
}

// Holds key material. The destructor cleanses the words on every return path, early failures
// included.
struct Wiped {
    std::vector<uint16_t> v;
    ~Wiped() {
        if (!v.empty()) OPENSSL_cleanse(v.data(), v.size() * 2);
    }
};

// Only algorithm 1 with a 128-bit key is accepted. The algorithm is checked first, so a pair where
// both are wrong reports KR_ALGORITHM.
int CheckSessionAlgorithm(int algorithm, int bits) {
    if (algorithm != 1) return Fail(KR_ALGORITHM);
    if (bits != 128) return Fail(KR_KEY_LENGTH);
    return 0;
}

// Each 8-byte block is one exchange on the same card.
int SessionCipher(KRCSP_CONTEXT ctx, int algorithm, int bits, const unsigned char* key,
                  const unsigned char* in, int len, unsigned char* out, int* out_len,
                  uint16_t instr) {
    CardSet* cs = Context(ctx);
    if (!cs) return 1;
    if (CheckSessionAlgorithm(algorithm, bits) != 0) return 1;
    // len must be a multiple of 8 below kMaxSessionData. A len of 0 makes no exchange, and 24
    // makes three.
    if (len < 0 || len % 8 != 0 || len >= kMaxSessionData) return Fail(KR_DATA_LENGTH);
    if (!key || (len > 0 && (!in || !out))) return Fail(KR_DATA_LENGTH);
    int card = 0;
    // One card is acquired for the whole call, so every block of a message goes through the same
    // card.
    if (Acquire(cs, kOrdinary, &card) != 0) return 1;
    int rc = 0;
    Wiped cmd, rsp;
    // Each block sends the 16-byte key with 8 input bytes, and its 4-word reply becomes 8 output
    // bytes at the same offset. A failure stops the loop, and blocks already done stay written in
    // out.
    for (int off = 0; off < len && rc == 0; off += 8) {
        cmd.v = Command(instr);
        cmd.v.reserve(14);  // the key goes in once, with no stale copy left behind
        AppendBytes(&cmd.v, key, 16);
        AppendBytes(&cmd.v, in + off, 8);
        Seal(&cmd.v);
        rc = Exchange(&cs->cards[card - 1], cmd.v, &rsp.v, 4);
        if (rc == 0 && rsp.v.size() != 4) rc = Fail(KR_DEVICE_READ);
        if (rc == 0) WordsToBytes(rsp.v, out + off, 8);
    }
    // The card is released whether or not the loop failed, and *out_len is set only on success.
    Release(cs, card, kOrdinary);
    if (rc == 0 && out_len) *out_len = len;
    return rc;
}

// One card enciphers or deciphers `len` bytes under a master key; the reply has the
// input's length.
int MasterCipher(KRCSP_CONTEXT ctx, uint16_t instr, const unsigned char* data, int len,
                 unsigned char* out, bool whole_blocks) {
    CardSet* cs = Context(ctx);
    if (!cs) return 1;
    // With whole_blocks (the application master key calls) len must be a multiple of 8; otherwise
    // (the SJY translation) an even length is enough. For example, 24 bytes are sent and 12 reply
    // words are expected.
    bool bad_len = whole_blocks ? (len % 8 != 0) : (len % 2 != 0);
    if (len <= 0 || bad_len || len > kMaxCardData || !data || !out) return Fail(KR_DATA_LENGTH);
    Wiped cmd, rsp;
    cmd.v = Command(instr);
    AppendBytes(&cmd.v, data, static_cast<size_t>(len));
    Seal(&cmd.v);
    size_t words = static_cast<size_t>(len) / 2;
    if (OneCard(cs, cmd.v, &rsp.v, words) != 0) return 1;
    // A reply of any other length is refused, so out is written only from a complete answer.
    if (rsp.v.size() != words) return Fail(KR_DEVICE_READ);
    WordsToBytes(rsp.v, out, static_cast<size_t>(len));
    return 0;
}

}  // namespace

extern "C" {

// The algorithm and size are checked as for the session cipher. The 8-word reply fills all 16
// bytes of key and is cleansed on return.
int KRCSP_GenerateSessionKey(KRCSP_CONTEXT ctx, int algorithm, int bits, unsigned char key[16]) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        if (!cs) return 1;
        if (CheckSessionAlgorithm(algorithm, bits) != 0) return 1;
        if (!key) return Fail(KR_DATA_LENGTH);
        Wiped rsp;
        if (OneCard(cs, Command(I_SESSION_KEY), &rsp.v, 8) != 0) return 1;
        if (rsp.v.size() != 8) return Fail(KR_DEVICE_READ);
        WordsToBytes(rsp.v, key, 16);
        return 0;
    });
}

int KRCSP_SessionKeyEncry(KRCSP_CONTEXT ctx, int algorithm, int bits, const unsigned char key[16],
                          const unsigned char* in, int len, unsigned char* out, int* out_len) {
    return Guard([&] {
        return SessionCipher(ctx, algorithm, bits, key, in, len, out, out_len, I_SESSION_ENC);
    });
}

int KRCSP_SessionKeyDecry(KRCSP_CONTEXT ctx, int algorithm, int bits, const unsigned char key[16],
                          const unsigned char* in, int len, unsigned char* out, int* out_len) {
    return Guard([&] {
        return SessionCipher(ctx, algorithm, bits, key, in, len, out, out_len, I_SESSION_DEC);
    });
}

// The Enc variants write the result back over data; the Dec variants write to out. The input is
// copied into the command before any output is written.
int KRCSP_EncMsgAppMasterKeyCur(KRCSP_CONTEXT ctx, unsigned char* data, int len) {
    return Guard([&] { return MasterCipher(ctx, I_APP_ENC_CUR, data, len, data, true); });
}
int KRCSP_DecMsgAppMasterKeyCur(KRCSP_CONTEXT ctx, const unsigned char* data, int len,
                                unsigned char* out) {
    return Guard([&] { return MasterCipher(ctx, I_APP_DEC_CUR, data, len, out, true); });
}
int KRCSP_EncMsgAppMasterKeyNew(KRCSP_CONTEXT ctx, unsigned char* data, int len) {
    return Guard([&] { return MasterCipher(ctx, I_APP_ENC_NEW, data, len, data, true); });
}
int KRCSP_DecMsgAppMasterKeyNew(KRCSP_CONTEXT ctx, const unsigned char* data, int len,
                                unsigned char* out) {
    return Guard([&] { return MasterCipher(ctx, I_APP_DEC_NEW, data, len, out, true); });
}
int KRCSP_EncMsgAppMasterKeyOld(KRCSP_CONTEXT ctx, unsigned char* data, int len) {
    return Guard([&] { return MasterCipher(ctx, I_APP_ENC_OLD, data, len, data, true); });
}
int KRCSP_DecMsgAppMasterKeyOld(KRCSP_CONTEXT ctx, const unsigned char* data, int len,
                                unsigned char* out) {
    return Guard([&] { return MasterCipher(ctx, I_APP_DEC_OLD, data, len, out, true); });
}

// Manager permission is read from the status before the begin command goes to every card.
int KRCSP_SetAppMasterKeyBegin(KRCSP_CONTEXT ctx) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        if (!cs) return 1;
        if (NeedPermission(cs) != 0) return 1;
        return EveryCard(cs, Command(I_APP_BEGIN));
    });
}

// Card 1 makes the new keys and hands them out in transport form to the other cards.
int KRCSP_SetAppMasterKeyEnd(KRCSP_CONTEXT ctx) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        if (!cs) return 1;
        Wiped keys;
        // Card 1 runs the make and export commands in one OnCard call. Its reply, up to
        // kMaxAppTransport words, is the transport form passed unchanged into the import command.
        if (OnCard(cs, 1, {Command(I_APP_MAKE), Command(I_APP_EXPORT)}, &keys.v,
                   kMaxAppTransport) != 0)
            return 1;
        Wiped cmd;
        cmd.v = Command(I_APP_IMPORT);
        cmd.v.insert(cmd.v.end(), keys.v.begin(), keys.v.end());
        Seal(&cmd.v);
        // Cards 2 to n import in turn, and the first failure returns 1 before the later cards get
        // the keys. With a single card, nothing is imported.
        for (int card = 2; card <= cs->n; ++card)
            if (OnCard(cs, card, {cmd.v}) != 0) return 1;
        return 0;
    });
}

int KRCSP_SetSjyMasterKeyBegin(KRCSP_CONTEXT ctx) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        if (!cs) return 1;
        if (NeedPermission(cs) != 0) return 1;
        return EveryCard(cs, Command(I_SJY_BEGIN));
    });
}

int KRCSP_InputSjyMasterKeyPart(KRCSP_CONTEXT ctx, const unsigned char part[8]) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        if (!cs) return 1;
        // The 8-byte part is sealed into one command that every card receives.
        if (!part) return Fail(KR_DATA_LENGTH);
        Wiped cmd;
        cmd.v = Command(I_SJY_PART);
        AppendBytes(&cmd.v, part, 8);
        Seal(&cmd.v);
        return EveryCard(cs, cmd.v);
    });
}

int KRCSP_TranslateSjyMasterKey(KRCSP_CONTEXT ctx, unsigned char* data, int len) {
    // Translates in place; len need only be even, not a multiple of 8.
    return Guard([&] { return MasterCipher(ctx, I_SJY_TRANSLATE, data, len, data, false); });
}

int KRCSP_SetSjyMasterKeyEnd(KRCSP_CONTEXT ctx) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        return cs ? EveryCard(cs, Command(I_SJY_END)) : 1;
    });
}

int KRCSP_BackupKey(KRCSP_CONTEXT ctx, unsigned char* out, int* len) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        if (!cs) return 1;
        if (!out || !len) return Fail(KR_DATA_LENGTH);
        if (NeedPermission(cs) != 0) return 1;
        // A positive *len is the room in out; zero or less gives none, and out must
        // then hold the largest backup a card returns.
        size_t cap = static_cast<size_t>(*len > 0 && *len < kMaxBackup ? *len : kMaxBackup);
        Wiped rsp;
        if (OneCard(cs, Command(I_BACKUP), &rsp.v, cap / 2) != 0) return 1;
        // The whole reply is copied, and *len is replaced by the number of bytes actually written.
        WordsToBytes(rsp.v, out, rsp.v.size() * 2);
        *len = static_cast<int>(rsp.v.size() * 2);
        return 0;
    });
}

int KRCSP_RestoreKeyBegin(KRCSP_CONTEXT ctx) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        return cs ? EveryCard(cs, Command(I_RESTORE_BEGIN)) : 1;
    });
}

int KRCSP_InputBackupPassword(KRCSP_CONTEXT ctx) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        return cs ? EveryCard(cs, Command(I_RESTORE_PASSWORD)) : 1;
    });
}

int KRCSP_RestoreKeyEnd(KRCSP_CONTEXT ctx, const unsigned char* data, int len) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        if (!cs) return 1;
        // data must be a non-empty, even length up to kMaxCardData.
        if (!data || len <= 0 || len % 2 != 0 || len > kMaxCardData) return Fail(KR_DATA_LENGTH);
        Wiped cmd;
        cmd.v = Command(I_RESTORE_DATA);
        AppendBytes(&cmd.v, data, static_cast<size_t>(len));
        Seal(&cmd.v);
        // EveryCardSeq is given the end command first and the sealed backup data second.
        return EveryCardSeq(cs, {Command(I_RESTORE_END), cmd.v});
    });
}

}  // extern "C"
