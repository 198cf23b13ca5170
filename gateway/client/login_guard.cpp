// Failure counters against password guessing: a growing delay before each
// further attempt, then a lock-out, counted per user apart for familiar and
// unfamiliar addresses and per peer address; the familiar pairs and their file.
#include "gateway/client/login_guard.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "gateway/core/config.h"
#include "gateway/core/util.h"
#include "gateway/core/gatelog.h"
#include "gateway/core/host_state.h"
#include "platform/fileio.h"

namespace tarn {
namespace {

// A familiar pair's last-seen time is written again only when it moved this
// much: the time orders pairs for eviction, it need not be exact.
constexpr time_t kRefreshSeconds = 3600;
// Logins write the familiar file at most this often; shut-down writes the rest.
constexpr time_t kSaveGapSeconds = 2;
// A line of the familiar file: user (8), address, time and blanks fit well within.
constexpr size_t kLineMax = 120;

struct Counter {
    int Fails = 0;           // attempts since the last success, the one in progress included
    time_t LockedUntil = 0;  // 0 when not locked
};

// Counters by key, at most kLoginGuardMaxCounters. A new key always gets a
// counter: when the table is full the least recently used unlocked entry goes,
// and when every entry is locked, the one whose lock ends soonest.
class CounterTable {
  public:
    Counter* Get(const std::string& key, time_t now) {
        if (key.empty()) return nullptr;
        auto it = index_.find(key);
        if (it != index_.end()) {
            order_.splice(order_.begin(), order_, it->second);
            return &it->second->second;
        }
        if (order_.size() >= kLoginGuardMaxCounters) EvictOne(now);
        order_.emplace_front(key, Counter{});
        index_[key] = order_.begin();
        return &order_.front().second;
    }
    const Counter* Peek(const std::string& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    size_t Size() const { return order_.size(); }
    void Clear() {
        index_.clear();
        order_.clear();
    }

  private:
    using Entry = std::pair<std::string, Counter>;
    using List = std::list<Entry>;

    // Walks from the least recently used end. A locked entry met on the way
    // moves to the front (it cannot go anyway), so that the next eviction does
    // not walk past it again; unlocked entries keep their order.
    void EvictOne(time_t now) {
        List::iterator soonest = order_.end();
        for (size_t n = order_.size(); n > 0; --n) {
            auto last = std::prev(order_.end());
            if (last->second.LockedUntil <= now) {
                Erase(last);
                return;
            }
            if (soonest == order_.end() || last->second.LockedUntil < soonest->second.LockedUntil)
                soonest = last;
            order_.splice(order_.begin(), order_, last);
        }
        Erase(soonest);
    }
    void Erase(List::iterator it) {
        index_.erase(it->first);
        order_.erase(it);
    }

    List order_;  // most recently used first
    std::unordered_map<std::string, List::iterator> index_;
};

struct Familiar {
    std::string User, Peer;
    time_t Last = 0;
};

struct Guard {
    std::mutex Lock;
    LoginGuardLimits Limits;
    CounterTable Users, Peers;
    std::unordered_map<std::string, Familiar> Pairs;  // by PairKey
    std::string Path;                                 // where the pairs are saved; empty: nowhere
    bool Dirty = false;
    time_t LastSave = 0;
    std::mutex SaveLock;  // one writer of the file at a time; taken before Lock
};

Guard& G() {
    static Guard* g = new Guard;  // lives as long as the process: session threads may outlive main
    return *g;
}

std::string PairKey(const std::string& user, const std::string& peer) {
    return user + '\x1f' + peer;
}

// A name fit for a log line: printable ASCII only, at most 16 characters.
std::string LogSafe(const char* text) {
    std::string out;
    for (const char* p = text; p && *p && out.size() < 16; ++p)
        out += (*p > 32 && *p < 127) ? *p : '?';
    return out.empty() ? "-" : out;
}

// The user-side counter of an attempt: its key in the user table (empty when
// the attempt counts against the address only) and its name in the log line.
struct Scope {
    std::string Key;
    const char* Name = "address";
};

Scope ScopeOf(const Guard& g, const LoginAttempt& a) {
    if (a.path == kLoginManager) return {"M", "manager"};
    const std::string user = CodeMapKey(a.user);
    if (!a.known || user.empty()) return {};
    const std::string peer = a.peer ? a.peer : "";
    if (g.Pairs.count(PairKey(user, peer))) return {"F\x1f" + PairKey(user, peer), "user-familiar"};
    return {"U\x1f" + user, "user-unfamiliar"};
}

// The address counter of an attempt; none on the manager path.
std::string PeerKey(const LoginAttempt& a) {
    return a.path == kLoginManager || !a.peer ? "" : a.peer;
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
int PeerWeight(int fails) {
    return fails / 3;
}

const char* PathName(LoginPath p) {
    switch (p) {
        case kLoginManager:
            return "manager";
        case kLoginToken:
            return "token";
        default:
            return "client";
    }
}

// Keeps at most `keep` pairs: those seen most recently.
void TrimPairs(std::unordered_map<std::string, Familiar>* pairs, size_t keep) {
    if (pairs->size() <= keep) return;
    std::vector<time_t> times;
    times.reserve(pairs->size());
    for (const auto& [k, f] : *pairs) times.push_back(f.Last);
    // The newest `keep` stay; ties at the boundary are broken by walking order.
    std::nth_element(times.begin(), times.begin() + ptrdiff_t(times.size() - keep), times.end());
    const time_t cut = times[times.size() - keep];
    size_t over = pairs->size() - keep;
    for (auto it = pairs->begin(); it != pairs->end() && over > 0;) {
        if (it->second.Last < cut) {
            it = pairs->erase(it);
            --over;
        } else {
            ++it;
        }
    }
    for (auto it = pairs->begin(); it != pairs->end() && over > 0;) {
        if (it->second.Last == cut) {
            it = pairs->erase(it);
            --over;
        } else {
            ++it;
        }
    }
}

// Makes or refreshes a familiar pair; true when the file should be written.
bool TouchPair(Guard& g, const std::string& user, const std::string& peer, time_t now) {
    auto [it, made] = g.Pairs.try_emplace(PairKey(user, peer));
    Familiar& f = it->second;
    const bool changed = made || now - f.Last >= kRefreshSeconds;
    f.User = user;
    f.Peer = peer;
    f.Last = now;
    if (made && g.Pairs.size() > kLoginGuardMaxFamiliar) {
        // The new pair itself is the newest and stays.
        TrimPairs(&g.Pairs, kLoginGuardMaxFamiliar);
    }
    if (changed) g.Dirty = true;
    return changed;
}

// A field of the familiar file: 1..max characters, each accepted by `ok`.
template <class Pred>
bool FieldOk(const std::string& s, size_t max, Pred ok) {
    if (s.empty() || s.size() > max) return false;
    return std::all_of(s.begin(), s.end(),
                       [&](char c) { return ok(static_cast<unsigned char>(c)); });
}
bool CodeChar(unsigned char c) {
    return c > 32 && c < 127;
}
bool AddressChar(unsigned char c) {
    return isxdigit(c) || c == '.' || c == ':';
}

// One line of the familiar file into *f; false when it is damaged.
bool ParsePairLine(const std::string& line, time_t now, Familiar* f) {
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size() && fields.size() < 4) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        if (j > i) fields.push_back(line.substr(i, j - i));
        i = j;
    }
    if (fields.size() != 3) return false;
    if (!FieldOk(fields[0], 8, CodeChar) || !FieldOk(fields[1], 45, AddressChar) ||
        !FieldOk(fields[2], 12, [](unsigned char c) { return isdigit(c) != 0; }))
        return false;
    f->User = CodeMapKey(fields[0].c_str());
    f->Peer = fields[1];
    // A time ahead of the clock (a clock set back, or a forged line) counts as now.
    f->Last = std::min<time_t>(time_t(strtoll(fields[2].c_str(), nullptr, 10)), now);
    return !f->User.empty();
}

// Writes `text` to `path` whole or not at all. 1, or 0 with errno's text in *why.
int WriteWhole(const std::string& path, const std::string& text, std::string* why) {
    if (WriteFileAtomic(path, text, 0600) == 0) return 1;
    *why = strerror(errno);
    return 0;
}

// Writes the pairs when they changed; `due_only`: only when the last write is
// kSaveGapSeconds old. The caller holds no lock of the guard.
int SavePairs(bool due_only) {
    Guard& g = G();
    std::lock_guard<std::mutex> save(g.SaveLock);
    std::string path, text;
    {
        std::lock_guard<std::mutex> lock(g.Lock);
        const time_t now = time(nullptr);
        if (g.Path.empty() || !g.Dirty) return 1;
        if (due_only && now - g.LastSave < kSaveGapSeconds && now >= g.LastSave) return 1;
        path = g.Path;
        text = "# familiar addresses: user address last-seen\n";
        for (const auto& [k, f] : g.Pairs) {
            // A pair that would not read back (a code with a blank, say) stays in memory only.
            if (!FieldOk(f.User, 8, CodeChar) || !FieldOk(f.Peer, 45, AddressChar)) continue;
            text += f.User + ' ' + f.Peer + ' ' + std::to_string((long long)f.Last) + '\n';
        }
        g.Dirty = false;
        g.LastSave = now;
    }
    std::string why;
    if (WriteWhole(path, text, &why)) return 1;
    GateLog("familiar addresses: cannot write %s: %s\r\n", path.c_str(), why.c_str());
    std::lock_guard<std::mutex> lock(g.Lock);
    if (g.Path == path) g.Dirty = true;  // the next login or shut-down tries again
    return 0;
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

int LoginGuardBefore(const LoginAttempt& a) {
    int wait_ms = 0;
    if (!LoginGuardBefore(a, &wait_ms)) return 0;
    if (wait_ms > 0) {
        pollfd pf{StopEventFd(), POLLIN, 0};
        poll(&pf, pf.fd >= 0 ? 1 : 0, wait_ms);
        if (g_StopFlag.load()) return 0;
    }
    return 1;
}

int LoginGuardBefore(const LoginAttempt& a, int* wait_ms) {
    Guard& g = G();
    *wait_ms = 0;
    {
        std::lock_guard<std::mutex> lock(g.Lock);
        const time_t now = time(nullptr);
        const LoginGuardLimits& l = g.Limits;
        Counter* u = g.Users.Get(ScopeOf(g, a).Key, now);
        Counter* p = g.Peers.Get(PeerKey(a), now);
        if (Locked(u, now) || Locked(p, now)) return 0;
        // Attempts still in progress already count: parallel guesses past the
        // limit are refused before any of them is checked.
        if ((u && u->Fails >= l.LockCount) || (p && p->Fails >= 3 * l.LockCount)) return 0;
        int earlier = 0;
        if (u) earlier = u->Fails++;
        if (p) earlier = std::max(earlier, PeerWeight(p->Fails++));
        *wait_ms = DelayFor(l, earlier);
    }
    return 1;
}

void LoginGuardResult(const LoginAttempt& a, bool ok) {
    Guard& g = G();
    int fails = 0, locked = 0;
    const char* what = "";
    bool save = false;
    {
        std::lock_guard<std::mutex> lock(g.Lock);
        const time_t now = time(nullptr);
        const LoginGuardLimits& l = g.Limits;
        const Scope scope = ScopeOf(g, a);
        Counter* u = g.Users.Get(scope.Key, now);
        Counter* p = g.Peers.Get(PeerKey(a), now);
        if (ok) {
            if (u) u->Fails = 0;
            if (p) p->Fails = 0;
            if (a.known && a.path != kLoginManager && !scope.Key.empty())
                save = TouchPair(g, CodeMapKey(a.user), a.peer ? a.peer : "", now);
        } else {
            if (u) {
                fails = u->Fails;
                if (u->Fails >= l.LockCount && !u->LockedUntil) {
                    u->LockedUntil = now + l.LockSeconds;
                    locked = l.LockSeconds;
                    what = scope.Name;
                }
            }
            if (p && p->Fails >= 3 * l.LockCount && !p->LockedUntil) {
                p->LockedUntil = now + l.LockSeconds;
                if (!locked) what = "address";
                locked = l.LockSeconds;
            }
            if (!u && p) fails = p->Fails;
        }
    }
    if (ok) {
        if (save) SavePairs(true);
        return;
    }
    if (locked)
        GateLog("login failed: path=%s user=%s peer=%s failures=%d locked=%s for=%ds\r\n",
                PathName(a.path), LogSafe(a.user).c_str(), LogSafe(a.peer).c_str(), fails, what,
                locked);
    else
        GateLog("login failed: path=%s user=%s peer=%s failures=%d\r\n", PathName(a.path),
                LogSafe(a.user).c_str(), LogSafe(a.peer).c_str(), fails);
}

void LoginGuardLoadFamiliar(const char* path) {
    Guard& g = G();
    std::unordered_map<std::string, Familiar> pairs;
    int bad = 0, first_bad = 0, line_no = 0;
    FILE* f = path && *path ? fopen(path, "re") : nullptr;
    if (path && *path && !f && errno != ENOENT)
        GateLog("familiar addresses: cannot read %s: %s\r\n", path, strerror(errno));
    if (f) {
        const time_t now = time(nullptr);
        std::string line;
        bool overlong = false;
        for (int c = getc(f);; c = getc(f)) {
            if (c != '\n' && c != EOF) {
                // A line longer than any this file holds is read to its end and skipped.
                if (line.size() < kLineMax)
                    line += char(c);
                else
                    overlong = true;
                continue;
            }
            if (c == EOF && line.empty() && !overlong) break;
            ++line_no;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            Familiar pair;
            if (overlong || (!line.empty() && line[0] != '#' && !ParsePairLine(line, now, &pair))) {
                if (!bad++) first_bad = line_no;
            } else if (!line.empty() && line[0] != '#') {
                Familiar& have = pairs[PairKey(pair.User, pair.Peer)];
                if (pair.Last >= have.Last) have = pair;
                // Memory stays bounded whatever the file's size.
                if (pairs.size() >= 2 * kLoginGuardMaxFamiliar)
                    TrimPairs(&pairs, kLoginGuardMaxFamiliar);
            }
            line.clear();
            overlong = false;
            if (c == EOF) break;
        }
        if (ferror(f)) GateLog("familiar addresses: cannot read all of %s\r\n", path);
        fclose(f);
        TrimPairs(&pairs, kLoginGuardMaxFamiliar);
        if (bad)
            GateLog("familiar addresses: %d damaged lines of %s ignored (the first is line %d)\r\n",
                    bad, path, first_bad);
    }
    std::lock_guard<std::mutex> lock(g.Lock);
    g.Pairs = std::move(pairs);
    g.Path = path ? path : "";
    g.Dirty = bad > 0;  // the next write leaves a clean file
    g.LastSave = 0;
}

int LoginGuardSaveFamiliar() {
    return SavePairs(false);
}

void LoginGuardReset() {
    Guard& g = G();
    std::lock_guard<std::mutex> save(g.SaveLock);
    std::lock_guard<std::mutex> lock(g.Lock);
    g.Users.Clear();
    g.Peers.Clear();
    g.Pairs.clear();
    g.Path.clear();
    g.Dirty = false;
    g.LastSave = 0;
}

int LoginGuardLockedFor(const LoginAttempt& a) {
    Guard& g = G();
    std::lock_guard<std::mutex> lock(g.Lock);
    const time_t now = time(nullptr);
    time_t until = 0;
    for (const Counter* c : {g.Users.Peek(ScopeOf(g, a).Key), g.Peers.Peek(PeerKey(a))})
        if (c && c->LockedUntil > now) until = std::max(until, c->LockedUntil);
    return until ? int(until - now) : 0;
}

LoginGuardSizes LoginGuardTableSizes() {
    Guard& g = G();
    std::lock_guard<std::mutex> lock(g.Lock);
    return {g.Users.Size(), g.Peers.Size(), g.Pairs.size()};
}

}  // namespace tarn
