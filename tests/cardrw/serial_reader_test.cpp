// Serial port, reader block exchange (repeat, damaged LRC, lost replies, resynchronisation),
// the block sequence byte, reader commands, status words and their texts, hex conversions.
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/cardrw/reader_fixture.h"

namespace cardrw_test {
namespace {

// ---- Serial port ----

TEST(CardrwSerial, OpenAppliesLineSettingsAndReadTimeout) {
    cardrw_peers::Pty pty;
    ASSERT_TRUE(pty.Open());
    // Each case gives the flags c_cflag must have set and those it must have cleared; 'O' with 2
    // stop bits and 7 data bits needs PARODD, CSTOPB and CS7 all set.
    struct Case {
        char parity;
        int stop, data;
        tcflag_t want_set, want_clear;
    } cases[] = {
        {'E', 1, 8, CS8, PARODD | CSTOPB},
        {'O', 2, 7, PARODD | CSTOPB | CS7, 0},
        {'N', 1, 8, CS8, PARODD | CSTOPB},
    };
    for (const Case& c : cases) {
        // Every case opens the same slave path again at 19200 baud, with 3 as the read timeout in
        // tenths of a second.
        int port = AsynOpen(pty.slave_path().c_str(), 19200, c.data, c.parity, c.stop, 0, 3);
        ASSERT_GE(port, 0) << c.parity;
        struct termios tio;
        ASSERT_EQ(tcgetattr(port, &tio), 0);
        EXPECT_EQ(tio.c_cflag & c.want_set, c.want_set) << c.parity;
        EXPECT_EQ(tio.c_cflag & c.want_clear, 0u) << c.parity;
        // A pseudo-terminal drops PARENB itself; parity checking shows in INPCK.
        EXPECT_EQ((tio.c_iflag & INPCK) != 0, c.parity != 'N');
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
        EXPECT_EQ(tio.c_cc[VMIN], 0);
        EXPECT_EQ(tio.c_cc[VTIME], 3);  // 3 x 100 ms per byte
        EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B19200));
        // CT_close returns 1 on success, so each case closes its port before the next opens.
        EXPECT_EQ(CT_close(port), 1);
    }
}

TEST(CardrwSerial, OpenFailsForBadDevicesAndSettings) {
    cardrw_peers::Pty pty;
    ASSERT_TRUE(pty.Open());
    // Each refusal returns -1: a path that does not exist, an unsupported speed of 12345, 9 data
    // bits, and a regular file.
    EXPECT_EQ(AsynOpen("/nonexistent/ttyX", 9600, 8, 'E', 1, 0, 10), -1);
    EXPECT_EQ(AsynOpen(pty.slave_path().c_str(), 12345, 8, 'E', 1, 0, 10), -1);
    EXPECT_EQ(AsynOpen(pty.slave_path().c_str(), 9600, 9, 'E', 1, 0, 10), -1);
    // mkdtemp fills in the XXXXXX, so each run gets its own directory, which the test removes at
    // the end.
    char dir[] = "/tmp/cardrw-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/plain";
    int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(AsynOpen(file.c_str(), 9600, 8, 'E', 1, 0, 10), -1);  // not a terminal
    unlink(file.c_str());
    rmdir(dir);
}

TEST(CardrwSerial, ReadReturnsByteThenTimesOut) {
    cardrw_peers::Pty pty;
    ASSERT_TRUE(pty.Open());
    int port = AsynOpen(pty.slave_path().c_str(), 9600, 8, 'E', 1, 0, 1);
    ASSERT_GE(port, 0);
    ASSERT_TRUE(pty.Write({0xA5}));
    unsigned char b = 0;
    EXPECT_EQ(AsynRead(port, &b), 1);
    EXPECT_EQ(b, 0xA5);
    const long t0 = NowMs();
    // With no byte waiting, AsynRead returns 0 after the 100 ms timeout; the 80 to 1000 ms window
    // leaves room for scheduling.
    EXPECT_EQ(AsynRead(port, &b), 0);
    const long ms = NowMs() - t0;
    EXPECT_GE(ms, 80);
    EXPECT_LT(ms, 1000);
    // AsynWrite returns non-zero once the byte is written, and the master side must then read it
    // back.
    EXPECT_NE(AsynWrite(port, 0x5A), 0);
    uint8_t got = 0;
    EXPECT_EQ(pty.ReadByte(&got, 500), 1);
    EXPECT_EQ(got, 0x5A);
    CT_close(port);
}

// ---- Block exchange ----

using CardrwBlock = ReaderFixture;

TEST_F(CardrwBlock, ExchangeSendsFrameWithLrcAndReturnsReply) {
    // These are the same bytes ICC_select_file(0x0015) sends, as HexCommandRoundTrip shows.
    const unsigned char inf[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x15};
    unsigned char rnad = 0, rpcb = 0xFF, rinf[254];
    int rlen = -1;
    // NAD 0 and PCB 0 are passed explicitly, and rlen comes back as the number of reply bytes,
    // here four, the status word included.
    ASSERT_EQ(CT_data(port, 0x00, 0x00, sizeof inf, inf, &rnad, &rpcb, &rlen, rinf), 0);
    EXPECT_EQ(rlen, 4);
    EXPECT_EQ(Bytes(rinf, rinf + 4), (Bytes{0x6F, 0x00, 0x90, 0x00}));
    auto got = reader.Received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].lrc_ok);
    EXPECT_EQ(got[0].inf, Bytes(inf, inf + sizeof inf));
}

TEST_F(CardrwBlock, ReaderRepeatRequestGetsTheSameBlockAgain) {
    // The reader asks for a repeat once, and the repeated block must carry the same PCB and INF,
    // so the sequence byte does not move.
    reader.QueueFault(ReaderFault::kAskRepeat);
    EXPECT_EQ(ICC_select_file(port, 0x0015), 0x9000);
    auto got = reader.Received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].pcb, got[1].pcb);
    EXPECT_EQ(got[0].inf, got[1].inf);
}

// Our repeat request after a lost reply, answered by the reader's own repeat
// request: the block is sent once more and its reply counts.
TEST_F(CardrwBlock, RepeatRequestAnsweredWithARepeatRequestGetsOneResend) {
    // The faults are used in the order queued: the first reply is lost, then the library's repeat
    // request is answered with the reader's own repeat request.
    reader.QueueFault(ReaderFault::kSilent);
    reader.QueueFault(ReaderFault::kAskRepeat);
    EXPECT_EQ(ICC_select_file(port, 0x0015), 0x9000);
    auto got = reader.Received();  // the block, our repeat request, the block again
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].pcb, 0x81);
    EXPECT_EQ(got[2].pcb, got[0].pcb);
    EXPECT_EQ(got[2].inf, got[0].inf);
}

TEST_F(CardrwBlock, DamagedReplyIsFetchedAgainWithRepeatRequest) {
    ASSERT_EQ(ICC_select_file(port, 0x0015), 0x9000);
    reader.ClearReceived();
    reader.QueueFault(ReaderFault::kDamageLrc);
    unsigned char buf[254];
    EXPECT_EQ(ICC_read_binary(port, 0x00, 0x04, 4, buf), 0x9000);
    EXPECT_EQ(buf[0], static_cast<unsigned char>(4 * 7 + 3));
    auto got = reader.Received();
    ASSERT_EQ(got.size(), 2u);
    // The repeat request goes out as NAD 0x12, PCB 0x81, with no INF bytes.
    EXPECT_EQ(got[1].nad, 0x12);
    EXPECT_EQ(got[1].pcb, 0x81);
    EXPECT_TRUE(got[1].inf.empty());
}

TEST_F(CardrwBlock, LostReplyIsRecoveredAndTwoLostRepliesFail) {
    reader.QueueFault(ReaderFault::kSilent);
    EXPECT_EQ(ICC_select_file(port, 0x0015), 0x9000);
    reader.QueueFault(ReaderFault::kSilent);
    reader.QueueFault(ReaderFault::kSilent);
    unsigned char buf[254];
    // One lost reply is recovered, but two in a row end the command with 0xFFFF.
    EXPECT_EQ(ICC_read_binary(port, 0, 0, 8, buf), 0xFFFF);
    EXPECT_STREQ(ICC_message(0xFFFF), "Communication error");
}

// Reader commands (first INF byte 0x80), failed card commands and ICC_reset leave the next PCB at
// 0x00, while each successful card command flips it between 0x00 and 0x40.
TEST_F(CardrwBlock, SequenceByteAlternatesOnlyOnSuccessfulCardCommands) {
    unsigned char buf[254];
    int n;
    EXPECT_EQ(ICC_select_file(port, 0x0015), 0x9000);   // PCB 0x00
    EXPECT_EQ(ICC_read_binary(port, 0, 0, 2, buf), 0x9000);  // PCB 0x40
    EXPECT_EQ(CT_version(port, &n, buf), 0x9000);        // 0x00, unchanged
    EXPECT_EQ(CT_config(port, 0x33), 0x9000);            // 0x00, unchanged
    reader.QueueFault(ReaderFault::kSilent);
    reader.QueueFault(ReaderFault::kSilent);
    EXPECT_EQ(ICC_select_file(port, 0x0015), 0xFFFF);    // 0x00, fails: unchanged
    EXPECT_EQ(ICC_select_file(port, 0x0015), 0x9000);    // 0x00 again
    EXPECT_EQ(ICC_select_file(port, 0x0015), 0x9000);    // 0x40
    EXPECT_EQ(ICC_reset(port, &n, buf), 0x9000);         // 0x00, then resets to 0x00
    EXPECT_EQ(ICC_select_file(port, 0x0015), 0x9000);    // 0x00
    std::vector<uint8_t> pcbs;
    // Repeat requests (PCB 0x81) are dropped so only the information blocks are compared, one per
    // command, nine in all.
    for (const Block& b : reader.Received())
        if (b.pcb != 0x81) pcbs.push_back(b.pcb);
    EXPECT_EQ(pcbs, (std::vector<uint8_t>{0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00}));
    auto infs = SentInfs();
    ASSERT_EQ(infs.size(), 9u);
    // CT_config's INF ends with the value passed, 0x33, and CT_version's INF is 0x80 0x19 0x00
    // 0x00 0x00.
    EXPECT_EQ(infs[3], (Bytes{0x80, 0x17, 0x01, 0x01, 0x09, 0x00, 0x33}));
    EXPECT_EQ(infs[2], (Bytes{0x80, 0x19, 0x00, 0x00, 0x00}));
    EXPECT_EQ(infs[7], (Bytes{0x20, 0x12, 0x01, 0x01, 0x00}));
}

TEST_F(CardrwBlock, ResetChecksTheResynchronisationNad) {
    // The resynchronisation block goes out with NAD 0x12 and PCB 0xC0; when the reader answers
    // with the wrong NAD, CT_reset gives 0xFFFF.
    EXPECT_EQ(CT_reset(port), 0x9000);
    auto got = reader.Received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].nad, 0x12);
    EXPECT_EQ(got[0].pcb, 0xC0);
    reader.QueueFault(ReaderFault::kWrongNad);
    EXPECT_EQ(CT_reset(port), 0xFFFF);
}

TEST_F(CardrwBlock, ResetReturnsAtrAsBytesAndHex) {
    int n = 0;
    unsigned char atr[254];
    EXPECT_EQ(ICC_reset(port, &n, atr), 0x9000);
    EXPECT_EQ(Bytes(atr, atr + n), reader.atr);
    // 509 is 2 × 254 + 1: room for the longest reply as hex plus the NUL.
    char hex[509];
    EXPECT_EQ(ICC_resetC(port, &n, hex), 0x9000);
    // n counts hex characters, eight for the four ATR bytes.
    EXPECT_EQ(n, 8);
    EXPECT_STREQ(hex, "3B021450");
    EXPECT_EQ(CT_version(port, &n, atr), 0x9000);
    EXPECT_EQ(Bytes(atr, atr + n), reader.version);
}

// A reply of exactly a status word, and replies whose SW2 has its top bit set, come back as
// the unsigned 16-bit value from every function, the reader commands included.
TEST_F(CardrwBlock, StatusWordsAreUnsignedEverywhere) {
    unsigned char buf[254];
    int n = -1;
    reader.QueueFault(ReaderFault::kForcedReply, {0x6A, 0x82});
    // A reply of only the status word leaves n at zero data bytes.
    EXPECT_EQ(ICC_tsi_api(port, 4, (const unsigned char*)"\x00\xB0\x00\x00", &n, buf), 0x6A82);
    EXPECT_EQ(n, 0);
    EXPECT_STREQ(ICC_message(0x6A82), "File not found");

    using Call = int (*)(int, unsigned char*);
    // The lambdas capture nothing, so each converts to a plain function pointer of type Call.
    const Call calls[] = {
        [](int p, unsigned char* b) { int k; return ICC_reset(p, &k, b); },
        [](int p, unsigned char* b) { int k; return CT_version(p, &k, b); },
        [](int p, unsigned char* b) { return ICC_read_binary(p, 0, 0, 4, b); },
        [](int p, unsigned char* b) { return ICC_get_challenge(p, 4, b); },
        [](int p, unsigned char*) { return ICC_select_file(p, 0x3F00); },
        [](int p, unsigned char* b) { return ICC_read_bin(p, 0, 4, b); },
    };
    for (Call call : calls) {
        // One data byte, then the status word 0x62 0x81, whose SW2 has its top bit set; every call
        // must return 0x6281 and not a negative number.
        reader.QueueFault(ReaderFault::kForcedReply, {0x01, 0x62, 0x81});
        EXPECT_EQ(call(port, buf), 0x6281);
    }
    reader.QueueFault(ReaderFault::kForcedReply, {0x62, 0x81, 0x90, 0x00});
    EXPECT_EQ(CT_config(port, 1), 0x6281);  // the first two reply bytes
}

TEST_F(CardrwBlock, ReplyWithoutStatusWordGivesItsPcb) {
    unsigned char buf[254];
    EXPECT_EQ(ICC_select_file(port, 0x0015), 0x9000);  // next PCB is 0x40
    reader.QueueFault(ReaderFault::kForcedReply, {0x90});
    // A one-byte reply has no status word, so the call returns the PCB it used, 0x40.
    EXPECT_EQ(ICC_read_binary(port, 0, 0, 1, buf), 0x40);
    EXPECT_STREQ(ICC_message(0x40), "pcb error");
}

TEST_F(CardrwBlock, NadAndClassSettingsReachTheCommands) {
    // Each setter returns the value it has just set.
    EXPECT_EQ(ICC_set_NAD(0x05), 0x05);
    EXPECT_EQ(ICC_set_CLA(0xA0), 0xA0);
    EXPECT_EQ(ICC_select_file(port, 0x0015), 0x9000);
    auto got = reader.Received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].nad, 0x05);
    EXPECT_EQ(got[0].inf[0], 0xA0);
}

TEST_F(CardrwBlock, HexCommandRoundTrip) {
    char reply[505];
    int n = -1;
    // The hex command text becomes seven INF bytes, and the four reply bytes come back as the hex
    // text "6F00", with n counting the bytes.
    EXPECT_EQ(ICC_tsi_apiC(port, 0, "00a40000020015", &n, reply), 0x9000);
    EXPECT_EQ(n, 4);
    EXPECT_STREQ(reply, "6F00");
    EXPECT_EQ(SentInfs().at(0), (Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x15}));
    // 510 hex characters make 255 bytes, which ICC_tsi_apiC refuses with 0x8000, the code whose
    // text is "tsi_api error".
    std::string long_hex(2 * 255, '0');
    EXPECT_EQ(ICC_tsi_apiC(port, 0, long_hex.c_str(), &n, reply), 0x8000);
}

// ---- Status texts and hex conversions ----

struct StatusCase {
    int sw;
    const char* text;
};

class CardrwStatusText : public ::testing::TestWithParam<StatusCase> {};

// Each case checks one status word's text, including the values outside the table, which must give
// "unknow code".
TEST_P(CardrwStatusText, MatchesTable) { EXPECT_STREQ(ICC_message(GetParam().sw), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    CardrwTable, CardrwStatusText,
    ::testing::Values(
        StatusCase{0x0000, "pcb error"}, StatusCase{0x00FF, "pcb error"},
        StatusCase{0x6200, "No card"}, StatusCase{0x6281, "Reading error/data error"},
        StatusCase{0x6282, "End of file"}, StatusCase{0x6300, "Error in PIN check"},
        StatusCase{0x6400, "Reset not successful"}, StatusCase{0x6500, "EDC or write error"},
        StatusCase{0x6581, "Update not successful"}, StatusCase{0x6700, "Wrong length"},
        StatusCase{0x6900, "Wrong state"}, StatusCase{0x6981, "Wrong file type PUK point"},
        StatusCase{0x6982, "No file selected"}, StatusCase{0x6983, "No retry possible"},
        StatusCase{0x6985, "File exists or wrong PIN"},
        StatusCase{0x6A00, "Wrong P1/P2 or file not find"},
        StatusCase{0x6A80, "Wrong parameters command"}, StatusCase{0x6A81, "Wrong value for P2"},
        StatusCase{0x6A82, "File not found"}, StatusCase{0x6A84, "No enough memory in file"},
        StatusCase{0x6A86, "Wrong parameters"}, StatusCase{0x6B00, "Wrong offset"},
        StatusCase{0x6D00, "Invalid instruction code"}, StatusCase{0x6E00, "Invalid Class Byte"},
        StatusCase{0x6FF0, "System error"}, StatusCase{0x8000, "tsi_api error"},
        StatusCase{0x9000, "OK"}, StatusCase{0xFFFF, "Communication error"},
        StatusCase{-1, "Communication error"}, StatusCase{0x0100, "unknow code"},
        StatusCase{0x6A83, "unknow code"}, StatusCase{0x9001, "unknow code"}));

TEST(CardrwHex, ConvertsBothWays) {
    unsigned char bin[8] = {0};
    // Seven characters give three full pairs; the odd '9' is ignored, so bin[3] keeps its zero
    // from the initializer.
    CHexToBin(bin, "0aFf7B9", 7);  // the odd last character is ignored
    EXPECT_EQ(Bytes(bin, bin + 4), (Bytes{0x0A, 0xFF, 0x7B, 0x00}));
    char hex[9];
    const unsigned char src[] = {0x00, 0x9F, 0xA5, 0x10};
    // Output is in upper case and NUL-terminated, and a length of zero gives the empty string.
    EXPECT_STREQ(BinToCHex(hex, src, 4), "009FA510");
    EXPECT_STREQ(BinToCHex(hex, src, 0), "");
}

}  // namespace
}  // namespace cardrw_test
