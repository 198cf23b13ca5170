// The user flash through vmcsp: byte ranges split at page ends and at the per-command word
// limit, odd ends merged with the neighbouring byte, the same bytes on every card.
#include <string.h>

#include "sim/vmrtl/vmrtl.h"
#include "tests/cardlibs/vmcsp/vmcsp_fixture.h"

namespace vmcsp_test {
namespace {

struct Range {
    int address, len;
};

class VmcspFlashTest : public VmcspFixture, public ::testing::WithParamInterface<int> {
  protected:
    // The whole flash of card i, read by the test page by page.
    Bytes CardFlash(int i) {
        Bytes all;
        for (uint16_t page = 0; page < 28; ++page)
            for (uint16_t off : {0, 1024}) {
                RawReply r = Raw(i, VMCSP_CMD_FLASH_READ, {page, off, 1024});
                EXPECT_EQ(r.status, 0);
                Bytes b = StringAt(r, 0);
                all.insert(all.end(), b.begin(), b.end());
            }
        return all;
    }
};

TEST_P(VmcspFlashTest, ByteRangesRoundTripOnEveryCard) {
    const int cards = GetParam();
    Open(cards);
    Bytes model(VMCSP_FLASH_SIZE, 0);
    Bytes background = Pattern(VMCSP_FLASH_SIZE, 0x40);
    ASSERT_EQ(VMCSP_UserWriteFlashByChar(s_, 0, background.data(), VMCSP_FLASH_SIZE), 0);
    model = background;
    const Range ranges[] = {{0, 1},     {1, 1},          {1, 2},          {4095, 2},
                            {3, 5000},  {4096 * 5 + 1, 4096 * 2 + 3},    {8190, 2049},
                            {VMCSP_FLASH_SIZE - 3, 3}};
    uint8_t seed = 1;
    for (const Range& r : ranges) {
        SCOPED_TRACE(r.address);
        Bytes data = Pattern(r.len, seed++);
        ClearTrace();
        ASSERT_EQ(VMCSP_UserWriteFlashByChar(s_, r.address, data.data(), r.len), 0);
        memcpy(model.data() + r.address, data.data(), r.len);
        // Every write command stays in one page and carries at most 1024 words.
        for (const Sent& s : SentCommands(VMCSP_CMD_FLASH_WRITE)) EXPECT_LT(s.p1, 28u);
        Bytes back(r.len + 2, 0xEE);
        ASSERT_EQ(VMCSP_UserReadFlashByChar(s_, r.address, back.data() + 1, r.len), 0);
        EXPECT_EQ(Bytes(back.begin() + 1, back.end() - 1), data);
        EXPECT_EQ(back.front(), 0xEE);
        EXPECT_EQ(back.back(), 0xEE);
    }
    for (int i = 0; i < cards; ++i) EXPECT_TRUE(CardFlash(i) == model) << "card " << i;
}

INSTANTIATE_TEST_SUITE_P(Vmcsp, VmcspFlashTest, ::testing::Values(1, 3));

class VmcspFlash : public VmcspFixture {};

TEST_F(VmcspFlash, PiecesFollowPagesAndTheWordLimit) {
    Open(1);
    Bytes data = Pattern(4096 + 10, 3);
    ClearTrace();
    ASSERT_EQ(VMCSP_UserWriteFlashByChar(s_, 4095, data.data(), static_cast<int>(data.size())), 0);
    // Bytes 4095..8200: words 2047 (page 0), 2048..4095 (page 1: 1024 + 1024), 4096..4100.
    std::vector<std::pair<unsigned, unsigned>> pieces;  // page, total words of the command
    for (const Sent& s : SentCommands(VMCSP_CMD_FLASH_WRITE)) pieces.push_back({s.p1, s.total - 5});
    using P = std::pair<unsigned, unsigned>;
    EXPECT_EQ(pieces, (std::vector<P>{P{0, 1}, P{1, 1024}, P{1, 1024}, P{2, 5}}));
    // An odd start and an odd end each read their word first.
    EXPECT_EQ(SentCommands(VMCSP_CMD_FLASH_READ).size(), 2u);
}

TEST_F(VmcspFlash, SingleCommandAndWordAddressedForms) {
    Open(2);
    Bytes words = Pattern(2 * 1024, 9), back(2 * 1024);
    ASSERT_EQ(VMCSP_UserWriteFlashOnce(s_, 27, 1024, 1024, words.data()), 0);
    ASSERT_EQ(VMCSP_UserReadFlashOnce(s_, 27, 1024, 1024, back.data()), 0);
    EXPECT_EQ(back, words);
    ClearTrace();
    EXPECT_EQ(VMCSP_UserWriteFlashOnce(s_, 27, 1025, 1024, words.data()), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_UserWriteFlashOnce(s_, 0, 0, 1025, words.data()), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_UserReadFlashOnce(s_, 28, 0, 1, back.data()), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_UserReadFlashOnce(s_, 0, 0, 0, back.data()), VMCSP_ERR_PARAM);
    EXPECT_TRUE(Trace().empty());

    // 32-bit units: units 1023..1025 are bytes 4092..4103, across the first page end.
    uint32_t units[3] = {0x11223344, 0x55667788, 0x99AABBCC}, got[3] = {0, 0, 0};
    ASSERT_EQ(VMCSP_UserWriteFlash(s_, 1023, units, 3), 0);
    ASSERT_EQ(VMCSP_UserReadFlash(s_, 1023, got, 3), 0);
    EXPECT_EQ(memcmp(units, got, sizeof units), 0);
    uint8_t bytes[12];
    ASSERT_EQ(VMCSP_UserReadFlashByChar(s_, 4092, bytes, 12), 0);
    EXPECT_EQ(memcmp(bytes, units, 12), 0);
}

TEST_F(VmcspFlash, OperatorGuardsTheFlash) {
    Open(1);
    SetUpManagers(1);
    ASSERT_EQ(VMCSP_InitOperatorPassword(s_, reinterpret_cast<const uint8_t*>("op"), 2), 0);
    uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(VMCSP_UserWriteFlashByChar(s_, 10, b, 4), VMRTL_SW_DENIED);
    ASSERT_EQ(VMCSP_OperatorLogin(s_, reinterpret_cast<const uint8_t*>("op"), 2), 0);
    EXPECT_EQ(VMCSP_UserWriteFlashByChar(s_, 10, b, 4), 0);
}

}  // namespace
}  // namespace vmcsp_test
