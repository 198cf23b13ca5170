// Slows and locks out password guessing on every login path (client, manager,
// hall token) without letting a stranger lock a user out of its own workstation:
// failures count per user apart for familiar and unfamiliar addresses, and per
// peer address; codes that name no user count against the address only.
#pragma once

#include <cstddef>
#include <ctime>

namespace tarn {

// Which login path a check belongs to; named in the log line.
enum LoginPath { kLoginClient = 0, kLoginManager = 1, kLoginToken = 2 };

// Limits, from the registry (read once by LoginGuardConfigure):
//   LoginFailDelayMs     first delay after a failure, doubled per further failure (default 500)
//   LoginFailDelayMaxMs  the longest delay (default 8000)
//   LoginFailLockCount   failures in a row that lock a user (an address: three times as many)
//   (default 10) LoginLockSeconds     how long a lock-out lasts (default 300)
struct LoginGuardLimits {
    int DelayMs = 500;
    int DelayMaxMs = 8000;
    int LockCount = 10;
    int LockSeconds = 300;
};
void LoginGuardConfigure(const LoginGuardLimits& limits);
// Reads the four registry values above (missing or zero values keep the defaults).
LoginGuardLimits LoginGuardLimitsFromRegistry();

// One login attempt as the guard sees it.
//   user   the code as received (may be null or empty)
//   peer   the peer address as text (may be null)
//   path   the login path
//   known  client path: the code names a directory user or group; token path:
//          the token's SessionId names a running session of that user; ignored
//          on the manager path. An attempt that is not known counts against
//          the address only, never against a user.
struct LoginAttempt {
    const char* user;
    const char* peer;
    LoginPath path;
    bool known;
};

// What a failure counts against, besides the peer address:
//   manager path                    the manager's own counter ("manager")
//   known code, familiar address    that (user, address) pair ("user-familiar")
//   known code, unfamiliar address  the user's counter for all unfamiliar
//                                   addresses ("user-unfamiliar")
//   unknown code                    nothing but the address ("address")
// The manager path does not count against the address, so that client-port
// guesses from the gateway's own machine never lock the manager out.
//
// Before a secret is checked: returns 0 when a counter of the attempt is locked
// now, so the caller refuses without checking. Otherwise counts the attempt as
// failed until its result says otherwise (so that parallel attempts see each
// other), waits the delay that the earlier failures earned (bounded, and cut
// short by a stop request) and returns 1.
int LoginGuardBefore(const LoginAttempt& a);
// The same without waiting: the delay is left in *wait_ms for the caller to
// wait (the pending-connection loop waits it without a thread).
int LoginGuardBefore(const LoginAttempt& a, int* wait_ms);
// After the check: a success clears the attempt's counters and makes (or
// refreshes) the familiar (user, address) pair of a known code; a failure logs
// one line a blocker can match:
//   "login failed: path=<client|manager|token> user=<code> peer=<address> failures=<n>"
// ending in " locked=<user-unfamiliar|user-familiar|address|manager> for=<seconds>s"
// when the failure locked something. The response itself is never logged.
void LoginGuardResult(const LoginAttempt& a, bool ok);

// Familiar (user, address) pairs are kept across restarts in a small text file,
// one pair a line: "<user> <address> <last seen, seconds since 1970>". Loading
// sets where later saves go; a missing file is an empty table, and each damaged
// line is ignored (one gate-log line says how many). At most 4096 pairs are
// kept; when there are more, the one seen longest ago goes.
void LoginGuardLoadFamiliar(const char* path);
// Writes the pairs when they changed since the last write: a temporary file,
// flushed to disk, then renamed over the old one, so the file is never half
// written. Logins save on their own at most every few seconds; shut-down calls
// this so that nothing made just before a stop is lost. Returns 1 when the file
// is up to date (or no file was loaded), 0 when the write failed (logged).
int LoginGuardSaveFamiliar();

// Forgets every counter and familiar pair, and where pairs are saved (tests).
void LoginGuardReset();
// The seconds a lock that would refuse `a` has left, 0 when none (tests, status).
int LoginGuardLockedFor(const LoginAttempt& a);

// Entries held now: user counters, address counters, familiar pairs.
struct LoginGuardSizes {
    size_t Users = 0;
    size_t Peers = 0;
    size_t Familiar = 0;
};
LoginGuardSizes LoginGuardTableSizes();
// The bounds of the counter tables and of the familiar pairs.
constexpr size_t kLoginGuardMaxCounters = 10000;
constexpr size_t kLoginGuardMaxFamiliar = 4096;

}  // namespace tarn
