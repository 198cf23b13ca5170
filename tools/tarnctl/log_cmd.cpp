// tarnctl log: prints the gate log of a day of the installation (today's by
// default) in the terminal's character set, filters it, and follows it across
// the midnight switch to the next day's file.
#include "tools/tarnctl/log_cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "gateway/core/config.h"
#include "gateway/core/gatelog.h"
#include "gateway/core/util.h"

namespace tarn::ctl {

const char kLogUsage[] =
    "\n"
    "Gate log (read from the installation's files; --env names it):\n"
    "  log [--date YYYYMMDD] [--grep TEXT] [--follow]\n"
    "                              print the gate log of a day (today by default)\n"
    "                              in the terminal's character set; --grep keeps\n"
    "                              the lines holding TEXT; --follow goes on with\n"
    "                              what is appended, across midnight into the next\n"
    "                              day's file, until Ctrl+C\n";

const char* const kLogOptionNames[] = {"date", "grep", nullptr};

namespace {

constexpr size_t kPiece = 64 * 1024;
// A line longer than this is shown in pieces: a file without line ends must
// not make the reader hold it whole.
constexpr size_t kLongestLine = 64 * 1024;
// The follower's polling pause.
constexpr int kPollMs = 500;

volatile sig_atomic_t g_stop = 0;
void OnStop(int) {
    g_stop = 1;
}

std::string LogName(const LogView& view, const std::string& date8) {
    return view.folder + "Gate" + date8 + ".log";
}

bool IsDate(const std::string& s) {
    if (s.size() != 8) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Reads what `fd` holds from its position on into the printer.
void Drain(int fd, LogPrinter* p) {
    char buf[kPiece];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p->Feed(buf, size_t(n));
    }
}

}  // namespace

void LogPrinter::Feed(const char* data, size_t n) {
    pending_.append(data, n);
    size_t start = 0;
    for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1)
        Line(pending_.substr(start, nl - start));
    pending_.erase(0, start);
    while (pending_.size() > kLongestLine) {
        Line(pending_.substr(0, kLongestLine));
        pending_.erase(0, kLongestLine);
    }
}

void LogPrinter::Flush() {
    if (!pending_.empty()) Line(pending_);
    pending_.clear();
    fflush(out_);
}

void LogPrinter::Line(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string shown = GbkToLocale(line.data(), line.size());
    if (!view_.grep.empty() && shown.find(view_.grep) == std::string::npos) return;
    if (!view_.json) {
        fwrite(shown.data(), 1, shown.size(), out_);
        fputc('\n', out_);
        return;
    }
    // A gate-log line starts with its 14-digit time and "-".
    bool stamped = shown.size() >= 15 && shown[14] == '-';
    for (int i = 0; stamped && i < 14; ++i)
        stamped = shown[size_t(i)] >= '0' && shown[size_t(i)] <= '9';
    JsonObject j;
    if (stamped) j.Str("time", shown.substr(0, 14));
    j.Str("text", stamped ? shown.substr(15) : shown);
    fputs((j.Text() + "\n").c_str(), out_);
}

int PrintDay(const LogView& view, const std::string& date8, FILE* out, std::string* err) {
    LogPrinter p(view, out);
    const std::string plain = LogName(view, date8);
    const int fd = open(plain.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        Drain(fd, &p);
        close(fd);
        p.Flush();
        return 1;
    }
    // Older days are kept compressed by the gateway's log care.
    const std::string gz = plain + ".gz";
    gzFile z = gzopen(gz.c_str(), "rb");
    if (!z) {
        *err = "no gate log of " + date8 + " (" + plain + ")";
        return 0;
    }
    char buf[kPiece];
    int n;
    while ((n = gzread(z, buf, sizeof buf)) > 0) p.Feed(buf, size_t(n));
    int zerr = Z_OK;
    const char* what = n < 0 ? gzerror(z, &zerr) : nullptr;
    gzclose(z);
    p.Flush();
    if (n < 0) {
        *err = gz + ": " + (what ? what : "read error");
        return 0;
    }
    return 1;
}

void FollowLog(const LogView& view, const FollowHooks& hooks, FILE* out) {
    LogPrinter p(view, out);
    std::string day = hooks.today();
    int fd = -1, prev = -1;
    struct stat opened {};
    off_t pos = 0;
    while (!ferror(out)) {
        // The file of the day before is read once more after the switch, for
        // lines the gateway wrote just before midnight.
        if (prev >= 0) {
            Drain(prev, &p);
            p.Flush();
            close(prev);
            prev = -1;
        }
        const std::string path = LogName(view, day);
        struct stat now {};
        const bool exists = stat(path.c_str(), &now) == 0;
        // A file replaced or cut short is read again from its start.
        if (fd >= 0 && exists && (now.st_ino != opened.st_ino || now.st_size < pos)) {
            close(fd);
            fd = -1;
        }
        if (fd < 0 && exists) {
            fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) fstat(fd, &opened);
            pos = 0;
        }
        if (fd >= 0) {
            Drain(fd, &p);
            pos = lseek(fd, 0, SEEK_CUR);
        }
        fflush(out);
        const std::string today = hooks.today();
        if (today != day) {
            day = today;
            prev = fd;
            fd = -1;
            continue;
        }
        if (hooks.stopped()) break;
        hooks.sleep(kPollMs);
        if (hooks.stopped()) break;
    }
    if (prev >= 0) close(prev);
    if (fd >= 0) close(fd);
    p.Flush();
}

int CmdLog(const Options& o, const Settings& st) {
    if (o.args.size() != 1) return Usage(o, "log takes no arguments");
    const std::string date = o.Opt("date");
    if (!date.empty() && !IsDate(date)) return Usage(o, "--date takes YYYYMMDD");
    char today[9];
    DateText(today);
    const bool follow = o.opt.count("follow") != 0;
    if (follow && !date.empty() && date != today)
        return Usage(o, "--follow follows today's log; leave out --date");
    // The installation of the env file, else that of the environment.
    for (const char* name : {"TARN_ROOT", "TARN_REGISTRY"})
        if (st.env.count(name)) setenv(name, st.Get(name).c_str(), 1);
    LogView view;
    view.folder = ConfiguredGatePath() + "Log/";
    view.grep = o.Opt("grep");
    view.json = o.json;
    if (!follow) {
        std::string err;
        if (!PrintDay(view, date.empty() ? today : date, stdout, &err))
            return Report(o, sdk::kFailed, err);
        return kExitOk;
    }
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    FollowHooks hooks;
    hooks.today = [] {
        char d[9];
        DateText(d);
        return std::string(d);
    };
    hooks.stopped = [] { return g_stop != 0; };
    hooks.sleep = [](int ms) {
        for (int waited = 0; waited < ms && !g_stop; waited += 100) poll(nullptr, 0, 100);
    };
    FollowLog(view, hooks, stdout);
    return kExitOk;
}

}  // namespace tarn::ctl
