// The maintenance thread: keeps the user directory and the address table in
// step with the central server, reloads the directory while sessions run and
// the addresses while no client is logged in, and hangs up an idle dial-up line.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <thread>

#include "gateway/core/ptrlist.h"

namespace tarn {

struct UserDirectory;
class AddressBook;

// The thread's argument record, built at start-up and owned by the thread.
struct MaintenanceArgs {
    char UserName[9];  // the gateway user name
    char Password[9];  // the gateway password
    SSL_CTX* Ctx;
    int DisConnectTime;   // minutes of server inactivity before a dial-up line is hung up
    PTRLIST* ClientList;  // server-link list
    PTRLIST* ServerList;  // service programs' list
    PTRLIST* FastList;    // fast-transfer list
    int RootKind;         // 1 loads the "_new" server-link section
    int NetType;          // 1 = dial-up
    char AddressPath[800];
    UserDirectory* Tables;
    int RefreshInterval;  // ReGetUserInfoTime, seconds
    int NoUserTime;       // seconds without sessions before a dial-up line is hung up
    char GatePath[512];   // the gateway's tree, ending in '/'
    // The gateway's address book: when set, the exchanges use its table in
    // force and a downloaded table is installed as a new one (the lists above
    // are then unused); when null, the lists above are reloaded in place.
    AddressBook* Book;
};

// Everything the thread takes from the rest of the gateway, so that tests can
// drive it with their own clock and without a server.
struct MaintenanceHooks {
    time_t (*Now)();
    void (*Sleep)(int ms);  // returns early when a stop was requested
    bool (*Stopped)();
    int (*Exchange)(char* msg, const char* user8, const char* pass8, SSL_CTX* ctx, PTRLIST* list, int mode);
    // Logged-in client sessions (running, kinds 0 to 3).
    int (*SessionCount)();
    int (*DialMarker)();
    time_t (*LastActivity)();
    void (*SetLastActivity)(time_t t);
    void (*HangUp)();
    // Loads the six tables from their files with the gateway PIN in force, while
    // sessions run, and ends the sessions whose user the new tables lack.
    void (*ReloadTables)(const MaintenanceArgs& a);
    // Reloads the address lists: a new table in the address book, or the three
    // lists in place under the address-list lock.
    void (*ReloadAddresses)(const MaintenanceArgs& a);
    // Once a day: compresses and deletes the dated logs (CareForLogs), and
    // warns of the certificate's end (WarnCertExpiry). Either may be null.
    void (*LogCare)(const MaintenanceArgs& a, time_t now);
    void (*CertCheck)(const MaintenanceArgs& a, time_t now);
};

// The gateway's own: the system clock, the stop event, MaintenanceExchange, the
// session list, the dial-up line, the table files and the address table.
MaintenanceHooks DefaultMaintenanceHooks();

// The thread's own state.
struct MaintenanceState {
    time_t LastRefresh = 0;    // last directory refresh
    time_t LastAddrCheck = 0;  // last address-table check
    bool TablesToReload = false;
    bool AddressesToReload = false;
    char LogCareDate[9] = "";    // YYYYMMDD of the last log care
    char CertCheckDate[9] = "";  // ... of the last certificate check
};

constexpr int kAddrCheckSeconds = 86399;  // a check runs when more than this has passed

// One pass of the loop at time `now` (after the second's sleep): refresh,
// address check, the table reload after a download, the address reload while no
// client is logged in, the idle hang-up, and the daily log care and
// certificate check on the first pass of each local date.
void MaintenanceStep(const MaintenanceArgs& a, const MaintenanceHooks& h, MaintenanceState* st, time_t now);

// The loop: both times start at h.Now(); then every second one step, until
// h.Stopped() holds after a sleep. The logs are cared for on the first step;
// the certificate, which start-up checked, on the first step of the next day.
void MaintenanceLoop(const MaintenanceArgs& a, const MaintenanceHooks& h);

// A running maintenance thread.
class MaintenanceThread {
public:
    // Starts the loop with the default hooks on a copy of `args`.
    bool Start(const MaintenanceArgs& args);
    // After a stop request: waits up to `seconds` for the loop to end. True when
    // it ended, so the lists and tables it used may be freed; false when it is
    // still inside an exchange (it is then left to end with the process).
    bool WaitStopped(int seconds);
    ~MaintenanceThread();

private:
    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> done_;
};

}  // namespace tarn
