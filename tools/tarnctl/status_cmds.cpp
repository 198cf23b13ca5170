// tarnctl: status and top. Both fetch http://127.0.0.1:<MetricsPort>/metrics
// from the gateway's status server, parse the Prometheus text themselves and
// print a summary; top repeats it every 2 s with rates per second.
#include "tools/tarnctl/status_cmds.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "gateway/core/config.h"
#include "platform/registry.h"

namespace tarn::ctl {

// main's -h prints this after the main, admin, hall-proxy and log usage texts and before the
// reload text. "stats" here is the metrics command; "status" in the main text asks the gateway
// itself.
const char kStatusUsage[] =
    "\n"
    "Status server (registry value MetricsPort, on 127.0.0.1):\n"
    "  stats [--metrics-port P]    server link, sessions, logins, requests, bytes and\n"
    "                              certificate, from the gateway's metrics\n"
    "  top [--metrics-port P] [--count N]\n"
    "                              the same with rates every 2 s, until Ctrl+C or N times\n";

// Null-terminated so main can walk it. main registers each name as a long option with a required
// value and stores that value in o.opt under the same name.
const char* const kStatusOptionNames[] = {"metrics-port", "count", nullptr};

namespace {

// Cap on the whole HTTP answer, head included: 8 << 20 is 8388608 bytes, the 8 MiB named in the
// error text. Reading fails as soon as the buffer grows past it.
constexpr size_t kMaxResponse = 8u << 20;
// Checked before each sample line is parsed, so a body with exactly this many samples passes and
// one more sample line fails.
constexpr size_t kMaxSamples = 200000;
// Pause between top refreshes. The loop sleeps it in 100 ms slices so a stop signal is noticed
// within one slice.
constexpr int kTopIntervalMs = 2000;

// Written by OnTopSignal and read by top's loop and by FetchMetrics's poll retry. It is atomic so
// the handler's write reaches the main flow. CmdTop clears it before installing the handlers.
std::atomic<int> g_top_stop{0};
void OnTopSignal(int) {
    g_top_stop = 1;
}

// ---- fetching -------------------------------------------------------------------

// The status server's port: --metrics-port, else MetricsPort in the registry of
// the installation (TARN_REGISTRY or TARN_ROOT of the --env file, else of the
// environment). 0 with the reason in *err when there is none.
int MetricsPort(const Options& o, const Settings& st, std::string* err) {
    // An explicit --metrics-port wins and the registry is never opened. The parsed port must also
    // be nonzero, since callers treat 0 as "no port".
    const std::string given = o.Opt("metrics-port");
    int port = 0;
    if (!given.empty()) {
        if (!ParsePort(given, &port) || port == 0) *err = "invalid --metrics-port " + given;
        return port;
    }
    // The first hit wins: TARN_REGISTRY, else TARN_ROOT plus "/registry.reg" (root R gives
    // R/registry.reg), else RegistryFilePath().
    std::string file = st.Get("TARN_REGISTRY");
    if (file.empty() && !st.Get("TARN_ROOT").empty()) file = st.Get("TARN_ROOT") + "/registry.reg";
    if (file.empty()) file = RegistryFilePath();
    RegKey key;
    std::string why;
    if (key.Open(file, kRegSubKey, false, &why) != kRegOk) {
        *err = "cannot read the registry: " + why + " (or give --metrics-port)";
        return 0;
    }
    uint32_t v = 0, type = 0, size = sizeof v;
    // The value must be exactly 4 bytes and within 1..65535. A missing value, one of another size,
    // 0, or anything above the TCP port range all read as the status server being off.
    if (key.Query("MetricsPort", &type, &v, &size) != kRegOk || size != 4 || v == 0 || v > 65535) {
        *err = "the gateway's status server is off: no MetricsPort in " + file +
               " (or give --metrics-port)";
        return 0;
    }
    return int(v);
}

// GET /metrics on 127.0.0.1:port within `timeout_s`. Returns the body, or false
// with the reason.
bool FetchMetrics(int port, int timeout_s, std::string* body, std::string* err) {
    // Non-blocking, so connect, send and recv never block; every wait goes through poll with the
    // shared deadline. SOCK_CLOEXEC keeps the fd out of child processes.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *err = std::string("socket: ") + strerror(errno);
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string where = "127.0.0.1:" + std::to_string(port);
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // Milliseconds left of one deadline for the whole exchange, measured from start on the
    // monotonic clock. For example, timeout_s 5 with 1200 ms spent gives 3800. Past the deadline
    // it stays 0, so poll returns at once.
    auto left_ms = [&] {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long spent =
            (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        return int(std::max(0LL, timeout_s * 1000LL - spent));
    };
    // True only when the fd became ready, so poll returning 0 at the deadline gives false. EINTR
    // is retried unless top was told to stop; then r stays negative and the caller fails with its
    // time-out message.
    auto wait = [&](short ev) {
        pollfd p{fd, ev, 0};
        int r;
        do r = poll(&p, 1, left_ms());
        while (r < 0 && errno == EINTR && !g_top_stop);
        return r > 0;
    };
    // Records the reason, closes the fd and yields false, so every error path below releases the
    // socket.
    auto fail = [&](const std::string& why) {
        *err = why;
        close(fd);
        return false;
    };
    // A non-blocking connect to loopback either finishes at once (returns 0) or reports
    // EINPROGRESS. In the latter case writability marks completion and SO_ERROR holds the outcome,
    // e.g. ECONNREFUSED when nothing listens on the port.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS)
            return fail("cannot connect to the status server at " + where + ": " + strerror(errno));
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (!wait(POLLOUT)) return fail("no answer from the status server at " + where);
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr)
            return fail("cannot connect to the status server at " + where + ": " + strerror(soerr));
    }
    // Connection: close asks the server to close after the answer. The read loop below ends on
    // recv returning 0 rather than parsing a length.
    const std::string req =
        "GET /metrics HTTP/1.1\r\nHost: " + where + "\r\nConnection: close\r\n\r\n";
    for (size_t sent = 0; sent < req.size();) {
        if (!wait(POLLOUT)) return fail("time-out sending to " + where);
        // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error here instead of a SIGPIPE
        // that would end tarnctl. Partial sends advance `sent` and loop.
        const ssize_t w = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (w <= 0) return fail("cannot send to " + where + ": " + strerror(errno));
        sent += size_t(w);
    }
    std::string resp;
    char buf[65536];
    // Reads until the peer closes. EAGAIN after a wake-up without data, and EINTR, both just wait
    // again within the same deadline.
    for (;;) {
        if (!wait(POLLIN)) return fail("time-out reading from " + where);
        const ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (r < 0) return fail("cannot read from " + where + ": " + strerror(errno));
        if (r == 0) break;
        resp.append(buf, size_t(r));
        if (resp.size() > kMaxResponse)
            return fail("the answer of " + where + " is larger than 8 MiB");
    }
    close(fd);
    // The answer must start with "HTTP/" and have a blank line ending the head, and its first
    // space must lie inside the head; a missing space (npos) also fails that test.
    const size_t head_end = resp.find("\r\n\r\n");
    const size_t sp = resp.find(' ');
    if (resp.compare(0, 5, "HTTP/") != 0 || head_end == std::string::npos || sp > head_end) {
        *err = "not an HTTP answer from " + where;
        return false;
    }
    // The status text runs from after the first space to the first CRLF. "HTTP/1.1 200 OK" gives
    // "200 OK", which is accepted; "HTTP/1.1 404 Not Found" gives "404 Not Found", reported as is.
    // The body is everything after the first blank line.
    const std::string status = resp.substr(sp + 1, resp.find("\r\n") - sp - 1);
    if (status.compare(0, 4, "200 ") != 0) {
        *err = "the status server at " + where + " answered " + status;
        return false;
    }
    *body = resp.substr(head_end + 4);
    return true;
}

// ---- what the samples say -----------------------------------------------------

class Snapshot {
  public:
    // Samples in parse order; each query below scans all of them.
    std::vector<PromSample> samples;
    // The sum of the samples of `name` (with label key=value when key is given).
    double Sum(const std::string& name, const std::string& key = "",
               const std::string& value = "") const {
        // Label sets are added together. With sessions{kind="operator"} 3 and
        // sessions{kind="gate_manager"} 1, Sum("tarngate_sessions") is 4 and Sum(..., "kind",
        // "operator") is 3. A name with no samples sums to 0.
        double t = 0;
        for (const PromSample& s : samples)
            if (s.name == name && (key.empty() || s.Label(key) == value)) t += s.value;
        return t;
    }
    // Tells a missing metric apart from one whose value is 0, which Sum alone cannot do.
    bool Has(const std::string& name) const {
        for (const PromSample& s : samples)
            if (s.name == name) return true;
        return false;
    }
    // "a 3, b 1" from the samples of `name` by label `key`, zero values left out.
    std::string Breakdown(const std::string& name, const std::string& key,
                          const char* sep = " ") const {
        // Zero samples are skipped. With the two samples above, Breakdown(..., "kind") gives
        // "operator 3, gate_manager 1", and with sep ": " it gives "operator: 3, gate_manager: 1".
        std::string out;
        for (const PromSample& s : samples)
            if (s.name == name && s.value != 0)
                out += (out.empty() ? "" : ", ") + s.Label(key) + sep + Num(s.value);
        return out;
    }
    // Whole finite values below 9e15 in magnitude print without a fraction (3.0 gives "3"). Others
    // use %g: 2.5 gives "2.5", 1e20 gives "1e+20", infinity gives "inf".
    static std::string Num(double v) {
        char b[32];
        if (std::isfinite(v) && std::fabs(v) < 9e15 && v == std::floor(v))
            snprintf(b, sizeof b, "%lld", (long long)v);
        else
            snprintf(b, sizeof b, "%g", v);
        return b;
    }
};

// Binary units with one decimal: 1536 gives "1.5 KiB", 3 * 1024 * 1024 gives "3.0 MiB", 512 gives
// "512 B".
std::string Bytes(double n) {
    char b[32];
    if (n >= 1024.0 * 1024 * 1024)
        snprintf(b, sizeof b, "%.1f GiB", n / (1024.0 * 1024 * 1024));
    else if (n >= 1024.0 * 1024)
        snprintf(b, sizeof b, "%.1f MiB", n / (1024.0 * 1024));
    else if (n >= 1024)
        snprintf(b, sizeof b, "%.1f KiB", n / 1024);
    else
        snprintf(b, sizeof b, "%.0f B", n);
    return b;
}

// Adds the parts in parentheses only when there are any: "4 (operator 3, gate_manager 1)", or just
// "4".
std::string WithParts(const std::string& total, const std::string& parts) {
    return parts.empty() ? total : total + " (" + parts + ")";
}

// Rows for PrintPairs in a fixed order. Link and certificate read "unknown" when their metric is
// absent, and the directory version row appears only when its metric exists. Every count is a sum
// across all label sets.
std::vector<std::pair<std::string, std::string>> Summary(const Snapshot& s) {
    std::vector<std::pair<std::string, std::string>> rows;
    rows.push_back({"server link", !s.Has("tarngate_server_link_up")      ? "unknown"
                                   : s.Sum("tarngate_server_link_up") > 0 ? "up"
                                                                          : "down"});
    rows.push_back({"sessions", WithParts(Snapshot::Num(s.Sum("tarngate_sessions")),
                                          s.Breakdown("tarngate_sessions", "kind"))});
    rows.push_back(
        {"logins", Snapshot::Num(s.Sum("tarngate_logins_total")) + " ok, " +
                       WithParts(Snapshot::Num(s.Sum("tarngate_login_refusals_total")) + " refused",
                                 s.Breakdown("tarngate_login_refusals_total", "reason"))});
    rows.push_back({"requests", WithParts(Snapshot::Num(s.Sum("tarngate_requests_total")),
                                          s.Breakdown("tarngate_requests_total", "type", ": "))});
    rows.push_back({"replies", Snapshot::Num(s.Sum("tarngate_replies_total"))});
    rows.push_back(
        {"refusals", WithParts(Snapshot::Num(s.Sum("tarngate_refusals_total")),
                               s.Breakdown("tarngate_refusals_total", "retcode", ": "))});
    rows.push_back({"client bytes",
                    "received " + Bytes(s.Sum("tarngate_received_bytes_total", "side", "client")) +
                        ", sent " + Bytes(s.Sum("tarngate_sent_bytes_total", "side", "client"))});
    rows.push_back({"server bytes",
                    "received " + Bytes(s.Sum("tarngate_received_bytes_total", "side", "server")) +
                        ", sent " + Bytes(s.Sum("tarngate_sent_bytes_total", "side", "server"))});
    rows.push_back(
        {"server connects", Snapshot::Num(s.Sum("tarngate_server_connects_total")) + " (" +
                                Snapshot::Num(s.Sum("tarngate_server_connect_failures_total")) +
                                " failed)"});
    rows.push_back({"certificate",
                    s.Has("tarngate_certificate_expiry_days")
                        ? Snapshot::Num(s.Sum("tarngate_certificate_expiry_days")) + " days left"
                        : "unknown"});
    if (s.Has("tarngate_directory_version"))
        rows.push_back({"directory version", Snapshot::Num(s.Sum("tarngate_directory_version"))});
    return rows;
}

// The figures of Summary for --json. Absent link, certificate and directory metrics omit their
// keys. Every count and the five sessions_<kind> keys are always present, 0 when missing. Values
// are cast to long long, dropping any fraction.
std::string SummaryJson(const Snapshot& s) {
    JsonObject j;
    j.Bool("ok", true);
    if (s.Has("tarngate_server_link_up")) j.Bool("link_up", s.Sum("tarngate_server_link_up") > 0);
    j.Num("sessions", (long long)s.Sum("tarngate_sessions"));
    for (const char* kind :
         {"operator", "group_leader", "gate_manager", "service_program", "fast_transfer"})
        j.Num(std::string("sessions_") + kind, (long long)s.Sum("tarngate_sessions", "kind", kind));
    j.Num("logins_ok", (long long)s.Sum("tarngate_logins_total"));
    j.Num("logins_refused", (long long)s.Sum("tarngate_login_refusals_total"));
    j.Num("requests", (long long)s.Sum("tarngate_requests_total"));
    j.Num("replies", (long long)s.Sum("tarngate_replies_total"));
    j.Num("refusals", (long long)s.Sum("tarngate_refusals_total"));
    j.Num("client_received_bytes",
          (long long)s.Sum("tarngate_received_bytes_total", "side", "client"));
    j.Num("client_sent_bytes", (long long)s.Sum("tarngate_sent_bytes_total", "side", "client"));
    j.Num("server_received_bytes",
          (long long)s.Sum("tarngate_received_bytes_total", "side", "server"));
    j.Num("server_sent_bytes", (long long)s.Sum("tarngate_sent_bytes_total", "side", "server"));
    j.Num("server_connects", (long long)s.Sum("tarngate_server_connects_total"));
    j.Num("server_connect_failures", (long long)s.Sum("tarngate_server_connect_failures_total"));
    if (s.Has("tarngate_certificate_expiry_days"))
        j.Num("cert_days", (long long)s.Sum("tarngate_certificate_expiry_days"));
    if (s.Has("tarngate_directory_version"))
        j.Num("directory_version", (long long)s.Sum("tarngate_directory_version"));
    return j.Text();
}

// Clears the snapshot before parsing so a reused one never mixes rounds. A parse error already
// names its line; it gets the "malformed metrics" prefix here.
bool Take(int port, int timeout_s, Snapshot* snap, std::string* err) {
    std::string body;
    if (!FetchMetrics(port, timeout_s, &body, err)) return false;
    snap->samples.clear();
    if (!ParsePromText(body, &snap->samples, err)) {
        *err = "malformed metrics: " + *err;
        return false;
    }
    return true;
}

}  // namespace

// ---- the parser -----------------------------------------------------------------

std::string PromSample::Label(const std::string& key) const {
    // The first label with that key wins. A missing label and an empty value both yield "".
    for (const auto& [k, v] : labels)
        if (k == key) return v;
    return "";
}

bool ParsePromText(const std::string& text, std::vector<PromSample>* out, std::string* err) {
    // lineno counts every line, comments and blanks included, so error numbers match the body's
    // own lines.
    size_t pos = 0, lineno = 0;
    // Name characters: letters, '_' and ':' anywhere, digits only after the first character. Label
    // keys reuse it with first = key.empty().
    auto is_name = [](char c, bool first) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
               (!first && c >= '0' && c <= '9');
    };
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        ++lineno;
        // Drops a trailing CR so CRLF-ended bodies parse like LF ones.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        // Blank lines and lines whose first non-blank is '#' (HELP and TYPE among them) carry no
        // sample.
        if (first == std::string::npos || line[first] == '#') continue;
        auto bad = [&](const char* why) {
            *err = "line " + std::to_string(lineno) + ": " + why;
            return false;
        };
        // Checked before the line is parsed, so kMaxSamples samples are accepted and the next
        // sample line fails.
        if (out->size() >= kMaxSamples) return bad("more samples than tarnctl reads");
        PromSample s;
        size_t i = first;
        while (i < line.size() && is_name(line[i], i == first)) s.name += line[i++];
        if (s.name.empty()) return bad("no metric name");
        // Blanks are allowed around entries. A trailing comma before '}' is accepted because each
        // pass restarts by skipping blanks and checking for '}': `a{x="1",} 2` parses with one
        // label.
        if (i < line.size() && line[i] == '{') {
            ++i;
            for (;;) {
                while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
                if (i < line.size() && line[i] == '}') {
                    ++i;
                    break;
                }
                std::string key, value;
                while (i < line.size() && is_name(line[i], key.empty())) key += line[i++];
                // A key must be followed directly by `="`, so `x = "1"` fails here.
                if (key.empty() || i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"')
                    return bad("malformed label");
                i += 2;
                bool closed = false;
                while (i < line.size()) {
                    char c = line[i++];
                    if (c == '"') {
                        closed = true;
                        break;
                    }
                    if (c == '\\') {
                        if (i >= line.size()) break;
                        c = line[i++];
                        if (c == 'n')
                            c = '\n';
                        else if (c != '\\' && c != '"')
                            return bad("unknown escape in a label value");
                    }
                    value += c;
                }
                if (!closed) return bad("label value without its closing quote");
                if (s.labels.size() >= 64) return bad("too many labels");
                s.labels.push_back({key, value});
                while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
                if (i < line.size() && line[i] == ',')
                    ++i;
                else if (i < line.size() && line[i] == '}')
                    continue;
                else
                    return bad("malformed label list");
            }
        }
        // At least one blank must separate the name or label list from the value, so `a{x="1"}2`
        // fails.
        if (i >= line.size() || (line[i] != ' ' && line[i] != '\t')) return bad("no value");
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        // The value ends at the next blank; anything after it, such as a timestamp, is ignored.
        const size_t vend = line.find_first_of(" \t", i);
        const std::string v =
            line.substr(i, vend == std::string::npos ? std::string::npos : vend - i);
        // Inf, +Inf, -Inf and NaN are matched by exact spelling before strtod and map to the C
        // infinities and NaN.
        if (v == "+Inf" || v == "Inf")
            s.value = HUGE_VAL;
        else if (v == "-Inf")
            s.value = -HUGE_VAL;
        else if (v == "NaN")
            s.value = NAN;
        else {
            char* end = nullptr;
            errno = 0;
            s.value = strtod(v.c_str(), &end);
            // Rejects an empty value, trailing text such as "12abc", and values strtod reports as
            // out of range.
            if (v.empty() || *end || errno == ERANGE) return bad("malformed value");
        }
        out->push_back(std::move(s));
    }
    return true;
}

// ---- the commands -----------------------------------------------------------------

int CmdStatus(const Options& o, const Settings& st) {
    // main guarantees args holds at least the command, so args[0] is the command name here.
    if (o.args.size() != 1) return Usage(o, o.args[0] + " takes no arguments");
    std::string err;
    const int port = MetricsPort(o, st, &err);
    // A missing or bad port is a usage error; a failed fetch or parse is reported as kFailed.
    if (!port) return Usage(o, err);
    Snapshot s;
    if (!Take(port, o.timeout_s, &s, &err)) return Report(o, sdk::kFailed, err);
    if (o.json)
        puts(SummaryJson(s).c_str());
    else
        PrintPairs(Summary(s));
    return kExitOk;
}

int CmdTop(const Options& o, const Settings& st) {
    if (o.args.size() != 1) return Usage(o, o.args[0] + " takes no arguments");
    // 0 means no limit. A given --count must parse fully as a number from 1 to 1000000, so "12x"
    // and "0" are refused.
    long count = 0;
    if (const std::string c = o.Opt("count"); !c.empty()) {
        char* end = nullptr;
        count = strtol(c.c_str(), &end, 10);
        if (*end || count <= 0 || count > 1000000)
            return Usage(o, "--count takes a number from 1 to 1000000");
    }
    std::string err;
    const int port = MetricsPort(o, st, &err);
    if (!port) return Usage(o, err);

    // Cleared first so a stop flag left from an earlier run in the process does not end this one
    // at once. The handlers have no SA_RESTART, so a signal also cuts the sleeping poll short.
    g_top_stop = 0;
    struct sigaction sa {
    }, old_int{}, old_term{};
    sa.sa_handler = OnTopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    // Screen clearing and the Ctrl+C hint go only to a terminal in text mode. JSON or redirected
    // output gets plain successive reports.
    const bool tty = !o.json && isatty(STDOUT_FILENO);

    Snapshot prev;
    timespec prev_at{};
    bool have_prev = false;
    int failures = 0;
    // With count 0 it runs until a stop signal; otherwise it runs count rounds unless stopped
    // earlier.
    for (long round = 0; !g_top_stop && (count == 0 || round < count); ++round) {
        // No wait before the first round. Later rounds sleep kTopIntervalMs in 100 ms slices,
        // checking the stop flag after each slice.
        if (round > 0)
            for (int waited = 0; waited < kTopIntervalMs && !g_top_stop; waited += 100)
                poll(nullptr, 0, 100);
        if (g_top_stop) break;
        Snapshot s;
        timespec at;
        // Taken just before each fetch, so the rate interval is the distance between two fetch
        // starts.
        clock_gettime(CLOCK_MONOTONIC, &at);
        // Each fetch is capped at 5 s, so a stuck server cannot hold a refresh longer.
        const bool ok = Take(port, std::min(o.timeout_s, 5), &s, &err);
        // ANSI cursor home, then clear screen. It runs only after the fetch, so the previous
        // screen stays up while the fetch is in progress.
        if (tty) fputs("\x1b[H\x1b[2J", stdout);
        if (!ok) {
            ++failures;
            if (o.json)
                puts(JsonObject().Bool("ok", false).Str("error", err).Text().c_str());
            else
                printf("tarnctl top: %s\n", err.c_str());
            fflush(stdout);
            // The next successful round has no partner and shows no rates; rates return one round
            // later.
            have_prev = false;
            continue;
        }
        // failures counts failed rounds since the last success and decides the exit code below.
        failures = 0;
        if (o.json) {
            puts(SummaryJson(s).c_str());
        } else {
            char when[32];
            const time_t now = time(nullptr);
            struct tm tm;
            localtime_r(&now, &tm);
            strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
            printf("tarngate on 127.0.0.1:%d at %s\n\n", port, when);
            auto rows = Summary(s);
            // Rates are counter growth divided by the seconds between fetch starts: requests going
            // from 1000 to 1050 over 2.0 s give 25.0 requests/s. A non-positive interval yields
            // 0.0 rather than a division.
            if (have_prev) {
                const double secs =
                    double(at.tv_sec - prev_at.tv_sec) + double(at.tv_nsec - prev_at.tv_nsec) / 1e9;
                auto rate = [&](const char* name, const char* key = "", const char* value = "") {
                    return secs > 0 ? (s.Sum(name, key, value) - prev.Sum(name, key, value)) / secs
                                    : 0.0;
                };
                char line[160];
                snprintf(line, sizeof line, "%.1f requests/s, %.1f logins/s, %.1f refusals/s",
                         rate("tarngate_requests_total"), rate("tarngate_logins_total"),
                         rate("tarngate_refusals_total"));
                rows.push_back({"rates", line});
                rows.push_back(
                    {"client traffic",
                     "in " + Bytes(rate("tarngate_received_bytes_total", "side", "client")) +
                         "/s, out " + Bytes(rate("tarngate_sent_bytes_total", "side", "client")) +
                         "/s"});
                rows.push_back(
                    {"server traffic",
                     "in " + Bytes(rate("tarngate_received_bytes_total", "side", "server")) +
                         "/s, out " + Bytes(rate("tarngate_sent_bytes_total", "side", "server")) +
                         "/s"});
            }
            PrintPairs(rows);
            if (tty) puts("\n(Ctrl+C ends)");
        }
        fflush(stdout);
        // Only a successful round becomes prev, paired with its fetch time.
        prev = std::move(s);
        prev_at = at;
        have_prev = true;
    }
    // Restores the SIGINT and SIGTERM handlers found on entry.
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    // A bounded run that never reached the gateway reports it in its exit code.
    return failures > 0 && count > 0 ? kExitUsage : kExitOk;
}

}  // namespace tarn::ctl
