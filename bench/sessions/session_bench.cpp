// Load through the gateway: N concurrent operator sessions sending 1 KiB requests
// through tarngate to halvor-sim, beside the same requests sent directly to the
// simulator over TLS and through stunnel as a plain relay in front of it; the
// latency one request gains through the gateway on an idle machine; the system calls the gateway
// makes per relayed request (strace); logins per second beside a bare TLS handshake loop with the
// gateway's key; and the resident memory of the gateway per idle session. Lines starting "RESULT"
// carry the figures for scripts/bench.sh.
// Usage (from the build folder): TARN_BUILD_DIR=$PWD bin/bench_sessions [threads] [requests] [idle]
// TARN_BENCH_SMOKE=1 runs every phase with tiny counts; TARN_BENCH_PHASES=login,idle
// (any of load, p50, syscalls, login, idle) runs only those, for a profiler.
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/support/stunnel.h"
#include "gateway/proto/fields.h"
#include "gateway/core/config.h"
#include "gateway/core/gatelog.h"
#include "gateway/serverlink/logon.h"
#include "gateway/serverlink/plain_io.h"
#include "gateway/serverlink/ssl_io.h"
#include "gateway/serverlink/ssl_setup.h"
#include "gateway/proto/trans_halv.h"
#include "sdk/tarn_client.h"
#include "tests/support/net.h"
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
    double p50 = n ? r.latency_us[n / 2] : 0,
           p99 = n ? r.latency_us[std::min(n - 1, n * 99 / 100)] : 0;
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

// CPU seconds (user + system) a process has used so far; 0 for pid -1.
double CpuSeconds(pid_t pid) {
    if (pid < 0) return 0;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> w;
    for (std::string x; w.size() < 13 && in >> x;) w.push_back(x);
    if (w.size() < 13) return 0;
    return double(atoll(w[11].c_str()) + atoll(w[12].c_str())) / double(sysconf(_SC_CLK_TCK));
}

double SelfCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Where one path's CPU went: the clients (this process), the relay in the middle
// (the gateway or stunnel; none for the direct path) and the simulator.
struct CpuShare {
    double clients = 0, relay = 0, sim = 0;
};

// Runs `work` and returns the CPU microseconds per request each side spent on it.
CpuShare MeasureCpu(pid_t relay, pid_t sim, const std::function<size_t()>& work) {
    const double c0 = SelfCpuSeconds(), r0 = CpuSeconds(relay), s0 = CpuSeconds(sim);
    const size_t n = work();
    const double per = n ? 1e6 / double(n) : 0;
    return {(SelfCpuSeconds() - c0) * per, (CpuSeconds(relay) - r0) * per,
            (CpuSeconds(sim) - s0) * per};
}

void ReportCpu(const char* what, const CpuShare& c) {
    printf(
        "  CPU per request %-13s clients %5.0f us, relay %5.0f us, simulator %5.0f us, in all "
        "%5.0f us\n",
        what, c.clients, c.relay, c.sim, c.clients + c.relay + c.sim);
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
std::pair<long, long> CountSyscalls(pid_t pid, const std::string& out,
                                    const std::function<void()>& work) {
    if (access("/usr/bin/strace", X_OK) != 0) return {-1, -1};
    pid_t tracer = fork();
    if (tracer == 0) {
        const std::string p = std::to_string(pid);
        execl("/usr/bin/strace", "strace", "-f", "-c", "-q", "-o", out.c_str(), "-p", p.c_str(),
              (char*)nullptr);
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

// One 1 KiB request and its reply on a session's link; false on a failure.
using Exchange = std::function<bool()>;

// `sessions` concurrent sessions of `count` requests each, one thread a session.
// `open` makes a session's link and returns its exchange, or an empty function
// when the link could not be made (its requests count as failures); the link
// lives as long as the function does.
Result RunSessions(int sessions, int count, const std::function<Exchange()>& open) {
    Result r;
    std::vector<std::thread> ts;
    std::mutex lock;
    auto t0 = Clock::now();
    for (int t = 0; t < sessions; ++t)
        ts.emplace_back([&] {
            std::vector<double> lat;
            Exchange exchange = open();
            int fails = exchange ? 0 : count;
            for (int i = 0; i < count && !fails; ++i) {
                auto s = Clock::now();
                if (!exchange()) ++fails;
                lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
            }
            exchange = nullptr;  // closes the link before the clock stops
            std::lock_guard<std::mutex> g(lock);
            r.latency_us.insert(r.latency_us.end(), lat.begin(), lat.end());
            r.failures += fails;
        });
    for (auto& t : ts) t.join();
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return r;
}

// The server frame body of a "40" request of `user` carrying `payload`.
std::string ServerRequestBody(const std::string& user, const std::string& payload) {
    tarn::ReqHead h = Head(user);
    snprintf(h.DataSize, sizeof h.DataSize, "%09d", int(payload.size()));
    std::string body(tarn::MSGHEAD_LEN + payload.size(), ' ');
    body[0] = '4';
    body[1] = '0';
    tarn::ConvertFields(tarn::kReqHeadToWire, &h, sizeof h, &body[2], tarn::HEAD_LEN);
    memcpy(&body[tarn::MSGHEAD_LEN], payload.data(), payload.size());
    return body;
}

// True when the phase is to run: all of them unless TARN_BENCH_PHASES names some.
bool Phase(const char* name) {
    const char* only = getenv("TARN_BENCH_PHASES");
    if (!only || !*only) return true;
    std::istringstream in(only);
    for (std::string p; std::getline(in, p, ',');)
        if (p == name) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = getenv("TARN_BENCH_SMOKE") != nullptr;
    const int threads = argc > 1 ? atoi(argv[1])
                        : smoke  ? 2
                                 : 8,
              requests = argc > 2 ? atoi(argv[2])
                         : smoke  ? 20
                                  : 2000,
              idle = argc > 3 ? atoi(argv[3])
                     : smoke  ? 10
                              : 1000;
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
        return RunSessions(sessions, count, [&]() -> Exchange {
            auto c = std::make_shared<tarn::sdk::Client>();
            if (!login(*c)) return {};
            std::shared_ptr<tarn::sdk::Client> session(c.get(),
                                                       [c](tarn::sdk::Client*) { c->Logout(); });
            return [session, &payload] {
                tarn::sdk::Message reply;
                return session->Request("40", Head("OP000001"), tarn::sdk::MemoryData(payload),
                                        &reply) == 1;
            };
        });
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
    const std::string server_body = ServerRequestBody(user, payload);
    auto direct_to_sim = [&](int sessions, int count) {
        return RunSessions(sessions, count, [&]() -> Exchange {
            auto link = std::make_shared<tarn::ServerLink>();
            link->Sock = -1;
            char msg[256];
            tarn::ServerLogonReply lr;
            const bool up = tarn::OpenServerSsl(msg, &link->Ssl, ctx, &link->Sock, list) &&
                            tarn::GatewayLogon(link->Ssl, user.c_str(), pass.c_str(), &lr);
            std::shared_ptr<tarn::ServerLink> closing(link.get(), [link](tarn::ServerLink* l) {
                tarn::CloseServerSsl(&l->Ssl, &l->Sock);
            });
            if (!up) return {};
            return [closing, &server_body] {
                tarn::FzxyBuf out, in;
                return tarn::MakeFrame(out, "40", server_body.data() + 2,
                                       int(server_body.size() - 2)) &&
                       tarn::SendToHalv(closing->Ssl, out) && tarn::RecvFromHalv(closing->Ssl, in);
            };
        });
    };
    // The same requests through stunnel, the plain relay: plain frames to
    // stunnel, which speaks TLS to the simulator with the gateway's identity.
    // The logon record carries the certificate's owner code that the direct
    // path's logon has learnt.
    tarn::bench::Stunnel stunnel;
    std::string stunnel_why;
    const bool have_stunnel =
        Phase("load") &&
        tarn::bench::StartStunnel(inst, "link", atoi(inst.Env("HALVOR_PORT").c_str()), &stunnel,
                                  &stunnel_why);
    if (Phase("load") && !have_stunnel) printf("no stunnel column: %s\n", stunnel_why.c_str());
    auto via_stunnel = [&](int sessions, int count) {
        return RunSessions(sessions, count, [&]() -> Exchange {
            const int fd = tarn::test::ConnectTo(stunnel.port);
            if (fd < 0) return {};
            std::shared_ptr<int> closing(new int(fd), [](int* f) {
                close(*f);
                delete f;
            });
            tarn::ServerLogonRecord rec{};
            snprintf(rec.GateCode, sizeof rec.GateCode, "%s", tarn::g_GateCode);
            snprintf(rec.UserName, sizeof rec.UserName, "%s", user.c_str());
            snprintf(rec.Password, sizeof rec.Password, "%s", pass.c_str());
            snprintf(rec.ProductVersion, sizeof rec.ProductVersion, "%8s%7s", tarn::kProductId,
                     tarn::kProductVersion);
            char wire[tarn::HEAD_LEN];
            tarn::ConvertFields(tarn::kServerLogonRecordToWire, &rec, sizeof rec, wire,
                                sizeof wire);
            tarn::FzxyBuf logon, answer;
            char type[2] = {};
            if (!tarn::MakeFrame(logon, "10", wire, tarn::HEAD_LEN) ||
                !tarn::SendFramePlain(fd, logon) || !tarn::RecvFramePlain(fd, answer) ||
                answer.FzxyToMemcpy(type, tarn::HALV_HEAD_LEN, 2) != 2 ||
                memcmp(type, "11", 2) != 0)
                return {};
            return [closing, &server_body] {
                tarn::FzxyBuf out, in;
                return tarn::MakeFrame(out, "40", server_body.data() + 2,
                                       int(server_body.size() - 2)) &&
                       tarn::SendFramePlain(*closing, out) && tarn::RecvFramePlain(*closing, in);
            };
        });
    };
    auto rate = [](const Result& r) {
        return r.seconds > 0 ? double(r.latency_us.size()) / r.seconds : 0.0;
    };
    auto p50 = [](Result& r) {
        std::sort(r.latency_us.begin(), r.latency_us.end());
        return r.latency_us.empty() ? 0.0 : r.latency_us[r.latency_us.size() / 2];
    };

    // 1. Load: the two paths one after the other.
    if (Phase("load")) {
        Result via, direct;
        const pid_t sim = inst.SimPid();
        const CpuShare via_cpu = MeasureCpu(gate->pid(), sim, [&] {
            via = via_gateway(threads, requests);
            return via.latency_us.size();
        });
        const CpuShare direct_cpu = MeasureCpu(-1, sim, [&] {
            direct = direct_to_sim(threads, requests);
            return direct.latency_us.size();
        });
        printf("%d sessions x %d requests of 1 KiB\n", threads, requests);
        Report("through tarngate", via);
        ReportCpu("(tarngate)", via_cpu);
        Report("directly to the simulator", direct);
        ReportCpu("(direct)", direct_cpu);
        const double load_ratio = rate(direct) > 0 ? rate(via) / rate(direct) : 0;
        printf("ratio (gateway / direct) of requests per second: %.2f\n", load_ratio);
        printf("RESULT load_ratio %.3f\n", load_ratio);
        int failures = via.failures + direct.failures;
        if (have_stunnel) {
            Result relayed;
            const CpuShare relayed_cpu = MeasureCpu(stunnel.process->pid(), sim, [&] {
                relayed = via_stunnel(threads, requests);
                return relayed.latency_us.size();
            });
            Report("through stunnel", relayed);
            ReportCpu("(stunnel)", relayed_cpu);
            printf("RESULT load_gateway_cpu_us %.0f\nRESULT load_stunnel_cpu_us %.0f\n",
                   via_cpu.relay, relayed_cpu.relay);
            const double stunnel_ratio = rate(relayed) > 0 ? rate(via) / rate(relayed) : 0;
            printf("ratio (gateway / stunnel) of requests per second: %.2f\n", stunnel_ratio);
            printf("RESULT load_stunnel_ratio %.3f\n", stunnel_ratio);
            failures += relayed.failures;
        }
        printf("RESULT load_failures %d\n", failures);
    }

    // 2. One request at a time on an otherwise idle machine.
    if (Phase("p50")) {
        Result via1 = via_gateway(1, serial), direct1 = direct_to_sim(1, serial);
        const double added_ms = (p50(via1) - p50(direct1)) / 1000.0;
        printf("one session: p50 %.0f us through tarngate, %.0f us direct: %.3f ms added\n",
               p50(via1), p50(direct1), added_ms);
        printf("RESULT added_p50_ms %.3f\n", added_ms);
        printf("RESULT p50_failures %d\n", via1.failures + direct1.failures);
    }

    // 3. System calls of the gateway per relayed request.
    const auto [calls, errors] = Phase("syscalls")
                                     ? CountSyscalls(gate->pid(), inst.dir.path() + "/strace.txt",
                                                     [&] { via_gateway(1, serial); })
                                     : std::pair<long, long>{-1, -1};
    if (calls >= 0) {
        // The login and logout of the traced session are spread over its requests.
        printf("system calls per request: %.1f (%ld calls, %ld failed, over %d requests)\n",
               double(calls) / serial, calls, errors, serial);
        printf("RESULT syscalls_per_request %.2f\nRESULT failed_syscalls_per_request %.2f\n",
               double(calls) / serial, double(errors) / serial);
    }

    // 4. Logins: connect, challenge-response, the session's TLS handshake and logon
    //    at the gateway, logout; beside bare TLS handshakes with the same key.
    int logins = 0, handshakes = 0, login_failures = 0;
    auto t0 = Clock::now();
    while (Phase("login") &&
           std::chrono::duration<double>(Clock::now() - t0).count() < login_seconds) {
        tarn::sdk::Client c;
        if (!login(c)) {
            ++login_failures;
            break;
        }
        c.Logout();
        ++logins;
    }
    const double login_rate = logins / std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    while (Phase("login") &&
           std::chrono::duration<double>(Clock::now() - t0).count() < login_seconds) {
        SSL* ssl = nullptr;
        int sock = -1;
        char msg[256];
        if (!tarn::OpenServerSsl(msg, &ssl, ctx, &sock, list)) {
            ++login_failures;
            break;
        }
        tarn::CloseServerSsl(&ssl, &sock);
        ++handshakes;
    }
    const double handshake_rate =
        handshakes / std::chrono::duration<double>(Clock::now() - t0).count();
    if (Phase("login")) {
        printf("logins %.1f/s, bare TLS handshakes %.1f/s\n", login_rate, handshake_rate);
        printf("RESULT login_ratio %.3f\n", handshake_rate > 0 ? login_rate / handshake_rate : 0.0);
        printf("RESULT login_failures %d\n", login_failures);
    }
    tarn::DeletePtrList(list, tarn::kPtrListFreeItems);
    SSL_CTX_free(ctx);
    tarn::EndEngine();

    // 5. Resident memory per idle, logged-in session.
    const int idle_sessions = Phase("idle") ? idle : 0;
    long before = RssKb(gate->pid());
    std::vector<std::unique_ptr<tarn::sdk::Client>> clients;
    for (int i = 0; i < idle_sessions; ++i) {
        auto c = std::make_unique<tarn::sdk::Client>();
        if (login(*c)) clients.push_back(std::move(c));
    }
    if (idle_sessions > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    long after = RssKb(gate->pid());
    const double per = clients.empty() ? 0.0 : double(after - before) / double(clients.size());
    printf("%zu idle sessions: gateway RSS %ld KiB -> %ld KiB, %.1f KiB per session\n",
           clients.size(), before, after, per);
    if (idle_sessions > 0) {
        printf("RESULT idle_kib_per_session %.1f\nRESULT idle_sessions %zu\n", per, clients.size());
        printf("RESULT idle_failures %zu\n", size_t(idle_sessions) - clients.size());
    }
    // TARN_BENCH_HOLD=seconds keeps the idle sessions open for a look at the
    // gateway's memory (/proc/<pid>/smaps).
    if (const char* hold = getenv("TARN_BENCH_HOLD")) {
        printf("gateway pid %d: holding the idle sessions for %s s\n", int(gate->pid()), hold);
        fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(atoi(hold)));
    }
    clients.clear();
    if (stunnel.process) stunnel.process->Stop(5);
    gate->Stop(90);
    inst.StopSim();
    return 0;
}
