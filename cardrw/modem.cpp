// Modem dialogue on the host line: answering an incoming call and hanging up.
#include <time.h>

#include "cardrw/cardrw.h"

namespace {

constexpr int kAnswerReads = 60;
constexpr unsigned char kRingTail[] = {0x47, 0x0D, 0x0A};  // the end of "RING\r\n"
constexpr unsigned char kAnswered = 0x30;                  // the modem's answer after ATA

int SendText(int port, const char* text) {
    int ok = 1;
    for (const char* p = text; *p; ++p) ok = AsynWrite(port, static_cast<unsigned char>(*p));
    return ok;
}

void SleepMs(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

}  // namespace

// Waits for the ring, answers, and waits for the modem to report the connection; a ring
// without that report is waited for again. Only a failing port (a read error) ends the wait
// without a call: retrying a device that is gone would spin forever.
extern "C" CARDRW_EXPORT int WaitDial(int port) {
    SendText(port, "ATH\r");
    for (;;) {
        unsigned matched = 0;
        while (matched < sizeof kRingTail) {
            unsigned char b;
            int r = AsynRead(port, &b);
            if (r < 0) return 0;
            if (r == 1 && (b & 0x7F) == kRingTail[matched]) ++matched;
            else matched = 0;
        }
        SendText(port, "ATA\r");
        for (int i = 0; i < kAnswerReads; ++i) {
            unsigned char b;
            int r = AsynRead(port, &b);
            if (r < 0) return 0;
            if (r == 1 && b == kAnswered) return 1;
        }
    }
}

extern "C" CARDRW_EXPORT int hungup(int port) {
    SleepMs(1000);
    SendText(port, "+++");
    SleepMs(1500);
    return SendText(port, "ATH\r");
}
