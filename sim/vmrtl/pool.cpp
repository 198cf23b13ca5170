// The pool of virtual cards shared by threads and processes. A card in use is held by an
// exclusive flock on <dir>/card<n>.busy; the pool lock is an exclusive flock on
// <dir>/pool.lck plus every card's busy lock. Takers first check pool.lck with a shared
// try-lock, so a waiting pool locker is not starved by a stream of working commands.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>

#include "sim/vmrtl/card_state.h"
#include "sim/vmrtl/runtime_env.h"
#include "sim/vmrtl/vmrtl.h"

namespace vmrtl {
namespace {

constexpr int kMaxPools = 32;

// busy holds the flock descriptor of each card this pool has taken, or -1 when it holds none.
// lockFd and lockCards hold the descriptors of a pool lock while locked is true.
struct Pool {
    bool used = false;
    uint32_t id = 0;
    int cards = 0;
    std::string dir;
    std::mutex mu;              // guards busy, rotate and the lock fields
    int busy[kMaxCards] = {-1, -1, -1, -1, -1};
    unsigned rotate = 0;        // where the next idle search starts, to spread the work
    std::timed_mutex lockMu;    // one pool locker per process at a time
    bool locked = false;
    int lockFd = -1;
    int lockCards[kMaxCards] = {-1, -1, -1, -1, -1};
};

// g_pools_mu guards the used, id and dir fields of every slot as well as g_generation.
std::mutex g_pools_mu;
Pool g_pools[kMaxPools];
uint32_t g_generation = 0;

// The low byte of an id is its slot plus one and the upper 24 bits are a generation, so a stale id
// no longer matches once its slot is reused. Id 0 gives slot 0xFFFFFFFF, which fails the range
// test.
Pool* FindPool(uint32_t id) {
    std::lock_guard<std::mutex> lock(g_pools_mu);
    uint32_t slot = (id & 0xFF) - 1;
    if (slot >= kMaxPools || !g_pools[slot].used || g_pools[slot].id != id) return nullptr;
    return &g_pools[slot];
}

std::string BusyPath(const Pool& p, int card) { return CardFile(p.dir, card, ".busy"); }

void CloseFd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Releases what a pool lock holds (caller holds p->mu).
void ReleaseLock(Pool* p) {
    // Closing a descriptor drops its flock, so this frees every card and pool.lck for other takers
    // and lockers.
    for (int& fd : p->lockCards) CloseFd(&fd);
    CloseFd(&p->lockFd);
    p->locked = false;
}

}  // namespace
}  // namespace vmrtl

using namespace vmrtl;

extern "C" {

// Returns 0 when cards is outside 1..kMaxCards, the state directory is unavailable or all 32 slots
// are used. For example, the first pool, in slot 0 with generation 1, gets id 0x101.
VMRTL_EXPORT uint32_t VMRTL_PoolCreate(int cards) {
    if (cards < 1 || cards > kMaxCards) return 0;
    std::string dir = StateDir();
    if (dir.empty()) return 0;
    std::lock_guard<std::mutex> lock(g_pools_mu);
    for (int i = 0; i < kMaxPools; ++i) {
        Pool& p = g_pools[i];
        if (p.used) continue;
        // The generation wraps within 24 bits, so shifting it left by 8 never reaches the slot
        // byte.
        g_generation = (g_generation + 1) & 0xFFFFFF;
        p.used = true;
        p.id = (g_generation << 8) | static_cast<uint32_t>(i + 1);
        p.cards = cards;
        p.dir = dir;
        p.rotate = 0;
        return p.id;
    }
    return 0;
}

// Polls until a card is taken or wait seconds have passed, sleeping 500, 1000, 2000 and 4000 µs
// and then 8000 µs per round. Returns the card number or -1.
VMRTL_EXPORT int VMRTL_PoolTakeIdle(uint32_t pool, uint32_t wait) {
    Pool* p = FindPool(pool);
    if (!p) return -1;
    struct timespec deadline = DeadlineIn(wait);
    long delay_us = 500;
    for (;;) {
        int gate = OpenLockFile(p->dir + "/pool.lck");
        // Takers hold the shared lock only while searching. This lets a pool locker win pool.lck
        // exclusively between searches, and from then on every new search fails here until the
        // pool is unlocked.
        if (gate >= 0 && flock(gate, LOCK_SH | LOCK_NB) == 0) {
            unsigned start;
            {
                std::lock_guard<std::mutex> lock(p->mu);
                start = p->rotate;
            }
            // The search starts at rotate. With 3 cards and rotate 2, the order is 2, 0, 1.
            for (int k = 0; k < p->cards; ++k) {
                int card = static_cast<int>((start + k) % p->cards);
                int fd = OpenLockFile(BusyPath(*p, card));
                if (fd < 0) continue;
                // flock locks belong to each open, so a card already held by another pool, thread
                // or process fails this try-lock and is skipped.
                if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                    close(fd);
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lock(p->mu);
                    // The descriptor stays open while the card is held. PoolGiveBack closes it,
                    // which frees the card.
                    p->busy[card] = fd;
                    p->rotate = static_cast<unsigned>(card + 1);
                }
                close(gate);
                Trace(p->dir, "take %d", card);
                return card;
            }
        }
        if (gate >= 0) close(gate);
        if (Passed(deadline)) break;
        usleep(static_cast<useconds_t>(delay_us));
        if (delay_us < 5000) delay_us *= 2;
    }
    Trace(p->dir, "take none");
    return -1;
}

// Fails when the card number is out of range or this pool does not hold that card.
VMRTL_EXPORT int VMRTL_PoolGiveBack(uint32_t pool, int card_no) {
    Pool* p = FindPool(pool);
    if (!p || card_no < 0 || card_no >= kMaxCards) return VMRTL_ERR_POOL;
    std::lock_guard<std::mutex> lock(p->mu);
    if (p->busy[card_no] < 0) return VMRTL_ERR_POOL;
    CloseFd(&p->busy[card_no]);
    Trace(p->dir, "give %d", card_no);
    return 0;
}

// Inside a process, lockMu lets only one pool locker in at a time. Across processes, the exclusive
// flock on pool.lck does the same. The busy locks are then taken in card order, so the locker
// waits for each running command to give its card back. On any failure everything taken so far is
// released.
VMRTL_EXPORT int VMRTL_PoolLock(uint32_t pool, uint32_t wait) {
    Pool* p = FindPool(pool);
    if (!p) return VMRTL_ERR_POOL;
    struct timespec deadline = DeadlineIn(wait);
    // The deadline is computed before this wait, so the flock waits that follow share what remains
    // of the same wait seconds.
    if (!p->lockMu.try_lock_for(std::chrono::seconds(wait))) {
        Trace(p->dir, "lock fail");
        return VMRTL_ERR_POOL;
    }
    int lock_fd = OpenLockFile(p->dir + "/pool.lck");
    int cards[kMaxCards] = {-1, -1, -1, -1, -1};
    bool ok = lock_fd >= 0 && LockUntil(lock_fd, LOCK_EX, deadline);
    // The loop stops at the first card whose lock cannot be had before the deadline.
    for (int c = 0; ok && c < p->cards; ++c) {
        cards[c] = OpenLockFile(BusyPath(*p, c));
        ok = cards[c] >= 0 && LockUntil(cards[c], LOCK_EX, deadline);
    }
    if (!ok) {
        for (int& fd : cards) CloseFd(&fd);
        CloseFd(&lock_fd);
        p->lockMu.unlock();
        Trace(p->dir, "lock fail");
        return VMRTL_ERR_POOL;
    }
    std::lock_guard<std::mutex> lock(p->mu);
    p->lockFd = lock_fd;
    for (int c = 0; c < kMaxCards; ++c) p->lockCards[c] = cards[c];
    p->locked = true;
    Trace(p->dir, "lock ok");
    return 0;
}

VMRTL_EXPORT int VMRTL_PoolUnlock(uint32_t pool) {
    Pool* p = FindPool(pool);
    if (!p) return VMRTL_ERR_POOL;
    {
        std::lock_guard<std::mutex> lock(p->mu);
        // Fails when no pool lock is held.
        if (!p->locked) return VMRTL_ERR_POOL;
        ReleaseLock(p);
    }
    p->lockMu.unlock();
    Trace(p->dir, "unlock");
    return 0;
}

// Releases any pool lock and every card this pool still holds, then frees the slot so its id stops
// matching.
VMRTL_EXPORT int VMRTL_PoolDestroy(uint32_t pool) {
    Pool* p = FindPool(pool);
    if (!p) return VMRTL_ERR_POOL;
    bool was_locked;
    {
        std::lock_guard<std::mutex> lock(p->mu);
        was_locked = p->locked;
        if (was_locked) ReleaseLock(p);
        for (int& fd : p->busy) CloseFd(&fd);
    }
    if (was_locked) p->lockMu.unlock();
    std::lock_guard<std::mutex> lock(g_pools_mu);
    p->used = false;
    p->id = 0;
    p->dir.clear();
    return 0;
}

}  // extern "C"
