// DESencrypt (768-byte one-bit-per-byte schedule) beside OpenSSL's DES_ecb_encrypt, both
// enciphering the same 4 KiB of data under the same key; compare the two rates in one run.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/des.h>

#include <cstring>
#include <vector>

#include "cardrw/cardrw.h"

namespace {

// 4096 bytes is 512 DES blocks of 8 bytes, and every loop below steps by 8, so each call gets a
// whole block.
constexpr size_t kBytes = 4096;
// This fixed 8-byte key goes to both implementations, so their ciphertexts can be compared byte
// for byte.
const unsigned char kKey[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};

// The plaintext is the same on every call: byte i is (i*31+7) mod 256, so byte 0 is 7, byte 1 is
// 38 and byte 9 is 286-256 = 30.
std::vector<unsigned char> Data() {
    std::vector<unsigned char> d(kBytes);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<unsigned char>(i * 31 + 7);
    return d;
}

void BM_CardrwDESencrypt(benchmark::State& state) {
    // The schedule is built once, outside the timed loop, so only the enciphering is measured.
    unsigned char schedule[768];
    DESsubkey(schedule, kKey);
    std::vector<unsigned char> in = Data(), out(kBytes);
    for (auto _ : state) {
        // Each 8-byte block is enciphered on its own, from in to out, with no chaining between
        // blocks.
        for (size_t i = 0; i < kBytes; i += 8) DESencrypt(schedule, &out[i], &in[i]);
        // Keeps the output live, so the compiler cannot drop the encryption as unused work.
        benchmark::DoNotOptimize(out.data());
    }
    // The rate is iterations × 4096 bytes over the measured time.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_CardrwDESencrypt);

void BM_OpensslDES_ecb_encrypt(benchmark::State& state) {
    DES_cblock key;
    memcpy(key, kKey, 8);
    DES_key_schedule ks;
    // The unchecked variant sets the key without OpenSSL's parity and weak-key checks.
    DES_set_key_unchecked(&key, &ks);
    std::vector<unsigned char> in = Data(), out(kBytes);
    for (auto _ : state) {
        for (size_t i = 0; i < kBytes; i += 8)
            DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(&in[i]),
                            reinterpret_cast<DES_cblock*>(&out[i]), &ks, DES_ENCRYPT);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_OpensslDES_ecb_encrypt);

// Both sides produce the same ciphertext; a benchmark of different work would mean nothing.
void BM_SameOutputCheck(benchmark::State& state) {
    unsigned char schedule[768];
    DESsubkey(schedule, kKey);
    DES_cblock key;
    memcpy(key, kKey, 8);
    DES_key_schedule ks;
    DES_set_key_unchecked(&key, &ks);
    std::vector<unsigned char> in = Data(), a(kBytes), b(kBytes);
    for (size_t i = 0; i < kBytes; i += 8) {
        DESencrypt(schedule, &a[i], &in[i]);
        DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(&in[i]),
                        reinterpret_cast<DES_cblock*>(&b[i]), &ks, DES_ENCRYPT);
    }
    // A mismatch marks the run as an error in the report, so the two rates above are not read as a
    // like-for-like comparison.
    if (a != b) state.SkipWithError("DESencrypt and DES_ecb_encrypt disagree");
    for (auto _ : state) benchmark::DoNotOptimize(a.data());
}
// One iteration is enough, because the real work is the comparison done before the loop.
BENCHMARK(BM_SameOutputCheck)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
