// Failure counters against password guessing: a growing delay before each
// further attempt on a user code or from an address, then a lock-out.
#include "gateway/client/login_guard.h"

#include <poll.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>

#include "gateway/core/config.h"
#include "gateway/core/gatelog.h"
#include "gateway/core/host_state.h"

namespace tarn {
namespace {

// Entries a table may hold: names come from peers, so the tables are bounded.
constexpr size_t kMaxEntries = 10000;

struct Counter {
    int Fails = 0;           // attempts since the last success, the one in progress included
    time_t LockedUntil = 0;  // 0 when not locked
    time_t Last = 0;         // time of the last attempt
};

struct Guard {
    std::mutex Lock;
    LoginGuardLimits Limits;
    std::unordered_map<std::string, Counter> Users, Peers;
};

Guard& G() {
    static Guard* g = new Guard;  // lives as long as the process: session threads may outlive main
    return *g;
}

// User codes are case-blind and padded to 8; addresses are taken as they are.
std::string UserKey(const char* user) {
    std::string k;
    for (const char* p = user; p && *p && k.size() < 8; ++p) k += char(toupper(static_cast<unsigned char>(*p)));
    while (!k.empty() && k.back() == ' ') k.pop_back();
    return k;
}

// A name fit for a log line: printable ASCII only, at most 16 characters.
std::string LogSafe(const char* text) {
    std::string out;
    for (const char* p = text; p && *p && out.size() < 16; ++p) out += (*p > 32 && *p < 127) ? *p : '?';
    return out.empty() ? "-" : out;
}

// Drops entries that are neither locked nor recent, when a table is full.
void Prune(std::unordered_map<std::string, Counter>* m, time_t now, int lock_seconds) {
    if (m->size() < kMaxEntries) return;
    for (auto it = m->begin(); it != m->end();) {
        if (it->second.LockedUntil <= now && now - it->second.Last > lock_seconds)
            it = m->erase(it);
        else
            ++it;
    }
}

// The counter of `key`, created when there is room; nullptr for an empty key or a full table.
Counter* Find(std::unordered_map<std::string, Counter>* m, const std::string& key, time_t now, int lock_seconds) {
    if (key.empty()) return nullptr;
    auto it = m->find(key);
    if (it != m->end()) return &it->second;
    Prune(m, now, lock_seconds);
    if (m->size() >= kMaxEntries) return nullptr;
    return &(*m)[key];
}

bool Locked(Counter* c, time_t now) {
    if (!c || !c->LockedUntil) return false;
    if (c->LockedUntil > now) return true;
    c->LockedUntil = 0;  // the lock ran out: the count starts again
    c->Fails = 0;
    return false;
}

int DelayFor(const LoginGuardLimits& l, int earlier_fails) {
    if (earlier_fails <= 0) return 0;
    long long d = l.DelayMs;
    for (int i = 1; i < earlier_fails && d < l.DelayMaxMs; ++i) d *= 2;
    return int(std::min<long long>(d, l.DelayMaxMs));
}

// The peer's counter counts every user's attempts from that address, so it
// weighs less: a third of the user's per failure, and locks at three times the count.
int PeerWeight(int fails) { return fails / 3; }

const char* PathName(LoginPath p) {
    switch (p) {
    case kLoginManager: return "manager";
    case kLoginToken: return "token";
    default: return "client";
    }
}

}  // namespace

void LoginGuardConfigure(const LoginGuardLimits& limits) {
    std::lock_guard<std::mutex> g(G().Lock);
    G().Limits = limits;
}

LoginGuardLimits LoginGuardLimitsFromRegistry() {
    LoginGuardLimits l;
    int v = 0;
    if (ReadRegDword("LoginFailDelayMs", &v) && v > 0) l.DelayMs = v;
    if (ReadRegDword("LoginFailDelayMaxMs", &v) && v > 0) l.DelayMaxMs = v;
    if (ReadRegDword("LoginFailLockCount", &v) && v > 0) l.LockCount = v;
    if (ReadRegDword("LoginLockSeconds", &v) && v > 0) l.LockSeconds = v;
    l.DelayMaxMs = std::max(l.DelayMaxMs, l.DelayMs);
    return l;
}

int LoginGuardBefore(const char* user, const char* peer) {
    int wait_ms = 0;
    if (!LoginGuardBefore(user, peer, &wait_ms)) return 0;
    if (wait_ms > 0) {
        pollfd pf{StopEventFd(), POLLIN, 0};
        poll(&pf, pf.fd >= 0 ? 1 : 0, wait_ms);
        if (g_StopFlag.load()) return 0;
    }
    return 1;
}

int LoginGuardBefore(const char* user, const char* peer, int* wait_ms) {
    Guard& g = G();
    *wait_ms = 0;
    {
        std::lock_guard<std::mutex> lock(g.Lock);
        const time_t now = time(nullptr);
        const LoginGuardLimits& l = g.Limits;
        Counter* u = Find(&g.Users, UserKey(user), now, l.LockSeconds);
        Counter* p = Find(&g.Peers, peer ? peer : "", now, l.LockSeconds);
        if (Locked(u, now) || Locked(p, now)) return 0;
        // Attempts still in progress already count: parallel guesses past the
        // limit are refused before any of them is checked.
        if ((u && u->Fails >= l.LockCount) || (p && p->Fails >= 3 * l.LockCount)) return 0;
        // The attempt counts as failed until its result says otherwise, so that
        // parallel attempts see each other.
        int earlier = 0;
        if (u) {
            earlier = u->Fails++;
            u->Last = now;
        }
        if (p) {
            earlier = std::max(earlier, PeerWeight(p->Fails++));
            p->Last = now;
        }
        *wait_ms = DelayFor(l, earlier);
    }
    return 1;
}

void LoginGuardResult(const char* user, const char* peer, bool ok, LoginPath path) {
    Guard& g = G();
    int fails = 0, locked = 0;
    {
        std::lock_guard<std::mutex> lock(g.Lock);
        const time_t now = time(nullptr);
        const LoginGuardLimits& l = g.Limits;
        Counter* u = Find(&g.Users, UserKey(user), now, l.LockSeconds);
        Counter* p = Find(&g.Peers, peer ? peer : "", now, l.LockSeconds);
        if (ok) {
            if (u) u->Fails = 0;
            if (p) p->Fails = 0;
            return;
        }
        if (u) {
            fails = u->Fails;
            if (u->Fails >= l.LockCount && !u->LockedUntil) {
                u->LockedUntil = now + l.LockSeconds;
                locked = l.LockSeconds;
            }
        }
        if (p && p->Fails >= 3 * l.LockCount && !p->LockedUntil) {
            p->LockedUntil = now + l.LockSeconds;
            locked = l.LockSeconds;
        }
        if (!u && p) fails = p->Fails;
    }
    if (locked)
        GateLog("login failed: path=%s user=%s peer=%s failures=%d locked=%ds\r\n", PathName(path), LogSafe(user).c_str(),
                LogSafe(peer).c_str(), fails, locked);
    else
        GateLog("login failed: path=%s user=%s peer=%s failures=%d\r\n", PathName(path), LogSafe(user).c_str(),
                LogSafe(peer).c_str(), fails);
}

void LoginGuardReset() {
    std::lock_guard<std::mutex> g(G().Lock);
    G().Users.clear();
    G().Peers.clear();
}

int LoginGuardLockedFor(const char* user, const char* peer) {
    Guard& g = G();
    std::lock_guard<std::mutex> lock(g.Lock);
    const time_t now = time(nullptr);
    time_t until = 0;
    auto u = g.Users.find(UserKey(user));
    if (u != g.Users.end() && u->second.LockedUntil > now) until = u->second.LockedUntil;
    auto p = g.Peers.find(peer ? peer : "");
    if (p != g.Peers.end() && p->second.LockedUntil > now) until = std::max(until, p->second.LockedUntil);
    return until ? int(until - now) : 0;
}

}  // namespace tarn
