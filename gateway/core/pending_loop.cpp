// The pending-connection loop: one readiness set over the owner's descriptors
// and every pending connection, a deadline index, and a pool per port with its
// longest waiter first.
#include "gateway/core/pending_loop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "gateway/core/gatelog.h"
#include "platform/net.h"

namespace tarn {
namespace {

// No stage of a connection that has not logged in needs more bytes than this:
// a work that asks for more is refused rather than trusted.
constexpr int kMaxStageBytes = 64 * 1024;
// Events taken from the kernel per wake-up.
constexpr int kEventsPerWait = 256;

// Deadlines use the monotonic clock in milliseconds, so wall-clock changes neither fire nor delay
// them.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// A pool's index in Add and Count is its position in pool_names.
PendingLoop::PendingLoop(std::vector<std::string> pool_names) : pools_(pool_names.size()) {
    for (size_t i = 0; i < pool_names.size(); ++i) pools_[i].Name = std::move(pool_names[i]);
}

PendingLoop::~PendingLoop() {
    DropAll();
    // Passing summary_at_ as the time makes a scheduled summary due, so evictions not yet logged
    // are logged before the loop goes.
    SummarizeEvictions(summary_at_);
}

bool PendingLoop::Open() {
    // Watch and Add both refuse until this has succeeded.
    open_ = ready_.Open();
    return open_;
}

// An owner's descriptor carries a tag of 0 or more, which Wait reports back rather than serving.
// Each item is allocated separately, so the pointer registered for readiness stays valid as
// watched_ grows.
bool PendingLoop::Watch(int fd, int tag) {
    if (fd < 0 || tag < 0 || !open_) return false;
    auto item = std::make_unique<Item>();
    item->Fd = fd;
    item->Tag = tag;
    if (!ready_.Add(fd, item.get())) return false;
    watched_.push_back(std::move(item));
    return true;
}

void PendingLoop::SetWatched(int tag, bool on) {
    for (const auto& item : watched_) {
        // Every watched descriptor with this tag is switched, not only the first.
        if (item->Tag == tag) ready_.Watch(item->Fd, item.get(), on);
    }
}

int PendingLoop::Count(int pool) const {
    return pool >= 0 && size_t(pool) < pools_.size() ? int(pools_[size_t(pool)].Fifo.size()) : 0;
}

int64_t PendingLoop::Evicted(int pool) const {
    return pool >= 0 && size_t(pool) < pools_.size() ? pools_[size_t(pool)].Evicted : 0;
}

// Returns 1 when queued, 0 when refused with `fd` still open and the reason in `why` (which must
// hold 128 bytes), and -1 when `fd` has already been closed.
int PendingLoop::Add(int fd, int pool, const char* peer, std::unique_ptr<PendingWork> work,
                     int timeout_ms, const PendingPoolLimits& limits, char* why) {
    if (pool < 0 || size_t(pool) >= pools_.size() || !work || !open_) {
        snprintf(why, 128, "pending pool %d unavailable", pool);
        return 0;
    }
    Pool& p = pools_[size_t(pool)];
    const std::string key = peer ? peer : "";
    const int capacity = limits.Capacity > 0 ? limits.Capacity : 1;
    auto held = p.PerPeer.find(key);
    // A peer at its limit is refused without evicting anyone; only the pool's capacity causes
    // eviction, and a capacity of 0 or less counts as 1.
    if (held != p.PerPeer.end() && held->second >= limits.PerPeer) {
        snprintf(why, 128, "MaxPendingPerPeer=%d", limits.PerPeer);
        return 0;
    }
    while (int(p.Fifo.size()) >= capacity) Evict(&p);

    auto e = std::make_unique<Entry>();
    e->Fd = fd;
    e->Pool = pool;
    e->Peer = key;
    e->Work = std::move(work);
    // A failed Begin closes the socket without calling Dropped.
    if (!e->Work->Begin(fd)) {
        CloseSocket(fd);
        return -1;
    }
    // Asked with no data, Missing gives the size of the first stage, which must be 1 to 64 KiB.
    const int first = e->Work->Missing(nullptr, 0);
    if (first <= 0 || first > kMaxStageBytes) {
        e->Work->Dropped(PendingDrop::kBadBytes);
        CloseSocket(fd);
        return -1;
    }
    e->Need = first;
    // The entry is registered as an Item; Wait serves any item whose Tag is negative as an Entry.
    if (!ready_.Add(fd, static_cast<Item*>(e.get()))) {
        e->Work->Dropped(PendingDrop::kClosed);
        CloseSocket(fd);
        return -1;
    }
    // The pool list now owns the entry until Remove deletes it.
    Entry* raw = e.release();
    p.Fifo.push_back(raw);
    // The stored iterator lets Remove erase the entry from the middle of the FIFO directly.
    raw->InPool = std::prev(p.Fifo.end());
    ++p.PerPeer[key];
    ++total_;
    // A timeout of 0 or less becomes 1 ms.
    SetDeadline(raw, NowMs() + (timeout_ms > 0 ? timeout_ms : 1));
    return 1;
}

void PendingLoop::SetDeadline(Entry* e, int64_t at) {
    // Any old deadline is erased first, so an entry is indexed at most once; entries with the same
    // time coexist.
    if (e->HasDeadline) deadlines_.erase(e->Deadline);
    e->Deadline = deadlines_.emplace(at, e);
    e->HasDeadline = true;
}

void PendingLoop::Remove(Entry* e, bool keep_fd) {
    // Only a reading entry is in the readiness set, because Serve removes it before Complete.
    if (e->St == kReading) ready_.Remove(e->Fd);
    // keep_fd is set only when the work reports done, having taken the socket.
    if (!keep_fd) CloseSocket(e->Fd);
    if (e->HasDeadline) deadlines_.erase(e->Deadline);
    Pool& p = pools_[size_t(e->Pool)];
    p.Fifo.erase(e->InPool);
    auto it = p.PerPeer.find(e->Peer);
    // A peer's count entry is erased once it reaches 0, so PerPeer holds only peers that have
    // something pending.
    if (it != p.PerPeer.end() && --it->second <= 0) p.PerPeer.erase(it);
    --total_;
    delete e;
}

void PendingLoop::Drop(Entry* e, PendingDrop why) {
    // A lingering connection was decided already: it only goes sooner.
    if (e->St != kLingering) e->Work->Dropped(why);
    Remove(e, false);
}

void PendingLoop::Evict(Pool* p) {
    // The front of the FIFO is the oldest entry. Scheduling the summary a second ahead gathers a
    // burst of evictions into one log line.
    if (p->Fifo.empty()) return;
    ++p->Evicted;
    ++p->EvictedUnlogged;
    if (!summary_at_) summary_at_ = NowMs() + 1000;
    Drop(p->Fifo.front(), PendingDrop::kEvicted);
}

void PendingLoop::SummarizeEvictions(int64_t now) {
    if (!summary_at_ || now < summary_at_) return;
    summary_at_ = 0;
    std::string parts;
    for (size_t i = 0; i < pools_.size(); ++i) {
        if (!pools_[i].EvictedUnlogged) continue;
        parts += " " + pools_[i].Name + "=" + std::to_string(pools_[i].EvictedUnlogged);
        pools_[i].EvictedUnlogged = 0;
    }
    if (!parts.empty())
        GateLog(
            "pending connections evicted by newer ones:%s (waited longest, not yet logged in)\r\n",
            parts.c_str());
}

void PendingLoop::Follow(Entry* e, PendingNext next) {
    switch (next.kind) {
        // kWait with a non-positive time is due at once and is resumed by the next Expire; kLinger
        // with a non-positive time closes at once.
        case PendingNext::kDone:
            Remove(e, true);
            return;
        case PendingNext::kWait:
            e->St = kWaiting;
            SetDeadline(e, NowMs() + (next.ms > 0 ? next.ms : 0));
            return;
        case PendingNext::kLinger:
            if (next.ms <= 0) {
                Remove(e, false);
                return;
            }
            e->St = kLingering;
            SetDeadline(e, NowMs() + next.ms);
            return;
    }
}

// Readable, closed or failed: the read tells which.
void PendingLoop::Serve(Entry* e) {
    // Reads repeat until the socket has nothing more. Each read asks for exactly the bytes still
    // missing, so bytes after the current stage stay in the socket.
    while (true) {
        const size_t have = e->Buf.size();
        e->Buf.resize(have + size_t(e->Need));
        const long k = RecvNow(e->Fd, &e->Buf[have], size_t(e->Need));
        // A result of -1 keeps the entry waiting for the next readiness; 0 or any other
        // non-positive result drops it as closed.
        if (k <= 0) {
            e->Buf.resize(have);
            if (k != -1) Drop(e, PendingDrop::kClosed);
            return;
        }
        e->Buf.resize(have + size_t(k));
        e->Work->Received(size_t(k));
        const auto* data = reinterpret_cast<const unsigned char*>(e->Buf.data());
        // Missing always sees the whole buffer gathered so far; 0 means the stage is complete.
        const int missing = e->Work->Missing(data, e->Buf.size());
        if (missing < 0 || missing > kMaxStageBytes) {
            Drop(e, PendingDrop::kBadBytes);
            return;
        }
        if (missing == 0) {
            // The socket leaves the loop's watch before the work may hand it to
            // another thread: no later readiness of it reaches this loop.
            ready_.Remove(e->Fd);
            e->St = kWaiting;
            Follow(e, e->Work->Complete(e->Fd, data, e->Buf.size()));
            return;
        }
        e->Need = missing;
    }
}

void PendingLoop::Expire(int64_t now) {
    // Each due entry leaves the index before it is handled, because Drop may delete it and Follow
    // may give it a new deadline.
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        Entry* e = deadlines_.begin()->second;
        deadlines_.erase(deadlines_.begin());
        e->HasDeadline = false;
        switch (e->St) {
            case kReading:
                Drop(e, PendingDrop::kTimeout);
                break;
            case kWaiting:
                Follow(e, e->Work->Resume(e->Fd));
                break;
            case kLingering:
                Remove(e, false);
                break;
        }
    }
}

// Sleeps until the earliest of the timeout, the first deadline and the eviction summary; a
// negative timeout means no limit of its own. With a timeout of 1000 and a deadline 250 ms away,
// the wait is 250.
void PendingLoop::Wait(int timeout_ms, std::vector<int>* ready) {
    ready->clear();
    int64_t now = NowMs();
    int64_t wait = timeout_ms;
    if (!deadlines_.empty()) {
        const int64_t d = std::max<int64_t>(deadlines_.begin()->first - now, 0);
        if (wait < 0 || d < wait) wait = d;
    }
    if (summary_at_) {
        const int64_t d = std::max<int64_t>(summary_at_ - now, 0);
        if (wait < 0 || d < wait) wait = d;
    }
    void* tags[kEventsPerWait];
    // The wait is clamped to 2^30 ms so it fits the int parameter.
    const int n = ready_.Wait(tags, kEventsPerWait, int(std::min<int64_t>(wait, 1 << 30)));
    for (int i = 0; i < n; ++i) {
        auto* item = static_cast<Item*>(tags[i]);
        if (item->Tag >= 0)
            ready->push_back(item->Tag);
        else
            Serve(static_cast<Entry*>(item));
    }
    // The time is read again after serving, so deadlines that passed during the wait or the reads
    // expire in this call.
    now = NowMs();
    Expire(now);
    SummarizeEvictions(now);
}

void PendingLoop::DropAll() {
    // Each Drop removes the front entry, so every pool is emptied oldest first, each work being
    // told the loop is stopping.
    for (Pool& p : pools_)
        while (!p.Fifo.empty()) Drop(p.Fifo.front(), PendingDrop::kStopping);
}

}  // namespace tarn
