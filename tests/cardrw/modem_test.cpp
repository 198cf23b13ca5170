// Modem dialogue: answering a call after the ring, waiting again when the modem does not
// connect, ending the wait when the line is gone, and hanging up.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "cardrw/cardrw.h"
#include "sim/cardrw_peers/cardrw_peers.h"
#include "tests/cardrw/reader_fixture.h"

namespace cardrw_test {
namespace {

using cardrw_peers::Bytes;

// Copies the characters of s into bytes, with no terminator.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

class CardrwModem : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty.Open());
        // 9600 baud, 8N1, with 100 ms reads.
        port = AsynOpen(pty.slave_path().c_str(), 9600, 8, 'N', 1, 0, 1);
        ASSERT_GE(port, 0);
    }
    void TearDown() override { CT_close(port); }
    cardrw_peers::Pty pty;
    cardrw_peers::ModemPeer modem{pty};
    int port = -1;
};

TEST_F(CardrwModem, AnswersAfterRingAndConnectCode) {
    auto peer = std::async(std::launch::async, [&] {
        // The modem sends OK and RING, takes the library's commands into received, and then
        // answers with the connect code "0".
        return modem.AnswerCall(B("OK\r\nRING\r\n"), B("\r\n0\r"));
    });
    EXPECT_EQ(WaitDial(port), 1);
    EXPECT_TRUE(peer.get());
    EXPECT_EQ(modem.received, B("ATH\rATA\r"));
}

TEST_F(CardrwModem, RingWithoutConnectionIsWaitedForAgain) {
    auto peer = std::async(std::launch::async, [&] {
        Bytes no_carrier = B("3\r\n");
        // Padding with '3' makes a 64-byte answer that never holds the connect code.
        no_carrier.resize(64, '3');  // sixty reads without the connect code
        if (!modem.AnswerCall(B("RING\r\n"), no_carrier)) return false;
        modem.received.clear();
        pty.Write(B("RING\r\n"));
        uint8_t b;
        std::string ata;
        while (ata.size() < 4 && pty.ReadByte(&b, 3000) == 1) ata.push_back(static_cast<char>(b));
        return ata == "ATA\r" && pty.Write(B("0"));
    });
    EXPECT_EQ(WaitDial(port), 1);
    EXPECT_TRUE(peer.get());
}

TEST_F(CardrwModem, GoneLineEndsTheWait) {
    // Closing the master side after 300 ms takes the line away while WaitDial waits, and WaitDial
    // must then return 0.
    std::thread closer([&] {
        usleep(300 * 1000);
        pty.CloseMaster();
    });
    EXPECT_EQ(WaitDial(port), 0);
    closer.join();
}

TEST_F(CardrwModem, HangUpSendsEscapeThenAth) {
    const long t0 = NowMs();
    EXPECT_NE(hungup(port), 0);
    const long ms = NowMs() - t0;
    // Hanging up takes at least 2.4 s before the escape and ATH appear on the line.
    EXPECT_GE(ms, 2400);
    EXPECT_EQ(pty.ReadSome(7, 200), B("+++ATH\r"));
}

}  // namespace
}  // namespace cardrw_test
