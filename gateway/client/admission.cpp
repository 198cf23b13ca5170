// Admission counters and the limits of the fast-transfer channel: one lock, one
// table of the limits' registry values, counts per peer for the fast-transfer
// pool, per user for sessions and per session for hall relays.
#include "gateway/client/admission.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>

#include "gateway/client/session.h"
#include "gateway/core/config.h"
#include "gateway/core/util.h"
#include "gateway/proto/trans_halv.h"

namespace tarn {
namespace {

// Each limit once: its registry name, its place in the record and its default.
struct LimitRow {
    const char* Name;
    // A pointer to a member of AdmissionLimits. It lets one loop read, configure, compare and
    // print every limit, and each default is read through the same pointer from
    // kDefaultAdmissionLimits.
    int AdmissionLimits::*Field;
};
// The order of these rows is the order of the names in AdmissionText and AdmissionChanges.
constexpr LimitRow kLimitRows[] = {
    {"MaxPendingConnections", &AdmissionLimits::MaxPending},
    {"MaxPendingPerPeer", &AdmissionLimits::MaxPendingPerPeer},
    {"MaxSessions", &AdmissionLimits::MaxSessions},
    {"FirstByteTimeout", &AdmissionLimits::FirstByteTimeout},
    {"MaxPendingLocal", &AdmissionLimits::MaxPendingLocal},
    {"MaxPendingHall", &AdmissionLimits::MaxPendingHall},
    {"MaxFastConnections", &AdmissionLimits::MaxFastConnections},
    {"MaxFastPerPeer", &AdmissionLimits::MaxFastPerPeer},
    {"MaxSessionsPerUser", &AdmissionLimits::MaxSessionsPerUser},
    {"MaxRelaysPerSession", &AdmissionLimits::MaxRelaysPerSession},
    {"HallIdleTimeout", &AdmissionLimits::HallIdleTimeout},
};

// Guards every value below: the limits in force, the fast limits, both totals and the three maps.
// Every function here takes it before touching any of them.
std::mutex g_lock;
AdmissionLimits g_limits = kDefaultAdmissionLimits;
FastLimits g_fast = kDefaultFastLimits;
int g_fast_count = 0;
// Counts session slots and relay slots together, since TakeRelaySlot raises it too; both are
// bounded by MaxSessions.
int g_sessions = 0;
// Entries go when their count reaches 0, so each map holds no more entries
// than the connections it counts.
std::unordered_map<std::string, int> g_fast_per_peer;
// Keyed by CodeMapKey(user), so TakeSessionSlot and ReleaseSessionSlot must pass the same user
// code.
std::unordered_map<std::string, int> g_per_user;
// Keyed by SessionKey(user, session_id): the relays opened with one session's token.
std::unordered_map<std::string, int> g_per_session;

// Zero and negative both fall back: OrDefault(0, 256) and OrDefault(-5, 256) each give 256.
int OrDefault(int v, int def) { return v > 0 ? v : def; }

// The registry value is used only when it is read and is above 0; otherwise the default stays.
int RegOr(const char* name, int def) {
    int v = 0;
    return ReadRegDword(name, &v) && v > 0 ? v : def;
}

// Builds "<user key>/<session id>", stopping at 17 characters or the first NUL, then drops
// trailing blanks. With an 8-character user key, the '/' makes 9, leaving room for at most 8
// session characters. A null session_id gives just the user key and '/'.
std::string SessionKey(const char* user, const char* session_id) {
    std::string k = CodeMapKey(user) + '/';
    for (const char* p = session_id; p && *p && k.size() < 17; ++p) k += *p;
    while (!k.empty() && k.back() == ' ') k.pop_back();
    return k;
}

// An unknown key leaves the map unchanged, so an extra release never makes a count negative.
void Decrement(std::unordered_map<std::string, int>* m, const std::string& key) {
    auto it = m->find(key);
    if (it != m->end() && --it->second <= 0) m->erase(it);
}

// Uses find rather than operator[], so asking for a count never inserts a zero entry.
int CountOf(const std::unordered_map<std::string, int>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
}

}  // namespace

AdmissionLimits AdmissionLimitsFromRegistry() {
    AdmissionLimits l = kDefaultAdmissionLimits;
    // Each limit is read on its own: one missing value does not affect the others.
    for (const LimitRow& r : kLimitRows) l.*r.Field = RegOr(r.Name, kDefaultAdmissionLimits.*r.Field);
    return l;
}

// Only the limits change; the counts stay. If a limit is lowered below what is held now, nothing
// is evicted, but new admissions are refused until releases bring the count under it.
void AdmissionConfigure(const AdmissionLimits& limits) {
    std::lock_guard<std::mutex> g(g_lock);
    for (const LimitRow& r : kLimitRows) g_limits.*r.Field = OrDefault(limits.*r.Field, kDefaultAdmissionLimits.*r.Field);
}

AdmissionLimits CurrentAdmissionLimits() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_limits;
}

// For example, MaxSessions going from 1000 to 500 gives "MaxSessions 1000 -> 500". The result is
// empty when no value differs.
std::string AdmissionChanges(const AdmissionLimits& before, const AdmissionLimits& after) {
    std::string out;
    for (const LimitRow& r : kLimitRows) {
        if (before.*r.Field == after.*r.Field) continue;
        if (!out.empty()) out += ", ";
        out += std::string(r.Name) + " " + std::to_string(before.*r.Field) + " -> " + std::to_string(after.*r.Field);
    }
    return out;
}

std::string AdmissionText(const AdmissionLimits& limits) {
    std::string out;
    for (const LimitRow& r : kLimitRows) {
        if (!out.empty()) out += ' ';
        out += std::string(r.Name) + "=" + std::to_string(limits.*r.Field);
    }
    return out;
}

// Any pool number other than local, hall or fast gets the client pool's bounds. The three login
// pools share MaxPendingPerPeer; the fast pool has its own per-peer bound.
PoolBounds PendingPoolBounds(int pool) {
    std::lock_guard<std::mutex> g(g_lock);
    switch (pool) {
        case kPoolLocal: return {g_limits.MaxPendingLocal, g_limits.MaxPendingPerPeer};
        case kPoolHall: return {g_limits.MaxPendingHall, g_limits.MaxPendingPerPeer};
        case kPoolFast: return {g_limits.MaxFastConnections, g_limits.MaxFastPerPeer};
        default: return {g_limits.MaxPending, g_limits.MaxPendingPerPeer};
    }
}

// Both limits are checked before either count rises, so a refusal leaves nothing counted. A null
// peer is counted under the empty key, so all such connections share one per-peer count.
int AdmitFast(const char* peer, char* why) {
    const std::string key = peer ? peer : "";
    std::lock_guard<std::mutex> g(g_lock);
    if (g_fast_count >= g_limits.MaxFastConnections) {
        snprintf(why, 128, "MaxFastConnections=%d", g_limits.MaxFastConnections);
        return 0;
    }
    if (CountOf(g_fast_per_peer, key) >= g_limits.MaxFastPerPeer) {
        snprintf(why, 128, "MaxFastPerPeer=%d", g_limits.MaxFastPerPeer);
        return 0;
    }
    ++g_fast_per_peer[key];
    ++g_fast_count;
    return 1;
}

void ReleaseFast(const char* peer) {
    std::lock_guard<std::mutex> g(g_lock);
    // Floored at 0, so a release that does not match an AdmitFast does not drive the total
    // negative.
    if (g_fast_count > 0) --g_fast_count;
    Decrement(&g_fast_per_peer, peer ? peer : "");
}

int TakeSessionSlot(const char* user, bool manager, char* why) {
    const std::string key = CodeMapKey(user);
    std::lock_guard<std::mutex> g(g_lock);
    // The manager's own slot lies beyond MaxSessions: sessions of others that
    // fill the gateway never keep the manager from ending them.
    const int cap = g_limits.MaxSessions + (manager ? 1 : 0);
    // Example: with MaxSessions=1000 and 1000 held, an operator is refused, but the manager's cap
    // is 1001, so it still gets in.
    if (g_sessions >= cap) {
        snprintf(why, 128, "MaxSessions=%d", g_limits.MaxSessions);
        return 0;
    }
    // The manager is not held to MaxSessionsPerUser.
    if (!manager && CountOf(g_per_user, key) >= g_limits.MaxSessionsPerUser) {
        snprintf(why, 128, "MaxSessionsPerUser=%d", g_limits.MaxSessionsPerUser);
        return 0;
    }
    ++g_per_user[key];
    ++g_sessions;
    return 1;
}

void ReleaseSessionSlot(const char* user) {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_sessions > 0) --g_sessions;
    Decrement(&g_per_user, CodeMapKey(user));
}

// A relay takes one of the same MaxSessions slots as a login, but with no manager margin. Its
// per-session count is kept under SessionKey.
int TakeRelaySlot(const char* user, const char* session_id, char* why) {
    const std::string key = SessionKey(user, session_id);
    std::lock_guard<std::mutex> g(g_lock);
    if (g_sessions >= g_limits.MaxSessions) {
        snprintf(why, 128, "MaxSessions=%d", g_limits.MaxSessions);
        return 0;
    }
    if (CountOf(g_per_session, key) >= g_limits.MaxRelaysPerSession) {
        snprintf(why, 128, "MaxRelaysPerSession=%d", g_limits.MaxRelaysPerSession);
        return 0;
    }
    ++g_per_session[key];
    ++g_sessions;
    return 1;
}

// Must be given the same user and session_id as TakeRelaySlot, so that SessionKey finds the same
// entry.
void ReleaseRelaySlot(const char* user, const char* session_id) {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_sessions > 0) --g_sessions;
    Decrement(&g_per_session, SessionKey(user, session_id));
}

int FastCount() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_fast_count;
}

int SessionCount() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_sessions;
}

int SessionsOfUser(const char* user) {
    std::lock_guard<std::mutex> g(g_lock);
    return CountOf(g_per_user, CodeMapKey(user));
}

int RelaysOfSession(const char* user, const char* session_id) {
    std::lock_guard<std::mutex> g(g_lock);
    return CountOf(g_per_session, SessionKey(user, session_id));
}

// Clears the counts only; the limits in force are kept.
void AdmissionReset() {
    std::lock_guard<std::mutex> g(g_lock);
    g_fast_count = g_sessions = 0;
    g_fast_per_peer.clear();
    g_per_user.clear();
    g_per_session.clear();
}

int DescriptorsNeeded(const AdmissionLimits& l) {
    // Sessions and fast transfers hold a server socket too; a pending login
    // holds its client socket only.
    const int64_t need = 4 * (int64_t(l.MaxSessions) + l.MaxFastConnections) + int64_t(l.MaxPending) +
                         l.MaxPendingLocal + l.MaxPendingHall + 256;
    // Worked with the defaults: 4*(1000+256) + 256 + 16 + 256 + 256 = 5808. That is raised to the
    // floor of 8192. The int64_t sum keeps large registry values from overflowing before the clamp
    // caps them at 2^30.
    return int(std::clamp<int64_t>(need, 8192, 1 << 30));
}

FastLimits FastLimitsFromRegistry() {
    const FastLimits d = kDefaultFastLimits;
    // RegOr only returns positive ints, so a FastMaxFrameSize from the registry is at most INT_MAX
    // bytes.
    return {uint32_t(RegOr("FastMaxFrameSize", int(d.MaxFrameSize))), RegOr("FastIdleTimeout", d.IdleTimeout),
            RegOr("FastStallTimeout", d.StallTimeout)};
}

void FastLimitsConfigure(const FastLimits& limits) {
    const FastLimits d = kDefaultFastLimits;
    std::lock_guard<std::mutex> g(g_lock);
    // The frame size is unsigned, so only 0 falls back to the default there. Each timeout falls
    // back when it is 0 or below.
    g_fast = {limits.MaxFrameSize ? limits.MaxFrameSize : d.MaxFrameSize, OrDefault(limits.IdleTimeout, d.IdleTimeout),
              OrDefault(limits.StallTimeout, d.StallTimeout)};
}

FastLimits CurrentFastLimits() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_fast;
}

uint32_t FrameLimitFor(int kind) {
    if (kind != kFastTransfer) return MaxFrameSize();
    // Fast transfers get whichever is smaller: their own limit or the general MaxFrameSize(). If
    // MaxFrameSize() were 16 MiB, the 64 MiB fast default would give 16 MiB.
    return std::min(CurrentFastLimits().MaxFrameSize, MaxFrameSize());
}

}  // namespace tarn
