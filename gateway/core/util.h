// Small utilities shared by the gateway: time texts from one injectable clock,
// file checks, in-place trims and case, fixed-width text and code comparison.
#pragma once

#include <string>

#include <cstddef>
#include <ctime>

namespace tarn {

// The gateway's clock. Tests replace it to move across midnight without waiting;
// nullptr restores the system clock.
typedef time_t (*ClockFn)();
void SetClock(ClockFn fn);
time_t Now();

// Local date "%04d%02d%02d" into out[9].
void DateText(char* out);
// Local date and time "%04d%02d%02d%02d%02d%02d" into out[15].
void TimeStamp(char* out);
// The same for a given time.
void DateTextAt(time_t t, char* out);
void TimeStampAt(time_t t, char* out);

bool FileExists(const char* path);
// Size in bytes, 0 when the file cannot be examined.
long long FileSize(const char* path);

// Removes trailing spaces (not tabs) in place.
void TrimRight(char* s);
// Removes trailing then leading spaces and tabs in place.
void TrimBoth(char* s);
// Upper-cases ASCII letters in place (GBK double-byte characters are left alone).
void UpperCase(char* s);

// Copies `text` into a fixed field of `width` bytes padded with spaces (no NUL).
void PadField(char* out, size_t width, const char* text);
// Copies at most `width` bytes of a field into out[width + 1], NUL-terminated.
void FieldText(char* out, const char* field, size_t width);

// Codes (users, groups, the gateway) are equal when their first 8 characters,
// space-padded and upper-cased, are equal.
bool CodeEquals(const char* a, const char* b);
// A code as a map key that CodeEquals agrees with: its first 8 characters
// upper-cased, trailing blanks dropped ("" for a null or blank code).
std::string CodeMapKey(const char* code);

}  // namespace tarn

namespace tarn {

// Gives back to the system the pages of the calling thread's stack below the
// current frame (keeping a margin), which a deep call such as a TLS handshake
// touched once and a waiting thread no longer needs. Returns the bytes given back.
size_t ReleaseStackBelow();

}  // namespace tarn
