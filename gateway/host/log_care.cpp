// Care of the dated logs: compression of the days before yesterday and
// deletion after the days to keep, never of a file still open.
#include "gateway/host/log_care.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "gateway/core/gatelog.h"

namespace tarn {
namespace {

// kTmp names the partial output of a compression; CareForLogs deletes leftovers ending in it.
constexpr char kGz[] = ".gz";
constexpr char kTmp[] = ".gz.tmp";
// Size of each read, and so how often `stopped` is asked.
constexpr size_t kPiece = 64 * 1024;

// Days since 1970-01-01 of a proleptic Gregorian date.
long DaysFromCivil(long y, unsigned m, unsigned d) {
    // Counts years from March so the leap day falls at the end of a year; 1970-01-01 traces to era
    // 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + long(doe) - 719468;
}

bool EndsWith(const std::string& s, const char* tail) {
    const size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The day of an 8-digit date at s[0..8), or -1 when it is not a date.
long DayOf(const char* s) {
    // Reads exactly eight characters; callers pass names whose length guarantees them.
    for (int i = 0; i < 8; ++i)
        if (s[i] < '0' || s[i] > '9') return -1;
    auto num = [&](int at, int len) {
        long v = 0;
        for (int i = 0; i < len; ++i) v = v * 10 + (s[at + i] - '0');
        return v;
    };
    const long y = num(0, 4), m = num(4, 2), d = num(6, 2);
    // February allows 29 here; the leap-year test follows.
    static const int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1970 || m < 1 || m > 12 || d < 1 || d > kMonthDays[m - 1]) return -1;
    const long day = DaysFromCivil(y, unsigned(m), unsigned(d));
    // In a non-leap year 29 February computes to the same day as 1 March, so the next day's number
    // is not day + 1.
    if (m == 2 && d == 29 && DaysFromCivil(y, 3, 1) != day + 1) return -1;  // no leap day that year
    return day;
}

// Files this process holds open, by their real paths.
std::set<std::string> OpenFiles() {
    std::set<std::string> open;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return open;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink adds no terminator, so only n bytes are kept; sockets and pipes give targets
        // that match no log path.
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0) open.insert(std::string(target, size_t(n)));
    }
    closedir(d);
    return open;
}

// Inode, size and nanosecond mtime together catch a file that was replaced or written to during
// compression.
bool Same(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

long LocalDay(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    return DaysFromCivil(tm.tm_year + 1900L, unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday));
}

long DatedLogDay(const char* name, bool* compressed) {
    std::string n = name;
    *compressed = EndsWith(n, kGz);
    if (*compressed) n.resize(n.size() - 3);
    // "Gate" + 8 digits + ".log" is 16 characters.
    if (n.size() == 16 && n.compare(0, 4, "Gate") == 0 && EndsWith(n, ".log"))
        return DayOf(n.c_str() + 4);
    static const char* const kDatedTails[] = {"AppLog.zdb", "AppLog.zid", "SigData.dat",
                                              "SigIndex.dat"};
    for (const char* tail : kDatedTails)
        if (n.size() == 8 + strlen(tail) && EndsWith(n, tail)) return DayOf(n.c_str());
    return -1;
}

int GzipLogFile(const std::string& path, std::string* why, const std::function<bool()>& stopped) {
    const std::string tmp = path + kTmp, gz = path + kGz;
    // O_NOFOLLOW refuses a symbolic link; the fstat check then refuses anything but a regular
    // file.
    const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat before;
    if (in < 0 || fstat(in, &before) != 0 || !S_ISREG(before.st_mode)) {
        *why = in < 0 ? strerror(errno) : "not a regular file";
        if (in >= 0) close(in);
        return 0;
    }
    const int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                         before.st_mode & 0666);
    // gzclose closes the descriptor it was given, so the duplicate goes to zlib and `out` stays
    // open for futimens, fsync and close.
    const int gz_fd = out < 0 ? -1 : dup(out);
    gzFile z = gz_fd < 0 ? nullptr : gzdopen(gz_fd, "wb6");
    bool ok = z != nullptr;
    if (!ok) {
        *why = "cannot create " + tmp + ": " + strerror(errno);
        if (gz_fd >= 0) close(gz_fd);
    }
    std::vector<char> buf(kPiece);
    // EINTR retries the read; `stopped` is asked after each piece has been written.
    while (ok) {
        const ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = std::string("read: ") + strerror(errno);
            ok = false;
        } else if (n == 0) {
            break;
        } else if (gzwrite(z, buf.data(), unsigned(n)) != int(n)) {
            int zerr = 0;
            *why = std::string("write: ") + gzerror(z, &zerr);
            ok = false;
        } else if (stopped && stopped()) {
            *why = "stop requested";
            ok = false;
        }
    }
    // gzclose flushes the remaining compressed data; its error is kept only when no earlier reason
    // was set.
    if (z && gzclose(z) != Z_OK && ok) {
        *why = std::string("write: ") + strerror(errno);
        ok = false;
    }
    struct stat after;
    if (ok && (fstat(in, &after) != 0 || !Same(before, after))) {
        *why = "the file changed while it was compressed";
        ok = false;
    }
    if (ok) {
        // Access and modification times of the original go to the compressed copy.
        const timespec times[2] = {before.st_atim, before.st_mtim};
        futimens(out, times);
        if (fsync(out) != 0) {
            *why = std::string("sync: ") + strerror(errno);
            ok = false;
        }
    }
    if (out >= 0 && close(out) != 0 && ok) {
        *why = std::string("close: ") + strerror(errno);
        ok = false;
    }
    close(in);
    // Renamed only after a successful sync and close, so a ".gz" name never holds a partial file.
    if (ok && rename(tmp.c_str(), gz.c_str()) != 0) {
        *why = "cannot rename to " + gz + ": " + strerror(errno);
        ok = false;
    }
    if (!ok) {
        // The temporary file is removed only when this call created it.
        if (out >= 0) unlink(tmp.c_str());
        return 0;
    }
    // The compressed copy is complete and in place: the original may go.
    if (unlink(path.c_str()) != 0)
        GateLog("log care: %s stays beside %s: %s\r\n", path.c_str(), gz.c_str(), strerror(errno));
    return 1;
}

LogCareCounts CareForLogs(const std::string& gate_path, time_t now, int keep_days,
                          const std::function<bool()>& stopped) {
    LogCareCounts c;
    // gate_path is joined without a separator, so it must end in one.
    const std::string folder = gate_path + "Log";
    char real[PATH_MAX];
    // /proc/self/fd links hold resolved paths, so open files are matched against the real folder;
    // the plain folder name is used when realpath fails.
    const std::string real_folder = realpath(folder.c_str(), real) ? real : folder;
    DIR* d = opendir(folder.c_str());
    if (!d) return c;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
    const std::set<std::string> open = OpenFiles();
    const long today = LocalDay(now);
    if (keep_days < 1) keep_days = 1;  // today's and yesterday's files always stay
    for (const std::string& name : names) {
        if (stopped && stopped()) break;
        const std::string path = folder + "/" + name;
        bool compressed = false;
        if (EndsWith(name, kTmp)) {
            // What an interrupted compression left; its original is still there.
            const std::string base = name.substr(0, name.size() - strlen(kTmp));
            if (DatedLogDay(base.c_str(), &compressed) >= 0 && !compressed &&
                !open.count(real_folder + "/" + name))
                unlink(path.c_str());
            continue;
        }
        const long day = DatedLogDay(name.c_str(), &compressed);
        if (day < 0 || open.count(real_folder + "/" + name)) continue;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Example: today 19500, file day 19497 gives age 3; with keep_days 7 it is compressed,
        // with keep_days 2 deleted.
        const long age = today - day;
        if (age > keep_days) {
            if (unlink(path.c_str()) == 0) {
                ++c.deleted;
                GateLog("log care: %s deleted, older than %d days\r\n", path.c_str(), keep_days);
            } else {
                ++c.failed;
                GateLog("log care: cannot delete %s: %s\r\n", path.c_str(), strerror(errno));
            }
        } else if (!compressed && age > 1) {
            std::string why;
            if (GzipLogFile(path, &why, stopped)) {
                ++c.compressed;
                GateLog("log care: %s compressed to %s.gz\r\n", path.c_str(), name.c_str());
            } else if (!(stopped && stopped())) {
                ++c.failed;
                GateLog("log care: cannot compress %s: %s\r\n", path.c_str(), why.c_str());
            }
        }
    }
    return c;
}

}  // namespace tarn
