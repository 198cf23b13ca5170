// Pseudo-terminal pairs for the serial peers: the peer keeps the master, the library
// opens the slave by name.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include "sim/cardrw_peers/cardrw_peers.h"

namespace cardrw_peers {

Pty::~Pty() {
    if (slave_keep_ >= 0) close(slave_keep_);
    if (master_ >= 0) close(master_);
}

// grantpt and unlockpt must succeed before the slave can be opened; raw mode is set through the
// kept slave descriptor so bytes pass without echo or translation.
bool Pty::Open() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) return false;
    if (grantpt(master_) != 0 || unlockpt(master_) != 0) return false;
    const char* name = ptsname(master_);
    if (!name) return false;
    slave_path_ = name;
    slave_keep_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_keep_ < 0) return false;
    struct termios tio;
    if (tcgetattr(slave_keep_, &tio) != 0) return false;
    cfmakeraw(&tio);
    return tcsetattr(slave_keep_, TCSANOW, &tio) == 0;
}

// The kept slave descriptor is closed too, so nothing holds the pair open and the library's side
// fails.
void Pty::CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
    if (slave_keep_ >= 0) close(slave_keep_);
    slave_keep_ = -1;
}

// An interrupted poll restarts with the full timeout; a read of zero bytes counts as an error.
int Pty::ReadByte(uint8_t* b, int timeout_ms) const {
    struct pollfd pfd = {master_, POLLIN, 0};
    for (;;) {
        int r = poll(&pfd, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return 0;
        if (r < 0) return -1;
        ssize_t n = read(master_, b, 1);
        if (n == 1) return 1;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return -1;
    }
}

// Loops over partial writes; false when a write fails or writes nothing.
bool Pty::Write(const Bytes& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Each byte gets its own timeout_ms, so the limit is on silence rather than on the whole read; a
// time-out returns the bytes read so far.
Bytes Pty::ReadSome(size_t count, int timeout_ms) const {
    Bytes out;
    uint8_t b;
    while (out.size() < count && ReadByte(&b, timeout_ms) == 1) out.push_back(b);
    return out;
}

}  // namespace cardrw_peers
