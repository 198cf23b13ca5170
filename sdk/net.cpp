// Client library: TCP connection and reads and writes bounded by time-outs.
#include "sdk/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarn::sdk {
namespace {

// Waits for `events` on fd. Returns 1 ready, 0 time-out, -1 error.
int Wait(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        // A negative time-out polls without waiting, so no caller can block here without bound.
        int r = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        // Only one descriptor is polled, so the result is 0 or 1; an error or hang-up on the
        // socket also counts as ready, and the following recv, send or getsockopt then reports it.
        return r < 0 ? -1 : r;
    }
}

// Reads errno when called, so it must run before any other call that may change errno.
std::string Errno(const char* what) {
    return std::string(what) + ": " + strerror(errno);
}

}  // namespace

int TcpConnect(const std::string& host, int port, int timeout_ms, std::string* err) {
    if (port <= 0 || port > 65535) {
        *err = "invalid port " + std::to_string(port);
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    int gr = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (gr != 0) {
        *err = "cannot resolve " + host + ": " + gai_strerror(gr);
        return -1;
    }
    *err = "cannot connect to " + host + ":" + service;
    int fd = -1;
    // Tries the resolved addresses in order and stops at the first that connects; each failure
    // overwrites *err, so the reason reported is the last one.
    for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
        // The socket is non-blocking so that the connect below can be bounded by Wait rather than
        // by the system's own connect time-out.
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int r = connect(fd, a->ai_addr, a->ai_addrlen);
        // A non-blocking connect usually reports EINPROGRESS; the socket turns writable when the
        // attempt ends, and SO_ERROR then gives its outcome (0 connected).
        if (r != 0 && errno == EINPROGRESS) {
            int w = Wait(fd, POLLOUT, timeout_ms);
            int soerr = 0;
            socklen_t len = sizeof soerr;
            if (w == 0) {
                // Sets errno so that the reason built below reads as a time-out.
                errno = ETIMEDOUT;
            } else if (w > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0) {
                errno = soerr;
                r = soerr == 0 ? 0 : -1;
            }
        }
        if (r != 0) {
            *err = Errno(("cannot connect to " + host + ":" + service).c_str());
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(list);
    if (fd >= 0) {
        // Frames are written whole: small ones must not wait for the peer's
        // delayed acknowledgement of the last.
        int on = 1;
        // Frames are sent whole, so small ones should not wait for the peer's delayed
        // acknowledgement of the last.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // An empty *err marks success.
        err->clear();
    }
    return fd;
}

int ReadFull(int fd, void* buf, size_t n, int first_wait_ms, int wait_ms, std::string* err) {
    auto* p = static_cast<unsigned char*>(buf);
    size_t got = 0;
    while (got < n) {
        // Only the wait for the first byte uses first_wait_ms; once a byte is in, each gap between
        // bytes is bounded by wait_ms instead.
        int w = Wait(fd, POLLIN, got == 0 ? first_wait_ms : wait_ms);
        if (w == 0) {
            *err = "time-out waiting for the gateway (" + std::to_string(got) + " of " +
                   std::to_string(n) + " bytes received)";
            // For n = 10, a time-out before any byte gives -2 and leaves the stream intact; a
            // time-out after 4 of the 10 bytes gives -1, because the frame is cut.
            return got == 0 ? -2 : -1;
        }
        if (w < 0) {
            *err = Errno("poll");
            return -1;
        }
        ssize_t r = recv(fd, p + got, n - got, 0);
        if (r < 0) {
            // A wake-up with no data is retried through Wait, which keeps the time-out in force.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            *err = Errno("receive");
            return -1;
        }
        if (r == 0) {
            // A close between frames returns 0 rather than an error.
            if (got == 0) return 0;
            *err = "the gateway closed the connection in the middle of a frame";
            return -1;
        }
        got += size_t(r);
    }
    return 1;
}

int WriteFull(int fd, const void* buf, size_t n, int wait_ms, std::string* err) {
    auto* p = static_cast<const unsigned char*>(buf);
    size_t put = 0;
    while (put < n) {
        // MSG_NOSIGNAL makes a closed peer surface as an EPIPE error here instead of a SIGPIPE
        // that would end the program.
        ssize_t r = send(fd, p + put, n - put, MSG_NOSIGNAL);
        if (r > 0) {
            put += size_t(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            *err = Errno("send");
            return -1;
        }
        // Reached only after EAGAIN or a zero-byte send; each wait is bounded, so the whole write
        // can last longer than wait_ms as long as the peer keeps taking bytes.
        int w = Wait(fd, POLLOUT, wait_ms);
        if (w == 0) {
            *err = "time-out: the gateway does not take the data";
            return -1;
        }
        if (w < 0) {
            *err = Errno("poll");
            return -1;
        }
    }
    return 1;
}

}  // namespace tarn::sdk
