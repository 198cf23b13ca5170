// User flash family of vmcsp: 0x1C000 bytes addressed by byte (or by 32-bit unit) in the
// library, on the card in pages of 2048 words with at most 1024 words per command.
#include <string.h>

#include "cardlibs/vmcsp/guard.h"
#include "cardlibs/vmcsp/routing.h"

using namespace vmcsp;

namespace {

// The requested words must stay inside one page and within one command's word limit; unlike the
// byte functions, a request is never split.
bool ValidOnce(int page, int word_offset, int word_count) {
    return page >= 0 && page < VMCSP_FLASH_SIZE / VMCSP_FLASH_PAGE_BYTES && word_offset >= 0 &&
           word_count >= 1 && word_count <= VMCSP_FLASH_MAX_WORDS &&
           word_offset + word_count <= VMCSP_FLASH_PAGE_WORDS;
}

bool ValidRange(long long address, long long len) {
    // Takes long long so the 32-bit wrappers can pass 4 × address without overflowing int.
    return address >= 0 && len >= 1 && address + len <= VMCSP_FLASH_SIZE;
}

int ReadWords(uint32_t card, int page, int offset, int count, uint8_t* out) {
    Command cmd(VMCSP_CMD_FLASH_READ);
    cmd.Word(page);
    cmd.Word(offset);
    cmd.Word(count);
    Reply r;
    int rc = Exchange(card, cmd, r);
    if (rc != 0) return rc;
    // The reply must carry exactly count words; each word's high half lands first in out.
    r.ExactString(out, static_cast<size_t>(count) * 2);
    return r.bad ? VMCSP_ERR_RESPONSE : 0;
}

int WriteWords(uint32_t card, int page, int offset, int count, const uint8_t* data) {
    Command cmd(VMCSP_CMD_FLASH_WRITE);
    cmd.Word(page);
    cmd.Word(offset);
    cmd.Word(count);
    cmd.Bytes(data, static_cast<size_t>(count) * 2);
    return Exchange(card, cmd);
}

// The next piece of the word range [word, last]: stays inside one page and within the
// per-command word limit.
int PieceWords(int word, int last) {
    // With 2048-word pages and 1024 words per command, the words from 2040 up to 3000 give a piece
    // of 8 (the rest of page 0), then from 2048 a piece of 953.
    int in_page = VMCSP_FLASH_PAGE_WORDS - word % VMCSP_FLASH_PAGE_WORDS;
    int n = last - word + 1;
    if (n > in_page) n = in_page;
    if (n > VMCSP_FLASH_MAX_WORDS) n = VMCSP_FLASH_MAX_WORDS;
    return n;
}

// Reads bytes [address, address + len) from one card.
int ReadRange(uint32_t card, int address, uint8_t* out, int len) {
    // Byte b lives in word b / 2; address 3, len 4 (bytes 3 to 6) needs words 1 to 3, i.e. bytes 2
    // to 7.
    int first = address / 2, last = (address + len - 1) / 2;
    uint8_t buf[VMCSP_FLASH_MAX_WORDS * 2];
    for (int word = first; word <= last;) {
        int n = PieceWords(word, last);
        int rc = ReadWords(card, word / VMCSP_FLASH_PAGE_WORDS, word % VMCSP_FLASH_PAGE_WORDS, n, buf);
        if (rc != 0) return rc;
        // Bytes of this piece: [2 * word, 2 * (word + n)), clipped to the range.
        int from = 2 * word < address ? address : 2 * word;
        int to = 2 * (word + n) > address + len ? address + len : 2 * (word + n);
        // In that example from = 3 and to = 7, so 4 bytes are copied from buf + 1, skipping byte
        // 2.
        memcpy(out + (from - address), buf + (from - 2 * word), to - from);
        word += n;
    }
    return 0;
}

// Writes bytes [address, address + len) to one card: an odd start or end first reads the
// word at that end so the neighbouring byte keeps its value.
int WriteRange(uint32_t card, int address, const uint8_t* data, int len) {
    int end = address + len;
    uint8_t head[2] = {0, 0}, tail[2] = {0, 0};
    // Both edge reads come before any write, so a failed read leaves this card's flash untouched.
    if (address % 2) {
        int w = address / 2;
        int rc = ReadWords(card, w / VMCSP_FLASH_PAGE_WORDS, w % VMCSP_FLASH_PAGE_WORDS, 1, head);
        if (rc != 0) return rc;
    }
    if (end % 2) {
        // The last byte written is end - 1, so with an odd end the byte at end shares that word
        // and must keep its value.
        int w = (end - 1) / 2;
        int rc = ReadWords(card, w / VMCSP_FLASH_PAGE_WORDS, w % VMCSP_FLASH_PAGE_WORDS, 1, tail);
        if (rc != 0) return rc;
    }
    int first = address / 2, last = (end - 1) / 2;
    uint8_t buf[VMCSP_FLASH_MAX_WORDS * 2];
    for (int word = first; word <= last;) {
        int n = PieceWords(word, last);
        for (int i = 0; i < 2 * n; ++i) {
            int b = 2 * word + i;
            // address 3, len 2: words 1 and 2 are written as head[0], data[0], data[1], tail[1],
            // keeping bytes 2 and 5.
            buf[i] = b < address ? head[0] : b >= end ? tail[1] : data[b - address];
        }
        int rc = WriteWords(card, word / VMCSP_FLASH_PAGE_WORDS, word % VMCSP_FLASH_PAGE_WORDS, n, buf);
        // A failure mid-range leaves the earlier pieces already written on this card.
        if (rc != 0) return rc;
        word += n;
    }
    return 0;
}

}  // namespace

extern "C" {

VMCSP_EXPORT int VMCSP_UserReadFlashOnce(VMCSP_HANDLE s, int page, int word_offset, int word_count,
                                         unsigned char* out) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        if (!out || !ValidOnce(page, word_offset, word_count)) return VMCSP_ERR_PARAM;
        // Reading from any one card is enough because every write goes to each card in turn.
        return OnIdleCard(
            s, [&](uint32_t card) { return ReadWords(card, page, word_offset, word_count, out); });
    });
}

VMCSP_EXPORT int VMCSP_UserWriteFlashOnce(VMCSP_HANDLE s, int page, int word_offset, int word_count,
                                          const unsigned char* data) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        if (!data || !ValidOnce(page, word_offset, word_count)) return VMCSP_ERR_PARAM;
        // The lock keeps other calls off the cards while all of them are written; the first
        // failing card stops the loop, leaving earlier cards written.
        return UnderPoolLock(s, [&] {
            for (uint32_t i = 0; i < s->CardCount; ++i) {
                int rc = WriteWords(s->Card[i], page, word_offset, word_count, data);
                if (rc != 0) return rc;
            }
            return 0;
        });
    });
}

VMCSP_EXPORT int VMCSP_UserReadFlashByChar(VMCSP_HANDLE s, int address, unsigned char* out,
                                           int len) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        if (!out || !ValidRange(address, len)) return VMCSP_ERR_PARAM;
        return OnIdleCard(s, [&](uint32_t card) { return ReadRange(card, address, out, len); });
    });
}

VMCSP_EXPORT int VMCSP_UserWriteFlashByChar(VMCSP_HANDLE s, int address, const unsigned char* data,
                                            int len) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        if (!data || !ValidRange(address, len)) return VMCSP_ERR_PARAM;
        return UnderPoolLock(s, [&] {
            for (uint32_t i = 0; i < s->CardCount; ++i) {
                // Each card gets its own edge reads, so each keeps its own neighbouring bytes.
                int rc = WriteRange(s->Card[i], address, data, len);
                if (rc != 0) return rc;
            }
            return 0;
        });
    });
}

VMCSP_EXPORT int VMCSP_UserReadFlash(VMCSP_HANDLE s, int address, void* out, int len) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        // Checked in 64 bits before multiplying, so a large address or len is refused instead of
        // overflowing int.
        if (!ValidRange(4LL * address, 4LL * len)) return VMCSP_ERR_PARAM;
        // The byte export repeats the session check and also checks out for null.
        return VMCSP_UserReadFlashByChar(s, address * 4, static_cast<unsigned char*>(out), len * 4);
    });
}

VMCSP_EXPORT int VMCSP_UserWriteFlash(VMCSP_HANDLE s, int address, const void* data, int len) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        if (!ValidRange(4LL * address, 4LL * len)) return VMCSP_ERR_PARAM;
        // Writes go through the byte path, so each card is written under the pool lock.
        return VMCSP_UserWriteFlashByChar(s, address * 4, static_cast<const unsigned char*>(data),
                                          len * 4);
    });
}

}  // extern "C"
