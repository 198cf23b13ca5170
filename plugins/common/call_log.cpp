// The plug-ins' call log. Process-wide; a lock keeps lines whole and the file opened once
// when several threads call a plug-in at the same time.
#include "plugins/common/call_log.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

namespace cdip {

namespace {
constexpr int kMaxDepth = 32;

std::mutex g_log_lock;
FILE* g_log_file = nullptr;
char g_log_name[64];
int g_depth = 0;

// Opens the file of today when no file, or another day's file, is open.
// Returns the stream to write to (the file, or stdout when it cannot be opened).
FILE* LogStream(const struct tm* now) {
    char name[64];
    if (CallLogFileName(now, name, sizeof name) < 0) return stdout;
    if (g_log_file && strcmp(name, g_log_name) == 0) return g_log_file;
    if (g_log_file) fclose(g_log_file);
    g_log_file = fopen(name, "w");
    if (!g_log_file) {
        g_log_name[0] = '\0';
        return stdout;
    }
    snprintf(g_log_name, sizeof g_log_name, "%s", name);
    return g_log_file;
}
}  // namespace

int CallLogFileName(const struct tm* date, char* out, size_t cap) {
    int n = snprintf(out, cap, "KR%04ld%02d%01d.log", static_cast<long>(date->tm_year) + 1900,
                     date->tm_mon + 1, date->tm_mday);
    if (n < 0 || static_cast<size_t>(n) >= cap) return -1;
    return n;
}

void CallLogClose() {
    std::lock_guard<std::mutex> hold(g_log_lock);
    if (g_log_file) fclose(g_log_file);
    g_log_file = nullptr;
    g_log_name[0] = '\0';
}

void CallLogV(const char* unit, int line, int depth_change, int kind, const char* fmt, va_list ap) {
    if (!fmt) {
        CallLogClose();
        return;
    }
    std::lock_guard<std::mutex> hold(g_log_lock);
    if (depth_change < 0) g_depth += depth_change;
    if (g_depth < 0) g_depth = 0;

    time_t t = time(nullptr);
    struct tm now;
    localtime_r(&t, &now);
    FILE* out = LogStream(&now);

    char clock[16];
    snprintf(clock, sizeof clock, "%02d:%02d:%02d", now.tm_hour, now.tm_min, now.tm_sec);
    fprintf(out, kind == kLogEntry ? "====> %12s %12s (%5d) : " : "----> %12s %12s (%5d) : ", clock,
            unit ? unit : "", line);
    for (int i = 0; i < g_depth && i < kMaxDepth; ++i) fputs("    ", out);
    vfprintf(out, fmt, ap);
    fputs("\n", out);
    fflush(out);

    if (depth_change > 0) g_depth += depth_change;
    if (g_depth > kMaxDepth) g_depth = kMaxDepth;
}

void CallLog(const char* unit, int line, int depth_change, int kind, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    CallLogV(unit, line, depth_change, kind, fmt, ap);
    va_end(ap);
}

}  // namespace cdip
