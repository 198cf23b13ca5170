// Environment and shared helpers of the virtual card runtime: the state folder, the number
// of cards present, the trace log and the cross-process file locks.
#pragma once

#include <stdint.h>

#include <time.h>

#include <string>

namespace vmrtl {

// TARN_VMRTL_DIR, else $TARN_ROOT/vmrtl (TARN_ROOT defaults to /var/lib/tarngate); the
// folder is made (mode 0700) when missing. Empty when it cannot be made.
std::string StateDir();
// TARN_VMRTL_CARDS, 1..5 (default 1).
int CardsPresent();
// Appends one line to <dir>/trace.log when TARN_VMRTL_TRACE is on.
void Trace(const std::string& dir, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Opens (creating, mode 0600) a lock file; -1 on failure.
int OpenLockFile(const std::string& path);
// A point on the monotonic clock `seconds` from now.
struct timespec DeadlineIn(uint32_t seconds);
// flock until the deadline (at least one try). true when the lock is held.
bool LockUntil(int fd, int operation, const struct timespec& deadline);
// true once the deadline has passed.
bool Passed(const struct timespec& deadline);

}  // namespace vmrtl
