// halvor-sim: the central (HALVOR) server simulator. Serves the gateway's TLS
// server link, the fast-transfer port and the online-hall port from a
// provisioned folder until SIGTERM or SIGINT; with --ctl it sends one command
// to a running simulator's control socket and prints the answer.
#include <arpa/inet.h>
#include <getopt.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/gbk.h"
#include "sim/halvor/records.h"
#include "sim/halvor/sim.h"

namespace {

using namespace halvor;

// Printed to stdout with status 0 for --help, and to stderr with status 2 for an unknown option, a
// missing --dir or a stray argument.
const char kUsage[] =
    "usage: halvor-sim --dir SIM_DIR              serve until SIGTERM/SIGINT\n"
    "       halvor-sim --dir SIM_DIR --ctl CMD    send one control command, print the answer\n"
    "SIM_DIR holds halvor.conf, directory.conf, server.pem, server.key and root.pem\n"
    "(tarn-provision writes them); the simulator adds responder.conf, master.dir,\n"
    "hall.dir, files/Config/, halvor.log, requests.log, devices.log and control.sock.\n"
    "Exit status with --ctl: 0 for an \"ok\" answer, 1 for \"error\", 2 when no simulator "
    "answers.\n";

// Every startup failure ends here: the reason goes to stderr with the program prefix and the
// process exits with status 1.
[[noreturn]] void Die(const std::string& why) {
    fprintf(stderr, "halvor-sim: %s\n", why.c_str());
    exit(1);
}

// Returns false when the path plus its terminating zero would not fit in sun_path. Where sun_path
// holds 108 bytes, the path may have at most 107 characters.
bool UnixAddress(const std::string& path, sockaddr_un* a) {
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    if (path.size() >= sizeof a->sun_path) return false;
    // Copies size()+1 bytes so the terminating zero comes along, although the memset has already
    // zeroed the rest.
    memcpy(a->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Client mode connects to DIR/control.sock, sends the command as one newline-ended line and prints
// the first answer line. Returns 0 when that line starts with "ok", 1 for any other line, and 2
// when it cannot connect, cannot send or gets no whole line.
int RunClient(const std::string& dir, const std::string& command) {
    sockaddr_un a;
    const std::string path = dir + "/control.sock";
    if (!UnixAddress(path, &a)) {
        fprintf(stderr, "halvor-sim: %s: path too long\n", path.c_str());
        return 2;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        fprintf(stderr, "halvor-sim: no simulator answers on %s: %s\n", path.c_str(),
                strerror(errno));
        if (fd >= 0) close(fd);
        return 2;
    }
    // Line breaks inside the command become spaces, so the newline appended below is the only line
    // end the command carries.
    std::string line = command;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    line += "\n";
    // Loops because send may take only part of the line. MSG_NOSIGNAL matters here: client mode
    // returns before main ignores SIGPIPE, so a peer that closes must not kill the process.
    for (size_t off = 0; off < line.size();) {
        ssize_t k = send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
        if (k <= 0) {
            fprintf(stderr, "halvor-sim: control socket write failed\n");
            close(fd);
            return 2;
        }
        off += size_t(k);
    }
    std::string answer;
    // Polls in 200 ms steps until a newline has arrived. Only polls that see no data add to
    // `waited`, so 75 empty polls in total end the wait. EINTR retries without counting. Another
    // poll error, an error from recv or the peer closing the socket ends the loop with whatever
    // text has arrived.
    for (int waited = 0; answer.find('\n') == std::string::npos;) {
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, 200);
        if (rc == 0) {
            waited += 200;
            if (waited >= 15000) break;
            continue;
        }
        if (rc < 0 && errno == EINTR) continue;
        char buf[4096];
        ssize_t k = rc > 0 ? recv(fd, buf, sizeof buf, 0) : -1;
        if (k <= 0) break;
        answer.append(buf, size_t(k));
    }
    close(fd);
    size_t nl = answer.find('\n');
    if (nl == std::string::npos) {
        fprintf(stderr, "halvor-sim: no answer from the simulator\n");
        return 2;
    }
    // Anything after the first newline is dropped.
    answer.resize(nl);
    std::string utf8;  // answers carry GBK texts; show them readable
    printf("%s\n", tarn::GbkToUtf8(answer, &utf8) ? utf8.c_str() : answer.c_str());
    // Only the first two bytes decide the status: "ok" and "okay ..." both give 0.
    return answer.compare(0, 2, "ok") == 0 ? 0 : 1;
}

// Opens a non-blocking listening TCP socket on the first address getaddrinfo returns, with a
// backlog of 128. Any failure ends the process through Die.
int ListenTcp(const std::string& host, int port) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    // An empty host passes a null node; together with AI_PASSIVE this binds the wildcard address.
    // AI_NUMERICSERV means the port text is never looked up as a service name.
    if (getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(), &hints,
                    &res) != 0 ||
        !res)
        Die("cannot resolve listen address " + host);
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    // SO_REUSEADDR lets a restarted simulator bind the port while connections of the previous run
    // are still in TIME_WAIT.
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 128) != 0)
        Die(host + ":" + std::to_string(port) + ": " + strerror(errno));
    freeaddrinfo(res);
    return fd;
}

int ListenControl(const std::string& path) {
    sockaddr_un a;
    if (!UnixAddress(path, &a)) Die(path + ": path too long for a Unix socket");
    // A socket file that nobody answers on is left over from a simulator that
    // did not end cleanly; one that answers belongs to a running simulator.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        close(probe);
        Die(path + ": another simulator serves this folder");
    }
    if (probe >= 0) close(probe);
    // The stale socket file is removed, because bind fails on an existing path.
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // A umask of 0177 makes bind create the socket file with mode 0600, so only the owner can
    // connect. The old umask comes back right away, so files created later keep their usual modes.
    mode_t old = umask(0177);
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    umask(old);
    if (!ok || listen(fd, 16) != 0) Die(path + ": " + strerror(errno));
    return fd;
}

// Builds the one TLS server context that all links share. It requires TLS 1.2 or newer, loads
// server.pem and server.key and checks that they match, trusts root.pem, and demands a client
// certificate that verifies against it. Any failure ends startup with the first queued OpenSSL
// error.
SSL_CTX* ServerContext(const std::string& dir) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) Die("SSL_CTX_new failed");
    const std::string cert = dir + "/server.pem", key = dir + "/server.key",
                      root = dir + "/root.pem";
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(root.c_str());
    // 1024-bit keys need security level 1.
    bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=1") == 1 &&
              SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_check_private_key(ctx) == 1 &&
              SSL_CTX_load_verify_locations(ctx, root.c_str(), nullptr) == 1 && names != nullptr;
    if (!ok) {
        char buf[256];
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        Die("TLS identity in " + dir + " unusable: " + buf);
    }
    // The context takes over the name list loaded from root.pem and offers it to clients as the
    // acceptable issuers.
    SSL_CTX_set_client_CA_list(ctx, names);
    SSL_CTX_set_security_level(ctx, 1);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // OpenSSL refuses to resume sessions on a server that verifies peers unless a session id
    // context is set. The `- 1` leaves out the terminating zero.
    static const unsigned char kSidContext[] = "halvor-sim";
    SSL_CTX_set_session_id_context(ctx, kSidContext, sizeof kSidContext - 1);
    // No session tickets: nothing of an old session may linger on the socket
    // when a session reset starts a new handshake on it.
    SSL_CTX_set_num_tickets(ctx, 0);
    // Lets SSL_write report a partial write, and lets a retried write pass a buffer at a different
    // address, as a loop that resumes from an advanced pointer does.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

// Reads server.key a second time as the key for signing. The check is on size only: any key for
// which EVP_PKEY_get_size equals kSigLen is accepted.
EVP_PKEY* SigningKey(const std::string& dir) {
    FILE* f = fopen((dir + "/server.key").c_str(), "rb");
    if (!f) Die(dir + "/server.key: " + strerror(errno));
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!k || EVP_PKEY_get_size(k) != int(kSigLen))
        Die(dir + "/server.key: not an RSA-1024 private key");
    return k;
}

}  // namespace

// Parses the options. With --ctl, main acts only as a client. Otherwise it loads the folder, opens
// every listener, serves until a stop signal and then shuts down in order.
int main(int argc, char** argv) {
    std::string dir, ctl;
    bool have_ctl = false;
    static const option longopts[] = {{"dir", required_argument, nullptr, 'd'},
                                      {"ctl", required_argument, nullptr, 'c'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    int opt;
    while ((opt = getopt_long(argc, argv, "d:c:h", longopts, nullptr)) != -1) {
        switch (opt) {
            case 'd':
                dir = optarg;
                break;
            case 'c':
                ctl = optarg;
                have_ctl = true;
                break;
            case 'h':
                fputs(kUsage, stdout);
                return 0;
            default:
                fputs(kUsage, stderr);
                return 2;
        }
    }
    if (dir.empty() || optind != argc) {
        fputs(kUsage, stderr);
        return 2;
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (have_ctl) return RunClient(dir, ctl);

    // With SIGPIPE ignored, writing to a peer that has gone returns an error instead of killing
    // the whole simulator.
    signal(SIGPIPE, SIG_IGN);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // The stop signals are blocked before any thread is started, so every thread inherits the
    // mask. They then reach only the sigwait below, and no handler runs in some arbitrary thread.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    SimState& s = State();
    std::string err;
    // The order matters: EnsureFiles works on the config that LoadConfig fills, and the logs are
    // open before anything else logs.
    if (!LoadConfig(dir, &s.cfg, &err) || !EnsureFiles(s.cfg, &err) || !OpenLogs(dir, &err) ||
        !LoadResponder(dir, &err))
        Die(err);
    std::vector<std::string> gates;
    for (const auto& g : s.cfg.gateways) gates.push_back(g.first);
    if (!s.master.Open(dir + "/master.dir", dir + "/directory.conf", gates, s.cfg.userinfo_version,
                       &err) ||
        !s.hall.Open(dir + "/hall.dir", &err))
        Die(err);
    {
        // Up to 10 digits are left-padded with zeros: "123" becomes "0000000123". Any other text
        // is cut or space-padded to 10 characters: "v2" becomes "v2" followed by eight spaces.
        const std::string& v = s.cfg.address_version;
        s.address_version = v.size() <= 10 && v.find_first_not_of("0123456789") == std::string::npos
                                ? std::string(10 - v.size(), '0') + v
                                : PadTo(v, 10);
    }
    s.ctx = ServerContext(dir);
    s.sign_key = SigningKey(dir);

    const int main_fd = ListenTcp(s.cfg.listen, s.cfg.port);
    // A port of 0 in the config leaves that listener closed, and its fd stays -1.
    const int fast_fd = s.cfg.fast_port ? ListenTcp(s.cfg.listen, s.cfg.fast_port) : -1;
    const int hall_fd = s.cfg.hall_port ? ListenTcp(s.cfg.listen, s.cfg.hall_port) : -1;
    const std::string control_path = dir + "/control.sock";
    const int control_fd = ListenControl(control_path);

    std::vector<std::thread> listeners;
    listeners.emplace_back(ServeTlsListener, main_fd);
    if (fast_fd >= 0) listeners.emplace_back(ServeFastListener, fast_fd);
    if (hall_fd >= 0) listeners.emplace_back(ServeHallListener, hall_fd);
    listeners.emplace_back(ServeControl, control_fd);
    Log("halvor-sim ready: server %s:%d, fast %d, hall %d, %zu gateway(s), %zu directory records, "
        "version %s",
        s.cfg.listen.c_str(), s.cfg.port, s.cfg.fast_port, s.cfg.hall_port, s.cfg.gateways.size(),
        s.master.Count(), s.master.Version().c_str());
    printf("halvor-sim: serving %s on %s:%d (fast %d, hall %d)\n", dir.c_str(),
           s.cfg.listen.c_str(), s.cfg.port, s.cfg.fast_port, s.cfg.hall_port);
    fflush(stdout);

    int sig = 0;
    // Loops until sigwait reports a signal. `sig` names the signal that is logged.
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    Log("halvor-sim stopping on signal %d", sig);
    // The listeners see the flag within one 200 ms wait and return. Workers are joined next, and
    // only then are the fds closed and the context and key freed, so no worker still uses them.
    s.stop.store(true);
    for (auto& t : listeners) t.join();
    JoinWorkers();
    for (int fd : {main_fd, fast_fd, hall_fd, control_fd})
        if (fd >= 0) close(fd);
    // Removes the socket file so it does not stay behind after a clean stop.
    unlink(control_path.c_str());
    SSL_CTX_free(s.ctx);
    EVP_PKEY_free(s.sign_key);
    Log("halvor-sim stopped");
    CloseLogs();
    return 0;
}
