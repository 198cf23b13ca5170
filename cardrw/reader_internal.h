// Library-internal pieces shared by the reader, card-command, host-link and key files.
#pragma once

namespace cardrw {

// Runs the body of an export whose work allocates (frames, key material): an exception
// gives the export's failure value instead of crossing the C interface. Exports that
// allocate nothing need no guard.
template <class F>
int Guarded(int failure, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

// Class byte of the commands with a settable class (ICC_set_CLA).
unsigned char CurrentCla();

// Sends a card command of `len` bytes (len <= 254) and stores at most `cap` reply data
// bytes in `out` (which may be null when cap is 0). Returns the status word; *stored
// gets the number of bytes stored.
int CardCommand(int port, const unsigned char* cmd, int len, unsigned char* out, int cap,
                int* stored);

}  // namespace cardrw
