// Frames over plain TCP for the fast-transfer channel.
#include "gateway/serverlink/plain_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "gateway/core/gatelog.h"
#include "gateway/core/metrics.h"
#include "gateway/proto/trans_halv.h"
#include "gateway/serverlink/serverlink_types.h"
#include "gateway/serverlink/ssl_io.h"

namespace tarn {
namespace {

// Reads exactly n bytes, waiting at most 10 seconds for each piece to arrive.
// Returns n, or -1 on time-out, a closed connection or an error.
int64_t WaitingRead(int sock, unsigned char* dst, int64_t n) {
    TouchActivity();
    int64_t got = 0;
    while (got < n) {
        pollfd p{sock, POLLIN, 0};
        // The 10-second limit restarts for each recv, so it bounds only a silence, not the whole
        // read.
        int r = poll(&p, 1, 10000);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        ssize_t k = recv(sock, dst + got, size_t(n - got), 0);
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        // Zero bytes from recv means the peer closed the connection.
        if (k <= 0) return -1;
        Metrics().received_bytes.Add(1, k);
        got += k;
    }
    return got;
}

}  // namespace

// Compresses the frame in place first; the length sent is then read back from the header that
// compression left.
int SendFramePlain(int sock, FzxyBuf& frame) {
    TouchActivity();
    TransToHalv(frame);
    HalvHeader h;
    if (!GetHalvHeader(frame, &h)) return 0;
    // SendInPieces calls this once per piece; returning false stops the send and yields a result
    // other than kSent.
    auto write = [sock](const unsigned char* bytes, int64_t count) {
        int64_t sent = 0;
        int idle_ms = 0;
        while (sent < count) {
            ssize_t w = send(sock, bytes + sent, size_t(count - sent), MSG_NOSIGNAL);
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                pollfd p{sock, POLLOUT, 0};
                if (poll(&p, 1, 10) == 0 && (idle_ms += 10) > 300000) return false;
                continue;
            }
            if (w <= 0) {
                GateLog("communication:fast ftp send ret=-1:err=%d\r\n", errno);
                return false;
            }
            Metrics().sent_bytes.Add(1, w);
            sent += w;
            idle_ms = 0;
        }
        return true;
    };
    // The total is the 9-byte header plus the compressed body, e.g. BodyLen 1000 sends 1009 bytes.
    const PieceSend r = SendInPieces(frame, int64_t(h.BodyLen) + HALV_HEAD_LEN, write);
    return r == PieceSend::kSent ? 1 : 0;
}

int RecvFramePlain(int sock, FzxyBuf& frame) {
    unsigned char head[HALV_HEAD_LEN];
    if (WaitingRead(sock, head, HALV_HEAD_LEN) != HALV_HEAD_LEN) {
        GateLog("communication:faster ftp sock recv ret=-1:err=%d\r\n", errno);
        return 0;
    }
    FzxyBuf tmp;
    tmp.SetSize(HALV_HEAD_LEN);
    tmp.MemcpyToFzxy(0, head, HALV_HEAD_LEN);
    HalvHeader h;
    GetHalvHeader(tmp, &h);
    // Checked before any allocation, so an oversized announced body costs no memory.
    if (h.BodyLen > MaxFrameSize()) {
        GateLog("frame refused: BodyLen=%u above MaxFrameSize=%u\r\n", h.BodyLen, MaxFrameSize());
        return 0;
    }
    if (frame.SetSize(int64_t(h.BodyLen) + HALV_HEAD_LEN) < 0) return 0;
    frame.MemcpyToFzxy(0, head, HALV_HEAD_LEN);
    // The +1 keeps the allocation non-empty when BodyLen is 0; the loop then never runs.
    std::unique_ptr<unsigned char[]> work(new (std::nothrow) unsigned char[size_t(std::min<int64_t>(kPiece, int64_t(h.BodyLen) + 1))]);
    if (!work) return 0;
    for (int64_t off = 0; off < int64_t(h.BodyLen);) {
        // Pieces are kPiece bytes except the last, e.g. kPiece 15360 and BodyLen 40000 read 15360,
        // 15360 and 9280.
        int64_t piece = std::min<int64_t>(kPiece, int64_t(h.BodyLen) - off);
        if (WaitingRead(sock, work.get(), piece) != piece) {
            GateLog("communication:faster ftp sock recv ret=-1:err=%d\r\n", errno);
            return 0;
        }
        if (frame.MemcpyToFzxy(HALV_HEAD_LEN + off, work.get(), piece) != piece) return 0;
        off += piece;
    }
    return TransFromHalv(frame);
}

}  // namespace tarn
