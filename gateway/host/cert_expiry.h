// How long the gateway's certificate still holds, and the warning when its end
// is near: at start-up and once a day from the maintenance thread, in the gate
// log and the journal.
#pragma once

#include <openssl/ssl.h>

#include <ctime>

namespace tarn {

// Whole days from `now` until the certificate's notAfter, rounded down
// (negative once it has expired). False when the time cannot be read.
bool CertDaysLeft(const X509* cert, time_t now, int* days);

// Remembers the end of the certificate in `ctx` (the gateway's own, from the
// crypto device) for GatewayCertDaysLeft; nullptr forgets it.
void SetGatewayCertificate(SSL_CTX* ctx);

// Days the gateway's certificate still holds at this moment (as
// CertDaysLeft), for status output and a metrics gauge. False when no
// certificate is known.
bool GatewayCertDaysLeft(int* days);
// The end of that certificate, seconds since 1970 (for the expiry gauge).
// False when no certificate is known.
bool GatewayCertNotAfter(long long* when);

// Warns when the certificate in `ctx` ends within `warn_days` days of `now`
// (or has ended): one gate-log line, which also reaches the journal. Returns
// true when it warned; false when the end is further off or the context holds
// no certificate.
bool WarnCertExpiry(SSL_CTX* ctx, int warn_days, time_t now);

}  // namespace tarn
