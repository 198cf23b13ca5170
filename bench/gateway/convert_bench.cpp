// ConvertFields throughput on the 126-byte request and reply heads, beside a
// hand-written copy of the same head for scale (ratio in one run).
#include <benchmark/benchmark.h>

#include <cstring>

#include "gateway/proto/wire_types.h"
#include "gateway/proto/fields.h"

namespace tarn {
namespace {

const char kWire[] =
    "T000000000000001C000000001BUSINESS        QUERY_ACCOUNT   01OP01    OP01    0000001000"
    "note text                               ";
static_assert(sizeof kWire - 1 == HEAD_LEN, "a head is 126 characters");

void BM_ReqHeadFromWire(benchmark::State& st) {
    ReqHead h;
    for (auto _ : st) {
        benchmark::DoNotOptimize(ConvertFields(kReqHeadFromWire, kWire, HEAD_LEN, &h, sizeof h));
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations());
}

void BM_RepHeadToWire(benchmark::State& st) {
    RepHead h;
    ConvertFields(kRepHeadFromWire, kWire, HEAD_LEN, &h, sizeof h);
    char out[HEAD_LEN];
    for (auto _ : st) {
        benchmark::DoNotOptimize(ConvertFields(kRepHeadToWire, &h, sizeof h, out, sizeof out));
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations());
}

// The same work written out by hand for one layout: the floor a table-driven
// converter is measured against.
void BM_ReqHeadHandCopy(benchmark::State& st) {
    ReqHead h;
    static const int widths[] = {16, 10, 16, 16, 2, 8, 8, 9};
    for (auto _ : st) {
        const char* in = kWire;
        char* out = reinterpret_cast<char*>(&h);
        for (int w : widths) {
            memcpy(out, in, size_t(w));
            out[w] = '\0';
            in += w;
            out += w + 1;
        }
        *out++ = *in++;
        memcpy(out, in, 40);
        out[40] = '\0';
        benchmark::DoNotOptimize(h);
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations());
}

BENCHMARK(BM_ReqHeadFromWire);
BENCHMARK(BM_RepHeadToWire);
BENCHMARK(BM_ReqHeadHandCopy);

}  // namespace
}  // namespace tarn

BENCHMARK_MAIN();
