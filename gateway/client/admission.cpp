// Admission counters and the limits of the fast-transfer channel: one lock, a
// count per peer address for connections not yet logged in, totals for pending
// connections and sessions.
#include "gateway/client/admission.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>

#include "gateway/client/session.h"
#include "gateway/core/config.h"
#include "gateway/proto/trans_halv.h"

namespace tarn {
namespace {

std::mutex g_lock;
AdmissionLimits g_limits = kDefaultAdmissionLimits;
FastLimits g_fast = kDefaultFastLimits;
int g_pending = 0;
int g_sessions = 0;
// Peers with at least one pending connection; an entry goes when its count
// reaches 0, so the map never holds more than MaxPending entries.
std::unordered_map<std::string, int> g_per_peer;

int OrDefault(int v, int def) { return v > 0 ? v : def; }

int RegOr(const char* name, int def) {
    int v = 0;
    return ReadRegDword(name, &v) && v > 0 ? v : def;
}

// Takes one pending connection of `peer` off the counts; the lock is held.
void DropPending(const char* peer) {
    if (g_pending > 0) --g_pending;
    auto it = g_per_peer.find(peer ? peer : "");
    if (it == g_per_peer.end()) return;
    if (--it->second <= 0) g_per_peer.erase(it);
}

}  // namespace

AdmissionLimits AdmissionLimitsFromRegistry() {
    const AdmissionLimits d = kDefaultAdmissionLimits;
    return {RegOr("MaxPendingConnections", d.MaxPending), RegOr("MaxPendingPerPeer", d.MaxPendingPerPeer),
            RegOr("MaxSessions", d.MaxSessions), RegOr("FirstByteTimeout", d.FirstByteTimeout)};
}

void AdmissionConfigure(const AdmissionLimits& limits) {
    const AdmissionLimits d = kDefaultAdmissionLimits;
    std::lock_guard<std::mutex> g(g_lock);
    g_limits = {OrDefault(limits.MaxPending, d.MaxPending), OrDefault(limits.MaxPendingPerPeer, d.MaxPendingPerPeer),
                OrDefault(limits.MaxSessions, d.MaxSessions), OrDefault(limits.FirstByteTimeout, d.FirstByteTimeout)};
}

AdmissionLimits CurrentAdmissionLimits() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_limits;
}

int AdmitPending(const char* peer, char* why) {
    const std::string key = peer ? peer : "";
    std::lock_guard<std::mutex> g(g_lock);
    if (g_pending >= g_limits.MaxPending) {
        snprintf(why, 128, "MaxPendingConnections=%d", g_limits.MaxPending);
        return 0;
    }
    auto it = g_per_peer.find(key);
    if (it != g_per_peer.end() && it->second >= g_limits.MaxPendingPerPeer) {
        snprintf(why, 128, "MaxPendingPerPeer=%d", g_limits.MaxPendingPerPeer);
        return 0;
    }
    if (it == g_per_peer.end())
        g_per_peer.emplace(key, 1);
    else
        ++it->second;
    ++g_pending;
    return 1;
}

int PromoteToSession(const char* peer) {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_sessions >= g_limits.MaxSessions) return 0;
    DropPending(peer);
    ++g_sessions;
    return 1;
}

void ReleaseConnection(const char* peer, bool logged_in) {
    std::lock_guard<std::mutex> g(g_lock);
    if (!logged_in)
        DropPending(peer);
    else if (g_sessions > 0)
        --g_sessions;
}

int PendingCount() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_pending;
}

int SessionCount() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_sessions;
}

void AdmissionReset() {
    std::lock_guard<std::mutex> g(g_lock);
    g_pending = g_sessions = 0;
    g_per_peer.clear();
}

int DescriptorsNeeded(const AdmissionLimits& limits) {
    const int64_t need = 4 * (int64_t(limits.MaxSessions) + limits.MaxPending) + 256;
    return int(std::clamp<int64_t>(need, 8192, 1 << 30));
}

FastLimits FastLimitsFromRegistry() {
    const FastLimits d = kDefaultFastLimits;
    return {uint32_t(RegOr("FastMaxFrameSize", int(d.MaxFrameSize))), RegOr("FastIdleTimeout", d.IdleTimeout),
            RegOr("FastStallTimeout", d.StallTimeout)};
}

void FastLimitsConfigure(const FastLimits& limits) {
    const FastLimits d = kDefaultFastLimits;
    std::lock_guard<std::mutex> g(g_lock);
    g_fast = {limits.MaxFrameSize ? limits.MaxFrameSize : d.MaxFrameSize, OrDefault(limits.IdleTimeout, d.IdleTimeout),
              OrDefault(limits.StallTimeout, d.StallTimeout)};
}

FastLimits CurrentFastLimits() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_fast;
}

uint32_t FrameLimitFor(int kind) {
    if (kind != kFastTransfer) return MaxFrameSize();
    return std::min(CurrentFastLimits().MaxFrameSize, MaxFrameSize());
}

}  // namespace tarn
