// Test support: loopback TCP connections.
#include "tests/support/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace tarn::test {
namespace {

// Opens, listens on and reads from TCP sockets on the loopback interface with POSIX calls,
// building every address through Loopback with the port in network byte order. ConnectTo and
// ConnectFrom make client sockets. ListenLoopback and FreePort bind to port 0 so the kernel
// chooses a port, and LocalPort reads that port back. ReadN, SendAll and ClosedWithoutBytes loop
// over poll, recv and send until a byte count, a close or a timeout decides the result.
sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

int ConnectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a = Loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int ConnectFrom(const char* from, int port, bool nonblocking) {
    // The nonblocking flag is set at creation, so connect returns at once with EINPROGRESS instead
    // of waiting for the handshake.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    // The source port is chosen at connect time, so that many connections from
    // one address do not run out of ports at bind time.
    int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    // Only the address is taken from `from`; the port stays 0 so the kernel assigns it.
    inet_pton(AF_INET, from, &src.sin_addr);
    sockaddr_in dst = Loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

int LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    // Port 0 makes the kernel pick a free port, which stays reserved only until the close below.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int port = LocalPort(fd);
    close(fd);
    return port;
}

int ListenLoopback(int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

std::string ReadN(int fd, size_t n, int seconds) {
    std::string out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        // The timeout applies to each wait, not to the whole read; a timeout or poll error ends
        // the loop with what has arrived.
        if (poll(&p, 1, seconds * 1000) <= 0) break;
        // Each recv asks for no more than 1 MiB and never past the n bytes requested.
        std::string buf(std::min<size_t>(1 << 20, n - out.size()), 0);
        ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0) break;
        out.append(buf.data(), size_t(r));
    }
    return out;
}

bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test process.
        ssize_t w = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w <= 0) return false;
        done += size_t(w);
    }
    return true;
}

bool ClosedWithoutBytes(int fd, int seconds) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, seconds * 1000) <= 0) return false;
    char c;
    // recv returns 0 only on an orderly close; a received byte or an error gives false.
    return recv(fd, &c, 1, 0) == 0;
}

}  // namespace tarn::test
