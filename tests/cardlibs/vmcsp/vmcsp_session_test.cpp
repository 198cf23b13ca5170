// vmcsp sessions: configuration, opening and closing the pool, versions, run status.
#include <string.h>

#include "sim/vmrtl/vmrtl.h"
#include "tests/cardlibs/vmcsp/vmcsp_fixture.h"

namespace vmcsp_test {
namespace {

class VmcspSession : public VmcspFixture {};

TEST_F(VmcspSession, InitReadsConfigurationAndEndClearsPointer) {
    // Opens 3 cards with wait time 7 and init type 1; the session records all three values, and
    // the cards have distinct handles.
    Open(3, 7, 1);
    EXPECT_EQ(s_->CardCount, 3u);
    EXPECT_EQ(s_->WaitTime, 7u);
    EXPECT_EQ(s_->InitType, 1u);
    EXPECT_NE(s_->Card[0], s_->Card[2]);
    // End sets the caller's handle to null, so a second End finds no session.
    EXPECT_EQ(VMCSP_End(&s_), 0);
    EXPECT_EQ(s_, nullptr);
    EXPECT_EQ(VMCSP_End(&s_), VMCSP_ERR_NO_SESSION);
    EXPECT_EQ(VMCSP_End(nullptr), VMCSP_ERR_NO_SESSION);
}

TEST_F(VmcspSession, BadDeviceCountIsRefused) {
    Open(1);
    // Counts of 0 and 6, a non-number, no DeviceCount line and an empty value are all refused.
    for (const char* text : {"DeviceCount = 0;\n", "DeviceCount = 6;\n", "DeviceCount = x;\n",
                             "WaitIdleTimeOut = 3;\n", "DeviceCount = ;\n"}) {
        std::string cfg = WriteConfig(text);
        VMCSP_HANDLE h = reinterpret_cast<VMCSP_HANDLE>(&cfg);  // must be cleared
        EXPECT_EQ(VMCSP_Init(&h, cfg.c_str(), nullptr), VMCSP_ERR_DEVICE_COUNT) << text;
        // Init clears the handle on failure, even when it held a non-null value.
        EXPECT_EQ(h, nullptr);
    }
}

TEST_F(VmcspSession, MissingCardClosesTheOnesOpened) {
    Open(2);
    // Asks for one more card than Open(2) set up, so Init fails with VMRTL_ERR_NO_CARD.
    std::string cfg = WriteConfig("DeviceCount = 3;\nWaitIdleTimeOut = 1;\n.##\n");
    VMCSP_HANDLE h = nullptr;
    EXPECT_EQ(VMCSP_Init(&h, cfg.c_str(), nullptr), VMRTL_ERR_NO_CARD);
    EXPECT_EQ(h, nullptr);
    // The first session still works: nothing it holds was closed.
    unsigned char v[4];
    EXPECT_EQ(VMCSP_GetCardVersion(s_, v), 0);
}

TEST_F(VmcspSession, VersionsAndNullSession) {
    Open(1);
    unsigned char lib[12];
    // The 0x55 fill shows that bytes 10 and 11 are written as zero after the 10 version
    // characters.
    memset(lib, 0x55, sizeof lib);
    // The library version needs no session; the calls below refuse a null one.
    ASSERT_EQ(VMCSP_GetVMCSPVersion(nullptr, lib), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(lib), 10), "P3.01.0005");
    EXPECT_EQ(lib[10], 0);
    EXPECT_EQ(lib[11], 0);
    unsigned char card[4];
    ASSERT_EQ(VMCSP_GetCardVersion(s_, card), 0);
    EXPECT_EQ(Bytes(card, card + 4), (Bytes{0x05, 0x01, 0x00, 0x03}));

    int n = 0;
    EXPECT_EQ(VMCSP_GetCardVersion(nullptr, card), VMCSP_ERR_NO_SESSION);
    EXPECT_EQ(VMCSP_GetManagerCount(nullptr, &n), VMCSP_ERR_NO_SESSION);
    EXPECT_EQ(VMCSP_OperatorLogin(nullptr, nullptr, 0), VMCSP_ERR_NO_SESSION);
    EXPECT_EQ(VMCSP_GenerateTrueRandData(nullptr, 8, card), VMCSP_ERR_NO_SESSION);
}

TEST_F(VmcspSession, RunStatusReportsManagersOperatorAndKeys) {
    Open(2);
    SetUpManagers(3);
    // Managers are logged out, then logged in again one at a time, so the status shows which of
    // them are in.
    ASSERT_EQ(VMCSP_ManagerLogout(s_), 0);
    int count = 0;
    ASSERT_EQ(VMCSP_ManagerLogin(s_, 0, reinterpret_cast<const uint8_t*>("mgr2"), 4, &count), 0);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(VMCSP_ManagerLogin(s_, 3, reinterpret_cast<const uint8_t*>("mgr3"), 4, &count), 0);
    ASSERT_EQ(VMCSP_OperatorLogin(s_, nullptr, 0), 0);
    VmcspRsaPublicKey pub;
    const unsigned char e[] = {1, 0, 1};
    ASSERT_EQ(VMCSP_GenerateRSAKeyPair(s_, 2, 1024, e, 3, &pub, nullptr), 0);
    // Key 2 is copied to slots 9 and 100, so those show as present while 6, 8 and 10 do not.
    ASSERT_EQ(VMCSP_CopyRSAKeyPair(s_, 2, 9), 0);
    ASSERT_EQ(VMCSP_CopyRSAKeyPair(s_, 2, 100), 0);

    unsigned char st[100];
    ASSERT_EQ(VMCSP_GetCardRunStatus(s_, st), 0);
    EXPECT_EQ(st[1], 3);        // managers
    EXPECT_EQ(st[3], 1);        // operator logged in
    EXPECT_EQ(st[4], 0x07);     // managers 1..3 exist
    EXPECT_EQ(st[5], 0x06);     // managers 2 and 3 logged in
    EXPECT_EQ(st[6], 0x02);     // key 2
    // From index 7 up, each key has its own byte at st[7 + index - 7], so key 9 is at st[9].
    EXPECT_EQ(st[7 + 9 - 7], 1);
    EXPECT_EQ(st[7 + 8 - 7], 0);

    unsigned char ex[128];
    ASSERT_EQ(VMCSP_GetCardRunStatusEx(s_, ex), 0);
    EXPECT_EQ(ex[1], 3);
    EXPECT_EQ(Bytes(ex + 3, ex + 13), (Bytes{1, 1, 1, 0, 0, 0, 1, 1, 0, 0}));
    EXPECT_EQ(ex[13], 1);
    // In the extended status, key i is at ex[14 + i - 1]: key 2 at ex[15] and key 100 at ex[113].
    EXPECT_EQ(ex[14 + 2 - 1], 1);
    EXPECT_EQ(ex[14 + 100 - 1], 1);
    EXPECT_EQ(ex[14 + 6 - 1], 0);

    int flag = -1;
    ASSERT_EQ(VMCSP_GetRsaKeyFlag(s_, 9, &flag), 0);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(VMCSP_GetRsaKeyFlag(s_, 10, &flag), 0);
    EXPECT_EQ(flag, 0);
    // Index 6 is refused by GetRsaKeyFlag.
    EXPECT_EQ(VMCSP_GetRsaKeyFlag(s_, 6, &flag), VMCSP_ERR_PARAM);
    ASSERT_EQ(VMCSP_GetManagerCount(s_, &count), 0);
    EXPECT_EQ(count, 3);
}

}  // namespace
}  // namespace vmcsp_test
