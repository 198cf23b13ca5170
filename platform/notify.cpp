// systemd notify messages on a Unix datagram socket, and the watchdog interval.
#include "platform/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace tarn {

bool Notify(const char* message) {
    const char* path = getenv("NOTIFY_SOCKET");
    if (!path || !*path) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t n = strlen(path);
    // Rejects a path that leaves no room for a terminator. The {} initialiser zeroes the rest of
    // sun_path.
    if (n >= sizeof addr.sun_path) return false;
    memcpy(addr.sun_path, path, n);
    // A leading '@' selects the abstract namespace; the address length below counts the n path
    // bytes and no trailing NUL.
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = sendto(fd, message, strlen(message), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                     socklen_t(offsetof(sockaddr_un, sun_path) + n)) >= 0;
    close(fd);
    return ok;
}

long long WatchdogUsec() {
    const char* usec = getenv("WATCHDOG_USEC");
    if (!usec || !*usec) return 0;
    // When WATCHDOG_PID is set, it must be a whole number equal to this pid. When it is absent,
    // the interval applies to this process.
    if (const char* pid = getenv("WATCHDOG_PID"); pid && *pid) {
        char* end = nullptr;
        const long long p = strtoll(pid, &end, 10);
        if (*end || p != (long long)getpid()) return 0;  // meant for another process
    }
    char* end = nullptr;
    errno = 0;
    const long long v = strtoll(usec, &end, 10);
    // Rejects trailing text, overflow (errno), zero and negative values, all as "no watchdog".
    if (*end || errno || v <= 0) return 0;
    return v;
}

}  // namespace tarn
