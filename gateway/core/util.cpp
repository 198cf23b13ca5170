// Shared utilities: clock, time texts, file checks, text helpers.
#include "gateway/core/util.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cctype>
#include <cstring>

namespace tarn {
namespace {
// The pointer is atomic so SetClock and Now may run on different threads.
std::atomic<ClockFn> g_clock{nullptr};

// ASCII only and independent of locale, so bytes of 0x80 and above are never changed.
inline char Up(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// A null or short code is padded with spaces, so "ab" and "AB  " give the same eight bytes, and
// characters past the eighth are ignored.
void Code8(const char* s, char (&out)[8]) {
    size_t i = 0;
    for (; i < 8 && s && s[i]; ++i) out[i] = Up(s[i]);
    for (; i < 8; ++i) out[i] = ' ';
}
}  // namespace

void SetClock(ClockFn fn) { g_clock.store(fn); }

time_t Now() {
    ClockFn fn = g_clock.load();
    return fn ? fn() : time(nullptr);
}

// Writes `v` as `digits` decimal digits (zero-filled, modulo the width).
static char* PutDigits(char* out, int v, int digits) {
    // Digits are filled from the right, so a value wider than the field loses its high digits: v
    // 12345 with 4 digits gives "2345".
    for (int i = digits - 1; i >= 0; --i, v /= 10) out[i] = char('0' + v % 10);
    return out + digits;
}

void DateTextAt(time_t t, char* out) {
    struct tm tm;
    localtime_r(&t, &tm);
    char* p = PutDigits(out, tm.tm_year + 1900, 4);
    p = PutDigits(p, tm.tm_mon + 1, 2);
    p = PutDigits(p, tm.tm_mday, 2);
    *p = '\0';
}

void TimeStampAt(time_t t, char* out) {
    struct tm tm;
    localtime_r(&t, &tm);
    char* p = PutDigits(out, tm.tm_year + 1900, 4);
    p = PutDigits(p, tm.tm_mon + 1, 2);
    p = PutDigits(p, tm.tm_mday, 2);
    p = PutDigits(p, tm.tm_hour, 2);
    p = PutDigits(p, tm.tm_min, 2);
    p = PutDigits(p, tm.tm_sec, 2);
    *p = '\0';
}

void DateText(char* out) { DateTextAt(Now(), out); }
void TimeStamp(char* out) { TimeStampAt(Now(), out); }

bool FileExists(const char* path) { return access(path, F_OK) == 0; }

// A missing file and an empty file both give 0.
long long FileSize(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 ? (long long)st.st_size : 0;
}

void TrimRight(char* s) {
    size_t n = strlen(s);
    while (n > 0 && s[n - 1] == ' ') s[--n] = '\0';
}

// Trailing blanks go first so n is the final length, and the memmove carries the NUL along with
// the text. For example, "\t ab " becomes "\t ab" with n 4, then b is 2 and 3 bytes "ab\0" move.
// An all-blank string ends with n 0 and b 0.
void TrimBoth(char* s) {
    size_t n = strlen(s);
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t')) s[--n] = '\0';
    size_t b = 0;
    while (s[b] == ' ' || s[b] == '\t') ++b;
    if (b) memmove(s, s + b, n - b + 1);
}

void UpperCase(char* s) {
    for (unsigned char* p = (unsigned char*)s; *p; ++p) {
        // The lead byte and its trail byte are skipped together, so a trail byte that falls in the
        // range 'a'..'z' is never upper-cased. A lead byte at the end of the string is taken as a
        // single byte.
        if (*p >= 0x81 && p[1]) {  // a GBK double-byte character
            ++p;
            continue;
        }
        *p = (unsigned char)Up(char(*p));
    }
}

void PadField(char* out, size_t width, const char* text) {
    size_t n = text ? strnlen(text, width) : 0;
    memcpy(out, text, n);
    memset(out + n, ' ', width - n);
}

void FieldText(char* out, const char* field, size_t width) {
    size_t n = strnlen(field, width);
    memcpy(out, field, n);
    out[n] = '\0';
}

std::string CodeMapKey(const char* code) {
    std::string k;
    for (const char* p = code; p && *p && k.size() < 8; ++p) k += char(toupper(static_cast<unsigned char>(*p)));
    while (!k.empty() && k.back() == ' ') k.pop_back();
    return k;
}

bool CodeEquals(const char* a, const char* b) {
    char x[8], y[8];
    Code8(a, x);
    Code8(b, y);
    return memcmp(x, y, 8) == 0;
}

}  // namespace tarn

namespace tarn {

// The stack grows down from base + size. low is base plus the guard size, and [start, high) spans
// whole pages between low and 8 KiB below this frame. For example, with 4096-byte pages, low
// 0x10000 and sp 0x20500, high is 0x1E000 and 0xE000 bytes are released. MADV_DONTNEED discards
// those pages, and they read as zeros when touched again.
size_t ReleaseStackBelow() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* base = nullptr;
    size_t size = 0, guard = 0;
    const bool ok = pthread_attr_getstack(&attr, &base, &size) == 0 && pthread_attr_getguardsize(&attr, &guard) == 0;
    pthread_attr_destroy(&attr);
    if (!ok || !base) return 0;
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    volatile char here = 0;
    // Keep 8 KiB below this frame for the calls that follow it and for signal handlers.
    const uintptr_t sp = reinterpret_cast<uintptr_t>(&here), low = reinterpret_cast<uintptr_t>(base) + guard;
    const uintptr_t high = (sp - 8192) & ~(page - 1);
    // Returns 0 when less than the margin plus one page lies above low.
    if (sp < low + 8192 + page || high <= low) return 0;
    const uintptr_t start = (low + page - 1) & ~(page - 1);
    if (high <= start || madvise(reinterpret_cast<void*>(start), high - start, MADV_DONTNEED) != 0) return 0;
    return high - start;
}

}  // namespace tarn
