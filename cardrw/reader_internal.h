// Library-internal pieces shared by the reader, card-command and host-link files.
#pragma once

namespace cardrw {

// Class byte of the commands with a settable class (ICC_set_CLA).
unsigned char CurrentCla();

// Sends a card command of `len` bytes (len <= 254) and stores at most `cap` reply data
// bytes in `out` (which may be null when cap is 0). Returns the status word; *stored
// gets the number of bytes stored.
int CardCommand(int port, const unsigned char* cmd, int len, unsigned char* out, int cap,
                int* stored);

}  // namespace cardrw
