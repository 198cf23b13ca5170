// The gateway's copy of the user directory against the central server
// simulator: a new server version is downloaded at start-up, and the
// maintenance thread's download takes effect only once the last client session
// has ended.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "gateway/proto/wire.h"
#include "gateway/directory/sync.h"
#include "gateway/core/config.h"
#include "gateway/core/gatelog.h"
#include "gateway/serverlink/logon.h"
#include "gateway/serverlink/ssl_setup.h"
#include "platform/registry.h"
#include "tests/support/procs.h"
#include "tests/support/raw_client.h"
#include "tests/support/text.h"

namespace tarn::e2e {
namespace {

using test::Inode;
using test::Pad;
using test::RawClient;

class SyncE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        RegKey key;
        std::string err;
        ASSERT_EQ(key.Open(inst_.Env("TARN_REGISTRY"), "SOFTWARE\\TARN2000", true, &err), kRegOk);
        key.SetDword("ReGetUserInfoTime", 2);  // the maintenance thread refreshes every 2 s
        inst_.StartSim();
        port_ = atoi(inst_.Env("GATE_PORT").c_str());
        SetFzxyDir(inst_.dir.path() + "/");
    }
    void TearDown() override {
        if (gate_) {
            EXPECT_EQ(gate_->Stop(60), 0);
        }
        if (ctx_) {
            SSL_CTX_free(ctx_);
            EndEngine();
            CloseGateLog();
        }
        inst_.StopSim();
        test::ExpectNoSanitizerReport(inst_);
    }
    void StartGate() {
        const size_t before = inst_.GateLog().size();
        gate_ = inst_.StartGate();
        ASSERT_TRUE(inst_.WaitGateStarted(60, before)) << inst_.GateLog();
    }
    void StopGate() {
        ASSERT_EQ(gate_->Stop(60), 0);
        gate_.reset();
    }
    std::string VersionFile() { return inst_.dir.Read("Tarn2000/Data/UserInfo_Version.dat"); }
    bool LogsIn(const std::string& user, const std::string& password) {
        return RawClient(port_).LoginAccepted(user, password);
    }

    // Adds an operator to the server's master copy the way a gateway reports a
    // change: its own logged-on link and a "14" request.
    void AddUserOnServer(const std::string& code, const std::string& password, const std::string& group) {
        const std::string user = Pad(inst_.Env("GATE_USER"), 8), pass = Pad(inst_.Env("GATE_PASSWORD"), 8);
        if (!ctx_) {
            setenv("TARN_ROOT", inst_.Env("TARN_ROOT").c_str(), 1);
            setenv("TARN_REGISTRY", inst_.Env("TARN_REGISTRY").c_str(), 1);
            SetGateLogConsole(false);
            ReadConfig(&cfg_);
            std::string logs = inst_.dir.path() + "/testlog/";
            mkdir(logs.c_str(), 0700);
            mkdir((logs + "Log").c_str(), 0700);
            SetGateLogPath(logs.c_str());  // the gateway's own log stays its own
            OpenGateLog((logs + "Log/TarnGate.log").c_str());
            int kind = 0;
            ASSERT_EQ(SetupSslContext(user.c_str(), Pad(inst_.Env("GATE_PIN"), 8).c_str(), "", &cfg_, &ctx_, &kind), 0);
        }
        PTRLIST* list = NewPtrList();
        char path[800], msg[256];
        AddressTablePath(&cfg_, path, sizeof path);
        LoadAddressSection(path, cfg_.NetType, kAddrClient, 1, list);
        ServerLink link{};
        link.Sock = -1;
        ASSERT_EQ(OpenServerSsl(msg, &link.Ssl, ctx_, &link.Sock, list), 1) << msg;
        DeletePtrList(list, kPtrListFreeItems);
        ServerLogonReply reply;
        ASSERT_EQ(GatewayLogon(link.Ssl, user.c_str(), pass.c_str(), &reply), 1);
        snprintf(link.SessionId, sizeof link.SessionId, "%s", reply.SessionId);
        snprintf(link.UserName, sizeof link.UserName, "%s", user.c_str());
        snprintf(link.GateCode, sizeof link.GateCode, "%s", user.c_str());
        UserRecord u{};
        snprintf(u.Name, sizeof u.Name, "新操作员");
        snprintf(u.UserCode, sizeof u.UserCode, "%s", code.c_str());
        snprintf(u.GroupCode, sizeof u.GroupCode, "%s", group.c_str());
        snprintf(u.Reference, sizeof u.Reference, "%s", code.c_str());
        snprintf(u.PasswordDigest, sizeof u.PasswordDigest, "%s",
                 test::PasswordDigest(password).c_str());
        u.Mark = '0';
        UserInfoRecord rec;
        UserInfoForUser(&rec, user.c_str(), kOpAdd, u);
        char text[kSyncTextLen] = "";
        EXPECT_EQ(TransUserInfoToSvr(&link, rec, text), 0) << text;
        Logoff(link.Ssl, user.c_str(), pass.c_str(), 0);
        CloseServerSsl(&link.Ssl, &link.Sock);
    }

    Installation inst_;
    std::unique_ptr<Process> gate_;
    int port_ = 0;
    TarnConfig cfg_{};
    SSL_CTX* ctx_ = nullptr;
};

TEST_F(SyncE2ETest, StartUpDownloadsTheDirectoryWhenTheServerVersionChanged) {
    // A fresh installation holds the server's first copy and says so in its version file.
    StartGate();
    EXPECT_EQ(VersionFile(), "00000000000000000001");
    EXPECT_TRUE(LogsIn("OP000001", "op123456"));
    StopGate();
    const std::string users = inst_.dir / "Tarn2000/Data/UserTable.dat";
    const ino_t first = Inode(users);
    ASSERT_NE(first, 0u);

    // The same version again: the files stay as they are.
    StartGate();
    EXPECT_EQ(Inode(users), first);
    StopGate();

    // The server takes a new operator (its version moves on), but while it
    // reports twenty '0' as its version nothing is downloaded.
    AddUserOnServer("NEWOP001", "new12345", "GRP00001");
    ASSERT_NE(inst_.SimCtl("userinfo-version 00000000000000000000").find("ok"), std::string::npos);
    StartGate();
    EXPECT_EQ(Inode(users), first);
    EXPECT_EQ(VersionFile(), "00000000000000000001");
    EXPECT_FALSE(LogsIn("NEWOP001", "new12345"));
    StopGate();

    // A new version: the tables are downloaded and rewritten before the
    // directory is loaded, so the new operator logs in at once.
    ASSERT_NE(inst_.SimCtl("userinfo-version 5").find("ok"), std::string::npos);
    StartGate();
    EXPECT_EQ(VersionFile(), "00000000000000000005");
    EXPECT_NE(Inode(users), first);
    EXPECT_TRUE(LogsIn("NEWOP001", "new12345"));
    EXPECT_TRUE(LogsIn("OP000001", "op123456"));
}

// A server that answers the transaction-number request "22" with another type
// than "23": the gateway takes the next frame as the answer and its start-up
// exchanges (version query, download) still go through.
TEST_F(SyncE2ETest, TransactionNumbersAnsweredWithAnotherTypeAreHeard) {
    ASSERT_NE(inst_.SimCtl("transid-type 24").find("ok"), std::string::npos);
    AddUserOnServer("NEWOP001", "new12345", "GRP00001");
    ASSERT_NE(inst_.SimCtl("userinfo-version 5").find("ok"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(StartGate());
    EXPECT_EQ(VersionFile(), "00000000000000000005");
    EXPECT_TRUE(LogsIn("NEWOP001", "new12345"));
}

// A download is loaded while sessions run: a session that stays open neither
// holds the new directory back nor loses its own login.
TEST_F(SyncE2ETest, MaintenanceDownloadTakesEffectWhileSessionsRun) {
    StartGate();
    ASSERT_EQ(VersionFile(), "00000000000000000001");
    auto open_session = std::make_unique<RawClient>(port_);
    ASSERT_TRUE(open_session->LoginAccepted("OP000001", "op123456"));

    // An accepted change gives the server's copy a new version; the maintenance
    // thread rewrites the files within its interval and loads them at once.
    AddUserOnServer("NEWOP002", "new22345", "GRP00001");
    ASSERT_TRUE(WaitFor([&] { return VersionFile() == "00000000000000000002"; }, 30)) << inst_.GateLog();
    bool in = false;
    for (int i = 0; i < 15 && !in; ++i) {
        in = LogsIn("NEWOP002", "new22345");
        if (!in) sleep(1);
    }
    EXPECT_TRUE(in) << inst_.GateLog();
    EXPECT_TRUE(LogsIn("OP000001", "op123456"));
}

}  // namespace
}  // namespace tarn::e2e
