// Sockets and readiness on Linux: epoll and the POSIX socket calls.
#include "platform/net.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tarn {

// MSG_DONTWAIT makes this one read non-blocking whatever the socket's mode. EAGAIN, EWOULDBLOCK
// and EINTR all map to -1 ("try again later").
long RecvNow(int fd, void* buf, size_t n) {
    const ssize_t k = recv(fd, buf, n, MSG_DONTWAIT);
    if (k >= 0) return long(k);
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
}

long SendNow(int fd, const void* buf, size_t n) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error rather than SIGPIPE. Every error,
    // EAGAIN included, gives -1.
    const ssize_t k = send(fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    return k < 0 ? -1 : long(k);
}

void CloseSocket(int fd) {
    if (fd >= 0) close(fd);
}

void SetBlocking(int fd, bool blocking) {
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, blocking ? fl & ~O_NONBLOCK : fl | O_NONBLOCK);
}

ReadySet::~ReadySet() {
    if (fd_ >= 0) close(fd_);
}

bool ReadySet::Open() {
    // Creates the epoll instance only once; repeated calls reuse it.
    if (fd_ < 0) fd_ = epoll_create1(EPOLL_CLOEXEC);
    return fd_ >= 0;
}

namespace {
epoll_event EventOf(void* tag, bool on) {
    epoll_event ev{};
    // With `on` false the socket stays registered with no events, so Watch can enable it again
    // with EPOLL_CTL_MOD. EPOLLRDHUP reports a peer's half-close.
    ev.events = on ? uint32_t(EPOLLIN | EPOLLRDHUP) : 0u;
    ev.data.ptr = tag;
    return ev;
}
}  // namespace

bool ReadySet::Add(int fd, void* tag, bool on) {
    epoll_event ev = EventOf(tag, on);
    return epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void ReadySet::Watch(int fd, void* tag, bool on) {
    epoll_event ev = EventOf(tag, on);
    // The result is not checked; `fd` must already have been added.
    epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &ev);
}

void ReadySet::Remove(int fd) { epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr); }

int ReadySet::Wait(void** tags, int max, int timeout_ms) {
    constexpr int kBatch = 256;
    epoll_event ev[kBatch];
    // At most 256 tags per call, whatever `max` is. A negative result, such as EINTR, is returned
    // as 0.
    const int n = epoll_wait(fd_, ev, max < kBatch ? max : kBatch, timeout_ms);
    for (int i = 0; i < n; ++i) tags[i] = ev[i].data.ptr;
    return n > 0 ? n : 0;
}

}  // namespace tarn
