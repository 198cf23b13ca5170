// Load through the gateway: N concurrent operator sessions sending 1 KiB requests
// through tarngate to halvor-sim, beside the same requests sent directly to the
// simulator over TLS; the latency one request gains through the gateway on an
// idle machine; the system calls the gateway makes per relayed request (strace);
// logins per second beside a bare TLS handshake loop with the gateway's key; and
// the resident memory of the gateway per idle session. Lines starting "RESULT"
// carry the figures for scripts/bench.sh.
// Usage (from the build folder): TARN_BUILD_DIR=$PWD bin/bench_sessions [threads] [requests] [idle]
// TARN_BENCH_SMOKE=1 runs every phase with tiny counts.
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "gateway/proto/fields.h"
#include "gateway/core/config.h"
#include "gateway/core/gatelog.h"
#include "gateway/serverlink/logon.h"
#include "gateway/serverlink/ssl_io.h"
#include "gateway/serverlink/ssl_setup.h"
#include "gateway/proto/trans_halv.h"
#include "sdk/tarn_client.h"
#include "tests/support/procs.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
    double seconds = 0;
    std::vector<double> latency_us;
    int failures = 0;
};

void Report(const char* what, Result& r) {
    std::sort(r.latency_us.begin(), r.latency_us.end());
    size_t n = r.latency_us.size();
    double p50 = n ? r.latency_us[n / 2] : 0, p99 = n ? r.latency_us[std::min(n - 1, n * 99 / 100)] : 0;
    printf("%-28s %8zu requests %8.0f req/s   p50 %7.0f us   p99 %7.0f us   failures %d\n", what, n,
           r.seconds > 0 ? double(n) / r.seconds : 0, p50, p99, r.failures);
}

long RssKb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    return 0;
}

tarn::sdk::LoginRequest Operator() {
    tarn::sdk::LoginRequest r;
    r.user = "OP000001";
    r.password = "op123456";
    return r;
}

tarn::ReqHead Head(const std::string& user) {
    tarn::ReqHead h{};
    snprintf(h.TransId, sizeof h.TransId, "B000000000000001");
    snprintf(h.ServiceDomain, sizeof h.ServiceDomain, "DEMO_DOMAIN");
    snprintf(h.ServiceName, sizeof h.ServiceName, "ECHO");
    snprintf(h.ServiceType, sizeof h.ServiceType, "01");
    snprintf(h.OperatorId, sizeof h.OperatorId, "%s", user.c_str());
    h.SigFlag = '0';
    return h;
}

// Runs strace on `pid` around `work` and returns {calls, errors} of its summary.
std::pair<long, long> CountSyscalls(pid_t pid, const std::string& out, const std::function<void()>& work) {
    if (access("/usr/bin/strace", X_OK) != 0) return {-1, -1};
    pid_t tracer = fork();
    if (tracer == 0) {
        const std::string p = std::to_string(pid);
        execl("/usr/bin/strace", "strace", "-f", "-c", "-q", "-o", out.c_str(), "-p", p.c_str(), (char*)nullptr);
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // attached to every thread
    work();
    kill(tracer, SIGINT);
    int status = 0;
    waitpid(tracer, &status, 0);
    std::ifstream f(out);
    std::string line;
    while (std::getline(f, line)) {
        if (line.find(" total") == std::string::npos) continue;
        std::istringstream in(line);
        std::vector<std::string> w;
        for (std::string x; in >> x;) w.push_back(x);
        // "100.00 seconds usecs/call calls [errors] total"
        if (w.size() == 6) return {atol(w[3].c_str()), atol(w[4].c_str())};
        if (w.size() == 5) return {atol(w[3].c_str()), 0};
    }
    return {-1, -1};
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = getenv("TARN_BENCH_SMOKE") != nullptr;
    const int threads = argc > 1 ? atoi(argv[1]) : smoke ? 2 : 8,
              requests = argc > 2 ? atoi(argv[2]) : smoke ? 20 : 2000,
              idle = argc > 3 ? atoi(argv[3]) : smoke ? 10 : 1000;
    const int serial = smoke ? 20 : 1000;  // requests of the one-session phases
    const double login_seconds = smoke ? 0.5 : 4;
    tarn::SetGateLogConsole(false);
    tarn::test::Installation inst;
    inst.StartSim();
    auto gate = inst.StartGate();
    if (!inst.WaitGateStarted()) {
        fprintf(stderr, "the gateway did not start\n");
        return 1;
    }
    const std::string payload(1024, 'x');
    const int port = atoi(inst.Env("GATE_PORT").c_str());

    // A logged-in SDK client of the gateway; false when it cannot log in.
    auto login = [&](tarn::sdk::Client& c) {
        tarn::sdk::ClientOptions o;
        o.port = port;
        tarn::sdk::LoginResult lr;
        return c.Connect(o) == 1 && c.Login(Operator(), &lr) == 1;
    };
    // n sessions of `count` requests each through the gateway.
    auto via_gateway = [&](int sessions, int count) {
        Result r;
        std::vector<std::thread> ts;
        std::mutex lock;
        auto t0 = Clock::now();
        for (int t = 0; t < sessions; ++t)
            ts.emplace_back([&] {
                tarn::sdk::Client c;
                std::vector<double> lat;
                int fails = login(c) ? 0 : count;
                for (int i = 0; i < count && !fails; ++i) {
                    auto s = Clock::now();
                    tarn::sdk::Message reply;
                    if (c.Request("40", Head("OP000001"), tarn::sdk::MemoryData(payload), &reply) != 1) ++fails;
                    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
                }
                c.Logout();
                std::lock_guard<std::mutex> g(lock);
                r.latency_us.insert(r.latency_us.end(), lat.begin(), lat.end());
                r.failures += fails;
            });
        for (auto& t : ts) t.join();
        r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        return r;
    };

    // The same requests directly to the simulator over TLS with the gateway's own identity.
    setenv("TARN_ROOT", inst.Env("TARN_ROOT").c_str(), 1);
    setenv("TARN_REGISTRY", inst.Env("TARN_REGISTRY").c_str(), 1);
    tarn::TarnConfig cfg;
    tarn::ReadConfig(&cfg);
    tarn::SetFzxyDir(inst.dir.path() + "/");
    auto pad = [](std::string s) {
        s.resize(8, ' ');
        return s;
    };
    SSL_CTX* ctx = nullptr;
    int kind = 0;
    std::string user = pad(inst.Env("GATE_USER")), pass = pad(inst.Env("GATE_PASSWORD"));
    tarn::SetupSslContext(user.c_str(), pad(inst.Env("GATE_PIN")).c_str(), "", &cfg, &ctx, &kind);
    tarn::PTRLIST* list = tarn::NewPtrList();
    char path[800];
    tarn::AddressTablePath(&cfg, path, sizeof path);
    tarn::LoadAddressSection(path, cfg.NetType, tarn::kAddrClient, kind, list);
    auto direct_to_sim = [&](int sessions, int count) {
        Result r;
        std::vector<std::thread> ts;
        std::mutex lock;
        auto t0 = Clock::now();
        for (int t = 0; t < sessions; ++t)
            ts.emplace_back([&] {
                tarn::ServerLink link{};
                link.Sock = -1;
                char msg[256];
                tarn::ServerLogonReply lr;
                std::vector<double> lat;
                int fails = 0;
                if (!tarn::OpenServerSsl(msg, &link.Ssl, ctx, &link.Sock, list) ||
                    !tarn::GatewayLogon(link.Ssl, user.c_str(), pass.c_str(), &lr))
                    fails = count;
                tarn::ReqHead h = Head(user);
                snprintf(h.DataSize, sizeof h.DataSize, "%09d", 1024);
                std::string body(tarn::MSGHEAD_LEN + payload.size(), ' ');
                body[0] = '4';
                body[1] = '0';
                tarn::ConvertFields(tarn::kReqHeadToWire, &h, sizeof h, &body[2], tarn::HEAD_LEN);
                memcpy(&body[tarn::MSGHEAD_LEN], payload.data(), payload.size());
                for (int i = 0; i < count && !fails; ++i) {
                    auto s = Clock::now();
                    tarn::FzxyBuf out, in;
                    if (!tarn::MakeFrame(out, "40", body.data() + 2, int(body.size() - 2)) ||
                        !tarn::SendToHalv(link.Ssl, out) || !tarn::RecvFromHalv(link.Ssl, in))
                        ++fails;
                    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
                }
                tarn::CloseServerSsl(&link.Ssl, &link.Sock);
                std::lock_guard<std::mutex> g(lock);
                r.latency_us.insert(r.latency_us.end(), lat.begin(), lat.end());
                r.failures += fails;
            });
        for (auto& t : ts) t.join();
        r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        return r;
    };
    auto rate = [](const Result& r) { return r.seconds > 0 ? double(r.latency_us.size()) / r.seconds : 0.0; };
    auto p50 = [](Result& r) {
        std::sort(r.latency_us.begin(), r.latency_us.end());
        return r.latency_us.empty() ? 0.0 : r.latency_us[r.latency_us.size() / 2];
    };

    // 1. Load: the two paths one after the other.
    Result via = via_gateway(threads, requests), direct = direct_to_sim(threads, requests);
    printf("%d sessions x %d requests of 1 KiB\n", threads, requests);
    Report("through tarngate", via);
    Report("directly to the simulator", direct);
    const double load_ratio = rate(direct) > 0 ? rate(via) / rate(direct) : 0;
    printf("ratio (gateway / direct) of requests per second: %.2f\n", load_ratio);
    printf("RESULT load_ratio %.3f\n", load_ratio);
    printf("RESULT load_failures %d\n", via.failures + direct.failures);

    // 2. One request at a time on an otherwise idle machine.
    Result via1 = via_gateway(1, serial), direct1 = direct_to_sim(1, serial);
    const double added_ms = (p50(via1) - p50(direct1)) / 1000.0;
    printf("one session: p50 %.0f us through tarngate, %.0f us direct: %.3f ms added\n", p50(via1), p50(direct1),
           added_ms);
    printf("RESULT added_p50_ms %.3f\n", added_ms);

    // 3. System calls of the gateway per relayed request.
    const auto [calls, errors] = CountSyscalls(gate->pid(), inst.dir.path() + "/strace.txt",
                                               [&] { via_gateway(1, serial); });
    if (calls >= 0) {
        // The login and logout of the traced session are spread over its requests.
        printf("system calls per request: %.1f (%ld calls, %ld failed, over %d requests)\n",
               double(calls) / serial, calls, errors, serial);
        printf("RESULT syscalls_per_request %.2f\nRESULT failed_syscalls_per_request %.2f\n",
               double(calls) / serial, double(errors) / serial);
    }

    // 4. Logins: connect, challenge-response, the session's TLS handshake and logon
    //    at the gateway, logout; beside bare TLS handshakes with the same key.
    int logins = 0, handshakes = 0;
    auto t0 = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - t0).count() < login_seconds) {
        tarn::sdk::Client c;
        if (!login(c)) break;
        c.Logout();
        ++logins;
    }
    const double login_rate = logins / std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - t0).count() < login_seconds) {
        SSL* ssl = nullptr;
        int sock = -1;
        char msg[256];
        if (!tarn::OpenServerSsl(msg, &ssl, ctx, &sock, list)) break;
        tarn::CloseServerSsl(&ssl, &sock);
        ++handshakes;
    }
    const double handshake_rate = handshakes / std::chrono::duration<double>(Clock::now() - t0).count();
    printf("logins %.1f/s, bare TLS handshakes %.1f/s\n", login_rate, handshake_rate);
    printf("RESULT login_ratio %.3f\n", handshake_rate > 0 ? login_rate / handshake_rate : 0.0);
    tarn::DeletePtrList(list, tarn::kPtrListFreeItems);
    SSL_CTX_free(ctx);
    tarn::EndEngine();

    // 5. Resident memory per idle, logged-in session.
    long before = RssKb(gate->pid());
    std::vector<std::unique_ptr<tarn::sdk::Client>> clients;
    for (int i = 0; i < idle; ++i) {
        auto c = std::make_unique<tarn::sdk::Client>();
        if (login(*c)) clients.push_back(std::move(c));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long after = RssKb(gate->pid());
    const double per = clients.empty() ? 0.0 : double(after - before) / double(clients.size());
    printf("%zu idle sessions: gateway RSS %ld KiB -> %ld KiB, %.1f KiB per session\n", clients.size(), before, after,
           per);
    printf("RESULT idle_kib_per_session %.1f\nRESULT idle_sessions %zu\n", per, clients.size());
    // TARN_BENCH_HOLD=seconds keeps the idle sessions open for a look at the
    // gateway's memory (/proc/<pid>/smaps).
    if (const char* hold = getenv("TARN_BENCH_HOLD")) {
        printf("gateway pid %d: holding the idle sessions for %s s\n", int(gate->pid()), hold);
        fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(atoi(hold)));
    }
    clients.clear();
    gate->Stop(90);
    inst.StopSim();
    return 0;
}
