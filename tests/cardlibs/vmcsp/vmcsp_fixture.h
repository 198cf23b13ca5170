// Test fixture of vmcsp on the virtual card runtime: a private state folder per test, the
// runtime's trace, per-card raw commands built here from the card's command table, and
// OpenSSL helpers for key records.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "cardlibs/vmcsp/vmcsp.h"

namespace vmcsp_test {

using Bytes = std::vector<uint8_t>;

// The public exponent 65537, as the card takes it.
inline constexpr uint8_t kE[] = {1, 0, 1};

// One card response as the test reads it.
struct RawReply {
    int rc = 0;               // runtime result
    uint16_t status = 0xFFFF; // card status
    std::vector<uint16_t> data;
};

class VmcspFixture : public ::testing::Test {
  protected:
    void TearDown() override;

    // Makes the state folder, sets the runtime's environment and opens a session over
    // `cards` cards with the given wait time.
    void Open(int cards, int wait = 5, int init_type = 0);
    // Writes a configuration file; returns its path.
    std::string WriteConfig(const std::string& text);

    // Trace lines of the runtime since the last ClearTrace.
    std::vector<std::string> Trace() const;
    void ClearTrace() const;
    // Commands `code` in the trace: {card, total words, first parameter word}.
    struct Sent {
        int card;
        unsigned total, p1;
    };
    std::vector<Sent> SentCommands(uint16_t code) const;
    bool TraceHas(const std::string& prefix) const;

    // A command built by the test to card `index` of the session: parameter words, then
    // the byte string (pairs exchanged).
    RawReply Raw(int index, uint16_t code, const std::vector<uint16_t>& params,
                 const Bytes& bytes = {}) const;
    // Byte string of a raw reply starting at data word `at` (count word, then words).
    static Bytes StringAt(const RawReply& r, size_t at);

    // Manager set-up used by many tests: `n` managers "mgr1".."mgrN", all logged in.
    void SetUpManagers(int n);

    std::string dir_;
    VMCSP_HANDLE s_ = nullptr;
};

// OpenSSL helpers.
EVP_PKEY* MakeRsaKey(int bits);
void ToRecords(EVP_PKEY* key, VmcspRsaPublicKey* pub, VmcspRsaPrivateKey* priv);
EVP_PKEY* FromPrivateRecord(const VmcspRsaPrivateKey& priv);
// Raw RSA with OpenSSL, no padding (empty on failure).
Bytes OsslRaw(EVP_PKEY* key, bool private_op, const Bytes& in);
// A random block below the modulus of `key`.
Bytes BlockBelowModulus(EVP_PKEY* key);
Bytes Pattern(size_t len, uint8_t seed);

}  // namespace vmcsp_test
