// The gateway as systemd runs it: the notify messages and watchdog pings on
// $NOTIFY_SOCKET, a failed start that exits 1 and tells the journal and the
// unit's status why in UTF-8, the debug console in UTF-8, and the unit that
// -install writes, which is the packaged one with the installation's places.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/procs.h"
#include "tests/support/text.h"

namespace tarn::e2e {
namespace {

using test::U8;

// A datagram socket standing in for systemd's notify socket.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~NotifySocket() { close(fd_); }
    // The messages that arrive within `seconds`, or until one holds `until`.
    std::vector<std::string> Read(double seconds, const std::string& until = "") {
        std::vector<std::string> got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0) break;
            char buf[4096];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.emplace_back(buf, size_t(n));
            if (!until.empty() && got.back().find(until) != std::string::npos) break;
        }
        return got;
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    int fd_ = -1;
};

int Count(const std::vector<std::string>& msgs, const std::string& what) {
    int n = 0;
    for (const auto& m : msgs) n += m.find(what) != std::string::npos;
    return n;
}

class ServiceOpsTest : public ::testing::Test {
  protected:
    void SetUp() override { inst_.StartSim(); }
    void TearDown() override { inst_.StopSim(); }
    // The gateway as a service (no -debug), with the notify socket and `extra` set.
    std::unique_ptr<Process> StartService(const std::vector<std::string>& args,
                                          std::map<std::string, std::string> extra) {
        std::map<std::string, std::string> env = inst_.GateEnv();
        env["NOTIFY_SOCKET"] = notify_.path();
        env["LC_ALL"] = "C.UTF-8";
        for (auto& [k, v] : extra) env[k] = v;
        std::vector<std::string> argv{Bin("tarngate")};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Process>(argv, env, inst_.dir / "service.out");
    }
    Installation inst_;
    NotifySocket notify_{inst_.dir / "notify"};
};

TEST_F(ServiceOpsTest, ReadyThenWatchdogPingsEveryHalfInterval) {
    auto gate = StartService({"@" + inst_.Env("CRED_FILE")}, {{"WATCHDOG_USEC", "400000"}});
    const auto before = notify_.Read(90, "READY=1");
    ASSERT_EQ(Count(before, "READY=1"), 1) << inst_.GateLog();
    // An idle accept loop still pings: every 0.2 s, so about ten in two seconds.
    const auto idle = notify_.Read(2);
    EXPECT_GE(Count(idle, "WATCHDOG=1"), 4);
    EXPECT_LE(Count(idle, "WATCHDOG=1"), 12);
    EXPECT_EQ(gate->Stop(30), 0);
    EXPECT_EQ(Count(notify_.Read(1), "STOPPING=1"), 1);
    test::ExpectNoSanitizerReport(inst_);
}

TEST_F(ServiceOpsTest, NoWatchdogPingsWithoutAWatchdog) {
    // A WATCHDOG_PID of another process does not ask this one for pings either.
    auto gate = StartService({"@" + inst_.Env("CRED_FILE")},
                             {{"WATCHDOG_USEC", "400000"}, {"WATCHDOG_PID", "1"}});
    ASSERT_EQ(Count(notify_.Read(90, "READY=1"), "READY=1"), 1) << inst_.GateLog();
    EXPECT_EQ(Count(notify_.Read(1.5), "WATCHDOG=1"), 0);
    EXPECT_EQ(gate->Stop(30), 0);
}

// A failed start exits 1 as a service; the status file keeps its GBK text,
// while the journal (standard error) and the unit's status get it in UTF-8.
// The debug mode still ends with 0.
TEST_F(ServiceOpsTest, FailedStartExitsOneAndTellsTheJournalWhy) {
    auto gate = StartService({inst_.Env("GATE_USER"), inst_.Env("GATE_PASSWORD"), "99999999"}, {});
    EXPECT_EQ(gate->Wait(60), 1);
    EXPECT_EQ(inst_.StatusFile(), "无效的Pin!\r\n");
    EXPECT_NE(inst_.dir.Read("service.out").find(U8(u8"无效的Pin!\n")), std::string::npos)
        << inst_.dir.Read("service.out");
    EXPECT_EQ(Count(notify_.Read(1), U8(u8"STATUS=无效的Pin!")), 1);

    // Under the journal the line carries its priority (3, error).
    gate = StartService({inst_.Env("GATE_USER"), inst_.Env("GATE_PASSWORD")},
                        {{"JOURNAL_STREAM", "8:1234"}});
    EXPECT_EQ(gate->Wait(60), 1);
    EXPECT_NE(inst_.dir.Read("service.out").find(U8(u8"<3>无效的用户名及密码!\n")),
              std::string::npos)
        << inst_.dir.Read("service.out");

    auto debug = inst_.StartGate({inst_.Env("GATE_USER"), inst_.Env("GATE_PASSWORD"), "99999999"});
    EXPECT_EQ(debug->Wait(60), 0);
}

// The console of -debug shows the gate log's Chinese texts in UTF-8; the file
// keeps them in GBK.
TEST_F(ServiceOpsTest, DebugConsoleShowsUtf8) {
    ASSERT_NE(inst_.SimCtl(reinterpret_cast<const char*>(u8"refuse-logon 网关已停用")).find("ok"),
              std::string::npos);
    std::map<std::string, std::string> env = inst_.GateEnv();
    env["LC_ALL"] = "C.UTF-8";
    Process gate({Bin("tarngate"), "-debug", "@" + inst_.Env("CRED_FILE")}, env,
                 inst_.dir / "debug.out");
    EXPECT_EQ(gate.Wait(60), 0);
    const std::string console = inst_.dir.Read("debug.out");
    EXPECT_NE(console.find(U8(u8"LogonReply Error: 网关已停用")), std::string::npos) << console;
    EXPECT_EQ(console.find("LogonReply Error: 网关已停用"), std::string::npos);  // no GBK bytes
    EXPECT_NE(inst_.GateLog().find("LogonReply Error: 网关已停用"), std::string::npos);
}

void Replace(std::string* s, const std::string& from, const std::string& to) {
    for (size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size()))
        s->replace(at, from.size(), to);
}

// -install writes the packaged unit, with this program, the installation's
// state folder, the account that owns it (where the system has no tarngate
// user) and a private /tmp given up for a state folder under /tmp.
TEST(ServiceUnitTest, InstallWritesThePackagedUnitWithThePlacesPutIn) {
    Installation inst;
    test::TempDir units;
    std::map<std::string, std::string> env = inst.GateEnv();
    env["TARN_SYSTEMD_DIR"] = units.path();
    std::string out;
    ASSERT_EQ(RunToEnd({Bin("tarngate"), "-install"}, &out, env), 0) << out;
    EXPECT_NE(out.find("TarnGate Service installed."), std::string::npos) << out;

    char self[PATH_MAX];
    ASSERT_NE(realpath(Bin("tarngate").c_str(), self), nullptr);
    struct stat st {};
    ASSERT_EQ(stat(inst.Env("TARN_ROOT").c_str(), &st), 0);
    const std::string user = getpwnam("tarngate") ? "tarngate" : getpwuid(st.st_uid)->pw_name;
    const std::string group = getgrnam("tarngate") ? "tarngate" : getgrgid(st.st_gid)->gr_name;

    std::string expected =
        test::ReadFile(std::string(TARN_SOURCE_ROOT) + "/packaging/tarngate.service");
    ASSERT_FALSE(expected.empty());
    Replace(&expected, "ExecStart=/usr/sbin/tarngate ", std::string("ExecStart=") + self + " ");
    Replace(&expected, "/var/lib/tarngate", inst.Env("TARN_ROOT"));
    Replace(&expected, "\nUser=tarngate\n", "\nUser=" + user + "\n");
    Replace(&expected, "\nGroup=tarngate\n", "\nGroup=" + group + "\n");
    Replace(&expected, "\nPrivateTmp=yes\n", "\nPrivateTmp=no\n");
    EXPECT_EQ(units.Read("tarngate.service"), expected);
}

}  // namespace
}  // namespace tarn::e2e
