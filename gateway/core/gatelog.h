// The gate log: every part of the gateway reports through GateLog, which prints
// the message on the console and appends it, after a 14-digit local time stamp
// and "-", to the log file of the day ("<GatePath>Log/GateYYYYMMDD.log").
#pragma once

#include <ctime>
#include <mutex>

#include <cstdarg>
#include <cstddef>
#include <string>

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

// Logs like GateLog and also reaches the operator where no console shows the
// line: with the console echo off (the service), the message goes to standard
// error, which systemd keeps in the journal, as `priority` (a syslog level).
int GateAlert(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Writes one text of the gateway (GBK) to standard error in the locale's
// character set, its "\r\n" made "\n", and with the "<level>" prefix the
// journal reads when standard error is a journal stream ($JOURNAL_STREAM).
void JournalLine(int priority, const char* gbk);

// The gateway's texts are GBK (GB18030 where GBK lacks a character); a terminal,
// the journal and syslog want the locale's character set (LC_CTYPE of the
// environment; UTF-8 when that is plain ASCII, which could show none of them).
// Bytes that are no GBK text become U+FFFD, characters the character set lacks
// become '?': a line is never dropped. ASCII passes unchanged.
std::string GbkToLocale(const char* gbk, size_t n);
// The character set GbkToLocale converts to; `charset` replaces the one taken
// from the environment (nullptr goes back to it).
const char* LocaleCharset();
void SetLocaleCharset(const char* charset);

// A bound on lines a peer can cause at will (one per connection it opens and
// drops): at most `per_second` of them a second; the rest are counted and
// summed up in one line ("<what>: <n> more in the last second, not logged one
// by one") before the next line that is let through.
class GateLogRate {
public:
    GateLogRate(const char* what, int per_second) : what_(what), per_second_(per_second) {}
    // True when a line may be written now.
    bool Allow();

private:
    std::mutex lock_;
    const char* what_;
    int per_second_;
    time_t window_ = 0;
    int logged_ = 0;
    int unlogged_ = 0;
};

}  // namespace tarn
