// Sockets and readiness for the gateway's event loop: one interface, the
// operating system's calls behind it (epoll and POSIX sockets here).
#pragma once

#include <cstddef>

namespace tarn {

// Reads what the socket holds without waiting: > 0 bytes read, 0 the peer
// closed, -1 nothing there for now, -2 the read failed.
long RecvNow(int fd, void* buf, size_t n);
// Sends without waiting (and without a broken-pipe signal): bytes sent, or -1.
long SendNow(int fd, const void* buf, size_t n);
// Closes a socket.
void CloseSocket(int fd);
// Puts a socket into blocking (true) or non-blocking (false) mode.
void SetBlocking(int fd, bool blocking);

// A set of sockets watched for readability; each carries a tag handed back by
// Wait. Not thread-safe: one owner thread.
class ReadySet {
  public:
    ReadySet() = default;
    ~ReadySet();
    ReadySet(const ReadySet&) = delete;
    ReadySet& operator=(const ReadySet&) = delete;

    bool Open();  // false when the set cannot be made
    // Watches `fd` (readable, or nothing while `on` is false) under `tag`.
    bool Add(int fd, void* tag, bool on = true);
    void Watch(int fd, void* tag, bool on);
    // Forgets `fd` (before it is closed or handed to another thread).
    void Remove(int fd);
    // Waits at most timeout_ms (-1: no bound) and fills tags[max] with those
    // of the sockets that are readable, closed or failed. Returns their number
    // (0 on time-out or interruption).
    int Wait(void** tags, int max, int timeout_ms);

  private:
    int fd_ = -1;
};

}  // namespace tarn
