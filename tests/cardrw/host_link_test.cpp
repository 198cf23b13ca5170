// Host link: frames in the four framing kinds, acknowledgements and retries on both sides,
// the handshakes, ISO 8583 reading by bitmap, and receive buffers bounded by their capacity.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "cardrw/cardrw.h"
#include "sim/cardrw_peers/cardrw_peers.h"

namespace cardrw_test {
namespace {

using cardrw_peers::Bytes;

// Control bytes of the framing: STX opens every frame and ETX ends its data, followed by the LRC
// byte, as the expected frame in KindZeroFrameCarriesFourDigitsAndLrc lays out.
constexpr uint8_t STX = 0x02, ETX = 0x03, ENQ = 0x05;

// Each test gets a fresh pseudo-terminal, with the host peer on the master side and the library's
// port on the slave side at 9600 baud, 8 data bits, no parity, 1 stop bit.
class CardrwLink : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty.Open());
        port = AsynOpen(pty.slave_path().c_str(), 9600, 8, 'N', 1, 0, 1);  // 100 ms reads
        ASSERT_GE(port, 0);
        // The host peer's waits are set to 1500 ms here, well above the port's 100 ms per-byte
        // read timeout.
        host.wait_ms = 1500;
    }
    void TearDown() override { CT_close(port); }

    // Copies the characters byte for byte, with no terminating NUL.
    static Bytes Ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

    cardrw_peers::Pty pty;
    // host is declared after pty, so pty is constructed first and is already there when the peer
    // takes it.
    cardrw_peers::HostPeer host{pty};
    // Stays -1 until SetUp opens the port, and TearDown closes whatever SetUp left here.
    int port = -1;
};

TEST_F(CardrwLink, KindZeroFrameCarriesFourDigitsAndLrc) {
    const Bytes data = {0x11, 0x22, 0x33, 0x44, 0x55};
    // The host runs on its own thread so it can answer while CommSend blocks on the port; an empty
    // Bytes stands for a failed receive.
    auto peer = std::async(std::launch::async, [&] {
        Bytes got;
        return host.ReceiveFrame(0, 0, &got) ? got : Bytes{};
    });
    EXPECT_EQ(CommSend(port, 5, data.data(), 0), 0);
    EXPECT_EQ(peer.get(), data);
    // The LRC XORs everything after STX up to and including ETX: the digits "0005" give 0x05, the
    // five data bytes give 0x11, and 0x05 ^ 0x11 ^ ETX = 0x17.
    uint8_t lrc = '0' ^ '0' ^ '0' ^ '5' ^ 0x11 ^ 0x22 ^ 0x33 ^ 0x44 ^ 0x55 ^ ETX;
    EXPECT_EQ(host.raw_frames.at(0),
              (Bytes{STX, '0', '0', '0', '5', 0x11, 0x22, 0x33, 0x44, 0x55, ETX, lrc}));
}

// ReceiveFrame's second argument is how many frames the host refuses before it accepts one: with
// 2, CommSend succeeds on its third frame; with 5, all five attempts are refused and CommSend
// gives 0xFE.
TEST_F(CardrwLink, SendRepeatsOnNakAndGivesUpAfterFiveAttempts) {
    const Bytes data = Ascii("HELLO");
    auto peer = std::async(std::launch::async, [&] {
        Bytes got;
        return host.ReceiveFrame(1, 2, &got);
    });
    EXPECT_EQ(CommSend(port, 5, data.data(), 1), 0);
    EXPECT_TRUE(peer.get());
    EXPECT_EQ(host.raw_frames.size(), 3u);

    // Clearing the recorded frames makes the second count start from zero.
    host.raw_frames.clear();
    auto refusing = std::async(std::launch::async, [&] {
        Bytes got;
        return host.ReceiveFrame(1, 5, &got);  // never acknowledges within the five attempts
    });
    EXPECT_EQ(CommSend(port, 5, data.data(), 1), 0xFE);
    EXPECT_FALSE(refusing.get());
    EXPECT_EQ(host.raw_frames.size(), 5u);
}

TEST_F(CardrwLink, KindThreeCarriesBinaryLengthAndLongKindsAreRefused) {
    Bytes data(300);
    // The values wrap modulo 256, so the 300 bytes cover every byte value at least once.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    auto peer = std::async(std::launch::async, [&] {
        Bytes got;
        return host.ReceiveFrame(3, 0, &got) ? got : Bytes{};
    });
    EXPECT_EQ(CommSend(port, 300, data.data(), 3), 0);
    EXPECT_EQ(peer.get(), data);
    // 300 is 0x012C, so the two length bytes right after STX are 0x01 then 0x2C, high byte first.
    EXPECT_EQ(host.raw_frames.at(0)[1], 0x01);
    EXPECT_EQ(host.raw_frames.at(0)[2], 0x2C);
    EXPECT_TRUE(host.lrc_good.at(0));

    Bytes big(10000, 'x');
    EXPECT_EQ(CommSend(port, 10000, big.data(), 0), 0xFE);  // four digits cannot say 10000
    uint8_t b;
    // A zero from ReadByte after 200 ms of silence shows the refused frame never reached the line.
    EXPECT_EQ(pty.ReadByte(&b, 200), 0);                    // nothing went out
}

// CommSendC takes hex text: the six characters become the three bytes 0x01, 0xAB, 0x7F, lower and
// upper case alike, and the caller's text must come back unchanged.
TEST_F(CardrwLink, HexSendLeavesTheTextAlone) {
    char hex[] = "01ab7F";
    auto peer = std::async(std::launch::async, [&] {
        Bytes got;
        return host.ReceiveFrame(1, 0, &got) ? got : Bytes{};
    });
    EXPECT_EQ(CommSendC(port, 6, hex, 1), 0);
    EXPECT_EQ(peer.get(), (Bytes{0x01, 0xAB, 0x7F}));
    EXPECT_STREQ(hex, "01ab7F");
}

TEST_F(CardrwLink, KindOneReceiveStoresBytesUpToEtxAndNaksBadLrc) {
    const Bytes data = Ascii("0123456789");
    // SendFrame's fourth argument damages the LRC of that many frames, and the value it returns
    // counts the NAKs it received.
    auto peer = std::async(std::launch::async, [&] { return host.SendFrame(1, data, false, 2); });
    unsigned char buf[64];
    // len goes in as the buffer's capacity and comes back as the number of bytes stored.
    int len = sizeof buf;
    EXPECT_EQ(CommRece(port, &len, buf, 1), 0);
    EXPECT_EQ(peer.get(), 2);  // two NAKs, one per damaged frame
    EXPECT_EQ(Bytes(buf, buf + len), data);
}

TEST_F(CardrwLink, FiveBadFramesFailTheReceive) {
    // 99 damaged frames is more than the receiver tries: it gives up with 0xFD, and the peer,
    // never acknowledged, returns -1.
    auto peer = std::async(std::launch::async, [&] { return host.SendFrame(1, Ascii("X"), false, 99); });
    unsigned char buf[16];
    int len = sizeof buf;
    EXPECT_EQ(CommRece(port, &len, buf, 1), 0xFD);
    EXPECT_EQ(len, 16);  // left alone
    EXPECT_EQ(peer.get(), -1);
}

// The 0x80 bit in the kind makes CommRece poll with ENQ; the first exchange has the peer answer
// that ENQ with the frame's STX directly, the second (kind 3) uses the peer's ordinary answer, and
// both deliver the data.
TEST_F(CardrwLink, PollingReceiverTakesStxAsAnswerToEnq) {
    const Bytes data = Ascii("POLL");
    auto peer = std::async(std::launch::async, [&] {
        return host.SendFrame(0, data, true, 0, /*stx_answers_enq=*/true);
    });
    unsigned char buf[16];
    int len = sizeof buf;
    EXPECT_EQ(CommRece(port, &len, buf, 0x80 | 0), 0);
    EXPECT_EQ(peer.get(), 0);
    EXPECT_EQ(Bytes(buf, buf + len), data);

    auto acking = std::async(std::launch::async, [&] { return host.SendFrame(3, data, true); });
    len = sizeof buf;
    EXPECT_EQ(CommRece(port, &len, buf, 0x80 | 3), 0);
    EXPECT_EQ(acking.get(), 0);
    EXPECT_EQ(Bytes(buf, buf + len), data);
}

TEST_F(CardrwLink, NoHandshakeWithinThirtyNineRounds) {
    // 45 queued bytes that are not ENQ, more than the thirty-nine rounds, so the handshake can
    // only fail with 0xFF.
    ASSERT_TRUE(pty.Write(Bytes(45, 'z')));  // anything but ENQ
    unsigned char buf[16];
    int len = sizeof buf;
    EXPECT_EQ(CommRece(port, &len, buf, 1), 0xFF);
    uint8_t b;
    int left = 0;
    while (pty.ReadByte(&b, 50) == 1) ++left;
    EXPECT_EQ(left, 0);  // the waiting side never answered
}

// ISO 8583 data: message type, bitmap(s), then the fields whose bits are set.
Bytes Iso(const std::string& type, const Bytes& bitmaps, const std::string& fields) {
    // The pieces are joined with no separators, so the receiver can find the message's end only
    // through the bitmap and the field lengths.
    Bytes m(type.begin(), type.end());
    m.insert(m.end(), bitmaps.begin(), bitmaps.end());
    m.insert(m.end(), fields.begin(), fields.end());
    return m;
}

struct IsoCase {
    const char* name;
    Bytes message;
};

class CardrwLinkIso : public CardrwLink, public ::testing::WithParamInterface<IsoCase> {};

TEST_P(CardrwLinkIso, ReadsFieldsByBitmapAndLengthTable) {
    const Bytes& msg = GetParam().message;
    auto peer = std::async(std::launch::async, [&] { return host.SendFrame(2, msg, false); });
    // CommRece also gets exactly this capacity in len, so reading even one byte past the message
    // would fail the call.
    std::vector<unsigned char> buf(msg.size());  // exactly the message: an over-read would fail
    int len = static_cast<int>(buf.size());
    EXPECT_EQ(CommRece(port, &len, buf.data(), 2), 0);
    EXPECT_EQ(peer.get(), 0);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), msg);
}

// In the primary case, bitmap byte 0x20 marks bit 3 in the first byte and bit 11 in the second, so
// the twelve field characters split into 6 for bit 3 and 6 for bit 11.
INSTANTIATE_TEST_SUITE_P(
    CardrwMessages, CardrwLinkIso,
    ::testing::Values(
        // bits 3 and 11: 4 + 8 + 6 + 6 bytes
        IsoCase{"primary", Iso("0200", {0x20, 0x20, 0, 0, 0, 0, 0, 0}, "000000123456")},
        // bit 1 (secondary bitmap), bit 2 (LL), bit 36 (LLL), bits 70 (3), 102 (LL), 128 (8)
        IsoCase{"secondary",
                Iso("0800",
                    {0xC0, 0, 0, 0, 0x10, 0, 0, 0, 0x04, 0, 0, 0, 0, 0x04, 0, 0x01},
                    "166222000011112222" "012ABCDEFGHIJKL" "301" "05ACCT1" "MACBYTES")},
        // variable fields of length zero
        IsoCase{"empty variable", Iso("0210", {0x40, 0, 0, 0, 0, 0, 0, 0}, "00")}),
    [](const ::testing::TestParamInfo<IsoCase>& info) {
        // Test names may not contain spaces, so "empty variable" becomes "empty_variable".
        std::string n = info.param.name;
        for (char& c : n)
            if (c == ' ') c = '_';
        return n;
    });

TEST_F(CardrwLink, FrameLongerThanTheBufferFailsWithoutOverrun) {
    auto peer = std::async(std::launch::async, [&] { return host.SendFrame(0, Bytes(100, 'q'), false); });
    std::vector<unsigned char> buf(50);
    int len = static_cast<int>(buf.size());
    // The kind 0 frame announces 100 bytes but the buffer holds 50: the receive fails with 0xFD
    // and leaves len as it was.
    EXPECT_EQ(CommRece(port, &len, buf.data(), 0), 0xFD);
    EXPECT_EQ(len, 50);
    // Waits for the peer to finish before the port is cleared and the second case begins.
    peer.get();

    AsynClear(port);
    // The same overlong data as a kind 1 frame, which the receiver reads up to ETX, must fail the
    // same way.
    auto etx_peer = std::async(std::launch::async, [&] { return host.SendFrame(1, Bytes(100, 'q'), false); });
    len = static_cast<int>(buf.size());
    EXPECT_EQ(CommRece(port, &len, buf.data(), 1), 0xFD);
    etx_peer.get();
}

// A caller that gives no capacity (len 0 on entry, as when *len is only where the
// length goes back) still receives the frame.
TEST_F(CardrwLink, NoCapacityGivenReceivesTheFrame) {
    for (int kind : {0, 1, 3}) {
        const Bytes data = Ascii("NO ROOM GIVEN");
        auto peer = std::async(std::launch::async, [&] { return host.SendFrame(kind, data, false); });
        // 70000 bytes is more than any length a four-digit count (9999) or a two-byte binary
        // length (65535) can announce.
        std::vector<unsigned char> buf(70000);
        int len = 0;
        EXPECT_EQ(CommRece(port, &len, buf.data(), kind), 0) << kind;
        EXPECT_EQ(peer.get(), 0) << kind;
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), data) << kind;
    }
}

TEST_F(CardrwLink, HexReceiveDoublesTheLength) {
    auto peer = std::async(std::launch::async, [&] { return host.SendFrame(1, {0xDE, 0xAD, 0x01}, false); });
    char buf[7];
    int len = sizeof buf;  // room for exactly three bytes as hex plus NUL
    EXPECT_EQ(CommReceC(port, &len, buf, 1), 0);
    EXPECT_EQ(peer.get(), 0);
    // len comes back as the count of hex characters, two per byte, not counting the NUL.
    EXPECT_EQ(len, 6);
    EXPECT_STREQ(buf, "DEAD01");
}

}  // namespace
}  // namespace cardrw_test
