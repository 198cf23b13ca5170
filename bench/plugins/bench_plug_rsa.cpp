// Raw RSA private operation of the plug-in library beside OpenSSL's RSA private
// operation without padding, on the same 1024-bit key and block. Compare the two
// times of one run: their ratio is the cost of the plug-in's per-call key set-up.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <vector>

#include "plugins/common/rsa.h"
#include "plugins/common/rsa_keys.h"

namespace {

// Builds one 1024-bit key, then turns its DER encodings into the plug-in's private and public
// records; ok is true only if both conversions succeed.
struct Fixture {
    EVP_PKEY* pkey = nullptr;
    RsaPrivateKeyRecord pri{};
    RsaPublicKeyRecord pub{};
    // 128 bytes is 1024 bits, one block the size of the modulus.
    std::vector<unsigned char> block = std::vector<unsigned char>(128);
    bool ok = false;

    Fixture() {
        pkey = EVP_RSA_gen(1024);
        unsigned char* der = nullptr;
        int n = i2d_PrivateKey(pkey, &der);
        ok = n > 0 && cdip::DerToPrivateRecord(der, static_cast<uint32_t>(n), &pri) == 0;
        OPENSSL_free(der);
        // Reset so that the second i2d call allocates a new buffer instead of writing into the one
        // just freed.
        der = nullptr;
        n = i2d_PublicKey(pkey, &der);
        ok = ok && n > 0 && cdip::DerToPublicRecord(der, static_cast<uint32_t>(n), &pub) == 0;
        OPENSSL_free(der);
        RAND_bytes(block.data(), 128);
        // A zero top byte keeps the block below the 1024-bit modulus, whose top bit is set, so the
        // raw operation without padding accepts it.
        block[0] = 0;
    }
};

// A function-local static is built on first use and shared by every benchmark, which keeps key
// generation out of their timings.
Fixture& Shared() {
    static Fixture f;
    return f;
}

void BM_PlugRsaPrivateRaw(benchmark::State& state) {
    Fixture& f = Shared();
    if (!f.ok) {
        state.SkipWithError("key set-up failed");
        return;
    }
    unsigned char out[256];
    uint32_t n = 0;
    for (auto _ : state) {
        if (cdip::RsaPrivateRaw(out, &n, f.block.data(), 128, &f.pri) != 0) {
            state.SkipWithError("private operation failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_PlugRsaPrivateRaw);

void BM_OpenSslRsaPrivateNoPadding(benchmark::State& state) {
    Fixture& f = Shared();
    // The context is set up once, outside the loop; decrypting with RSA_NO_PADDING is OpenSSL's
    // raw private operation.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
    if (!ctx || EVP_PKEY_decrypt_init(ctx) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) <= 0) {
        state.SkipWithError("OpenSSL set-up failed");
        EVP_PKEY_CTX_free(ctx);
        return;
    }
    unsigned char out[256];
    for (auto _ : state) {
        // n is reset on each pass because EVP_PKEY_decrypt overwrites it with the output length.
        size_t n = sizeof out;
        if (EVP_PKEY_decrypt(ctx, out, &n, f.block.data(), 128) <= 0) {
            state.SkipWithError("OpenSSL private operation failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    // The context is freed after the loop, whether the loop ran to its end or stopped early.
    EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(BM_OpenSslRsaPrivateNoPadding);

// Times the plug-in's raw public operation on the same block and key.
void BM_PlugRsaPublicRaw(benchmark::State& state) {
    Fixture& f = Shared();
    unsigned char out[256];
    uint32_t n = 0;
    for (auto _ : state) {
        cdip::RsaPublicRaw(out, &n, f.block.data(), 128, &f.pub);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_PlugRsaPublicRaw);

}  // namespace

BENCHMARK_MAIN();
