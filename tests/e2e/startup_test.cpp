// Gateway start-up against the central server simulator: the first logon, the
// address table downloaded only when the versions differ, a refused logon and a
// wrong PIN reported in the status file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/procs.h"
#include "tests/support/raw_client.h"
#include "tests/support/text.h"

namespace tarn::e2e {
namespace {

using test::Inode;

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override { inst_.StartSim(); }
    void TearDown() override {
        inst_.StopSim();
        test::ExpectNoSanitizerReport(inst_);
    }
    bool Started() { return inst_.GateLog().find("Service is started!") != std::string::npos; }
    Installation inst_;
};

TEST_F(StartupTest, FirstLogonDownloadsTheAddressTableOnlyWhenVersionsDiffer) {
    const std::string table = inst_.dir / "Tarn2000/Public/Config/address.conf";
    const std::string registry = inst_.Env("TARN_REGISTRY");
    {
        auto gate = inst_.StartGate();
        ASSERT_TRUE(WaitFor([&] { return Started(); }, 60)) << inst_.GateLog();
        EXPECT_EQ(gate->Stop(), 0);
    }
    std::string log = inst_.GateLog();
    EXPECT_NE(log.find("ssl_Connect OK!\r\n"), std::string::npos);
    EXPECT_NE(log.find("PDTID & VERSION: GATE0001 & 1.60.00\r\n"), std::string::npos);
    EXPECT_NE(log.find("Service is ended! Thank you use TarnGate!\r\n"), std::string::npos);
    EXPECT_NE(inst_.StatusFile().find("成功"), std::string::npos) << inst_.StatusFile();
    // The simulator's table replaced the provisioned one; its version is kept.
    EXPECT_NE(inst_.dir.Read("registry.reg").find("\"GateConfigVersion\"=\"0000000001\""), std::string::npos);
    // Pieces of 15360 bytes are asked for until one comes back empty.
    const std::string sim_log = inst_.dir.Read("sim/halvor.log");
    EXPECT_NE(sim_log.find("address.conf offset 0: "), std::string::npos) << sim_log;
    EXPECT_NE(sim_log.find("address.conf offset 15360: 0 bytes"), std::string::npos) << sim_log;
    EXPECT_EQ(inst_.dir.Read("Tarn2000/Public/Config/address.conf"),
              inst_.dir.Read(inst_.Env("SIM_DIR").substr(inst_.dir.path().size() + 1) + "/files/Config/address.conf"));
    ino_t first = Inode(table);
    ASSERT_NE(first, 0u);

    // Same version and the file exists: no download (the file is untouched).
    {
        auto gate = inst_.StartGate();
        ASSERT_TRUE(inst_.WaitGateStarted(60, log.size()));
        gate->Stop();
    }
    EXPECT_EQ(Inode(table), first);

    // A new server version: downloaded again and recorded.
    ASSERT_NE(inst_.SimCtl("address-version 0000000002").find("ok"), std::string::npos);
    std::string before = inst_.GateLog();
    {
        auto gate = inst_.StartGate();
        ASSERT_TRUE(inst_.WaitGateStarted(60, before.size()));
        gate->Stop();
    }
    EXPECT_NE(Inode(table), first);
    EXPECT_NE(inst_.dir.Read("registry.reg").find("\"GateConfigVersion\"=\"0000000002\""), std::string::npos);
}

TEST_F(StartupTest, RefusedLogonStopsWithTheServersText) {
    ASSERT_NE(inst_.SimCtl(reinterpret_cast<const char*>(u8"refuse-logon 网关已停用")).find("ok"), std::string::npos);
    auto gate = inst_.StartGate();
    EXPECT_EQ(gate->Wait(60), 0);
    EXPECT_EQ(inst_.StatusFile(), "登录失败:网关已停用\r\n");
    EXPECT_NE(inst_.GateLog().find("LogonReply Error: 网关已停用"), std::string::npos) << inst_.GateLog();
    EXPECT_EQ(inst_.GateLog().find("Service is started!"), std::string::npos);
}

// A device report the server refuses is named with its result code read as a
// number ("H005" reads as 0); the start goes on.
TEST_F(StartupTest, RefusedDeviceReportNamesTheResultCode) {
    for (const char* code : {"H005", "1911"}) {
        ASSERT_NE(inst_.SimCtl(std::string("refuse-device ") + code + " not registered").find("ok"), std::string::npos);
        const size_t before = inst_.GateLog().size();
        auto gate = inst_.StartGate();
        ASSERT_TRUE(inst_.WaitGateStarted(60, before)) << inst_.GateLog();
        EXPECT_EQ(gate->Stop(60), 0);
        const std::string want = std::string("上传加密设备序列号失败-error[") + (code[0] == 'H' ? "0" : "1911") + "]!\r\n";
        EXPECT_NE(inst_.GateLog().find(want, before), std::string::npos) << code << "\n" << inst_.GateLog();
    }
}

TEST_F(StartupTest, WrongPinOrBadCredentialsStopAtOnce) {
    auto gate = inst_.StartGate({inst_.Env("GATE_USER"), inst_.Env("GATE_PASSWORD"), "99999999"});
    EXPECT_EQ(gate->Wait(30), 0);
    EXPECT_EQ(inst_.StatusFile(), "无效的Pin!\r\n");
    EXPECT_NE(inst_.GateLog().find("无效的PIN\r\n"), std::string::npos);

    gate = inst_.StartGate({inst_.Env("GATE_USER"), inst_.Env("GATE_PASSWORD")});
    EXPECT_EQ(gate->Wait(30), 0);
    EXPECT_EQ(inst_.StatusFile(), "无效的用户名及密码!\r\n");

    // A user name that is not the certificate's owner.
    gate = inst_.StartGate({"NOBODY", inst_.Env("GATE_PASSWORD"), inst_.Env("GATE_PIN")});
    EXPECT_EQ(gate->Wait(30), 0);
    EXPECT_EQ(inst_.StatusFile(), "您输入的用户名与用户证书不匹配!");
}

// A login whose response checked out but whose server link cannot be made:
// its success line is followed by a failure line naming the same user and
// peer. And every entry of the gate log, from a fresh start to the stop, is a
// line of its own: time stamp first, "\r\n" last.
TEST_F(StartupTest, EveryGateLogLineEndsAndAFailedLoginSaysSo) {
    auto gate = inst_.StartGate();
    ASSERT_TRUE(inst_.WaitGateStarted()) << inst_.GateLog();
    inst_.StopSim();
    {
        test::RawClient c(atoi(inst_.Env("GATE_PORT").c_str()));
        EXPECT_FALSE(c.LoginAccepted("OP000001", "op123456"));
    }
    const std::string failed = "login failed after its check: user=OP000001 peer=127.0.0.1 reason=server_unreachable\r\n";
    EXPECT_TRUE(WaitFor([&] { return inst_.GateLog().find(failed) != std::string::npos; }, 30)) << inst_.GateLog();
    const std::string log = inst_.GateLog();
    const size_t ok = log.find("操作员登录成功:IP=127.0.0.1,UserName=OP000001");
    ASSERT_NE(ok, std::string::npos);
    EXPECT_GT(log.find(failed), ok);
    EXPECT_EQ(gate->Stop(30), 0);

    const std::string all = inst_.GateLog();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.substr(all.size() - 2), "\r\n");
    for (size_t pos = 0, end; pos < all.size(); pos = end + 2) {
        end = all.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos) << all.substr(pos);
        const std::string line = all.substr(pos, end - pos);
        // A text that carries its own "\r\n" and is logged with another (the
        // connect message) leaves an empty line: no entry runs into it.
        if (line.empty()) continue;
        // One entry a line: a time stamp starts it and none follows inside it.
        ASSERT_GE(line.size(), 15u) << "a short line after: " << all.substr(pos > 160 ? pos - 160 : 0, 160);
        EXPECT_EQ(line.find_first_not_of("0123456789"), 14u) << line;
        EXPECT_EQ(line[14], '-') << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        for (size_t d = 15; d + 15 <= line.size(); ++d)
            if (line.compare(d, 3, "202") == 0 && line.find_first_not_of("0123456789", d) == d + 14 && line[d + 14] == '-')
                ADD_FAILURE() << "two entries run together: " << line;
    }
}

// Credentials given as arguments: the password and the PINs leave the
// process's argument area once read, so the process list never shows them.
TEST_F(StartupTest, SecretArgumentsAreWipedFromTheProcessList) {
    const std::string password = inst_.Env("GATE_PASSWORD"), pin = inst_.Env("GATE_PIN");
    auto gate = inst_.StartGate({inst_.Env("GATE_USER"), password, pin});
    ASSERT_TRUE(inst_.WaitGateStarted()) << inst_.GateLog();
    std::ifstream f("/proc/" + std::to_string(gate->pid()) + "/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(cmdline.find(inst_.Env("GATE_USER")), std::string::npos) << "the user name stays";
    EXPECT_EQ(cmdline.find(password), std::string::npos);
    EXPECT_EQ(cmdline.find(pin), std::string::npos);
    EXPECT_EQ(gate->Stop(30), 0);
}

// The device configuration names the library the gateway loads with its key:
// one that others than its owner may write is refused before anything is loaded.
TEST_F(StartupTest, DeviceConfigurationWritableByOthersIsRefused) {
    const std::string conf = inst_.Env("GATE_PATH") + "localpub/cdip.conf";
    struct stat st;
    ASSERT_EQ(stat(conf.c_str(), &st), 0);
    for (mode_t extra : {mode_t(S_IWGRP), mode_t(S_IWOTH)}) {
        SCOPED_TRACE(extra);
        ASSERT_EQ(chmod(conf.c_str(), (st.st_mode & 0777) | extra), 0);
        auto gate = inst_.StartGate();
        EXPECT_EQ(gate->Wait(30), 0);
        EXPECT_EQ(inst_.StatusFile(), "加密设备文件权限不安全(其他用户可写):" + conf);
        EXPECT_EQ(inst_.GateLog().find("Service is started!"), std::string::npos);
    }
    ASSERT_EQ(chmod(conf.c_str(), st.st_mode & 0755), 0);
    auto gate = inst_.StartGate();
    EXPECT_TRUE(inst_.WaitGateStarted());
    EXPECT_EQ(gate->Stop(30), 0);
}

}  // namespace
}  // namespace tarn::e2e
