// Whole writes to the log files with a full-disk test hook.
#include "gateway/logs/log_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace tarn {
namespace {
// Hook state, read and written only under g_fault_lock; an empty g_fault_path disables it.
std::mutex g_fault_lock;
std::string g_fault_path;
int g_fault_err = 0;

int FaultFor(const char* path) {
    std::lock_guard<std::mutex> g(g_fault_lock);
    // Matches any path containing the part; a null path never faults.
    if (!g_fault_path.empty() && path && strstr(path, g_fault_path.c_str())) return g_fault_err;
    return 0;
}

// Loops over short writes and EINTR; a write of 0 bytes is reported as EIO so the loop cannot
// spin.
int WriteRaw(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (w == 0) return EIO;
        p += w;
        n -= size_t(w);
    }
    return 0;
}
}  // namespace

void SetLogWriteFault(const std::string& path_part, int err) {
    std::lock_guard<std::mutex> g(g_fault_lock);
    g_fault_path = path_part;
    g_fault_err = err;
}

int LogWriteAll(int fd, const char* path, const void* bytes, size_t n) {
    const char* p = static_cast<const char*>(bytes);
    // A faulting write sends n / 2 bytes (202 gives 101), ignores how that went, and returns the
    // set error.
    if (int fault = FaultFor(path)) {
        WriteRaw(fd, p, n / 2);
        return fault;
    }
    return WriteRaw(fd, p, n);
}

}  // namespace tarn
