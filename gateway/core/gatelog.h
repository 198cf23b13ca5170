// The gate log: every part of the gateway reports through GateLog, which prints
// the message on the console and appends it, after a 14-digit local time stamp
// and "-", to the log file of the day ("<GatePath>Log/GateYYYYMMDD.log").
#pragma once

#include <cstdarg>

namespace tarn {

// Sets the gate path ('/'-terminated) under which the dated files live.
void SetGateLogPath(const char* gate_path);
// Console echo on (default) or off.
void SetGateLogConsole(bool on);

// Opens `name` as the current log file (appending, created when missing) and
// makes it the process-wide handle. Returns the handle (> 0) or -1.
int OpenGateLog(const char* name);
// Closes the process-wide handle; later messages reach the console only.
void CloseGateLog();
// The process-wide handle: 0 = no file, -1 = the open of today's file failed.
int GateLogHandle();

// printf-style log. Prints the message, then, when a log file is in use, switches
// to the dated file if the day changed and writes the stamped line in one write
// under the gate-log lock. Messages carry their own "\r\n". Returns what the
// console print returned. Messages of up to 768 characters reach the file whole.
int GateLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int GateLogV(const char* fmt, va_list ap);

// Name of the file the handle refers to (for tests and status output).
const char* GateLogFileName();

}  // namespace tarn
