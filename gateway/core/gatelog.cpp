// Gate log with the dated file switch at midnight.
#include "gateway/core/gatelog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "gateway/core/util.h"

namespace tarn {
namespace {

constexpr size_t kConsoleBuf = 1024;
constexpr size_t kLineBuf = 4096;  // 15-byte prefix + messages well beyond 768 characters

std::mutex g_lock;
std::atomic<int> g_handle{0};
std::atomic<bool> g_console{true};
std::string g_current;    // name the handle refers to (guarded by g_lock)
std::string g_gate_path;  // guarded by g_lock

// Opens a log file for appending; the handle never takes 0-2, so 0 keeps its
// meaning of "no file". A second writer on the same file is refused, as the
// file is shared for reading only.
int OpenFile(const char* name) {
    int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return -1;
    if (fd <= 2) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = moved;
        if (fd < 0) return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void SetGateLogPath(const char* gate_path) {
    std::lock_guard<std::mutex> g(g_lock);
    g_gate_path = gate_path ? gate_path : "";
}

void SetGateLogConsole(bool on) { g_console = on; }

int OpenGateLog(const char* name) {
    std::lock_guard<std::mutex> g(g_lock);
    int old = g_handle.load();
    if (old > 0) close(old);
    g_current = name;
    int fd = OpenFile(name);
    g_handle = fd;
    return fd;
}

void CloseGateLog() {
    std::lock_guard<std::mutex> g(g_lock);
    int old = g_handle.exchange(0);
    if (old > 0) close(old);
}

int GateLogHandle() { return g_handle.load(); }

const char* GateLogFileName() {
    static thread_local std::string copy;
    std::lock_guard<std::mutex> g(g_lock);
    copy = g_current;
    return copy.c_str();
}

int GateLogV(const char* fmt, va_list ap) {
    va_list ap2;
    va_copy(ap2, ap);
    char console[kConsoleBuf];
    int rc = vsnprintf(console, sizeof console, fmt, ap);
    if (g_console) fputs(console, stdout), fflush(stdout);
    if (g_handle.load() == 0) {
        va_end(ap2);
        return rc;
    }

    std::lock_guard<std::mutex> g(g_lock);
    time_t now = Now();
    char date[9];
    DateTextAt(now, date);
    std::string dated = g_gate_path + "Log/Gate" + date + ".log";
    if (dated != g_current) {
        // Remember the name first: a failed open is not retried before the date changes.
        g_current = dated;
        int old = g_handle.load();
        if (old > 0) close(old);
        g_handle = OpenFile(dated.c_str());
    }
    int fd = g_handle.load();
    if (fd > 0) {
        char line[kLineBuf];
        TimeStampAt(now, line);
        line[14] = '-';
        int n = vsnprintf(line + 15, sizeof line - 15, fmt, ap2);
        size_t len = 15 + (n < 0 ? 0 : size_t(n) < sizeof line - 15 ? size_t(n) : sizeof line - 16);
        ssize_t w = write(fd, line, len);  // one write per line; errors are ignored
        (void)w;
    }
    va_end(ap2);
    return rc;
}

int GateLog(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = GateLogV(fmt, ap);
    va_end(ap);
    return rc;
}

}  // namespace tarn
