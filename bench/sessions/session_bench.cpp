// Load through the gateway: N concurrent operator sessions sending 1 KiB requests
// through tarngate to halvor-sim, beside the same requests sent directly to the
// simulator over TLS; then the resident memory of the gateway per idle session.
// Usage (from the build folder): TARN_BUILD_DIR=$PWD bin/bench_sessions [threads] [requests] [idle]
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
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

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? atoi(argv[1]) : 8, requests = argc > 2 ? atoi(argv[2]) : 500,
              idle = argc > 3 ? atoi(argv[3]) : 1000;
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

    // Through the gateway.
    Result via;
    {
        std::vector<std::thread> ts;
        std::mutex lock;
        auto t0 = Clock::now();
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([&] {
                tarn::sdk::Client c;
                tarn::sdk::ClientOptions o;
                o.port = port;
                tarn::sdk::LoginResult lr;
                std::vector<double> lat;
                int fails = 0;
                if (c.Connect(o) != 1 || c.Login(Operator(), &lr) != 1) fails = requests;
                for (int i = 0; i < requests && !fails; ++i) {
                    auto s = Clock::now();
                    tarn::sdk::Message reply;
                    if (c.Request("40", Head("OP000001"), tarn::sdk::MemoryData(payload), &reply) != 1) ++fails;
                    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
                }
                c.Logout();
                std::lock_guard<std::mutex> g(lock);
                via.latency_us.insert(via.latency_us.end(), lat.begin(), lat.end());
                via.failures += fails;
            });
        for (auto& t : ts) t.join();
        via.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    }

    // Directly to the simulator over TLS with the gateway's own identity.
    Result direct;
    {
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
        std::vector<std::thread> ts;
        std::mutex lock;
        auto t0 = Clock::now();
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([&] {
                tarn::ServerLink link{};
                link.Sock = -1;
                char msg[256];
                tarn::ServerLogonReply lr;
                std::vector<double> lat;
                int fails = 0;
                if (!tarn::OpenServerSsl(msg, &link.Ssl, ctx, &link.Sock, list) ||
                    !tarn::GatewayLogon(link.Ssl, user.c_str(), pass.c_str(), &lr))
                    fails = requests;
                tarn::ReqHead h = Head(user);
                snprintf(h.DataSize, sizeof h.DataSize, "%09d", 1024);
                std::string body(tarn::MSGHEAD_LEN + payload.size(), ' ');
                body[0] = '4';
                body[1] = '0';
                tarn::ConvertFields(tarn::kReqHeadToWire, &h, sizeof h, &body[2], tarn::HEAD_LEN);
                memcpy(&body[tarn::MSGHEAD_LEN], payload.data(), payload.size());
                for (int i = 0; i < requests && !fails; ++i) {
                    auto s = Clock::now();
                    tarn::FzxyBuf out, in;
                    if (!tarn::MakeFrame(out, "40", body.data() + 2, int(body.size() - 2)) ||
                        !tarn::SendToHalv(link.Ssl, out) || !tarn::RecvFromHalv(link.Ssl, in))
                        ++fails;
                    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
                }
                tarn::CloseServerSsl(&link.Ssl, &link.Sock);
                std::lock_guard<std::mutex> g(lock);
                direct.latency_us.insert(direct.latency_us.end(), lat.begin(), lat.end());
                direct.failures += fails;
            });
        for (auto& t : ts) t.join();
        direct.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        tarn::DeletePtrList(list, tarn::kPtrListFreeItems);
        SSL_CTX_free(ctx);
        tarn::EndEngine();
    }
    printf("%d sessions x %d requests of 1 KiB\n", threads, requests);
    Report("through tarngate", via);
    Report("directly to the simulator", direct);
    if (via.seconds > 0 && direct.seconds > 0)
        printf("ratio (gateway / direct) of requests per second: %.2f\n",
               (double(via.latency_us.size()) / via.seconds) / (double(direct.latency_us.size()) / direct.seconds));

    // Resident memory per idle, logged-in session.
    long before = RssKb(gate->pid());
    std::vector<std::unique_ptr<tarn::sdk::Client>> clients;
    for (int i = 0; i < idle; ++i) {
        auto c = std::make_unique<tarn::sdk::Client>();
        tarn::sdk::ClientOptions o;
        o.port = port;
        tarn::sdk::LoginResult lr;
        if (c->Connect(o) == 1 && c->Login(Operator(), &lr) == 1) clients.push_back(std::move(c));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long after = RssKb(gate->pid());
    printf("%zu idle sessions: gateway RSS %ld KiB -> %ld KiB, %.1f KiB per session\n", clients.size(), before, after,
           clients.empty() ? 0.0 : double(after - before) / double(clients.size()));
    clients.clear();
    gate->Stop(90);
    inst.StopSim();
    return 0;
}
