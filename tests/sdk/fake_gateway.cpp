// Test peer: the gateway's client side built from the protocol tables, with the shared
// frames and channel cipher of the test support.
#include "tests/sdk/fake_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/client_frames.h"
#include "tests/support/net.h"
#include "tests/support/text.h"

namespace fake {

using tarn::test::kFrameHeadLen;
using tarn::test::ParseFrameHeader;

// The widths add up to 126, so the two-character type plus this head makes the 128 bytes that
// callers cut off before the data, as in body.substr(2, 126).
const Layout kReqHead = {{"TransId", 16},     {"ClientTransId", 10}, {"ServiceDomain", 16},
                         {"ServiceName", 16}, {"ServiceType", 2},    {"UserId", 8},
                         {"OperatorId", 8},   {"DataSize", 9},       {"SigFlag", 1},
                         {"Note", 40}};
// Also 126 wide (16+10+16+16+2+4+9+1+52), so a reply's data starts at byte 128 of the body, just
// as a request's does.
const Layout kRepHead = {{"TransId", 16},     {"ClientTransId", 10}, {"ServiceDomain", 16},
                         {"ServiceName", 16}, {"ServiceType", 2},    {"RETCODE", 4},
                         {"DataSize", 9},     {"SigFlag", 1},        {"Note1", 52}};
// 8+32+86 = 126; with the two-character type this is the 128-byte login body that ReadLogin
// insists on.
const Layout kLoginRecord = {{"UserName", 8}, {"Response", 32}, {"Extra", 86}};
const Layout kLoginReply = {{"Flag", 1}, {"F2", 8}, {"F3", 8},   {"F4", 8},   {"F5", 6},
                            {"F6", 8},   {"F7", 8}, {"Kind", 1}, {"Text", 78}};
// Each session record is 70 bytes (8+14+14+20+5+9), so three of them make the 210 bytes of a
// listing.
const Layout kOnlineRecord = {{"User", 8},  {"LoginTime", 14}, {"LastRequest", 14},
                              {"Peer", 20}, {"Port", 5},       {"SessionId", 9}};

// Every layout field gets an entry. A field that would run past the end of wire becomes empty, and
// because the offset still advances, so does every later field; a 20-byte wire split by kReqHead
// keeps TransId and leaves ClientTransId onward empty.
Record Split(const Layout& layout, const std::string& wire) {
    Record r;
    size_t off = 0;
    for (const auto& [name, w] : layout) {
        r[name] = off + w <= wire.size() ? wire.substr(off, w) : std::string();
        off += w;
    }
    return r;
}

// A name missing from rec is written as an empty value padded to its width, so the result always
// has the layout's full width.
std::string Join(const Layout& layout, const Record& rec) {
    std::string o;
    for (const auto& [name, w] : layout) {
        auto it = rec.find(name);
        o += tarn::test::Pad(it == rec.end() ? std::string() : it->second, w);
    }
    return o;
}

bool Peer::SendAll(const std::string& bytes) {
    return tarn::test::SendAll(fd_, bytes);
}

// The time-out bounds each poll wait, not the whole read. It also returns false when the peer
// closes (recv returns 0), leaving out only partly filled.
bool Peer::RecvAll(size_t n, std::string* out, int timeout_ms) {
    out->assign(n, '\0');
    size_t got = 0;
    while (got < n) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        ssize_t r = recv(fd_, out->data() + got, n - got, 0);
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

bool Peer::SendBody(const std::string& body, bool plain, char flag) {
    if (!plain) return SendAll(tarn::test::EncryptedFrame(body, key_, flag));
    return SendAll(tarn::test::FrameHeader(uint32_t(body.size()), flag, uint32_t(body.size())) +
                   body);
}

// Lengths above 64 MiB are refused from the header alone, before any buffer is sized; the plain
// length tells the decryption how many bytes are real.
bool Peer::ReadBody(std::string* body, int timeout_ms) {
    std::string head, wire;
    if (!RecvAll(kFrameHeadLen, &head, timeout_ms)) return false;
    const tarn::test::FrameHead h = ParseFrameHeader(head);
    if (h.body_len > (64u << 20) || !RecvAll(h.body_len, &wire, timeout_ms)) return false;
    return tarn::test::ChannelDecrypt(wire, h.plain_len, key_, body);
}

// A given challenge is used only at exactly 16 bytes; otherwise 8 random bytes become 16
// lower-case hex digits. It goes out raw, without a frame header, and is kept for
// CheckAndDeriveKey.
bool Peer::SendChallenge(const std::string& fixed) {
    if (fixed.size() == 16) {
        challenge_ = fixed;
    } else {
        unsigned char r[8];
        RAND_bytes(r, sizeof r);
        char hex[17];
        // Each snprintf writes two digits and a NUL, and the last NUL lands in hex[16], hence the
        // 17-byte buffer.
        for (int i = 0; i < 8; ++i) snprintf(hex + 2 * i, 3, "%02x", r[i]);
        challenge_.assign(hex, 16);
    }
    return SendAll(challenge_);
}

// Read without decryption, because no session key exists until the response has been checked.
bool Peer::ReadLogin(std::string* type, Record* rec) {
    std::string head, body;
    if (!RecvAll(kFrameHeadLen, &head)) return false;
    const tarn::test::FrameHead h = ParseFrameHeader(head);
    if (h.body_len != 128 || h.plain_len != 128 || !RecvAll(h.body_len, &body)) return false;
    *type = body.substr(0, 2);
    *rec = Split(kLoginRecord, body.substr(2));
    return true;
}

// Must follow SendChallenge, since both the expected response and the key use the stored
// challenge; on a mismatch the old key stays.
bool Peer::CheckAndDeriveKey(const Record& rec, const std::string& password) {
    const std::string digest = tarn::test::PasswordDigest(password);
    if (rec.at("Response") != tarn::test::LoginResponse(digest, challenge_)) return false;
    key_ = tarn::test::SessionKey(rec.at("Response"), rec.at("UserName"), challenge_, digest);
    return true;
}

bool Peer::Login(const std::string& password, char kind, Record* login, std::string* type) {
    std::string t;
    Record rec;
    if (!SendChallenge() || !ReadLogin(&t, &rec) || !CheckAndDeriveKey(rec, password)) return false;
    if (login) *login = rec;
    if (type) *type = t;
    Record rep{
        {"Flag", "S"},      {"F2", "SRV5"},     {"F3", "0.1"},      {"F4", "SRV6"},
        {"F5", "SRV7"},     {"F6", "12345678"}, {"F7", "GATE0001"}, {"Kind", std::string(1, kind)},
        {"Text", "welcome"}};
    return SendBody((t == "E8" ? "E9" : "E1") + Join(kLoginReply, rep));
}

// Binding port 0 (a is zeroed) lets the system pick a free port, which getsockname reads back. If
// any step fails, port_ stays 0 and no thread starts, so Join does nothing.
FakeGateway::FakeGateway(std::function<void(Peer&)> script) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listen_fd_, 4) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script] {
        pollfd p{listen_fd_, POLLIN, 0};
        // If no connection arrives within 20 s, the thread ends without running the script.
        if (poll(&p, 1, 20000) <= 0) return;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        Peer peer(fd);
        script(peer);
        close(fd);
    });
}

void FakeGateway::Join() {
    if (thread_.joinable()) thread_.join();
}

FakeGateway::~FakeGateway() {
    // Joined before the listener is closed, because the thread may still be polling and accepting
    // on listen_fd_.
    Join();
    if (listen_fd_ >= 0) close(listen_fd_);
}

}  // namespace fake
