// Reload without a restart against the real gateway: SIGHUP (what systemctl
// reload sends) and `tarnctl reload` put a new address table in force for new
// sessions while a running session keeps working; a table that does not parse
// is refused with its line and the old one stays. And the status server that
// `tarnctl stats` reads.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <string>

#include "sdk/tarn_client.h"
#include "tests/e2e/registry_values.h"
#include "tests/e2e/running_gate.h"
#include "tests/support/net.h"
#include "tests/support/procs.h"

namespace tarn::e2e {
namespace {

using sdk::Client;

class ReloadOps : public RunningGateTest {
  protected:
    void SetUp() override {
        ASSERT_FALSE(inst_.Env("GATE_PORT").empty()) << "provisioning failed";
        metrics_port_ = test::FreePort();
        SetGateDword(inst_, "MetricsPort", uint32_t(metrics_port_));
        table_ = inst_.dir.Read(kTable);
        ASSERT_NE(table_.find("[InternetClient_new]\r\nNUMBER=1\r\ns1=127.0.0.1/"),
                  std::string::npos)
            << table_;
        ASSERT_NO_FATAL_FAILURE(StartSimAndGate());
    }

    int Login(Client* c, const std::string& user, const std::string& password) {
        sdk::ClientOptions o;
        o.port = port_;
        o.io_timeout_ms = 20000;
        if (c->Connect(o) != sdk::kOk) return sdk::kFailed;
        sdk::LoginRequest r;
        r.user = user;
        r.password = password;
        sdk::LoginResult lr;
        return c->Login(r, &lr);
    }
    int Echo(Client* c) {
        sdk::Message reply;
        return c->Request("40", c->MakeReqHead("TESTDOM", "ECHO", "01"), sdk::MemoryData("ping"),
                          &reply);
    }
    // The start-up table with the client sessions' server named "localhost",
    // twice (in both client sections: which one is read depends on the
    // certificate's kind): the gate log's "Ping localhost!" shows a session used it.
    std::string LocalhostTable() const {
        std::string t = table_;
        for (const char* name : {"[InternetClient]", "[InternetClient_new]"}) {
            const std::string section = name;
            const std::string head = section + "\r\nNUMBER=1\r\ns1=127.0.0.1/";
            const size_t at = t.find(head);
            if (at == std::string::npos) continue;
            const size_t end = t.find("\r\n", at + head.size());
            const std::string port = t.substr(at + head.size(), end - at - head.size());
            t.replace(
                at, end - at,
                section + "\r\nNUMBER=2\r\ns1=localhost/" + port + "\r\ns2=localhost/" + port);
        }
        return t;
    }
    // The gate log from byte `from` on, once it holds `what` (waits up to 20 s).
    bool LogGets(size_t from, const std::string& what) {
        return WaitFor([&] { return inst_.GateLog().find(what, from) != std::string::npos; }, 20);
    }
    int Ctl(const std::string& args, std::string* out) {
        return test::RunShell(
            Bin("tarnctl") + " --env " + (inst_.dir / "provision.env") + " " + args, out, true);
    }

    static constexpr const char* kTable = "Tarn2000/Public/Config/address.conf";
    std::string table_;
    int metrics_port_ = 0;
};

TEST_F(ReloadOps, SighupPutsANewTableInForceForNewSessionsAndRefusesABrokenOne) {
    Client op1;
    ASSERT_EQ(Login(&op1, "OP000001", "op123456"), sdk::kOk) << op1.Error();
    ASSERT_EQ(Echo(&op1), sdk::kOk) << op1.Error();

    size_t from = inst_.GateLog().size();
    inst_.dir.Write(kTable, LocalhostTable());
    ASSERT_EQ(kill(gate_->pid(), SIGHUP), 0);
    ASSERT_TRUE(LogGets(from, "reload: address table: 1 -> 2 client addresses"))
        << inst_.GateLog().substr(from);
    EXPECT_NE(inst_.GateLog().find("yytqx.conf unchanged", from), std::string::npos);

    // The running session goes on; a new one takes the new table.
    EXPECT_EQ(Echo(&op1), sdk::kOk) << op1.Error();
    from = inst_.GateLog().size();
    Client op2;
    ASSERT_EQ(Login(&op2, "OP000002", "op223456"), sdk::kOk) << op2.Error();
    EXPECT_NE(inst_.GateLog().find("Ping localhost!", from), std::string::npos)
        << inst_.GateLog().substr(from);
    EXPECT_EQ(Echo(&op2), sdk::kOk) << op2.Error();

    // A broken table (line 3 has no '/') is refused with its line; the table
    // in force stays, so the next session still goes to "localhost".
    std::string broken = table_;
    broken.replace(broken.find("s1=127.0.0.1/"), 13, "s1=127.0.0.1:");
    inst_.dir.Write(kTable, broken);
    from = inst_.GateLog().size();
    ASSERT_EQ(kill(gate_->pid(), SIGHUP), 0);
    ASSERT_TRUE(LogGets(from, "reload refused: ")) << inst_.GateLog().substr(from);
    EXPECT_NE(inst_.GateLog().find("address.conf line 3: s1=127.0.0.1:", from), std::string::npos)
        << inst_.GateLog().substr(from);
    // The journal (standard error of the service; the console here) has it too.
    EXPECT_NE(inst_.dir.Read("gate.out").find("address.conf line 3"), std::string::npos);
    from = inst_.GateLog().size();
    Client op3;
    ASSERT_EQ(Login(&op3, "OP000001", "op123456"), sdk::kOk) << op3.Error();
    EXPECT_NE(inst_.GateLog().find("Ping localhost!", from), std::string::npos)
        << inst_.GateLog().substr(from);
    EXPECT_EQ(Echo(&op1), sdk::kOk) << op1.Error();
    op1.Logout();
    op2.Logout();
    op3.Logout();
}

TEST_F(ReloadOps, TarnctlReloadsAndShowsStats) {
    Client op1;
    ASSERT_EQ(Login(&op1, "OP000001", "op123456"), sdk::kOk) << op1.Error();
    std::string out;
    // The status server on MetricsPort counts the logged-in session.
    EXPECT_EQ(Ctl("--json stats", &out), 0) << out;
    EXPECT_NE(out.find("\"sessions\":1"), std::string::npos) << out;
    EXPECT_EQ(Ctl("stats", &out), 0) << out;
    EXPECT_NE(out.find("sessions"), std::string::npos) << out;

    inst_.dir.Write(kTable, LocalhostTable());
    EXPECT_EQ(Ctl("reload", &out), 0) << out;
    EXPECT_NE(out.find("address table: 1 -> 2 client addresses"), std::string::npos) << out;

    std::string broken = LocalhostTable();
    broken.replace(broken.find("NUMBER=2"), 8, "NUMBER=3");
    inst_.dir.Write(kTable, broken);
    EXPECT_EQ(Ctl("reload", &out), 1) << out;
    EXPECT_NE(out.find("address.conf line 2: [InternetClient] NUMBER=3 but s3 is missing"),
              std::string::npos)
        << out;
    EXPECT_EQ(Echo(&op1), sdk::kOk) << op1.Error();
    op1.Logout();
}

}  // namespace
}  // namespace tarn::e2e
