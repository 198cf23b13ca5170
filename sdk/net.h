// Client library: TCP connection and bounded reads and writes (every wait has a
// time-out). Internal to the library.
#pragma once

#include <cstddef>
#include <string>

namespace tarn::sdk {

// Connects to host:port (name or address, IPv4 or IPv6) within timeout_ms.
// Returns a non-blocking socket, or -1 with the reason in *err.
int TcpConnect(const std::string& host, int port, int timeout_ms, std::string* err);

// Reads exactly n bytes. The wait for the first byte is bounded by first_wait_ms,
// each later wait by wait_ms. Returns 1; 0 when the peer closed the connection
// before the first byte; -2 when the first byte did not come in time (nothing
// was read, the stream is intact); -1 on an error, a later time-out or a close
// part-way (reason in *err).
int ReadFull(int fd, void* buf, size_t n, int first_wait_ms, int wait_ms, std::string* err);

// Writes n bytes; each wait for the peer to take bytes is bounded by wait_ms.
// Returns 1 or -1 (reason in *err).
int WriteFull(int fd, const void* buf, size_t n, int wait_ms, std::string* err);

}  // namespace tarn::sdk
