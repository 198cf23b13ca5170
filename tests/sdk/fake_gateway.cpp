// Test peer: the gateway's client side built from the protocol tables with OpenSSL.
#include "tests/sdk/fake_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace fake {

const Layout kReqHead = {{"TransId", 16},     {"ClientTransId", 10}, {"ServiceDomain", 16},
                         {"ServiceName", 16}, {"ServiceType", 2},    {"UserId", 8},
                         {"OperatorId", 8},   {"DataSize", 9},       {"SigFlag", 1},
                         {"Note", 40}};
const Layout kRepHead = {{"TransId", 16},     {"ClientTransId", 10}, {"ServiceDomain", 16},
                         {"ServiceName", 16}, {"ServiceType", 2},    {"RETCODE", 4},
                         {"DataSize", 9},     {"SigFlag", 1},        {"Note1", 52}};
const Layout kLoginRecord = {{"UserName", 8}, {"Response", 32}, {"Extra", 86}};
const Layout kLoginReply = {{"Flag", 1}, {"F2", 8}, {"F3", 8},   {"F4", 8},   {"F5", 6},
                            {"F6", 8},   {"F7", 8}, {"Kind", 1}, {"Text", 78}};
const Layout kOnlineRecord = {{"User", 8},  {"LoginTime", 14}, {"LastRequest", 14},
                              {"Peer", 20}, {"Port", 5},       {"SessionId", 9}};

Record Split(const Layout& layout, const std::string& wire) {
    Record r;
    size_t off = 0;
    for (const auto& [name, w] : layout) {
        r[name] = off + w <= wire.size() ? wire.substr(off, w) : std::string();
        off += w;
    }
    return r;
}

std::string Pad(const std::string& s, size_t width) {
    std::string o = s.substr(0, width);
    o.append(width - o.size(), ' ');
    return o;
}

std::string Join(const Layout& layout, const Record& rec) {
    std::string o;
    for (const auto& [name, w] : layout) {
        auto it = rec.find(name);
        o += Pad(it == rec.end() ? std::string() : it->second, w);
    }
    return o;
}

std::string TrimRight(const std::string& s) {
    size_t n = s.find_last_not_of(' ');
    return n == std::string::npos ? std::string() : s.substr(0, n + 1);
}

std::string Md5Raw(const std::string& data) {
    unsigned char d[16];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(d), 16);
}

std::string Md5Hex(const std::string& data) {
    std::string raw = Md5Raw(data), hex;
    char b[3];
    for (unsigned char c : raw) {
        snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    return hex;
}

namespace {

bool Des(bool enc, const std::string& in, const std::string& key, std::string* out) {
    unsigned char iv[8] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string buf(in.size() + 16, '\0');
    int n1 = 0, n2 = 0;
    bool ok =
        EVP_CipherInit_ex(ctx, EVP_des_ede_cbc(), nullptr,
                          reinterpret_cast<const unsigned char*>(key.data()), iv, enc) == 1 &&
        EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(buf.data()), &n1,
                         reinterpret_cast<const unsigned char*>(in.data()), int(in.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(buf.data()) + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (ok) *out = buf.substr(0, size_t(n1 + n2));
    return ok;
}

std::string Be32(uint32_t v) {
    uint32_t n = htonl(v);
    return std::string(reinterpret_cast<char*>(&n), 4);
}

uint32_t GetBe32(const std::string& s, size_t off) {
    uint32_t n;
    memcpy(&n, s.data() + off, 4);
    return ntohl(n);
}

}  // namespace

std::string ChannelEncrypt(const std::string& plain, const std::string& key16) {
    std::string out, piece;
    size_t off = 0;
    do {
        size_t n = std::min<size_t>(16384, plain.size() - off);
        Des(true, plain.substr(off, n), key16, &piece);
        out += piece;
        off += n;
    } while (off < plain.size());
    return out;
}

bool ChannelDecrypt(const std::string& cipher, size_t plain_len, const std::string& key16,
                    std::string* plain) {
    plain->clear();
    size_t off = 0;
    std::string piece;
    do {
        size_t n = plain_len - plain->size() > 16384 ? 16392 : cipher.size() - off;
        if (off + n > cipher.size() || !Des(false, cipher.substr(off, n), key16, &piece))
            return false;
        *plain += piece;
        off += n;
    } while (plain->size() < plain_len);
    return plain->size() == plain_len && off == cipher.size();
}

bool Peer::SendAll(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t r = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (r <= 0) return false;
        off += size_t(r);
    }
    return true;
}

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
    std::string wire = plain ? body : ChannelEncrypt(body, key_);
    return SendAll(Be32(uint32_t(wire.size())) + flag + Be32(uint32_t(body.size())) + "        " +
                   wire);
}

bool Peer::ReadBody(std::string* body, int timeout_ms) {
    std::string head, wire;
    if (!RecvAll(17, &head, timeout_ms)) return false;
    const uint32_t body_len = GetBe32(head, 0), plain_len = GetBe32(head, 5);
    if (body_len > (64u << 20) || !RecvAll(body_len, &wire, timeout_ms)) return false;
    return ChannelDecrypt(wire, plain_len, key_, body);
}

bool Peer::SendChallenge(const std::string& fixed) {
    if (fixed.size() == 16) {
        challenge_ = fixed;
    } else {
        unsigned char r[8];
        RAND_bytes(r, sizeof r);
        char hex[17];
        for (int i = 0; i < 8; ++i) snprintf(hex + 2 * i, 3, "%02x", r[i]);
        challenge_.assign(hex, 16);
    }
    return SendAll(challenge_);
}

bool Peer::ReadLogin(std::string* type, Record* rec) {
    std::string head, body;
    if (!RecvAll(17, &head)) return false;
    const uint32_t len = GetBe32(head, 0);
    if (len != 128 || GetBe32(head, 5) != 128 || !RecvAll(len, &body)) return false;
    *type = body.substr(0, 2);
    *rec = Split(kLoginRecord, body.substr(2));
    return true;
}

bool Peer::CheckAndDeriveKey(const Record& rec, const std::string& password) {
    const std::string digest = Md5Hex(Pad(password, 8));
    if (rec.at("Response") != Md5Hex(digest + challenge_)) return false;
    key_ = Md5Raw(rec.at("Response") + rec.at("UserName") + challenge_ + digest);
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
    Join();
    if (listen_fd_ >= 0) close(listen_fd_);
}

}  // namespace fake
