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
// 0 with the reason in why[256].
int ParseCredentials(int argc, char** argv, Credentials* c, char* why);

}  // namespace tarn
