// Directory administration through tarnctl against the real gateway and the
// central server simulator: a group leader adds an operator who then logs in,
// rights refused and granted, a "**" group right replacing narrower ones in
// the saved table, a deleted group whose leader's session ends, a refused
// server report that changes nothing, and file rights of business requests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gateway/directory/tables.h"
#include "tests/e2e/running_gate.h"
#include "tests/support/client_frames.h"
#include "tests/support/procs.h"
#include "tests/support/text.h"

namespace tarn::e2e {
namespace {

using test::FileOpData;
using test::U8;  // tarnctl prints UTF-8

struct Result {
    int rc = -1;
    std::string out;  // standard output and standard error together
    bool Has(const std::string& s) const { return out.find(s) != std::string::npos; }
};

// Runs a program with `input` on its standard input, to its end (60 s at most).
Result RunWithInput(const std::vector<std::string>& args, const std::string& input,
                    const std::map<std::string, std::string>& env) {
    Result r;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (!input.empty() && write(in[1], input.data(), input.size()) != ssize_t(input.size()))
        r.out = "short write";
    close(in[1]);
    char buf[4096];
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, size_t(n));
    }
    close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class AdminE2E : public RunningGateTest {
  protected:
    void SetUp() override {
        ASSERT_FALSE(inst_.Env("GATE_PORT").empty()) << "provisioning failed";
        env_ = {{"TARN_ENV", inst_.dir / "provision.env"}};
        unsetenv("TARN_PASSWORD");  // every login below names its password
    }
    void Start() { ASSERT_NO_FATAL_FAILURE(StartSimAndGate()); }
    void TearDown() override {
        for (auto& p : extra_) p->Stop();
        RunningGateTest::TearDown();
    }

    // tarnctl with `args`; `input` goes to its standard input.
    Result Ctl(const std::vector<std::string>& args, const std::string& input = "") {
        std::vector<std::string> argv{Bin("tarnctl")};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunWithInput(argv, input, env_);
    }
    // As the group leader of the demo group, and as the gateway manager.
    Result Leader(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), {"--user", "GRP00001", "--password", "gl123456"});
        return Ctl(args, input);
    }
    Result Manager(const std::vector<std::string>& args, const std::string& input = "") {
        return Ctl(args, input);
    }

    // Sends a business request as `user` with the data part in a file.
    Result Business(const std::string& user, const std::string& password,
                    const std::string& service, const std::string& data) {
        const std::string file =
            inst_.dir.Write("request-" + std::to_string(++requests_) + ".dat", data);
        return Ctl({"--user", user, "--password", password, "--json", "send", "--service", service,
                    "--data", file});
    }
    bool SessionOpen(const std::string& user) {
        return Manager({"--json", "sessions"}).Has("\"user\":\"" + user + "\"");
    }

    std::vector<std::unique_ptr<Process>> extra_;
    std::map<std::string, std::string> env_;
    int requests_ = 0;
};

TEST_F(AdminE2E, LeaderAddsAnOperatorWhoLogsInAndNeedsRights) {
    Start();
    // The password comes from standard input, never from the command line.
    Result r = Leader({"user", "add", "NEWOP1", "-", "--name", "New operator"}, "pw123456\n");
    ASSERT_EQ(r.rc, 0) << r.out;
    r = Leader({"--json", "user", "list"});
    EXPECT_TRUE(r.Has("\"user\":\"NEWOP1\",\"group\":\"GRP00001\",\"name\":\"New operator\""))
        << r.out;
    EXPECT_FALSE(r.Has("digest")) << r.out;
    // The server logs on only users of its master copy, so this login also
    // shows that the report reached it.
    r = Ctl({"--user", "newop1", "--password", "pw123456", "login"});
    ASSERT_EQ(r.rc, 0) << r.out;

    // Without a right the business request is refused by the gateway.
    r = Business("NEWOP1", "pw123456", "TESTDOM/SVC/13", "hello");
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_TRUE(r.Has("\"type\":\"41\"")) << r.out;
    EXPECT_TRUE(r.Has("\"retcode\":\"E001\"")) << r.out;
    EXPECT_TRUE(r.Has(U8(u8"该操作员无此权限!"))) << r.out;

    // A group right TESTDOM/****************/** allows user rights of that
    // domain, name and level only.
    ASSERT_EQ(
        Manager({"group-right", "add", "GRP00001", "--service", "TESTDOM/****************/**"}).rc,
        0);
    r = Leader({"right", "add", "NEWOP1", "--service", "TESTDOM/SVC/13"});
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_TRUE(r.Has("E001")) << r.out;
    r = Leader(
        {"right", "add", "NEWOP1", "--service", "TESTDOM/****************/13", "--level", "2"});
    EXPECT_TRUE(r.Has("E001")) << r.out;
    r = Leader({"right", "add", "NEWOP1", "--service", "TESTDOM/****************/13"});
    ASSERT_EQ(r.rc, 0) << r.out;
    r = Leader({"right", "add", "NEWOP1", "--service", "TESTDOM/****************/13"});
    EXPECT_TRUE(r.Has("E002")) << r.out;
    r = Business("NEWOP1", "pw123456", "TESTDOM/SVC/13", "hello");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(r.Has("\"retcode\":\"0000\"")) << r.out;
    r = Leader({"--json", "right", "list", "NEWOP1"});
    EXPECT_TRUE(r.Has("\"name\":\"****************\",\"type\":\"13\",\"option\":\"001\"")) << r.out;
    // Option "000" takes the right for one name and type away again.
    r = Leader({"right", "option", "NEWOP1", "--service", "TESTDOM/****************/13", "--option",
                "000"});
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(Leader({"--json", "right", "list", "NEWOP1"}).Has("\"option\":\"000\""));
    r = Leader({"--json", "user", "show", "NEWOP1"});
    EXPECT_TRUE(r.Has("\"ok\":true,\"user\":\"NEWOP1\"")) << r.out;

    // The operator changes its own password: old and new from standard input.
    r = Ctl({"--user", "NEWOP1", "user", "passwd", "-", "-"}, "pw123456\nnewpw777\n");
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(Ctl({"--user", "NEWOP1", "--password", "pw123456", "login"}).rc, 0);
    EXPECT_EQ(Ctl({"--user", "NEWOP1", "--password", "newpw777", "login"}).rc, 0);

    // Deleting the user ends its open session and its login.
    extra_.push_back(std::make_unique<Process>(
        std::vector<std::string>{Bin("tarnctl"), "--user", "NEWOP1", "--password", "newpw777",
                                 "hall-proxy", "--listen", "127.0.0.1:0"},
        env_, inst_.dir / "proxy1.out"));
    ASSERT_TRUE(WaitFor([&] { return SessionOpen("NEWOP1"); }, 20));
    r = Leader({"user", "delete", "NEWOP1"});
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(WaitFor([&] { return !SessionOpen("NEWOP1"); }, 20));
    EXPECT_NE(Ctl({"--user", "NEWOP1", "--password", "newpw777", "login"}).rc, 0);
    EXPECT_EQ(Leader({"user", "delete", "NEWOP1"}).rc, 1);
}

TEST_F(AdminE2E, WildcardGroupRightReplacesNarrowerOnesAndIsSaved) {
    Start();
    ASSERT_EQ(Manager({"group-right", "add", "GRP00001", "--service", "DOM/SVC/13"}).rc, 0);
    ASSERT_EQ(Manager({"group-right", "add", "GRP00001", "--service", "DOM/SVC/14"}).rc, 0);
    ASSERT_EQ(Leader({"right", "add", "OP000001", "--service", "DOM/SVC/13"}).rc, 0);
    Result r = Manager({"group-right", "add", "GRP00001", "--service", "DOM/SVC/**"});
    ASSERT_EQ(r.rc, 0) << r.out;
    r = Manager({"--json", "group-right", "list", "GRP00001"});
    EXPECT_TRUE(r.Has("\"domain\":\"DOM\",\"name\":\"SVC\",\"type\":\"**\"")) << r.out;
    EXPECT_FALSE(r.Has("\"type\":\"13\"")) << r.out;
    EXPECT_FALSE(r.Has("\"type\":\"14\"")) << r.out;
    r = Manager({"group-right", "add", "GRP00001", "--service", "DOM/SVC/13"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(r.Has("E012")) << r.out;
    EXPECT_TRUE(r.Has(U8(u8"该权限已经存在!"))) << r.out;

    // The saved table holds the group's rights as they are now, under the PIN.
    UserDirectory* dir = NewUserDirectory((inst_.Env("GATE_PATH")).c_str());
    TableKey key;
    MakeTableKey(inst_.Env("GATE_PIN").c_str(), &key);
    ASSERT_GT(LoadTable(dir, kGroupRightTable, key), 0);
    int dom = 0, wildcard = 0;
    DirCursor c;
    GroupRightRecord g;
    while (NextGroupRight(dir, "GRP00001", &c, &g)) {
        if (!strncmp(g.ServiceDomain, "DOM ", 4)) {
            ++dom;
            wildcard += !strcmp(g.ServiceType, "**");
        }
    }
    FreeUserDirectory(dir);
    EXPECT_EQ(dom, 1);
    EXPECT_EQ(wildcard, 1);

    // Deleting the "**" right takes the users' rights of that service with it.
    ASSERT_EQ(Manager({"group-right", "delete", "GRP00001", "--service", "DOM/SVC/**"}).rc, 0);
    r = Leader({"--json", "right", "list", "OP000001"});
    EXPECT_FALSE(r.Has("\"domain\":\"DOM\"")) << r.out;
}

TEST_F(AdminE2E, OnlineHallRightsLiveOnTheServerOnly) {
    inst_.dir.Write(
        "Tarn2000/Public/Config/yytqx.conf",
        "[yytqx]\r\nNUMBER=1\r\n[yytqx_1]\r\ndomain=WSYYT\r\nname=HALLSVC\r\ntype=01\r\ncs=1\r\n");
    Start();
    ASSERT_EQ(Manager({"group-right", "add", "GRP00001", "--service", "WSYYT/HALLSVC/**"}).rc, 0);
    Result r = Leader({"right", "add", "OP000002", "--service", "WSYYT/HALLSVC/01"});
    ASSERT_EQ(r.rc, 0) << r.out;
    r = Leader({"right", "add", "OP000002", "--service", "WSYYT/HALLSVC/01"});
    EXPECT_TRUE(r.Has("E001")) << r.out;  // the server holds it already
    // The query lists the server's hall rights first, with no group and option.
    r = Leader({"--json", "right", "list", "OP000002"});
    EXPECT_TRUE(
        r.Has("\"rights\":[{\"user\":\"OP000002\",\"group\":\"\",\"domain\":\"WSYYT\",\"name\":"
              "\"HALLSVC\","
              "\"type\":\"01\",\"option\":\"\",\"level\":\"1\"}"))
        << r.out;
    EXPECT_EQ(inst_.SimCtl("status").find("hall_requests=0"), std::string::npos);
    ASSERT_EQ(Leader({"right", "delete", "OP000002", "--service", "WSYYT/HALLSVC/01"}).rc, 0);
    EXPECT_FALSE(Leader({"--json", "right", "list", "OP000002"}).Has("HALLSVC"));
}

TEST_F(AdminE2E, DeletingAGroupEndsItsLeadersSession) {
    Start();
    Result r = Manager({"group", "add", "GRP2", "-", "--name", "Second group"}, "gp2pass\n");
    ASSERT_EQ(r.rc, 0) << r.out;
    r = Manager({"--json", "group", "list"});
    EXPECT_TRUE(r.Has("\"group\":\"GRP2\",\"name\":\"Second group\"")) << r.out;
    extra_.push_back(std::make_unique<Process>(
        std::vector<std::string>{Bin("tarnctl"), "--user", "GRP2", "--password", "gp2pass",
                                 "hall-proxy", "--listen", "127.0.0.1:0"},
        env_, inst_.dir / "proxy2.out"));
    ASSERT_TRUE(WaitFor([&] { return SessionOpen("GRP2"); }, 20)) << inst_.dir.Read("proxy2.out");
    // A leader administers only its own group.
    r = Ctl({"--user", "GRP2", "--password", "gp2pass", "group-right", "list", "GRP00001"});
    EXPECT_TRUE(r.Has("E001")) << r.out;
    r = Ctl({"--user", "GRP2", "--password", "gp2pass", "group", "passwd", "GRP2", "-"},
            "gp2new\n");
    ASSERT_EQ(r.rc, 0) << r.out;
    // A change of the other fields keeps the password (lists never carry it).
    r = Manager({"group", "change", "GRP2", "--remark", "moved"});
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(Manager({"--json", "group", "list"})
                    .Has("\"group\":\"GRP2\",\"name\":\"Second group\",\"remark\":\"moved\""));
    EXPECT_EQ(Ctl({"--user", "GRP2", "--password", "gp2new", "login"}).rc, 0);

    r = Manager({"group", "delete", "GRP2"});
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(WaitFor([&] { return !SessionOpen("GRP2"); }, 20));
    EXPECT_NE(Ctl({"--user", "GRP2", "--password", "gp2new", "login"}).rc, 0);
    r = Manager({"group", "delete", "GRP2"});
    EXPECT_TRUE(r.Has("E009")) << r.out;
}

TEST_F(AdminE2E, ARefusedServerReportChangesNothing) {
    Start();
    ASSERT_EQ(Manager({"group-right", "add", "GRP00001", "--service", "DOM2/SVC/13"}).rc, 0);
    ASSERT_EQ(Manager({"group-right", "add", "GRP00001", "--service", "DOM2/SVC/14"}).rc, 0);

    ASSERT_NE(inst_.SimCtl("refuse-change 1911 nope").find("ok"), std::string::npos);
    Result r = Leader({"user", "add", "REFUSED1", "-"}, "pw123456\n");
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_TRUE(r.Has("E011")) << r.out;
    EXPECT_TRUE(r.Has("1911-nope")) << r.out;
    inst_.SimCtl("clear");
    EXPECT_FALSE(Leader({"--json", "user", "list"}).Has("REFUSED1"));
    EXPECT_NE(Ctl({"--user", "REFUSED1", "--password", "pw123456", "login"}).rc, 0);

    // A refused "**" right leaves the narrower rights in place.
    ASSERT_NE(inst_.SimCtl("refuse-change retcode H999 down").find("ok"), std::string::npos);
    r = Manager({"group-right", "add", "GRP00001", "--service", "DOM2/SVC/**"});
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_TRUE(r.Has("E011")) << r.out;
    inst_.SimCtl("clear");
    r = Manager({"--json", "group-right", "list", "GRP00001"});
    EXPECT_TRUE(r.Has("\"domain\":\"DOM2\",\"name\":\"SVC\",\"type\":\"13\"")) << r.out;
    EXPECT_TRUE(r.Has("\"domain\":\"DOM2\",\"name\":\"SVC\",\"type\":\"14\"")) << r.out;
    EXPECT_FALSE(r.Has("\"domain\":\"DOM2\",\"name\":\"SVC\",\"type\":\"**\"")) << r.out;
}

TEST_F(AdminE2E, FileRightsOfBusinessRequests) {
    // Extended file rights on, two file services, a mailbox list.
    std::string reg = inst_.dir.Read("registry.reg");
    const std::string off = "\"ExtFtpRight\"=\"0\"";
    ASSERT_NE(reg.find(off), std::string::npos);
    reg.replace(reg.find(off), off.size(), "\"ExtFtpRight\"=\"1\"");
    inst_.dir.Write("registry.reg", reg);
    inst_.dir.Write("Tarn2000/Data/ExtRightTable.dat",
                    "FTPDOM\tGETFILE\t01\t1\nFTPDOM\tPUTFILE\t01\t0\n");
    inst_.dir.Write("Tarn2000/Data/mailbox.dat", "[MailBox]\r\nNumber=2\r\n1=MB\r\n");
    Start();

    Result r = Manager(
        {"group-file", "add", "GRP00001", "--folder", "MB", "--mask", "*", "--ops", "1011"});
    ASSERT_EQ(r.rc, 0) << r.out;
    r = Manager(
        {"group-file", "add", "GRP00001", "--folder", "MB", "--mask", "*.txt", "--ops", "1111"});
    EXPECT_TRUE(r.Has("E012")) << r.out;  // covered in folder and mask
    r = Leader({"file", "add", "OP000001", "--folder", "MB", "--mask", "*.doc", "--ops", "1111"});
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_TRUE(r.Has(U8(u8"该操作员无此类文件的下载权限!"))) << r.out;
    ASSERT_EQ(
        Leader({"file", "add", "OP000001", "--folder", "MB", "--mask", "*.txt", "--ops", "1011"})
            .rc,
        0);
    r = Leader({"--json", "file", "list", "all"});
    EXPECT_TRUE(
        r.Has("{\"owner\":\"OP000001\",\"folder\":\"MB\",\"mask\":\"*.txt\",\"ops\":\"1011\"}"))
        << r.out;
    r = Leader({"--json", "mailbox", "list"});
    EXPECT_TRUE(r.Has("\"mailboxes\":[{\"name\":\"MB\"},{\"name\":\"\"}]")) << r.out;

    // A download with "1011" is refused; a notice ("TZ...") downloads anyway.
    r = Business("OP000001", "op123456", "FTPDOM/GETFILE/01", FileOpData("MB\\a.txt"));
    EXPECT_TRUE(r.Has("\"retcode\":\"E001\"")) << r.out;
    EXPECT_TRUE(r.Has(U8(u8"该操作员无MB\\a.txt文件的下载权限!"))) << r.out;
    r = Business("OP000001", "op123456", "FTPDOM/GETFILE/01", FileOpData("MB\\TZ20240101.txt"));
    EXPECT_TRUE(r.Has("\"retcode\":\"0000\"")) << r.out;
    r = Business("OP000001", "op123456", "FTPDOM/PUTFILE/01", FileOpData("MB\\a.txt"));
    EXPECT_TRUE(r.Has("\"retcode\":\"0000\"")) << r.out;
    // The other operator has no file right of its own.
    r = Business("OP000002", "op223456", "FTPDOM/PUTFILE/01", FileOpData("MB\\a.txt"));
    EXPECT_TRUE(r.Has(U8(u8"该操作员无信箱MB的文件操作权限!"))) << r.out;

    // Changing the user's right to "1111" (the group's is "1011"): not covered.
    r = Leader({"file", "change", "OP000001", "--mask", "*.txt", "--folder", "MB", "--ops", "1111",
                "--old-folder", "MB", "--old-ops", "1011"});
    EXPECT_TRUE(r.Has("E001")) << r.out;
    // To "1000" it is.
    r = Leader({"file", "change", "OP000001", "--mask", "*.txt", "--folder", "MB", "--ops", "1000",
                "--old-folder", "MB", "--old-ops", "1011"});
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(Leader({"--json", "file", "list", "OP000001"}).Has("\"ops\":\"1000\""));
    // The group's right to "1111": now the operator's "1111" is covered as well.
    r = Manager({"group-file", "change", "GRP00001", "--mask", "*", "--folder", "MB", "--ops",
                 "1111", "--old-folder", "MB", "--old-ops", "1011"});
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_TRUE(
        Manager({"--json", "group-file", "list", "GRP00001"})
            .Has("{\"owner\":\"GRP00001\",\"folder\":\"MB\",\"mask\":\"*\",\"ops\":\"1111\"}"));
    ASSERT_EQ(Leader({"file", "change", "OP000001", "--mask", "*.txt", "--folder", "MB", "--ops",
                      "1111", "--old-folder", "MB", "--old-ops", "1000"})
                  .rc,
              0);
    r = Business("OP000001", "op123456", "FTPDOM/GETFILE/01", FileOpData("MB\\a.txt"));
    EXPECT_TRUE(r.Has("\"retcode\":\"0000\"")) << r.out;
    ASSERT_EQ(
        Leader({"file", "delete", "OP000001", "--folder", "MB", "--mask", "*.txt", "--ops", "1111"})
            .rc,
        0);
    EXPECT_TRUE(
        Leader({"file", "delete", "OP000001", "--folder", "MB", "--mask", "*.txt", "--ops", "1111"})
            .Has("E007"));
    ASSERT_EQ(Manager({"group-file", "delete", "GRP00001", "--folder", "MB", "--mask", "*", "--ops",
                       "1111"})
                  .rc,
              0);
    EXPECT_FALSE(Manager({"--json", "group-file", "list", "GRP00001"}).Has("\"folder\":\"MB\""));
}

}  // namespace
}  // namespace tarn::e2e
