// The maintenance thread: a once-a-second loop that refreshes the user
// directory and the address table from the central server, loads a new
// directory into the running gateway at once and new addresses while no client
// is logged in, and hangs up an idle dial-up line.
#include "gateway/host/maintenance.h"

#include <openssl/crypto.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "gateway/client/session.h"
#include "gateway/core/config.h"
#include "gateway/core/config_types.h"
#include "gateway/core/crash_report.h"
#include "gateway/core/gatelog.h"
#include "gateway/core/host_state.h"
#include "gateway/core/util.h"
#include "gateway/directory/tables.h"
#include "gateway/host/cert_expiry.h"
#include "gateway/host/link_status.h"
#include "gateway/host/log_care.h"
#include "gateway/host/reload.h"
#include "gateway/serverlink/connect.h"
#include "gateway/serverlink/logon.h"
#include "gateway/serverlink/ssl_io.h"
#include "gateway/services/admin.h"

namespace tarn {
namespace {

constexpr int kUserInfoMode = 2;
constexpr int kAddressMode = 1;

time_t SystemNow() { return time(nullptr); }

// Waits up to `ms`, or until a stop is requested.
void SleepOrStop(int ms) {
    pollfd p{StopEventFd(), POLLIN, 0};
    if (p.fd < 0 || g_StopFlag.load()) {
        if (!g_StopFlag.load()) poll(nullptr, 0, ms);
        return;
    }
    poll(&p, 1, ms);
}

bool StopRequested() { return g_StopFlag.load() == 1; }

// Logged-in client sessions: running, of kinds 0 to 3. Connections still logging
// in and fast-transfer connections do not count, so neither can hold back the
// address reload or keep a dial-up line up.
int LoggedInSessions() {
    std::lock_guard<std::mutex> g(g_SessionListLock);
    if (!g_SessionList) return 0;
    int n = 0;
    PtrListForEach(g_SessionList, [&](void* item) {
        auto* s = static_cast<Session*>(item);
        if (s && s->State.load() == kRunning && s->Kind != kFastTransfer) ++n;
        return true;
    });
    return n;
}

// The process-wide activity time follows the system clock, which `now` is too.
void SetActivity(time_t) { TouchActivity(); }

// Loads the six tables while sessions run (ReloadDirectory keeps walks and
// administration operations out meanwhile; the PIN lock keeps a PIN change from
// re-saving the files under a new key while they are read under the old one),
// then ends the sessions of users and groups that the new tables no longer hold.
void LoadTables(const MaintenanceArgs& a) {
    if (!a.Tables) return;
    ReloadDirectory(a.Tables, g_GatePin, &g_GatePinLock,
                    [](UserDirectory* d) { EndSessionsNotInDirectory(d); });
}

void LoadAddresses(const MaintenanceArgs& a) {
    if (a.Book) {
        // A new table for new sessions; the one in force stays with the
        // sessions (and exchanges) that hold it.
        AddressLists fresh;
        if (!NewAddressLists(&fresh)) {
            GateLog("new address table not loaded: out of memory\r\n");
            return;
        }
        LoadAddressLists(a.AddressPath, a.NetType, a.RootKind, &fresh);
        a.Book->Install(fresh, FileExists(a.AddressPath));
        return;
    }
    std::lock_guard<std::mutex> g(g_AddrListLock);
    if (a.ClientList) LoadAddressSection(a.AddressPath, a.NetType, kAddrClient, a.RootKind, a.ClientList);
    if (a.ServerList) LoadAddressSection(a.AddressPath, a.NetType, kAddrServer, a.RootKind, a.ServerList);
    if (a.FastList) LoadAddressSection(a.AddressPath, a.NetType, kAddrFastFTP, a.RootKind, a.FastList);
}

void CareForLogsNow(const MaintenanceArgs& a, time_t now) {
    // The settings in force, which a reload changes.
    if (a.GatePath[0]) CareForLogs(a.GatePath, now, CurrentLogSettings().LogKeepDays, StopRequested);
}

void CheckCertificate(const MaintenanceArgs& a, time_t now) {
    WarnCertExpiry(a.Ctx, CurrentLogSettings().CertWarnDays, now);
}

// Runs `task` on the first pass of a local date (`done` holds the date it last ran).
void Daily(char (&done)[9], time_t now, void (*task)(const MaintenanceArgs&, time_t), const MaintenanceArgs& a) {
    if (!task) return;
    char today[9];
    DateTextAt(now, today);
    if (strcmp(today, done) == 0) return;
    memcpy(done, today, sizeof done);
    task(a, now);
}

// The server-link list of the exchanges: the address book's table in force.
PTRLIST* LinkList(const MaintenanceArgs& a) { return a.Book ? a.Book->Current().Client : a.ClientList; }

// Runs one exchange and records its result as the state of the gateway's link.
int Exchange(const MaintenanceArgs& a, const MaintenanceHooks& h, char* msg, int mode, time_t now) {
    PTRLIST* list = LinkList(a);
    const int rc = h.Exchange(msg, a.UserName, a.Password, a.Ctx, list, mode);
    NoteLinkExchange(rc, msg, list, nullptr, now);
    return rc;
}

// Runs the exchange in user-information mode; a failed link or logon is logged.
int RefreshExchange(const MaintenanceArgs& a, const MaintenanceHooks& h, time_t now) {
    char msg[256] = "";
    int rc = Exchange(a, h, msg, kUserInfoMode, now);
    if (rc < 0) GateLog("更新操作员及权限列表失败:%s\r\n", msg);
    return rc;
}

}  // namespace

MaintenanceHooks DefaultMaintenanceHooks() {
    MaintenanceHooks h;
    h.Now = SystemNow;
    h.Sleep = SleepOrStop;
    h.Stopped = StopRequested;
    h.Exchange = MaintenanceExchange;
    h.SessionCount = LoggedInSessions;
    h.DialMarker = DialMarker;
    h.LastActivity = LastActivity;
    h.SetLastActivity = SetActivity;
    h.HangUp = HangUp;
    h.ReloadTables = LoadTables;
    h.ReloadAddresses = LoadAddresses;
    h.LogCare = CareForLogsNow;
    h.CertCheck = CheckCertificate;
    return h;
}

void MaintenanceStep(const MaintenanceArgs& a, const MaintenanceHooks& h, MaintenanceState* st, time_t now) {
    const bool usable = a.NetType != 1 || h.DialMarker() != 0;

    if (usable && now - st->LastRefresh >= a.RefreshInterval) {
        st->LastRefresh = now;
        if (RefreshExchange(a, h, now) == 1) st->TablesToReload = true;
    }

    if (usable && now - st->LastAddrCheck > kAddrCheckSeconds) {
        GateLog("尝试更新服务器地址表!\r\n");
        st->LastAddrCheck = now;
        char msg[256] = "";
        int rc = Exchange(a, h, msg, kAddressMode, now);
        if (rc == 2) GateLog("更新地址表失败:%s\r\n", msg);
        if (rc == 3) {
            GateLog("下载地址表成功!\r\n");
            st->AddressesToReload = true;
        }
    }

    // Sessions need not end first: the reload is safe while they run, and they
    // see the new rights at their next request.
    if (st->TablesToReload) {
        RefreshExchange(a, h, now);
        h.ReloadTables(a);
        st->TablesToReload = false;
    }

    if (st->AddressesToReload && h.SessionCount() == 0) {
        GateLog("开始加载新地址表\r\n");
        h.ReloadAddresses(a);
        st->AddressesToReload = false;
    }

    if (a.NetType == 1) {
        const time_t last = h.LastActivity();
        const long long idle = (long long)(now - last);
        if (idle >= 60LL * a.DisConnectTime || (h.SessionCount() == 0 && idle >= a.NoUserTime)) {
            GateLog("Timer Is Happended!\r\n");
            printf("ltime=%d,LastTime=%d,Min=%d,NoUserTime=%d\r\n", int(now), int(last), a.DisConnectTime,
                   a.NoUserTime);
            fflush(stdout);
            h.HangUp();
            h.SetLastActivity(now);
        }
    }

    Daily(st->LogCareDate, now, h.LogCare, a);
    Daily(st->CertCheckDate, now, h.CertCheck, a);
}

void MaintenanceLoop(const MaintenanceArgs& a, const MaintenanceHooks& h) {
    MaintenanceState st;
    st.LastRefresh = st.LastAddrCheck = h.Now();
    DateTextAt(st.LastRefresh, st.CertCheckDate);
    while (true) {
        h.Sleep(1000);
        const time_t now = h.Now();
        if (h.Stopped()) return;
        MaintenanceStep(a, h, &st, now);
    }
}

bool MaintenanceThread::Start(const MaintenanceArgs& args) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto copy = std::make_shared<MaintenanceArgs>(args);
    try {
        thread_ = std::thread([done, copy] {
            AttachCrashStack();
            MaintenanceLoop(*copy, DefaultMaintenanceHooks());
            OPENSSL_cleanse(copy->Password, sizeof copy->Password);
            done->store(true);
        });
    } catch (const std::system_error&) {
        return false;
    }
    done_ = done;
    return true;
}

bool MaintenanceThread::WaitStopped(int seconds) {
    if (!thread_.joinable()) return true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done_->load() && std::chrono::steady_clock::now() < until) poll(nullptr, 0, 50);
    if (done_->load()) {
        thread_.join();
        return true;
    }
    // Still inside an exchange: it ends with the process. Its state is shared,
    // so nothing it holds goes away under it.
    thread_.detach();
    return false;
}

MaintenanceThread::~MaintenanceThread() {
    if (thread_.joinable()) thread_.detach();
}

}  // namespace tarn
