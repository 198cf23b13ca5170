// Client wire protocol: headers, channel cipher, gateway replies.
#include "gateway/proto/wire.h"

#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "engine/pelt.h"
#include "gateway/proto/fields.h"
#include "gateway/proto/server_types.h"
#include "platform/gbk.h"

namespace tarn {
namespace {

// Builds the 24-byte block the cipher calls take: the length 16 as four bytes in host order, then
// the direction word, then the 16-byte key; the caller owns it through the returned pointer.
std::unique_ptr<unsigned char[]> KeyBlock(const unsigned char key[16], int word) {
    std::unique_ptr<unsigned char[]> kb(new unsigned char[24]);
    int len = 16;
    memcpy(kb.get(), &len, 4);
    memcpy(kb.get() + 4, &word, 4);
    memcpy(kb.get() + 8, key, 16);
    return kb;
}

}  // namespace

// The result of ConvertFields is not checked, so GetTxbHeader reports success whenever 17 bytes
// could be read.
void ParseTxbHeader(const unsigned char* wire, TxbHeader* h) {
    ConvertFields(kTxbFromWire, wire, TXB_LEN, h, sizeof *h);
}

// The integers are swapped to network order on a copy first, because kTxbToWire moves them byte
// for byte.
void FormatTxbHeader(const TxbHeader& h, unsigned char* wire) {
    TxbHeader net = h;
    net.BodyLen = htonl(h.BodyLen);
    net.PlainLen = htonl(h.PlainLen);
    ConvertFields(kTxbToWire, &net, sizeof net, wire, TXB_LEN);
}

bool GetTxbHeader(FzxyBuf& frame, TxbHeader* h) {
    unsigned char wire[TXB_LEN];
    if (frame.FzxyToMemcpy(wire, 0, TXB_LEN) != TXB_LEN) return false;
    ParseTxbHeader(wire, h);
    return true;
}

bool PutTxbHeader(FzxyBuf& frame, const TxbHeader& h) {
    unsigned char wire[TXB_LEN];
    FormatTxbHeader(h, wire);
    return frame.MemcpyToFzxy(0, wire, TXB_LEN) == TXB_LEN;
}

// Each full chunk grows by one pad block, a last partial chunk is padded to the
// next multiple of 8; an empty body has no chunk and stays empty.
uint64_t ChannelLength(uint64_t n) {
    // With 16384-byte chunks, n = 16400 gives full = 1 and r = 16, so 16392 + 16 = 16408; r = 5
    // becomes 8, and r = 8 becomes 16, so a remainder already a multiple of 8 still gains a whole
    // pad block.
    const uint64_t full = n / PELT_CHANNEL_CHUNK, r = n % PELT_CHANNEL_CHUNK;
    return full * PELT_CHANNEL_CHUNK_OUT + (r ? r - r % 8 + 8 : 0);
}

// The channel cipher works chunk by chunk. Frames in memory are read and written
// in place; frames in files go through two chunk buffers on the heap (a session
// thread's stack stays small).
namespace {
// One allocation holds a plain area of one chunk followed by a cipher area of one padded chunk; it
// is zeroed on destruction so decrypted or key-derived bytes do not stay on the heap.
struct ChunkBuffers {
    explicit ChunkBuffers(bool needed)
        : bytes(needed ? new (std::nothrow) unsigned char[PELT_CHANNEL_CHUNK + PELT_CHANNEL_CHUNK_OUT] : nullptr) {}
    ~ChunkBuffers() {
        if (bytes) OPENSSL_cleanse(bytes.get(), PELT_CHANNEL_CHUNK + PELT_CHANNEL_CHUNK_OUT);
    }
    unsigned char* plain() { return bytes.get(); }
    unsigned char* cipher() { return bytes.get() + PELT_CHANNEL_CHUNK; }
    std::unique_ptr<unsigned char[]> bytes;
};
}  // namespace

int ChannelEncrypt(FzxyBuf& frame, const unsigned char key[16]) {
    TxbHeader h;
    // Refuses a header that announces more body than the buffer holds.
    if (!GetTxbHeader(frame, &h) || int64_t(h.BodyLen) + TXB_LEN > frame.GetSize()) return 0;
    const uint64_t n = h.BodyLen, e = ChannelLength(n);
    // BodyLen is 32 bits on the wire, so a longer encrypted body cannot be described.
    if (e > 0xFFFFFFFFu) return 0;
    FzxyBuf next;
    if (next.SetSize(int64_t(TXB_LEN + e)) < 0) return 0;
    TxbHeader out = h;
    out.BodyLen = uint32_t(e);
    out.PlainLen = uint32_t(n);
    // A header whose Filler starts with NUL is sent with eight spaces instead.
    if (!out.Filler[0]) memset(out.Filler, ' ', 8);
    if (!PutTxbHeader(next, out)) return 0;
    auto kb = KeyBlock(key, PELT_KEYBLOCK_ENCRYPT);
    // Every failure below returns before the Swap, so `frame` keeps its plain contents and `next`
    // is discarded.
    const bool in_place = frame.InMemory() && next.InMemory();
    ChunkBuffers work(!in_place);
    if (!in_place && !work.bytes) return 0;
    uint64_t in_off = 0, out_off = 0;
    while (in_off < n) {
        const int chunk = int(std::min<uint64_t>(PELT_CHANNEL_CHUNK, n - in_off));
        // The output room is the padded chunk size, or for the last partial chunk exactly what
        // ChannelLength left for it.
        int clen = int(std::min<uint64_t>(PELT_CHANNEL_CHUNK_OUT, e - out_off));
        if (in_place) {
            if (PELT_Encrypt(PELT_ALG_CHANNEL, kb.get(), 0, 0, frame.GetData() + TXB_LEN + in_off, chunk,
                             next.GetData() + TXB_LEN + out_off, &clen) != 1)
                return 0;
        } else if (frame.FzxyToMemcpy(work.plain(), int64_t(TXB_LEN + in_off), chunk) != chunk ||
                   PELT_Encrypt(PELT_ALG_CHANNEL, kb.get(), 0, 0, work.plain(), chunk, work.cipher(), &clen) != 1 ||
                   next.MemcpyToFzxy(int64_t(TXB_LEN + out_off), work.cipher(), clen) != clen) {
            return 0;
        }
        in_off += uint64_t(chunk);
        out_off += uint64_t(clen);
    }
    // The buffers change places only after every chunk has been encrypted and written.
    frame.Swap(next);
    return 1;
}

int ChannelDecrypt(FzxyBuf& frame, const unsigned char key[16]) {
    TxbHeader h;
    if (!GetTxbHeader(frame, &h) || int64_t(h.BodyLen) + TXB_LEN > frame.GetSize()) return 0;
    const uint64_t e = h.BodyLen, p = h.PlainLen;
    // For example, PlainLen 5 demands BodyLen 8; any other pairing is refused before anything is
    // decrypted.
    if (ChannelLength(p) != e) return 0;  // lengths that cannot belong together
    FzxyBuf next;
    if (next.SetSize(int64_t(TXB_LEN + p)) < 0) return 0;
    TxbHeader out = h;
    out.BodyLen = uint32_t(p);
    out.PlainLen = uint32_t(p);
    if (!PutTxbHeader(next, out)) return 0;
    auto kb = KeyBlock(key, PELT_KEYBLOCK_DECRYPT);
    const bool in_place = frame.InMemory() && next.InMemory();
    ChunkBuffers work(!in_place);
    if (!in_place && !work.bytes) return 0;
    uint64_t in_off = 0, out_off = 0;
    while (out_off < p) {
        uint64_t left = e - in_off;
        // The cipher text ran out before PlainLen bytes were recovered.
        if (left == 0) return 0;
        // While more than one plain chunk remains, a full padded chunk is read; the last chunk
        // takes whatever cipher text is left, which the length check above makes a multiple of 8.
        const int chunk = int(p - out_off > PELT_CHANNEL_CHUNK ? PELT_CHANNEL_CHUNK_OUT : left);
        // Room for the plain text this chunk may still hold, never past the frame.
        int plen = int(std::min<uint64_t>(PELT_CHANNEL_CHUNK, p - out_off));
        if (in_place) {
            if (PELT_Decrypt(PELT_ALG_CHANNEL, kb.get(), 0, 0, frame.GetData() + TXB_LEN + in_off, chunk,
                             next.GetData() + TXB_LEN + out_off, &plen) != 1 || plen < 0)
                return 0;
        } else if (frame.FzxyToMemcpy(work.cipher(), int64_t(TXB_LEN + in_off), chunk) != chunk ||
                   PELT_Decrypt(PELT_ALG_CHANNEL, kb.get(), 0, 0, work.cipher(), chunk, work.plain(), &plen) != 1 ||
                   plen < 0 || (plen > 0 && next.MemcpyToFzxy(int64_t(TXB_LEN + out_off), work.plain(), plen) != plen)) {
            return 0;
        }
        in_off += uint64_t(chunk);
        // The plain offset advances by what the cipher actually returned, not by the room offered.
        out_off += uint64_t(plen);
    }
    frame.Swap(next);
    return 1;
}

int BuildGateReply(FzxyBuf& out, const char* msgtype, const ReqHead* req, const char* retcode, const char* text) {
    RepHead r;
    // Zeroed first, so with a null `req` the identifying fields stay empty.
    memset(&r, 0, sizeof r);
    if (req) {
        memcpy(r.TransId, req->TransId, sizeof r.TransId);
        memcpy(r.ClientTransId, req->ClientTransId, sizeof r.ClientTransId);
        memcpy(r.ServiceDomain, req->ServiceDomain, sizeof r.ServiceDomain);
        memcpy(r.ServiceName, req->ServiceName, sizeof r.ServiceName);
        memcpy(r.ServiceType, req->ServiceType, sizeof r.ServiceType);
    }
    // snprintf keeps at most four characters of `retcode`.
    snprintf(r.RETCODE, sizeof r.RETCODE, "%s", retcode);
    memcpy(r.DataSize, "000000000", 10);
    r.SigFlag = '0';
    size_t n = text ? strlen(text) : 0;
    // Up to 52 bytes fit Note1 as they are; a 60-byte text becomes at most 48 bytes plus "...",
    // fewer when byte 48 would split a double-byte character.
    if (n <= 52) {
        if (n) memcpy(r.Note1, text, n);
    } else {
        size_t cut = GbkCutLength(text, n, 48);  // never half a double-byte character
        memcpy(r.Note1, text, cut);
        memcpy(r.Note1 + cut, "...", 3);
    }
    if (out.SetSize(TXB_LEN + MSGHEAD_LEN) < 0) return 0;
    // The reply is built plain: BodyLen and PlainLen both 128 and Flag 0x00.
    TxbHeader h{MSGHEAD_LEN, 0x00, MSGHEAD_LEN, "        "};
    unsigned char body[MSGHEAD_LEN];
    // The two message-type characters come before the 126-byte head.
    body[0] = uint8_t(msgtype[0]);
    body[1] = uint8_t(msgtype[1]);
    ConvertFields(kRepHeadToWire, &r, sizeof r, body + 2, HEAD_LEN);
    return PutTxbHeader(out, h) && out.MemcpyToFzxy(TXB_LEN, body, MSGHEAD_LEN) == MSGHEAD_LEN ? 1 : 0;
}

bool IsGatewayType(const char* type) {
    const unsigned char a = uint8_t(type[0]), b = uint8_t(type[1]);
    // "E0" and "F1" count as gateway types and "DZ" does not; an 'E' followed by a byte below '0'
    // does not count either.
    return a > 'E' || (a == 'E' && b >= '0');
}

// Only the first two characters are compared, so longer type strings match by their prefix.
bool IsBusinessRequest(const char* t) {
    return !strncmp(t, "40", 2) || !strncmp(t, "50", 2) || !strncmp(t, "54", 2) || !strncmp(t, "60", 2);
}

bool IsBusinessReply(const char* t) {
    return !strncmp(t, "41", 2) || !strncmp(t, "52", 2) || !strncmp(t, "56", 2) || !strncmp(t, "61", 2);
}

}  // namespace tarn
