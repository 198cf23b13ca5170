// Client wire protocol: channel cipher lengths and round trips over whole frames,
// refused ciphertexts, gateway replies and message-type classes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gateway/proto/wire.h"
#include "gateway/proto/fields.h"
#include "tests/support/tempdir.h"

namespace tarn {
namespace {

const unsigned char kKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// Builds a plain frame of n body bytes, with BodyLen and PlainLen both n; the byte at body offset
// i is the low byte of i*131. It is written in 64 KiB pieces, so a 5 MiB body never needs one
// large buffer.
void PlainFrame(FzxyBuf& f, uint32_t n, char flag = '7') {
    ASSERT_GT(f.SetSize(TXB_LEN + int64_t(n)), 0);
    TxbHeader h{n, flag, n, ""};
    ASSERT_TRUE(PutTxbHeader(f, h));
    std::string piece(1 << 16, 0);
    for (uint32_t off = 0; off < n; off += uint32_t(piece.size())) {
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = char((off + i) * 131);
        uint32_t k = std::min<uint32_t>(uint32_t(piece.size()), n - off);
        f.MemcpyToFzxy(TXB_LEN + off, piece.data(), k);
    }
}

std::string Body(FzxyBuf& f) {
    std::string s(size_t(f.GetSize() - TXB_LEN), 0);
    f.FzxyToMemcpy(s.data(), TXB_LEN, int64_t(s.size()));
    return s;
}

class WireTest : public ::testing::Test {
protected:
    void SetUp() override { SetFzxyDir(dir_.path() + "/"); }
    test::TempDir dir_;
};

TEST_F(WireTest, ChannelCipherLengthsAndRoundTrips) {
    // The expected lengths fit a rule where each chunk of up to 16384 bytes is padded to the next
    // multiple of 8, with a whole 8 added when it is already aligned: 100 gives 104 and 128 gives
    // 136. 16385 is 16392 for the first chunk plus 8 for the last byte, 16400. An enc of 0
    // compares only against ChannelLength.
    struct {
        uint32_t plain, enc;
    } cases[] = {{128, 136}, {100, 104}, {16384, 16392}, {16385, 16400}, {0, 0}, {5u << 20, 0}};
    for (auto c : cases) {
        FzxyBuf f;
        PlainFrame(f, c.plain);
        std::string plain = Body(f);
        ASSERT_EQ(ChannelEncrypt(f, kKey), 1) << c.plain;
        TxbHeader h;
        ASSERT_TRUE(GetTxbHeader(f, &h));
        if (c.enc) {
            EXPECT_EQ(h.BodyLen, c.enc) << c.plain;
        }
        EXPECT_EQ(uint64_t(h.BodyLen), ChannelLength(c.plain));
        EXPECT_EQ(h.PlainLen, c.plain);
        EXPECT_EQ(h.Flag, '7');  // carried unchanged
        EXPECT_STREQ(h.Filler, "        ");
        EXPECT_EQ(f.GetSize(), int64_t(TXB_LEN + h.BodyLen));
        ASSERT_EQ(ChannelDecrypt(f, kKey), 1) << c.plain;
        ASSERT_TRUE(GetTxbHeader(f, &h));
        EXPECT_EQ(h.BodyLen, c.plain);
        EXPECT_EQ(h.PlainLen, c.plain);
        EXPECT_TRUE(Body(f) == plain) << c.plain;
    }
    EXPECT_EQ(ChannelLength(0), 0u);  // no chunk, no pad block
}

TEST_F(WireTest, RefusedCiphertextLeavesTheFrameUnchanged) {
    FzxyBuf f;
    PlainFrame(f, 40000);
    ASSERT_EQ(ChannelEncrypt(f, kKey), 1);
    std::string enc = Body(f);
    unsigned char other[16] = {1};
    EXPECT_EQ(ChannelDecrypt(f, other), 0);  // the padding check fails under another key
    EXPECT_TRUE(Body(f) == enc);
    // Lengths that cannot belong together are refused before any work.
    TxbHeader h;
    GetTxbHeader(f, &h);
    // With PlainLen raised by 1000, the header's two lengths no longer relate as ChannelLength
    // ties them.
    h.PlainLen += 1000;
    PutTxbHeader(f, h);
    EXPECT_EQ(ChannelDecrypt(f, kKey), 0);
}

TEST_F(WireTest, GatewayRepliesAndTextCuts) {
    ReqHead req{};
    snprintf(req.TransId, sizeof req.TransId, "T000000000000042");
    snprintf(req.ClientTransId, sizeof req.ClientTransId, "C000000001");
    snprintf(req.ServiceDomain, sizeof req.ServiceDomain, "GATE_MANAGER    ");
    snprintf(req.ServiceName, sizeof req.ServiceName, "PIN_SERVICE     ");
    snprintf(req.ServiceType, sizeof req.ServiceType, "00");
    // Each case pairs a note text with the 52 bytes expected at body offset 76. 52 bytes fit as
    // they are; 53 are cut to 48, the ellipsis and a space; the double-byte text is 25 bytes,
    // padded with 27 spaces.
    struct {
        std::string text, note;
    } cases[] = {{std::string(52, 'a'), std::string(52, 'a')},
                 {std::string(53, 'b'), std::string(48, 'b') + "..." + std::string(1, ' ')},
                 {"只有网关管理员才有此权限!", std::string("只有网关管理员才有此权限!") + std::string(27, ' ')}};
    for (auto& c : cases) {
        FzxyBuf out;
        ASSERT_EQ(BuildGateReply(out, "E7", &req, "E001", c.text.c_str()), 1);
        // 145 is the 128-byte reply body plus a 17-byte header.
        ASSERT_EQ(out.GetSize(), 145);
        TxbHeader h;
        GetTxbHeader(out, &h);
        EXPECT_EQ(h.BodyLen, 128u);
        EXPECT_EQ(h.PlainLen, 128u);
        EXPECT_EQ(h.Flag, 0x00);
        std::string body = Body(out);
        // The body layout checked below is: type at 0, TransId at 2–17, ClientTransId at 18–27,
        // reply code at 62–65, zeros at 66–75 and the note at 76–127; bytes 28–61 are not checked.
        EXPECT_EQ(body.substr(0, 2), "E7");
        EXPECT_EQ(body.substr(2, 16), "T000000000000042");
        EXPECT_EQ(body.substr(18, 10), "C000000001");
        EXPECT_EQ(body.substr(62, 4), "E001");
        EXPECT_EQ(body.substr(66, 9), "000000000");
        EXPECT_EQ(body[75], '0');
        EXPECT_EQ(body.substr(76, 52), c.note);
    }
    // A cut never splits a double-byte character: 47 bytes and the ellipsis.
    std::string chinese = "x";
    // "x" plus 30 two-byte characters is 61 bytes, too long for the note. 47 bytes hold "x" and 23
    // whole characters, where 48 would split the 24th.
    for (int i = 0; i < 30; ++i) chinese += "权";
    FzxyBuf out;
    BuildGateReply(out, "E7", &req, "E001", chinese.c_str());
    std::string note = Body(out).substr(76, 52);
    EXPECT_EQ(note.substr(47, 3), "...");
}

TEST(WireTypeTest, GatewayTypesStartAtE0) {
    // Types from "E0" upward count, "F1" and "Z9" included; "D9" and digit-led types such as "40"
    // fall below.
    for (const char* t : {"E0", "E6", "EZ", "F1", "Z9"}) EXPECT_TRUE(IsGatewayType(t)) << t;
    for (const char* t : {"D9", "40", "12", "21", "A0"}) EXPECT_FALSE(IsGatewayType(t)) << t;
}

}  // namespace
}  // namespace tarn
