// Reload without a restart: read and check everything into new objects, then
// put it in force at once; a fault leaves everything as it was.
#include "gateway/host/reload.h"

#include <sys/resource.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "gateway/core/gatelog.h"
#include "gateway/directory/hall_rights.h"
#include "gateway/serverlink/connect.h"
#include "platform/registry.h"

namespace tarn {

bool NewAddressLists(AddressLists* l) {
    *l = AddressLists{};
    l->Client = NewPtrList();
    l->Server = NewPtrList();
    l->Fast = NewPtrList();
    l->Relay = NewPtrList();
    if (l->Client && l->Server && l->Fast && l->Relay) return true;
    FreeAddressLists(l);
    return false;
}

void FreeAddressLists(AddressLists* l) {
    // A null list is skipped, and the struct is cleared afterwards, so freeing the same lists
    // twice does nothing the second time.
    for (PTRLIST* p : {l->Client, l->Server, l->Fast, l->Relay})
        if (p) DeletePtrList(p, kPtrListFreeItems);
    *l = AddressLists{};
}

bool SameAddresses(PTRLIST* a, PTRLIST* b) {
    // A null list counts as empty. A null list and a new empty list compare equal, while two lists
    // with the same entries in another order do not.
    const int n = a ? a->ops->GetCount(a) : 0;
    if (n != (b ? b->ops->GetCount(b) : 0)) return false;
    for (int i = 0; i < n; ++i) {
        auto* x = static_cast<const AddressEntry*>(a->ops->GetAt(a, a->ops->FindIndex(a, i)));
        auto* y = static_cast<const AddressEntry*>(b->ops->GetAt(b, b->ops->FindIndex(b, i)));
        if (strcmp(x->Host, y->Host) != 0 || x->Port != y->Port) return false;
    }
    return true;
}

void AddressBook::Install(const AddressLists& fresh, bool from_file) {
    std::lock_guard<std::mutex> g(lock_);
    // A book that was never filled, with all four pointers null, retires nothing. The table in
    // force before is kept in retired_ rather than freed, because sessions may still hold its
    // pointers.
    if (current_.Client || current_.Server || current_.Fast || current_.Relay)
        retired_.push_back(current_);
    current_ = fresh;
    from_file_ = from_file;
}

AddressLists AddressBook::Current() const {
    std::lock_guard<std::mutex> g(lock_);
    return current_;
}

bool AddressBook::FromFile() const {
    std::lock_guard<std::mutex> g(lock_);
    return from_file_;
}

size_t AddressBook::RetiredCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return retired_.size();
}

// The caller must make sure that no session, relay or exchange still uses any of these tables.
void AddressBook::FreeAll() {
    std::lock_guard<std::mutex> g(lock_);
    FreeAddressLists(&current_);
    for (AddressLists& l : retired_) FreeAddressLists(&l);
    retired_.clear();
}

void LoadAddressLists(const char* path, int net_type, int root_kind, AddressLists* l) {
    // The lock is held across all four sections, so a reader that takes the same lock never sees
    // lists from two different passes.
    std::lock_guard<std::mutex> g(g_AddrListLock);
    LoadAddressSection(path, net_type, kAddrClient, root_kind, l->Client);
    LoadAddressSection(path, net_type, kAddrServer, root_kind, l->Server);
    LoadAddressSection(path, net_type, kAddrFastFTP, root_kind, l->Fast);
    LoadAddressSection(path, net_type, kAddrHttpRelay, root_kind, l->Relay);
}

void RaiseDescriptorLimit(const AdmissionLimits& limits) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    const rlim_t need = rlim_t(DescriptorsNeeded(limits));
    // Only the soft limit is raised, and never lowered. With a soft limit of 1024, a hard limit of
    // 4096 and a need of 2500, it becomes 2500; with a need of 5000 it becomes 4096 and the line
    // below is logged.
    if (rl.rlim_cur < need && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max == RLIM_INFINITY || rl.rlim_max > need ? need : rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        // The limit is read back so that the check below reflects what the system accepted; a
        // failed setrlimit leaves the old value.
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < need)
        GateLog("descriptor limit %llu is below the %llu the admission limits need\r\n",
                (unsigned long long)rl.rlim_cur, (unsigned long long)need);
}

// The plan frees whatever it still holds. After a refusal that is everything it read; after
// ApplyReload it is the old hall rights, and also the lists when no book took them.
ReloadPlan::~ReloadPlan() {
    FreeAddressLists(&Lists);
    if (HallRights) DeletePtrList(HallRights, kPtrListFreeItems);
}

namespace {

int Count(PTRLIST* l) {
    return l ? l->ops->GetCount(l) : 0;
}

// A registry number as the start-up reads it: missing, zero or negative keeps
// the default.
int RegOrDefault(const char* name, int def) {
    int v = 0;
    // A stored 0 or -3 reads as success but still gives `def`.
    return ReadRegDword(name, &v) && v > 0 ? v : def;
}

// The registry must parse: its limits and log settings are read from it.
bool CheckRegistry(std::string* why) {
    RegKey key;
    std::string err;
    const std::string file = RegistryFilePath();
    if (key.Open(file, kRegSubKey, false, &err) == kRegOk) return true;
    *why = err.find(file) == std::string::npos ? file + ": " + err : err;
    return false;
}

void Change(std::string* out, const char* name, long long before, long long after) {
    // Appends "name before -> after", with ", " between entries; an unchanged value adds nothing.
    if (before == after) return;
    if (!out->empty()) *out += ", ";
    *out += std::string(name) + " " + std::to_string(before) + " -> " + std::to_string(after);
}

void Part(std::string* out, const std::string& text) {
    if (!out->empty()) *out += "; ";
    *out += text;
}

}  // namespace

// Checks run in a fixed order: registry, address table, "yytqx.conf", then "mailbox.dat". The
// first fault returns at once with the plan partly filled, and its destructor frees that part.
bool PrepareReload(const ReloadTarget& t, ReloadPlan* plan, std::string* why) {
    if (!CheckRegistry(why)) return false;
    plan->Admission = AdmissionLimitsFromRegistry();
    plan->Fast = FastLimitsFromRegistry();
    plan->Log = {RegOrDefault("LogKeepDays", kDefaultLogKeepDays),
                 RegOrDefault("CertWarnDays", kDefaultCertWarnDays)};

    char addr_path[800];
    AddressTablePath(t.Config, addr_path, sizeof addr_path);
    if (!NewAddressLists(&plan->Lists)) {
        *why = "out of memory";
        return false;
    }
    CheckedIni ini;
    bool missing = false;
    // `missing` separates a file that is absent from one that exists but fails to parse.
    if (ini.Load(addr_path, why, &missing)) {
        const int net = t.Config->NetType;
        if (LoadAddressSectionChecked(ini, net, kAddrClient, t.RootKind, plan->Lists.Client, why) <
                0 ||
            LoadAddressSectionChecked(ini, net, kAddrServer, t.RootKind, plan->Lists.Server, why) <
                0 ||
            LoadAddressSectionChecked(ini, net, kAddrFastFTP, t.RootKind, plan->Lists.Fast, why) <
                0 ||
            LoadAddressSectionChecked(ini, net, kAddrHttpRelay, t.RootKind, plan->Lists.Relay,
                                      why) < 0)
            return false;
        // The sections of the other network types and kinds are checked too:
        // a fault there is a fault of the file, found now rather than when a
        // changed NetType or certificate puts that section in use.
        PTRLIST* scratch = NewPtrList();
        if (!scratch) {
            *why = "out of memory";
            return false;
        }
        bool ok = true;
        // There are 4 network types × 4 purposes × 2 kinds, so up to 32 checked loads go into one
        // scratch list. The loop stops after the first fault, and everything loaded is freed
        // together.
        for (int n = 0; ok && n < 4; ++n)
            for (int purpose : {kAddrClient, kAddrServer, kAddrFastFTP, kAddrHttpRelay})
                for (int kind = 0; ok && kind < 2; ++kind)
                    ok = LoadAddressSectionChecked(ini, n, purpose, kind, scratch, why) >= 0;
        DeletePtrList(scratch, kPtrListFreeItems);
        if (!ok) return false;
    } else if (!missing || (t.Book && t.Book->FromFile())) {
        // A table that went away is refused too: the gateway would fall back to
        // the registry's single server. One that never was stays absent.
        return false;
    }

    plan->HallRights = NewPtrList();
    if (!plan->HallRights) {
        *why = "out of memory";
        return false;
    }
    const std::string gate = t.Config->GatePath;
    if (!LoadHallRightsChecked((gate + "Public/Config/yytqx.conf").c_str(), plan->HallRights, why))
        return false;
    // Only a result of exactly 1 is accepted; any other value refuses the reload.
    return CheckMailboxFile(gate + "Data/mailbox.dat", &plan->Mailboxes, why) == 1;
}

std::string ApplyReload(const ReloadTarget& t, ReloadPlan* plan) {
    std::string out;

    // Without a book the old lists are all null, so each new list is compared as against an empty
    // one.
    const AddressLists old = t.Book ? t.Book->Current() : AddressLists{};
    const AddressLists& now = plan->Lists;
    if (SameAddresses(old.Client, now.Client) && SameAddresses(old.Server, now.Server) &&
        SameAddresses(old.Fast, now.Fast) && SameAddresses(old.Relay, now.Relay)) {
        Part(&out, "address table unchanged");
    } else {
        char text[200];
        snprintf(text, sizeof text,
                 "address table: %d -> %d client addresses, %d -> %d server, %d -> %d "
                 "fast-transfer, %d -> %d hall",
                 Count(old.Client), Count(now.Client), Count(old.Server), Count(now.Server),
                 Count(old.Fast), Count(now.Fast), Count(old.Relay), Count(now.Relay));
        Part(&out, text);
    }
    // Unchanged lists are installed too: one table in force at a time, and a
    // session's lists are never touched.
    if (t.Book) {
        t.Book->Install(plan->Lists, true);
        // The book now owns the lists. Clearing them here keeps ~ReloadPlan from freeing a table
        // that is in force.
        plan->Lists = AddressLists{};
    }

    // The values in force are read before the Configure calls below, which would otherwise make
    // every before-and-after pair equal.
    const AdmissionLimits a0 = CurrentAdmissionLimits(), a1 = plan->Admission;
    const FastLimits f0 = CurrentFastLimits(), f1 = plan->Fast;
    std::string limits = AdmissionChanges(a0, a1);
    Change(&limits, "FastMaxFrameSize", f0.MaxFrameSize, f1.MaxFrameSize);
    Change(&limits, "FastIdleTimeout", f0.IdleTimeout, f1.IdleTimeout);
    Change(&limits, "FastStallTimeout", f0.StallTimeout, f1.StallTimeout);
    Part(&out, limits.empty() ? "limits unchanged" : limits);
    AdmissionConfigure(a1);
    FastLimitsConfigure(f1);
    RaiseDescriptorLimit(a1);

    if (t.HallRights) {
        // Both counts are taken before ReplaceHallRights swaps the entries.
        const int before = Count(t.HallRights), after = Count(plan->HallRights);
        if (SameHallRights(t.HallRights, plan->HallRights))
            Part(&out, "yytqx.conf unchanged");
        else
            Part(&out, "yytqx.conf: " + std::to_string(before) + " -> " + std::to_string(after) +
                           " rights");
        ReplaceHallRights(t.HallRights, plan->HallRights);  // the plan now holds the old entries
    }

    std::string old_boxes;
    // When no mailbox list was in force, the file is always reported as changed, even if the
    // counts match. Names are counted as 8 bytes each; for example, 24 bytes gives 3 mailboxes.
    const bool had = MailboxNamesInForce(&old_boxes);
    if (had && old_boxes == plan->Mailboxes)
        Part(&out, "mailbox.dat unchanged");
    else
        Part(&out, "mailbox.dat: " + std::to_string(old_boxes.size() / 8) + " -> " +
                       std::to_string(plan->Mailboxes.size() / 8) + " mailboxes");
    SetMailboxNames(plan->Mailboxes);

    const LogSettings l0 = CurrentLogSettings(), l1 = plan->Log;
    std::string logs;
    Change(&logs, "LogKeepDays", l0.LogKeepDays, l1.LogKeepDays);
    Change(&logs, "CertWarnDays", l0.CertWarnDays, l1.CertWarnDays);
    Part(&out, logs.empty() ? "log settings unchanged" : logs);
    SetLogSettings(l1);
    return out;
}

bool ReloadSettings(const ReloadTarget& t) {
    // The plan lives on this stack frame, so its destructor frees what was read both on refusal
    // and after it is applied.
    ReloadPlan plan;
    std::string why;
    if (!PrepareReload(t, &plan, &why)) {
        GateAlert(LOG_ERR, "reload refused: %s; the settings in force stay\r\n", why.c_str());
        return false;
    }
    const std::string changes = ApplyReload(t, &plan);
    GateAlert(LOG_NOTICE, "reload: %s\r\n", changes.c_str());
    return true;
}

}  // namespace tarn
