// The gateway program: command line, systemd unit install/remove, the console
// debug mode and the service body (start-up, serving, shut-down).
#pragma once

namespace tarn {

// Program entry with the process's arguments; returns the exit code.
int TarnGateMain(int argc, char** argv);

// The service body with the arguments after the program name (and after
// "-debug"). Returns 0 after a normal shut-down, 1 when start-up failed.
int ServiceBody(int argc, char** argv);

}  // namespace tarn
