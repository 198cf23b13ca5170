// Connections that have not yet proved who they are wait here, all served by
// the one thread that runs the loop, until the bytes of their login (or token)
// are in: a pending login costs a socket and a small record, never a thread.
// Only a connection whose stage is complete is handed to a thread of its own.
//
// Each connection belongs to a pool of bounded size. When a pool is full, a new
// connection takes the place of the one that has waited longest there: a peer
// that holds connections open without logging in can delay a real user by no
// more than the moment the user takes to log in, and can never hold a pool.
// A bound per peer address keeps one address from filling a pool alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/net.h"

namespace tarn {

// Why a pending connection went without completing its stage.
enum class PendingDrop { kTimeout, kClosed, kBadBytes, kEvicted, kStopping };

// What follows a stage.
struct PendingNext {
    enum Kind { kDone, kWait, kLinger } kind = kDone;
    int ms = 0;
    // The work took the socket on (to a thread of its own) or closed it itself.
    static PendingNext Done() { return {kDone, 0}; }
    // Call Resume after `ms`; the connection keeps its place meanwhile.
    static PendingNext Wait(int ms) { return {kWait, ms}; }
    // Keep the socket `ms` without reading, then close it (0: close now).
    static PendingNext Linger(int ms) { return {kLinger, ms}; }
};

// The stage of one pending connection, given by the owner of its port.
class PendingWork {
  public:
    virtual ~PendingWork() = default;
    // The connection was taken in (a challenge may go out now). false: it is
    // closed at once.
    virtual bool Begin(int fd) = 0;
    // `k` more bytes arrived (for the traffic counters).
    virtual void Received(size_t k) { (void)k; }
    // Bytes still missing after the `n` received so far: > 0 read on, 0 the
    // stage is complete, < 0 the bytes are refused (the connection is closed).
    virtual int Missing(const unsigned char* data, size_t n) = 0;
    // The stage's bytes are complete; the socket no longer signals the loop.
    virtual PendingNext Complete(int fd, const unsigned char* data, size_t n) = 0;
    // A wait that Complete or Resume asked for has ended.
    virtual PendingNext Resume(int fd) = 0;
    // The connection leaves before its stage completed or its wait ended; the
    // loop closes the socket after this call.
    virtual void Dropped(PendingDrop why) = 0;
};

// The bounds of one pool, given with each new connection (they may change by
// a reload between two connections).
struct PendingPoolLimits {
    int Capacity;  // connections held at once
    int PerPeer;   // of those, from one peer address
};

class PendingLoop {
  public:
    // One pool per name; pools are numbered in this order, and the names
    // appear in the eviction summary line.
    explicit PendingLoop(std::vector<std::string> pool_names);
    ~PendingLoop();  // every pending connection is dropped (kStopping) and closed
    PendingLoop(const PendingLoop&) = delete;
    PendingLoop& operator=(const PendingLoop&) = delete;

    // false when the loop's readiness set cannot be made.
    bool Open();
    // A descriptor its owner serves itself (a listener, a stop or reload event):
    // Wait reports its tag (>= 0) while it is readable.
    bool Watch(int fd, int tag);
    // Stops (false) or resumes (true) reporting the owner's descriptor `tag`,
    // e.g. a listener while the process is short of descriptors.
    void SetWatched(int tag, bool on);

    // Waits at most `timeout_ms` (-1: no bound of the caller's) for one of the
    // owner's descriptors, serving pending connections, their waits and their
    // deadlines meanwhile. `ready` gets the tags of the readable descriptors.
    void Wait(int timeout_ms, std::vector<int>* ready);

    // Takes the connection `fd` from `peer` into `pool`, to complete its stage
    // within `timeout_ms`. Returns 1 when it was taken (the loop owns fd and
    // work from now on; a full pool gave up its longest waiter for it), 0 when
    // the peer already holds PerPeer connections in the pool (why[128] names the
    // bound; fd is still the caller's), -1 when its stage could not begin (fd
    // closed).
    int Add(int fd, int pool, const char* peer, std::unique_ptr<PendingWork> work, int timeout_ms,
            const PendingPoolLimits& limits, char* why);

    // Connections held in `pool` now, and in all pools.
    int Count(int pool) const;
    int Total() const { return total_; }
    // Connections that gave up their place to a newer one, in all, per pool.
    int64_t Evicted(int pool) const;

    // Drops every pending connection (kStopping) and closes it.
    void DropAll();

  private:
    enum State { kReading, kWaiting, kLingering };
    struct Item {
        int Fd = -1;
        int Tag = -1;  // >= 0: the owner's descriptor
    };
    struct Entry : Item {
        int Pool = 0;
        State St = kReading;
        int Need = 0;  // bytes asked for by the next read
        std::string Peer;
        std::string Buf;
        std::unique_ptr<PendingWork> Work;
        std::list<Entry*>::iterator InPool;
        std::multimap<int64_t, Entry*>::iterator Deadline;
        bool HasDeadline = false;
    };
    struct Pool {
        std::string Name;
        std::list<Entry*> Fifo;  // oldest first
        std::unordered_map<std::string, int> PerPeer;
        int64_t Evicted = 0;
        int EvictedUnlogged = 0;  // since the last summary line
    };

    void Serve(Entry* e);
    void Follow(Entry* e, PendingNext next);
    void Expire(int64_t now);
    void SetDeadline(Entry* e, int64_t at);
    // Takes the entry out of every index and frees it; closes its socket unless
    // `keep_fd` (the work took it on).
    void Remove(Entry* e, bool keep_fd);
    void Drop(Entry* e, PendingDrop why);
    void Evict(Pool* p);
    void SummarizeEvictions(int64_t now);

    ReadySet ready_;
    bool open_ = false;
    std::vector<Pool> pools_;
    std::vector<std::unique_ptr<Item>> watched_;
    std::multimap<int64_t, Entry*> deadlines_;
    int total_ = 0;
    int64_t summary_at_ = 0;  // the next eviction summary line is due then (0: none pending)
};

}  // namespace tarn
