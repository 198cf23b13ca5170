// End-to-end test support: hostile connections against a gateway's ports, each
// idle, stopped after half a frame header, or trickling one byte at a time;
// held by a thread of their own, and kept up if asked by making again each
// connection the gateway closes or refuses.
#pragma once

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client_frames.h"
#include "tests/support/net.h"

namespace tarn::e2e {

// A plain frame header announcing a body of `body` bytes.
inline std::string Header(uint32_t body) {
    return test::FrameHeader(body, '0', body);
}

// A flood needs descriptors of its own: the test process takes up to its hard
// limit (the gateway it starts inherits it).
inline void UseAllDescriptors() {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
}

class Flood {
  public:
    enum Manner { kIdle, kHalfHeader, kTrickle };
    ~Flood() { Close(); }
    // `per_port` connections from the loopback address `from` to each port,
    // their manners in turn (idle, half a header, trickle).
    void Open(const char* from, const std::vector<int>& ports, int per_port) {
        for (int port : ports)
            for (int i = 0; i < per_port; ++i)
                conns_.push_back(
                    {test::ConnectFrom(from, port, true), port, from, Manner(i % 3), false});
    }
    // Sends what each manner sends now; a trickle sends one byte when `trickle` is set.
    void Tick(bool trickle = true) {
        static const std::string half = Header(128).substr(0, 8);
        for (Conn& c : conns_) {
            if (c.fd < 0) continue;
            if (c.manner == kHalfHeader && !c.done)
                c.done = send(c.fd, half.data(), half.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                         ssize_t(half.size());
            if (c.manner == kTrickle && trickle) send(c.fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
    // Makes again every connection the gateway has closed or refused (what it
    // sent is read and dropped).
    void KeepUp() {
        for (Conn& c : conns_) {
            if (c.fd >= 0 && !Closed(c.fd)) continue;
            if (c.fd >= 0) close(c.fd);
            c.fd = test::ConnectFrom(c.from.c_str(), c.port, true);
            c.done = false;
            ++reconnects_;
        }
    }
    // Ticks once a second on a thread of its own until Close, at most
    // `seconds`: trickles send a byte every `trickle_every` seconds, and with
    // `keep_up` what the gateway closed is made again.
    void Hold(int seconds, bool keep_up = false, int trickle_every = 1) {
        thread_ = std::thread([this, seconds, keep_up, trickle_every] {
            for (int i = 0; i < seconds * 10 && !stop_; ++i) {
                if (i % 10 == 0) {
                    if (keep_up) KeepUp();
                    Tick(i / 10 % trickle_every == 0);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    void Close() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (Conn& c : conns_)
            if (c.fd >= 0) close(c.fd);
        conns_.clear();
    }
    // Connections open (before Hold).
    size_t size() const {
        size_t n = 0;
        for (const Conn& c : conns_) n += c.fd >= 0;
        return n;
    }
    // Connections made again so far.
    long reconnects() const { return reconnects_.load(); }

  private:
    struct Conn {
        int fd;
        int port;
        std::string from;
        Manner manner;
        bool done;
    };
    // True when the peer has closed or refused the connection.
    static bool Closed(int fd) {
        char buf[512];
        for (int i = 0; i < 64; ++i) {
            const ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0) continue;
            return r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
        return false;
    }

    std::vector<Conn> conns_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<long> reconnects_{0};
};

}  // namespace tarn::e2e
