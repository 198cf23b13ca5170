// The plug-ins' call log: one file per process and day in the current directory, with an
// entry line or an error line per logged event of an export.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <time.h>

namespace cdip {

enum LogKind { kLogError = 0, kLogEntry = 1 };

// Writes one line: "====> " (entry) or "----> " (error), the time "hh:mm:ss" and the
// source unit right-aligned in 12 columns each, "(line) : ", four spaces per depth level,
// the message and "\n"; the stream is flushed. A negative depth change is applied before
// the line, a positive one after it. The file "KRyyyymmd.log" is opened with mode "w"
// (emptied) on the first line of the process and again when the date changes; if it
// cannot be opened the line goes to standard output. A null format closes the file.
void CallLog(const char* unit, int line, int depth_change, int kind, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
void CallLogV(const char* unit, int line, int depth_change, int kind, const char* fmt, va_list ap);
// Closes the log file; the next line opens it anew with mode "w".
void CallLogClose();
// The file name for a local date: "KR%04ld%02d%01d.log" (year, month 01-12, day of the
// month with at least one digit). Returns the length written, or -1 when cap is too small.
int CallLogFileName(const struct tm* date, char* out, size_t cap);

}  // namespace cdip
