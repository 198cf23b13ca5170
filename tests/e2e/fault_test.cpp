// Faults injected into a running gateway: the central server cutting a link
// mid-frame, sending corrupt compressed bodies or lying about their length,
// refusing a logon, the disk filling while the request log, the PIN file or
// the tables are written, and the process killed while a table is saved.
// After each, the other sessions keep being served, the failure is in the log,
// and no log record reported written is lost or torn.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <random>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "engine/pelt.h"
#include "gateway/directory/tables.h"
#include "sdk/tarn_client.h"
#include "tests/e2e/operators.h"
#include "tests/support/procs.h"
#include "tests/support/text.h"

namespace tarn::e2e {
namespace {

using sdk::Client;
using sdk::ClientOptions;
using sdk::LoginRequest;
using sdk::LoginResult;
using sdk::Message;

using test::Count;
using test::Pad;

// Figures printed at the end of the run.
struct Figures {
    int requests = 0, failures_injected = 0, records_checked = 0;
};

class FaultTest : public ::testing::Test {
  protected:
    // Both demo operators get a right for every service before the gateway starts.
    void WriteOperators() { WriteEveryRightOperators(inst_); }

    void StartAll() {
        inst_.StartSim();
        gate_ = inst_.StartGate();
        ASSERT_TRUE(
            WaitFor([&] { return Console().find("Service is started!") != std::string::npos; }, 60))
            << Console();
    }
    void TearDown() override {
        if (gate_) {
            EXPECT_EQ(gate_->Stop(60), 0);
        }
        inst_.StopSim();
        test::ExpectNoSanitizerReport(inst_);
        char figures[256];
        snprintf(figures, sizeof figures,
                 "[ figures ] %s: requests done %d, failures injected %d, log records checked %d\n",
                 ::testing::UnitTest::GetInstance()->current_test_info()->name(), fig_.requests,
                 fig_.failures_injected, fig_.records_checked);
        fputs(figures, stdout);
        // Kept beside the build's other artefacts, as the test's output shows only on failure.
        const std::string artefacts = std::string(getenv("TARN_BUILD_DIR")) + "/artifacts";
        std::filesystem::create_directories(artefacts);
        std::ofstream(artefacts + "/fault_figures.txt", std::ios::app) << figures;
    }

    // The gateway's console: in debug mode every gate-log line is also printed
    // there, which keeps them readable when the log's own disk is full.
    std::string Console() const { return inst_.dir.Read("gate.out"); }

    int Login(Client* c, const std::string& user, LoginResult* lr = nullptr) {
        ClientOptions o;
        o.port = atoi(inst_.Env("GATE_PORT").c_str());
        o.io_timeout_ms = 20000;
        if (c->Connect(o) != sdk::kOk) return sdk::kFailed;
        LoginRequest r;
        r.user = user;
        r.password = "op123456";
        LoginResult local;
        return c->Login(r, lr ? lr : &local);
    }
    // An ECHO request of `size` bytes; 1 when the same bytes came back.
    int Echo(Client* c, size_t size, char fill = 'e') {
        ++fig_.requests;
        std::string data(size, fill);
        Message reply;
        int rc = c->Request("40", c->MakeReqHead("DEMO_DOMAIN", "ECHO", "01"),
                            sdk::MemoryData(data), &reply);
        if (rc != sdk::kOk) return rc;
        std::string back;
        if (reply.ReadData(&back) != 1 || back != data) return sdk::kFailed;
        return sdk::kOk;
    }

    Installation inst_;
    std::unique_ptr<Process> gate_;
    Figures fig_;
};

// Each fault spoils one reply of the server. The session it hits ends (or gets
// no good reply); the session beside it keeps working and so does a new login.
TEST_F(FaultTest, ServerMisbehaviourHitsOnlyItsOwnSession) {
    ASSERT_NO_FATAL_FAILURE(WriteOperators());
    ASSERT_NO_FATAL_FAILURE(StartAll());
    Client bystander;
    ASSERT_EQ(Login(&bystander, "OP000002"), sdk::kOk) << bystander.Error();
    ASSERT_EQ(Echo(&bystander, 100), sdk::kOk) << bystander.Error();

    struct Case {
        const char* arm;
        size_t size;      // replies above 4096 bytes travel zlib-compressed, above 16384 as gzip
        const char* log;  // what the gateway says about it
    };
    const Case cases[] = {
        {"drop 41", 100, "communication:ssl recv error"},
        {"corrupt-zlib 41", 8000, "Unzip error"},
        {"corrupt-gzip 41", 40000, "gzread file return"},
        {"lie-plainlen 7 41", 8000, "Unzip error"},
        {"lie-plainlen-gzip 7 41", 40000, "gzread file return"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.arm);
        Client victim;
        ASSERT_EQ(Login(&victim, "OP000001"), sdk::kOk) << victim.Error();
        size_t before = Console().size();
        ASSERT_EQ(inst_.SimCtl(k.arm).rfind("ok", 0), 0u);
        ++fig_.failures_injected;
        EXPECT_NE(Echo(&victim, k.size), sdk::kOk);
        EXPECT_TRUE(WaitFor([&] { return Console().find(k.log, before) != std::string::npos; }, 10))
            << Console().substr(before);
        inst_.SimCtl("clear");
        EXPECT_EQ(Echo(&bystander, k.size, 'b'), sdk::kOk) << bystander.Error();
        Client next;
        ASSERT_EQ(Login(&next, "OP000001"), sdk::kOk) << next.Error();
        EXPECT_EQ(Echo(&next, k.size, 'n'), sdk::kOk) << next.Error();
    }

    // A refused logon reaches the client with the server's text; others go on.
    ASSERT_EQ(inst_.SimCtl("refuse-logon closed for maintenance").rfind("ok", 0), 0u);
    ++fig_.failures_injected;
    Client refused;
    LoginResult lr;
    EXPECT_EQ(Login(&refused, "OP000001", &lr), sdk::kRefused);
    EXPECT_NE(lr.text.find("closed for maintenance"), std::string::npos) << lr.text;
    inst_.SimCtl("clear");
    EXPECT_EQ(Echo(&bystander, 100), sdk::kOk) << bystander.Error();
    EXPECT_TRUE(gate_->Running());
}

// Size of a file, -1 when missing.
long long FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// Fills the file system of `dir` until a write fails; returns the filler's path.
std::string FillDisk(const std::string& dir) {
    std::string path = dir + "/filler";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return path;
    std::vector<char> block(4096, 'x');
    while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
    }
    fclose(f);
    return path;
}

// A folder moved onto a small file system of its own (2 MiB) with its files, so
// that a test can fill it; unmounted (and the files gone with it) at the end.
// Mounting needs root; otherwise Mount returns false with the reason.
struct SmallDisk {
    std::string dir, why;
    bool Mount(const std::string& folder) {
        std::filesystem::create_directories(folder);
        const std::string saved = folder + ".saved";
        std::filesystem::rename(folder, saved);
        std::filesystem::create_directories(folder);
        if (mount("tarn-test", folder.c_str(), "tmpfs", 0, "size=2m") != 0) {
            why = std::string("mounting a small file system needs root (") + strerror(errno) + ")";
            std::filesystem::remove(folder);
            std::filesystem::rename(saved, folder);
            return false;
        }
        dir = folder;
        for (const auto& e : std::filesystem::directory_iterator(saved))
            std::filesystem::copy(e.path(), folder + "/" + e.path().filename().string(),
                                  std::filesystem::copy_options::recursive);
        return true;
    }
    ~SmallDisk() {
        if (!dir.empty()) umount2(dir.c_str(), MNT_DETACH);
    }
};

// The request log's folder lives on a small file system of its own that the
// test fills: the records that fail are reported and cut back, the others stay
// whole, and after space returns every new request is logged again.
TEST_F(FaultTest, FullDiskUnderTheRequestLogLosesNoRecordReportedWritten) {
    const std::string logdir = inst_.dir / "Tarn2000/Log";
    SmallDisk disk;
    if (!disk.Mount(logdir)) GTEST_SKIP() << disk.why;
    ASSERT_NO_FATAL_FAILURE(WriteOperators());
    ASSERT_NO_FATAL_FAILURE(StartAll());
    char date[9];
    time_t now = time(nullptr);
    strftime(date, sizeof date, "%Y%m%d", localtime(&now));
    const std::string zdb = logdir + "/" + date + "AppLog.zdb";

    Client c;
    ASSERT_EQ(Login(&c, "OP000001"), sdk::kOk) << c.Error();
    ASSERT_EQ(Echo(&c, 100), sdk::kOk);  // the day's log is made with its first record
    const long long base = FileSize(zdb);
    ASSERT_GT(base, 0) << [&] {
        std::string names;
        for (const auto& e : std::filesystem::directory_iterator(logdir))
            names += e.path().filename().string() + " ";
        return names;
    }();
    ASSERT_EQ(Echo(&c, 100), sdk::kOk);
    const long long per_request = FileSize(zdb) - base;
    ASSERT_GT(per_request, 0);
    // The stored record: the header's record length (little-endian at offset 8) and 4.
    std::string head;
    {
        std::ifstream f(zdb, std::ios::binary);
        head.resize(12);
        f.read(head.data(), 12);
    }
    const long long stored =
        4 + ((unsigned char)head[8] | (unsigned char)head[9] << 8 | (unsigned char)head[10] << 16 |
             (long long)(unsigned char)head[11] << 24);

    std::string filler = FillDisk(logdir);
    ++fig_.failures_injected;
    int ok = 0;
    bool failed = false;
    for (int i = 0; i < 40 && !failed; ++i) {
        ASSERT_EQ(Echo(&c, 100), sdk::kOk) << c.Error();  // the request itself is still served
        ++ok;
        failed = Console().find("WriteReqLog: write") != std::string::npos;
    }
    EXPECT_TRUE(failed) << "the request log never met the full disk";
    long long full_size = FileSize(zdb);
    EXPECT_EQ((full_size - base) % stored, 0) << "a torn record stayed in the log";
    fig_.records_checked += int((full_size - base) / stored);

    unlink(filler.c_str());
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Echo(&c, 100), sdk::kOk);
    EXPECT_EQ(FileSize(zdb), full_size + 3 * per_request);
    fig_.records_checked += int(3 * per_request / stored);
    c.Logout();
    ASSERT_EQ(gate_->Stop(60), 0);
    gate_.reset();
}

// The gateway PIN is changed while the data folder is full: the change is
// refused, the PIN file and the tables stay under the old PIN, and the gateway
// starts again with it afterwards and lets the operators in.
TEST_F(FaultTest, FullDiskDuringPinChangeKeepsTheOldPinEverywhere) {
    const std::string data = inst_.dir / "Tarn2000/Data";
    ASSERT_NO_FATAL_FAILURE(WriteOperators());
    SmallDisk disk;
    if (!disk.Mount(data)) GTEST_SKIP() << disk.why;
    const std::string pin_file = inst_.dir.Read("Tarn2000/Data/GatePin.dat");
    ASSERT_NO_FATAL_FAILURE(StartAll());

    Client manager;
    ClientOptions o;
    o.port = atoi(inst_.Env("GATE_PORT").c_str()) + 1;
    ASSERT_EQ(manager.Connect(o), sdk::kOk);
    LoginRequest lr;
    lr.user = inst_.Env("GATE_USER");
    lr.password = inst_.Env("GATE_PASSWORD");
    LoginResult res;
    ASSERT_EQ(manager.Login(lr, &res), sdk::kOk) << manager.Error();
    const std::string pin = inst_.Env("GATE_PIN");
    std::string filler = FillDisk(data);
    ++fig_.failures_injected;
    EXPECT_EQ(manager.ChangePin(pin, "87654321"), sdk::kRefused);
    EXPECT_NE(manager.Error().find("E019"), std::string::npos) << manager.Error();
    EXPECT_EQ(inst_.dir.Read("Tarn2000/Data/GatePin.dat"), pin_file);
    unlink(filler.c_str());
    // The gateway still holds the old PIN: changing it back and forth works.
    ASSERT_EQ(manager.ChangePin(pin, "87654321"), sdk::kOk) << manager.Error();
    ASSERT_EQ(manager.ChangePin("87654321", pin), sdk::kOk) << manager.Error();
    manager.Logout();
    ASSERT_EQ(gate_->Stop(60), 0);

    // A restart with the old PIN reads the tables: the operators log in.
    gate_ = inst_.StartGate();
    ASSERT_TRUE(WaitFor([&] { return Count(Console(), "Service is started!") == 2; }, 60))
        << Console();
    Client c;
    ASSERT_EQ(Login(&c, "OP000001"), sdk::kOk) << c.Error();
    EXPECT_EQ(Echo(&c, 100), sdk::kOk);
    fig_.records_checked += 2;  // both operators' records decrypted at start-up
}

// The gateway is killed at random moments while a group leader's "**" group
// rights make it rewrite GroupRight.dat. Whatever moment the kill hits, the file
// holds whole records that decrypt under the PIN.
TEST_F(FaultTest, KillDuringTableSavesLeavesWholeTables) {
    ASSERT_NO_FATAL_FAILURE(StartAll());
    const std::map<std::string, std::string> env{{"TARN_ENV", inst_.dir / "provision.env"}};
    auto leader = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{Bin("tarnctl"), "--user", "GRP00001", "--password",
                                      "gl123456"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunToEnd(argv, nullptr, env);
    };
    std::mt19937 rng(20261213);
    const std::string gate = inst_.Env("GATE_PATH");
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<bool> stop{false};
        std::thread admin([&] {
            for (int i = 0; !stop; ++i) {
                std::string name = "KILL" + std::to_string(round) + std::to_string(i % 10);
                leader(
                    {"group-right", "add", "GRP00001", "--service", "DEMO_DOMAIN/" + name + "/13"});
                leader(
                    {"group-right", "add", "GRP00001", "--service", "DEMO_DOMAIN/" + name + "/14"});
                leader(
                    {"group-right", "add", "GRP00001", "--service", "DEMO_DOMAIN/" + name + "/**"});
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500 + rng() % 2500));
        gate_->Kill();
        ++fig_.failures_injected;
        stop = true;
        admin.join();

        const std::string file = inst_.dir.Read("Tarn2000/Data/GroupRight.dat");
        EXPECT_EQ(file.size() % GROUPRIGHTTABLE_LEN, 0u) << file.size();
        UserDirectory* dir = NewUserDirectory(gate.c_str());
        TableKey key;
        MakeTableKey(Pad(inst_.Env("GATE_PIN"), 8).c_str(), &key);
        const int n = LoadTable(dir, kGroupRightTable, key);
        EXPECT_EQ(n, int(file.size() / GROUPRIGHTTABLE_LEN));
        EXPECT_GE(n, 1);  // the provisioned right is never lost
        fig_.records_checked += n;
        FreeUserDirectory(dir);

        gate_ = inst_.StartGate();
        ASSERT_TRUE(WaitFor(
            [&] { return Count(Console(), "Service is started!") == size_t(round) + 2; }, 60))
            << Console();
    }
}

}  // namespace
}  // namespace tarn::e2e
