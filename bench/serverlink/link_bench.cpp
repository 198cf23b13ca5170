// One server link against halvor-sim: round trips of a 1 KiB frame and the
// throughput of a 64 MiB frame through the gateway's frame code, beside the
// same bytes written and read on a bare TLS connection with the same cipher.
// Run from the build folder: TARN_BUILD_DIR=$PWD bin/bench_link
#include <benchmark/benchmark.h>

#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gateway/proto/wire_types.h"
#include "gateway/proto/fields.h"
#include "gateway/core/config.h"
#include "gateway/core/gatelog.h"
#include "gateway/serverlink/logon.h"
#include "gateway/serverlink/ssl_io.h"
#include "gateway/serverlink/ssl_setup.h"
#include "gateway/proto/trans_halv.h"
#include "tests/support/procs.h"
#include "tests/support/text.h"

namespace tarn {
namespace {

// Shared by every benchmark: the simulator installation, the config read from it, the client TLS
// context and the address list OpenServerSsl connects from; user and pass are padded to eight
// characters.
struct World {
    std::unique_ptr<test::Installation> inst;
    TarnConfig cfg;
    SSL_CTX* ctx = nullptr;
    PTRLIST* list = nullptr;
    std::string user, pass;
};

World& Get() {
    // Built once by an immediately called lambda on the first Get, so the simulator is started and
    // the TLS context loaded a single time and every benchmark reuses them.
    static World w = [] {
        World w;
        w.inst = std::make_unique<test::Installation>();
        w.inst->StartSim();
        setenv("TARN_ROOT", w.inst->Env("TARN_ROOT").c_str(), 1);
        setenv("TARN_REGISTRY", w.inst->Env("TARN_REGISTRY").c_str(), 1);
        SetGateLogConsole(false);
        ReadConfig(&w.cfg);
        SetFzxyDir(w.inst->dir.path() + "/");
        w.user = test::Pad(w.inst->Env("GATE_USER"), 8);
        w.pass = test::Pad(w.inst->Env("GATE_PASSWORD"), 8);
        int kind = 0;
        // kind comes out of the context setup and selects the address section loaded below.
        SetupSslContext(w.user.c_str(), test::Pad(w.inst->Env("GATE_PIN"), 8).c_str(), "", &w.cfg,
                        &w.ctx, &kind);
        w.list = NewPtrList();
        char path[800];
        AddressTablePath(&w.cfg, path, sizeof path);
        LoadAddressSection(path, w.cfg.NetType, kAddrClient, kind, w.list);
        return w;
    }();
    return w;
}

bool Open(ServerLink* link) {
    World& w = Get();
    char msg[256];
    *link = ServerLink{};
    link->Sock = -1;
    ServerLogonReply reply;
    return OpenServerSsl(msg, &link->Ssl, w.ctx, &link->Sock, w.list) &&
           GatewayLogon(link->Ssl, w.user.c_str(), w.pass.c_str(), &reply);
}

// An echo request of n bytes, as frame bytes (plain header).
std::string RequestBytes(size_t n) {
    ReqHead h{};
    snprintf(h.TransId, sizeof h.TransId, "B000000000000001");
    snprintf(h.ServiceDomain, sizeof h.ServiceDomain, "DEMO_DOMAIN");
    snprintf(h.ServiceName, sizeof h.ServiceName, "ECHO");
    snprintf(h.ServiceType, sizeof h.ServiceType, "01");
    char size[16];
    snprintf(size, sizeof size, "%09zu", n);
    // %09zu writes nine digits and a NUL, e.g. 1024 gives 000001024, and all ten bytes are copied.
    memcpy(h.DataSize, size, 10);
    h.SigFlag = '0';
    std::string body(MSGHEAD_LEN + n, 'd');
    body[0] = '4';
    body[1] = '0';
    ConvertFields(kReqHeadToWire, &h, sizeof h, &body[2], HEAD_LEN);
    // Payload bytes come from the index multiplied and shifted, so they vary instead of staying
    // the fill character.
    for (size_t i = 0; i < n; ++i) body[MSGHEAD_LEN + i] = char((i * 2654435761u) >> 13);
    uint32_t len = uint32_t(body.size());
    // Nine-byte plain header: the body length big-endian in four bytes, the character 0, then the
    // length again; the body is the type 40, the wire header and the payload.
    std::string head = {char(len >> 24), char(len >> 16), char(len >> 8), char(len), '0',
                        char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
    return head + body;
}

// Wall time and bytes of each path for the large frame, for the ratio line.
struct Tally {
    double bytes = 0, seconds = 0;
};
Tally g_gateway, g_bare;
const bool kSmoke = getenv("TARN_BENCH_SMOKE") != nullptr;
const int64_t kLarge = kSmoke ? int64_t(1) << 20 : int64_t(64) << 20;

void Count(Tally* t, benchmark::State& st, std::chrono::steady_clock::time_point t0) {
    // Only the large-frame runs are tallied; t0 is taken after the link is open, so logon stays
    // out of the figure.
    if (st.range(0) != kLarge) return;
    t->bytes += double(st.iterations()) * double(st.range(0));
    t->seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void GatewayFrames(benchmark::State& st) {
    const size_t n = size_t(st.range(0));
    ServerLink link;
    if (!Open(&link)) {
        st.SkipWithError("no link");
        return;
    }
    std::string bytes = RequestBytes(n);
    const auto t0 = std::chrono::steady_clock::now();
    // Each iteration copies the request into a fresh FzxyBuf, so that copy is measured along with
    // the frame code.
    for (auto _ : st) {
        FzxyBuf out, in;
        out.SetSize(int64_t(bytes.size()));
        out.MemcpyToFzxy(0, bytes.data(), int64_t(bytes.size()));
        if (!SendToHalv(link.Ssl, out) || !RecvFromHalv(link.Ssl, in)) {
            st.SkipWithError("exchange failed");
            break;
        }
    }
    Count(&g_gateway, st, t0);
    // Each iteration counts n bytes for the request and n for the reply.
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n) * 2);
    CloseServerSsl(&link.Ssl, &link.Sock);
}

// The same request bytes on a bare TLS link: written as they stand, the reply
// read by its header without any frame handling.
void BareTls(benchmark::State& st) {
    const size_t n = size_t(st.range(0));
    ServerLink link;
    if (!Open(&link)) {
        st.SkipWithError("no link");
        return;
    }
    std::string bytes = RequestBytes(n);
    std::vector<char> buf(1 << 20);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : st) {
        if (SslWrite(link.Ssl, bytes.data(), int(bytes.size())) != int(bytes.size())) break;
        unsigned char head[9];
        if (SslRead(link.Ssl, head, 9) != 9) break;
        // The body length comes from the first four header bytes, big-endian; the body is then
        // drained in pieces of at most 1 MiB into buf, which each read overwrites.
        uint32_t len = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
        while (len > 0) {
            int k = int(std::min<uint32_t>(len, uint32_t(buf.size())));
            if (SslRead(link.Ssl, buf.data(), k) != k) break;
            len -= uint32_t(k);
        }
    }
    Count(&g_bare, st, t0);
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n) * 2);
    CloseServerSsl(&link.Ssl, &link.Sock);
}

BENCHMARK(GatewayFrames)->Arg(1024)->Arg(kLarge)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(kSmoke ? 0.01 : 0.5);
BENCHMARK(BareTls)->Arg(1024)->Arg(kLarge)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(kSmoke ? 0.01 : 0.5);

}  // namespace
}  // namespace tarn

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    const tarn::Tally &g = tarn::g_gateway, &b = tarn::g_bare;
    if (g.seconds > 0 && b.seconds > 0 && b.bytes > 0)
        printf("RESULT link_large_frame_ratio %.3f\n", (g.bytes / g.seconds) / (b.bytes / b.seconds));
    // The simulator started by Get is stopped before the engine is ended.
    tarn::Get().inst->StopSim();
    tarn::EndEngine();
    return 0;
}
