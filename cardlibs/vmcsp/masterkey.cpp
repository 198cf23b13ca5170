// Master-key family of vmcsp (system master key set on every card through the first card,
// device master key, messages under the current and old system master key) and the card's
// true random data.
#include <string.h>

#include "cardlibs/vmcsp/guard.h"
#include "cardlibs/vmcsp/routing.h"

using namespace vmcsp;

namespace {

// Bytes per data command: twice the word limit, 2000 when the limit is 1000 words.
constexpr int kChunkBytes = VMCSP_MAX_DATA_WORDS * 2;

int SystemKeyStep(VMCSP_HANDLE s, int mode) {
    if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
    Command cmd(VMCSP_CMD_SET_SYSTEM_KEY);
    // mode selects the begin or the end step; the same command code carries the components in
    // between.
    cmd.Word(mode);
    return ToAllCards(s, cmd);
}

// A message under a system master key, in commands of at most 2000 bytes.
int Message(VMCSP_HANDLE s, uint16_t code, const unsigned char* in, int len, unsigned char* out,
            int* out_len) {
    if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
    // Only whole 16-byte blocks are accepted, and a 2000-byte chunk is itself 125 blocks, so every
    // piece stays a multiple of 16.
    if (!in || !out || !out_len || len <= 0 || len % 16 != 0) return VMCSP_ERR_PARAM;
    int rc = OnIdleCard(s, [&](uint32_t card) {
        for (int done = 0; done < len;) {
            // len 4800 goes out as 2000, 2000 and 800 bytes, all on the same card.
            int piece = len - done < kChunkBytes ? len - done : kChunkBytes;
            Command cmd(code);
            cmd.Word(piece / 2);
            cmd.Bytes(in + done, piece);
            Reply r;
            int e = Exchange(card, cmd, r);
            if (e != 0) return e;
            size_t got = 0;
            // cap is the piece size, so an answer can never write past this piece of out, and it
            // must be exactly as long as the piece.
            r.ByteString(out + done, static_cast<size_t>(piece), &got);
            if (r.bad || got != static_cast<size_t>(piece)) return VMCSP_ERR_RESPONSE;
            done += piece;
        }
        return 0;
    });
    // On failure earlier pieces may already be in out, but *out_len is left unchanged.
    if (rc == 0) *out_len = len;
    return rc;
}

}  // namespace

extern "C" {

VMCSP_EXPORT int VMCSP_SetSystemMasterKeyBegin(VMCSP_HANDLE s) {
    return Guard([&] { return SystemKeyStep(s, VMCSP_SMK_BEGIN); });
}

VMCSP_EXPORT int VMCSP_SetSystemMasterKey(VMCSP_HANDLE s, const unsigned char* component, int len) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        // len 0 sends a component with no bytes and allows a null pointer; any other length must
        // be the full key length.
        if (len != 0 && (len != VMCSP_SYSTEM_KEY_LEN || !component)) return VMCSP_ERR_PARAM;
        return UnderPoolLock(s, [&] {
            Command cmd(VMCSP_CMD_SET_SYSTEM_KEY);
            cmd.Word(VMCSP_SMK_COMPONENT);
            cmd.Word(len);
            if (len) cmd.Bytes(component, len);
            // Only the first card receives the component; the copy step then spreads the result to
            // the others while the same lock is held.
            int rc = Exchange(s->Card[0], cmd);
            if (rc != 0) return rc;
            return CopyFromFirstCard(s, VMCSP_SYNC_SYSTEM_KEY, 0, nullptr);
        });
    });
}

VMCSP_EXPORT int VMCSP_SetSystemMasterKeyEnd(VMCSP_HANDLE s) {
    return Guard([&] { return SystemKeyStep(s, VMCSP_SMK_END); });
}

VMCSP_EXPORT int VMCSP_SetDeviceMasterKey(VMCSP_HANDLE s, const unsigned char* key, int len) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        if (!key || len < 1 || len > VMCSP_MAX_DEVICE_KEY + 1) return VMCSP_ERR_PARAM;
        // One byte over the limit is accepted and cut to the limit; longer keys are refused.
        if (len == VMCSP_MAX_DEVICE_KEY + 1)
            len = VMCSP_MAX_DEVICE_KEY;  // 64 bytes: the card takes 63
        Command cmd(VMCSP_CMD_SET_DEVICE_KEY);
        cmd.Word(len);
        cmd.Bytes(key, len);
        return ToAllCards(s, cmd);
    });
}

VMCSP_EXPORT int VMCSP_EncMsgSystemMasterKeyCur(VMCSP_MSG_ARGS) {
    return Guard([&] { return Message(s, VMCSP_CMD_SMK_ENC_CUR, in, len, out, out_len); });
}
VMCSP_EXPORT int VMCSP_DecMsgSystemMasterKeyCur(VMCSP_MSG_ARGS) {
    return Guard([&] { return Message(s, VMCSP_CMD_SMK_DEC_CUR, in, len, out, out_len); });
}
VMCSP_EXPORT int VMCSP_EncMsgSystemMasterKeyOld(VMCSP_MSG_ARGS) {
    return Guard([&] { return Message(s, VMCSP_CMD_SMK_ENC_OLD, in, len, out, out_len); });
}
VMCSP_EXPORT int VMCSP_DecMsgSystemMasterKeyOld(VMCSP_MSG_ARGS) {
    return Guard([&] { return Message(s, VMCSP_CMD_SMK_DEC_OLD, in, len, out, out_len); });
}

VMCSP_EXPORT int VMCSP_EncMsgSystemMasterKeyNew(VMCSP_MSG_ARGS) {
    return Guard([&] {
        (void)s;
        (void)in;
        (void)len;
        (void)out;
        if (out_len) *out_len = 0;
        // No card command is sent; the output length is zeroed when a pointer is given.
        return VMCSP_ERR_UNSUPPORTED;
    });
}
// The same entry point under a second exported name, so both directions answer
// VMCSP_ERR_UNSUPPORTED.
VMCSP_EXPORT int VMCSP_DecMsgSystemMasterKeyNew(VMCSP_MSG_ARGS)
    __attribute__((alias("VMCSP_EncMsgSystemMasterKeyNew")));

// Random data in commands of 1000 words, then one of (len / 2 mod 1000) + 1 words for the rest.
VMCSP_EXPORT int VMCSP_GenerateTrueRandData(VMCSP_HANDLE s, int len, unsigned char* out) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        if (len <= 0 || !out) return VMCSP_ERR_PARAM;
        return OnIdleCard(s, [&](uint32_t card) {
            // full counts whole chunks; the loop runs full + 1 times, the last asking for (len /
            // 2) mod 1000 + 1 words and keeping need bytes.
            int full = len / kChunkBytes;
            for (int i = 0; i <= full; ++i) {
                // len 2500: 1000 words (keep 2000), then 251 words (keep 500); len 5: 3 words, 6
                // bytes received, 5 kept; len 2000: a final 1 word is received and none kept.
                int words = i < full ? VMCSP_MAX_DATA_WORDS : (len / 2) % VMCSP_MAX_DATA_WORDS + 1;
                int need = i < full ? kChunkBytes : len - full * kChunkBytes;
                Command cmd(VMCSP_CMD_RANDOM);
                cmd.Word(words);
                Reply r;
                int e = Exchange(card, cmd, r);
                if (e != 0) return e;
                uint8_t buf[kChunkBytes + 2];
                size_t got = 0;
                r.ByteString(buf, sizeof buf, &got);
                if (r.bad || got != static_cast<size_t>(words) * 2) return VMCSP_ERR_RESPONSE;
                // need never exceeds the bytes received for this command, so only bytes the card
                // sent are copied.
                memcpy(out + static_cast<size_t>(i) * kChunkBytes, buf, need);
            }
            return 0;
        });
    });
}

}  // extern "C"
