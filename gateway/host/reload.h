// Reload without a restart (SIGHUP, `systemctl reload`, `tarnctl reload`): the
// address table, "yytqx.conf", "mailbox.dat", the connection limits and the log
// settings are read and checked into new objects first, then put in force all
// at once for new connections; a file that does not parse is refused with its
// name and line, and everything in force stays. Running sessions keep what
// they were handed.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "gateway/client/admission.h"
#include "gateway/core/config.h"
#include "gateway/core/ptrlist.h"

namespace tarn {

// The four address lists of the address table.
struct AddressLists {
    PTRLIST* Client = nullptr;  // server link of client sessions
    PTRLIST* Server = nullptr;  // ... of service programs and the maintenance link
    PTRLIST* Fast = nullptr;    // fast transfer
    PTRLIST* Relay = nullptr;   // online-hall servers of the HTTP relay
};

// New, empty lists; false (and nothing allocated) when memory runs out.
bool NewAddressLists(AddressLists* l);
void FreeAddressLists(AddressLists* l);
// True when both hold the same entries (host and port) in the same order.
bool SameAddresses(PTRLIST* a, PTRLIST* b);

// The address lists handed to new sessions. A session keeps the list pointers
// it was handed for its whole life (its record has no way to share ownership),
// so an installed table is never changed or freed while the gateway serves: a
// newer one retires it, and the retired tables are freed at shut-down, once no
// session thread is left. Reloads are operator actions and the downloads of the
// maintenance thread come at most daily, so the retired tables stay few (a few
// hundred bytes each).
class AddressBook {
  public:
    // Puts `fresh` in force (the book owns it from now); the table in force
    // before is retired.
    void Install(const AddressLists& fresh, bool from_file);
    // The table in force.
    AddressLists Current() const;
    // Whether the table in force came from the address table file (start-up
    // with the file missing gives empty lists).
    bool FromFile() const;
    size_t RetiredCount() const;
    // Frees the table in force and every retired one; only when no thread
    // uses them any more.
    void FreeAll();

  private:
    mutable std::mutex lock_;
    AddressLists current_;
    bool from_file_ = false;
    std::vector<AddressLists> retired_;
};

// Loads the four lists of the address table with the start-up rules
// (LoadAddressSection: a missing file gives empty lists).
void LoadAddressLists(const char* path, int net_type, int root_kind, AddressLists* l);

// Lets the process hold the descriptors the admission limits need, up to the
// hard limit it was given; says so when even that is too low.
void RaiseDescriptorLimit(const AdmissionLimits& limits);

// What a reload reads and where it puts what it read.
struct ReloadTarget {
    const TarnConfig* Config = nullptr;  // the gate path, AddressFile and NetType in force
    int RootKind = 1;
    AddressBook* Book = nullptr;
    PTRLIST* HallRights = nullptr;  // the online-hall rights list in force
};

// Everything a reload read and checked, not yet in force.
struct ReloadPlan {
    AddressLists Lists;
    PTRLIST* HallRights = nullptr;
    std::string Mailboxes;
    AdmissionLimits Admission = kDefaultAdmissionLimits;
    FastLimits Fast = kDefaultFastLimits;
    LogSettings Log{kDefaultLogKeepDays, kDefaultCertWarnDays};
    ReloadPlan() = default;
    ReloadPlan(const ReloadPlan&) = delete;
    ReloadPlan& operator=(const ReloadPlan&) = delete;
    ~ReloadPlan();
};

// Reads the registry, the address table, "yytqx.conf" and "mailbox.dat" and
// checks them. Returns true, or false with the first fault ("<file> line N:
// reason") in *why; nothing is in force either way.
bool PrepareReload(const ReloadTarget& t, ReloadPlan* plan, std::string* why);
// Puts a prepared plan in force at once and returns what changed, e.g.
// "address table: 1 -> 2 client addresses; MaxSessions 1000 -> 500; yytqx.conf unchanged".
std::string ApplyReload(const ReloadTarget& t, ReloadPlan* plan);
// Both, with the result in the gate log (and the journal): "reload: <changes>"
// or "reload refused: <fault>; the settings in force stay". True when reloaded.
bool ReloadSettings(const ReloadTarget& t);

}  // namespace tarn
