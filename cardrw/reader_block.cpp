// Block protocol with the reader (T=1 block frame with LRC, repeat and resynchronisation
// requests, the alternating sequence byte) and the reader's own commands.
#include <string.h>

#include "cardrw/cardrw.h"
#include "cardrw/cardrw_types.h"
#include "cardrw/reader_internal.h"

namespace cardrw {
namespace {

// Library-wide settings, one set per process (callers use a port from one thread).
unsigned char g_nad = 0x00;  // NAD of card commands
unsigned char g_cla = 0x00;  // class byte of the settable-class commands
unsigned char g_seq = 0x00;  // PCB of the next card-command block: 0x00 or 0x40

void SendBlock(int port, unsigned char nad, unsigned char pcb, int len, const unsigned char* inf) {
    unsigned char lrc = static_cast<unsigned char>(nad ^ pcb ^ len);
    AsynWrite(port, nad);
    AsynWrite(port, pcb);
    AsynWrite(port, static_cast<unsigned char>(len));
    for (int i = 0; i < len; ++i) {
        AsynWrite(port, inf[i]);
        lrc ^= inf[i];
    }
    AsynWrite(port, lrc);
}

// Receives one block into the caller's fields; INF is at most kMaxInf bytes, so a LEN
// byte of 255 is refused as a bad length. Returns a receive result code, 0 for a good block.
int ReceiveBlock(int port, unsigned char* nad, unsigned char* pcb, int* len, unsigned char* inf) {
    unsigned char b = 0;
    int got = 0;
    for (int i = 0; i < kNadReads && got != 1; ++i) {
        got = AsynRead(port, &b);
        if (got < 0) break;
    }
    if (got != 1) return kRxNoNad;
    *nad = b;
    if (AsynRead(port, pcb) != 1) return kRxNoPcb;
    if (AsynRead(port, &b) != 1 || b > kMaxInf) return kRxNoLen;
    *len = b;
    unsigned char lrc = static_cast<unsigned char>(*nad ^ *pcb ^ b);
    for (int i = 0; i < *len; ++i) {
        if (AsynRead(port, &inf[i]) != 1) return kRxShortInf;
        lrc ^= inf[i];
    }
    if (AsynRead(port, &b) != 1) return kRxNoLrc;
    return b ^ lrc;
}

// Exchange result shared by the reader and card commands.
struct Reply {
    unsigned char nad = 0, pcb = 0;
    int len = 0;
    unsigned char inf[kMaxInf];
};

int Exchange(int port, unsigned char nad, unsigned char pcb, int len, const unsigned char* inf,
             Reply* r) {
    return CT_data(port, nad, pcb, len, inf, &r->nad, &r->pcb, &r->len, r->inf);
}

// Status word of a reply carrying at least two INF bytes.
int StatusOf(const Reply& r) { return r.inf[r.len - 2] * 256 + r.inf[r.len - 1]; }

// Reader command with NAD 0x12 and the current sequence byte (which it leaves alone):
// 0xFFFF when the exchange fails, the PCB for a reply without status word, else the
// status word with the data (at most 252 bytes) stored.
int ReaderCommand(int port, const unsigned char* inf, int len, int* outlen, unsigned char* out,
                  bool* with_status) {
    Reply r;
    *with_status = false;
    if (outlen) *outlen = 0;
    if (Exchange(port, kReaderNad, g_seq, len, inf, &r) != kRxOk) return kSwComm;
    if (r.len < 2) return r.pcb;
    *with_status = true;
    if (outlen) *outlen = r.len - 2;
    if (out) memcpy(out, r.inf, r.len - 2);
    return StatusOf(r);
}

}  // namespace

unsigned char CurrentCla() { return g_cla; }

int CardCommand(int port, const unsigned char* cmd, int len, unsigned char* out, int cap,
                int* stored) {
    *stored = 0;
    if (len < 0 || len > kMaxInf || (len > 0 && !cmd)) return kSwBadArgs;
    Reply r;
    if (Exchange(port, g_nad, g_seq, len, cmd, &r) != kRxOk) return kSwComm;
    g_seq ^= kSeqToggle;
    if (r.len < 2) return r.pcb;
    int n = r.len - 2;
    if (n > cap) n = cap;
    if (n > 0) memcpy(out, r.inf, n);
    *stored = n;
    return StatusOf(r);
}

}  // namespace cardrw

using namespace cardrw;

// A failed receive is followed by one repeat request; a reader's repeat request (also
// one that answers ours) by one resend of the block. The last reply counts.
extern "C" CARDRW_EXPORT int CT_data(int port, unsigned char nad, unsigned char pcb, int len,
                                     const unsigned char* inf, unsigned char* rnad,
                                     unsigned char* rpcb, int* rlen, unsigned char* rinf) {
    *rlen = 0;
    if (len < 0 || len > kMaxInf || (len > 0 && !inf)) return kRxNoNad;
    AsynClear(port);
    SendBlock(port, nad, pcb, len, inf);
    int rc = ReceiveBlock(port, rnad, rpcb, rlen, rinf);
    if (rc != kRxOk) {
        SendBlock(port, kReaderNad, kPcbRepeat, 0, nullptr);
        rc = ReceiveBlock(port, rnad, rpcb, rlen, rinf);
    }
    if (rc == kRxOk && *rpcb == kPcbRepeat) {
        SendBlock(port, nad, pcb, len, inf);
        rc = ReceiveBlock(port, rnad, rpcb, rlen, rinf);
    }
    if (rc != kRxOk) {
        *rlen = 0;
        return rc;
    }
    return kRxOk;
}

extern "C" CARDRW_EXPORT int CT_reset(int port) {
    Reply r;
    AsynClear(port);
    SendBlock(port, kReaderNad, kPcbResync, 0, nullptr);
    int rc = ReceiveBlock(port, &r.nad, &r.pcb, &r.len, r.inf);
    return rc == kRxOk && r.nad == kResyncReplyNad ? kSwOk : kSwComm;
}

extern "C" CARDRW_EXPORT int ICC_reset(int port, int* atrlen, unsigned char* atr) {
    static const unsigned char kInf[] = {0x20, 0x12, 0x01, 0x01, 0x00};
    bool with_status;
    int sw = ReaderCommand(port, kInf, sizeof kInf, atrlen, atr, &with_status);
    if (with_status) g_seq = 0x00;
    return sw;
}

extern "C" CARDRW_EXPORT int ICC_resetC(int port, int* hexlen, char* hexatr) {
    unsigned char atr[kMaxInf];
    int n = 0;
    int sw = ICC_reset(port, &n, atr);
    BinToCHex(hexatr, atr, n);
    *hexlen = 2 * n;
    return sw;
}

// The sixth byte selects the reader's configuration item; this library always uses item 0.
extern "C" CARDRW_EXPORT int CT_config(int port, unsigned char value) {
    const unsigned char inf[] = {0x80, 0x17, 0x01, 0x01, 0x09, 0x00, value};
    Reply r;
    if (Exchange(port, kReaderNad, g_seq, sizeof inf, inf, &r) != kRxOk) return kSwComm;
    if (r.len < 2) return r.pcb;
    return r.inf[0] * 256 + r.inf[1];
}

extern "C" CARDRW_EXPORT int CT_version(int port, int* len, unsigned char* buf) {
    static const unsigned char kInf[] = {0x80, 0x19, 0x00, 0x00, 0x00};
    bool with_status;
    return ReaderCommand(port, kInf, sizeof kInf, len, buf, &with_status);
}

extern "C" CARDRW_EXPORT int ICC_set_NAD(unsigned char nad) {
    g_nad = nad;
    return nad;
}

extern "C" CARDRW_EXPORT int ICC_set_CLA(unsigned char cla) {
    g_cla = cla;
    return cla;
}

extern "C" CARDRW_EXPORT int ICC_tsi_api(int port, int len, const unsigned char* cmd, int* rlen,
                                         unsigned char* rbuf) {
    return CardCommand(port, cmd, len, rbuf, kMaxInf - 2, rlen);
}

extern "C" CARDRW_EXPORT int ICC_tsi_apiC(int port, int len, const char* hexcmd, int* hexlen,
                                          char* hexreply) {
    (void)len;
    *hexlen = 0;
    hexreply[0] = '\0';
    size_t chars = hexcmd ? strnlen(hexcmd, 2 * kMaxInf + 2) : 0;
    if (chars > 2 * kMaxInf) return kSwBadArgs;
    unsigned char cmd[kMaxInf], reply[kMaxInf];
    CHexToBin(cmd, hexcmd ? hexcmd : "", static_cast<int>(chars));
    int n = 0;
    int sw = ICC_tsi_api(port, static_cast<int>(chars / 2), cmd, &n, reply);
    BinToCHex(hexreply, reply, n);
    *hexlen = 2 * n;
    return sw;
}
