// Slows and locks out password guessing: failure counters per user code and per
// peer address, shared by every login path (client, manager, hall token).
#pragma once

#include <ctime>

namespace tarn {

// Which login path a check belongs to; named in the log line.
enum LoginPath { kLoginClient = 0, kLoginManager = 1, kLoginToken = 2 };

// Limits, from the registry (read once by LoginGuardConfigure):
//   LoginFailDelayMs     first delay after a failure, doubled per further failure (default 500)
//   LoginFailDelayMaxMs  the longest delay (default 8000)
//   LoginFailLockCount   failures in a row that lock a user or an address (default 10)
//   LoginLockSeconds     how long a lock-out lasts (default 300)
struct LoginGuardLimits {
    int DelayMs = 500;
    int DelayMaxMs = 8000;
    int LockCount = 10;
    int LockSeconds = 300;
};
void LoginGuardConfigure(const LoginGuardLimits& limits);
// Reads the four registry values above (missing or zero values keep the defaults).
LoginGuardLimits LoginGuardLimitsFromRegistry();

// Before a secret is checked: returns 0 when the user code (may be null or empty)
// or the peer address is locked out now, so the caller refuses without checking.
// Otherwise waits the delay that the earlier failures of either earned (bounded,
// and cut short by a stop request) and returns 1.
int LoginGuardBefore(const char* user, const char* peer);
// The same without waiting: the delay is left in *wait_ms for the caller to wait.
int LoginGuardBefore(const char* user, const char* peer, int* wait_ms);
// After the check: a success clears the user's and the peer's counters; a failure
// counts against both and logs one line a blocker can match:
//   "login failed: path=<client|manager|token> user=<code> peer=<address> failures=<n>[ locked=<seconds>s]"
// The response itself is never logged.
void LoginGuardResult(const char* user, const char* peer, bool ok, LoginPath path);
// Forgets every counter (tests).
void LoginGuardReset();
// The seconds a lock-out on `user` or `peer` has left, 0 when none (tests, status).
int LoginGuardLockedFor(const char* user, const char* peer);

}  // namespace tarn
