// The maintenance thread's schedule, driven by a fake clock one second per
// pass: refresh interval, address check, the table reload that runs while
// sessions do, the address reload that waits for the last logged-in client, the
// dial-up idle hang-up; and the default session count, table and address reloads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "gateway/client/session.h"
#include "gateway/core/util.h"
#include "gateway/directory/tables.h"
#include "gateway/core/gatelog.h"
#include "gateway/host/maintenance.h"
#include "gateway/serverlink/connect.h"
#include "platform/fileio.h"
#include "tests/support/tempdir.h"

namespace tarn {
namespace {

// The world the fake hooks show the loop.
struct World {
    time_t now = 1000000;
    long long stop_at = 0;  // Stopped() holds once now reaches this
    int sessions = 0;
    int dial = 0;
    time_t last_activity = 1000000;
    int user_result = 0;  // exchange result in user-information mode
    int addr_result = 0;  // exchange result in address mode
    std::vector<std::pair<time_t, int>> exchanges;  // (time, mode)
    std::vector<time_t> table_reloads, addr_reloads, hangups, log_cares, cert_checks;
    std::function<void(World&)> each_second;  // changes the world between passes
};
World w;

time_t FakeNow() { return w.now; }
void FakeSleep(int ms) {
    EXPECT_EQ(ms, 1000);
    ++w.now;
    if (w.each_second) w.each_second(w);
}
bool FakeStopped() { return w.now >= w.stop_at; }
int FakeExchange(char* msg, const char*, const char*, SSL_CTX*, PTRLIST*, int mode) {
    w.exchanges.push_back({w.now, mode});
    snprintf(msg, 256, "fake");
    return mode == 2 ? w.user_result : w.addr_result;
}
int FakeSessions() { return w.sessions; }
int FakeDial() { return w.dial; }
time_t FakeLastActivity() { return w.last_activity; }
void FakeSetActivity(time_t t) { w.last_activity = t; }
void FakeHangUp() { w.hangups.push_back(w.now); }
void FakeReloadTables(const MaintenanceArgs&) { w.table_reloads.push_back(w.now); }
void FakeReloadAddresses(const MaintenanceArgs&) { w.addr_reloads.push_back(w.now); }

void FakeLogCare(const MaintenanceArgs&, time_t now) { w.log_cares.push_back(now); }
void FakeCertCheck(const MaintenanceArgs&, time_t now) { w.cert_checks.push_back(now); }

MaintenanceHooks Fakes() {
    return {FakeNow,          FakeSleep,       FakeStopped, FakeExchange,     FakeSessions,        FakeDial,
            FakeLastActivity, FakeSetActivity, FakeHangUp,  FakeReloadTables, FakeReloadAddresses, FakeLogCare,
            FakeCertCheck};
}

class MaintenanceSchedule : public ::testing::Test {
protected:
    void SetUp() override {
        w = World{};
        mkdir((dir_ / "Log").c_str(), 0700);
        SetGateLogConsole(false);
        SetGateLogPath((dir_.path() + "/").c_str());
        OpenGateLog((dir_ / "Log/TarnGate.log").c_str());
        args_ = MaintenanceArgs{};
        args_.DisConnectTime = 30;
        args_.NoUserTime = 300;
        args_.RefreshInterval = 600;
        args_.NetType = 0;
    }
    void TearDown() override {
        CloseGateLog();
        SetGateLogConsole(true);
    }
    // Runs the loop from the world's current time for `seconds` seconds.
    void Run(long long seconds) {
        w.stop_at = w.now + seconds + 1;
        MaintenanceLoop(args_, Fakes());
    }
    // Times (relative to `start`) of the exchanges of one mode.
    std::vector<long> Times(int mode, time_t start) {
        std::vector<long> t;
        for (auto& e : w.exchanges)
            if (e.second == mode) t.push_back(long(e.first - start));
        return t;
    }
    test::TempDir dir_;
    MaintenanceArgs args_;
};

TEST_F(MaintenanceSchedule, LeasedLineRefreshesAtTheIntervalWithOrWithoutClients) {
    const time_t start = w.now;
    w.each_second = [](World& x) { x.sessions = (x.now / 250) % 2; };  // clients come and go
    Run(1800);
    EXPECT_EQ(Times(2, start), (std::vector<long>{600, 1200, 1800}));
    EXPECT_TRUE(Times(1, start).empty());  // the address check waits a day
    EXPECT_TRUE(w.hangups.empty());        // never on a leased line
}

TEST_F(MaintenanceSchedule, AddressCheckOnceADayAndItsReload) {
    const time_t start = w.now;
    args_.RefreshInterval = 1000000;
    w.addr_result = 2;  // the first download fails: nothing to load
    w.each_second = [start](World& x) {
        if (x.now - start == 86401) {
            x.addr_result = 3;  // the next one stores a new table while a client works
            x.sessions = 1;
        }
        if (x.now - start == 2 * 86400 + 5) x.sessions = 0;
    };
    Run(2 * 86400 + 10);
    EXPECT_EQ(Times(1, start), (std::vector<long>{86400, 2 * 86400}));
    ASSERT_EQ(w.addr_reloads.size(), 1u);
    EXPECT_EQ(w.addr_reloads[0] - start, 2 * 86400 + 5);  // in the first second without sessions
}

TEST_F(MaintenanceSchedule, DialUpWithoutALineRunsNothingUntilALineIsUp) {
    const time_t start = w.now;
    args_.NetType = 1;
    args_.DisConnectTime = 100000;
    args_.NoUserTime = 1000000;
    w.each_second = [start](World& x) {
        if (x.now - start == 2 * 86400 + 1) x.dial = 1;  // a client's connection dialled
    };
    Run(2 * 86400 + 1);
    EXPECT_EQ(Times(2, start), (std::vector<long>{2 * 86400 + 1}));
    EXPECT_EQ(Times(1, start), (std::vector<long>{2 * 86400 + 1}));
    EXPECT_TRUE(w.hangups.empty());
}

TEST_F(MaintenanceSchedule, DownloadedDirectoryIsLoadedWhileSessionsRun) {
    const time_t start = w.now;
    w.user_result = 1;
    w.sessions = 3;  // logged-in clients do not hold the new directory back
    w.each_second = [start](World& x) {
        if (x.now - start == 601) x.user_result = 0;
    };
    Run(1000);
    ASSERT_EQ(w.table_reloads.size(), 1u);
    EXPECT_EQ(w.table_reloads[0] - start, 600);
    // The reload is preceded by one more exchange in user-information mode.
    EXPECT_EQ(Times(2, start), (std::vector<long>{600, 600}));
}

TEST_F(MaintenanceSchedule, IdleDialUpLineIsHungUp) {
    args_.NetType = 1;
    args_.RefreshInterval = 1000000;
    w.dial = 1;
    const time_t start = w.now;
    w.last_activity = start;
    Run(700);  // no sessions: 300 s after the last server activity, then again 300 s later
    ASSERT_EQ(w.hangups.size(), 2u);
    EXPECT_EQ(w.hangups[0] - start, 300);
    EXPECT_EQ(w.hangups[1] - start, 600);
    EXPECT_EQ(w.last_activity - start, 600);

    w = World{};
    w.dial = 1;
    w.sessions = 1;
    const time_t s2 = w.now;
    w.last_activity = s2;
    Run(1800);
    ASSERT_EQ(w.hangups.size(), 1u);  // with sessions open: 30 minutes
    EXPECT_EQ(w.hangups[0] - s2, 1800);
}

// The logs are cared for on the first pass and on the first pass of every
// later date; the certificate, which start-up checked, from the next date on.
TEST_F(MaintenanceSchedule, DailyCareOnTheFirstPassOfEachDate) {
    setenv("TZ", "UTC", 1);
    tzset();
    const time_t midnight = 12 * 86400;  // the first midnight after the world's start
    Run(2 * 86400);
    EXPECT_EQ(w.log_cares, (std::vector<time_t>{1000001, midnight, midnight + 86400}));
    EXPECT_EQ(w.cert_checks, (std::vector<time_t>{midnight, midnight + 86400}));
}

// The default log care works on the gateway's tree; days to keep left at 0
// mean the default (90), never "keep nothing".
TEST_F(MaintenanceSchedule, DefaultLogCareUsesTheGatePath) {
    MaintenanceArgs a{};
    snprintf(a.GatePath, sizeof a.GatePath, "%s/", dir_.path().c_str());
    const time_t now = time(nullptr);
    char old[9], ancient[9];
    DateTextAt(now - 30 * 86400, old);
    DateTextAt(now - 100 * 86400, ancient);
    dir_.Write(std::string("Log/Gate") + old + ".log", "a month ago\r\n");
    dir_.Write(std::string("Log/") + ancient + "SigData.dat", "long ago");
    DefaultMaintenanceHooks().LogCare(a, now);
    EXPECT_TRUE(FileExists((dir_ / (std::string("Log/Gate") + old + ".log.gz")).c_str()));
    EXPECT_FALSE(FileExists((dir_ / (std::string("Log/Gate") + old + ".log")).c_str()));
    EXPECT_FALSE(FileExists((dir_ / (std::string("Log/") + ancient + "SigData.dat")).c_str()));
}

TEST_F(MaintenanceSchedule, StopEndsTheLoopAfterTheSleep) {
    w.stop_at = w.now + 1;
    args_.RefreshInterval = 0;  // would refresh at the first pass
    MaintenanceLoop(args_, Fakes());
    EXPECT_TRUE(w.exchanges.empty());
}

// Session records in the process-wide list, taken out and freed at the end.
class SessionListFixture {
public:
    Session* Add(int kind, int state, const char* user) {
        Session* s = NewSession();
        s->Kind = kind;
        s->State = state;
        snprintf(s->UserName, sizeof s->UserName, "%-8s", user);
        snprintf(s->GroupCode, sizeof s->GroupCode, "%-8s", user);
        snprintf(s->PeerAddr, sizeof s->PeerAddr, "127.0.0.1");
        EXPECT_EQ(AddSession(s), 1);
        added_.push_back(s);
        return s;
    }
    ~SessionListFixture() {
        for (Session* s : added_) {
            RemoveFromSessionList(s);
            FreeSession(s);
        }
    }

private:
    std::vector<Session*> added_;
};

// The default count holds only logged-in clients: running sessions of kinds 0
// to 3. A connection still logging in, one whose end was asked for and a
// fast-transfer connection do not count, so none of them holds back the
// address reload; a running client of any kind does.
TEST_F(MaintenanceSchedule, AddressReloadWaitsOnlyForLoggedInClients) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> sessions;  // (kind, state)
        int counted;
    } cases[] = {
        {"nobody", {}, 0},
        {"only connections that are no logged-in clients",
         {{kOperator, kNew}, {kGateManager, kNew}, {kFastTransfer, kRunning}, {kOperator, kEndRequested}},
         0},
        {"an operator", {{kOperator, kRunning}, {kFastTransfer, kRunning}}, 1},
        {"a leader and a manager", {{kGroupLeader, kRunning}, {kGateManager, kRunning}}, 2},
        {"a service program", {{kServiceProgram, kRunning}, {kOperator, kNew}}, 1},
    };
    const MaintenanceHooks defaults = DefaultMaintenanceHooks();
    for (const Case& c : cases) {
        SessionListFixture list;
        for (auto [kind, state] : c.sessions) list.Add(kind, state, "OP1");
        EXPECT_EQ(defaults.SessionCount(), c.counted) << c.what;

        w = World{};
        w.addr_result = 3;  // the first check downloads a new address table
        MaintenanceHooks h = Fakes();
        h.SessionCount = defaults.SessionCount;
        args_.RefreshInterval = 1000000;
        const time_t start = w.now;
        w.stop_at = w.now + 86401;
        MaintenanceLoop(args_, h);
        const std::vector<time_t> expected =
            c.counted ? std::vector<time_t>{} : std::vector<time_t>{start + 86400};
        EXPECT_EQ(w.addr_reloads, expected) << c.what;
    }
}

// The default reloads: the tables with the PIN in force, the address lists from
// the address table.
TEST_F(MaintenanceSchedule, DefaultReloadsReadTheFiles) {
    mkdir((dir_ / "Data").c_str(), 0700);
    UserDirectory* live = NewUserDirectory(dir_.path().c_str());
    {
        UserDirectory* writer = NewUserDirectory(dir_.path().c_str());
        auto* u = static_cast<UserRecord*>(calloc(1, sizeof(UserRecord)));
        snprintf(u->UserCode, sizeof u->UserCode, "NEWOP   ");
        snprintf(u->GroupCode, sizeof u->GroupCode, "G001    ");
        AddUser(writer, u);
        TableKey key;
        MakeTableKey("PIN87654", &key);
        ASSERT_EQ(SaveTable(writer, kUserTable, key), 1);
        FreeUserDirectory(writer);
    }
    {
        std::lock_guard<std::mutex> g(g_GatePinLock);
        snprintf(g_GatePin, sizeof g_GatePin, "PIN87654");
    }
    MaintenanceArgs a{};
    a.Tables = live;
    a.NetType = 3;
    std::string conf = dir_.Write("address.conf",
                                  "[InternetClient]\r\nNUMBER=1\r\ns1=10.0.0.1/20040\r\n"
                                  "[InternetServer]\r\nNUMBER=1\r\ns1=10.0.0.2/2\r\n"
                                  "[InternetFastFTP]\r\nNUMBER=2\r\ns1=10.0.0.5/8021\r\ns2=10.0.0.6/8021\r\n");
    snprintf(a.AddressPath, sizeof a.AddressPath, "%s", conf.c_str());
    a.ClientList = NewPtrList();
    a.ServerList = NewPtrList();
    a.FastList = NewPtrList();
    MaintenanceHooks h = DefaultMaintenanceHooks();
    h.ReloadTables(a);
    EXPECT_NE(FindUser(live, "NEWOP"), nullptr);
    h.ReloadAddresses(a);
    EXPECT_EQ(a.ClientList->ops->GetCount(a.ClientList), 1);
    EXPECT_EQ(a.ServerList->ops->GetCount(a.ServerList), 1);
    EXPECT_EQ(a.FastList->ops->GetCount(a.FastList), 2);
    for (PTRLIST* l : {a.ClientList, a.ServerList, a.FastList}) DeletePtrList(l, kPtrListFreeItems);
    FreeUserDirectory(live);
    std::lock_guard<std::mutex> g(g_GatePinLock);
    memset(g_GatePin, 0, sizeof g_GatePin);
}

// After the default table reload, running sessions whose user or group the new
// tables lack are asked to end, one gate-log line each; every other session
// goes on. The reload does not wait for the sessions.
TEST_F(MaintenanceSchedule, DefaultTableReloadEndsTheSessionsOfRemovedUsers) {
    mkdir((dir_ / "Data").c_str(), 0700);
    UserDirectory* live = NewUserDirectory(dir_.path().c_str());
    {
        UserDirectory* writer = NewUserDirectory(dir_.path().c_str());
        auto* u = static_cast<UserRecord*>(calloc(1, sizeof(UserRecord)));
        snprintf(u->UserCode, sizeof u->UserCode, "KEPTOP  ");
        snprintf(u->GroupCode, sizeof u->GroupCode, "KEPTGRP ");
        AddUser(writer, u);
        auto* g = static_cast<GroupRecord*>(calloc(1, sizeof(GroupRecord)));
        snprintf(g->GroupCode, sizeof g->GroupCode, "KEPTGRP ");
        AddGroup(writer, g);
        TableKey key;
        MakeTableKey("PIN87654", &key);
        ASSERT_EQ(SaveTable(writer, kUserTable, key), 1);
        ASSERT_EQ(SaveTable(writer, kGroupTable, key), 1);
        FreeUserDirectory(writer);
    }
    {
        std::lock_guard<std::mutex> g(g_GatePinLock);
        snprintf(g_GatePin, sizeof g_GatePin, "PIN87654");
    }
    struct Case {
        int kind, state;
        const char* user;
        int state_after;
    } cases[] = {
        {kOperator, kRunning, "keptop", kRunning},        // still in the table (any case)
        {kOperator, kRunning, "GONEOP", kEndRequested},   // deleted on the server
        {kServiceProgram, kRunning, "GONESVC", kEndRequested},
        {kGroupLeader, kRunning, "KEPTGRP", kRunning},
        {kGroupLeader, kRunning, "GONEGRP", kEndRequested},
        {kGateManager, kRunning, "GATE0001", kRunning},  // no directory entry of its own
        {kFastTransfer, kRunning, "", kRunning},
        {kOperator, kNew, "GONEOP2", kNew},  // still logging in: its login decides
    };
    SessionListFixture list;
    std::vector<Session*> sessions;
    for (const Case& c : cases) sessions.push_back(list.Add(c.kind, c.state, c.user));
    MaintenanceArgs a{};
    a.Tables = live;
    DefaultMaintenanceHooks().ReloadTables(a);
    for (size_t i = 0; i < sessions.size(); ++i)
        EXPECT_EQ(sessions[i]->State.load(), cases[i].state_after) << cases[i].user;
    std::string log;
    ReadWholeFile(GateLogFileName(), &log);
    for (const char* gone : {"GONEOP", "GONESVC", "GONEGRP"})
        EXPECT_NE(log.find(std::string("session of ") + gone), std::string::npos) << gone;
    EXPECT_EQ(log.find("session of GONEOP2"), std::string::npos);
    FreeUserDirectory(live);
    std::lock_guard<std::mutex> g(g_GatePinLock);
    memset(g_GatePin, 0, sizeof g_GatePin);
}

}  // namespace
}  // namespace tarn
