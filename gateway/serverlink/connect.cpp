// Server connection: address choice, probe, TCP, SOCKS and dial-up.
#include "gateway/serverlink/connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/pelt.h"
#include "gateway/core/config.h"
#include "gateway/core/gatelog.h"
#include "gateway/core/host_state.h"
#include "gateway/core/metrics.h"
#include "gateway/serverlink/ssl_io.h"

// Opens the TCP socket to the central server for ConnectToServer. It picks entries from a shared
// address list at random, checks each with an ICMP echo, can bring up a dial-up line, and connects
// directly or through a SOCKS4 or SOCKS5 proxy. Entries are read under g_AddrListLock, and the
// dial and hang-up commands share a private lock. g_dial_marker records whether this process
// dialled. Probing goes through a replaceable hook, and an observer hears each attempt that a stop
// did not end. environ is declared so that spawned commands get the process environment.
extern char** environ;

namespace tarn {

// ConnectToServer holds it only while it reads the count and copies the chosen entry. It is never
// held across probing or connecting, so a reload waits for at most one lookup.
std::mutex g_AddrListLock;

namespace {

// Serializes Dial and HangUp, so a hang-up never runs its command while a dial is still running.
// The marker is also read and reset under this lock.
std::mutex g_dial_lock;
// Null means ProbeHost itself. It is loaded on every probe, so a hook set by a test takes effect
// on the next check without a lock.
std::atomic<ProbeFn> g_probe_hook{nullptr};

// Every reachability check in ConnectToServer passes through here.
bool Probe(const char* host, int net_type) {
    ProbeFn hook = g_probe_hook.load();
    return hook ? hook(host, net_type) : ProbeHost(host, net_type);
}
// Set to 1 by a successful Dial. HangUp clears it with exchange, so only the hang-up that finds 1
// runs the command in that branch.
std::atomic<int> g_dial_marker{0};
// Applies to each poll in RecvExact, not to the whole reply. A reply arriving in several pieces
// can take longer in total.
constexpr int kProxyReplyWaitMs = 30000;

// Resolves a dotted address or a host name to its first IPv4 address.
bool Resolve(const char* host, in_addr* out) {
    // A literal address skips the resolver entirely, so a dotted host never causes a DNS lookup.
    if (inet_pton(AF_INET, host, out) == 1) return true;
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // Only the first IPv4 result is used. On failure *out is left as inet_pton left it, and
    // callers treat false as a failure to reach the host.
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
    *out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

// Keeps anything but a dotted IPv4 literal out of the route command.
bool IsDottedIpv4(const char* host) {
    in_addr a;
    return inet_pton(AF_INET, host, &a) == 1;
}

// Runs a program with its arguments, without a shell; returns its exit status.
int RunProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    // posix_spawnp searches PATH for argv[0]. A spawn failure returns -1, the same value as a
    // child ended by a signal, so only 0 means success to callers.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int st = 0;
    // Repeats the wait when a signal interrupts it, so the child is always reaped and its status
    // read.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Splits a command template on blanks and puts `value` in place of "%s" as one
// argument, so a value never becomes more than one argument.
std::vector<std::string> Command(const char* tmpl, const char* value) {
    std::vector<std::string> args;
    std::string t = tmpl;
    size_t i = 0;
    while (i < t.size()) {
        // Example: the template "pon %s" with the value "isp line" gives {"pon", "isp line"}; the
        // blank inside the value does not split it. Only a word that is exactly "%s" is replaced,
        // so "x%s" stays as written. Runs of blanks produce no empty words.
        size_t b = t.find_first_not_of(' ', i);
        if (b == std::string::npos) break;
        size_t e = t.find(' ', b);
        std::string word = t.substr(b, e == std::string::npos ? std::string::npos : e - b);
        if (word == "%s") word = value;
        args.push_back(word);
        i = e == std::string::npos ? t.size() : e;
    }
    return args;
}

void DeleteRoute(const char* host) {
    if (!IsDottedIpv4(host)) return;  // only a dotted IPv4 address reaches the command
    GateLog("system %s\r\n", (std::string("ip route del ") + host).c_str());
    // The exit status is ignored, so a route that is already gone does not affect the probe.
    RunProgram({"ip", "route", "del", host});
}

// Receives exactly n bytes within the proxy's reply time. Returns n or -1.
int RecvExact(int fd, unsigned char* buf, int n) {
    // Ends with -1 on a poll timeout, a poll error or a closed connection (recv returning 0). A
    // short reply never counts as complete.
    int got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kProxyReplyWaitMs) <= 0) return -1;
        ssize_t r = recv(fd, buf + got, size_t(n - got), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        got += int(r);
    }
    return got;
}

bool SendAll(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        // With MSG_NOSIGNAL, a peer that has closed the connection makes send return an error
        // instead of raising SIGPIPE. A partial send continues from where it stopped.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

unsigned RandomBelow(unsigned n) {
    unsigned r = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
    // Uses OpenSSL's random generator. An n of 0 returns 0 instead of dividing by zero.
    return n ? r % n : 0;
}

}  // namespace

int DialMarker() { return g_dial_marker.load(); }
void SetProbeHook(ProbeFn fn) { g_probe_hook = fn; }

// Returns 0 with *sock at -1 on any failure, and errno then holds the reason the callers log. With
// cycles 0 the connect blocks. Otherwise the socket is nonblocking and the wait lasts up to cycles
// one-second polls, so 100 cycles is about 100 s.
int TcpConnect(int* sock, const char* host, int port, int cycles) {
    *sock = -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    TouchActivity();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (!Resolve(host, &a.sin_addr)) {
        close(fd);
        return 0;
    }
    if (cycles > 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS && errno != EWOULDBLOCK) {
            close(fd);
            return 0;
        }
        bool connected = false;
        for (int i = 0; i < cycles; ++i) {
            pollfd p{fd, POLLIN | POLLOUT, 0};
            int r = poll(&p, 1, 1000);
            // An interrupted poll or a timeout each use up one cycle, so the loop never runs more
            // than cycles times.
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) break;
            if (r == 0) continue;
            int err = 0;
            socklen_t len = sizeof err;
            // The first readiness ends the wait. SO_ERROR tells a completed connect from a refused
            // one, and a refusal's code is put in errno for the caller's log.
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            connected = err == 0;
            if (!connected) errno = err;
            break;
        }
        if (!connected) {
            // close may change errno, so the connect error is saved and restored around it.
            int e = errno;
            close(fd);
            errno = e;
            return 0;
        }
    }
    // The socket is always returned in blocking mode, whichever path led here.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Records go out whole, so Nagle only holds a short record back behind the
    // previous one until the peer's delayed ACK: the logon after the TLS
    // handshake's last flight waited 40 ms that way.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    *sock = fd;
    return 1;
}

// Proxy types 1 and 2 are handled alike. InUse is 0 until the TCP connect to the proxy succeeds,
// and it stays 1 even if the SOCKS request then fails.
int Socks4Connect(int* sock, ProxyConfig* proxy, const char* host, int port) {
    if (proxy->Type != 1 && proxy->Type != 2) {
        GateLog("代理类型错误\r\n");
        return 0;
    }
    proxy->InUse = 0;
    GateLog("正在连接到代理器(SOCK4)...\r\n");
    int fd;
    if (!TcpConnect(&fd, proxy->Host, proxy->Port, 100)) {
        GateLog("连接代理器 : %s port: %i 失败! last error=%d \r\n", proxy->Host, proxy->Port, errno);
        return 0;
    }
    proxy->InUse = 1;
    GateLog("连接代理器已成功，正在连接到TARN服务器...\r\n");
    in_addr target;
    // The CONNECT request is version 4, command 1, the port big-endian, four address bytes filled
    // in after resolving, and a zero byte for an empty user id. Port 8080 gives the bytes 0x1F and
    // 0x90.
    unsigned char req[9] = {4, 1, uint8_t(port >> 8), uint8_t(port), 0, 0, 0, 0, 0};
    unsigned char rep[8];
    bool ok = Resolve(host, &target);
    if (ok) memcpy(req + 4, &target, 4);
    // The reply must be 8 bytes, with byte 0 equal to 0 and byte 1 equal to 0x5A. Anything else,
    // or a host that does not resolve, closes the proxy socket.
    ok = ok && SendAll(fd, req, sizeof req) && RecvExact(fd, rep, 8) == 8 && rep[0] == 0 && rep[1] == 0x5A;
    if (!ok) {
        GateLog("通过代理连接TARN服务器不成功\r\n");
        close(fd);
        return 0;
    }
    *sock = fd;
    return 1;
}

int Socks5Connect(int* sock, ProxyConfig* proxy, const char* host, int port) {
    if (proxy->Type != 3) {
        GateLog("代理类型错误\r\n");
        return 0;
    }
    proxy->InUse = 0;
    GateLog("正在连接到代理器(SOCK5)...\r\n");
    int fd;
    if (!TcpConnect(&fd, proxy->Host, proxy->Port, 105)) {
        GateLog("连接代理器 : %s port: %i 失败! last error=%d \r\n", proxy->Host, proxy->Port, errno);
        return 0;
    }
    // Every failure after the TCP connect logs its text, closes the socket and returns 0, and
    // *sock is left untouched.
    auto fail = [&](const char* text) {
        GateLog("%s", text);
        close(fd);
        return 0;
    };
    // The greeting offers two methods, no authentication (0) and user/password (2). The proxy must
    // choose one of them.
    const unsigned char greet[4] = {5, 2, 0, 2};
    unsigned char rep[2];
    if (!SendAll(fd, greet, 4) || RecvExact(fd, rep, 2) != 2 || rep[0] != 5 || (rep[1] != 0 && rep[1] != 2))
        return fail("连接代理服务器不成功!\r\n");
    if (rep[1] == 2) {
        // The user/password request is version 1 followed by the length-prefixed user and
        // password. A length over 255 cannot fit its one-byte prefix, so the step fails before
        // anything is sent.
        size_t ul = strlen(proxy->User), pl = strlen(proxy->Pass);
        if (ul > 255 || pl > 255) return fail("代理服务器用户验证不成功!\r\n");
        std::vector<unsigned char> auth;
        auth.push_back(1);
        auth.push_back(uint8_t(ul));
        auth.insert(auth.end(), proxy->User, proxy->User + ul);
        auth.push_back(uint8_t(pl));
        auth.insert(auth.end(), proxy->Pass, proxy->Pass + pl);
        bool sent = SendAll(fd, auth.data(), auth.size());
        // The buffer holding the password is wiped right after the send, whether or not the send
        // worked.
        OPENSSL_cleanse(auth.data(), auth.size());
        if (!sent || RecvExact(fd, rep, 2) != 2 || rep[1] != 0) return fail("代理服务器用户验证不成功!\r\n");
    }
    proxy->InUse = 1;
    GateLog("连接到代理服务器: %s ,端口: %d 成功\r\n", proxy->Host, proxy->Port);
    GateLog("正在连接TARN服务器,请稍候...\r\n");
    in_addr target;
    if (!Resolve(host, &target)) return fail("通过代理连接TARN服务器不成功!\r\n");
    // A CONNECT with address type 1 (IPv4) is 4 header bytes, then 4 address bytes, then 2 port
    // bytes.
    unsigned char req[10] = {5, 1, 0, 1, 0, 0, 0, 0, uint8_t(port >> 8), uint8_t(port)};
    memcpy(req + 4, &target, 4);
    // The reply is 4 bytes, the bound address (IPv4 4, IPv6 16, or a name) and a port.
    unsigned char head[4], rest[262];
    if (!SendAll(fd, req, sizeof req) || RecvExact(fd, head, 4) != 4 || head[0] != 5 || head[1] != 0)
        return fail("通过代理连接TARN服务器不成功!\r\n");
    // Counts the bytes that follow the 4-byte head. IPv4 needs 4 + 2 = 6 and IPv6 16 + 2 = 18. For
    // a name, the length byte's value plus 2 is used, so an 11-byte name needs 13 more. An unknown
    // type gives -1, which fails. The 262-byte rest buffer holds the largest name reply of 255 + 2
    // bytes.
    int more = head[3] == 1 ? 6 : head[3] == 4 ? 18 : -1;
    if (head[3] == 3) {
        unsigned char n;
        if (RecvExact(fd, &n, 1) != 1) return fail("通过代理连接TARN服务器不成功!\r\n");
        more = n + 2;
    }
    if (more < 0 || RecvExact(fd, rest, more) != more) return fail("通过代理连接TARN服务器不成功!\r\n");
    GateLog("通过代理连接TARN服务器成功!\r\n");
    *sock = fd;
    return 1;
}

// Tries an unprivileged ICMP datagram socket first and then a raw socket. If neither opens, the
// host counts as reachable. Otherwise it returns true only when a matching echo reply arrives
// within the wait, and only then deletes the route again afterwards.
bool ProbeHost(const char* host, int net_type) {
    if (net_type == 1) DeleteRoute(host);
    GateLog("Ping %s!\r\n", host);
    in_addr a;
    if (!Resolve(host, &a)) return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    bool raw = false;
    if (fd < 0) {
        fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        raw = true;
    }
    if (fd < 0) {
        static std::atomic<bool> told{false};
        // exchange makes the note appear once per process, even when probes run on several
        // threads.
        if (!told.exchange(true)) GateLog("ICMP echo is not permitted here; hosts count as reachable\r\n");
        return true;
    }
    const int ttl = 255;
    setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    icmphdr req{};
    req.type = ICMP_ECHO;
    req.un.echo.id = htons(uint16_t(getpid()));
    req.un.echo.sequence = htons(1);
    if (raw) {  // the kernel fills the checksum only for datagram sockets
        // Computes the checksum over the 8-byte header: add the 16-bit words, fold the carries
        // back in twice, then take the complement. The checksum field is still 0 while the words
        // are added.
        uint32_t sum = 0;
        const uint16_t* w = reinterpret_cast<const uint16_t*>(&req);
        for (size_t i = 0; i < sizeof req / 2; ++i) sum += w[i];
        sum = (sum >> 16) + (sum & 0xFFFF);
        req.checksum = uint16_t(~(sum + (sum >> 16)));
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = a;
    bool ok = false;
    if (sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof req) {
        // The loop ends on the first echo reply, on a poll timeout or error, or once the counted
        // time reaches 3000 ms.
        for (int spent = 0; spent < 3000 && !ok;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 3000 - spent) <= 0) break;
            spent += 100;  // a stray reply costs a little of the wait
            unsigned char buf[256];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            // A failed or empty read is skipped and the wait goes on.
            if (n <= 0) continue;
            const unsigned char* icmp = buf;
            if (raw) {
                // A raw socket sees every echo reply of the machine: only the
                // probed host's answer to this echo counts.
                size_t ihl = size_t(buf[0] & 0x0F) * 4;  // the peer's; an IPv4 header has 20 bytes at least
                // The sender's address is at byte 12 of the IPv4 header. A reply from another
                // host, or one too short to hold an ICMP header, is skipped.
                if (ihl < 20 || size_t(n) < ihl + sizeof(icmphdr) || memcmp(buf + 12, &a.s_addr, 4) != 0) continue;
                icmp = buf + ihl;
                icmphdr got;
                memcpy(&got, icmp, sizeof got);
                if (got.un.echo.id != req.un.echo.id) continue;
            }
            // On a datagram socket the buffer begins at the ICMP header itself, so a type of 0
            // (echo reply) means success.
            ok = icmp[0] == ICMP_ECHOREPLY;
        }
    }
    close(fd);
    if (!ok) return false;
    if (net_type == 1) DeleteRoute(host);
    return true;
}

// Runs the dial template with DialUpName as the argument put in place of "%s". Exit status 0
// counts as success and sets the marker. A failed dial returns only after a two-second pause.
bool Dial(const TarnConfig* cfg) {
    std::lock_guard<std::mutex> g(g_dial_lock);
    char cmd[256];
    unsigned cap = sizeof cmd;
    // "%%" writes a literal "%s" into the default template. A value read from the registry
    // replaces the whole template.
    if (!ReadRegString("DialCommand", cmd, &cap)) snprintf(cmd, sizeof cmd, "pon %%s");
    GateLog("DoInternetConnect ! \r\n");
    TouchActivity();
    int rc = RunProgram(Command(cmd, cfg->DialUpName));
    TouchActivity();
    // Logs 1 for success and 0 for failure, not the command's exit status.
    GateLog("DoInternetConnect dwConnnection=%d! \r\n", rc == 0 ? 1 : 0);
    if (rc == 0) {
        g_dial_marker = 1;
        return true;
    }
    usleep(2000 * 1000);
    return false;
}

// Reads the configuration again, so the line name used is the current one, not the one used when
// dialling.
void HangUp() {
    std::lock_guard<std::mutex> g(g_dial_lock);
    TarnConfig cfg;
    ReadConfig(&cfg);
    char cmd[256];
    unsigned cap = sizeof cmd;
    if (!ReadRegString("HangUpCommand", cmd, &cap)) snprintf(cmd, sizeof cmd, "poff %%s");
    if (g_dial_marker.load() != 0) {
        GateLog("DoInternetHandUp ! \r\n");
        // exchange returns the marker it clears, and that is the value logged. The hang-up
        // command's exit status is ignored in this branch.
        int marker = g_dial_marker.exchange(0);
        GateLog("DoInternetHandUp dwConnnection=%d! \r\n", marker);
        RunProgram(Command(cmd, cfg.DialUpName));
        return;
    }
    // Not dialled by this process: a dial-up line of the gateway that is up
    // anyway (left by an earlier run, or brought up by hand) is hung up as
    // well. Only a gateway configured for dial-up touches the line.
    if (cfg.NetType == 1 && RunProgram(Command(cmd, cfg.DialUpName)) == 0)
        GateLog("RasHangUp:GateDialUp! \r\n");
    else
        GateLog("RasHangUp! \r\n");
}

namespace {
// Loaded once, at the end of each attempt. Null means no one is told.
std::atomic<ServerConnectObserver> g_connect_observer{nullptr};
}  // namespace

// tried and saved hold one '0' or '1' per list entry. In the first pass a picked entry is marked
// tried when its probe or connect fails, while saved marks only connect failures. Once every entry
// is tried, the second pass starts again from saved. Entries whose probe failed then get one
// connect without a probe, and entries that already failed to connect are not tried again.
int ConnectToServer(char* msg, int* sock, PTRLIST* list) {
    TarnConfig cfg;
    ReadConfig(&cfg);
    ProxyConfig proxy;
    // The decrypted proxy password is wiped before returning. Every exit from the loop is a break,
    // so the wipe is reached on every path.
    ReadProxyConfig(&proxy, PELT_PasswordDecrypt);
    msg[0] = '\0';
    *sock = -1;
    int n;
    {
        std::lock_guard<std::mutex> g(g_AddrListLock);
        // The count is taken once. If a reload later changes it, the attempt stops with a message
        // rather than index a list of another size.
        n = list ? list->ops->GetCount(list) : 0;
    }
    std::string tried(size_t(n), '0'), saved(size_t(n), '0'), failed_hosts;
    bool second_pass = false, dialled = false;
    int result = 0;
    std::string last_host;
    while (true) {
        if (g_StopFlag.load()) {
            GateLog("User stop TARNGate servcie \r\n");
            break;
        }
        // Host strings longer than 30 characters are cut by snprintf.
        char host[31];
        int port, idx = -1;
        if (n == 0) {
            snprintf(host, sizeof host, "%s", cfg.HalvorIp);
            port = cfg.HalvorPort;
        } else {
            std::lock_guard<std::mutex> g(g_AddrListLock);
            if (list->ops->GetCount(list) != n) {
                snprintf(msg, 256, "TARN网关管理正在更新服务器地址表,请稍候再尝试登录服务器!\r\n");
                break;
            }
            // Random picks repeat until an untried index comes up. idx -2 means both passes are
            // used up.
            while (true) {
                idx = int(RandomBelow(unsigned(n)));
                if (tried[size_t(idx)] == '0') break;
                if (tried.find('0') != std::string::npos) continue;
                if (!second_pass) {
                    second_pass = true;
                    tried = saved;
                    // If every first-pass entry ended with a failed connect, saved is all '1', and
                    // the loop gives up here.
                    if (tried.find('0') != std::string::npos) continue;
                }
                idx = -2;
                break;
            }
            if (idx == -2) {
                snprintf(msg, 256, "连接登记公司地址: %s 失败!请与网关管理员联系!\r\n", last_host.c_str());
                break;
            }
            // FindIndex turns the position into the list's handle. The host and port are copied
            // before the lock is released, so the entry is not used after a reload.
            auto* e = static_cast<AddressEntry*>(list->ops->GetAt(list, list->ops->FindIndex(list, idx)));
            snprintf(host, sizeof host, "%s", e->Host);
            port = e->Port;
            last_host = host;
        }
        if (!second_pass) {
            bool reachable;
            // Whole entries only: "1.2.3.4" is not "11.2.3.4".
            if (n > 0 && ("|" + failed_hosts).find("|" + std::string(host) + "|") != std::string::npos) {
                reachable = false;
            } else {
                reachable = Probe(host, cfg.NetType);
                GateLog(reachable ? "ping:%s 成功!\r\n" : "ping:%s 失败!\r\n", host);
            }
            // Dialling happens only on a dial-up gateway (net type 1). After a failed dial,
            // dialled stays false, so the next unreachable address dials again.
            if (!reachable && cfg.NetType == 1 && !dialled) {
                if (!Dial(&cfg)) {
                    GateLog("拨号出错:%s\r\n", cfg.DialUpName);
                    if (n == 0) break;
                    dialled = false;
                    // With an empty list idx is -1, and the n == 0 break above keeps it from being
                    // used as an index.
                    tried[size_t(idx)] = '1';
                    continue;
                }
                dialled = true;
                reachable = Probe(host, cfg.NetType);
                if (!reachable) GateLog("ping:%s 失败!\r\n", host);
            }
            if (!reachable) {
                if (n > 0) {
                    failed_hosts += std::string(host) + "|";
                    tried[size_t(idx)] = '1';
                    continue;
                }
                // With no list, an unreachable server still gets one connect attempt. Setting
                // second_pass only turns off the probe.
                second_pass = true;
            }
        }
        GateLog("connecting to host=%s,port=%d\r\n", host, port);
        int ok = 0, fd = -1;
        // Net type 3 selects a proxy. Proxy type 0 with net type 3 falls through to a direct
        // connect, as every other net type does.
        if (cfg.NetType == 3 && (cfg.ProxyType == 1 || cfg.ProxyType == 2)) {
            proxy.Type = cfg.ProxyType;
            ok = Socks4Connect(&fd, &proxy, host, port);
        } else if (cfg.NetType == 3 && cfg.ProxyType == 3) {
            proxy.Type = 3;
            ok = Socks5Connect(&fd, &proxy, host, port);
        } else if (cfg.NetType == 3 && cfg.ProxyType != 0) {
            GateLog("代理类型无效!\r\n");
            break;
        } else {
            ok = TcpConnect(&fd, host, port, 100);
        }
        if (ok) {
            snprintf(msg, 256, "连接登记公司地址: %s 端口:%i 成功!\r\n", host, port);
            GateLog("%s\r\n", msg);
            TouchActivity();
            *sock = fd;
            result = 1;
            break;
        }
        // On the console (the echo of the gate log) and in the gate log.
        GateLog("connect failed,error No= %i \r\n", errno);
        // With no list there is no other address, so one failed connect ends the attempt.
        if (n == 0) {
            snprintf(msg, 256, "连接登记公司地址: %s 失败!请与网关管理员联系!\r\n", host);
            break;
        }
        tried[size_t(idx)] = '1';
        // Only first-pass connect failures are carried into the second pass, so those entries are
        // never retried.
        if (!second_pass) saved[size_t(idx)] = '1';
    }
    OPENSSL_cleanse(proxy.Pass, sizeof proxy.Pass);
    // A stop ends the attempt without making it a failure of the link.
    if (result)
        Metrics().server_connects.Inc();
    else if (!g_StopFlag.load())
        Metrics().server_connect_failures.Inc();
    const ServerConnectObserver observer = g_connect_observer.load();
    // A successful attempt is always reported, even if a stop was requested in the meantime.
    if (observer && (result || !g_StopFlag.load())) observer(result, msg, list);
    return result;
}

void SetServerConnectObserver(ServerConnectObserver fn) { g_connect_observer.store(fn); }

}  // namespace tarn
