// Test support: a raw client of the gateway's client and manager ports.
#include "tests/support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "tests/support/client_frames.h"
#include "tests/support/net.h"
#include "tests/support/text.h"

namespace tarn::test {

// A login reply is one record of 128 bytes (enciphered 136): anything much
// larger is not one, and is not waited for.
constexpr uint32_t kMaxLoginReply = 4096;

RawClient::RawClient(int port) {
    // The socket stays open when the connection is refused, so that reads on it
    // end at once.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // connected_ is false both when socket() failed, leaving fd_ at -1, and when connect() was
    // refused; only the refused case leaves a descriptor for the destructor to close.
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Logout sets fd_ to -1 after closing, so a client that has logged out is not closed a second time
// here.
RawClient::~RawClient() {
    if (fd_ >= 0) close(fd_);
}

// The result can be shorter than n, so callers compare its size with n, as Login and Receive do,
// to tell a whole read from a short one.
std::string RawClient::Read(size_t n, int seconds) {
    return ReadN(fd_, n, seconds);
}

bool RawClient::Write(const std::string& bytes) {
    return SendAll(fd_, bytes);
}

std::string RawClient::Login(const std::string& user, const std::string& password,
                             const std::string& type, const std::string& extra, int seconds) {
    user_ = user;
    // The old SessionId is cleared first, so a failed login leaves session_id() empty rather than
    // holding the previous session's.
    session_id_.clear();
    challenge_ = Read(16, seconds);
    if (challenge_.size() != 16) return "";
    const std::string digest = PasswordDigest(password),
                      response = LoginResponse(digest, challenge_);
    // The body holds the 2-byte type, the user padded to 8, the response and `extra` padded to 86,
    // and the header declares 128 bytes. That is 96 fixed bytes, so a 32-byte response fills it
    // exactly.
    if (!Write(FrameHeader(128, '0', 128) + type + Pad(user, 8) + response + Pad(extra, 86)))
        return "";
    // The key is derived before the reply is read, because the reply is deciphered with it.
    key_ = SessionKey(response, user, challenge_, digest);
    std::string head = Read(kFrameHeadLen, seconds);
    if (head.size() != kFrameHeadLen) return "";
    const FrameHead h = ParseFrameHeader(head);
    if (h.body_len > kMaxLoginReply) return "";
    std::string wire = Read(h.body_len, seconds), reply;
    if (wire.size() != h.body_len || !ChannelDecrypt(wire, h.plain_len, key_, &reply)) return "";
    // Type (2), flag (1), fields of 8, 8, 8 and 6, then the SessionId (8).
    if (reply.size() >= 41 && reply[2] == 'S') session_id_ = reply.substr(33, 8);
    return reply;
}

bool RawClient::LoginAccepted(const std::string& user, const std::string& password,
                              const std::string& extra, int seconds) {
    const std::string reply = Login(user, password, "E0", extra, seconds);
    // The reply's first three bytes must be type E1 and flag S. The size check matches the one
    // that set session_id_.
    return reply.size() >= 41 && reply.compare(0, 3, "E1S") == 0;
}

void RawClient::Logout() {
    // The body is E2 padded to 126 spaces, 128 bytes in all. The read of up to 1 MiB only drains
    // the connection until the gateway closes it or 10 s pass, and what it reads is discarded.
    Send("E2" + std::string(126, ' '));
    Read(1 << 20, 10);
    close(fd_);
    fd_ = -1;
    connected_ = false;
}

bool RawClient::Send(const std::string& body) {
    return Write(EncryptedFrame(body, key_));
}

std::string RawClient::Receive(int seconds) {
    std::string head = Read(kFrameHeadLen, seconds);
    if (head.size() != kFrameHeadLen) return "";
    const FrameHead h = ParseFrameHeader(head);
    // last_flag_ is set as soon as the header parses, so it reflects this frame even when the body
    // then comes short or fails to decipher.
    last_flag_ = h.flag;
    std::string wire = Read(h.body_len, seconds), plain;
    if (wire.size() != h.body_len || !ChannelDecrypt(wire, h.plain_len, key_, &plain)) return "";
    return plain;
}

// The user and SessionId come from the last Login; together with the session key and the given
// local end, they make up the token.
std::string RawClient::HallToken(int port, const std::string& addr) const {
    return test::HallToken(user_, session_id_, addr, std::to_string(port), key_);
}

}  // namespace tarn::test
