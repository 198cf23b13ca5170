// The certificate's days left and the warning before its end, on certificates
// made here with a chosen notAfter.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>
#include <string>

#include "gateway/core/gatelog.h"
#include "gateway/core/util.h"
#include "gateway/host/cert_expiry.h"
#include "tests/support/tempdir.h"

namespace tarn {
namespace {

constexpr time_t kNow = 1710072000;  // 2024-03-10 12:00:00 UTC

// A self-signed certificate whose notAfter is `after` seconds from kNow, in a
// TLS context with its key.
SSL_CTX* ContextWithCertificate(long long after) {
    // X509_time_adj_ex takes its base time by pointer, so both validity bounds are set relative to
    // kNow rather than to the real clock.
    static time_t base = kNow;
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // notBefore is one day before kNow, so the certificate is already valid at kNow.
    X509_time_adj_ex(X509_getm_notBefore(x), 0, -86400, &base);
    // Splits the offset into whole days and leftover seconds. With C++ truncation, -3600 gives 0
    // days and -3600 seconds, so notAfter is kNow minus one hour.
    X509_time_adj_ex(X509_getm_notAfter(x), int(after / 86400), long(after % 86400), &base);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("GATE0001"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_sign(x, key, EVP_sha256());
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_use_certificate(ctx, x);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(x);
    EVP_PKEY_free(key);
    return ctx;
}

class CertExpiryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetGateLogConsole(false);
        // The Log folder must exist before the gate log is opened inside it.
        mkdir((dir_ / "Log").c_str(), 0755);
        SetGateLogPath((dir_.path() + "/").c_str());
        OpenGateLog((dir_ / "Log/TarnGate.log").c_str());
    }
    void TearDown() override { CloseGateLog(); }
    // Reads the dated gate log for the real current day, because the file name comes from DateText
    // and not from kNow.
    std::string GateLogText() {
        char date[9];
        DateText(date);
        return dir_.Read(std::string("Log/Gate") + date + ".log");
    }
    test::TempDir dir_;
};

TEST_F(CertExpiryTest, DaysLeftAndTheWarning) {
    // The cases pin down the boundaries. An hour past 30 days gives 30 days and no warning,
    // exactly 30 days gives 30 days and a warning, and an hour already past gives -1.
    struct Case {
        long long after;  // seconds from kNow to notAfter
        int days;
        bool warned;  // with 30 warning days
        const char* text;
    } const cases[] = {
        {400LL * 86400, 400, false, nullptr},
        {30LL * 86400 + 3600, 30, false, nullptr},
        {30LL * 86400, 30, true, "certificate expires in 30 days, at 2024-04-09 12:00:00 UTC"},
        {5LL * 86400 + 60, 5, true, "certificate expires in 5 days"},
        {-3600, -1, true, "certificate expired at 2024-03-10 11:00:00 UTC"},
    };
    for (const Case& c : cases) {
        SSL_CTX* ctx = ContextWithCertificate(c.after);
        // Sentinel value, so a call that succeeded without writing days would show up as a
        // mismatch.
        int days = 12345;
        ASSERT_TRUE(CertDaysLeft(SSL_CTX_get0_certificate(ctx), kNow, &days));
        EXPECT_EQ(days, c.days) << c.after;
        // Records the log size first so that only the lines WarnCertExpiry appends are compared.
        const size_t before = GateLogText().size();
        EXPECT_EQ(WarnCertExpiry(ctx, 30, kNow), c.warned) << c.after;
        const std::string added = GateLogText().substr(before);
        if (c.text) {
            EXPECT_NE(added.find(c.text), std::string::npos) << added;
        } else {
            EXPECT_EQ(added, "");
        }
        SSL_CTX_free(ctx);
    }
}

TEST_F(CertExpiryTest, TheGatewaysCertificateForAGauge) {
    int days = 0;
    // Clears any context registered by an earlier test, so the first call has no certificate.
    SetGatewayCertificate(nullptr);
    EXPECT_FALSE(GatewayCertDaysLeft(&days));
    // GatewayCertDaysLeft takes no time, so the offset moves notAfter from kNow to the real now
    // plus 90 days and 600 seconds.
    SSL_CTX* ctx = ContextWithCertificate((long long)(time(nullptr) - kNow) + 90LL * 86400 + 600);
    SetGatewayCertificate(ctx);
    ASSERT_TRUE(GatewayCertDaysLeft(&days));
    EXPECT_EQ(days, 90);
    SSL_CTX_free(ctx);
    SetGatewayCertificate(nullptr);
    EXPECT_FALSE(GatewayCertDaysLeft(&days));
    // A context without a certificate has nothing to warn of.
    SSL_CTX* empty = SSL_CTX_new(TLS_client_method());
    EXPECT_FALSE(WarnCertExpiry(empty, 30, kNow));
    // A null certificate yields false rather than a day count.
    EXPECT_FALSE(CertDaysLeft(nullptr, kNow, &days));
    SSL_CTX_free(empty);
}

}  // namespace
}  // namespace tarn
