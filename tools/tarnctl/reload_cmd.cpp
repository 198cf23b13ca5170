// tarnctl reload: SIGHUP to the gateway of the pid file, then its answer from
// the gate log.
#include "tools/tarnctl/reload_cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/core/config.h"
#include "gateway/core/gatelog.h"
#include "gateway/core/host_state.h"
#include "gateway/core/util.h"
#include "sdk/tarn_client.h"

namespace tarn::ctl {

const char kReloadUsage[] =
    "\n"
    "Reload (the gateway of TARN_ROOT; as its user or root):\n"
    "  reload                      re-read the address table, yytqx.conf, mailbox.dat,\n"
    "                              the connection limits and the log settings for new\n"
    "                              connections (SIGHUP, as systemctl reload); prints\n"
    "                              what changed, or the file and line that was refused\n";

namespace {

// Bytes of a file from `offset` on, at most 1 MiB; "" when it cannot be read.
std::string ReadFrom(const std::string& path, off_t offset) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string out;
    char buf[65536];
    // An offset past the end of the file still seeks, and the read then yields "".
    if (lseek(fd, offset, SEEK_SET) == offset) {
        // The size is checked before each read, so the result can run up to one buffer past 1 MiB.
        for (ssize_t r; out.size() < (1u << 20) && (r = read(fd, buf, sizeof buf)) > 0;)
            out.append(buf, size_t(r));
    }
    close(fd);
    return out;
}

off_t SizeOf(const std::string& path) {
    struct stat st {};
    // A file that is missing counts as size 0, so a day log not yet created is later read from its
    // start.
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Path of the gate log for the current local date, e.g. folder + "Gate" + 8 digits + ".log".
std::string DayLog(const std::string& folder) {
    char day[9];
    DateText(day);
    return folder + "Gate" + day + ".log";
}

// The process's name as the kernel has it; "" when it cannot be read (another
// user's process under ProtectProc, for one).
std::string ProcessName(long pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/comm";
    std::string name = ReadFrom(path, 0);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name;
}

}  // namespace

// Returns 1 for the first "-reload: " line, 0 for the first "-reload refused: " line, and -1 when
// there is neither, including for an empty log.
int FindReloadResult(const std::string& log, std::string* text) {
    static const char* const kHeads[] = {"-reload: ", "-reload refused: "};
    for (size_t start = 0; start < log.size();) {
        const size_t nl = log.find('\n', start);
        // A final line with no newline yet is not examined; the caller reads again later.
        if (nl == std::string::npos) return -1;  // still being written
        const std::string line = log.substr(start, nl - start);
        start = nl + 1;
        for (int k = 0; k < 2; ++k) {
            const size_t head = strlen(kHeads[k]);
            // A result line has its 14-digit time at offsets 0-13 and the head at offset 14; the
            // size test keeps compare and the digit loop inside the line.
            if (line.size() < 14 + head || line.compare(14, head, kHeads[k]) != 0) continue;
            bool stamped = true;
            for (size_t i = 0; i < 14; ++i) stamped &= line[i] >= '0' && line[i] <= '9';
            if (!stamped) continue;
            *text = line.substr(15);
            while (!text->empty() && (text->back() == '\r' || text->back() == '\n'))
                text->pop_back();
            return k == 0 ? 1 : 0;
        }
    }
    return -1;
}

int CmdReload(const Options& o, const Settings& st) {
    if (o.args.size() != 1) return Usage(o, "reload takes no arguments");
    // The installation of the env file, else that of the environment.
    for (const char* name : {"TARN_ROOT", "TARN_REGISTRY"})
        if (st.env.count(name)) setenv(name, st.Get(name).c_str(), 1);
    // A value of 0 or less means the pid file gave no usable pid.
    const long pid = ReadPidFile(PidFilePath());
    if (pid <= 0)
        return Report(o, sdk::kFailed,
                      std::string("the gateway is not running (no pid in ") + PidFilePath() + ")");
    const std::string name = ProcessName(pid);
    // An empty name can also mean the process belongs to another user; kill with signal 0 only
    // probes, and only ESRCH counts as gone, so EPERM goes on to the real signal.
    if (name.empty() && kill(pid_t(pid), 0) != 0 && errno == ESRCH)
        return Report(o, sdk::kFailed,
                      "the gateway is not running (" + std::string(PidFilePath()) + " names pid " +
                          std::to_string(pid) + ", which is gone)");
    // Refuses to send SIGHUP to a pid that now names another program.
    if (!name.empty() && name != "tarngate")
        return Report(o, sdk::kFailed,
                      std::string(PidFilePath()) + " names pid " + std::to_string(pid) + " (" +
                          name + "), which is not the gateway");

    const std::string folder = ConfiguredGatePath() + "Log/";
    std::string log = DayLog(folder);
    // The log size is taken before the signal, so only lines written after it are searched.
    off_t from = SizeOf(log);
    if (kill(pid_t(pid), SIGHUP) != 0)
        return Report(o, sdk::kFailed,
                      "cannot signal the gateway (pid " + std::to_string(pid) + "): " +
                          strerror(errno) + (errno == EPERM ? " (run as its user or root)" : ""));

    // The answer is the first result line the log gets after the signal; at
    // midnight the log moves on to the new day's file.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout_s);
    std::string text;
    int result = -1;
    while (true) {
        // Reads again from the same offset every round, so a line completed between rounds is
        // found.
        result = FindReloadResult(ReadFrom(log, from), &text);
        if (result >= 0) break;
        const std::string today = DayLog(folder);
        // When the date changes, the old file is read once more for a result written just before
        // midnight, and then the new day's file is read from offset 0.
        if (today != log) {
            result = FindReloadResult(ReadFrom(log, from), &text);
            if (result >= 0) break;
            log = today;
            from = 0;
            continue;
        }
        // The deadline is only checked after a search, so a timeout of 0 still looks once.
        if (std::chrono::steady_clock::now() >= until) break;
        poll(nullptr, 0, 100);
    }
    if (result < 0)
        return Report(o, sdk::kFailed,
                      "no answer from the gateway in its log " + log + " within " +
                          std::to_string(o.timeout_s) + " s");
    // The log is in GBK; the text is converted to the terminal's character set before printing.
    const std::string shown = GbkToLocale(text.data(), text.size());
    if (o.json) {
        puts(JsonObject()
                 .Bool("ok", result == 1)
                 .Bool("reloaded", result == 1)
                 .Str("text", shown)
                 .Text()
                 .c_str());
        // A refused reload exits with kExitRefused, separate from the kFailed reports above.
        return result == 1 ? kExitOk : kExitRefused;
    }
    if (result == 1) {
        printf("%s\n", shown.c_str());
        return kExitOk;
    }
    fprintf(stderr, "tarnctl: %s\n", shown.c_str());
    return kExitRefused;
}

}  // namespace tarn::ctl
