// What connections that have not logged in cost the gateway: 20,000 of them are
// opened on the client port and held at once, each having read its 16-byte
// challenge (so the gateway has taken it in) and half of them having sent the
// first 5 bytes of a login header. The gateway's whole resident memory and its
// threads are read from /proc while it holds them, beside the same figures
// before the flood; then a real operator logs in through the full pool, every
// connection is closed and the gateway's threads must come back to where they
// were. Lines starting "RESULT" carry the figures for scripts/bench.sh.
// Usage (from the build folder): TARN_BUILD_DIR=$PWD bin/bench_pending [connections]
// TARN_BENCH_SMOKE=1 holds 200 connections instead, for a run of a few seconds.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/client/admission.h"
#include "gateway/proto/wire_types.h"
#include "platform/registry.h"
#include "sdk/tarn_client.h"
#include "tests/support/client_frames.h"
#include "tests/support/net.h"
#include "tests/support/procs.h"

namespace {

using Clock = std::chrono::steady_clock;

// Connections opened together before their challenges are waited for: well
// below the listener's backlog, so that no SYN is dropped and retried later.
constexpr size_t kBatch = 500;
// Descriptors either side keeps beside the flood's sockets: this process's own,
// or the gateway's logs, listeners and tables and a real login's sockets (it
// holds 15 at rest).
constexpr rlim_t kOwnDescriptors = 64;

double Since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A number of /proc/<pid>/status ("VmRSS:" in KiB, "Threads:"); -1 when unread.
long ProcStatus(pid_t pid, const char* key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    const size_t n = strlen(key);
    for (std::string line; std::getline(f, line);)
        if (line.compare(0, n, key) == 0) return atol(line.c_str() + n);
    return -1;
}

long ProcFds(pid_t pid) {
    std::error_code ec;
    long n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

// The soft descriptor limit of a process ("Max open files" of /proc/<pid>/limits).
long ProcFdLimit(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("Max open files", 0) == 0) return atol(line.c_str() + 14);
    return -1;
}

struct Usage {
    long rss_kib, threads, fds;
};
Usage UsageOf(pid_t pid) {
    return {ProcStatus(pid, "VmRSS:"), ProcStatus(pid, "Threads:"), ProcFds(pid)};
}

// A demo operator logs in and out; the login reply's type and flag in *reply.
bool RealLogin(int port, std::string* reply) {
    tarn::sdk::Client c;
    tarn::sdk::ClientOptions o;
    o.port = port;
    tarn::sdk::LoginRequest r;
    r.user = "OP000001";
    r.password = "op123456";
    tarn::sdk::LoginResult lr;
    const bool ok = c.Connect(o) == tarn::sdk::kOk && c.Login(r, &lr) == tarn::sdk::kOk &&
                    lr.type == "E1" && lr.flag == 'S';
    *reply = lr.type.empty() ? "no reply (" + c.Error() + ")" : lr.type + " flag " + lr.flag;
    if (ok) c.Logout();
    return ok;
}

// Opens `count` connections to `port` from the loopback addresses 127.0.0.2,
// 127.0.0.3, ... (`per_address` from each) and reads each one's challenge;
// every second one then sends `partial`. Returns the sockets whose challenge
// came; the others are closed.
std::vector<int> Flood(int port, size_t count, size_t per_address, const std::string& partial) {
    std::vector<int> held;
    held.reserve(count);
    for (size_t first = 0; first < count; first += kBatch) {
        const size_t n = std::min(kBatch, count - first);
        std::vector<pollfd> wait;
        std::vector<size_t> got;
        for (size_t i = first; i < first + n; ++i) {
            const std::string from = "127.0.0." + std::to_string(2 + i / per_address);
            const int fd = tarn::test::ConnectFrom(from.c_str(), port, true);
            if (fd < 0) continue;
            wait.push_back({fd, POLLIN, 0});
            got.push_back(0);
        }
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        size_t open = wait.size();
        while (open > 0 && Clock::now() < deadline) {
            if (poll(wait.data(), wait.size(), 1000) < 0) break;
            for (size_t k = 0; k < wait.size(); ++k) {
                pollfd& p = wait[k];
                if (p.fd < 0 || !p.revents) continue;
                char buf[16];
                const ssize_t r = recv(p.fd, buf, 16 - got[k], MSG_DONTWAIT);
                if (r > 0) got[k] += size_t(r);
                if (r == 0 || (r < 0 && errno != EAGAIN)) {
                    close(p.fd);
                    p.fd = -1;
                    --open;
                } else if (got[k] == 16) {
                    if (held.size() % 2 == 1) tarn::test::SendAll(p.fd, partial);
                    held.push_back(p.fd);
                    p.fd = -1;
                    --open;
                }
            }
        }
        for (pollfd& p : wait)
            if (p.fd >= 0) close(p.fd);
    }
    return held;
}

// Indexes of the sockets the gateway has closed (or that have anything to read:
// it sends nothing after the challenge while it waits for the login).
std::vector<size_t> Closed(const std::vector<int>& fds) {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN | POLLRDHUP, 0});
    poll(p.data(), p.size(), 0);
    std::vector<size_t> closed;
    for (size_t i = 0; i < p.size(); ++i)
        if (p[i].revents) closed.push_back(i);
    return closed;
}

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = getenv("TARN_BENCH_SMOKE") != nullptr;
    const size_t wanted = argc > 1 ? size_t(atol(argv[1])) : smoke ? 200 : 20000;
    const size_t per_address = smoke ? 50 : 1000;  // 20 source addresses for 20,000
    tarn::test::Installation inst;
    const int port = atoi(inst.Env("GATE_PORT").c_str());

    // Descriptors: this process needs one per connection; the gateway raises its
    // own soft limit to what its admission limits need, within the hard limit it
    // inherits from here. A hard limit below that is raised where the system
    // lets it (as the service manager does for the installed service). Where it
    // cannot be, the flood is scaled down to fit when it must, and says so.
    tarn::AdmissionLimits limits = tarn::kDefaultAdmissionLimits;
    limits.MaxPending = int(wanted);
    const rlim_t gate_need = rlim_t(tarn::DescriptorsNeeded(limits));
    const rlim_t need = std::max(gate_need, rlim_t(wanted) + kOwnDescriptors);
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    const rlim_t hard_found = rl.rlim_max;
    std::string why_not;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < need) {
        const rlimit raised{need, need};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            rl = raised;
        else
            why_not = strerror(errno);
    }
    size_t count = wanted;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < rlim_t(wanted) + kOwnDescriptors) {
        count = std::min(
            wanted, size_t(std::max<rlim_t>(rl.rlim_max, 2 * kOwnDescriptors) - kOwnDescriptors));
        limits.MaxPending = int(count);
        printf(
            "SCALED DOWN: the descriptor hard limit is %llu and cannot be raised to the %llu "
            "that %zu connections need (setrlimit: %s): holding %zu instead; the figures "
            "below are for %zu connections, not %zu\n",
            (unsigned long long)rl.rlim_max, (unsigned long long)need, wanted, why_not.c_str(),
            count, count, wanted);
    } else if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < gate_need) {
        printf(
            "the descriptor hard limit %llu is below the %llu the gateway's admission limits "
            "ask for (it logs so), but enough for this flood\n",
            (unsigned long long)rl.rlim_max, (unsigned long long)gate_need);
    }
    rl.rlim_cur = std::min(rl.rlim_max, rlim_t(count) + kOwnDescriptors);
    setrlimit(RLIMIT_NOFILE, &rl);
    printf("descriptor limit here: %llu (hard %llu, was %llu)\n", (unsigned long long)rl.rlim_cur,
           (unsigned long long)rl.rlim_max, (unsigned long long)hard_found);

    // The pool holds the whole flood, each source address within its bound, and
    // no login times out during the measurement.
    {
        tarn::RegKey reg;
        std::string err;
        if (reg.Open(inst.Env("TARN_REGISTRY"), "SOFTWARE\\TARN2000", true, &err) != tarn::kRegOk) {
            fprintf(stderr, "registry: %s\n", err.c_str());
            return 1;
        }
        reg.SetDword("MaxPendingConnections", uint32_t(count));
        reg.SetDword("MaxPendingPerPeer", uint32_t(per_address));
        reg.SetDword("LoginTimeout", 600);
    }
    inst.StartSim();
    auto gate = inst.StartGate();
    if (!inst.WaitGateStarted()) {
        fprintf(stderr, "the gateway did not start:\n%s\n", inst.GateLog().c_str());
        return 1;
    }
    const pid_t pid = gate->pid();
    printf("gateway descriptor limit: %ld (its admission limits need %d)\n", ProcFdLimit(pid),
           tarn::DescriptorsNeeded(limits));

    // Before the flood: one login has warmed the path a first login takes, and
    // its session thread has ended.
    std::string reply;
    if (!RealLogin(port, &reply)) {
        fprintf(stderr, "the first login failed: %s\n", reply.c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Usage base = UsageOf(pid);
    printf("before: gateway RSS %.1f MiB, %ld threads, %ld descriptors\n", base.rss_kib / 1024.0,
           base.threads, base.fds);

    // The flood: each connection has its challenge; every second one sends the
    // first 5 bytes of a login header and then nothing.
    const std::string partial =
        tarn::test::FrameHeader(uint32_t(tarn::MSGHEAD_LEN), '0', uint32_t(tarn::MSGHEAD_LEN))
            .substr(0, 5);
    const auto t0 = Clock::now();
    std::vector<int> fds = Flood(port, count, per_address, partial);
    const double open_s = Since(t0);
    std::this_thread::sleep_for(std::chrono::seconds(smoke ? 1 : 2));  // the partial headers are in
    const Usage held = UsageOf(pid);
    const std::vector<size_t> closed = Closed(fds);
    const size_t still = fds.size() - closed.size();
    const std::string log = inst.GateLog();
    const bool evicted = log.find("pending connections evicted") != std::string::npos,
               refused = log.find("connection refused:") != std::string::npos,
               short_fds = log.find("accepting paused") != std::string::npos;
    printf("%zu connections opened and challenged in %.1f s (%zu with 5 bytes of a header)\n",
           fds.size(), open_s, fds.size() / 2);
    printf("held: %zu of %zu still open; gate log: %s eviction, %s refusal, %s\n", still, count,
           evicted ? "an" : "no", refused ? "a" : "no",
           short_fds ? "an accept pause" : "no accept pause");
    printf("while holding: gateway RSS %.1f MiB, %ld threads, %ld descriptors\n",
           held.rss_kib / 1024.0, held.threads, held.fds);
    const double per_conn = still ? double(held.rss_kib - base.rss_kib) / double(still) : 0;
    printf("that is %.2f KiB of resident memory more per pending connection\n", per_conn);

    // A real login through the full pool: it takes the place of the connection
    // that waited longest, the first one opened.
    const auto t1 = Clock::now();
    const bool login_ok = RealLogin(port, &reply);
    const double login_s = Since(t1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<size_t> closed_after = Closed(fds);
    const bool oldest_went = closed_after.size() == closed.size() + 1 && !closed_after.empty() &&
                             closed_after.front() == 0;
    printf("a real login while they are held: %s, %s in %.3f s; then %zu still open%s\n",
           login_ok ? "logged in" : "FAILED", reply.c_str(), login_s,
           fds.size() - closed_after.size(),
           oldest_went ? " (the first one opened made room)" : "");

    // Every connection closes: the gateway comes back to its threads of before.
    for (int fd : fds) close(fd);
    const auto t2 = Clock::now();
    const bool back = tarn::test::WaitFor(
        [&] {
            const Usage u = UsageOf(pid);
            return u.threads <= base.threads && u.fds <= base.fds;
        },
        smoke ? 10 : 60);
    const Usage after = UsageOf(pid);
    printf("after closing them all (%.1f s): gateway RSS %.1f MiB, %ld threads, %ld descriptors\n",
           Since(t2), after.rss_kib / 1024.0, after.threads, after.fds);
    const std::string log_after = inst.GateLog();
    printf("gate log lines the closed connections left: %zu \"check client password error!\"\n",
           Occurrences(log_after, "check client password error!"));

    printf("RESULT pending_20k_rss_mib %.1f\n", held.rss_kib / 1024.0);
    printf("RESULT pending_20k_threads %ld\n", held.threads);
    printf("RESULT pending_20k_held %zu\n", still);
    printf("RESULT pending_20k_base_rss_mib %.1f\n", base.rss_kib / 1024.0);
    printf("RESULT pending_20k_base_threads %ld\n", base.threads);
    printf("RESULT pending_20k_kib_per_connection %.2f\n", per_conn);
    printf("RESULT pending_20k_threads_after %ld\n", after.threads);
    printf("RESULT pending_20k_real_login %d\n", login_ok ? 1 : 0);
    fflush(stdout);

    const int stopped = gate->Stop(90);
    inst.StopSim();
    if (stopped != 0) printf("the gateway stopped with status %d\n", stopped);
    const bool ok =
        still == count && !evicted && !refused && !short_fds && login_ok && back && stopped == 0;
    if (!ok) fprintf(stderr, "pending connections were not all held, or not served\n");
    return ok ? 0 : 1;
}
