// Throughput of the online-business-hall HTTP relay: the same HTTP transfers
// from the simulator's hall once through tarngate's relay (GatePort + 2, with a
// session token) and once through stunnel as a plain TLS relay with the
// gateway's certificate, in one run; prints MB/s of both and their ratio.
// Run from the build folder: TARN_BUILD_DIR=$PWD bin/bench_relay
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/stunnel.h"
#include "gateway/core/gatelog.h"
#include "tests/support/net.h"
#include "tests/support/procs.h"
#include "tests/support/raw_client.h"
#include "tests/support/text.h"

namespace tarn {
namespace {

using test::ConnectTo;
using test::FreePort;
using test::SendAll;

// Reads exactly n bytes into dst (each wait at most 30 s). Returns false on a
// close, an error or a time-out.
bool ReadInto(int fd, char* dst, size_t n) {
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) return false;
        ssize_t r = recv(fd, dst + got, n - got, 0);
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

// One keep-alive HTTP/1.1 exchange; the reply body lands in *body. Returns its
// size, or -1.
long long Exchange(int fd, const std::string& method, const std::string& path,
                   const std::string& payload, std::vector<char>* body) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: hall\r\n";
    if (method == "POST") req += "Content-Length: " + std::to_string(payload.size()) + "\r\n";
    req += "\r\n" + payload;
    if (!SendAll(fd, req)) return -1;
    std::string head;
    char c;
    while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos) {
        if (!ReadInto(fd, &c, 1)) return -1;
        head += c;
    }
    size_t at = head.find("Content-Length: ");
    if (at == std::string::npos) return -1;
    const size_t n = std::stoul(head.substr(at + 16));
    if (body->size() < n) body->resize(n);
    return ReadInto(fd, body->data(), n) ? (long long)n : -1;
}

struct World {
    std::unique_ptr<test::Installation> inst;
    std::unique_ptr<test::Process> gate;
    bench::Stunnel stunnel;
    // A client session made from the protocol, whose key and SessionId make the
    // relay's tokens.
    std::unique_ptr<test::RawClient> session;
    int relay_port = 0;
    bool ready = false;
    std::string why;
};

World& Get() {
    static World w = [] {
        World w;
        w.inst = std::make_unique<test::Installation>();
        w.inst->StartSim();
        w.gate = w.inst->StartGate();
        if (!w.inst->WaitGateStarted()) {
            w.why = "the gateway did not start";
            return w;
        }
        const int gate_port = atoi(w.inst->Env("GATE_PORT").c_str());
        w.relay_port = gate_port + 2;
        w.session = std::make_unique<test::RawClient>(gate_port);
        if (!w.session->LoginAccepted("OP000001", "op123456", "BENCH   1.00.00", 30)) {
            w.why = "the demo operator could not log in";
            return w;
        }
        if (!bench::StartStunnel(*w.inst, "hall", atoi(w.inst->Env("HALL_PORT").c_str()),
                                 &w.stunnel, &w.why))
            return w;
        w.ready = true;
        return w;
    }();
    return w;
}

// Bytes and seconds of every run, per path and transfer, for the ratio.
struct Tally {
    double bytes = 0, seconds = 0;
};
std::map<std::string, Tally> g_tally;

// One connection per benchmark run, kept alive across its iterations.
int OpenPath(bool relay) {
    World& w = Get();
    int fd = ConnectTo(relay ? w.relay_port : w.stunnel.port);
    if (fd >= 0 && relay) {
        if (!SendAll(fd, w.session->HallToken(test::LocalPort(fd)))) {
            close(fd);
            fd = -1;
        }
    }
    return fd;
}

// Downloads of range(0) MiB (GET /bytes/N) or 1 MiB echoes (POST /echo).
void Transfer(benchmark::State& st, bool relay, bool echo) {
    World& w = Get();
    if (!w.ready) {
        st.SkipWithError(w.why.c_str());
        return;
    }
    const size_t n = echo ? size_t(1) << 20 : size_t(st.range(0)) << 20;
    int fd = OpenPath(relay);
    if (fd < 0) {
        st.SkipWithError("no connection");
        return;
    }
    std::string payload = echo ? std::string(n, 'x') : std::string();
    std::vector<char> body(n);
    double bytes = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : st) {
        long long got = echo ? Exchange(fd, "POST", "/echo", payload, &body)
                             : Exchange(fd, "GET", "/bytes/" + std::to_string(n), "", &body);
        if (got != (long long)n) {
            st.SkipWithError("transfer failed");
            break;
        }
        bytes += double(echo ? 2 * n : n);
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    close(fd);
    st.SetBytesProcessed(int64_t(bytes));
    Tally& t = g_tally[std::string(echo ? "echo 1 MiB"
                                        : "download " + std::to_string(st.range(0)) + " MiB") +
                       (relay ? "|relay" : "|stunnel")];
    t.bytes += bytes;
    t.seconds += secs;
}

void RelayDownload(benchmark::State& st) {
    Transfer(st, true, false);
}
void StunnelDownload(benchmark::State& st) {
    Transfer(st, false, false);
}
void RelayEcho(benchmark::State& st) {
    Transfer(st, true, true);
}
void StunnelEcho(benchmark::State& st) {
    Transfer(st, false, true);
}

const bool kSmoke = getenv("TARN_BENCH_SMOKE") != nullptr;
const double kMinTime = kSmoke ? 0.01 : 2;
const int kDownloadMiB = kSmoke ? 1 : 32;
BENCHMARK(RelayDownload)
    ->Arg(kDownloadMiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(kMinTime);
BENCHMARK(StunnelDownload)
    ->Arg(kDownloadMiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(kMinTime);
BENCHMARK(RelayEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kMinTime);
BENCHMARK(StunnelEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kMinTime);

}  // namespace
}  // namespace tarn

int main(int argc, char** argv) {
    tarn::SetGateLogConsole(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Figures and ratios of this run: bytes through each path over its wall time.
    std::map<std::string, std::pair<double, double>> rates;  // transfer -> {relay, stunnel} MB/s
    for (auto& [key, t] : tarn::g_tally) {
        const size_t bar = key.find('|');
        const double mbs = t.seconds > 0 ? t.bytes / t.seconds / 1e6 : 0;
        (key.substr(bar + 1) == "relay" ? rates[key.substr(0, bar)].first
                                        : rates[key.substr(0, bar)].second) = mbs;
    }
    for (auto& [what, r] : rates) {
        printf("%-18s relay %8.1f MB/s   stunnel %8.1f MB/s   relay/stunnel %.2f\n", what.c_str(),
               r.first, r.second, r.second > 0 ? r.first / r.second : 0.0);
        if (what.rfind("download", 0) == 0 && r.second > 0)
            printf("RESULT hall_download_ratio %.3f\n", r.first / r.second);
    }
    tarn::World& w = tarn::Get();
    if (w.stunnel.process) w.stunnel.process->Stop(5);
    if (w.gate) w.gate->Stop(40);
    w.inst->StopSim();
    benchmark::Shutdown();
    return 0;
}
