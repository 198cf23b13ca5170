// The certificate's days left and the warning before it ends.
#include "gateway/host/cert_expiry.h"

#include <syslog.h>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <atomic>
#include <climits>
#include <cstdio>

#include "gateway/core/gatelog.h"

namespace tarn {
namespace {

// LLONG_MIN marks that no certificate end is known; GatewayCertDaysLeft and GatewayCertNotAfter
// return false while it is stored.
constexpr long long kNoCertificate = LLONG_MIN;
// Atomic, so SetGatewayCertificate can replace it while other threads read it without a lock; each
// reader loads it once and works on that copy.
std::atomic<long long> g_not_after{kNoCertificate};  // seconds since 1970

// False for a null certificate or a notAfter that cannot be converted; timegm reads the
// broken-down time as UTC, giving seconds since 1970.
bool NotAfter(const X509* cert, long long* when) {
    const ASN1_TIME* t = cert ? X509_get0_notAfter(cert) : nullptr;
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return false;
    *when = (long long)timegm(&tm);
    return true;
}

int DaysUntil(long long when, time_t now) {
    const long long left = when - (long long)now;
    long long days = left / 86400;
    // Division truncates toward zero, so negatives need one more step down: left = -1 gives 0,
    // then -1; left = -86400 stays exactly -1.
    if (left < 0 && left % 86400 != 0) --days;  // rounded down, also below zero
    // Clamped so a distant or far-past end still fits in an int.
    return days > INT_MAX ? INT_MAX : days < INT_MIN ? INT_MIN : int(days);
}

}  // namespace

bool CertDaysLeft(const X509* cert, time_t now, int* days) {
    long long when = 0;
    if (!NotAfter(cert, &when)) return false;
    *days = DaysUntil(when, now);
    return true;
}

void SetGatewayCertificate(SSL_CTX* ctx) {
    long long when = 0;
    // A null context or an unreadable certificate stores the marker, dropping any end remembered
    // before.
    g_not_after = ctx && NotAfter(SSL_CTX_get0_certificate(ctx), &when) ? when : kNoCertificate;
}

bool GatewayCertDaysLeft(int* days) {
    const long long when = g_not_after.load();
    if (when == kNoCertificate) return false;
    *days = DaysUntil(when, time(nullptr));
    return true;
}

bool GatewayCertNotAfter(long long* when) {
    const long long t = g_not_after.load();
    if (t == kNoCertificate) return false;
    *when = t;
    return true;
}

bool WarnCertExpiry(SSL_CTX* ctx, int warn_days, time_t now) {
    const X509* cert = ctx ? SSL_CTX_get0_certificate(ctx) : nullptr;
    long long when = 0;
    if (!NotAfter(cert, &when)) return false;
    // Within the warning time: at most warn_days days are left.
    if (when - (long long)now > (long long)warn_days * 86400) return false;
    const int days = DaysUntil(when, now);
    char end[32];
    const time_t end_t = time_t(when);
    struct tm tm;
    gmtime_r(&end_t, &tm);
    // 32 bytes hold "YYYY-MM-DD HH:MM:SS UTC" (23 characters plus the terminator) for four-digit
    // years.
    strftime(end, sizeof end, "%Y-%m-%d %H:%M:%S UTC", &tm);
    // An end at or before now is reported as an error; otherwise a warning, where days may be 0
    // when less than a day remains.
    if (when <= (long long)now)
        GateAlert(LOG_ERR,
                  "certificate expired at %s: the central server will refuse the gateway's links; "
                  "install a new certificate\r\n",
                  end);
    else
        GateAlert(LOG_WARNING, "certificate expires in %d days, at %s: renew it before then\r\n",
                  days, end);
    return true;
}

}  // namespace tarn
