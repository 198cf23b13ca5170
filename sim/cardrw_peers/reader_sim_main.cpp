// cardrw-reader-sim: a simulated T=1 card reader with an ISO 7816-4 card on a fresh
// pseudo-terminal. Prints the device name for CT_open, then serves until SIGINT/SIGTERM.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "sim/cardrw_peers/cardrw_peers.h"

int main() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the reader thread inherits the mask
    cardrw_peers::Pty pty;
    if (!pty.Open()) {
        fprintf(stderr, "cardrw-reader-sim: no pseudo-terminal available\n");
        return 1;
    }
    cardrw_peers::ReaderPeer reader(pty);
    reader.Start();
    printf("%s\n", pty.slave_path().c_str());
    fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    reader.Stop();
    return 0;
}
