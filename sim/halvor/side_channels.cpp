// Central server simulator: the fast-transfer server (plain TCP, server frames
// of any size) and the online-business-hall HTTPS server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/halvor/records.h"
#include "sim/halvor/sim.h"

namespace halvor {
namespace {

constexpr size_t kHttpHeadMax = 16384;
constexpr size_t kHttpBodyMax = 1u << 20;
constexpr uint64_t kHttpBytesMax = 64u << 20;
constexpr int kHttpRequestsPerConn = 1000;

// Sends an n-byte pattern frame with `flag` ('a' chooses by the size rules).
int SendPattern(Conn& c, uint64_t n, char flag, std::string* err) {
    // Frame headers carry 32-bit lengths, so a size above 0xFFFFFFFF is refused with err set
    // before any byte is written, and the function returns 0.
    SimState& s = State();
    if (n > 0xFFFFFFFFull) {
        *err = "a frame holds at most 4294967295 bytes";
        return 0;
    }
    // With 'a' the size alone picks the flag through FlagForSize; an explicit flag from the caller
    // is used as given.
    if (flag == 'a') flag = FlagForSize(size_t(n));
    FrameHeader h;
    std::string wire;
    // A plain header holds n as both the wire length and the body length; a packed header holds
    // the packed length first and the expanded length n last.
    if (flag == kFlagPlain) {
        h = {uint32_t(n), kFlagPlain, uint32_t(n)};
    } else {
        if (!PackPattern(n, flag, &wire, err)) return 0;
        h = {uint32_t(wire.size()), flag, uint32_t(n)};
    }
    unsigned char hdr[kFrameHeaderLen];
    EncodeHeader(h, hdr);
    // The header goes out on its own first, so a failure here returns 0 before any body byte is
    // sent.
    if (WriteAll(c.link, reinterpret_cast<char*>(hdr), sizeof hdr, s.cfg.frame_timeout_ms, err) !=
        1)
        return 0;
    if (flag != kFlagPlain)
        return WriteAll(c.link, wire.data(), wire.size(), s.cfg.frame_timeout_ms, err) == 1;
    // Plain bodies are generated and written in chunks of at most 65536 bytes, so even a 4 GiB
    // frame never sits whole in memory. Byte pos+i is PatternByte(pos+i); for example, a
    // 100000-byte frame goes out as 65536 bytes and then 34464 bytes.
    std::string chunk;
    for (uint64_t pos = 0; pos < n;) {
        size_t k = size_t(std::min<uint64_t>(1 << 16, n - pos));
        chunk.resize(k);
        for (size_t i = 0; i < k; ++i) chunk[i] = char(PatternByte(pos + i));
        if (WriteAll(c.link, chunk.data(), k, s.cfg.frame_timeout_ms, err) != 1) return 0;
        pos += k;
    }
    return 1;
}

// Runs one queued fast-link job. Returns 1 to go on, 0 to end the link.
int RunFastJob(Conn& c, const std::string& job) {
    SimState& s = State();
    std::string err;
    if (job == "cut") {
        // Four bytes of a header, then nothing: the peer's header read must time out.
        unsigned char hdr[kFrameHeaderLen];
        EncodeHeader({1000, kFlagPlain, 1000}, hdr);
        WriteAll(c.link, reinterpret_cast<char*>(hdr), 4, s.cfg.frame_timeout_ms, &err);
        Log("fast %d: stopped in the middle of a frame header", c.id);
        char buf[4096];
        // After the partial header, the link only reads and discards incoming data until stop is
        // set, the peer closes or a hard error occurs. The function then returns 0 so the
        // connection ends.
        while (!s.stop.load()) {
            if (WaitFd(c.link.fd, POLLIN, 200, &s.stop) <= 0) continue;
            ssize_t k = recv(c.link.fd, buf, sizeof buf, 0);
            if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) break;
        }
        return 0;
    }
    // "send 5000 gzip" gives n=5000 and word "gzip". With "send 5000" the word stays empty, and
    // any unknown word also falls back to 'a'. A job that is neither "cut" nor a send line is
    // ignored, and the link goes on.
    unsigned long long n = 0;
    char flag = 'a';
    char word[16] = {0};
    if (sscanf(job.c_str(), "send %llu %15s", &n, word) >= 1) {
        std::string f = word;
        flag = f == "plain" ? kFlagPlain : f == "zlib" ? kFlagZlib : f == "gzip" ? kFlagGzip : 'a';
        // A failed send ends the link because the stream may now hold a partly written frame.
        if (!SendPattern(c, n, flag, &err)) {
            Log("fast %d: pattern frame of %llu bytes not sent: %s", c.id, n, err.c_str());
            return 0;
        }
        ++s.count.replies;
        Log("fast %d: sent a pattern frame of %llu bytes (%s)", c.id, n,
            f.empty() ? "auto" : f.c_str());
    }
    return 1;
}

void ServeFastConn(int fd, const std::string& peer) {
    SimState& s = State();
    auto c = std::make_shared<Conn>();
    c->fast = true;
    c->link.fd = fd;
    c->link.stop = &s.stop;
    c->peer = peer;
    ++s.count.fast_connections;
    // The wake pipe lets FastJob cut short the 200 ms poll below. If the pipe cannot be made, the
    // socket is closed before the connection is registered, although it has already been counted.
    if (pipe2(c->wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        close(fd);
        return;
    }
    {
        // Registration and the takeover of pending jobs happen under s.mu, the lock FastJob holds.
        // So each job is either left in pending_fast and taken here, or queued on this connection
        // once it is in conns.
        std::lock_guard<std::mutex> lock(s.mu);
        c->id = ++s.next_conn;
        s.conns.push_back(c);
        for (const std::string& j : s.pending_fast) c->fast_jobs.push_back(j);
        s.pending_fast.clear();
    }
    Log("fast %d from %s", c->id, peer.c_str());
    std::string err;
    for (;;) {
        if (s.stop.load()) break;
        // Jobs are swapped out under qmu and run without it, so FastJob can queue more while they
        // run. The && skips the remaining jobs after one returns 0.
        std::deque<std::string> jobs;
        {
            std::lock_guard<std::mutex> lock(c->qmu);
            jobs.swap(c->fast_jobs);
        }
        bool alive = true;
        for (const std::string& j : jobs) alive = alive && RunFastJob(*c, j);
        if (!alive) break;
        pollfd p[2] = {{fd, POLLIN, 0}, {c->wake[0], POLLIN, 0}};
        // The 200 ms timeout also makes the loop notice s.stop when no traffic or wake-up arrives.
        int rc = poll(p, 2, 200);
        if (rc < 0 && errno != EINTR) break;
        // The non-blocking wake pipe is drained fully so the next poll does not return at once.
        // The queued jobs themselves are picked up at the top of the next pass.
        if (p[1].revents & POLLIN) {
            char drain[64];
            while (read(c->wake[0], drain, sizeof drain) > 0) {
            }
        }
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // PeekData returning 0 means nothing to read yet, so the loop polls again; a negative
        // value ends the link.
        int peek = PeekData(c->link);
        if (peek == 0) continue;
        if (peek < 0) break;
        FrameHeader h;
        std::string wire, body;
        // A return of 0 ends the link quietly; a negative return is logged first.
        rc = ReadFrame(c->link, s.cfg.max_frame, s.cfg.frame_timeout_ms, &h, &wire, &err);
        if (rc <= 0) {
            if (rc < 0) Log("fast %d: %s", c->id, err.c_str());
            break;
        }
        // A frame whose body cannot be expanded is counted and skipped, and the connection stays
        // open.
        if (!ExpandBody(h, wire, s.cfg.max_frame, &body, &err)) {
            ++s.count.bad_frames;
            Log("fast %d: frame dropped: %s", c->id, err.c_str());
            continue;
        }
        ++s.count.fast_frames;
        // Business requests get the responder's answer (nothing is signed or
        // verified on this channel); any other frame comes back as it is.
        std::string reply = body;
        // A body shorter than two bytes gives a shorter type string, which matches none of the
        // business types and is echoed back.
        const std::string type = body.substr(0, 2);
        // Only bodies at least kMsgHeadLen long with type 40, 50, 54 or 60 are treated as business
        // requests.
        if (body.size() >= kMsgHeadLen &&
            (type == "40" || type == "50" || type == "54" || type == "60")) {
            WireRecord head(kReqHead);
            head.Parse(body.data() + 2, kHeadLen);
            unsigned long long ds = 0;
            // DataSize is checked against the body size as an upper bound; a bad value is logged
            // as -1 and the request is still answered.
            bool ok = ParseDecimal(head.Raw("DataSize"), body.size(), &ds);
            ++s.count.requests;
            LogRequest(type, head.Get("ServiceName"), head.Raw("SigFlag")[0], "none",
                       ok ? (long long)ds : -1, head.Get("TransId"), "fast");
            ResponderMode m = ModeFor(head.Get("ServiceName"));
            // On this channel any responder mode other than echo, refuse or silent is replaced by
            // echo.
            if (m.mode != "echo" && m.mode != "refuse" && m.mode != "silent") m.mode = "echo";
            reply = BusinessReply(body, m);
        }
        // An empty reply sends nothing and leaves the link open.
        if (reply.empty()) continue;
        std::string frame;
        if (!BuildFrame(reply, &frame, &err) ||
            WriteAll(c->link, frame.data(), frame.size(), s.cfg.frame_timeout_ms, &err) != 1) {
            Log("fast %d: reply not sent: %s", c->id, err.c_str());
            break;
        }
        ++s.count.replies;
    }
    {
        // Removal happens under s.mu, so FastJob stops queuing on this connection before its
        // socket is closed.
        std::lock_guard<std::mutex> lock(s.mu);
        s.conns.erase(std::remove(s.conns.begin(), s.conns.end(), c), s.conns.end());
    }
    Log("fast %d closed", c->id);
    close(fd);
}

std::string Lower(std::string s) {
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    for (char& ch : s) ch = char(tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Answers HTTP requests on one hall connection until either side closes.
void ServeHallConn(int fd, const std::string& peer) {
    SimState& s = State();
    Link link{fd, nullptr, &s.stop};
    std::string err;
    // The TLS handshake gets the frame timeout but never more than 30 seconds.
    if (!AcceptTls(s.ctx, &link, std::min(s.cfg.frame_timeout_ms, 30000), &err)) {
        Log("hall from %s: %s", peer.c_str(), err.c_str());
        close(fd);
        return;
    }
    Log("hall from %s: TLS %s", peer.c_str(), SSL_get_version(link.ssl));
    std::string buf;
    bool keep = true;
    // Each pass serves one request. Bytes read past the current request stay in buf for the next
    // pass, so pipelined requests are kept.
    for (int n = 0; keep && n < kHttpRequestsPerConn && !s.stop.load(); ++n) {
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            // The size check runs before each read, so the head can pass 16384 bytes by one
            // 4096-byte chunk before it is refused.
            if (buf.size() > kHttpHeadMax) {
                Log("hall from %s: request head too long", peer.c_str());
                keep = false;
                break;
            }
            char chunk[4096];
            long k = ReadSome(link, chunk, sizeof chunk, s.cfg.frame_timeout_ms, &err);
            if (k <= 0) {
                keep = false;
                break;
            }
            buf.append(chunk, size_t(k));
        }
        if (!keep) break;
        std::string head = buf.substr(0, end);
        // This consumes the head together with its terminating blank line.
        buf.erase(0, end + 4);
        std::string line = head.substr(0, head.find("\r\n"));
        char method[16] = {0}, path[1024] = {0}, version[16] = {0};
        // Method and version take at most 15 characters and the path at most 1023; a line with
        // fewer than three fields closes the connection.
        if (sscanf(line.c_str(), "%15s %1023s %15s", method, path, version) != 3) {
            Log("hall from %s: bad request line", peer.c_str());
            break;
        }
        size_t content_length = 0;
        bool close_asked = false, keep_alive_asked = false;
        // pos walks from one CRLF to the next. Each header is the text in between, and the last
        // header runs to the end of the head.
        size_t pos = head.find("\r\n");
        while (pos != std::string::npos) {
            size_t next = head.find("\r\n", pos + 2);
            std::string h = head.substr(
                pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
            size_t colon = h.find(':');
            if (colon != std::string::npos) {
                std::string name = Lower(Trim(h.substr(0, colon))),
                            value = Lower(Trim(h.substr(colon + 1)));
                if (name == "content-length") {
                    unsigned long long v = 0;
                    // A non-decimal Content-Length, or one above 1 MiB, closes the connection. A
                    // repeated header overwrites the earlier value.
                    if (!ParseDecimal(value, kHttpBodyMax, &v)) {
                        Log("hall from %s: Content-Length refused", peer.c_str());
                        keep = false;
                    }
                    content_length = size_t(v);
                } else if (name == "connection") {
                    // These are substring tests, so "keep-alive, close" sets both flags.
                    close_asked = value.find("close") != std::string::npos;
                    keep_alive_asked = value.find("keep-alive") != std::string::npos;
                }
            }
            pos = next;
        }
        if (!keep) break;
        while (buf.size() < content_length) {
            char chunk[4096];
            long k = ReadSome(link, chunk, sizeof chunk, s.cfg.frame_timeout_ms, &err);
            if (k <= 0) {
                keep = false;
                break;
            }
            buf.append(chunk, size_t(k));
        }
        if (!keep) break;
        std::string body = buf.substr(0, content_length);
        buf.erase(0, content_length);
        ++s.count.http_requests;
        bool http11 = strcmp(version, "HTTP/1.1") == 0;
        // HTTP/1.1 stays open unless close was asked; any other version stays open only if
        // keep-alive was asked. For example, HTTP/1.0 with no Connection header closes after the
        // reply.
        keep = http11 ? !close_asked : keep_alive_asked;
        std::string m = method, p = path, status = "200 OK", type = "text/html; charset=GBK",
                    content;
        unsigned long long bytes = 0;
        if ((m == "GET" || m == "HEAD") && (p == "/" || p == "/index.html")) {
            content =
                "<html><head><meta charset=\"GBK\"><title>网上营业厅</title></head>"
                "<body><h1>网上营业厅</h1><p>HALVOR</p></body></html>\n";
        } else if (p == "/echo") {
            type = "application/octet-stream";
            // /echo returns the request body for any method.
            content = body;
        } else if (m == "GET" && p.compare(0, 7, "/bytes/") == 0 &&
                   ParseDecimal(p.substr(7), kHttpBytesMax, &bytes)) {
            type = "application/octet-stream";
            content.resize(size_t(bytes));
            for (size_t i = 0; i < content.size(); ++i) content[i] = char(PatternByte(i));
        } else {
            status = "404 Not Found";
            type = "text/plain";
            content = "not found\n";
        }
        // Content-Length gives the content size even for HEAD, where the body itself is left out.
        std::string reply = std::string(http11 ? "HTTP/1.1 " : "HTTP/1.0 ") + status +
                            "\r\nServer: halvor-sim\r\n" + "Content-Type: " + type +
                            "\r\nContent-Length: " + std::to_string(content.size()) +
                            "\r\nConnection: " + (keep ? "keep-alive" : "close") + "\r\n\r\n";
        if (m != "HEAD") reply += content;
        Log("hall from %s: %s %s -> %s", peer.c_str(), Printable(method).c_str(),
            Printable(path).c_str(), status.c_str());
        if (WriteAll(link, reply.data(), reply.size(), s.cfg.frame_timeout_ms, &err) != 1) break;
    }
    SSL_shutdown(link.ssl);
    SSL_free(link.ssl);
    close(fd);
}

template <typename Serve>
void AcceptLoop(int listen_fd, Serve serve) {
    SimState& s = State();
    while (!s.stop.load()) {
        // With no timeout, only data, an error or s.stop ends the wait; a failed accept is
        // skipped.
        if (WaitFd(listen_fd, POLLIN, -1, &s.stop) <= 0) continue;
        sockaddr_storage addr;
        socklen_t len = sizeof addr;
        int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string peer = PeerText(addr);
        // Each accepted socket is non-blocking and close-on-exec, and it is served on its own
        // worker with copies of fd and peer.
        SpawnWorker([fd, peer, serve] { serve(fd, peer); });
    }
}

}  // namespace

// Formats an address as "host:port"; families other than IPv4 and IPv6 give "?:0".
std::string PeerText(const sockaddr_storage& addr) {
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

// Queues the job on every registered fast connection and wakes each one through its pipe. The job
// runs later on that connection's own thread, and the returned text reports where it went.
std::string FastJob(const std::string& job) {
    SimState& s = State();
    int n = 0;
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto& c : s.conns) {
        if (!c->fast) continue;
        {
            std::lock_guard<std::mutex> q(c->qmu);
            c->fast_jobs.push_back(job);
        }
        if (write(c->wake[1], "j", 1) < 0) {
            // A full pipe means a wake-up is pending already.
        }
        ++n;
    }
    // With no fast connection the job is kept, and the next ServeFastConn takes every pending job.
    if (n == 0) {
        s.pending_fast.push_back(job);
        return "ok pending for the next fast-transfer connection";
    }
    return "ok queued on " + std::to_string(n) + " fast-transfer connection(s)";
}

// Each listener blocks in its accept loop until s.stop is set.
void ServeFastListener(int listen_fd) {
    AcceptLoop(listen_fd, ServeFastConn);
}
void ServeHallListener(int listen_fd) {
    AcceptLoop(listen_fd, ServeHallConn);
}

}  // namespace halvor
