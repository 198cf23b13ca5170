// Card commands: the bytes each one sends, argument limits, and the chunked transfers
// (offsets, chunk sizes, buffer strides, stopping at the first error, bounded replies).
#include <functional>

#include "tests/cardrw/reader_fixture.h"

namespace cardrw_test {
namespace {

using CardrwCard = ReaderFixture;

struct CommandCase {
    const char* name;
    std::function<int(int port)> call;
    Bytes sent;
};

// The three reply buffers are static because the case lambdas capture nothing and so can only
// reach locals with static storage.
TEST_F(CardrwCard, EachCommandSendsItsBytes) {
    static unsigned char buf[254];
    static unsigned char eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    static const unsigned char data3[3] = {0xD1, 0xD2, 0xD3};
    // The class byte set here persists across calls. Fixing it at 0x00 makes the plain commands
    // start with 0x00, while the _s, _p, send_key and erase_bit cases still expect 0x20 or 0x80.
    ICC_set_CLA(0x00);
    // Each expected INF is the header followed by any data and length byte. For example, select
    // puts Lc 2 and then the file id 0x00 0x15, internal_auth ends with Le 8 after its eight data
    // bytes, and erase_bit splits 0x1234 into P1 0x12 and P2 0x34 with a zero length.
    const CommandCase cases[] = {
        {"select", [](int p) { return ICC_select_file(p, 0x0015); },
         {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x15}},
        {"read_binary", [](int p) { return ICC_read_binary(p, 0x00, 0x10, 4, buf); },
         {0x00, 0xB0, 0x00, 0x10, 0x04}},
        {"write_binary", [](int p) { return ICC_write_binary(p, 0x00, 0x10, 3, data3); },
         {0x00, 0xD0, 0x00, 0x10, 0x03, 0xD1, 0xD2, 0xD3}},
        {"read_binary_s", [](int p) { return ICC_read_binary_s(p, 0x01, 0x02, 3, buf); },
         {0x20, 0xB0, 0x01, 0x02, 0x03}},
        {"write_binary_s", [](int p) { return ICC_write_binary_s(p, 0x00, 0x01, 3, data3); },
         {0x20, 0xD0, 0x00, 0x01, 0x03, 0xD1, 0xD2, 0xD3}},
        {"read_binary_p", [](int p) { return ICC_read_binary_p(p, 0x00, 0x02, 3, buf); },
         {0x80, 0xB0, 0x00, 0x02, 0x03}},
        {"write_binary_p", [](int p) { return ICC_write_binary_p(p, 0x00, 0x03, 3, data3); },
         {0x80, 0xD0, 0x00, 0x03, 0x03, 0xD1, 0xD2, 0xD3}},
        {"internal_auth", [](int p) { return ICC_internal_auth(p, 0x02, eight, 8, buf); },
         {0x00, 0x88, 0x00, 0x02, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x08}},
        {"get_challenge", [](int p) { return ICC_get_challenge(p, 8, buf); },
         {0x00, 0x84, 0x00, 0x00, 0x08}},
        {"verify", [](int p) { return ICC_verify(p, 4, (const unsigned char*)"1234"); },
         {0x00, 0x20, 0x00, 0x00, 0x04, '1', '2', '3', '4'}},
        {"send_key", [](int p) { return ICC_send_key(p, 3, data3); },
         {0x80, 0xF4, 0x01, 0x00, 0x03, 0xD1, 0xD2, 0xD3}},
        {"erase_bit", [](int p) { return ICC_erase_bit(p, 0x1234); },
         {0x80, 0xF8, 0x12, 0x34, 0x00}},
    };
    // The binary commands in the table address whatever file is selected, so 0x0015 must be
    // current before the loop.
    ASSERT_EQ(ICC_select_file(port, 0x0015), 0x9000);
    for (const CommandCase& c : cases) {
        // Clearing before each call leaves SentInfs holding only this command's exchange, which
        // must be exactly one INF.
        reader.ClearReceived();
        EXPECT_EQ(c.call(port), 0x9000) << c.name;
        auto infs = SentInfs();
        ASSERT_EQ(infs.size(), 1u) << c.name;
        EXPECT_EQ(infs[0], c.sent) << c.name;
    }
    // The send_key case is the only one whose data becomes the simulated card's last key.
    EXPECT_EQ(reader.card.last_key, (Bytes{0xD1, 0xD2, 0xD3}));
    // Records live in their own file.
    ASSERT_EQ(ICC_select_file(port, 0x0016), 0x9000);
    reader.ClearReceived();
    // A record is written and then read back with length 0; the read returns the three written
    // bytes and is the second INF sent after the clear.
    EXPECT_EQ(ICC_write_record(port, 3, 0x04, 3, data3), 0x9000);
    EXPECT_EQ(ICC_read_record(port, 3, 0x04, 0, buf), 0x9000);
    EXPECT_EQ(Bytes(buf, buf + 3), Bytes(data3, data3 + 3));
    EXPECT_EQ(SentInfs().at(1), (Bytes{0x00, 0xB2, 0x03, 0x04, 0x00}));
}

// The reply overwrites the challenge in place. The simulated card's answer changes only the first
// four bytes, so 5..8 and the 0xCC guard bytes remain.
TEST_F(CardrwCard, ExternalAuthWritesAtMostEightReplyBytes) {
    unsigned char data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 0xCC, 0xCC, 0xCC, 0xCC};
    EXPECT_EQ(ICC_external_auth(port, 0x01, data), 0x9000);
    EXPECT_EQ(SentInfs().at(0), (Bytes{0x00, 0x82, 0x00, 0x01, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(Bytes(data, data + 12), (Bytes{0xA1, 0xA2, 0xA3, 0xA4, 5, 6, 7, 8, 0xCC, 0xCC, 0xCC, 0xCC}));
    // A card that answers with more than eight bytes cannot write past them.
    Bytes big(42, 0x77);
    // The last two bytes of the forced reply form the status word 0x9000, leaving 40 data bytes of
    // 0x77.
    big[40] = 0x90;
    big[41] = 0x00;
    reader.QueueFault(ReaderFault::kForcedReply, big);
    EXPECT_EQ(ICC_external_auth(port, 0x01, data), 0x9000);
    EXPECT_EQ(Bytes(data, data + 12), (Bytes{0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0xCC, 0xCC, 0xCC, 0xCC}));
}

// Lc is 9: one PIN-length byte (4) plus both four-byte PINs, making 14 bytes with the five-byte
// header.
TEST_F(CardrwCard, ChangePinSendsLengthThenBothPins) {
    const unsigned char old_pin[] = {'1', '2', '3', '4'}, new_pin[] = {'9', '8', '7', '6'};
    EXPECT_EQ(ICC_change_pin(port, 4, old_pin, new_pin), 0x9000);
    Bytes sent = SentInfs().at(0);
    ASSERT_EQ(sent.size(), 14u);
    EXPECT_EQ(sent, (Bytes{0x00, 0x24, 0x00, 0x00, 9, 4, '1', '2', '3', '4', '9', '8', '7', '6'}));
    EXPECT_EQ(ICC_verify(port, 4, new_pin), 0x9000);
    EXPECT_EQ(ICC_verify(port, 4, old_pin), 0x6300);
    EXPECT_STREQ(ICC_message(0x6300), "Error in PIN check");
}

// Each call one past its limit returns 0x8000 and sends nothing, for example verify at 16 or
// write_binary at 250. The tsi_api length is refused both at 255 and at -1.
TEST_F(CardrwCard, OverLongArgumentsAreRefusedWithoutSending) {
    unsigned char big[300] = {0};
    int n;
    EXPECT_EQ(ICC_verify(port, 16, big), 0x8000);
    EXPECT_EQ(ICC_change_pin(port, 12, big, big), 0x8000);
    EXPECT_EQ(ICC_send_key(port, 28, big), 0x8000);
    EXPECT_EQ(ICC_write_binary_s(port, 0, 0, 36, big), 0x8000);
    EXPECT_EQ(ICC_write_binary_p(port, 0, 0, 36, big), 0x8000);
    EXPECT_EQ(ICC_write_binary(port, 0, 0, 250, big), 0x8000);
    EXPECT_EQ(ICC_tsi_api(port, 255, big, &n, big), 0x8000);
    EXPECT_EQ(ICC_tsi_api(port, -1, big, &n, big), 0x8000);
    EXPECT_TRUE(reader.Received().empty());
    EXPECT_EQ(ICC_verify(port, 15, big), 0x6300);  // the limits themselves still go out
}

// 70 bytes from 0x0120 go out as 32 at 0x0120, 32 at 0x0140 and the remaining 6 at 0x0160. P1 and
// P2 carry each chunk's offset as high and low bytes.
TEST_F(CardrwCard, ChunkedReadSplitsAtThirtyTwoFromTheOffset) {
    ASSERT_EQ(ICC_select_file(port, 0x0015), 0x9000);
    reader.ClearReceived();
    std::vector<unsigned char> buf(70);  // exactly the count: ASan sees any overrun
    EXPECT_EQ(ICC_read_bin(port, 0x0120, 70, buf.data()), 0x9000);
    auto infs = SentInfs();
    ASSERT_EQ(infs.size(), 3u);
    EXPECT_EQ(infs[0], (Bytes{0x00, 0xB0, 0x01, 0x20, 32}));
    EXPECT_EQ(infs[1], (Bytes{0x00, 0xB0, 0x01, 0x40, 32}));
    EXPECT_EQ(infs[2], (Bytes{0x00, 0xB0, 0x01, 0x60, 6}));
    const Bytes& file = reader.card.files[0x0015];
    EXPECT_EQ(Bytes(buf.begin(), buf.end()), Bytes(file.begin() + 0x120, file.begin() + 0x120 + 70));
}

// 40 bytes become a 32-byte chunk stored at buf[0] and an 8-byte chunk stored at buf[64]. The 0xEE
// fill in buf[32..63] shows that gap is never written.
TEST_F(CardrwCard, ProtectedChunkedReadStoresChunksTwiceTheChunkApart) {
    ASSERT_EQ(ICC_select_file(port, 0x0015), 0x9000);
    std::vector<unsigned char> buf(80, 0xEE);
    EXPECT_EQ(ICC_read_bin_p(port, 0x0000, 40, buf.data()), 0x9000);
    const Bytes& file = reader.card.files[0x0015];
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 32), Bytes(file.begin(), file.begin() + 32));
    EXPECT_EQ(Bytes(buf.begin() + 32, buf.begin() + 64), Bytes(32, 0xEE));
    EXPECT_EQ(Bytes(buf.begin() + 64, buf.begin() + 72), Bytes(file.begin() + 32, file.begin() + 40));
    EXPECT_EQ(SentInfs().back(), (Bytes{0x80, 0xB0, 0x00, 0x20, 8}));
}

// Writing 40 bytes at 0x0040 takes two commands, 32 bytes at 0x0040 and 8 at 0x0060. Only the
// first five bytes are compared because the data follows them. The protected kind has no matching
// reader here, so its null read is skipped.
TEST_F(CardrwCard, ChunkedTransfersOfEachKindUseTheirClass) {
    ASSERT_EQ(ICC_select_file(port, 0x0015), 0x9000);
    Bytes data(40);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xC0 + i);
    struct Kind {
        int (*write)(int, int, int, const unsigned char*);
        int (*read)(int, int, int, unsigned char*);
        uint8_t cla;
    } kinds[] = {{ICC_write_bin, ICC_read_bin, 0x00},
                 {ICC_write_bin_s, ICC_read_bin_s, 0x20},
                 {ICC_write_bit, ICC_read_bit, 0x10},
                 {ICC_write_bin_p, nullptr, 0x80}};
    for (const Kind& k : kinds) {
        reader.ClearReceived();
        EXPECT_EQ(k.write(port, 0x0040, 40, data.data()), 0x9000);
        auto infs = SentInfs();
        ASSERT_EQ(infs.size(), 2u);
        EXPECT_EQ(Bytes(infs[0].begin(), infs[0].begin() + 5), (Bytes{k.cla, 0xD0, 0x00, 0x40, 32}));
        EXPECT_EQ(Bytes(infs[1].begin(), infs[1].begin() + 5), (Bytes{k.cla, 0xD0, 0x00, 0x60, 8}));
        if (!k.read) continue;
        std::vector<unsigned char> back(40);
        EXPECT_EQ(k.read(port, 0x0040, 40, back.data()), 0x9000);
        EXPECT_EQ(Bytes(back.begin(), back.end()), data);
        // INFs 0 and 1 are the write, so index 2 is the first chunk of the read back.
        EXPECT_EQ(SentInfs().at(2).at(0), k.cla);
    }
}

// The first chunk at 0x01E0 succeeds and the second fails; its status comes back and exactly two
// commands were sent. A count of 0 or -5 is returned unchanged without any exchange.
TEST_F(CardrwCard, ChunkedTransferStopsAtFirstErrorAndCountsBelowOneSendNothing) {
    ASSERT_EQ(ICC_select_file(port, 0x0015), 0x9000);
    reader.ClearReceived();
    std::vector<unsigned char> buf(64);
    EXPECT_EQ(ICC_read_bin(port, 0x01E0, 64, buf.data()), 0x6B00);  // second chunk runs off the file
    EXPECT_EQ(SentInfs().size(), 2u);
    reader.ClearReceived();
    EXPECT_EQ(ICC_read_bin(port, 0, 0, buf.data()), 0);
    EXPECT_EQ(ICC_write_bin(port, 0, -5, buf.data()), -5);
    EXPECT_TRUE(reader.Received().empty());
}

TEST_F(CardrwCard, CardAnsweringMoreThanAskedCannotOverrunTheBuffer) {
    ASSERT_EQ(ICC_select_file(port, 0x0015), 0x9000);
    // The simulated card appends 50 bytes beyond each requested length, yet the 40-byte buffer
    // receives only the file's first 40 bytes.
    reader.card.extra_reply_bytes = 50;
    std::vector<unsigned char> buf(40);
    EXPECT_EQ(ICC_read_bin(port, 0, 40, buf.data()), 0x9000);
    const Bytes& file = reader.card.files[0x0015];
    EXPECT_EQ(Bytes(buf.begin(), buf.end()), Bytes(file.begin(), file.begin() + 40));
}

}  // namespace
}  // namespace cardrw_test
