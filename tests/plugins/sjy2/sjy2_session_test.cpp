// SJY2 plug-in sessions on the virtual card: exports, device number and open modes, the
// card runtime's configuration file, operator and manager handling, status, device
// information, ability, random data and the last error.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "sim/vmrtl/vmrtl.h"
#include "tests/plugins/sjy2/sjy2_fixture.h"

namespace sjy2_test {
namespace {

const char* const kNames[] = {CDIP_EXPORT_NAMES};

bool Exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// The runtime configuration the first build writes, built here from its line table.
std::string ExpectedConfig(int dev_num, const std::string& servers, const std::string& list,
                           const std::string& shm_key = "1111") {
    const std::pair<const char*, std::string> lines[] = {
        {"DeviceCount", std::to_string(dev_num)},
        {"SserverNum", servers},
        {"SserverIpAddresses", list},
        {"WaitIdleTimeOut", "300"},
        {"SharedMemoryKey", shm_key},
        {"CardLockKey", "2222"},
        {"SharedMemorySize", "65537"},
        {"MultiThreadSynchronizeKey", "4444"},
        {"SharedMemoryLockKey", "5555"},
        {"SemaphoreTimeOut", "300"},
        {"SocketTimeOut", "60"},
    };
    std::string text;
    for (const auto& l : lines) text += std::string(l.first) + " = " + l.second + ";\n";
    return text + ".##\n";
}

class Sjy2Session : public Sjy2Test {};

TEST_P(Sjy2Session, ExportsExactlyTheTwentyThreeNames) {
    for (const char* name : kNames) EXPECT_NE(Lib().Symbol(name), nullptr) << name;
    EXPECT_EQ(Lib().Symbol("CDIP_C_GetDeviceInfoEx"), nullptr);
    std::string cmd = "nm -D --defined-only '" + Lib().Path() + "' 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        char addr[64], type[8], name[256];
        if (sscanf(line, "%63s %7s %255s", addr, type, name) == 3 && strchr("TDBRVW", type[0]))
            exported.insert(name);
    }
    ASSERT_EQ(pclose(f), 0);
    EXPECT_EQ(exported, std::set<std::string>(std::begin(kNames), std::end(kNames)));
}

// Device number 6 is refused before anything is written or sent to the card; the handle is
// still allocated and is ended by the caller.
TEST_P(Sjy2Session, DeviceNumberSixIsRefusedWithoutWritingTheConfiguration) {
    for (int dev : {6, -1}) {
        CDIP_HANDLE h = nullptr;
        EXPECT_EQ(OpenResult(&h, 1, dev, nullptr, 1), CDIP_C_E_PARAMETER) << dev;
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(LastErr(h), "para");
        EXPECT_EQ(Close(&h), CDIP_OK);
    }
    EXPECT_FALSE(Exists("vmcrypt.ini"));
    EXPECT_TRUE(Trace().empty());
    EXPECT_NE(CallLog().find("Wrong Device Number!;return code: 0x60060101."), std::string::npos)
        << CallLog();

    // The storage calls refuse it the same way.
    unsigned char buf[16] = {1};
    int len = 0;
    EXPECT_EQ(P().MWrite(0, 1, 0, 6, "", "", 0, buf, 1), CDIP_M_E_PARAMETER);
    EXPECT_EQ(P().MRead(0, 1, 0, 6, "", "", 0, buf, &len), CDIP_M_E_PARAMETER);
    EXPECT_EQ(P().MInit(0, 1, 0, 6, "", ""), CDIP_M_E_PARAMETER);
    EXPECT_EQ(P().MFormat(0, 0, 6, ""), V().First ? CDIP_M_E_PARAMETER : CDIP_OK);
    EXPECT_FALSE(Exists("vmcrypt.ini"));
    EXPECT_TRUE(Trace().empty());
}

TEST_P(Sjy2Session, OpenModes) {
    const struct {
        int mode, result;
    } cases[] = {{0, CDIP_OK},
                 {1, CDIP_OK},
                 {2, CDIP_OK},
                 {4, CDIP_OK},
                 {5, CDIP_OK},
                 {3, CDIP_C_E_PARAMETER},
                 {6, CDIP_C_E_PARAMETER},
                 {-1, CDIP_C_E_PARAMETER}};
    for (const auto& k : cases) {
        CDIP_HANDLE h = nullptr;
        EXPECT_EQ(OpenResult(&h, k.mode, 1), k.result) << k.mode;
        EXPECT_EQ(Close(&h), CDIP_OK);
        EXPECT_EQ(h, nullptr);
    }
}

TEST_P(Sjy2Session, RuntimeConfigurationFile) {
    CDIP_HANDLE h = nullptr;
    if (!V().First) {
        // The later build writes nothing and opens by the system folder's file.
        ASSERT_EQ(OpenResult(&h, 1, 1), CDIP_OK);
        EXPECT_FALSE(Exists("vmcrypt.ini"));
        Close(&h);
        unlink((sys_ + "/vmcrypt.ini").c_str());
        EXPECT_EQ(OpenResult(&h, 1, 1), CDIP_C_E_DEVICE);
        EXPECT_EQ(P().MIsExist(0, 0, 1, ""), CDIP_M_E_CONNECT);
        return;
    }
    ASSERT_EQ(OpenResult(&h, 1, 1), CDIP_OK);
    EXPECT_EQ(ReadFile("vmcrypt.ini"), ExpectedConfig(1, "1", "0.0.0.0"));
    Close(&h);

    // A key setting from the environment, and one that is not a number.
    setenv("TARN_SJY2_SHARED_MEMORY_KEY", "7777", 1);
    EXPECT_EQ(P().MFormat(0, 0, 1, nullptr), CDIP_OK);
    EXPECT_EQ(ReadFile("vmcrypt.ini"), ExpectedConfig(1, "1", "0.0.0.0", "7777"));
    setenv("TARN_SJY2_SHARED_MEMORY_KEY", "77\n7", 1);
    EXPECT_EQ(P().MFormat(0, 0, 1, nullptr), CDIP_OK);
    EXPECT_EQ(ReadFile("vmcrypt.ini"), ExpectedConfig(1, "1", "0.0.0.0"));
    unsetenv("TARN_SJY2_SHARED_MEMORY_KEY");

    // Device number 0 names the file by the address list, which counts the servers; a pool
    // of 0 cards does not open.
    const char* list = "10.0.0.1;10.0.0.2";
    EXPECT_EQ(OpenResult(&h, 1, 0, list), CDIP_C_E_DEVICE);
    Close(&h);
    EXPECT_EQ(ReadFile("vm10.0.0.1;10.0.0.2.ini"), ExpectedConfig(0, "2", list));
    unlink("vm10.0.0.1;10.0.0.2.ini");

    // A parameter text that would leave the folder or add lines is refused, nothing written.
    for (const char* bad : {"../x", "a/b", "1.2.3.4\nDeviceCount = 5", "a b"}) {
        EXPECT_EQ(OpenResult(&h, 1, 0, bad), CDIP_C_E_PARAMETER) << bad;
        Close(&h);
        EXPECT_EQ(P().MFormat(0, 0, 0, bad), CDIP_M_E_PARAMETER) << bad;
    }
    EXPECT_EQ(P().MChangePass(0, 1, 0, 0, std::string(201, '1').c_str(), "", ""),
              CDIP_M_E_PARAMETER);
    EXPECT_FALSE(Exists("vm..ini"));

    // A file that cannot be put in place fails the call and leaves what was there.
    ASSERT_EQ(mkdir("vmcrypt.ini.d", 0700), 0);
    unlink("vmcrypt.ini");
    ASSERT_EQ(rename("vmcrypt.ini.d", "vmcrypt.ini"), 0);
    EXPECT_EQ(OpenResult(&h, 1, 1), CDIP_C_E_FILE);
    Close(&h);
    EXPECT_EQ(P().MFormat(0, 0, 1, nullptr), CDIP_M_E_FILE);
    EXPECT_EQ(P().MIsExist(0, 0, 1, nullptr), CDIP_M_E_FILE);
    rmdir("vmcrypt.ini");
}

TEST_P(Sjy2Session, OperatorIsLoggedInByInitAndOutByEnd) {
    CDIP_HANDLE h = Open();
    EXPECT_EQ(RunStatus(3), 1);
    EXPECT_EQ(Close(&h), CDIP_OK);
    EXPECT_EQ(RunStatus(3), 0);

    // Already logged in: no login command.
    ASSERT_EQ(VMCSP_OperatorLogin(Card(), nullptr, 0), 0);
    ClearTrace();
    h = Open();
    EXPECT_TRUE(Trace(VMCSP_CMD_OPERATOR_LOGIN).empty());
    Close(&h);

    // A card whose operator has a password and is not logged in: "file operation error!".
    OperatorPassword("op-pass");
    ASSERT_EQ(RunStatus(3), 0);
    EXPECT_EQ(OpenResult(&h, 1, 1), CDIP_C_E_FILE);
    EXPECT_EQ(LastErr(h), "file");
    EXPECT_EQ(Close(&h), CDIP_OK);
    ASSERT_EQ(VMCSP_OperatorLogin(Card(), reinterpret_cast<const unsigned char*>("op-pass"), 7), 0);
    EXPECT_EQ(OpenResult(&h, 1, 1), CDIP_OK);

    // A card that cannot report its status: "device not ok!" / "connect device error!".
    Fault(VMCSP_CMD_CARD_STATUS);
    EXPECT_EQ(OpenResult(&h, 1, 1), CDIP_C_E_DEVICE);
    Fault(VMCSP_CMD_CARD_STATUS);
    unsigned char buf[8];
    int len = 0;
    EXPECT_EQ(P().MRead(0, 1, 0, 1, "", "", 0, buf, &len), CDIP_M_E_CONNECT);
}

TEST_P(Sjy2Session, EndLogsManagersOutAndKeepsTheRecordOnFailure) {
    Managers(2, 1);
    CDIP_HANDLE h = Open();
    ASSERT_EQ(RunStatus(5), 1);
    Fault(VMCSP_CMD_OPERATOR_LOGOUT);
    EXPECT_EQ(Close(&h), CDIP_C_E_FILE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(LastErr(h), "file");
    EXPECT_EQ(RunStatus(5), 0);  // the managers went first
    EXPECT_EQ(Close(&h), CDIP_OK);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(RunStatus(3), 0);
}

TEST_P(Sjy2Session, StatusRecord) {
    Managers(2, 1);
    CDIP_HANDLE h = Open();
    CdipStatus st;
    memset(&st, 0xAA, sizeof st);
    ASSERT_EQ(P().GetStatus(h, &st), CDIP_OK);
    EXPECT_EQ(st.RunStatus[1], 2);  // managers
    EXPECT_EQ(st.RunStatus[2], 0);
    EXPECT_EQ(st.RunStatus[3], 1);  // operator logged in
    EXPECT_EQ(st.RunStatus[4], 3);  // managers 1 and 2 exist
    EXPECT_EQ(st.RunStatus[5], 1);  // manager 1 logged in
    EXPECT_EQ(st.AreaFlags[0], 0);
    EXPECT_EQ(st.AreaFlags[1], 0);
    EXPECT_EQ(st.PubKeyTest, 0);  // no key yet
    EXPECT_EQ(st.Reserved, 0);
    EXPECT_EQ(st.RandomTest, 1);

    // Key 1 and the area 1 item of kind 3; key 3 for area 2.
    unsigned char pub[CDIP_PUBKEY_DER_MAX];
    int pub_len = 0, pri_len = -1;
    ASSERT_EQ(P().GenRSAKeyPair(h, 1, 1024, 65537, pub, &pub_len, nullptr, &pri_len), CDIP_OK);
    const unsigned char e[] = {1, 0, 1};
    VmcspRsaPublicKey rec;
    ASSERT_EQ(VMCSP_GenerateRSAKeyPair(Card(), 3, 1024, e, 3, &rec, nullptr), 0);
    const unsigned char item[] = "item";
    ASSERT_EQ(P().MWrite(0, 1, 0, 1, "", "", 3, item, 4), CDIP_OK);
    ASSERT_EQ(P().GetStatus(h, &st), CDIP_OK);
    EXPECT_EQ(st.AreaFlags[0], 3);
    EXPECT_EQ(st.AreaFlags[1], 1);
    EXPECT_EQ(st.PubKeyTest, 1);

    // A null record only probes; a mode-0 session has no key for the test.
    EXPECT_EQ(P().GetStatus(h, nullptr), CDIP_OK);
    CDIP_HANDLE h0 = Open(0);
    EXPECT_EQ(P().GetStatus(h0, nullptr), CDIP_OK);
    EXPECT_EQ(P().GetStatus(h0, &st), CDIP_C_E_NOSUPPORT);
    Fault(VMCSP_CMD_CARD_STATUS);
    EXPECT_EQ(P().GetStatus(h, nullptr), CDIP_C_E_DEVICE);
    EXPECT_EQ(LastErr(h), "devi");
}

TEST_P(Sjy2Session, DeviceInfoAndAbility) {
    CDIP_HANDLE h = Open();
    CdipDeviceInfo info;
    memset(&info, 0, sizeof info);
    ASSERT_EQ(P().GetDeviceInfo(h, &info), CDIP_OK);
    EXPECT_EQ(std::string(info.Manufacturer, strnlen(info.Manufacturer, 32)), "Volmar");
    EXPECT_EQ(std::string(info.DeviceKind, strnlen(info.DeviceKind, 16)), "SJY");
    EXPECT_EQ(std::string(info.Model, strnlen(info.Model, 16)), V().Model);
    EXPECT_EQ(Bytes(info.Version, info.Version + 4), (Bytes{0x05, 0x01, 0x00, 0x03}));
    EXPECT_EQ(P().GetDeviceInfo(h, nullptr), CDIP_C_E_PARAMETER);
    Fault(VMCSP_CMD_CARD_VERSION);
    EXPECT_EQ(P().GetDeviceInfo(h, &info), CDIP_C_E_INFO);
    EXPECT_EQ(LastErr(h), "get ");

    CdipAbility ab = {9, 9, 9};
    ASSERT_EQ(P().GetAbility(h, &ab), CDIP_OK);
    EXPECT_EQ(ab.SymAlgMask, 0x333u);
    EXPECT_EQ(ab.RsaAbility, 3u);
    EXPECT_EQ(ab.Always1, 1u);
    EXPECT_EQ(P().GetAbility(h, nullptr), CDIP_C_E_PARAMETER);
}

TEST_P(Sjy2Session, RandomDataFromTheCard) {
    CDIP_HANDLE h = Open();
    Bytes a(2500, 0), b(2500, 0);
    ASSERT_EQ(P().GenRandom(h, 2500, a.data()), CDIP_OK);
    ASSERT_EQ(P().GenRandom(h, 2500, b.data()), CDIP_OK);
    EXPECT_NE(a, b);
    EXPECT_NE(a, Bytes(2500, 0));
    EXPECT_FALSE(Trace(VMCSP_CMD_RANDOM).empty());
    EXPECT_EQ(P().GenRandom(h, 0, a.data()), CDIP_C_E_PARAMETER);
    EXPECT_EQ(P().GenRandom(h, 16, nullptr), CDIP_C_E_PARAMETER);
    Fault(VMCSP_CMD_RANDOM);
    EXPECT_EQ(P().GenRandom(h, 16, a.data()), CDIP_C_E_RANDOM);
    EXPECT_EQ(LastErr(h), "Gene");
}

// The manager state: at least half of the managers logged in (rounded half up); a card
// without managers grants it.
TEST_P(Sjy2Session, ManagerLoginAndState) {
    CDIP_HANDLE h = nullptr;
    ASSERT_EQ(OpenResult(&h, 1, 1, nullptr, 1), CDIP_OK);  // with the call log
    int state = -1;
    EXPECT_EQ(P().CheckSUState(h, &state), CDIP_OK);
    EXPECT_EQ(state, 1);
    const struct {
        int managers, logins, state;
    } cases[] = {{3, 1, 0}, {2, 1, 1}, {5, 2, 0}, {5, 3, 1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.managers) + " managers, " + std::to_string(k.logins));
        Managers(k.managers, 0);
        for (int m = 1; m <= k.logins; ++m) {
            std::string pwd = "mgr" + std::to_string(m);
            EXPECT_EQ(P().ManagerLogin(h, pwd.data()), CDIP_OK);
        }
        state = -1;
        EXPECT_EQ(P().CheckSUState(h, &state), CDIP_OK);
        EXPECT_EQ(state, k.state);
        // Everyone in, so that the next case may set the managers up anew.
        for (int m = 1; m <= k.managers; ++m) {
            std::string pwd = "mgr" + std::to_string(m);
            ASSERT_EQ(
                VMCSP_ManagerLogin(Card(), m, reinterpret_cast<const unsigned char*>(pwd.data()),
                                   int(pwd.size()), nullptr),
                0);
        }
    }
    // A state that is not satisfied is no failure, but it is logged as one.
    EXPECT_NE(CallLog().find("CDIP_C_CheckSUState Error."), std::string::npos);
    char wrong[] = "nobody";
    EXPECT_EQ(P().ManagerLogin(h, wrong), CDIP_C_E_FILE);
    EXPECT_EQ(P().ManagerLogin(h, nullptr), CDIP_C_E_PARAMETER);
    EXPECT_EQ(P().CheckSUState(h, nullptr), CDIP_C_E_PARAMETER);
    Fault(VMCSP_CMD_CARD_STATUS);
    EXPECT_EQ(P().CheckSUState(h, &state), CDIP_C_E_DEVICE);
}

TEST_P(Sjy2Session, LastErrorKeepsTheRowOfTheLastFailure) {
    CDIP_HANDLE h = Open();
    EXPECT_EQ(LastErr(h), "Succ");
    unsigned char pub[8];
    int len = 0;
    EXPECT_EQ(P().GenRSAKeyPair(h, 1, 512, 65537, pub, &len, nullptr, nullptr), CDIP_C_E_MODULUS);
    EXPECT_EQ(LastErr(h), "Modu");
    EXPECT_EQ(P().GetPubKey(h, pub, &len), CDIP_C_E_GET_PUBKEY);
    EXPECT_EQ(LastErr(h), "Get ");
    EXPECT_EQ(P().GetLastErr(h, nullptr), CDIP_C_E_PARAMETER);
}

INSTANTIATE_TEST_SUITE_P(Sjy2, Sjy2Session, ::testing::ValuesIn(kVariants), VariantName);

}  // namespace
}  // namespace sjy2_test
