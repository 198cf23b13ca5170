// SSL read/write loops bounded by the link's waiting rules, and frame transfer.
#include "gateway/serverlink/ssl_io.h"

#include <openssl/err.h>
#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>

#include "gateway/core/gatelog.h"
#include "gateway/core/metrics.h"
#include "gateway/proto/trans_halv.h"

namespace tarn {
namespace {

std::atomic<time_t> g_last_activity{0};
std::atomic<int> g_read_wait_limit{15000};
thread_local int t_read_wait_limit = 0;  // a per-thread override, 0 = none

// Waits until the link's socket is ready in the direction the library asked
// for, at most `ms`. Returns true when it became ready.
bool WaitReady(SSL* ssl, int err, int ms) {
    pollfd p{SSL_get_fd(ssl), short(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    if (p.fd < 0) return false;
    int r = poll(&p, 1, ms);
    return r > 0;
}

bool RetryableErrno(int e) { return e == EINTR || e == EAGAIN || e == EWOULDBLOCK; }

// The loops below wait with poll, so the link's socket must not block inside
// the SSL library: a stalled peer would otherwise hold a read forever. The SSL
// object remembers that its socket was switched, so that reads and writes after
// the first make no system call for it.
int NonBlockingMark() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

void MakeNonBlocking(SSL* ssl) {
    const int mark = NonBlockingMark();
    const int fd = SSL_get_fd(ssl);
    if (mark >= 0 && SSL_get_ex_data(ssl, mark) == reinterpret_cast<void*>(intptr_t(fd) + 1)) return;
    int fl = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
    if (fl >= 0 && !(fl & O_NONBLOCK)) fl = fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 ? fl | O_NONBLOCK : -1;
    if (fl >= 0 && mark >= 0) SSL_set_ex_data(ssl, mark, reinterpret_cast<void*>(intptr_t(fd) + 1));
}

}  // namespace

void TouchActivity() { g_last_activity = time(nullptr); }
time_t LastActivity() { return g_last_activity.load(); }
void SetLastActivity(time_t t) { g_last_activity = t; }
void SetSslReadWaitLimit(int waits) { g_read_wait_limit = waits > 0 ? waits : 15000; }
ScopedReadWaits::ScopedReadWaits(int waits) : saved_(t_read_wait_limit) { t_read_wait_limit = waits; }
ScopedReadWaits::~ScopedReadWaits() { t_read_wait_limit = saved_; }

int SslWrite(SSL* ssl, const void* bytes, int count) {
    if (!ssl || !bytes || count <= 0) return -1;
    MakeNonBlocking(ssl);
    const char* p = static_cast<const char*>(bytes);
    int done = 0;
    while (done < count) {
        ERR_clear_error();
        int w = SSL_write(ssl, p + done, count - done);
        if (w > 0) {
            done += w;
            Metrics().sent_bytes.Add(1, w);
            TouchActivity();
            continue;
        }
        int err = SSL_get_error(ssl, w);
        switch (err) {
        case SSL_ERROR_NONE:
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            WaitReady(ssl, err, 100);
            continue;
        case SSL_ERROR_SYSCALL: {
            unsigned long q = ERR_peek_error();
            int e = errno;
            if (q == 0 && RetryableErrno(e)) {
                WaitReady(ssl, SSL_ERROR_WANT_WRITE, 100);
                continue;
            }
            GateLog("SSL_write() return %i,error:%i \r\n", w, q ? int(q & 0x7FFFFFFF) : e);
            return -1;
        }
        case SSL_ERROR_ZERO_RETURN:
            GateLog("server close connection \r\n");
            return -1;
        default:
            return -1;
        }
    }
    return count;
}

int SslRead(SSL* ssl, void* dst, int count) {
    if (!ssl || !dst || count <= 0) return -2;
    MakeNonBlocking(ssl);
    char* p = static_cast<char*>(dst);
    int done = 0, waits = 0;
    while (done < count) {
        ERR_clear_error();
        int r = SSL_read(ssl, p + done, count - done);
        if (r > 0) {
            done += r;
            Metrics().received_bytes.Add(1, r);
            waits = 0;
            TouchActivity();
            continue;
        }
        int err = SSL_get_error(ssl, r);
        switch (err) {
        case SSL_ERROR_NONE:
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            // Waits that end because data arrived do not count toward the limit.
            if (WaitReady(ssl, err, 200)) continue;
            if (++waits > (t_read_wait_limit ? t_read_wait_limit : g_read_wait_limit.load())) {
                GateLog("SSL_read() timeout,SSL Handle=%08d \r\n", int(reinterpret_cast<uintptr_t>(ssl) % 100000000));
                return -1;
            }
            continue;
        case SSL_ERROR_SYSCALL: {
            unsigned long q = ERR_peek_error();
            int e = errno;
            if (q == 0 && r == 0) {
                GateLog("server close connection \r\n");
                return -1;
            }
            GateLog("SSL_read() return %i,error:%i \r\n", r, q ? int(q & 0x7FFFFFFF) : e);
            if (q == 0 && RetryableErrno(e)) {
                if (!WaitReady(ssl, SSL_ERROR_WANT_READ, 200) && ++waits > g_read_wait_limit) return -1;
                continue;
            }
            return -1;
        }
        case SSL_ERROR_ZERO_RETURN:
            GateLog("server close connection \r\n");
            return -1;
        default:
            return -1;
        }
    }
    return count;
}

int SendToHalv(SSL* ssl, FzxyBuf& frame) {
    TransToHalv(frame);  // its result does not stop the send
    HalvHeader h;
    if (!GetHalvHeader(frame, &h)) return 0;
    const PieceSend r = SendInPieces(frame, int64_t(h.BodyLen) + HALV_HEAD_LEN,
                                     [ssl](const unsigned char* bytes, int64_t count) {
                                         if (SslWrite(ssl, bytes, int(count)) == count) return true;
                                         GateLog("communication:ssl write error\r\n");
                                         return false;
                                     });
    if (r == PieceSend::kNoMemory) GateLog("malloc mem error \r\n");
    // A piece that cannot be read back from the frame's file leaves the server
    // with a cut frame, as a refused write does: the link cannot go on.
    return r == PieceSend::kSent ? 1 : 0;
}

int RecvFromHalv(SSL* ssl, FzxyBuf& frame, bool in_session) {
    // A session's receive logs the short read without the count.
    auto short_read = [in_session](int got) {
        if (in_session)
            GateLog("communication:ssl recv error\r\n");
        else
            GateLog("communication:ssl recv error,SSL_Recv return %i\r\n", got);
    };
    unsigned char head[HALV_HEAD_LEN];
    int r = SslRead(ssl, head, HALV_HEAD_LEN);
    if (r != HALV_HEAD_LEN) {
        short_read(r);
        return 0;
    }
    FzxyBuf tmp;
    tmp.SetSize(HALV_HEAD_LEN);
    tmp.MemcpyToFzxy(0, head, HALV_HEAD_LEN);
    HalvHeader h;
    if (!GetHalvHeader(tmp, &h)) return 0;
    if (h.BodyLen > MaxFrameSize()) {
        GateLog("frame refused: BodyLen=%u above MaxFrameSize=%u\r\n", h.BodyLen, MaxFrameSize());
        return 0;
    }
    if (frame.SetSize(int64_t(h.BodyLen) + HALV_HEAD_LEN) < 0) return 0;
    frame.MemcpyToFzxy(0, head, HALV_HEAD_LEN);
    const int64_t total = int64_t(h.BodyLen) + HALV_HEAD_LEN;
    if (frame.InMemory()) {
        for (int64_t off = HALV_HEAD_LEN; off < total;) {
            int piece = int(std::min<int64_t>(kPiece, total - off));
            int got = SslRead(ssl, frame.GetData() + off, piece);
            if (got != piece) {
                short_read(got);
                return 0;
            }
            off += piece;
        }
    } else {
        std::unique_ptr<unsigned char[]> work(new (std::nothrow) unsigned char[kPiece]);
        if (!work) {
            GateLog("malloc mem error");
            return 0;
        }
        for (int64_t off = HALV_HEAD_LEN; off < total;) {
            int piece = int(std::min<int64_t>(kPiece, total - off));
            int got = SslRead(ssl, work.get(), piece);
            if (got != piece) {
                short_read(got);
                return 0;
            }
            if (frame.MemcpyToFzxy(off, work.get(), piece) != piece) return 0;
            off += piece;
        }
    }
    // A body that does not expand is not a frame: relaying its bytes as if
    // plain would hand the client garbage. TransFromHalv has logged why.
    return TransFromHalv(frame) ? 1 : 0;
}

int MakeFrame(FzxyBuf& frame, const char* msgtype, const void* body, int body_len) {
    if (body_len < 0 || frame.SetSize(int64_t(HALV_HEAD_LEN) + 2 + body_len) < 0) return 0;
    HalvHeader h{uint32_t(2 + body_len), '0', uint32_t(2 + body_len)};
    return PutHalvHeader(frame, h) && frame.MemcpyToFzxy(HALV_HEAD_LEN, msgtype, 2) == 2 &&
                   (body_len == 0 || frame.MemcpyToFzxy(HALV_HEAD_LEN + 2, body, body_len) == body_len)
               ? 1
               : 0;
}

}  // namespace tarn
