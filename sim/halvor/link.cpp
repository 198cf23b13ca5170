// Central server simulator: connection I/O with bounded waits.
#include "sim/halvor/link.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/halvor/records.h"

namespace halvor {
namespace {

// The longest single poll in milliseconds; the stop flag is checked between polls at this
// interval.
constexpr int kPollStep = 200;

// Gives the text of the oldest queued TLS error and then empties the queue. When the queue is
// empty it falls back to errno, or to a generic text.
std::string SslErrorText() {
    unsigned long e = ERR_get_error();
    if (e == 0) return errno ? strerror(errno) : "connection error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

}  // namespace

// Returns 1 when fd is ready, 0 on timeout or stop, and -1 on a poll error. A negative ms waits
// with no limit. Example: ms 500 polls 200, 200 and 100, then step 0 ends the wait.
int WaitFd(int fd, short events, int ms, const std::atomic<bool>* stop) {
    int waited = 0;
    for (;;) {
        if (stop && stop->load()) return 0;
        int step = ms < 0 ? kPollStep : std::min(kPollStep, ms - waited);
        if (step <= 0) return 0;
        pollfd p{fd, events, 0};
        int rc = poll(&p, 1, step);
        if (rc > 0) return 1;
        if (rc < 0 && errno != EINTR) return -1;
        waited += step;
    }
}

// TLS may already hold decrypted bytes that poll on the socket will not report, so callers check
// this before they wait.
bool HasPending(const Link& link) {
    return link.ssl && SSL_pending(link.ssl) > 0;
}

// Returns 1 when all n bytes arrived, 0 when the peer closed before the first byte, and -1 with
// *err otherwise; a close after some bytes counts as an error.
int ReadFull(Link& link, char* buf, size_t n, int idle_ms, std::string* err) {
    size_t got = 0;
    while (got < n) {
        short wait_for = POLLIN;
        if (link.ssl) {
            ERR_clear_error();
            size_t k = 0;
            int rc = SSL_read_ex(link.ssl, buf + got, n - got, &k);
            if (rc == 1) {
                got += k;
                continue;
            }
            int e = SSL_get_error(link.ssl, rc);
            // A TLS read may need to send first, so the wait below is for writability.
            if (e == SSL_ERROR_WANT_WRITE) {
                wait_for = POLLOUT;
            } else if (e != SSL_ERROR_WANT_READ) {
                // An EOF with no queued error is a close without close_notify, handled like an
                // orderly shutdown.
                if (e == SSL_ERROR_ZERO_RETURN ||
                    (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
                    if (got == 0) return 0;
                    *err = "peer closed the connection in the middle of a frame";
                    return -1;
                }
                *err = "TLS read failed: " + SslErrorText();
                return -1;
            }
        } else {
            ssize_t k = recv(link.fd, buf + got, n - got, 0);
            if (k > 0) {
                got += size_t(k);
                continue;
            }
            if (k == 0) {
                if (got == 0) return 0;
                *err = "peer closed the connection in the middle of a frame";
                return -1;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                *err = std::string("read failed: ") + strerror(errno);
                return -1;
            }
        }
        // idle_ms limits each wait for progress, not the whole read, so a slow but steady peer
        // never times out.
        int w = WaitFd(link.fd, wait_for, idle_ms, link.stop);
        if (w <= 0) {
            *err = w == 0 ? (link.stop && link.stop->load()
                                 ? "stopping"
                                 : "read timed out after " + std::to_string(got) + " of " +
                                       std::to_string(n) + " bytes")
                          : "poll failed";
            return -1;
        }
    }
    return 1;
}

int WriteAll(Link& link, const char* buf, size_t n, int idle_ms, std::string* err) {
    size_t put = 0;
    while (put < n) {
        short wait_for = POLLOUT;
        if (link.ssl) {
            ERR_clear_error();
            size_t k = 0;
            int rc = SSL_write_ex(link.ssl, buf + put, n - put, &k);
            if (rc == 1) {
                put += k;
                continue;
            }
            int e = SSL_get_error(link.ssl, rc);
            if (e == SSL_ERROR_WANT_READ) {
                wait_for = POLLIN;
            } else if (e != SSL_ERROR_WANT_WRITE) {
                *err = "TLS write failed: " + SslErrorText();
                return -1;
            }
        } else {
            // MSG_NOSIGNAL turns a write to a closed peer into EPIPE here instead of a SIGPIPE
            // signal.
            ssize_t k = send(link.fd, buf + put, n - put, MSG_NOSIGNAL);
            if (k > 0) {
                put += size_t(k);
                continue;
            }
            // A send that returns 0 falls through to the wait, like EAGAIN.
            if (k < 0 && errno == EINTR) continue;
            if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                *err = std::string("write failed: ") + strerror(errno);
                return -1;
            }
        }
        int w = WaitFd(link.fd, wait_for, idle_ms, link.stop);
        if (w <= 0) {
            *err = w == 0 ? "write timed out" : "poll failed";
            return -1;
        }
    }
    return 1;
}

// Non-blocking check: 1 means data can be read, 0 means none yet, and -1 means closed or failed. A
// plain recv that returns 0 means the peer closed and gives -1.
int PeekData(Link& link) {
    char b;
    if (link.ssl) {
        ERR_clear_error();
        size_t k = 0;
        int rc = SSL_peek_ex(link.ssl, &b, 1, &k);
        if (rc == 1) return 1;
        int e = SSL_get_error(link.ssl, rc);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
        ERR_clear_error();
        return -1;
    }
    ssize_t k = recv(link.fd, &b, 1, MSG_PEEK);
    if (k > 0) return 1;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return -1;
}

// Returns up to cap bytes as soon as any arrive, 0 when the peer closed, and -1 on error. A stop
// is also reported as a timeout.
long ReadSome(Link& link, char* buf, size_t cap, int idle_ms, std::string* err) {
    for (;;) {
        short wait_for = POLLIN;
        if (link.ssl) {
            ERR_clear_error();
            size_t k = 0;
            int rc = SSL_read_ex(link.ssl, buf, cap, &k);
            if (rc == 1) return long(k);
            int e = SSL_get_error(link.ssl, rc);
            if (e == SSL_ERROR_WANT_WRITE) {
                wait_for = POLLOUT;
            } else if (e != SSL_ERROR_WANT_READ) {
                if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0))
                    return 0;
                *err = "TLS read failed: " + SslErrorText();
                return -1;
            }
        } else {
            ssize_t k = recv(link.fd, buf, cap, 0);
            if (k >= 0) return long(k);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                *err = std::string("read failed: ") + strerror(errno);
                return -1;
            }
        }
        if (WaitFd(link.fd, wait_for, idle_ms, link.stop) <= 0) {
            *err = "read timed out";
            return -1;
        }
    }
}

int ReadFrame(Link& link, size_t max_frame, int idle_ms, FrameHeader* h, std::string* wire,
              std::string* err) {
    unsigned char hdr[kFrameHeaderLen];
    // A clean close before the header passes 0 through, so the caller can tell the end of the
    // connection from a broken frame.
    int rc = ReadFull(link, reinterpret_cast<char*>(hdr), sizeof hdr, idle_ms, err);
    if (rc <= 0) return rc;
    *h = DecodeHeader(hdr);
    // BodyLen is checked before any buffer is grown for it.
    if (h->body_len > max_frame) {
        *err = "BodyLen " + std::to_string(h->body_len) + " above the limit " +
               std::to_string(max_frame);
        return -1;
    }
    // The buffer grows with the bytes that arrive, so a header that only
    // claims a large body costs nothing.
    wire->clear();
    for (size_t left = h->body_len; left > 0;) {
        // Reads at most 1 MiB at a time, growing the buffer only by what the next read will fill.
        size_t k = std::min<size_t>(left, 1u << 20), at = wire->size();
        wire->resize(at + k);
        rc = ReadFull(link, &(*wire)[at], k, idle_ms, err);
        // The header has arrived, so a close now breaks a frame and becomes an error.
        if (rc == 0) {
            *err = "peer closed the connection in the middle of a frame";
            return -1;
        }
        if (rc < 0) return rc;
        left -= k;
    }
    return 1;
}

int AcceptTls(SSL_CTX* ctx, Link* link, int timeout_ms, std::string* err) {
    link->ssl = SSL_new(ctx);
    if (!link->ssl || SSL_set_fd(link->ssl, link->fd) != 1) {
        *err = "SSL_new failed";
        SSL_free(link->ssl);
        link->ssl = nullptr;
        return 0;
    }
    for (;;) {
        ERR_clear_error();
        int rc = SSL_accept(link->ssl);
        if (rc == 1) return 1;
        int e = SSL_get_error(link->ssl, rc);
        // Only WANT_READ and WANT_WRITE can be retried; any other result ends the handshake.
        short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (ev == 0) {
            *err = "TLS handshake failed: " + SslErrorText();
            break;
        }
        if (WaitFd(link->fd, ev, timeout_ms, link->stop) <= 0) {
            *err = "TLS handshake timed out";
            break;
        }
    }
    // On every failure the SSL object is freed and link->ssl is reset to null, so later I/O on the
    // link takes the plain socket path.
    SSL_free(link->ssl);
    link->ssl = nullptr;
    return 0;
}

// Takes at most the first 8 characters of the subject common name and passes them to PadTo with
// width 8. A null cert or a missing name gives an empty name.
std::string CertOwner(X509* cert) {
    char cn[256] = {0};
    if (cert) X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    return PadTo(std::string(cn, strnlen(cn, 8)), 8);
}

}  // namespace halvor
