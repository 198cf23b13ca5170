// Shared pieces of the fuzz targets: a private work folder with the environment
// pointed at it, peers that feed a decoder over a socket, a TLS link whose far
// end replays bytes, a small reader of the fuzzer's input, and frame buffers
// filled from and read back into plain bytes.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "gateway/proto/fzxy_buf.h"

namespace tarn::fuzz {

// Once per process: creates "/tmp/tarn-fuzz-<pid>-XXXXXX" (removed at exit, or
// by a later process when this one crashed), points
// TARN_ROOT and TARN_REGISTRY there, sends frame files there, silences the gate
// log and ignores SIGPIPE. Returns the folder, '/'-terminated.
const std::string& Workdir();

// Writes `data` to Workdir() + name (parents created). Returns the full path.
std::string WriteWorkFile(const std::string& name, const std::string& data);
// Removes Workdir() + name and everything below it.
void RemoveWorkPath(const std::string& name);

// Sizes the buffer to n bytes and copies `bytes` in; false when either fails.
bool FillBuf(FzxyBuf& f, const void* bytes, size_t n);
// The buffer's bytes (aborts when they cannot be read back).
std::string BufContents(FzxyBuf& f);

// Reads the fuzzer's input front to back; reads past the end give zeros.
class Input {
public:
    Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
    uint8_t Byte() { return at_ < n_ ? p_[at_++] : 0; }
    std::string Take(size_t count);
    std::string Rest() { return Take(n_ - at_); }
    size_t Left() const { return n_ - at_; }

private:
    const uint8_t* p_;
    size_t n_;
    size_t at_ = 0;
};

// The far end of a socket pair, played by a thread: it waits for `wait_for`
// bytes from the near end (e.g. a login challenge), asks `prepare` for the bytes
// to send (default: `data` as given), sends them, closes its writing side and
// then discards whatever the near end sends until the near end is closed.
class StreamPeer {
public:
    using Prepare = std::function<std::string(const std::string& received)>;
    explicit StreamPeer(std::string data, size_t wait_for = 0, Prepare prepare = nullptr);
    ~StreamPeer();
    StreamPeer(const StreamPeer&) = delete;
    StreamPeer& operator=(const StreamPeer&) = delete;

    // The near end, handed to the code under test (blocking, closed by the destructor).
    int fd() const { return near_; }

private:
    void Run(std::string data, size_t wait_for, Prepare prepare);
    int near_ = -1, far_ = -1;
    std::thread thread_;
};

// A TCP peer on 127.0.0.1 (a listener made once per process): a thread takes
// the next connection, sends `data`, closes its writing side and discards what
// arrives until the other side closes (a proxy or server seen from the gateway).
class TcpPeer {
public:
    explicit TcpPeer(std::string data);
    ~TcpPeer();
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    int port() const;

private:
    void Run(std::string data);
    std::thread thread_;
};

// Key material made once per process: an RSA-1024 key with a certificate for
// the server ("HALVOR") and one for the gateway (CN "GATE0001").
struct Pki {
    EVP_PKEY* server_key;
    X509* server_cert;
    EVP_PKEY* gate_key;
    X509* gate_cert;
    SSL_CTX* client_ctx;  // the gateway's side: its own certificate loaded
    SSL_CTX* server_ctx;
};
const Pki& SharedPki();

// A TLS link over a socket pair: the client end (the gateway's server link) is
// handed to the code under test; the server end, after the handshake, sends
// `server_bytes`, a close_notify and closes its writing side, then discards
// what the gateway sends. The link never waits on a peer that has gone quiet:
// every read past the replayed bytes ends at once.
class TlsLink {
public:
    explicit TlsLink(std::string server_bytes);
    ~TlsLink();
    TlsLink(const TlsLink&) = delete;
    TlsLink& operator=(const TlsLink&) = delete;

    bool ok() const { return ok_; }
    SSL* client() const { return client_; }
    int client_fd() const { return fds_[0]; }
    // The code under test may replace the client SSL object (a session reset);
    // the link then frees the new one.
    void set_client(SSL* ssl) { client_ = ssl; }

private:
    void Serve(std::string bytes);
    int fds_[2] = {-1, -1};
    SSL* client_ = nullptr;
    SSL* server_ = nullptr;
    bool ok_ = false;
    std::thread thread_;
};

}  // namespace tarn::fuzz
