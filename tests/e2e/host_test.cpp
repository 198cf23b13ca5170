// The gateway program as an operator meets it: systemd unit install and remove,
// the manager port closed to other addresses, shut-down with idle sessions.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/net.h"
#include "tests/support/procs.h"

namespace tarn::e2e {
namespace {

bool FileExistsAt(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

TEST(HostTest, InstallAndRemoveWriteAUnitWithoutSecrets) {
    test::TempDir dir;
    std::map<std::string, std::string> env{{"TARN_SYSTEMD_DIR", dir.path()}, {"TARN_ROOT", dir / "root"},
                                           {"PATH", "/nonexistent"}};
    std::string out;
    for (const char* sw : {"-install", "/install", "-INSTALL"}) {
        ASSERT_EQ(RunToEnd({Bin("tarngate"), sw}, &out, env), 0) << sw;
        EXPECT_NE(out.find("TarnGate Service installed."), std::string::npos) << out;
        std::string unit = dir.Read("tarngate.service");
        EXPECT_NE(unit.find("Type=notify"), std::string::npos);
        EXPECT_NE(unit.find("ExecStart=" + Bin("tarngate") + " @" + dir.path() + "/root/credentials"), std::string::npos)
            << unit;
        EXPECT_EQ(unit.find("gate1234"), std::string::npos);
        // Descriptors for the default admission limits; no core file.
        EXPECT_NE(unit.find("\nLimitNOFILE=8192:65536\n"), std::string::npos) << unit;
        EXPECT_NE(unit.find("\nLimitCORE=0\n"), std::string::npos) << unit;
    }
    // The descriptor limit follows the configured limits: 4 per session and
    // fast-transfer connection, 1 per pending login, and a margin.
    dir.Write("root/registry.reg",
              "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\TARN2000]\r\n"
              "\"MaxSessions\"=dword:00001388\r\n\"MaxPendingConnections\"=dword:00000200\r\n");
    ASSERT_EQ(RunToEnd({Bin("tarngate"), "-install"}, &out, env), 0);
    EXPECT_NE(dir.Read("tarngate.service").find("\nLimitNOFILE=" + std::to_string(4 * (5000 + 256) + 512 + 16 + 256 + 256) + ":65536\n"),
              std::string::npos)
        << dir.Read("tarngate.service");
    // A shortened switch is not "install": it shows the forms and starts nothing,
    // so the status file of a gateway that may be running stays as it is.
    dir.Write("root/tarngate.err", "earlier status");
    EXPECT_EQ(RunToEnd({Bin("tarngate"), "-inst"}, &out, env), 1);
    EXPECT_EQ(out.find("installed"), std::string::npos);
    EXPECT_NE(out.find("TarnGate -install          to install the service\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nStartServiceCtrlDispatcher being called.\nThis may take several seconds.  Please wait.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(dir.Read("root/tarngate.err"), "earlier status");
    ASSERT_EQ(RunToEnd({Bin("tarngate"), "-remove"}, &out, env), 0);
    EXPECT_NE(out.find("TarnGate Service removed."), std::string::npos);
    EXPECT_FALSE(FileExistsAt(dir / "tarngate.service"));
    ASSERT_EQ(RunToEnd({Bin("tarngate"), "-remove"}, &out, env), 0);
    EXPECT_NE(out.find("OpenService failed - No such file or directory (0x2)"), std::string::npos) << out;
}

class RunningGate : public ::testing::Test {
protected:
    void SetUp() override {
        inst_.StartSim();
        gate_ = inst_.StartGate();
        ASSERT_TRUE(inst_.WaitGateStarted());
        local_ = atoi(inst_.Env("GATE_PORT").c_str()) + 1;
    }
    void TearDown() override {
        if (gate_) gate_->Kill();
        inst_.StopSim();
    }
    int Connect(const char* from) { return test::ConnectFrom(from, local_, false); }
    // What arrives within `ms` of each wait, whole reads (more than n when the
    // peer sent more).
    static std::string ReadSome(int fd, size_t n, int ms) {
        std::string out;
        while (out.size() < n) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) break;
            char buf[256];
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r <= 0) break;
            out.append(buf, size_t(r));
        }
        return out;
    }
    Installation inst_;
    std::unique_ptr<Process> gate_;
    int local_ = 0;
};

TEST_F(RunningGate, ManagerPortAdmitsOnlyTheGatewayMachine) {
    int other = Connect("127.0.0.2");
    EXPECT_EQ(ReadSome(other, 16, 3000), "");  // closed without a challenge
    close(other);
    int self = Connect("127.0.0.1");
    EXPECT_EQ(ReadSome(self, 16, 3000).size(), 16u);  // the challenge
    close(self);
}

TEST_F(RunningGate, StopEndsTenWaitingSessions) {
    std::vector<int> fds;
    for (int i = 0; i < 10; ++i) {
        fds.push_back(Connect("127.0.0.1"));
        ASSERT_EQ(ReadSome(fds.back(), 16, 3000).size(), 16u);
    }
    EXPECT_EQ(gate_->Stop(60), 0);
    std::string log = inst_.GateLog();
    // The stop's lines, in their order.
    size_t at = 0;
    for (const char* line : {"User stop tarngate service !", "EndSession:", "KR_SSL_env_free start\r\n",
                             "KR_SSL_env_free end\r\n", "KR_SSL_end end\r\n", "Service is normal end!\r\n",
                             "LogClose in logfp=", "LogClose out\r\n", "RasHangUp! \r\n",
                             "Service is ended! Thank you use TarnGate!\r\n"}) {
        const size_t next = log.find(line, at);
        ASSERT_NE(next, std::string::npos) << line << " after byte " << at << "\n" << log;
        at = next;
    }
    for (int fd : fds) close(fd);
    gate_.reset();
}

}  // namespace
}  // namespace tarn::e2e
