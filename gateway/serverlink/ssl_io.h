// SSL reads and writes that wait for readiness with poll, and whole server
// frames sent and received over an SSL link.
#pragma once

#include <openssl/ssl.h>

#include <ctime>

#include "gateway/proto/fzxy_buf.h"

namespace tarn {

// Time of the last server activity (seconds since 1970), process-wide.
void TouchActivity();
time_t LastActivity();
// Sets the time outright (the session and relay shut-downs reset it to 0).
void SetLastActivity(time_t t);

// Waits of 200 ms without data before a read gives up (15000: 3000 s).
void SetSslReadWaitLimit(int waits);
// Lowers the limit for reads of the calling thread while it lives (a reply that
// is only drained, such as the one after a logoff).
class ScopedReadWaits {
public:
    explicit ScopedReadWaits(int waits);
    ~ScopedReadWaits();

private:
    int saved_;
};

// Both loops switch the link's socket to non-blocking and wait with poll.
// Writes all bytes. Returns count, or -1 (logged).
int SslWrite(SSL* ssl, const void* bytes, int count);
// Reads exactly count bytes. Returns count, -1 on failure (logged), -2 on bad arguments.
int SslRead(SSL* ssl, void* dst, int count);

// Compresses and sends a whole frame. Returns 1 or 0.
int SendToHalv(SSL* ssl, FzxyBuf& frame);
// Receives a whole frame into `frame` and expands it. Returns 1, or 0 when the
// receive fails or the body does not expand ("Unzip error" and the like). A frame
// announcing more than MaxFrameSize bytes is refused before anything is allocated.
// `in_session`: a client session's receive, whose short reads are logged without
// the count.
int RecvFromHalv(SSL* ssl, FzxyBuf& frame, bool in_session = false);

// Builds a frame of a 2-character message type and a body in `frame`.
int MakeFrame(FzxyBuf& frame, const char* msgtype, const void* body, int body_len);

}  // namespace tarn
