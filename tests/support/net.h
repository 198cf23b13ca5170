// Test support: loopback TCP connections and bounded reads and writes on them.
#pragma once

#include <cstddef>
#include <string>

namespace tarn::test {

// A connection to 127.0.0.1:port (close-on-exec); -1 when it cannot be made.
int ConnectTo(int port);
// A connection to 127.0.0.1:port from the loopback address `from` (e.g.
// "127.0.0.2"); with `nonblocking` the connect may still be in progress.
// -1 when the socket cannot be bound or the connection is refused.
int ConnectFrom(const char* from, int port, bool nonblocking);
// The local port of a connected socket.
int LocalPort(int fd);
// A loopback port that was free a moment ago.
int FreePort();
// A socket listening on 127.0.0.1 at a free port (close-on-exec); -1 on failure.
int ListenLoopback(int backlog = 4);

// Reads up to n bytes, each wait at most `seconds`; fewer when the peer closes,
// an error occurs or a wait runs out.
std::string ReadN(int fd, size_t n, int seconds = 20);
// Writes all of `bytes`; false when the connection refuses part of them.
bool SendAll(int fd, const std::string& bytes);
// True when the peer closes the connection within `seconds` without sending a byte.
bool ClosedWithoutBytes(int fd, int seconds);

}  // namespace tarn::test
