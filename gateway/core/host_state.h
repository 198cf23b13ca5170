// Process-wide state of the gateway host: the stop request, the start-up status
// file and the start-up credentials.
#pragma once

#include <atomic>

namespace tarn {

// 1 once a stop was requested; long loops poll it.
extern std::atomic<int> g_StopFlag;
// A descriptor that becomes readable when a stop is requested (for poll). It
// exists before main runs, so a signal handler may call this.
int StopEventFd();

// 1 once a reload was requested (SIGHUP) and not yet taken; the accept loop
// takes it with TakeReloadRequest. The signal handler only calls
// RequestReload, which is async-signal-safe.
extern std::atomic<int> g_ReloadFlag;
// A descriptor that becomes readable when a reload is requested (for poll); it
// exists before main runs, like the stop descriptor.
int ReloadEventFd();
// Sets the flag and wakes the accept loop: only an atomic store and a write.
void RequestReload();
// True once per request (or burst of requests): clears the flag and drains
// the descriptor.
bool TakeReloadRequest();

// The gateway's pid file, "$TARN_ROOT/tarngate.pid": written when it serves,
// removed when it stops; `tarnctl reload` signals the process it names.
const char* PidFilePath();
// Writes this process's pid (atomically, mode 0644); 0 or an errno value.
int WritePidFile();
// Removes the pid file when it still names this process.
void RemovePidFile();
// The pid the file names; 0 when there is none or it does not hold a pid.
long ReadPidFile(const char* path);

// Replaces the start-up status file ($TARN_ROOT/tarngate.err) with exactly `text`.
void WriteStatusFile(const char* text);
// Path of the status file.
const char* StatusFilePath();

// Start-up credentials: 8 characters plus NUL each; the first three are
// space-padded, the device PIN NUL-padded.
struct Credentials {
    char UserName[9];
    char Password[9];
    char Pin[9];
    char DevicePin[9];
};

// Fills `c` from one of the accepted argument forms (after the program name):
// "-debug U P PIN [DEVPIN]", "U P PIN [DEVPIN]", or "@FILE" / "-debug @FILE"
// with the values one a line in a file of mode 0600 or stricter. Returns 1, or
// 0 with the reason in why[256]. Secrets given as arguments (password, PIN,
// device PIN) are wiped from argv once taken, so that the process list does
// not show them.
int ParseCredentials(int argc, char** argv, Credentials* c, char* why);

}  // namespace tarn
