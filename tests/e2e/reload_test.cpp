// The gateway reloads its user directory while sessions run: a group leader
// keeps changing a right and the group's password while the server's copy
// changes and the maintenance thread downloads and reloads it every couple of
// seconds, with operators working beside; afterwards an operator deleted on the
// server loses its session, and a right revoked on the server is refused at the
// operator's next request, without a new login.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "gateway/proto/fields.h"
#include "gateway/proto/admin_types.h"
#include "platform/registry.h"
#include "sdk/tarn_client.h"
#include "tests/e2e/running_gate.h"
#include "tests/support/procs.h"
#include "tests/support/text.h"

namespace tarn::e2e {
namespace {

using sdk::Client;
using sdk::ClientOptions;
using sdk::LoginRequest;
using sdk::LoginResult;
using sdk::Message;

using test::Put;

// "OPERATOR_MANAGER" "12": a new Option for the user's right
// DEMO_DOMAIN/****************/** of level '1'.
std::string RightOptionBody(const std::string& user, const std::string& option) {
    OperatorBody b;
    memset(&b, 0, sizeof b);
    Put(b.GroupCode, "GRP00001");
    Put(b.UserCode, user);
    Put(b.ServiceDomain, "DEMO_DOMAIN");
    Put(b.ServiceName, "****************");
    Put(b.ServiceType, "**");
    Put(b.Option, option);
    b.Level = '1';
    b.Mark = ' ';
    char w[OPERATOR_BODY_LEN];
    EXPECT_EQ(ConvertFields(kOperatorBodyToWire, &b, sizeof b, w, sizeof w), OPERATOR_BODY_LEN);
    return std::string(w, sizeof w);
}

// "GROUP_MANAGER" "02": the group's password.
std::string GroupPasswordBody(const std::string& password) {
    GroupBody b;
    memset(&b, 0, sizeof b);
    Put(b.GroupCode, "GRP00001");
    Put(b.PasswordDigest, sdk::PasswordDigest(password));
    b.Mark = ' ';
    char w[GROUP_BODY_LEN];
    EXPECT_EQ(ConvertFields(kGroupBodyToWire, &b, sizeof b, w, sizeof w), GROUP_BODY_LEN);
    return std::string(w, sizeof w);
}

class ReloadE2E : public RunningGateTest {
  protected:
    void SetUp() override {
        ASSERT_FALSE(inst_.Env("GATE_PORT").empty()) << "provisioning failed";
        RegKey key;
        std::string err;
        ASSERT_EQ(key.Open(inst_.Env("TARN_REGISTRY"), "SOFTWARE\\TARN2000", true, &err), kRegOk);
        key.SetDword("ReGetUserInfoTime", 2);  // a download every 2 s when the version moved
        ASSERT_NO_FATAL_FAILURE(StartSimAndGate());
    }

    int Login(Client* c, const std::string& user, const std::string& password, int port = 0) {
        ClientOptions o;
        o.port = port ? port : port_;
        o.io_timeout_ms = 20000;
        if (c->Connect(o) != sdk::kOk) return sdk::kFailed;
        LoginRequest r;
        r.user = user;
        r.password = password;
        LoginResult lr;
        return c->Login(r, &lr);
    }
    // A business request that the simulator echoes.
    int Echo(Client* c, const char* domain) {
        Message reply;
        return c->Request("40", c->MakeReqHead(domain, "ECHO", "01"), sdk::MemoryData("ping"),
                          &reply);
    }
    // The users of the gateway's session list, as the gateway manager sees them.
    std::string SessionUsers() {
        Client m;
        if (Login(&m, inst_.Env("GATE_USER"), inst_.Env("GATE_PASSWORD"), port_ + 1) != sdk::kOk)
            return "?";
        std::vector<sdk::OnlineSession> list;
        std::string users;
        if (m.ListSessions(&list) == sdk::kOk)
            for (const auto& s : list) users += s.user + " ";
        m.Logout();
        return users;
    }
    // The version of the server's copy that the gateway wrote to its tables last.
    std::string LocalVersion() { return inst_.dir.Read("Tarn2000/Data/UserInfo_Version.dat"); }
    // The version of the server's copy.
    std::string ServerVersion() {
        const std::string st = inst_.SimCtl("status");
        const size_t at = st.find("userinfo_version=");
        return at == std::string::npos ? "" : st.substr(at + 17, 20);
    }
    std::string Server(const std::string& change) {
        return inst_.SimCtl("directory " + inst_.Env("GATE_USER") + " " + change);
    }

};

TEST_F(ReloadE2E, LeaderChangesRaceReloadsAndServerChangesReachLoggedInSessions) {
    Client leader, op1, op2;
    ASSERT_EQ(Login(&leader, "GRP00001", "gl123456"), sdk::kOk) << leader.Error();
    ASSERT_EQ(Login(&op1, "OP000001", "op123456"), sdk::kOk) << op1.Error();
    ASSERT_EQ(Login(&op2, "OP000002", "op223456"), sdk::kOk) << op2.Error();
    ASSERT_EQ(Echo(&op1, "TESTDOM"), sdk::kOk) << op1.Error();

    // The first change moves the server's version; the download that follows
    // brings the server's copy (with the right the leader changes below) in
    // while every session stays open.
    Message reply;
    ASSERT_EQ(leader.GateService("GROUP_MANAGER", "02", sdk::MemoryData(GroupPasswordBody("gl123456")),
                                 &reply),
              sdk::kOk)
        << leader.Error();
    const std::string moved = ServerVersion();
    ASSERT_NE(moved, LocalVersion());
    ASSERT_TRUE(WaitFor([&] { return LocalVersion() == moved; }, 30)) << inst_.GateLog();
    ASSERT_TRUE(WaitFor(
        [&] {
            Message r;
            return leader.GateService("OPERATOR_MANAGER", "12",
                                      sdk::MemoryData(RightOptionBody("OP000002", "001")),
                                      &r) == sdk::kOk;
        },
        30))
        << leader.Error();

    // The race: each accepted change gives the server's copy a new version, and
    // so does a change made on the server's side; the gateway downloads and
    // reloads every 2 s under the running sessions.
    std::set<std::string> loaded;  // versions the gateway downloaded during the race
    for (int i = 0; i < 24; ++i) {
        const char* option = i % 2 ? "001" : "011";
        EXPECT_EQ(leader.GateService("OPERATOR_MANAGER", "12",
                                     sdk::MemoryData(RightOptionBody("OP000002", option)), &reply),
                  sdk::kOk)
            << i << " " << leader.Error();
        EXPECT_EQ(leader.GateService("GROUP_MANAGER", "02",
                                     sdk::MemoryData(GroupPasswordBody("gl123456")), &reply),
                  sdk::kOk)
            << i << " " << leader.Error();
        // (Appended, not added: GCC 12 at -O2 takes string + literal here for
        // an out-of-bounds copy, a false -Warray-bounds.)
        std::string command = i % 2 ? "03" : "01";
        command.append(
            " 05 UserCode=OP000002 GroupCode=GRP00001 ServiceDomain=RACEDOM ServiceName=SVC"
            " ServiceType=01 Option=001 Level=1");
        const std::string server = Server(command);
        EXPECT_EQ(server.rfind("ok", 0), 0u) << server;
        EXPECT_EQ(Echo(&op1, "TESTDOM"), sdk::kOk) << i << " " << op1.Error();
        EXPECT_EQ(Echo(&op2, "DEMO_DOMAIN"), sdk::kOk) << i << " " << op2.Error();
        loaded.insert(LocalVersion());
        usleep(400 * 1000);
    }
    EXPECT_GE(loaded.size(), 3u) << "the reloads did not overlap the changes";
    // The leader's session outlived every reload; its password still holds.
    Client again;
    EXPECT_EQ(Login(&again, "GRP00001", "gl123456"), sdk::kOk) << again.Error();
    again.Logout();

    // A right revoked on the server: the operator's next request after the
    // reload is refused on the same session, whose other rights still work.
    ASSERT_EQ(Echo(&op1, "TESTDOM"), sdk::kOk) << op1.Error();
    std::string server = Server(
        "03 05 UserCode=OP000001 GroupCode=GRP00001 ServiceDomain=*ALL "
        "ServiceName=**************** ServiceType=** Level=0");
    ASSERT_EQ(server.rfind("ok", 0), 0u) << server;
    int rc = sdk::kOk;
    for (int i = 0; i < 60 && rc == sdk::kOk; ++i) {
        usleep(500 * 1000);
        rc = Echo(&op1, "TESTDOM");
    }
    EXPECT_EQ(rc, sdk::kRefused) << op1.Error() << inst_.GateLog();
    EXPECT_NE(op1.Error().find("E001"), std::string::npos) << op1.Error();
    EXPECT_EQ(Echo(&op1, "DEMO_DOMAIN"), sdk::kOk) << op1.Error();

    // An operator deleted on the server: its session is ended after the reload.
    ASSERT_NE(SessionUsers().find("OP000002"), std::string::npos);
    server = Server("03 04 UserCode=OP000002");
    ASSERT_EQ(server.rfind("ok", 0), 0u) << server;
    EXPECT_TRUE(WaitFor([&] { return SessionUsers().find("OP000002") == std::string::npos; }, 30))
        << SessionUsers() << inst_.GateLog();
    EXPECT_NE(Echo(&op2, "DEMO_DOMAIN"), sdk::kOk);
    EXPECT_NE(inst_.GateLog().find("session of OP000002"), std::string::npos) << inst_.GateLog();
    Client gone;
    EXPECT_NE(Login(&gone, "OP000002", "op223456"), sdk::kOk);
    // The others go on.
    EXPECT_NE(SessionUsers().find("OP000001"), std::string::npos);
    EXPECT_EQ(Echo(&op1, "DEMO_DOMAIN"), sdk::kOk) << op1.Error();
}

}  // namespace
}  // namespace tarn::e2e
