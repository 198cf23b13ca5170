// Edge cases of vmcsp: argument checks before any card traffic, the device master key
// length, random data split into commands, and the user flash's last byte.
#include <string.h>

#include "sim/vmrtl/vmrtl.h"
#include "tests/cardlibs/vmcsp/vmcsp_fixture.h"

namespace vmcsp_test {
namespace {

class VmcspEdge : public VmcspFixture {};

// Every call below has a bad slot, a bit count that differs from the record, a copy onto the same
// slot or a bad manager number. The empty trace shows each is refused before the pool lock is
// taken and before any card command.
TEST_F(VmcspEdge, KeySlotChecksComeBeforeThePoolLock) {
    Open(3);
    VmcspRsaPrivateKey priv{};
    priv.bits = 1024;
    ClearTrace();
    EXPECT_EQ(VMCSP_PutRSAKeyPair(s_, 6, &priv, 1024), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_PutRSAKeyPair(s_, 0, &priv, 1024), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_PutRSAKeyPair(s_, 101, &priv, 1024), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_PutRSAKeyPair(s_, 1, &priv, 2048), VMCSP_ERR_PARAM);  // record says 1024
    EXPECT_EQ(VMCSP_CopyRSAKeyPair(s_, 3, 3), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_CopyRSAKeyPair(s_, 3, 6), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_DelRSAKeyPair(s_, 6), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_AddOneManager(s_, 6, reinterpret_cast<const uint8_t*>("x"), 1), VMCSP_ERR_PARAM);
    EXPECT_TRUE(Trace().empty());  // no lock, no card command

    // A copy between two different slots goes to every card; the card refuses a missing source.
    EXPECT_EQ(VMCSP_CopyRSAKeyPair(s_, 3, 4), VMRTL_SW_NO_KEY);
    EXPECT_TRUE(TraceHas("lock ok"));
    EXPECT_TRUE(TraceHas("unlock"));
}

// {bytes given, result, length the card receives (0 = no command)}.
struct DeviceKeyCase {
    // Key length passed to the library.
    int len;
    // Expected library result.
    int result;
    // Length word each card receives; 0 means no command at all.
    unsigned sent;
};
// Names each parameter by its length in the test output.
void PrintTo(const DeviceKeyCase& c, std::ostream* os) { *os << c.len << " bytes"; }

class VmcspDeviceKeyTest : public VmcspFixture,
                           public ::testing::WithParamInterface<DeviceKeyCase> {};

TEST_P(VmcspDeviceKeyTest, DeviceMasterKeyLength) {
    const DeviceKeyCase& c = GetParam();
    Open(3);
    Bytes key = Pattern(80, 1);
    ClearTrace();
    // 64 bytes are accepted but only 63 are sent; 65 and 0 are refused before any card traffic.
    EXPECT_EQ(VMCSP_SetDeviceMasterKey(s_, key.data(), c.len), c.result);
    auto sent = SentCommands(VMCSP_CMD_SET_DEVICE_KEY);
    if (!c.sent) {
        EXPECT_TRUE(Trace().empty());
        return;
    }
    // One command per card of the three-card session, each carrying the length that was sent.
    ASSERT_EQ(sent.size(), 3u);
    for (const Sent& s : sent) EXPECT_EQ(s.p1, c.sent);
    // All cards share the new key: secrets still travel between them.
    EXPECT_EQ(VMCSP_AddOneManager(s_, 1, reinterpret_cast<const uint8_t*>("one"), 3), 0);
}

// Lengths 1, 63, 64, 65 and 0.
INSTANTIATE_TEST_SUITE_P(Vmcsp, VmcspDeviceKeyTest,
                         ::testing::Values(DeviceKeyCase{1, 0, 1}, DeviceKeyCase{63, 0, 63},
                                           DeviceKeyCase{64, 0, 63},
                                           DeviceKeyCase{65, VMCSP_ERR_PARAM, 0},
                                           DeviceKeyCase{0, VMCSP_ERR_PARAM, 0}));

// A device key set on card 1 alone makes copying a manager secret from card 0 to card 1 fail with
// VMRTL_SW_SYNC.
TEST_F(VmcspEdge, CardsWithDifferentDeviceKeysRefuseEachOthersSecrets) {
    Open(2);
    Bytes key = Pattern(16, 1);
    Bytes cmd_key = key;
    // Change the key of card 1 only, behind the library's back.
    ASSERT_EQ(Raw(1, VMCSP_CMD_SET_DEVICE_KEY, {16}, cmd_key).status, 0);
    EXPECT_EQ(VMCSP_AddOneManager(s_, 1, reinterpret_cast<const uint8_t*>("one"), 3), VMRTL_SW_SYNC);
    EXPECT_EQ(Raw(0, VMCSP_CMD_CARD_STATUS, {}).data[1], 0);  // rolled back on the first card
}

// {bytes asked, word counts of the random commands}.
struct RandomCase {
    // Bytes asked for.
    int len;
    // Expected first parameter word of each random command, in order.
    std::vector<unsigned> words;
};
void PrintTo(const RandomCase& c, std::ostream* os) { *os << c.len << " bytes"; }

class VmcspRandomTest : public VmcspFixture, public ::testing::WithParamInterface<RandomCase> {};

// The library asks for len / 2 + 1 words split into commands of at most 1000 words; e.g. 4501
// bytes need 2251 words, sent as 1000, 1000 and 251.
TEST_P(VmcspRandomTest, RandomDataSplitsIntoThousandWordCommands) {
    const RandomCase& c = GetParam();
    Open(1);
    // Eight extra zero bytes past the requested length must stay zero.
    Bytes out(c.len + 8, 0);
    ClearTrace();
    ASSERT_EQ(VMCSP_GenerateTrueRandData(s_, c.len, out.data()), 0);
    std::vector<unsigned> words;
    for (const Sent& s : SentCommands(VMCSP_CMD_RANDOM)) words.push_back(s.p1);
    EXPECT_EQ(words, c.words);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[c.len + i], 0) << "wrote past the end";
    size_t zeros = 0;
    for (int i = 0; i < c.len; ++i) zeros += out[i] == 0;
    // A loose check that the output was filled: fewer than len / 16 + 2 zero bytes, e.g. under 283
    // for 4501 bytes.
    EXPECT_LT(zeros, static_cast<size_t>(c.len / 16 + 2));
}

INSTANTIATE_TEST_SUITE_P(Vmcsp, VmcspRandomTest,
                         ::testing::Values(RandomCase{1, {1}}, RandomCase{16, {9}},
                                           RandomCase{1999, {1000}},
                                           RandomCase{2000, {1000, 1}},
                                           RandomCase{4501, {1000, 1000, 251}}));

// Zero and negative lengths are refused as parameter errors.
TEST_F(VmcspEdge, RandomLengthZeroIsRefused) {
    Open(1);
    uint8_t b[4];
    EXPECT_EQ(VMCSP_GenerateTrueRandData(s_, 0, b), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_GenerateTrueRandData(s_, -5, b), VMCSP_ERR_PARAM);
}

TEST_F(VmcspEdge, LastFlashByte) {
    Open(3);
    const int last = VMCSP_FLASH_SIZE - 1;
    uint8_t before = 0x5A, byte = 0xC3, two[2] = {1, 2};
    // Bytes last - 1 and last share one word, so each one-byte write must keep the other byte of
    // that word.
    ASSERT_EQ(VMCSP_UserWriteFlashByChar(s_, last - 1, &before, 1), 0);
    ASSERT_EQ(VMCSP_UserWriteFlashByChar(s_, last, &byte, 1), 0);
    uint8_t got[2] = {0, 0};
    ASSERT_EQ(VMCSP_UserReadFlashByChar(s_, last - 1, got, 2), 0);
    EXPECT_EQ(got[0], 0x5A);
    EXPECT_EQ(got[1], 0xC3);
    for (int i = 0; i < 3; ++i) {  // last word of the last page on every card
        // Page 27, word 2047, one word; the high byte is byte last - 1, so the string reads 0x5A
        // then 0xC3.
        RawReply r = Raw(i, VMCSP_CMD_FLASH_READ, {27, 2047, 1});
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(StringAt(r, 0), (Bytes{0x5A, 0xC3}));
    }
    ClearTrace();
    // Each call runs past the end, starts before 0 or past the end, has zero length, or has a unit
    // address out of range, including 0x7FFFFFFF; the empty trace shows all are refused without
    // card traffic.
    EXPECT_EQ(VMCSP_UserWriteFlashByChar(s_, last, two, 2), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_UserReadFlashByChar(s_, last, got, 2), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_UserWriteFlashByChar(s_, VMCSP_FLASH_SIZE, two, 1), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_UserWriteFlashByChar(s_, -1, two, 1), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_UserWriteFlashByChar(s_, 0, two, 0), VMCSP_ERR_PARAM);
    uint32_t unit = 0;
    EXPECT_EQ(VMCSP_UserWriteFlash(s_, VMCSP_FLASH_SIZE / 4, &unit, 1), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_UserReadFlash(s_, VMCSP_FLASH_SIZE / 4 - 1, &unit, 2), VMCSP_ERR_PARAM);
    EXPECT_EQ(VMCSP_UserReadFlash(s_, 0x7FFFFFFF, &unit, 1), VMCSP_ERR_PARAM);
    EXPECT_TRUE(Trace().empty());
    // The last 32-bit unit holds bytes last - 3 to last in memory order, so its bytes 2 and 3 are
    // the two written above.
    ASSERT_EQ(VMCSP_UserReadFlash(s_, VMCSP_FLASH_SIZE / 4 - 1, &unit, 1), 0);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&unit)[2], 0x5A);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&unit)[3], 0xC3);
}

// Both calls are refused as unsupported and set the output length to 0.
TEST_F(VmcspEdge, NewSystemMasterKeyMessagesAreNotOffered) {
    Open(1);
    uint8_t in[16] = {0}, out[16];
    int len = 99;
    EXPECT_EQ(VMCSP_EncMsgSystemMasterKeyNew(s_, in, 16, out, &len), VMCSP_ERR_UNSUPPORTED);
    EXPECT_EQ(len, 0);
    len = 99;
    EXPECT_EQ(VMCSP_DecMsgSystemMasterKeyNew(s_, in, 16, out, &len), VMCSP_ERR_UNSUPPORTED);
    EXPECT_EQ(len, 0);
}

}  // namespace
}  // namespace vmcsp_test
