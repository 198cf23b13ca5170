// Test fixture of the SJY2 card plug-in on the virtual card runtime: both builds loaded as
// the gateway loads them (the device-library loader, calls by name), a private card folder
// per test, a direct card library session for setting cards up, the runtime's trace and
// faults, and OpenSSL helpers to compare results with.
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <ostream>
#include <string>
#include <vector>

#include "cardlibs/vmcsp/vmcsp.h"
#include "plugins/common/cdip_loader.h"

namespace sjy2_test {

using Bytes = std::vector<unsigned char>;

// What a test expects of one build; kept here, apart from the plug-in's own tables.
struct Variant {
    const char* Name;
    const char* File;  // in $TARN_BUILD_DIR/lib
    bool First;        // writes the runtime configuration file, card 128-bit cipher
    const char* Model;
    int KeyOfMode[6];
    int BackupOfMode[6];
};
extern const Variant kVariants[2];
// Prints a build by its name (test listings show it).
void PrintTo(const Variant& v, std::ostream* os);

// Loads a build once per process, every export required (null on failure, with the
// reason in *error).
const CdipLibrary* LoadPlugin(const Variant& v, std::string* error);

// One card command in the runtime's trace.
struct Sent {
    int card;
    unsigned code, total, p1, status;
};

class Sjy2Test : public ::testing::TestWithParam<Variant> {
  protected:
    void SetUp() override;
    void TearDown() override;

    const Variant& V() const { return GetParam(); }
    const CdipLibrary& Lib() const { return *plugin_; }
    const CdipFunctions& P() const { return plugin_->Fn(); }

    // Writes the card runtime's configuration file in the system folder (what the later
    // build reads) for `cards` cards and returns its path.
    std::string SystemConfig(int cards);
    // Opens a plug-in session; the handle is ended at tear-down if the test does not.
    CDIP_HANDLE Open(int mode = 1);
    int OpenResult(CDIP_HANDLE* h, int mode, int dev_num, const char* param = nullptr, int log = 0);
    // Ends a session opened by Open / OpenResult; returns CDIP_C_End's result.
    int Close(CDIP_HANDLE* h);
    // A card library session of the test's own, for setting the card up.
    VMCSP_HANDLE Card();
    // `n` managers "mgr1".."mgrN"; the first `logged_in` of them logged in.
    void Managers(int n, int logged_in);
    // An operator password on the card (the operator then has to log in).
    void OperatorPassword(const char* pwd);
    unsigned char RunStatus(int byte);
    // The card's public key `index` as OpenSSL sees it (null when none).
    EVP_PKEY* CardPublicKey(int index);

    std::vector<Sent> Trace(unsigned code = 0) const;
    void ClearTrace() const;
    // The next `count` commands `code` to card 0 fail with `status`.
    void Fault(unsigned code, int count = 1, unsigned status = 0x9F00) const;
    // The last error of a session as the four text bytes CDIP_C_GetLastErr gives.
    std::string LastErr(CDIP_HANDLE h) const;
    // The call log of this process (the plug-ins write it in the working directory).
    std::string CallLog() const;

    int cards_ = 1;
    std::string dir_;  // card state folder
    std::string sys_;  // system folder of the later build's configuration
    const CdipLibrary* plugin_ = nullptr;
    std::vector<CDIP_HANDLE> handles_;
    VMCSP_HANDLE card_ = nullptr;
};

std::string VariantName(const ::testing::TestParamInfo<Variant>& info);

// OpenSSL helpers.
EVP_PKEY* MakeRsaKey(int bits);
Bytes PublicDer(EVP_PKEY* key);   // RSAPublicKey DER
Bytes PrivateDer(EVP_PKEY* key);  // RSAPrivateKey DER
EVP_PKEY* FromPublicDer(const Bytes& der);
EVP_PKEY* FromPrivateDer(const Bytes& der);
// Raw RSA without padding (empty on failure).
Bytes OsslRaw(EVP_PKEY* key, bool private_op, const Bytes& in);
// A random block of the key's size below its modulus.
Bytes BlockBelowModulus(EVP_PKEY* key);
Bytes Pattern(size_t len, unsigned seed);
std::string ReadFile(const std::string& path);

}  // namespace sjy2_test
