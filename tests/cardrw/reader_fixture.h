// Test fixture: a simulated reader with its card on a pseudo-terminal, the library's port
// open on the other side with 200 ms reads, the card reset and the settings at defaults.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include "cardrw/cardrw.h"
#include "sim/cardrw_peers/cardrw_peers.h"

namespace cardrw_test {

using cardrw_peers::Block;
using cardrw_peers::Bytes;
using cardrw_peers::ReaderFault;

// Monotonic milliseconds (<chrono> does not build with the GBK execution charset).
inline long NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

class ReaderFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty.Open());
        reader.Start();
        port = AsynOpen(pty.slave_path().c_str(), 9600, 8, 'E', 1, 0, 2);
        ASSERT_GE(port, 0);
        ICC_set_NAD(0x00);
        ICC_set_CLA(0x00);
        int n = 0;
        unsigned char atr[254];
        ASSERT_EQ(ICC_reset(port, &n, atr), 0x9000);  // sequence byte back to 0x00
        reader.ClearReceived();
    }
    void TearDown() override {
        if (port >= 0) CT_close(port);
        reader.Stop();
    }
    // The INF bytes of every information block the reader received, oldest first.
    std::vector<Bytes> SentInfs() {
        std::vector<Bytes> out;
        for (const Block& b : reader.Received())
            if (b.pcb == 0x00 || b.pcb == 0x40) out.push_back(b.inf);
        return out;
    }

    cardrw_peers::Pty pty;
    cardrw_peers::ReaderPeer reader{pty};
    int port = -1;
};

}  // namespace cardrw_test
