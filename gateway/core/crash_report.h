// Crash report: a process-wide handler of the fatal signals (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT) that appends a plain-text report to the report file before the
// process ends.
#pragma once

#include <string>

namespace tarn {

// Longest report file name accepted.
constexpr int kCrashFileNameMax = 260;

// The report file the start-up uses: "c:\tarn2000\tarndebug.txt" mapped onto
// $TARN_ROOT, i.e. "$TARN_ROOT/Tarn2000/tarndebug.txt".
std::string DefaultCrashReportFile();

// Sets the process-wide report file name; "" disables writing. Returns 1, or 0 when
// the name is longer than kCrashFileNameMax (the name in force stays unchanged).
// The folder must exist: the handler creates the file, not its folder.
int SetCrashReportFile(const char* name);
// The report file name in force ("" = writing disabled).
const char* CrashReportFile();

// Installs the handler for the five fatal signals on an alternate signal stack of
// the calling thread and saves the dispositions in force. Does nothing when the
// handler is already installed. Sets DefaultCrashReportFile() when no name was set
// yet, records the local time offset and warms up the stack walker so that the
// handler needs no allocation. Returns 1, or 0 (nothing changed) when a system call
// failed.
int InstallCrashFilter();

// Puts back the dispositions (and, on the installing thread, the alternate stack)
// that InstallCrashFilter saved. Does nothing when the handler is not installed.
void RestoreCrashFilter();

// Gives the calling thread an alternate signal stack of its own, so that a stack
// overflow on that thread still reaches the handler; released when the thread ends.
// Keeps an alternate stack that is already large enough. Returns 1, or 0 on failure.
int AttachCrashStack();

}  // namespace tarn
