// Test peer: a small stand-in for the gateway's client side, written from the
// protocol's own tables (records here; frame header, login arithmetic and the
// channel cipher with OpenSSL from tests/support/client_frames.h) without any of
// the library's code, so that it catches the library's mistakes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fake {

// A record layout: field names and widths on the wire.
using Layout = std::vector<std::pair<const char*, size_t>>;
extern const Layout kReqHead, kRepHead, kLoginRecord, kLoginReply, kOnlineRecord;
using Record = std::map<std::string, std::string>;

// Cuts wire bytes into the named fields (raw, trailing spaces kept).
Record Split(const Layout& layout, const std::string& wire);
// Joins fields into wire bytes: each value cut or space-padded to its width.
std::string Join(const Layout& layout, const Record& rec);

// One accepted connection.
class Peer {
  public:
    explicit Peer(int fd) : fd_(fd) {}
    int fd() const { return fd_; }

    bool SendAll(const std::string& bytes);
    // Reads exactly n bytes within timeout_ms per wait; false on close or time-out.
    bool RecvAll(size_t n, std::string* out, int timeout_ms = 10000);

    // Sends a frame: header {BodyLen, Flag, PlainLen, 8 spaces} and the body,
    // channel-encrypted with the session key unless `plain`.
    bool SendBody(const std::string& body, bool plain = false, char flag = '0');
    // Reads a frame and decrypts it with the session key. Returns false on close,
    // time-out or a body that does not decrypt.
    bool ReadBody(std::string* body, int timeout_ms = 10000);

    // Sends a 16-byte challenge (random unless given).
    bool SendChallenge(const std::string& fixed = "");
    // Reads the login frame: "type", and the LoginRecord fields.
    bool ReadLogin(std::string* type, Record* rec);
    // True when the login's response proves `password`; then the session key is set.
    bool CheckAndDeriveKey(const Record& rec, const std::string& password);
    // The whole login of an accepted user: challenge, login, check, reply 'S'
    // ("E9" for "E8", else "E1") with SessionId "12345678". False when any step fails.
    bool Login(const std::string& password, char kind = 0, Record* login = nullptr,
               std::string* type = nullptr);

    const std::string& key() const { return key_; }
    const std::string& challenge() const { return challenge_; }

  private:
    int fd_;
    std::string key_, challenge_;
};

// A loopback listener that serves one connection with `script` on its own thread.
class FakeGateway {
  public:
    explicit FakeGateway(std::function<void(Peer&)> script);
    ~FakeGateway();
    int port() const { return port_; }
    // Waits for the script to end.
    void Join();

  private:
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace fake
