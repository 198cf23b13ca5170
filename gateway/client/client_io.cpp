// Client frames: piecewise receive, channel cipher, send, and frame rebuilding.
#include "gateway/client/client_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "gateway/client/admission.h"
#include "gateway/client/dispatch.h"
#include "gateway/core/gatelog.h"
#include "gateway/core/metrics.h"
#include "gateway/core/util.h"
#include "gateway/proto/fields.h"
#include "gateway/proto/trans_halv.h"
#include "gateway/proto/wire.h"
#include "gateway/serverlink/serverlink_types.h"

namespace tarn {
namespace {

// Copies count bytes between two buffers in 2 MiB pieces.
bool CopyBody(FzxyBuf& from, int64_t from_off, FzxyBuf& to, int64_t to_off, int64_t count) {
    // The work buffer holds min(kPiece, count + 1) bytes, so it is never zero-sized: with count 0
    // it gets 1 byte, the loop never runs and the copy succeeds.
    std::unique_ptr<unsigned char[]> work(new (std::nothrow) unsigned char[size_t(std::min<int64_t>(kPiece, count + 1))]);
    if (!work) return false;
    // For example, 5 MiB moves as pieces of 2, 2 and 1 MiB; a short read or write on either side
    // returns false and leaves the destination partly written.
    for (int64_t done = 0; done < count;) {
        int64_t piece = std::min<int64_t>(kPiece, count - done);
        if (from.FzxyToMemcpy(work.get(), from_off + done, piece) != piece ||
            to.MemcpyToFzxy(to_off + done, work.get(), piece) != piece)
            return false;
        done += piece;
    }
    return true;
}

// Bytes from and to a client. A fast-transfer connection's are counted as fast
// transfer, not as client traffic.
void CountIn(const Session* s, int64_t n) {
    // Fast-transfer bytes share one metric, with label 0 for inbound and 1 for outbound.
    if (s->Kind == kFastTransfer)
        Metrics().fast_bytes.Add(0, n);
    else
        Metrics().received_bytes.Add(0, n);
}

void CountOut(const Session* s, int64_t n) {
    if (s->Kind == kFastTransfer)
        Metrics().fast_bytes.Add(1, n);
    else
        Metrics().sent_bytes.Add(0, n);
}

}  // namespace

// The source must hold the whole body its header announces before the destination is resized. Both
// length fields of the new header get BodyLen, and the result is 1 only when the header write and
// the body copy both succeed.
int ServerToClientFrame(FzxyBuf& server, FzxyBuf& client, int flag) {
    HalvHeader h;
    // For example, BodyLen 100 needs at least HALV_HEAD_LEN + 100 bytes in the server buffer.
    if (!GetHalvHeader(server, &h) || int64_t(h.BodyLen) + HALV_HEAD_LEN > server.GetSize()) return 0;
    if (client.SetSize(int64_t(TXB_LEN) + h.BodyLen) < 0) return 0;
    TxbHeader t{h.BodyLen, flag < 0 ? h.Flag : char(flag), h.BodyLen, "        "};
    return PutTxbHeader(client, t) && CopyBody(server, HALV_HEAD_LEN, client, TXB_LEN, h.BodyLen) ? 1 : 0;
}

int ClientToServerFrame(FzxyBuf& client, FzxyBuf& server) {
    TxbHeader t;
    if (!GetTxbHeader(client, &t) || int64_t(t.BodyLen) + TXB_LEN > client.GetSize()) return 0;
    if (server.SetSize(int64_t(HALV_HEAD_LEN) + t.BodyLen) < 0) return 0;
    // The client header's flag byte passes to the server header unchanged.
    HalvHeader h{t.BodyLen, t.Flag, t.BodyLen};
    return PutHalvHeader(server, h) && CopyBody(client, TXB_LEN, server, HALV_HEAD_LEN, t.BodyLen) ? 1 : 0;
}

// Works in two phases that can stop at any byte and resume on the next call: the header is
// gathered in HeadBuf (HeadGot bytes so far), then the body goes into ClientIn (ClientCount bytes
// so far, header included); ClientInProgress tells which phase a call starts in.
int RecvFromClient(Session* s) {
    FzxyBuf& in = *s->ClientIn;
    if (!s->ClientInProgress) {
        // TCP is a byte stream: the 17 header bytes may come in several pieces.
        ssize_t r = recv(s->ClientSock, s->HeadBuf + s->HeadGot, size_t(TXB_LEN - s->HeadGot), 0);
        // If the call would block or was interrupted, nothing is lost; returning 1 keeps the
        // session and the partial header.
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 1;
        if (r <= 0) {
            GateLog(r == 0 ? "communication:des recv ret=0!\r\n" : "communication:des recv ret=-1:err=%d\r\n", errno);
            return 0;
        }
        CountIn(s, r);
        s->HeadGot += int(r);
        if (s->HeadGot < TXB_LEN) return 1;
        // HeadGot is reset before parsing, so the next frame's header starts at offset 0 whether
        // or not this one is accepted.
        s->HeadGot = 0;
        TxbHeader h;
        ParseTxbHeader(s->HeadBuf, &h);
        const uint32_t limit = FrameLimitFor(s->Kind);
        if (h.BodyLen > limit) {
            GateLog("client frame refused: BodyLen=%u above the limit %u\r\n", h.BodyLen, limit);
            return 0;
        }
        // The announced size takes no frame file yet: only bytes past the memory
        // limit do, when they arrive.
        if (in.SetSizeDeferred(int64_t(TXB_LEN) + h.BodyLen) < 0) return 0;
        // Storing the header at offset 0 makes ClientIn hold the whole client frame, which
        // decryption and dispatch read from the start.
        in.MemcpyToFzxy(0, s->HeadBuf, TXB_LEN);
        s->ClientCount = TXB_LEN;
        s->ClientInProgress = 1;
    }
    const int64_t total = in.GetSize();
    std::unique_ptr<unsigned char[]> work;
    // When the buffer is in memory, recv writes straight into it. Otherwise it goes through a work
    // buffer sized by the first piece of this call; later pieces shrink as the remainder does, so
    // they always fit.
    while (s->ClientCount < total) {
        int64_t piece = std::min<int64_t>(kPiece, total - s->ClientCount);
        unsigned char* dst;
        if (in.InMemory()) {
            dst = in.GetData() + s->ClientCount;
        } else {
            if (!work) work.reset(new (std::nothrow) unsigned char[size_t(piece)]);
            if (!work) return 0;
            dst = work.get();
        }
        ssize_t r = recv(s->ClientSock, dst, size_t(piece), 0);
        // A would-block in mid-body returns with ClientInProgress still set, so the next call
        // skips the header phase and continues at ClientCount.
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 1;
        if (r <= 0) {
            GateLog(r == 0 ? "communication:des recv ret=0!\r\n" : "communication:des recv ret=-1:err=%d\r\n", errno);
            return 0;
        }
        CountIn(s, r);
        if (!in.InMemory() && in.MemcpyToFzxy(s->ClientCount, dst, r) != r) return 0;
        s->ClientCount += r;
    }
    // Fast-transfer frames skip both the frame-size metric and decryption.
    s->ClientInProgress = 0;
    if (s->Kind != kFastTransfer) {
        Metrics().frame_size.Observe(double(total));
        if (!ChannelDecrypt(in, s->Key)) {
            GateLog("解密数据失败!\r\n");
            return 0;
        }
    }
    return DispatchClientFrame(s);  // which notes the frame's time
}

int SendToClient(Session* s) {
    FzxyBuf& out = *s->ClientOut;
    // The message type is read before the body is enciphered; counted once the
    // whole frame went out.
    char type[2] = {0, 0};
    const bool typed = s->Kind != kFastTransfer;
    // The type is read only when the body has at least two bytes; a failed read leaves both bytes
    // zero, and the reply is then counted with an empty label.
    if (typed && out.GetSize() >= TXB_LEN + 2 && out.FzxyToMemcpy(type, TXB_LEN, 2) != 2)
        type[0] = type[1] = 0;
    if (typed && !ChannelEncrypt(out, s->Key)) return 0;
    // This lambda sends until all count bytes are out. A full socket is polled for 10 ms at a
    // time, and only polls that time out add to idle_ms. Any progress resets it, so the limit
    // covers 300000 ms with no byte taken.
    auto write = [s](const unsigned char* bytes, int64_t count) {
        int64_t sent = 0;
        int idle_ms = 0;
        while (sent < count) {
            ssize_t w = send(s->ClientSock, bytes + sent, size_t(count - sent), MSG_NOSIGNAL);
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                // A client that takes nothing for five minutes is given up.
                pollfd p{s->ClientSock, POLLOUT, 0};
                if (poll(&p, 1, 10) == 0 && (idle_ms += 10) > 300000) return false;
                continue;
            }
            if (w <= 0) {
                GateLog("communication:des send ret=-1\r\n");
                return false;
            }
            CountOut(s, w);
            sent += w;
            idle_ms = 0;
        }
        return true;
    };
    // Only a complete send counts as success; any other result of SendInPieces ends the session.
    if (SendInPieces(out, out.GetSize(), write) != PieceSend::kSent) return 0;
    if (typed) Metrics().replies.Inc(std::string_view(type, type[0] && type[1] ? 2 : 0));
    return 1;
}

int SendLoginReply(Session* s, const char* type, const LoginReply& r) {
    FzxyBuf& out = *s->ClientOut;
    if (out.SetSize(TXB_LEN + MSGHEAD_LEN) < 0) return 0;
    TxbHeader h{MSGHEAD_LEN, '0', MSGHEAD_LEN, "        "};
    // Every byte after the two type bytes starts as zero, and the converted reply fills the
    // HEAD_LEN bytes that follow.
    char body[MSGHEAD_LEN] = {type[0], type[1]};
    ConvertFields(kLoginReplyToWire, &r, sizeof r, body + 2, HEAD_LEN);
    if (!PutTxbHeader(out, h) || out.MemcpyToFzxy(TXB_LEN, body, MSGHEAD_LEN) != MSGHEAD_LEN) return 0;
    return SendToClient(s);
}

int SendLogoutReply(Session* s, const char* type) {
    FzxyBuf& out = *s->ClientOut;
    if (out.SetSize(TXB_LEN + MSGHEAD_LEN) < 0) return 0;
    TxbHeader h{MSGHEAD_LEN, 0x00, MSGHEAD_LEN, "        "};
    char body[MSGHEAD_LEN];
    memset(body, ' ', sizeof body);
    body[0] = type[0];
    body[1] = type[1];
    if (!PutTxbHeader(out, h) || out.MemcpyToFzxy(TXB_LEN, body, MSGHEAD_LEN) != MSGHEAD_LEN) return 0;
    return SendToClient(s);
}

int SendGateReply(Session* s, const char* msgtype, const ReqHead* req, const char* retcode, const char* text) {
    // Every answer the gateway gives in its own name passes here: those that are
    // not the success code are its refusals.
    const size_t code_len = strnlen(retcode, 4);
    // The code is compared over at most four characters. For example, "0000" is not counted, while
    // "00" has length 2 and is counted under the label "00".
    if (code_len != 4 || memcmp(retcode, "0000", 4) != 0)
        Metrics().refusals.Inc(std::string_view(retcode, code_len));
    if (!BuildGateReply(*s->ClientOut, msgtype, req, retcode, text)) return 0;
    return SendToClient(s);
}

int SendGateReply(Session* s, const char* msgtype, const ReqHead* req, GateReply reply, const char* text) {
    const GateReplyRow& row = ReplyRow(reply);
    // The text is chosen in order: the caller's text, then the row's own text, then an empty
    // string.
    return SendGateReply(s, msgtype, req, row.Code, text ? text : row.Text ? row.Text : "");
}

}  // namespace tarn
