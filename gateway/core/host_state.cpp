// Stop request, status file and start-up credentials.
#include "gateway/core/host_state.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/core/gatelog.h"
#include "platform/fileio.h"
#include "platform/paths.h"

namespace tarn {

std::atomic<int> g_StopFlag{0};
std::atomic<int> g_ReloadFlag{0};

namespace {
// Made while the program loads, before main: the signal handlers only read
// them (a function-local static would take a guard lock on first use).
const int g_stop_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
const int g_reload_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}  // namespace

int StopEventFd() { return g_stop_event; }

int ReloadEventFd() { return g_reload_event; }

// The flag is stored before the descriptor is written, so a loop woken through ReloadEventFd
// always finds it set; both steps are async-signal-safe.
void RequestReload() {
    g_ReloadFlag.store(1);
    const uint64_t one = 1;
    ssize_t w = write(g_reload_event, &one, sizeof one);
    (void)w;
}

// One read takes the eventfd's whole count and resets it to 0, so several requests collapse into
// one; with nothing pending the read fails and is ignored, and the result rests on the flag alone.
bool TakeReloadRequest() {
    uint64_t count = 0;
    ssize_t r = read(g_reload_event, &count, sizeof count);  // non-blocking; resets the counter
    (void)r;
    return g_ReloadFlag.exchange(0) == 1;
}

const char* PidFilePath() {
    // Built on the first call and kept for the process's life.
    static std::string path = TarnRoot() + "/tarngate.pid";
    return path.c_str();
}

int WritePidFile() {
    return WriteFileAtomic(PidFilePath(), std::to_string(long(getpid())) + "\n", 0644);
}

long ReadPidFile(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    char buf[32];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    char* end = nullptr;
    const long pid = strtol(buf, &end, 10);
    // Accepts a number followed by a newline or by nothing: "1234\n" gives 1234, while "12x", "1"
    // and "0" give 0, so pids 0 and 1 are never named; at most 31 bytes are read.
    if (end == buf || (*end != '\n' && *end != '\0') || pid <= 1) return 0;
    return pid;
}

void RemovePidFile() {
    // A file now naming another process is left in place.
    if (ReadPidFile(PidFilePath()) == long(getpid())) unlink(PidFilePath());
}

const char* StatusFilePath() {
    static std::string path = TarnRoot() + "/tarngate.err";
    return path.c_str();
}

void WriteStatusFile(const char* text) {
    unlink(StatusFilePath());
    WriteFileAtomic(StatusFilePath(), text, 0644);
}

namespace {

// Copies at most 8 bytes and fills the rest with spaces or NULs, so "bob" padded becomes "bob
// " and longer input is cut to 8; dst[8] is always NUL.
void Take(char* dst, const std::string& src, bool pad) {
    memset(dst, pad ? ' ' : '\0', 8);
    memcpy(dst, src.data(), std::min<size_t>(8, src.size()));
    dst[8] = '\0';
}

int FromFile(const char* path, Credentials* c, char* why) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        snprintf(why, 256, "cannot open credentials file %s", path);
        if (fd >= 0) close(fd);
        return 0;
    }
    // Any group or other permission bit refuses the file: 0640 fails, while 0600 and 0400 pass.
    if ((st.st_mode & 077) != 0) {
        close(fd);
        snprintf(why, 256, "credentials file %s must not be readable by others (chmod 600)", path);
        return 0;
    }
    char buf[512];
    // A single read of at most 511 bytes; anything beyond is ignored.
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n < 0) n = 0;
    buf[n] = '\0';
    std::string lines[4];
    int i = 0;
    // Splits into at most four lines, dropping a trailing CR; later lines are ignored.
    for (char* p = buf; i < 4 && *p;) {
        char* nl = strchr(p, '\n');
        std::string line(p, nl ? size_t(nl - p) : strlen(p));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines[i++] = line;
        if (!nl) break;
        p = nl + 1;
    }
    OPENSSL_cleanse(buf, sizeof buf);
    int ok = 0;
    // User and password must be non-empty; the PIN line may be empty, and a missing fourth line
    // leaves the device PIN all NULs.
    if (i < 3 || lines[0].empty() || lines[1].empty()) {
        snprintf(why, 256, "credentials file %s needs user, password and PIN, one a line", path);
    } else {
        Take(c->UserName, lines[0], true);
        Take(c->Password, lines[1], true);
        Take(c->Pin, lines[2], true);
        Take(c->DevicePin, lines[3], false);
        ok = 1;
    }
    // The lines held the password and the PINs.
    for (std::string& line : lines) OPENSSL_cleanse(line.data(), line.size());
    return ok;
}

}  // namespace

int ParseCredentials(int argc, char** argv, Credentials* c, char* why) {
    // Zeroed first, so after a failure every field is empty.
    memset(c, 0, sizeof *c);
    why[0] = '\0';
    int first = 0;
    // "-debug" is recognised only as the first argument, in any letter case.
    if (argc >= 1 && strcasecmp(argv[0], "-debug") == 0) first = 1;
    int n = argc - first;
    // The file form needs exactly one argument after the optional "-debug".
    if (n == 1 && argv[first][0] == '@') return FromFile(argv[first] + 1, c, why);
    if (n == 3 || n == 4) {
        Take(c->UserName, argv[first], true);
        Take(c->Password, argv[first + 1], true);
        Take(c->Pin, argv[first + 2], true);
        Take(c->DevicePin, n == 4 ? argv[first + 3] : "", false);
        // The process's argument area is readable by every local user
        // (/proc/PID/cmdline) for the process's life: the secrets leave it now.
        for (int i = first + 1; i < argc; ++i) memset(argv[i], 0, strlen(argv[i]));
        return 1;
    }
    snprintf(why, 256, "无效的用户名及密码!\r\n");
    return 0;
}

}  // namespace tarn
