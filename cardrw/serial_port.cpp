// Serial port on termios: open with the line settings, single-byte reads bounded by the
// port's read time-out (VTIME), bounded single-byte writes, discarding pending bytes.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "cardrw/cardrw.h"

namespace {

// A write that cannot go out within this time fails instead of blocking the caller.
constexpr int kWriteWaitMs = 5000;

struct BaudRow {
    int baud;
    speed_t speed;
};
constexpr BaudRow kBauds[] = {
    {110, B110},       {300, B300},       {600, B600},       {1200, B1200},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400},
    {460800, B460800}, {921600, B921600},
};

bool SpeedOf(int baud, speed_t* speed) {
    for (const BaudRow& row : kBauds) {
        if (row.baud == baud) {
            *speed = row.speed;
            return true;
        }
    }
    return false;
}

bool CharSize(int databits, tcflag_t* size) {
    switch (databits) {
        case 5: *size = CS5; return true;
        case 6: *size = CS6; return true;
        case 7: *size = CS7; return true;
        case 8: *size = CS8; return true;
        default: return false;
    }
}

}  // namespace

// The device behaves like a Windows comm port: raw bytes both ways (no line editing,
// echo, signals or newline translation), no software flow control, NUL bytes kept.
// The read time-out is kept in the port itself (VMIN 0, VTIME = multiplier in 100 ms),
// so the library holds no per-port state. The interval time-out has no use for
// single-byte reads and is accepted but not applied.
extern "C" CARDRW_EXPORT int AsynOpen(const char* port, int baud, int databits, char parity,
                                      int stopbits, int interval, int multiplier) {
    (void)interval;
    if (!port) return -1;
    speed_t speed;
    tcflag_t size;
    int fd = open(port, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct termios tio;
    bool ok = SpeedOf(baud, &speed) && CharSize(databits, &size) && isatty(fd) &&
              ioctl(fd, TIOCEXCL) == 0 && tcgetattr(fd, &tio) == 0;
    if (ok) {
        tio.c_iflag &= ~(IXON | IXOFF | IXANY | IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR |
                         IGNCR | ICRNL | IGNPAR | INPCK);
        tio.c_oflag &= ~OPOST;
        tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB);
        tio.c_cflag |= size | CREAD | CLOCAL;
        if (parity == 'E') {
            tio.c_cflag |= PARENB;
            tio.c_iflag |= INPCK;
        } else if (parity == 'O') {
            tio.c_cflag |= PARENB | PARODD;
            tio.c_iflag |= INPCK;
        }
        if (stopbits == 2) tio.c_cflag |= CSTOPB;
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = static_cast<cc_t>(multiplier & 0xFF);
        ok = cfsetispeed(&tio, speed) == 0 && cfsetospeed(&tio, speed) == 0 &&
             tcsetattr(fd, TCSANOW, &tio) == 0;
    }
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits for room on the line first, so a peer that stops reading cannot block us.
extern "C" CARDRW_EXPORT int AsynWrite(int port, unsigned char byte) {
    for (;;) {
        struct pollfd pfd = {port, POLLOUT, 0};
        int r = poll(&pfd, 1, kWriteWaitMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || (pfd.revents & (POLLERR | POLLNVAL))) return 0;
        ssize_t n = write(port, &byte, 1);
        if (n == 1) return 1;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return 0;
    }
}

extern "C" CARDRW_EXPORT int AsynRead(int port, unsigned char* byte) {
    for (;;) {
        ssize_t n = read(port, byte, 1);
        if (n == 1) return 1;
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        return errno == EAGAIN ? 0 : -1;
    }
}

extern "C" CARDRW_EXPORT void AsynClear(int port) { tcflush(port, TCIOFLUSH); }

extern "C" CARDRW_EXPORT int CT_open(const char* port) {
    return AsynOpen(port, 9600, 8, 'E', 1, 0, 10);
}

extern "C" CARDRW_EXPORT int CT_close(int port) { return close(port) == 0 ? 1 : 0; }
