// The status server: one thread that polls a listener on 127.0.0.1 and a few
// connections, answers GET /metrics with the Prometheus text exposition and
// GET / with a status page, and closes every connection after its answer.
// Everything a peer sends is bounded: the connections, the request head and
// the time a connection may take.
#include "gateway/services/status_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "gateway/channels/http_relay.h"
#include "gateway/client/session.h"
#include "gateway/core/gatelog.h"
#include "gateway/core/ptrlist.h"
#include "gateway/core/util.h"
#include "platform/gbk.h"

namespace tarn {
namespace {

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// ---- page pieces -----------------------------------------------------------------

// A fixed field of a record as text: up to its NUL, trailing spaces removed.
template <size_t N>
std::string FieldString(const char (&f)[N]) {
    // strnlen stops at N, so a field that fills its whole array without a NUL is taken whole; only
    // trailing spaces are stripped, so leading spaces stay.
    std::string s(f, strnlen(f, N));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// GBK text for the page: converted, then escaped.
std::string Gbk(const std::string& s) {
    return HtmlEscape(GbkToUtf8Lenient(s));
}

std::string LocalTimeText(time_t t) {
    // Zero or negative times stand for "not known" throughout the page and show as a dash. An
    // example is a session that has sent no frame yet.
    if (t <= 0) return "-";
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// "20261213101500" as "2026-12-13 10:15:00"; anything else as it is (GBK).
std::string StampText(const std::string& s) {
    // Only exactly 14 ASCII digits are reformatted, cut as 4-2-2 2:2:2. Any other text goes
    // through Gbk, so it is converted and escaped before it reaches the page.
    if (s.size() == 14 &&
        std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2) + " " + s.substr(8, 2) +
               ":" + s.substr(10, 2) + ":" + s.substr(12, 2);
    return Gbk(s);
}

std::string Duration(long long secs) {
    // A negative span, such as a last request stamped after the page's `now`, is shown as 0m 0s
    // instead of a negative value.
    if (secs < 0) secs = 0;
    char buf[48];
    // Three ranges. For example, 90061 s gives "1d 1h 1m", 3700 s gives "1h 1m", and 125 s gives
    // "2m 5s"; the smallest unit shown is dropped once the span has days or hours.
    if (secs >= 86400)
        snprintf(buf, sizeof buf, "%lldd %lldh %lldm", secs / 86400, secs % 86400 / 3600,
                 secs % 3600 / 60);
    else if (secs >= 3600)
        snprintf(buf, sizeof buf, "%lldh %lldm", secs / 3600, secs % 3600 / 60);
    else
        snprintf(buf, sizeof buf, "%lldm %llds", secs / 60, secs % 60);
    return buf;
}

std::string Bytes(uint64_t n) {
    char buf[32];
    // Binary units with one decimal. For example, 1536 gives "1.5 KiB" and 1023 gives "1023 B".
    if (n >= (1ULL << 30))
        snprintf(buf, sizeof buf, "%.1f GiB", double(n) / double(1ULL << 30));
    else if (n >= (1ULL << 20))
        snprintf(buf, sizeof buf, "%.1f MiB", double(n) / double(1ULL << 20));
    else if (n >= 1024)
        snprintf(buf, sizeof buf, "%.1f KiB", double(n) / 1024);
    else
        snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
    return buf;
}

// The label is escaped here but value_html is inserted as it stands, so every caller must pass
// markup it has already escaped (Gbk, HtmlEscape or fixed text).
void Row(std::string* out, const std::string& label, const std::string& value_html) {
    *out += "<tr><th>" + HtmlEscape(label) + "</th><td>" + value_html + "</td></tr>\n";
}

// A line chart of one series over the last hour as inline SVG: counters show
// their change per minute, gauges their value.
std::string Chart(const std::vector<HistorySample>& h, int series, time_t now) {
    // Pixel layout of one chart: a 300 by 90 box, 18 px kept at the top for the title, 14 px at
    // the bottom for the axis labels and 4 px at each side.
    const int w = 300, ht = 90, top = 18, bottom = 14, left = 4, right = 4;
    std::vector<std::pair<double, double>> pts;  // minutes before now, value
    // A counter series starts at the second sample, because each point is the difference to the
    // sample before it. A gauge plots every sample as it is.
    const bool counter = HistorySeriesIsCounter(series);
    for (size_t i = counter ? 1 : 0; i < h.size(); ++i) {
        // A counter that went down between two samples is drawn as 0 instead of wrapping to a huge
        // unsigned difference.
        double v = counter ? double(h[i].v[series] >= h[i - 1].v[series]
                                        ? h[i].v[series] - h[i - 1].v[series]
                                        : 0)
                           : double(h[i].v[series]);
        // Sample times are in seconds. When two samples are more than a minute apart, the
        // difference is scaled to one minute: 10 over a 120 s gap is drawn as 5.
        if (counter && h[i].minute - h[i - 1].minute > 60)
            v /= double(h[i].minute - h[i - 1].minute) / 60;
        // The x value is minutes before `now`, so a sample taken 90 s ago becomes 1.5.
        pts.push_back({double(now - h[i].minute) / 60.0, v});
    }
    // The scale starts at 1, so an all-zero series does not divide by zero and lies on the bottom
    // line.
    double max = 1;
    for (const auto& p : pts) max = std::max(max, p.second);
    std::string svg = "<figure><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      std::to_string(w) + "\" height=\"" + std::to_string(ht) +
                      "\" viewBox=\"0 0 " + std::to_string(w) + " " + std::to_string(ht) +
                      "\" role=\"img\">";
    svg += "<rect x=\"0.5\" y=\"0.5\" width=\"" + std::to_string(w - 1) + "\" height=\"" +
           std::to_string(ht - 1) + "\" fill=\"#fafafa\" stroke=\"#ccc\"/>";
    char buf[160];
    snprintf(buf, sizeof buf, "<text x=\"6\" y=\"13\" font-size=\"11\">%s%s (max %.0f)</text>",
             kHistorySeriesNames[series], counter ? " / min" : "", max);
    svg += buf;
    snprintf(buf, sizeof buf,
             "<text x=\"6\" y=\"%d\" font-size=\"9\" fill=\"#888\">-60 min</text>"
             "<text x=\"%d\" y=\"%d\" font-size=\"9\" fill=\"#888\" text-anchor=\"end\">now</text>",
             ht - 3, w - 6, ht - 3);
    svg += buf;
    // A line needs two points. With fewer, a placeholder text is drawn in the middle of the box.
    if (pts.size() < 2) {
        snprintf(buf, sizeof buf,
                 "<text x=\"%d\" y=\"%d\" font-size=\"11\" fill=\"#888\" text-anchor=\"middle\">"
                 "collecting\xE2\x80\xA6</text>",
                 w / 2, ht / 2 + 4);
        svg += buf;
    } else {
        svg += "<polyline fill=\"none\" stroke=\"#2a6fdb\" stroke-width=\"1.5\" points=\"";
        // pw and ph are the drawable width and height, here 292 by 58.
        const double pw = w - left - right, ph = ht - top - bottom;
        for (const auto& [ago, v] : pts) {
            // Points older than an hour are clamped to the left edge. For example, ago 0 gives x
            // 296, ago 30 gives x 150, a value equal to max gives y 18 and 0 gives y 76.
            const double x = left + pw * (1.0 - std::min(ago, 60.0) / 60.0),
                         y = top + ph * (1.0 - v / max);
            snprintf(buf, sizeof buf, "%.1f,%.1f ", x, y);
            svg += buf;
        }
        svg += "\"/>";
    }
    svg += "</svg></figure>\n";
    return svg;
}

// ---- HTTP ------------------------------------------------------------------------

struct Conn {
    // -1 marks a free slot in the server's fixed connection array; Accept looks for it and Close
    // restores it.
    int fd = -1;
    // kReading collects the request head, kWriting sends the answer, kDraining reads and discards
    // input after the answer until the peer closes or the deadline passes.
    enum Phase { kReading, kWriting, kDraining } phase = kReading;
    std::string in, out;
    size_t sent = 0;
    // The deadline is set at accept to the connection's whole time budget. Draining may only
    // shorten it.
    time_t deadline = 0;  // monotonic seconds
};

// Deadlines use the monotonic clock, so a change of the wall clock cannot extend or cut short a
// connection's time.
time_t MonoNow() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// Every answer carries Connection: close and its exact Content-Length. `extra` must be empty or
// whole header lines, each ending in CRLF, because the blank line that ends the head follows it
// directly.
std::string Response(int code, const char* reason, const char* type, const std::string& body,
                     const char* extra = "") {
    char head[512];
    snprintf(head, sizeof head,
             "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n"
             "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n%s\r\n",
             code, reason, type, body.size(), extra);
    return head + body;
}

std::string ErrorResponse(int code, const char* reason, const char* extra = "") {
    return Response(code, reason, "text/plain; charset=utf-8",
                    std::to_string(code) + " " + reason + "\n", extra);
}

// A case-insensitive whole-string match; a prefix of `b` does not count.
bool EqualsNoCase(const std::string& a, const char* b) {
    return a.size() == strlen(b) && strncasecmp(a.c_str(), b, a.size()) == 0;
}

// A Host that names this machine's loopback: anything else is a page of another
// site reaching the port through a name that resolves to 127.0.0.1.
bool LoopbackHost(std::string host) {
    // A bracketed IPv6 literal keeps its brackets and loses any port after the closing bracket.
    // "[::1]:9100" becomes "[::1]"; a missing ']' is refused.
    if (!host.empty() && host[0] == '[') {
        const size_t e = host.find(']');
        if (e == std::string::npos) return false;
        host = host.substr(0, e + 1);
    } else if (const size_t c = host.find(':'); c != std::string::npos) {
        host = host.substr(0, c);
    }
    return host == "127.0.0.1" || EqualsNoCase(host, "localhost") || host == "[::1]";
}

// Owns the listener, the wake-up eventfd and every accepted descriptor. All of them are closed
// only by the destructor or Close, and only the Loop thread touches the connections.
class StatusServer {
  public:
    StatusServer(int listen_fd, int wake_fd, int port, StatusSource src)
        : listen_fd_(listen_fd), wake_fd_(wake_fd), port_(port), src_(std::move(src)) {}
    // Runs after Stop has joined the thread, so no poll is still using the descriptors being
    // closed.
    ~StatusServer() {
        for (Conn& c : conns_)
            if (c.fd >= 0) close(c.fd);
        close(listen_fd_);
        close(wake_fd_);
    }
    void Start() {
        thread_ = std::thread([this] { Loop(); });
    }
    // Writing to the eventfd makes its poll entry readable, and Loop returns on that. join then
    // waits for the thread. If the write fails, the wait is not cut short.
    void Stop() {
        const uint64_t one = 1;
        if (write(wake_fd_, &one, sizeof one) < 0)
            GateLog("status server: wake-up failed: %s\r\n", strerror(errno));
        if (thread_.joinable()) thread_.join();
    }
    int Port() const { return port_; }

  private:
    void Loop();
    void Accept();
    void OnReadable(Conn& c);
    void OnWritable(Conn& c);
    void Answer(Conn& c, std::string response);
    std::string Handle(const std::string& head);
    // Resetting the slot to a fresh Conn frees its buffers and sets fd back to -1, so Accept may
    // reuse it.
    void Close(Conn& c) {
        close(c.fd);
        c = Conn();
    }

    int listen_fd_, wake_fd_, port_;
    StatusSource src_;
    // The array is fixed, so the number of peers served at once never exceeds
    // kStatusMaxConnections; further connections get a 503 in Accept.
    Conn conns_[kStatusMaxConnections];
    std::thread thread_;
};

void StatusServer::Loop() {
    // Metrics and session counts come from the source when it supplies them, otherwise from the
    // process-wide metrics and the session list.
    GatewayMetrics& m = src_.metrics ? *src_.metrics : Metrics();
    time_t counted = 0;
    for (;;) {
        // Index 0 is always the wake-up eventfd and index 1 the listener. map gives, for each
        // later entry, the slot in conns_ it was built from.
        pollfd fds[2 + kStatusMaxConnections];
        int map[2 + kStatusMaxConnections];
        nfds_t n = 0;
        fds[n++] = {wake_fd_, POLLIN, 0};
        fds[n++] = {listen_fd_, POLLIN, 0};
        for (int i = 0; i < kStatusMaxConnections; ++i) {
            if (conns_[i].fd < 0) continue;
            map[n] = i;
            // Only a connection that still has output waits for POLLOUT. Reading and draining
            // connections wait for input, so a drained peer's close is seen as readable.
            fds[n++] = {conns_[i].fd, short(conns_[i].phase == Conn::kWriting ? POLLOUT : POLLIN),
                        0};
        }
        // The one-second timeout keeps the metrics tick and the deadline sweep running even when
        // no peer does anything.
        const int r = poll(fds, n, 1000);
        // A failing poll is logged and followed by a short sleep, so a persistent error does not
        // spin the thread.
        if (r < 0 && errno != EINTR) {
            GateLog("status server: poll failed: %s\r\n", strerror(errno));
            poll(nullptr, 0, 200);
        }
        // The tick uses wall-clock seconds and runs at most once per new second, however often
        // poll wakes.
        if (const time_t now = time(nullptr); now != counted) {
            if (!src_.sessions) CountSessionsByKind(&m);
            m.Tick(now);
            counted = now;
        }
        if (r > 0) {
            // A wake-up ends the thread at once. Connections still open are closed by the
            // destructor.
            if (fds[0].revents) return;
            // Existing connections are served before accepting, so a descriptor accepted in this
            // round is first polled in the next.
            for (nfds_t k = 2; k < n; ++k) {
                Conn& c = conns_[map[k]];
                if (!fds[k].revents) continue;
                if (c.phase == Conn::kWriting)
                    OnWritable(c);
                else
                    OnReadable(c);
            }
            if (fds[1].revents & POLLIN) Accept();
        }
        // The sweep runs every round, whether poll returned events, timed out or failed, so a
        // silent peer is closed within about a second of its deadline.
        const time_t now = MonoNow();
        for (Conn& c : conns_)
            if (c.fd >= 0 && now >= c.deadline) Close(c);
    }
}

void StatusServer::Accept() {
    // At most 16 connections are taken per round, so a flood of connects cannot keep the loop from
    // serving the others.
    for (int burst = 0; burst < 16; ++burst) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors or memory: the listener stays readable, so
            // wait a little instead of spinning on it.
            if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) poll(nullptr, 0, 100);
            return;
        }
        Conn* slot = nullptr;
        for (Conn& c : conns_)
            if (c.fd < 0) {
                slot = &c;
                break;
            }
        if (!slot) {
            // Every slot busy: say so in one try and close. What the peer sent
            // already is read first, so that the close does not reset the
            // connection before the answer arrives.
            char sink[4096];
            while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
            }
            const std::string busy = ErrorResponse(503, "Service Unavailable");
            if (send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0)
                shutdown(fd, SHUT_WR);
            close(fd);
            continue;
        }
        // New slot: reading, with the full connection time from now. Its buffers are empty because
        // Close reset the slot.
        slot->fd = fd;
        slot->phase = Conn::kReading;
        slot->deadline = MonoNow() + kStatusConnectionSeconds;
    }
}

void StatusServer::OnReadable(Conn& c) {
    char buf[4096];
    if (c.phase == Conn::kDraining) {
        // Reads what the peer still sends after the answer, so that closing
        // does not reset the connection before the answer is read; ends at
        // the peer's close or the deadline.
        for (int i = 0; i < 16; ++i) {
            const ssize_t r = recv(c.fd, buf, sizeof buf, 0);
            if (r > 0) continue;
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
            Close(c);
            return;
        }
        return;
    }
    // The read is capped so that c.in never grows past kStatusMaxHead.
    const size_t room = kStatusMaxHead - c.in.size();
    const ssize_t r = recv(c.fd, buf, std::min(room, sizeof buf), 0);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (r <= 0) {
        Close(c);
        return;
    }
    // The search restarts three bytes before the new data, so a CRLFCRLF split across two reads is
    // still found.
    const size_t from = c.in.size() > 3 ? c.in.size() - 3 : 0;
    c.in.append(buf, size_t(r));
    const size_t end = c.in.find("\r\n\r\n", from);
    if (end != std::string::npos) {
        // The head passed on keeps the CRLF of its last field, so every header line Handle splits
        // ends in CRLF. Bytes after the blank line, such as a body, are dropped with c.in.
        Answer(c, Handle(c.in.substr(0, end + 2)));
    } else if (c.in.size() >= kStatusMaxHead) {
        Answer(c, ErrorResponse(431, "Request Header Fields Too Large"));
    }
}

void StatusServer::Answer(Conn& c, std::string response) {
    // The request buffer is released before the answer is built up, so each connection holds only
    // one of the two.
    c.in.clear();
    c.in.shrink_to_fit();
    c.out = std::move(response);
    c.sent = 0;
    c.phase = Conn::kWriting;
    // An immediate send attempt: a short answer usually leaves in this call without waiting for
    // the next poll.
    OnWritable(c);
}

void StatusServer::OnWritable(Conn& c) {
    // Partial sends advance `sent`. EAGAIN leaves the rest for the next POLLOUT; a send error or a
    // 0 result closes the connection.
    while (c.sent < c.out.size()) {
        const ssize_t w = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (w <= 0) {
            Close(c);
            return;
        }
        c.sent += size_t(w);
    }
    c.out.clear();
    c.out.shrink_to_fit();
    // Only the write half is shut, which tells the peer the answer is complete while its remaining
    // input can still be drained.
    shutdown(c.fd, SHUT_WR);
    c.phase = Conn::kDraining;
    // Draining gets at most two more seconds, or less if the connection's budget ends sooner.
    c.deadline = std::min(c.deadline, MonoNow() + 2);
}

std::string StatusServer::Handle(const std::string& head) {
    // Request line: METHOD SP TARGET SP HTTP/1.x
    const size_t eol = head.find("\r\n");
    const std::string line = head.substr(0, eol);
    // The request line must have exactly two spaces. "GET / HTTP/1.1" passes; a doubled or
    // trailing space gives 400.
    const size_t s1 = line.find(' '), s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
    if (s1 == std::string::npos || s2 == std::string::npos ||
        line.find(' ', s2 + 1) != std::string::npos)
        return ErrorResponse(400, "Bad Request");
    const std::string method = line.substr(0, s1), target = line.substr(s1 + 1, s2 - s1 - 1),
                      version = line.substr(s2 + 1);
    // The version must be eight characters starting "HTTP/1.", and the target must be a path;
    // absolute-form or "*" targets are refused.
    if (method.empty() || version.size() != 8 || version.compare(0, 7, "HTTP/1.") != 0 ||
        target.empty() || target[0] != '/')
        return ErrorResponse(400, "Bad Request");
    // Header fields: each "name: value"; only Host matters here.
    size_t pos = eol + 2;
    int hosts = 0;
    // Each field line ends before its CRLF, which is always present because of how OnReadable cut
    // the head.
    while (pos < head.size()) {
        const size_t e = head.find("\r\n", pos);
        const std::string field = head.substr(pos, e - pos);
        pos = e + 2;
        const size_t colon = field.find(':');
        // A line without a name, without a colon, or starting with a space or tab (a folded
        // continuation) makes the whole request 400.
        if (colon == std::string::npos || colon == 0 || field[0] == ' ' || field[0] == '\t')
            return ErrorResponse(400, "Bad Request");
        // Every field other than Host is checked only for form and otherwise ignored.
        if (!EqualsNoCase(field.substr(0, colon), "host")) continue;
        std::string value = field.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        // Only a single Host naming the loopback passes; a second Host gives 403 even when both
        // are loopback. A request with no Host field is not refused here.
        if (++hosts > 1 || !LoopbackHost(value)) return ErrorResponse(403, "Forbidden");
    }
    // The method is checked only after the headers, so a non-GET request with a foreign Host gets
    // 403 rather than 405.
    if (method != "GET") return ErrorResponse(405, "Method Not Allowed", "Allow: GET\r\n");
    // The query string is ignored: "/metrics?x=1" is served as "/metrics".
    const std::string path = target.substr(0, target.find('?'));
    if (path == "/metrics") {
        // Session counts are refreshed just before rendering, so a scrape between ticks sees the
        // current numbers.
        GatewayMetrics& m = src_.metrics ? *src_.metrics : Metrics();
        if (!src_.sessions) CountSessionsByKind(&m);
        return Response(200, "OK", "text/plain; version=0.0.4; charset=utf-8",
                        m.RenderPrometheus());
    }
    if (path == "/")
        return Response(200, "OK", "text/html; charset=utf-8",
                        RenderStatusPage(src_, time(nullptr)),
                        "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
                        "img-src data:; "
                        "frame-ancestors 'none'\r\n");
    return ErrorResponse(404, "Not Found");
}

// g_ServerLock guards only the g_Server pointer. Only one server can exist at a time.
std::mutex g_ServerLock;
std::unique_ptr<StatusServer> g_Server;

}  // namespace

// ---- text ------------------------------------------------------------------------

std::string HtmlEscape(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size() + 16);
    // The loop works byte by byte. Bytes of 0x80 and above pass through unchanged, so multi-byte
    // UTF-8 stays intact, while control bytes become the replacement character.
    for (unsigned char ch : utf8) {
        switch (ch) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                if (ch < 0x20 || ch == 0x7F)
                    out += kReplacement;
                else
                    out += char(ch);
        }
    }
    return out;
}

void CollectRelayRows(std::vector<SessionRow>* rows) {
    ForEachHallRelay([&](const HttpRelay& h) {
        SessionRow r;
        r.user = FieldString(h.UserName);
        // Relays have no session kind or group. Kind -1 shows as "?" on the page, and group stays
        // empty.
        r.kind = -1;
        r.state = h.State.load(std::memory_order_relaxed);
        r.peer = FieldString(h.PeerAddr) + ":" + FieldString(h.PeerPort);
        char opened[15];
        TimeStampAt(h.OpenedAt, opened);
        // The opening time is put into the same text form as a session's login time, so StampText
        // renders both alike.
        r.login_time = opened;
        r.last_request = h.LastByteAt.load(std::memory_order_relaxed);
        r.session_id = FieldString(h.SessionId);
        rows->push_back(std::move(r));
    });
}

void CollectSessionRows(std::vector<SessionRow>* rows) {
    std::lock_guard<std::mutex> g(g_SessionListLock);
    // A session list not created yet gives no rows instead of failing.
    if (!g_SessionList) return;
    rows->reserve(size_t(g_SessionList->ops->GetCount(g_SessionList)));
    PtrListForEach(g_SessionList, [&](void* item) {
        const auto* s = static_cast<const Session*>(item);
        SessionRow r;
        r.user = FieldString(s->UserName);
        r.group = FieldString(s->GroupCode);
        r.kind = s->Kind;
        r.state = s->State.load(std::memory_order_relaxed);
        r.peer = FieldString(s->PeerAddr) + ":" + FieldString(s->PeerPort);
        r.login_time = FieldString(s->LoginTime);
        r.last_request = s->LastRequestAt.load(std::memory_order_relaxed);
        r.session_id = FieldString(s->SessionId);
        rows->push_back(std::move(r));
        return true;
    });
}

void CountSessionsByKind(GatewayMetrics* m) {
    // One slot for each of the five session kinds.
    int64_t n[5] = {};
    {
        std::lock_guard<std::mutex> g(g_SessionListLock);
        if (g_SessionList)
            PtrListForEach(g_SessionList, [&](void* item) {
                const auto* s = static_cast<const Session*>(item);
                // Only running sessions are counted; new and ending ones, and any kind outside 0
                // to 4, are skipped.
                if (s->State.load(std::memory_order_relaxed) == kRunning && s->Kind >= 0 &&
                    s->Kind < 5)
                    ++n[s->Kind];
                return true;
            });
    }
    // All five values are set every time, so a kind whose last session ended drops to 0 instead of
    // keeping its old count.
    for (int k = 0; k < 5; ++k) m->sessions.Set(size_t(k), n[k]);
}

std::string RenderStatusPage(const StatusSource& source, time_t now) {
    // The same metrics choice as Loop and /metrics. Counting and ticking here make the page
    // current even between the server thread's ticks.
    GatewayMetrics& m = source.metrics ? *source.metrics : Metrics();
    if (!source.sessions) CountSessionsByKind(&m);
    m.Tick(now);
    LinkStatus link;
    bool link_known = false;
    // With no link callback, the state is shown as unknown and the other link rows are left out.
    if (source.link) {
        source.link(&link);
        link_known = true;
    }
    std::vector<SessionRow> sessions, relays;
    if (source.sessions)
        source.sessions(&sessions);
    else
        CollectSessionRows(&sessions);
    if (source.relays)
        source.relays(&relays);
    else
        CollectRelayRows(&relays);

    std::string p;
    p.reserve(32768);
    p +=
        "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width\"><title>tarngate "
        "status</title><style>"
        "body{font-family:\"Noto Sans CJK SC\",\"WenQuanYi Zen Hei\",\"Source Han Sans "
        "SC\",\"Microsoft YaHei\","
        "sans-serif;margin:16px 24px;color:#222;font-size:14px}"
        "h1{font-size:20px;margin:0 0 4px}h2{font-size:16px;margin:18px 0 6px;border-bottom:1px "
        "solid #ddd}"
        "table{border-collapse:collapse}th,td{border:1px solid #ddd;padding:2px "
        "8px;text-align:left;"
        "vertical-align:top}th{background:#f4f4f4;font-weight:normal;color:#555}"
        ".up{color:#107010;font-weight:bold}.down{color:#b00020;font-weight:bold}.muted{color:#888}"
        ".charts{display:flex;flex-wrap:wrap;gap:10px}figure{margin:0}td.n{text-align:right}"
        "</style></head><body>\n";
    p += "<h1>tarngate status</h1>\n<p class=\"muted\">" + LocalTimeText(now) +
         " &middot; started " + LocalTimeText(time_t(m.start_time.Value())) + " &middot; up " +
         Duration(now - time_t(m.start_time.Value())) + "</p>\n";

    // The central server link.
    p += "<h2>Central server link</h2>\n<table>\n";
    if (!link_known) {
        Row(&p, "state", "<span class=\"muted\">unknown</span>");
    } else {
        Row(&p, "state",
            link.up ? "<span class=\"up\">up</span>" : "<span class=\"down\">down</span>");
        Row(&p, "server", link.server.empty() ? "-" : Gbk(link.server));
        Row(&p, "since", LocalTimeText(link.since));
        Row(&p, "last exchange", LocalTimeText(link.last_attempt));
        Row(&p, "result", link.last_result.empty() ? "-" : Gbk(link.last_result));
        for (const auto& [k, v] : link.extra)
            p += "<tr><th>" + Gbk(k) + "</th><td>" + Gbk(v) + "</td></tr>\n";
    }
    Row(&p, "connects / failures",
        std::to_string(m.server_connects.Value()) + " / " +
            std::to_string(m.server_connect_failures.Value()));
    p += "</table>\n";

    // Certificate and directory.
    p += "<h2>Certificate and directory</h2>\n<table>\n";
    // Without a known certificate date, the row says unknown instead of computing days from zero.
    if (m.cert_not_after.Known()) {
        const long long left = (long long)m.cert_not_after.Value() - (long long)now;
        // Days left round toward zero for the future and away from zero for the past. 86399 s left
        // gives 0 days, and 1 s past gives -1.
        const long long days = left >= 0 ? left / 86400 : -((-left + 86399) / 86400);
        Row(&p, "certificate expires",
            LocalTimeText(time_t(m.cert_not_after.Value())) + " (<span class=\"" +
                (days < 30 ? std::string("down") : std::string("up")) + "\">" +
                std::to_string(days) + " days</span>)");
    } else {
        Row(&p, "certificate expires", "<span class=\"muted\">unknown</span>");
    }
    Row(&p, "directory version",
        m.directory_version.Known() ? std::to_string(m.directory_version.Value()) : "-");
    Row(&p, "directory refreshed",
        m.directory_refresh_time.Known() ? LocalTimeText(time_t(m.directory_refresh_time.Value()))
                                         : "-");
    p += "</table>\n";

    // The last hour.
    p += "<h2>Last hour</h2>\n<div class=\"charts\">\n";
    // One chart for each history series, all from the same copy of the samples.
    const std::vector<HistorySample> history = m.History();
    for (int k = 0; k < kHistSeriesCount; ++k) p += Chart(history, k, now);
    p += "</div>\n";

    // Sessions.
    p += "<h2>Sessions (" + std::to_string(sessions.size()) + ")</h2>\n";
    if (sessions.empty()) {
        p += "<p class=\"muted\">no session</p>\n";
    } else {
        // Indexed by the state value; anything outside 0 to 2 shows as "?".
        static const char* const kStates[] = {"running", "ending", "new"};
        p += "<table>\n<tr><th>user</th><th>group</th><th>kind</th><th>state</th><th>peer</"
             "th><th>since</th>"
             "<th>last request</th><th>session</th></tr>\n";
        // At most kStatusMaxSessionRows rows are written; the rest are counted in a closing note.
        const size_t shown = std::min(sessions.size(), kStatusMaxSessionRows);
        for (size_t i = 0; i < shown; ++i) {
            const SessionRow& s = sessions[i];
            p += "<tr><td>" + (s.user.empty() ? std::string("-") : Gbk(s.user)) + "</td><td>" +
                 (s.group.empty() ? std::string("-") : Gbk(s.group)) + "</td><td>" +
                 (s.kind >= 0 && s.kind < 5 ? kSessionKindNames[s.kind] : "?") + "</td><td>" +
                 (s.state >= 0 && s.state < 3 ? kStates[s.state] : "?") + "</td><td>" +
                 Gbk(s.peer) + "</td><td>" + StampText(s.login_time) + "</td><td>" +
                 (s.last_request ? LocalTimeText(s.last_request) + " (" +
                                       Duration(now - s.last_request) + " ago)"
                                 : std::string("-")) +
                 "</td><td>" + Gbk(s.session_id) + "</td></tr>\n";
        }
        p += "</table>\n";
        if (shown < sessions.size())
            p +=
                "<p class=\"muted\">and " + std::to_string(sessions.size() - shown) + " more</p>\n";
    }

    // Online-hall relays: they outlive the session whose token opened them.
    p += "<h2>Hall relays (" + std::to_string(relays.size()) + ")</h2>\n";
    if (relays.empty()) {
        p += "<p class=\"muted\">no relay</p>\n";
    } else {
        static const char* const kRelayStates[] = {"relaying", "ending", "opening"};
        p += "<table>\n<tr><th>user</th><th>session</th><th>state</th><th>peer</th><th>since</th>"
             "<th>last byte</th></tr>\n";
        const size_t shown = std::min(relays.size(), kStatusMaxSessionRows);
        for (size_t i = 0; i < shown; ++i) {
            const SessionRow& r = relays[i];
            p += "<tr><td>" + (r.user.empty() ? std::string("-") : Gbk(r.user)) + "</td><td>" + Gbk(r.session_id) +
                 "</td><td>" + (r.state >= 0 && r.state < 3 ? kRelayStates[r.state] : "?") + "</td><td>" +
                 Gbk(r.peer) + "</td><td>" + StampText(r.login_time) + "</td><td>" +
                 (r.last_request ? LocalTimeText(r.last_request) + " (" + Duration(now - r.last_request) + " ago)"
                                 : std::string("-")) +
                 "</td></tr>\n";
        }
        p += "</table>\n";
        if (shown < relays.size())
            p += "<p class=\"muted\">and " + std::to_string(relays.size() - shown) + " more</p>\n";
    }

    // Counters.
    p += "<h2>Counters</h2>\n<table>\n";
    std::string logins;
    // Only login kinds with a non-zero count are listed after the total, for example "12 (operator
    // 10, leader 2)".
    for (size_t k = 0; k < m.logins.Size(); ++k)
        if (m.logins.Value(k))
            logins += std::string(logins.empty() ? "" : ", ") + m.logins.ValueName(k) + " " +
                      std::to_string(m.logins.Value(k));
    Row(&p, "logins",
        std::to_string(m.logins.Total()) + (logins.empty() ? "" : " (" + logins + ")"));
    // Each labelled counter shows its total, then every label pair, with the second label added
    // after a slash only when it is non-empty.
    auto labelled = [&](const char* label, const LabelledCounter& c) {
        std::string parts;
        c.ForEach([&](const char* a, const char* b, uint64_t v) {
            parts += std::string(parts.empty() ? "" : ", ") + HtmlEscape(a) +
                     (*b ? "/" + HtmlEscape(b) : "") + ": " + std::to_string(v);
        });
        Row(&p, label, std::to_string(c.Total()) + (parts.empty() ? "" : " (" + parts + ")"));
    };
    labelled("logins refused", m.login_refusals);
    labelled("requests", m.requests);
    labelled("replies", m.replies);
    labelled("refusals", m.refusals);
    // Index 0 of the byte counters is the client side and index 1 the server side.
    Row(&p, "client bytes",
        "received " + Bytes(uint64_t(m.received_bytes.Value(0))) + ", sent " +
            Bytes(uint64_t(m.sent_bytes.Value(0))));
    Row(&p, "server bytes",
        "received " + Bytes(uint64_t(m.received_bytes.Value(1))) + ", sent " +
            Bytes(uint64_t(m.sent_bytes.Value(1))));
    Row(&p, "online-hall relay",
        std::to_string(m.relay_connections.Value()) + " connections (" +
            std::to_string(m.relay_open.Value()) + " open), up " +
            Bytes(uint64_t(m.relay_bytes.Value(0))) + ", down " +
            Bytes(uint64_t(m.relay_bytes.Value(1))));
    Row(&p, "fast transfer",
        std::to_string(m.fast_sessions.Value()) + " sessions, up " +
            Bytes(uint64_t(m.fast_bytes.Value(0))) + ", down " +
            Bytes(uint64_t(m.fast_bytes.Value(1))));
    // The mean latency is shown only once at least one request was timed, avoiding a division by
    // zero.
    const uint64_t nreq = m.request_duration.Count();
    char lat[64] = "-";
    if (nreq)
        snprintf(lat, sizeof lat, "%.3f s mean over %llu", m.request_duration.Sum() / double(nreq),
                 static_cast<unsigned long long>(nreq));
    Row(&p, "request latency", lat);
    p += "</table>\n";

    p += "</body></html>\n";
    return p;
}

// ---- start and stop ----------------------------------------------------------------

bool StartStatusServer(int port, StatusSource source) {
    // Port 0 means no status server and counts as success.
    if (port == 0) return true;
    if (port < 0 || port > 65535) {
        GateLog("status server: invalid port %d\r\n", port);
        return false;
    }
    // The lock covers the running check and the creation, so two concurrent starts cannot both
    // create a server.
    std::lock_guard<std::mutex> g(g_ServerLock);
    if (g_Server) {
        GateLog("status server: already running on port %d\r\n", g_Server->Port());
        return false;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        GateLog("status server: socket() failed: %s\r\n", strerror(errno));
        return false;
    }
    const int one = 1;
    // SO_REUSEADDR lets a restart bind the port again while old connections are still closing.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    // The listener binds only the IPv4 loopback address, so the port is not reachable from other
    // hosts.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        GateLog("status server: cannot listen on 127.0.0.1:%d: %s\r\n", port, strerror(errno));
        close(fd);
        return false;
    }
    // If the eventfd cannot be made, the bound listener is closed, so a failed start leaves no
    // descriptor open.
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        GateLog("status server: eventfd() failed: %s\r\n", strerror(errno));
        close(fd);
        return false;
    }
    // From here the server owns both descriptors, and its destructor closes them.
    g_Server = std::make_unique<StatusServer>(fd, wake, port, std::move(source));
    g_Server->Start();
    GateLog("status server: listening on 127.0.0.1:%d\r\n", port);
    return true;
}

void StopStatusServer() {
    // The server is taken out under the lock but stopped outside it, so the join does not block
    // StartStatusServer or StatusServerPort. The descriptors close when `s` goes out of scope.
    std::unique_ptr<StatusServer> s;
    {
        std::lock_guard<std::mutex> g(g_ServerLock);
        s = std::move(g_Server);
    }
    if (s) s->Stop();
}

int StatusServerPort() {
    std::lock_guard<std::mutex> g(g_ServerLock);
    // Returns 0 when no server is running, the same value that disables it in StartStatusServer.
    return g_Server ? g_Server->Port() : 0;
}

}  // namespace tarn
