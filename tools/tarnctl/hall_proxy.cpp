// tarnctl: hall-proxy, a local listener that lets a browser reach the online
// business hall through the gateway's HTTP relay.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <concepts>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "engine/pelt.h"
#include "tools/tarnctl/cli.h"

namespace tarn::ctl {

const char kHallProxyUsage[] =
    "\n"
    "Online business hall:\n"
    "  hall-proxy --listen ADDR:PORT --user U [--relay-port P]\n"
    "                              log in as U and keep the session open; relay every\n"
    "                              connection on ADDR:PORT (a browser's) to the online\n"
    "                              business hall through the gateway's HTTP relay\n"
    "                              (--relay-port, default GATE_PORT+2). PORT 0 takes a\n"
    "                              free port; the chosen one is printed. Ends on SIGINT\n"
    "                              or SIGTERM, logging the session out.\n";
const char* const kHallProxyOptionNames[] = {"listen", "relay-port", nullptr};

namespace {

constexpr int kTokenLen = 48;
constexpr int kMaxConnections = 64;  // browsers open a handful per host
constexpr int kChunk = 16384;
constexpr int kConnectMs = 5000;
constexpr int kTickMs = 200;  // how often waits look at the stop flag

std::atomic<int> g_stop{0};
int g_stop_pipe[2] = {-1, -1};

void OnSignal(int) {
    g_stop = 1;
    if (g_stop_pipe[1] >= 0) {
        ssize_t r = write(g_stop_pipe[1], "s", 1);
        (void)r;
    }
}

// The session's channel key, from the client library; false before a login.
bool SessionKey(const sdk::Client& client, unsigned char key[16]) {
    if (!client.LoggedIn()) return false;
    memcpy(key, client.SessionKey(), 16);
    return true;
}

std::string Pad(const std::string& s, size_t n) {
    std::string o = s.substr(0, n);
    o.resize(n, ' ');
    return o;
}

// What every relayed connection needs to build its token.
struct Identity {
    std::string user8, session8;
    unsigned char key[16];
    std::string relay_host;
    int relay_port = 0;
};

// 48-byte token for a connection whose local end (as the gateway sees its peer)
// is addr:port.
std::string MakeToken(const Identity& id, const char* addr, const char* port) {
    unsigned char text[46];
    snprintf(reinterpret_cast<char*>(text), 31, "%-24.24s%-6.6s", addr, port);
    memcpy(text + 30, id.key, 16);
    unsigned char d[16];
    PELT_HASH(PELT_HASH_MD5, text, int(sizeof text), d, nullptr);
    OPENSSL_cleanse(text, sizeof text);
    char hex[33];
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    OPENSSL_cleanse(d, sizeof d);
    std::string token = id.user8 + id.session8 + std::string(hex, 32);
    OPENSSL_cleanse(hex, sizeof hex);
    return token;
}

// Waits up to `ms` (in steps that look at the stop flag) for `events` on fd.
// Returns true when they came.
bool WaitFor(int fd, short events, int ms) {
    for (int waited = 0; waited < ms && !g_stop.load(); waited += kTickMs) {
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, kTickMs);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
    return false;
}

// Sends all bytes on a non-blocking socket; false when the peer is gone, a stop
// was requested, or it took nothing for 30 seconds.
bool SendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w > 0) {
            p += w;
            n -= size_t(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        if (!WaitFor(fd, POLLOUT, 30000)) return false;
    }
    return true;
}

// A TCP connection to host:port within kConnectMs; non-blocking, or -1.
int ConnectRelay(const std::string& host, int port, std::string* err) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;  // the relay's token carries an IPv4 address text
    hints.ai_socktype = SOCK_STREAM;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0 || !res) {
        *err = host + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) != 0 && errno != EINPROGRESS) {
        *err = std::string("connect: ") + strerror(errno);
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) {
        if (err->empty()) *err = std::string("socket: ") + strerror(errno);
        return -1;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (!WaitFor(fd, POLLOUT, kConnectMs) ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
        *err = "cannot reach the gateway's HTTP relay at " + host + ":" + std::to_string(port) +
               (soerr ? std::string(": ") + strerror(soerr) : std::string());
        close(fd);
        return -1;
    }
    return fd;
}

// Passes bytes both ways until either side closes or a stop is requested. Every
// byte read on one side is written to the other before anything else is read,
// so nothing is lost when a side closes after its last bytes.
void Pump(int a, int b) {
    char buf[kChunk];
    while (!g_stop.load()) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        int n = poll(p, 2, kTickMs);
        if (n < 0 && errno != EINTR) return;
        if (n <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const int from = i == 0 ? a : b, to = i == 0 ? b : a;
            ssize_t r = recv(from, buf, sizeof buf, 0);
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (r <= 0 || !SendAll(to, buf, size_t(r))) return;
        }
    }
}

// One browser connection: a relay connection with its token, then the pump.
void Serve(int browser, const Identity* id) {
    std::string err;
    int gw = ConnectRelay(id->relay_host, id->relay_port, &err);
    if (gw < 0) {
        fprintf(stderr, "tarnctl: hall-proxy: %s\n", err.c_str());
        close(browser);
        return;
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char addr[INET_ADDRSTRLEN] = "", port[8] = "";
    if (getsockname(gw, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        inet_ntop(AF_INET, &local.sin_addr, addr, sizeof addr);
        snprintf(port, sizeof port, "%u", unsigned(ntohs(local.sin_port)));
    }
    std::string token = MakeToken(*id, addr, port);
    fcntl(browser, F_SETFL, fcntl(browser, F_GETFL) | O_NONBLOCK);
    // The token goes in one write, as the gateway reads it with one receive.
    if (SendAll(gw, token.data(), token.size())) Pump(browser, gw);
    OPENSSL_cleanse(token.data(), token.size());
    close(gw);
    close(browser);
}

bool ParseListen(const std::string& text, sockaddr_in* a) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    int port = 0;
    const std::string p = text.substr(colon + 1);
    if (p == "0") {
        port = 0;
    } else if (!ParsePort(p, &port)) {
        return false;
    }
    *a = sockaddr_in{};
    a->sin_family = AF_INET;
    a->sin_port = htons(uint16_t(port));
    return inet_pton(AF_INET, text.substr(0, colon).c_str(), &a->sin_addr) == 1;
}

struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

// Joins the workers that have finished (all of them when `all`).
void Reap(std::list<Worker>* workers, bool all) {
    for (auto it = workers->begin(); it != workers->end();) {
        if (all || it->done->load()) {
            it->thread.join();
            it = workers->erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

int CmdHallProxy(const Options& o, const Settings& st) {
    if (o.args.size() != 1) return Usage(o, "hall-proxy takes no arguments");
    sockaddr_in listen_addr{};
    if (o.Opt("listen").empty() || !ParseListen(o.Opt("listen"), &listen_addr))
        return Usage(o, "hall-proxy needs --listen IPV4ADDRESS:PORT");
    Identity id;
    id.relay_host = o.host;
    if (!o.Opt("relay-port").empty()) {
        if (!ParsePort(o.Opt("relay-port"), &id.relay_port))
            return Usage(o, "invalid --relay-port");
    } else {
        int gate = o.port;
        if (!gate && !ParsePort(st.Get("GATE_PORT"), &gate))
            return Usage(o, "no gateway port: give --port, --relay-port, or --env with GATE_PORT");
        if (gate > 65533)
            return Usage(o, "the gateway port leaves no room for its HTTP relay port");
        id.relay_port = gate + 2;
    }

    // The listener first, so that a port in use is reported before logging in.
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (lfd >= 0) setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&listen_addr), sizeof listen_addr) != 0 ||
        listen(lfd, 16) != 0) {
        std::string why = "cannot listen on " + o.Opt("listen") + ": " + strerror(errno);
        if (lfd >= 0) close(lfd);
        return Report(o, sdk::kFailed, why);
    }
    sockaddr_in bound{};
    socklen_t blen = sizeof bound;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&bound), &blen);
    char bound_addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &bound.sin_addr, bound_addr, sizeof bound_addr);
    const std::string where = std::string(bound_addr) + ":" + std::to_string(ntohs(bound.sin_port));

    Session s;
    int rc = Open(o, st, false, &s);
    if (rc != kExitOk) {
        close(lfd);
        return rc;
    }
    if (!SessionKey(s.client, id.key)) {
        s.client.Logout();
        close(lfd);
        return Report(o, sdk::kFailed,
                      "the client library does not give the session's channel key");
    }
    id.user8 = Pad(o.user, 8);
    id.session8 = Pad(s.login.session_id, 8);

    if (pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        s.client.Logout();
        close(lfd);
        return Report(o, sdk::kFailed, std::string("pipe: ") + strerror(errno));
    }
    struct sigaction sa {
    }, old_int{}, old_term{}, old_pipe{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old_pipe);

    if (o.json)
        puts(JsonObject()
                 .Bool("ok", true)
                 .Str("listen", where)
                 .Str("relay", id.relay_host + ":" + std::to_string(id.relay_port))
                 .Str("session_id", s.login.session_id)
                 .Text()
                 .c_str());
    else
        printf("hall-proxy listening on %s (HTTP relay %s:%d, session %s)\n", where.c_str(),
               id.relay_host.c_str(), id.relay_port, s.login.session_id.c_str());
    fflush(stdout);

    std::list<Worker> workers;
    while (!g_stop.load()) {
        pollfd p[2] = {{lfd, POLLIN, 0}, {g_stop_pipe[0], POLLIN, 0}};
        int n = poll(p, 2, 1000);
        Reap(&workers, false);
        if (n <= 0 || !(p[0].revents & POLLIN)) continue;
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (workers.size() >= size_t(kMaxConnections)) {
            close(c);
            continue;
        }
        Worker w;
        auto done = w.done;
        w.thread = std::thread([c, &id, done] {
            Serve(c, &id);
            *done = true;
        });
        workers.push_back(std::move(w));
    }
    close(lfd);
    g_stop = 1;
    Reap(&workers, true);  // every worker looks at the stop flag within kTickMs
    s.client.Logout();
    OPENSSL_cleanse(id.key, sizeof id.key);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    close(g_stop_pipe[0]);
    close(g_stop_pipe[1]);
    g_stop_pipe[0] = g_stop_pipe[1] = -1;
    if (!o.json) printf("hall-proxy stopped\n");
    return kExitOk;
}

}  // namespace tarn::ctl
