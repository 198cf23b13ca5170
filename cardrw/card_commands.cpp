// Card commands in the ISO 7816-4 form and the chunked binary transfers built on them.
#include <string.h>

#include "cardrw/cardrw.h"
#include "cardrw/cardrw_types.h"
#include "cardrw/reader_internal.h"

namespace cardrw {
namespace {

// Five header bytes plus this many data bytes exactly fill the kMaxInf-byte command buffer in
// WriteCmd, so a write held to this limit cannot overrun it.
constexpr int kNoLimit = kMaxInf - 5;  // data bytes after a five-byte header

// Keeps only the low byte, so callers pass offsets and lengths unmasked: B(0x1234) is 0x34, and an
// le of 256 goes out as 0x00.
unsigned char B(int v) { return static_cast<unsigned char>(v & 0xFF); }

// Command with header {cla, ins, p1, p2, le} and no data; reply data up to `cap` bytes.
int ReadCmd(int port, int cla, int ins, int p1, int p2, int le, unsigned char* buf, int cap) {
    const unsigned char cmd[] = {B(cla), B(ins), B(p1), B(p2), B(le)};
    int n;
    // A null buffer is given capacity 0, so the reply data is dropped; the reply length left in n
    // is not passed back, only the status word.
    return CardCommand(port, cmd, sizeof cmd, buf, buf ? cap : 0, &n);
}

// Command with header {cla, ins, p1, p2, lc} and lc data bytes (lc <= limit); reply discarded.
int WriteCmd(int port, int cla, int ins, int p1, int p2, int lc, const unsigned char* data,
             int limit) {
    // Checked before anything is copied, since lc sizes the memcpy into cmd; bad arguments send
    // nothing to the card.
    if (lc < 0 || lc > limit || (lc > 0 && !data)) return kSwBadArgs;
    unsigned char cmd[kMaxInf];
    const unsigned char head[] = {B(cla), B(ins), B(p1), B(p2), B(lc)};
    memcpy(cmd, head, 5);
    if (lc > 0) memcpy(cmd + 5, data, lc);
    int n;
    // Only the header and the lc data bytes are sent: lc 3 gives an 8-byte command.
    return CardCommand(port, cmd, 5 + lc, nullptr, 0, &n);
}

// One row per chunked transfer: the command's class and instruction, the data limit
// of a write, and how far the caller's buffer advances per chunk (in chunk sizes).
struct ChunkKind {
    // Resolved by ClaOf when each command is sent, not when the table is built.
    int cla;  // -1 = the class byte set by ICC_set_CLA
    int ins;
    // 0 in the read rows, where WriteCmd never sees it.
    int write_limit;
    // 2 only in kReadBinP, whose chunks may each take twice the chunk size, so its caller's buffer
    // needs 2 x count bytes.
    int stride;
};
constexpr ChunkKind kReadBin = {-1, 0xB0, 0, 1}, kWriteBin = {-1, 0xD0, kNoLimit, 1},
                    kReadBinS = {0x20, 0xB0, 0, 1}, kWriteBinS = {0x20, 0xD0, kMaxWriteSP, 1},
                    kReadBinP = {0x80, 0xB0, 0, 2}, kWriteBinP = {0x80, 0xD0, kMaxWriteSP, 1},
                    kReadBit = {0x10, 0xB0, 0, 1}, kWriteBit = {0x10, 0xD0, kNoLimit, 1};

// Called once per chunk, so every chunk uses the class that ICC_set_CLA holds at that moment.
int ClaOf(const ChunkKind& k) { return k.cla < 0 ? CurrentCla() : k.cla; }

// Reads `count` bytes in chunks of at most 32. A chunk's reply is stored at the buffer
// position and may fill at most `stride` chunk sizes, so a card that answers with more
// data than asked cannot write past what the caller provided.
int ChunkedRead(int port, const ChunkKind& k, int offset, int count, unsigned char* buf) {
    if (count <= 0) return count;
    unsigned char* at = buf;
    while (count > 0) {
        int chunk = count < kChunk ? count : kChunk;
        // The offset is split into P1 (high byte) and P2 (low byte). Example: offset 0x00F0, count
        // 70 sends chunks of 32, 32 and 6 at P1/P2 00/F0, 01/10 and 01/30.
        int sw = ReadCmd(port, ClaOf(k), k.ins, offset >> 8, offset, chunk, at, k.stride * chunk);
        if (sw != kSwOk) return sw;
        // The offset wraps at 0x10000: 0xFFF0 plus 32 continues at 0x0010.
        offset = (offset + chunk) & 0xFFFF;
        at += k.stride * chunk;
        count -= chunk;
    }
    return kSwOk;
}

// A failing chunk stops the transfer and returns its status word; the chunks before it have
// already been sent to the card.
int ChunkedWrite(int port, const ChunkKind& k, int offset, int count, const unsigned char* buf) {
    if (count <= 0) return count;
    const unsigned char* at = buf;
    while (count > 0) {
        int chunk = count < kChunk ? count : kChunk;
        // A chunk longer than the row's write_limit is refused by WriteCmd with kSwBadArgs before
        // it reaches the card.
        int sw = WriteCmd(port, ClaOf(k), k.ins, offset >> 8, offset, chunk, at, k.write_limit);
        if (sw != kSwOk) return sw;
        offset = (offset + chunk) & 0xFFFF;
        at += k.stride * chunk;
        count -= chunk;
    }
    return kSwOk;
}

}  // namespace
}  // namespace cardrw

using namespace cardrw;

extern "C" CARDRW_EXPORT int ICC_select_file(int port, int fid) {
    // The two data bytes are the file identifier, high byte first: fid 0x3F00 is sent as 3F 00.
    const unsigned char cmd[] = {CurrentCla(), 0xA4, 0x00, 0x00, 0x02, B(fid >> 8), B(fid)};
    int n;
    return CardCommand(port, cmd, sizeof cmd, nullptr, 0, &n);
}

extern "C" CARDRW_EXPORT int ICC_read_binary(int port, int p1, int p2, int le, unsigned char* buf) {
    // The capacity does not follow le: the buffer must hold kMaxInf - 2 bytes, since the reply may
    // be longer than asked.
    return ReadCmd(port, CurrentCla(), 0xB0, p1, p2, le, buf, kMaxInf - 2);
}

extern "C" CARDRW_EXPORT int ICC_write_binary(int port, int p1, int p2, int lc,
                                              const unsigned char* data) {
    return WriteCmd(port, CurrentCla(), 0xD0, p1, p2, lc, data, kNoLimit);
}

extern "C" CARDRW_EXPORT int ICC_read_record(int port, int p1, int p2, int le, unsigned char* buf) {
    return ReadCmd(port, CurrentCla(), 0xB2, p1, p2, le, buf, kMaxInf - 2);
}

extern "C" CARDRW_EXPORT int ICC_write_record(int port, int p1, int p2, int lc,
                                              const unsigned char* data) {
    return WriteCmd(port, CurrentCla(), 0xD2, p1, p2, lc, data, kNoLimit);
}

extern "C" CARDRW_EXPORT int ICC_external_auth(int port, int p2, unsigned char* data) {
    // 5 header bytes plus 8 data bytes; data must hold 8 bytes and is also the reply buffer, so
    // the card's answer replaces them.
    unsigned char cmd[13] = {CurrentCla(), 0x82, 0x00, B(p2), 0x08};
    memcpy(cmd + 5, data, 8);
    int n;
    return CardCommand(port, cmd, sizeof cmd, data, 8, &n);
}

extern "C" CARDRW_EXPORT int ICC_internal_auth(int port, int p2, const unsigned char* data, int le,
                                               unsigned char* buf) {
    // 5 header bytes, 8 data bytes and Le in the last byte.
    unsigned char cmd[14] = {CurrentCla(), 0x88, 0x00, B(p2), 0x08};
    memcpy(cmd + 5, data, 8);
    cmd[13] = B(le);
    int n;
    // With a null buf the reply data is dropped; otherwise buf must hold kMaxInf - 2 bytes.
    return CardCommand(port, cmd, sizeof cmd, buf, buf ? kMaxInf - 2 : 0, &n);
}

extern "C" CARDRW_EXPORT int ICC_get_challenge(int port, int le, unsigned char* buf) {
    return ReadCmd(port, CurrentCla(), 0x84, 0x00, 0x00, le, buf, kMaxInf - 2);
}

extern "C" CARDRW_EXPORT int ICC_get_response(int port, int le, unsigned char* buf) {
    return ReadCmd(port, CurrentCla(), 0xC0, 0x00, 0x00, le, buf, kMaxInf - 2);
}

extern "C" CARDRW_EXPORT int ICC_verify(int port, int n, const unsigned char* pin) {
    return WriteCmd(port, CurrentCla(), 0x20, 0x00, 0x00, n, pin, kMaxVerifyPin);
}

extern "C" CARDRW_EXPORT int ICC_change_pin(int port, int n, const unsigned char* oldpin,
                                            const unsigned char* newpin) {
    // Checked before the copies because data holds at most two PINs of kMaxChangePin bytes.
    if (n < 0 || n > kMaxChangePin || (n > 0 && (!oldpin || !newpin))) return kSwBadArgs;
    unsigned char data[1 + 2 * kMaxChangePin];
    // The data field is n, the old PIN, then the new PIN: n 4 gives Lc 9.
    data[0] = B(n);
    if (n > 0) {
        memcpy(data + 1, oldpin, n);
        memcpy(data + 1 + n, newpin, n);
    }
    return WriteCmd(port, CurrentCla(), 0x24, 0x00, 0x00, 2 * n + 1, data, 2 * kMaxChangePin + 1);
}

extern "C" CARDRW_EXPORT int ICC_send_key(int port, int n, const unsigned char* key) {
    // Class 0x80 and P1 0x01 are fixed, so ICC_set_CLA has no effect here.
    return WriteCmd(port, 0x80, 0xF4, 0x01, 0x00, n, key, kMaxSendKey);
}

extern "C" CARDRW_EXPORT int ICC_read_binary_s(int port, int p1, int p2, int le,
                                               unsigned char* buf) {
    // Class 0x20 is fixed here and in ICC_write_binary_s, whatever ICC_set_CLA holds.
    return ReadCmd(port, 0x20, 0xB0, p1, p2, le, buf, kMaxInf - 2);
}

extern "C" CARDRW_EXPORT int ICC_write_binary_s(int port, int p1, int p2, int lc,
                                                const unsigned char* data) {
    // Held to kMaxWriteSP rather than kNoLimit, like ICC_write_binary_p.
    return WriteCmd(port, 0x20, 0xD0, p1, p2, lc, data, kMaxWriteSP);
}

extern "C" CARDRW_EXPORT int ICC_read_binary_p(int port, int p1, int p2, int le,
                                               unsigned char* buf) {
    return ReadCmd(port, 0x80, 0xB0, p1, p2, le, buf, kMaxInf - 2);
}

extern "C" CARDRW_EXPORT int ICC_write_binary_p(int port, int p1, int p2, int lc,
                                                const unsigned char* data) {
    return WriteCmd(port, 0x80, 0xD0, p1, p2, lc, data, kMaxWriteSP);
}

extern "C" CARDRW_EXPORT int ICC_erase_bit(int port, int address) {
    // Sent as a bare five-byte header with Le 0; the address goes into P1/P2 the same way as a
    // chunk offset.
    return ReadCmd(port, 0x80, 0xF8, address >> 8, address, 0x00, nullptr, 0);
}

extern "C" CARDRW_EXPORT int ICC_read_bin(int port, int offset, int count, unsigned char* buf) {
    return ChunkedRead(port, kReadBin, offset, count, buf);
}
extern "C" CARDRW_EXPORT int ICC_write_bin(int port, int offset, int count,
                                           const unsigned char* buf) {
    return ChunkedWrite(port, kWriteBin, offset, count, buf);
}
extern "C" CARDRW_EXPORT int ICC_read_bin_s(int port, int offset, int count, unsigned char* buf) {
    return ChunkedRead(port, kReadBinS, offset, count, buf);
}
extern "C" CARDRW_EXPORT int ICC_write_bin_s(int port, int offset, int count,
                                             const unsigned char* buf) {
    return ChunkedWrite(port, kWriteBinS, offset, count, buf);
}
extern "C" CARDRW_EXPORT int ICC_read_bin_p(int port, int offset, int count, unsigned char* buf) {
    // Stride 2 here: each chunk's reply starts twice its chunk size after the last one, so buf
    // needs 2 x count bytes.
    return ChunkedRead(port, kReadBinP, offset, count, buf);
}
extern "C" CARDRW_EXPORT int ICC_write_bin_p(int port, int offset, int count,
                                             const unsigned char* buf) {
    return ChunkedWrite(port, kWriteBinP, offset, count, buf);
}
extern "C" CARDRW_EXPORT int ICC_read_bit(int port, int offset, int count, unsigned char* buf) {
    return ChunkedRead(port, kReadBit, offset, count, buf);
}
extern "C" CARDRW_EXPORT int ICC_write_bit(int port, int offset, int count,
                                           const unsigned char* buf) {
    // As with the other chunked writes, a chunk over the row's limit fails with kSwBadArgs.
    return ChunkedWrite(port, kWriteBit, offset, count, buf);
}
