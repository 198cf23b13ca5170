// Central server simulator: byte and frame I/O on a connection, TLS or plain
// TCP, over non-blocking sockets with bounded waits.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <string>

#include "sim/halvor/frame.h"

namespace halvor {

struct Link {
    int fd = -1;
    SSL* ssl = nullptr;  // null on a plain TCP link
    const std::atomic<bool>* stop = nullptr;
};

// Waits until fd is ready for `events`, at most ms (negative: no limit),
// looking at the stop flag every 200 ms. 1 ready, 0 timed out or stopped,
// -1 error.
int WaitFd(int fd, short events, int ms, const std::atomic<bool>* stop);

// True when the TLS layer already holds received bytes.
bool HasPending(const Link& link);

// Reads exactly n bytes; each wait without progress is bounded by idle_ms.
// 1 done; 0 the peer closed before the first byte; -1 failure (closed
// mid-way, error, time-out or stop) with the reason in *err.
int ReadFull(Link& link, char* buf, size_t n, int idle_ms, std::string* err);
// Writes all n bytes; 1 or -1 with the reason.
int WriteAll(Link& link, const char* buf, size_t n, int idle_ms, std::string* err);

// Whether application bytes are ready without waiting: 1 yes, 0 not yet,
// -1 the peer closed the connection or it failed.
int PeekData(Link& link);

// Reads what is there, up to cap bytes, waiting at most idle_ms for the
// first byte. >0 bytes read; 0 the peer closed; -1 failure or time-out.
long ReadSome(Link& link, char* buf, size_t cap, int idle_ms, std::string* err);

// Reads one server frame: header, then its body (BodyLen bounded by
// max_frame). Same results as ReadFull.
int ReadFrame(Link& link, size_t max_frame, int idle_ms, FrameHeader* h, std::string* wire,
              std::string* err);

// Runs the TLS server handshake on link.fd into a new SSL object from ctx.
// 1 or 0 with the reason (the SSL object is then freed).
int AcceptTls(SSL_CTX* ctx, Link* link, int timeout_ms, std::string* err);

// Owner code of a certificate: the first 8 characters of the subject's
// common name, space-padded.
std::string CertOwner(X509* cert);

}  // namespace halvor
