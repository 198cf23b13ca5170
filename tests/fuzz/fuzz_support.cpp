// Shared pieces of the fuzz targets: work folder, socket peers, TLS link.
#include "tests/fuzz/fuzz_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "gateway/core/gatelog.h"
#include "gateway/proto/fzxy_buf.h"
#include "tools/provision/pki.h"

namespace tarn::fuzz {
namespace {

// Null until the first Workdir() call; kept on the heap and never deleted, so RemoveWorkdir can
// still read it when the atexit handler runs.
std::string* g_workdir = nullptr;

// Registered with atexit by Workdir(). It does nothing if no folder was made, and the error_code
// overload keeps a failed removal from throwing during exit.
void RemoveWorkdir() {
    if (!g_workdir) return;
    std::error_code ec;
    std::filesystem::remove_all(*g_workdir, ec);
}

// A crash ends the process without its exit handlers, so a folder of a process
// that is gone is removed by the next one: "/tmp/tarn-fuzz-<pid>-XXXXXX".
void RemoveStaleWorkdirs() {
    // If /tmp cannot be listed, the error_code overload leaves the loop empty instead of throwing.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/tmp", ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("tarn-fuzz-", 0) != 0) continue;
        char* end = nullptr;
        // Skips the 10 characters of "tarn-fuzz-". For "tarn-fuzz-4242-Ab12Cd" this gives pid
        // 4242, with end pointing at the '-'.
        const long pid = strtol(name.c_str() + 10, &end, 10);
        // Names without a pid followed by '-' are left alone, and so is this process's own folder.
        if (pid <= 0 || !end || *end != '-' || pid == long(getpid())) continue;
        // Signal 0 only probes the process. Only ESRCH (no such process) removes the folder; EPERM
        // means the process is alive under another user, so its folder stays.
        if (kill(pid_t(pid), 0) != 0 && errno == ESRCH) std::filesystem::remove_all(e.path(), ec);
    }
}

// Only O_NONBLOCK is toggled and the other flags are kept. If F_GETFL fails, the descriptor is
// left unchanged.
void SetBlocking(int fd, bool blocking) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, blocking ? fl & ~O_NONBLOCK : fl | O_NONBLOCK);
}

// Sends all bytes on a blocking socket while discarding what arrives, so that a
// peer that writes before it reads never blocks either side. Returns at the end
// of `data` (or when the socket fails).
void SendDraining(int fd, const std::string& data) {
    size_t off = 0;
    char sink[4096];
    while (off < data.size()) {
        pollfd p{fd, short(POLLOUT | POLLIN), 0};
        // A timeout or failed poll simply polls again; the loop ends only when everything is sent
        // or the socket reports an error.
        if (poll(&p, 1, 1000) <= 0) continue;
        if (p.revents & POLLIN) {
            // MSG_DONTWAIT keeps a spurious POLLIN from blocking. The bytes read are thrown away.
            ssize_t r = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            (void)r;
        }
        // An error or hangup ends sending with the rest of `data` unsent.
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return;
        if (p.revents & POLLOUT) {
            // Partial sends advance `off`. MSG_NOSIGNAL turns a closed peer into an error return
            // instead of SIGPIPE.
            ssize_t w = send(fd, data.data() + off, data.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w > 0) off += size_t(w);
            else if (w < 0 && errno != EAGAIN && errno != EINTR) return;
        }
    }
}

// Reads and drops everything until the other end is closed.
void DrainToEnd(int fd) {
    char sink[4096];
    for (;;) {
        // Blocking read; returns on end of stream (0) or on any error other than EINTR.
        ssize_t r = recv(fd, sink, sizeof sink, 0);
        if (r > 0) continue;
        if (r < 0 && errno == EINTR) continue;
        return;
    }
}

}  // namespace

const std::string& Workdir() {
    if (!g_workdir) {
        RemoveStaleWorkdirs();
        // The pid in the name is what RemoveStaleWorkdirs matches. mkdtemp rewrites the XXXXXX in
        // place, hence tmpl.data().
        std::string tmpl = "/tmp/tarn-fuzz-" + std::to_string(getpid()) + "-XXXXXX";
        const char* made = mkdtemp(tmpl.data());
        if (!made) abort();
        // The trailing '/' lets callers append relative names directly, e.g. Workdir() +
        // "Data/Serial.dat".
        g_workdir = new std::string(std::string(made) + "/");
        atexit(RemoveWorkdir);
        // The third argument 1 overwrites any value inherited from the environment.
        setenv("TARN_ROOT", made, 1);
        setenv("TARN_REGISTRY", (*g_workdir + "registry.reg").c_str(), 1);
        std::filesystem::create_directories(*g_workdir + "Tmp");
        std::filesystem::create_directories(*g_workdir + "Data");
        std::filesystem::create_directories(*g_workdir + "Log");
        SetFzxyDir(*g_workdir + "Tmp/");
        SetGateLogConsole(false);
        // Writes to a closed socket then fail with EPIPE instead of ending the process.
        signal(SIGPIPE, SIG_IGN);
    }
    return *g_workdir;
}

bool FillBuf(FzxyBuf& f, const void* bytes, size_t n) {
    // SetSize must report exactly n. The copy is skipped for n == 0, so an empty input yields an
    // empty buffer.
    return f.SetSize(int64_t(n)) == int64_t(n) &&
           (n == 0 || f.MemcpyToFzxy(0, bytes, int64_t(n)) == int64_t(n));
}

std::string BufContents(FzxyBuf& f) {
    // A negative size is read as empty.
    std::string s(size_t(f.GetSize() < 0 ? 0 : f.GetSize()), '\0');
    if (!s.empty() && f.FzxyToMemcpy(s.data(), 0, int64_t(s.size())) != int64_t(s.size())) abort();
    return s;
}

std::string WriteWorkFile(const std::string& name, const std::string& data) {
    std::string path = Workdir() + name;
    std::error_code ec;
    // Missing parents are created and errors ignored. If the file cannot be opened, nothing is
    // written but the path is still returned.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    return path;
}

void RemoveWorkPath(const std::string& name) {
    std::error_code ec;
    std::filesystem::remove_all(Workdir() + name, ec);
}

std::string Input::Take(size_t count) {
    // Clamps to what is left. With n_ = 10 and at_ = 7, Take(5) returns 3 bytes and leaves at_ at
    // 10.
    if (count > n_ - at_) count = n_ - at_;
    std::string s(reinterpret_cast<const char*>(p_ + at_), count);
    at_ += count;
    return s;
}

StreamPeer::StreamPeer(std::string data, size_t wait_for, Prepare prepare) {
    int fds[2];
    // fds[0] becomes the near end for the code under test; fds[1] is used only by the thread.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    near_ = fds[0];
    far_ = fds[1];
    // near_ and far_ are set before the thread starts, so Run sees valid descriptors.
    thread_ = std::thread(&StreamPeer::Run, this, std::move(data), wait_for, std::move(prepare));
}

void StreamPeer::Run(std::string data, size_t wait_for, Prepare prepare) {
    std::string received;
    while (received.size() < wait_for) {
        char buf[256];
        // Never asks for more than is still awaited, so bytes past wait_for are left for
        // SendDraining to discard. EOF or an error stops early, and prepare gets what did arrive.
        ssize_t r = recv(far_, buf, std::min(sizeof buf, wait_for - received.size()), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        received.append(buf, size_t(r));
    }
    if (prepare) data = prepare(received);
    SendDraining(far_, data);
    // Gives the near end end-of-stream after the data.
    shutdown(far_, SHUT_WR);
    DrainToEnd(far_);
}

StreamPeer::~StreamPeer() {
    // Shutting down the near end ends the thread's DrainToEnd, so the join returns. far_ is closed
    // only after the thread, which uses it, has finished.
    shutdown(near_, SHUT_RDWR);
    close(near_);
    if (thread_.joinable()) thread_.join();
    close(far_);
}

namespace {

int g_listener = -1;
int g_listen_port = 0;

void Listen() {
    // Made once. Binding to port 0 lets the kernel choose a port, which getsockname then reads
    // back.
    if (g_listener >= 0) return;
    g_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (g_listener < 0 || bind(g_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(g_listener, 8) != 0 || getsockname(g_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        abort();
    g_listen_port = ntohs(a.sin_port);
}

}  // namespace

TcpPeer::TcpPeer(std::string data) {
    Listen();
    thread_ = std::thread(&TcpPeer::Run, this, std::move(data));
}

int TcpPeer::port() const { return g_listen_port; }

void TcpPeer::Run(std::string data) {
    pollfd p{g_listener, POLLIN, 0};
    // If the code under test never connects within 5 s, the thread ends without sending.
    if (poll(&p, 1, 5000) <= 0) return;  // nobody came
    int fd = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    SendDraining(fd, data);
    shutdown(fd, SHUT_WR);
    DrainToEnd(fd);
    close(fd);
}

TcpPeer::~TcpPeer() {
    // Only joins; Run closes its accepted socket itself.
    if (thread_.joinable()) thread_.join();
}

const Pki& SharedPki() {
    // Built on the first call (C++ static initialisation runs once). The keys, certificates and
    // contexts live for the whole process.
    static Pki* pki = [] {
        auto* p = new Pki();
        p->server_key = tarn::pki::NewRsaKey(1024);
        p->server_cert = tarn::pki::IssueCert({.common_name = "HALVOR", .server = true}, p->server_key, nullptr, nullptr);
        p->gate_key = tarn::pki::NewRsaKey(1024);
        p->gate_cert = tarn::pki::IssueCert({.common_name = "GATE0001"}, p->gate_key, nullptr, nullptr);
        if (!p->server_key || !p->server_cert || !p->gate_key || !p->gate_cert) abort();
        p->server_ctx = SSL_CTX_new(TLS_server_method());
        p->client_ctx = SSL_CTX_new(TLS_client_method());
        if (!p->server_ctx || !p->client_ctx) abort();
        for (SSL_CTX* c : {p->server_ctx, p->client_ctx}) {
            // Security level 1 still accepts the 1024-bit RSA keys made above; level 2 would
            // refuse them.
            SSL_CTX_set_security_level(c, 1);
            // One handshake per input: TLS 1.2 with ECDHE keeps it short.
            SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
            SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
        }
        SSL_CTX_use_certificate(p->server_ctx, p->server_cert);
        SSL_CTX_use_PrivateKey(p->server_ctx, p->server_key);
        SSL_CTX_use_certificate(p->client_ctx, p->gate_cert);
        SSL_CTX_use_PrivateKey(p->client_ctx, p->gate_key);
        return p;
    }();
    return *pki;
}

TlsLink::TlsLink(std::string server_bytes) {
    const Pki& pki = SharedPki();
    // fds_[0] is the gateway's (client) end and fds_[1] the replaying server's end.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) abort();
    client_ = SSL_new(pki.client_ctx);
    server_ = SSL_new(pki.server_ctx);
    SSL_set_fd(client_, fds_[0]);
    SSL_set_fd(server_, fds_[1]);
    SSL_set_connect_state(client_);
    SSL_set_accept_state(server_);
    // Non-blocking, so one thread can drive both handshakes in turn: each side returns WANT_READ
    // until the other has written.
    SetBlocking(fds_[0], false);
    SetBlocking(fds_[1], false);
    bool c_done = false, s_done = false;
    // Up to 200 alternating steps. Any result other than WANT_READ stops early and leaves ok_
    // false.
    for (int round = 0; round < 200 && !(c_done && s_done); ++round) {
        if (!c_done) {
            int r = SSL_do_handshake(client_);
            if (r == 1) c_done = true;
            else if (SSL_get_error(client_, r) != SSL_ERROR_WANT_READ) break;
        }
        if (!s_done) {
            int r = SSL_do_handshake(server_);
            if (r == 1) s_done = true;
            else if (SSL_get_error(server_, r) != SSL_ERROR_WANT_READ) break;
        }
    }
    // Clears queued handshake errors so they do not show up in later OpenSSL error checks by the
    // code under test.
    ERR_clear_error();
    ok_ = c_done && s_done;
    // Both ends go back to blocking; Serve switches its own end to non-blocking again.
    SetBlocking(fds_[0], true);
    SetBlocking(fds_[1], true);
    // Without a thread, the destructor's join is skipped.
    if (ok_) thread_ = std::thread(&TlsLink::Serve, this, std::move(server_bytes));
}

void TlsLink::Serve(std::string bytes) {
    // Record by record while draining the gateway's writes, so neither side blocks.
    size_t off = 0;
    char sink[4096];
    SetBlocking(fds_[1], false);
    while (off < bytes.size()) {
        // At most 16384 bytes per write, one TLS record's plaintext. 40000 bytes go out as 16384,
        // 16384 and 7232.
        int w = SSL_write(server_, bytes.data() + off, int(std::min<size_t>(bytes.size() - off, 16384)));
        if (w > 0) {
            off += size_t(w);
            continue;
        }
        int err = SSL_get_error(server_, w);
        // Any other error stops the replay with the rest unsent.
        if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) break;
        pollfd p{fds_[1], short(POLLOUT | POLLIN), 0};
        poll(&p, 1, 100);
        if (p.revents & POLLIN) {
            // The gateway's records are never read as TLS: drop them raw.
            ssize_t r = recv(fds_[1], sink, sizeof sink, MSG_DONTWAIT);
            (void)r;
        }
    }
    // Sends close_notify, then the write shutdown gives the client end-of-stream.
    SSL_shutdown(server_);
    SetBlocking(fds_[1], true);
    shutdown(fds_[1], SHUT_WR);
    // Returns once the destructor shuts down fds_[0].
    DrainToEnd(fds_[1]);
    ERR_clear_error();
}

TlsLink::~TlsLink() {
    // Must come before the join, or Serve's DrainToEnd would wait forever. The SSL objects are
    // freed only after the thread that uses server_ has ended; client_ may be one installed by
    // set_client.
    shutdown(fds_[0], SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    SSL_free(client_);
    SSL_free(server_);
    close(fds_[0]);
    close(fds_[1]);
    ERR_clear_error();
}

}  // namespace tarn::fuzz
