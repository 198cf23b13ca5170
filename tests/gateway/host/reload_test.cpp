// A reload reads everything into new objects and puts it in force at once: a
// file that does not parse is refused with its name and line and changes
// nothing; the table a session was handed stays as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/client/admission.h"
#include "gateway/core/config.h"
#include "gateway/directory/hall_rights.h"
#include "gateway/host/reload.h"
#include "platform/registry.h"
#include "tests/support/tempdir.h"

namespace tarn {
namespace {

const char kTable[] =
    "[InternetClient_new]\r\nNUMBER=1\r\ns1=10.0.0.1/20040\r\n"
    "[InternetServer]\r\nNUMBER=1\r\ns1=10.0.0.2/20041\r\n"
    "[InternetFastFTP]\r\nNUMBER=0\r\n";

const char kHall[] =
    "[yytqx]\r\nNUMBER=1\r\n[yytqx_1]\r\ndomain=WSYYT\r\nname=Q\r\ntype=01\r\ncs=1\r\n";

class Reload : public ::testing::Test {
  protected:
    void SetUp() override {
        // Points the registry at a file inside the temp dir, so values written by SetDword are the
        // ones a reload reads.
        setenv("TARN_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
        RegKey key;
        std::string err;
        // Opens the key before any test writes to it; a failure here stops the test and prints the
        // error text.
        ASSERT_EQ(key.Open(dir_ / "registry.reg", kRegSubKey, true, &err), kRegOk) << err;
        // Zeroing the whole config leaves every field not set below empty or zero.
        memset(&cfg_, 0, sizeof cfg_);
        // The trailing slash lets paths such as Public/Config/address.conf be appended to GatePath
        // directly.
        snprintf(cfg_.GatePath, sizeof cfg_.GatePath, "%s/", dir_.path().c_str());
        snprintf(cfg_.AddressFile, sizeof cfg_.AddressFile, "address.conf");
        cfg_.NetType = 3;
        addr_ = dir_.Write("Public/Config/address.conf", kTable);
        dir_.Write("Public/Config/yytqx.conf", kHall);
        AddressLists first;
        ASSERT_TRUE(NewAddressLists(&first));
        // The starting table holds one client address, which is the "1" in the change summary the
        // first test expects.
        LoadAddressLists(addr_.c_str(), 3, 1, &first);
        // Passing true marks a table as in force; the third test installs with false to model a
        // gateway started without one.
        book_.Install(first, true);
        hall_ = NewPtrList();
        LoadHallRights((dir_ / "Public/Config/yytqx.conf").c_str(), hall_);
        // Admission limits are shared state, so each test starts from the defaults, whose
        // MaxSessions the tests expect to be 1000; TearDown resets them again so a reload in one
        // test cannot carry into the next.
        AdmissionConfigure(kDefaultAdmissionLimits);
        target_.Config = &cfg_;
        target_.RootKind = 1;
        target_.Book = &book_;
        target_.HallRights = hall_;
    }
    void TearDown() override {
        book_.FreeAll();
        DeletePtrList(hall_, kPtrListFreeItems);
        AdmissionConfigure(kDefaultAdmissionLimits);
        unsetenv("TARN_REGISTRY");
    }
    void SetDword(const char* name, uint32_t v) {
        RegKey key;
        std::string err;
        ASSERT_EQ(key.Open(dir_ / "registry.reg", kRegSubKey, true, &err), kRegOk) << err;
        ASSERT_EQ(key.SetDword(name, v, &err), kRegOk) << err;
    }
    // FindIndex turns position i into a list node and GetAt returns its item, here an
    // AddressEntry; i is zero-based, so 1 is the second entry.
    static std::string Host(PTRLIST* l, int i) {
        return static_cast<AddressEntry*>(l->ops->GetAt(l, l->ops->FindIndex(l, i)))->Host;
    }

    test::TempDir dir_;
    TarnConfig cfg_;
    std::string addr_;
    AddressBook book_;
    PTRLIST* hall_ = nullptr;
    ReloadTarget target_;
};

TEST_F(Reload, PutsTheNewTableInForceAndLeavesTheOldOneToItsHolders) {
    // Copied before the reload so the test can check afterwards that the lists a session already
    // holds were neither freed nor changed.
    const AddressLists held = book_.Current();  // what a running session holds
    dir_.Write(
        "Public/Config/address.conf",
        "; two servers "
        "now\r\n[InternetClient_new]\r\nNUMBER=2\r\ns1=10.0.0.1/20040\r\ns2=localhost/20042\r\n"
        "[InternetServer]\r\nNUMBER=1\r\ns1=10.0.0.2/20041\r\n");
    SetDword("MaxSessions", 500);
    ReloadPlan plan;
    std::string why;
    // PrepareReload only builds the plan; nothing is in force until ApplyReload, which returns a
    // text summary of what changed.
    ASSERT_TRUE(PrepareReload(target_, &plan, &why)) << why;
    const std::string changes = ApplyReload(target_, &plan);
    EXPECT_NE(changes.find("address table: 1 -> 2 client addresses"), std::string::npos) << changes;
    EXPECT_NE(changes.find("MaxSessions 1000 -> 500"), std::string::npos) << changes;
    EXPECT_NE(changes.find("yytqx.conf unchanged"), std::string::npos) << changes;
    EXPECT_EQ(CurrentAdmissionLimits().MaxSessions, 500);

    const AddressLists now = book_.Current();
    ASSERT_EQ(now.Client->ops->GetCount(now.Client), 2);
    EXPECT_EQ(Host(now.Client, 1), "localhost");
    // The reload installs new lists rather than editing the held ones, so the pointers differ and
    // the old list still has its single entry.
    EXPECT_NE(now.Client, held.Client);
    ASSERT_EQ(held.Client->ops->GetCount(held.Client), 1);
    EXPECT_EQ(Host(held.Client, 0), "10.0.0.1");
    // The replaced table is kept as one retired entry instead of being freed, which keeps the held
    // lists readable.
    EXPECT_EQ(book_.RetiredCount(), 1u);
}

TEST_F(Reload, AFileThatDoesNotParseIsRefusedWithItsLineAndChangesNothing) {
    const struct {
        const char* file;
        const char* text;
        const char* expect;  // in the reason, after the file's name
    } kCases[] = {
        {"Public/Config/address.conf", "[InternetClient_new]\r\nNUMBER=1\r\ns1=10.0.0.1:20040\r\n",
         " line 3: "},
        {"Public/Config/address.conf", "[InternetClient_new]\r\nNUMBER=2\r\ns1=10.0.0.1/1\r\n",
         " line 2: "},
        {"Public/Config/address.conf", "[InternetClient_new]\r\nNUMBER=x\r\n", " line 2: "},
        {"Public/Config/address.conf", "[InternetServer]\r\nNUMBER=1\r\ns1=h/70000\r\n",
         " line 3: "},
        {"Public/Config/address.conf", "[InternetServer]\r\nNUMBER=1\r\ns1=h/\r\n", " line 3: "},
        {"Public/Config/address.conf", "NUMBER=1\r\n", " line 1: "},
        {"Public/Config/address.conf", "[InternetClient_new\r\n", " line 1: "},
        {"Public/Config/address.conf", "[DDNClient]\r\njunk\r\n", " line 2: "},  // any section
        {"Public/Config/yytqx.conf",
         "[yytqx]\r\nNUMBER=2\r\n[yytqx_1]\r\ndomain=D\r\nname=N\r\ntype=01\r\ncs=1\r\n",
         " line 2: "},
        {"Public/Config/yytqx.conf",
         "[yytqx]\r\nNUMBER=1\r\n[yytqx_1]\r\ndomain=D\r\nname=N\r\ntype=011\r\ncs=1\r\n",
         " line 6: "},
        {"Data/mailbox.dat", "[MailBox]\r\nNumber=2\r\n1=BOX1\r\n", " line 2: "},
        {"Data/mailbox.dat", "[MailBox]\r\nNumber=1\r\n1=LONGERTHAN8\r\n", " line 3: "},
    };
    // Set before the loop so every refused case also shows the new registry value was not applied:
    // MaxSessions stays at 1000.
    SetDword("MaxSessions", 500);
    for (const auto& c : kCases) {
        // SetUp writes no mailbox.dat, so the cases before the mailbox ones run without it; after
        // the first pass the restore step writes one with Number=0.
        const std::string path = dir_.Write(c.file, c.text);
        const AddressLists before = book_.Current();
        ReloadPlan plan;
        std::string why;
        EXPECT_FALSE(PrepareReload(target_, &plan, &why)) << c.text;
        // rfind from position 0 can only match at the start, so this checks that the reason begins
        // with the full path followed by the expected line text.
        EXPECT_EQ(why.rfind(path + c.expect, 0), 0u) << c.text << " -> " << why;
        // The one-call ReloadSettings must refuse the same input as the two-step path.
        EXPECT_FALSE(ReloadSettings(target_));
        EXPECT_EQ(book_.Current().Client, before.Client);
        EXPECT_EQ(CurrentAdmissionLimits().MaxSessions, 1000);
        EXPECT_EQ(hall_->ops->GetCount(hall_), 1);
        // The good files back for the next case.
        dir_.Write("Public/Config/address.conf", kTable);
        dir_.Write("Public/Config/yytqx.conf", kHall);
        dir_.Write("Data/mailbox.dat", "[MailBox]\r\nNumber=0\r\n");
    }
}

TEST_F(Reload, AMissingTableIsRefusedOnlyWhenOneWasInForce) {
    // Removing the file while a table is in force (SetUp installed with true) must make the reload
    // fail.
    unlink(addr_.c_str());
    ReloadPlan plan;
    std::string why;
    EXPECT_FALSE(PrepareReload(target_, &plan, &why));
    EXPECT_NE(why.find("address.conf: cannot be read"), std::string::npos) << why;

    AddressLists none;
    ASSERT_TRUE(NewAddressLists(&none));
    // Marks no table as in force; with the file still missing, the next PrepareReload is then
    // accepted.
    book_.Install(none, false);  // started without a table
    ReloadPlan again;
    EXPECT_TRUE(PrepareReload(target_, &again, &why)) << why;
}

}  // namespace
}  // namespace tarn
