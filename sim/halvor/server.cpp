// Central server simulator: the TLS server link. Logon and logoff, session
// reset, transaction numbers, the server's own services (device report,
// directory version, download and changes, online-hall requests, file
// service) and the scripted responder for business requests, with the
// misbehaviour that the control commands arm.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/fileio.h"
#include "platform/gbk.h"
#include "sim/halvor/records.h"
#include "sim/halvor/sim.h"

namespace halvor {
namespace {

// Once this many numbers are outstanding on one link, DoTransId forgets the oldest one.
constexpr size_t kMaxTransIds = 1024;       // outstanding transaction numbers per link
constexpr size_t kMaxFilePiece = 1u << 20;  // largest piece the file service hands out
// Checked by the listener against count.open; connections beyond it are closed right after accept.
constexpr int kMaxConnections = 2000;

// Keeps device-report lines from different connection threads from interleaving in devices.log.
std::mutex g_device_mu;

// Zero-padded to 9 digits: 42 becomes "000000042". Values above 999999999 come out longer.
std::string Dec9(unsigned long long n) {
    char buf[32];
    snprintf(buf, sizeof buf, "%09llu", n);
    return buf;
}

bool IsRequestType(const std::string& t) {
    return t == "40" || t == "50" || t == "54" || t == "60";
}
// "54" is in both lists. Dispatch tests this list first for service links, so a "54" from a
// service link is taken as a reply.
bool IsServiceReplyType(const std::string& t) {
    return t == "41" || t == "52" || t == "54" || t == "61";
}

// 40→41, 50→52, 54→56, and every other type, 60 included, →61.
std::string ReplyType(const std::string& t) {
    if (t == "40") return "41";
    if (t == "50") return "52";
    if (t == "54") return "56";
    return "61";
}

// Points into the loaded config for the first gateway whose code matches under CodeEquals; null
// when there is none.
const std::string* GatewayPassword(const std::string& code) {
    for (const auto& g : State().cfg.gateways)
        if (CodeEquals(g.first, code)) return &g.second;
    return nullptr;
}

std::string DateText() {
    return NowText().substr(0, 8);
}

// The first call seeds the counter at random in 10000000..89999999. Later ids count up from there,
// printed as 8 digits modulo 10^8, so 99999999 is followed by 00000000. s.mu serialises all
// connection threads.
std::string NewSessionId() {
    SimState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.next_session == 0) {
        unsigned r = 0;
        RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
        s.next_session = 10000000 + r % 80000000;
    }
    char buf[16];
    snprintf(buf, sizeof buf, "%08llu", (unsigned long long)(s.next_session++ % 100000000));
    return buf;
}

// Today's 8-digit date followed by an 8-digit counter, 16 characters in all. The counter is shared
// by all links and does not restart when the date changes.
std::string NewTransId() {
    SimState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    char buf[32];
    snprintf(buf, sizeof buf, "%s%08llu", DateText().c_str(),
             (unsigned long long)(++s.next_transid % 100000000));
    return buf;
}

// Big-endian read of 4 bytes at `off`; the caller must make sure off + 4 bytes exist.
uint32_t GetBe32(const std::string& s, size_t off) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data()) + off;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

std::string Be32(uint32_t v) {
    std::string out(4, '\0');
    out[0] = char(v >> 24);
    out[1] = char(v >> 16);
    out[2] = char(v >> 8);
    out[3] = char(v);
    return out;
}

// Reply body to a request head: the identifying fields copied, the code, the
// text, the data and (when given) the signature flag.
std::string ReplyBody(const std::string& type, const WireRecord& req, const std::string& retcode,
                      const std::string& note, const std::string& data, char sigflag = '0') {
    // The identifying fields are copied raw, so their padding goes back exactly as the request
    // sent it. DataSize is worked out from `data`. No signature is added here.
    WireRecord rep(kRepHead);
    for (const char* f :
         {"TransId", "ClientTransId", "ServiceDomain", "ServiceName", "ServiceType"})
        rep.Set(f, req.Raw(f));
    rep.Set("RETCODE", retcode);
    rep.Set("DataSize", Dec9(data.size()));
    rep.Set("SigFlag", std::string(1, sigflag));
    rep.Set("Note1", note);
    return type + rep.bytes() + data;
}

// Waits until the peer closes the connection (or the simulator stops),
// discarding whatever it sends meanwhile.
void WaitForPeerToLeave(Conn& c) {
    // Reads the raw socket, below TLS, and throws the bytes away. The 200 ms poll keeps the stop
    // flag checked. recv returning 0 means the peer has closed.
    SimState& s = State();
    char buf[4096];
    while (!s.stop.load()) {
        pollfd p{c.link.fd, POLLIN | POLLRDHUP, 0};
        int rc = poll(&p, 1, 200);
        if (rc < 0 && errno != EINTR) return;
        if (rc > 0) {
            ssize_t k = recv(c.link.fd, buf, sizeof buf, 0);
            if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) return;
        }
    }
}

// Sends one reply body as a frame, packed by the size rules, unless an armed
// fault changes it. Returns 1, or 0 when the connection must end (write
// failure, dropped or stalled link).
int SendBody(Conn& c, const std::string& body) {
    // Steps in order: the configured delay (the exact type first, then "*"), the stall fault, at
    // most one body fault (corrupt zlib, corrupt gzip or a false PlainLen, else normal packing),
    // and finally the drop fault.
    SimState& s = State();
    const std::string type = body.substr(0, 2);
    int delay = 0;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.delay_ms.find(type);
        if (it == s.delay_ms.end()) it = s.delay_ms.find("*");
        if (it != s.delay_ms.end()) delay = it->second;
    }
    if (delay > 0) SleepMs(delay);
    Fault f;
    if (TakeFault("stall", type, &f)) {
        // A positive arg only holds the reply that long, then sends it normally. Zero or less
        // means no reply at all, and the link ends once the peer leaves.
        if (f.arg > 0) {
            Log("conn %d: holding the %s reply for %lld ms", c.id, Printable(type).c_str(), f.arg);
            SleepMs(int(f.arg));
        } else {
            Log("conn %d: stalled before the %s reply; waiting for the peer to leave", c.id,
                Printable(type).c_str());
            WaitForPeerToLeave(c);
            return 0;
        }
    }
    FrameHeader h;
    std::string wire, err;
    if (TakeFault("corrupt-zlib", type, &f)) {
        wire = CorruptZlibBody();
        // The header claims the real body length as PlainLen, so the receiver tries to expand the
        // damaged data.
        h = {uint32_t(wire.size()), kFlagZlib, uint32_t(body.size())};
        Log("conn %d: %s reply sent with a corrupt zlib body", c.id, Printable(type).c_str());
    } else if (TakeFault("corrupt-gzip", type, &f)) {
        wire = CorruptGzipBody();
        h = {uint32_t(wire.size()), kFlagGzip, uint32_t(body.size())};
        Log("conn %d: %s reply sent with a corrupt gzip body", c.id, Printable(type).c_str());
    } else if (TakeFault("lie-plainlen", type, &f) || TakeFault("lie-plainlen-gzip", type, &f)) {
        const char flag = f.kind == "lie-plainlen" ? kFlagZlib : kFlagGzip;
        if (!PackBodyAs(flag, body, &h, &wire, &err)) return 0;
        // The body is packed honestly and only PlainLen is shifted by arg, clamped to
        // 0..0xFFFFFFFF. A 300-byte body with arg -50 gives 250; with arg -1000 it gives 0.
        long long lie = std::max(0LL, (long long)body.size() + f.arg);
        h.plain_len = uint32_t(std::min<long long>(lie, 0xFFFFFFFFLL));
        Log("conn %d: %s reply sent with flag %c and PlainLen %u for %zu bytes", c.id,
            Printable(type).c_str(), flag, h.plain_len, body.size());
    } else if (!PackBody(body, &h, &wire, &err)) {
        Log("conn %d: cannot pack a reply: %s", c.id, err.c_str());
        return 0;
    }
    unsigned char hdr[kFrameHeaderLen];
    EncodeHeader(h, hdr);
    std::string frame(reinterpret_cast<char*>(hdr), kFrameHeaderLen);
    frame += wire;
    if (TakeFault("drop", type, &f)) {
        // Sends the header and half the packed body: with 1000 wire bytes, the header plus 500. It
        // then ends the link.
        size_t cut = kFrameHeaderLen + wire.size() / 2;
        WriteAll(c.link, frame.data(), cut, s.cfg.frame_timeout_ms, &err);
        Log("conn %d: link dropped after %zu of %zu bytes of the %s reply", c.id, cut, frame.size(),
            Printable(type).c_str());
        return 0;
    }
    if (WriteAll(c.link, frame.data(), frame.size(), s.cfg.frame_timeout_ms, &err) != 1) {
        Log("conn %d: reply not sent: %s", c.id, err.c_str());
        return 0;
    }
    // Only replies written in full are counted.
    ++s.count.replies;
    return 1;
}

// Type "14" is a service logon, answered with "15"; every other logon is answered with "11". The
// checks run in order and the first failure becomes the reason. A refused logon still gets a reply
// and keeps the link open unless sending fails.
int DoLogon(Conn& c, const std::string& body) {
    SimState& s = State();
    const std::string type = body.substr(0, 2);
    const bool service = type == "14";
    const std::string reply_type = service ? "15" : "11";
    WireRecord req(kServerLogonRecord);
    std::string reason;
    Fault f;
    const std::string* password = nullptr;
    std::string gate, user, domain, name;
    if (!req.Parse(body.data() + 2, body.size() - 2)) {
        reason = "登录记录不完整";
    } else {
        gate = req.Get("GateCode");
        user = req.Get("UserName");
        domain = req.Get("ServiceDomain");
        name = req.Get("ServiceName");
        password = GatewayPassword(gate);
        // An armed refuse-logon replaces every check below, but only after the record has parsed.
        if (TakeFault("refuse-logon", "", &f))
            reason = f.text;
        else if (!password)
            reason = "网关代码不存在";
        else if (!CodeEquals(gate, c.cert_owner))
            reason = "网关代码与证书不符";
        else if (req.Raw("Password") != PadTo(*password, 8))
            reason = "网关密码错误";
        else if (service && (domain.empty() || name.empty()))
            reason = "服务域或服务名为空";
        else if (!CodeEquals(user, gate) && !s.master.HasUser(gate, user) &&
                 !s.master.HasGroup(gate, user))
            reason = "用户不存在";
        else if (service && !s.master.HasRegistrationRight(gate, user, domain, name))
            reason = "无权注册服务";
    }
    WireRecord rep(kServerLogonReply);
    rep.Set("Field1", gate);
    rep.Set("Field2", user);
    rep.Set("Field3", "0");
    if (!reason.empty()) {
        ++s.count.logons_refused;
        rep.Set("LogonResult", "F");
        rep.Set("ReplyText", reason);
        Log("conn %d: logon %s of %s/%s refused: %s", c.id, type.c_str(), Printable(gate).c_str(),
            Printable(user).c_str(), Printable(reason).c_str());
        return SendBody(c, reply_type + rep.bytes());
    }
    // A second logon replaces the link's identity; it is only logged.
    if (c.logged_on)
        Log("conn %d: logon on a link already logged on as %s", c.id, Printable(c.user).c_str());
    // Fetched before s.mu is taken below, because NewSessionId locks s.mu itself and std::mutex
    // cannot be locked twice by one thread.
    const std::string session_id = NewSessionId();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        c.logged_on = true;
        c.service = service;
        c.gate = gate;
        c.user = user;
        c.svc_domain = domain;
        c.svc_name = name;
        c.product = req.Raw("ProductVersion").substr(0, 15);
        // Only a plain logon as the gateway itself, with a product version starting "GATE0001",
        // counts as the gateway link. That decides which password DoLogoff expects.
        c.gateway_link =
            !service && CodeEquals(user, gate) && c.product.compare(0, 8, "GATE0001") == 0;
        c.session_id = session_id;
    }
    std::string now = NowText(), version;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        version = s.address_version;
    }
    rep.Set("SessionId", c.session_id);
    rep.Set("Field5", now.substr(0, 8));
    rep.Set("Field6", "HALVOR");
    rep.Set("Field7", now.substr(8, 6));
    rep.Set("LogonResult", "S");
    // The reply text is the 10-character address version followed by the success text.
    rep.Set("ReplyText", version + "登录成功");
    ++s.count.logons;
    Log("conn %d: logon %s of %s/%s ok (%s), SessionId %s", c.id, type.c_str(),
        Printable(gate).c_str(), Printable(user).c_str(),
        c.gateway_link ? "gateway"
        : service      ? ("service " + Printable(domain) + "/" + Printable(name)).c_str()
                       : "session",
        c.session_id.c_str());
    return SendBody(c, reply_type + rep.bytes());
}

// "16" ends a service logon and "12" a plain one, and the type must match how the link logged on.
// The reply reuses the request type. A successful logoff clears only logged_on; gate, user and
// session id stay.
int DoLogoff(Conn& c, const std::string& body) {
    SimState& s = State();
    const std::string type = body.substr(0, 2);
    WireRecord req(kServerLogonRecord);
    std::string reason;
    if (!req.Parse(body.data() + 2, body.size() - 2)) {
        reason = "注销记录不完整";
    } else if (!c.logged_on) {
        reason = "未登录";
    } else if ((type == "16") != c.service) {
        reason = "注销类型与登录不符";
    } else if (!CodeEquals(req.Get("GateCode"), c.gate)) {
        reason = "网关代码不符";
    } else if (!CodeEquals(req.Get("UserName"), c.user)) {
        reason = "用户不符";
    } else {
        // The gateway's own link logs off with the gateway password, every
        // session link with the fixed logoff password.
        const std::string* gw = GatewayPassword(c.gate);
        const std::string expect = c.gateway_link ? (gw ? *gw : "") : s.cfg.logoff_password;
        if (req.Raw("Password") != PadTo(expect, 8)) reason = "注销密码错误";
    }
    WireRecord rep(kServerLogonReply);
    rep.Set("Field1", c.gate);
    rep.Set("Field2", c.user);
    rep.Set("Field3", "0");
    rep.Set("SessionId", c.session_id);
    if (reason.empty()) {
        ++s.count.logoffs;
        rep.Set("LogonResult", "S");
        rep.Set("ReplyText", "注销成功");
        Log("conn %d: logoff %s of %s ok", c.id, type.c_str(), Printable(c.user).c_str());
        std::lock_guard<std::mutex> lock(s.mu);
        c.logged_on = false;
    } else {
        ++s.count.logoffs_refused;
        rep.Set("LogonResult", "F");
        rep.Set("ReplyText", reason);
        Log("conn %d: logoff %s refused: %s", c.id, type.c_str(), Printable(reason).c_str());
    }
    return SendBody(c, type + rep.bytes());
}

// Before the new handshake of a session reset, drops TLS records of the old
// session that the peer may still have sent (an alert on closing it).
void DiscardOldRecords(Conn& c) {
    // Handles up to 4 records, waiting up to 5 s for each. It peeks at the 5-byte TLS record
    // header and stops at a handshake record (type 0x16), leaving it for AcceptTls. Any other
    // record is read whole and dropped, its length taken from bytes 3-4: the header 15 03 03 00
    // 1a, for example, skips 5 + 26 = 31 bytes.
    for (int n = 0; n < 4; ++n) {
        if (WaitFd(c.link.fd, POLLIN, 5000, c.link.stop) <= 0) return;
        unsigned char hdr[5];
        ssize_t k = recv(c.link.fd, hdr, sizeof hdr, MSG_PEEK);
        if (k < 5 || hdr[0] == 0x16) return;  // a handshake record (or too little to tell)
        size_t len = size_t(hdr[3]) << 8 | hdr[4];
        std::string skip(5 + len, '\0'), err;
        // A plain Link on the same fd, so ReadFull reads below TLS.
        Link raw{c.link.fd, nullptr, c.link.stop};
        if (ReadFull(raw, &skip[0], skip.size(), 5000, &err) != 1) return;
        Log("conn %d: discarded a TLS record of type %u of the old session", c.id, hdr[0]);
    }
}

// Counts the reset and only logs a malformed reset frame before going on. The "21" acknowledgement
// goes over the old session. Then the old session is freed, leftover records are dropped and a new
// handshake runs. The new certificate must have the same owner.
int DoReset(Conn& c, const std::string& body) {
    SimState& s = State();
    ++s.count.resets;
    if (body.size() != kMsgHeadLen || body.find_first_not_of('\0', 2) != std::string::npos)
        Log("conn %d: reset frame of %zu bytes is not \"20\" and 126 zero bytes", c.id,
            body.size());
    // Sent before SSL_free, while the old session can still encrypt it.
    if (!SendBody(c, std::string("21") + std::string(kHeadLen, '\0'))) return 0;
    Fault f;
    if (TakeFault("stall-reset", "", &f)) {
        Log("conn %d: acknowledged the reset and now says nothing", c.id);
        WaitForPeerToLeave(c);
        return 0;
    }
    // The gateway drops its TLS session and runs a new handshake on the same
    // socket; the logon stays.
    SSL_free(c.link.ssl);
    c.link.ssl = nullptr;
    DiscardOldRecords(c);
    std::string err;
    // The handshake wait is capped at 30 s, whatever frame_timeout_ms is.
    if (!AcceptTls(s.ctx, &c.link, std::min(s.cfg.frame_timeout_ms, 30000), &err)) {
        Log("conn %d: session reset handshake failed: %s", c.id, err.c_str());
        return 0;
    }
    // The get1 call returns a reference owned here. It is freed on a mismatch, or kept in c.cert
    // and released by ~Conn.
    X509* cert = SSL_get1_peer_certificate(c.link.ssl);
    if (!cert || !CodeEquals(CertOwner(cert), c.cert_owner)) {
        Log("conn %d: session reset with another certificate", c.id);
        X509_free(cert);
        return 0;
    }
    X509_free(c.cert);
    c.cert = cert;
    Log("conn %d: session reset ok", c.id);
    return 1;
}

// Refusal codes run in order H001 (short record), H003 (not logged on), H002 (wrong SessionId) and
// H004 (wrong domain); an armed refuse-transid applies only when all of them pass. The Constant
// field is only logged.
int DoTransId(Conn& c, const std::string& body) {
    SimState& s = State();
    WireRecord req(kTransIdRequest);
    std::string code = "0000", text;
    Fault f;
    if (!req.Parse(body.data() + 2, body.size() - 2)) {
        code = "H001";
        text = "请求记录不完整";
    } else if (!c.logged_on) {
        code = "H003";
        text = "未登录";
    } else if (req.Get("SessionId") != c.session_id) {
        code = "H002";
        text = "无效的SessionId";
    } else if (req.Get("ServiceDomain") != kHalvorDomain) {
        code = "H004";
        text = "无效的服务域";
    } else if (TakeFault("refuse-transid", "", &f)) {
        code = f.code;
        text = f.text;
    }
    if (code == "0000" && req.Raw("Constant") != "0001")
        Log("conn %d: transaction-number request without the constant 0001", c.id);
    WireRecord rep(kTransIdReply);
    rep.Set("Field1", c.session_id);
    rep.Set("RETCODE", code);
    rep.Set("SigFlag", "0");
    rep.Set("Field5", "0001");
    rep.Set("ReplyText", text);
    if (code == "0000") {
        std::string id = NewTransId();
        rep.Set("TransId", id);
        // Stores the service name and type for the number; DoRequest later accepts it only for the
        // same pair.
        c.transids[id] = {req.Get("ServiceName"), req.Get("ServiceType")};
        c.transid_order.push_back(id);
        // Bounded: the 1025th number pushes out the oldest.
        while (c.transid_order.size() > kMaxTransIds) {
            c.transids.erase(c.transid_order.front());
            c.transid_order.pop_front();
        }
        ++s.count.transids;
    } else {
        Log("conn %d: transaction number refused: %s %s", c.id, code.c_str(),
            Printable(text).c_str());
    }
    std::string type;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        // The reply type is shared state that can change while the simulator runs, so it is read
        // under s.mu.
        type = s.transid_reply_type;
    }
    return SendBody(c, type + rep.bytes());
}

// The file service: one piece of a file under DIR/files.
std::string FileService(Conn& c, const WireRecord& head, const std::string& data) {
    // Request data: byte 0 is the name length and byte 1 the path length; bytes 2-5 are echoed;
    // bytes 6-9 give the offset and 10-13 the wanted length, both big-endian. The UTF-16LE name
    // and the path bytes follow kFileRecordLen. Only the name picks the file under DIR/files; the
    // path bytes are only echoed.
    SimState& s = State();
    auto refuse = [&](const char* code, const std::string& text) {
        Log("conn %d: file service refused: %s %s", c.id, code, Printable(text).c_str());
        return ReplyBody("41", head, code, text, "");
    };
    if (data.size() < kFileRecordLen) return refuse("H001", "文件记录不完整");
    size_t name_len = uint8_t(data[0]), path_len = uint8_t(data[1]);
    // The name must be whole UTF-16 units, so its length must be even.
    if (kFileRecordLen + name_len + path_len > data.size() || name_len % 2)
        return refuse("H001", "文件记录长度有误");
    uint32_t offset = GetBe32(data, 6), want = GetBe32(data, 10);
    std::u16string wide;
    for (size_t i = 0; i < name_len; i += 2)
        wide += char16_t(uint8_t(data[kFileRecordLen + i]) |
                         uint16_t(uint8_t(data[kFileRecordLen + i + 1])) << 8);
    std::string name;
    if (!tarn::Utf16ToGbk(wide, &name)) return refuse("H404", "文件名无效");
    std::string rel = name;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    bool safe = !rel.empty() && rel[0] != '/';
    // Backslashes become slashes. Each part must be non-empty and must not be "." or "..". Running
    // to b == size() also checks the part after a trailing slash: "Config\\a.txt" passes, while
    // "a//b", "a/" and "/a" are refused.
    for (size_t b = 0; safe && b <= rel.size();) {
        size_t e = rel.find('/', b);
        std::string part = rel.substr(b, e == std::string::npos ? std::string::npos : e - b);
        safe = !part.empty() && part != "." && part != ".." && part.find('\0') == std::string::npos;
        if (e == std::string::npos) break;
        b = e + 1;
    }
    if (!safe) return refuse("H404", "文件名无效");
    Fault f;
    if (TakeFault("refuse-file", "", &f)) return refuse(f.code.c_str(), f.text);
    std::string content;
    if (tarn::ReadWholeFile(s.cfg.dir + "/files/" + rel, &content) != 0)
        return refuse("H404", "文件不存在");
    size_t piece = 0;
    // The piece is the smallest of the wanted length, the bytes left and 1 MiB. For a 3000-byte
    // file, offset 2000 and want 4096 give 1000 bytes. An offset at or past the end gives 0.
    if (offset < content.size())
        piece = std::min<size_t>({size_t(want), content.size() - offset, kMaxFilePiece});
    // Reply data: the first 6 request bytes, the offset, the piece length, the echoed name and
    // path, and then the file bytes.
    std::string out = data.substr(0, 2) + data.substr(2, 4) + Be32(offset) + Be32(uint32_t(piece));
    out += data.substr(kFileRecordLen, name_len + path_len);
    out += content.substr(offset < content.size() ? offset : content.size(), piece);
    ++s.count.downloads;
    Log("conn %d: file %s offset %u: %zu bytes", c.id, Printable(name).c_str(), offset, piece);
    return ReplyBody("41", head, "0000", "", out);
}

// The server's own services in the name TARN_MANAGER.
std::string ManagerService(Conn& c, const WireRecord& head, const std::string& data) {
    // Each ServiceType requires its data to have an exact size. Refusals go in RETCODE, while a
    // handled request answers 0000 with its own result record inside the data.
    SimState& s = State();
    const std::string stype = head.Get("ServiceType");
    auto refuse = [&](const char* code, const std::string& text) {
        Log("conn %d: TARN_MANAGER %s refused: %s %s", c.id, Printable(stype).c_str(), code,
            Printable(text).c_str());
        return ReplyBody("41", head, code, text, "");
    };
    auto need = [&](size_t n) { return data.size() == n; };
    if (stype == kTypeDeviceInfo) {
        if (!need(kDeviceInfoRecordLen)) return refuse("H001", "DataSize有误");
        WireRecord rec(kDeviceInfoRecord);
        rec.Parse(data.data(), data.size());
        if (!CodeEquals(rec.Get("GateCode"), c.gate)) return refuse("H005", "网关代码与链路不符");
        {
            std::lock_guard<std::mutex> lock(g_device_mu);
            std::string line = NowText() + "\t" + rec.Get("GateCode") + "\t" +
                               rec.Get("DeviceName") + "\t" + rec.Get("Text1") + "\t" +
                               rec.Get("Text2") + "\t" + rec.Get("Text3") + "\t" +
                               rec.Get("Number") + "\n";
            // If devices.log cannot be opened, the line is lost and the report still succeeds.
            if (FILE* fp = fopen((s.cfg.dir + "/devices.log").c_str(), "ab")) {
                fputs(line.c_str(), fp);
                fclose(fp);
            }
        }
        ++s.count.device_reports;
        WireRecord result(kDeviceResult);
        Fault f;
        if (TakeFault("refuse-device", "", &f)) {
            result.Set("ResultCode", f.code);
            result.Set("ResultText", f.text);
        } else {
            result.Set("ResultCode", "0000");
            result.Set("ResultText", "加密设备信息已登记");
        }
        Log("conn %d: device report of %s: %s", c.id, Printable(rec.Get("GateCode")).c_str(),
            Printable(rec.Get("DeviceName")).c_str());
        // The reply echoes the report followed by the result record. A refuse-device fault changes
        // only that inner result, and RETCODE stays 0000.
        return ReplyBody("41", head, "0000", "", rec.bytes() + result.bytes());
    }
    if (stype == kTypeQueryVersion || stype == kTypeQueryUsers) {
        if (!need(8)) return refuse("H001", "DataSize有误");
        std::string gate = TrimRight(data);
        if (!CodeEquals(gate, c.gate)) return refuse("H005", "网关代码与链路不符");
        if (stype == kTypeQueryVersion) {
            // A gateway missing from the config gets 0000 with no version record.
            if (!GatewayPassword(gate)) return ReplyBody("41", head, "0000", "", "");
            WireRecord v(kVersionRecord);
            v.Set("GateCode", gate);
            v.Set("InfoVersion", s.master.Version());
            return ReplyBody("41", head, "0000", "", v.bytes());
        }
        std::string all;
        for (const std::string& r : s.master.ServerRecords(gate)) all += r;
        Log("conn %d: directory download of %s: %zu records", c.id, Printable(gate).c_str(),
            all.size() / kServerUserRecordLen);
        return ReplyBody("41", head, "0000", "", all);
    }
    if (stype == kTypeUserChange) {
        if (!need(kUserInfoRecordLen)) return refuse("H001", "DataSize有误");
        WireRecord rec(kUserInfoRecord);
        rec.Parse(data.data(), data.size());
        Fault f;
        int result;
        std::string text;
        if (TakeFault("refuse-change", "", &f)) {
            // With retcode, the fault refuses in RETCODE. Otherwise its code and text become the
            // inner result, and the directory is left as it is.
            if (f.retcode) return refuse(f.code.c_str(), f.text);
            result = atoi(f.code.c_str());
            text = f.text;
        } else {
            result = s.master.ApplyChange(c.gate, rec, &text);
        }
        ++s.count.changes;
        Log("conn %d: directory change kind %s op %s of %s: result %d %s", c.id,
            Printable(rec.Get("RecordKind")).c_str(), Printable(rec.Get("Operation")).c_str(),
            Printable(rec.Get(rec.Get("RecordKind") <= "03" ? "GroupCode" : "UserCode")).c_str(),
            result, Printable(text).c_str());
        WireRecord res(kUserInfoResult);
        char code[8];
        // Four digits: a result of 7 becomes "0007".
        snprintf(code, sizeof code, "%04d", result % 10000);
        res.Set("ResultCode", code);
        res.Set("ResultText", text);
        return ReplyBody("41", head, "0000", "", rec.bytes() + res.bytes());
    }
    if (stype == kTypeHall) {
        if (!need(kHallRequestLen)) return refuse("H001", "DataSize有误");
        WireRecord rec(kHallRequest);
        rec.Parse(data.data(), data.size());
        if (!CodeEquals(rec.Get("GateCode"), c.gate)) return refuse("H005", "网关代码与链路不符");
        Fault f;
        int code = 0;
        std::string text;
        // The hall path uses the same refuse-change fault. Without retcode, its code and text go
        // to hall.Handle.
        if (TakeFault("refuse-change", "", &f)) {
            if (f.retcode) return refuse(f.code.c_str(), f.text);
            code = atoi(f.code.c_str());
            text = f.text;
        }
        std::string out;
        int n = s.hall.Handle(c.gate, rec, code, text, &out);
        ++s.count.hall_requests;
        Log("conn %d: hall request %s for %s: %d record(s)", c.id,
            Printable(rec.Get("OpDigit")).c_str(), Printable(rec.Get("UserCode")).c_str(), n);
        return ReplyBody("41", head, "0000", "", out);
    }
    return refuse("H112", "ServiceType未定义");
}

// Too short a body is counted as bad and ignored, and the link stays. DataSize may not exceed the
// body size. The expected length is head + DataSize + the signature when SigFlag is '1': DataSize
// 100 with SigFlag '1' needs kMsgHeadLen + 100 + kSigLen bytes. The signature covers the head and
// the data.
int DoRequest(Conn& c, const std::string& body, const std::string& type) {
    SimState& s = State();
    ++s.count.requests;
    if (body.size() < kMsgHeadLen) {
        ++s.count.bad_frames;
        Log("conn %d: %s request of %zu bytes has no whole head", c.id, type.c_str(), body.size());
        return 1;
    }
    WireRecord head(kReqHead);
    head.Parse(body.data() + 2, kHeadLen);
    unsigned long long ds = 0;
    bool ds_ok = ParseDecimal(head.Raw("DataSize"), body.size(), &ds);
    const char sigflag = head.Raw("SigFlag")[0];
    const size_t expect = kMsgHeadLen + size_t(ds) + (sigflag == '1' ? kSigLen : 0);
    const bool len_ok = ds_ok && body.size() == expect;
    const char* sig = "none";
    if (sigflag == '1') {
        bool ok = len_ok && VerifyData(c.cert, body.substr(0, kMsgHeadLen + ds),
                                       body.substr(kMsgHeadLen + ds, kSigLen));
        sig = ok ? "ok" : "bad";
        ++(ok ? s.count.sig_ok : s.count.sig_bad);
    }
    const std::string name = head.Get("ServiceName"), domain = head.Get("ServiceDomain"),
                      transid = head.Get("TransId");
    // Logged before any refusal, so refused requests show up in requests.log too.
    LogRequest(type, name, sigflag, sig, ds_ok ? (long long)ds : -1, transid,
               c.logged_on ? c.user : "-");
    const std::string rtype = ReplyType(type);
    auto refuse = [&](const char* code, const std::string& text) {
        Log("conn %d: %s request %s refused: %s %s", c.id, type.c_str(), Printable(name).c_str(),
            code, Printable(text).c_str());
        return SendBody(c, ReplyBody(rtype, head, code, text, ""));
    };
    // The refusal order is logon first, then length, then signature.
    if (!c.logged_on) return refuse("H003", "未登录");
    if (!len_ok) return refuse("H001", "DataSize与包长不符");
    if (sigflag == '1' && strcmp(sig, "ok") != 0) return refuse("H111", "请求签名验证失败");
    const std::string data = body.substr(kMsgHeadLen, ds);
    const bool bullet = name == kBulletA || name == kBulletSg;
    if (type == "40" && domain == kHalvorDomain && (name == kTarnManager || bullet)) {
        // The gateway's own requests carry a transaction number this link
        // issued for the same service; each number serves once.
        auto it = c.transids.find(transid);
        if (it == c.transids.end()) return refuse("H002", "无效的TransId");
        bool same = it->second.first == name && it->second.second == head.Get("ServiceType");
        // The number is used up even when it turns out to belong to another service.
        c.transids.erase(it);
        auto pos = std::find(c.transid_order.begin(), c.transid_order.end(), transid);
        if (pos != c.transid_order.end()) c.transid_order.erase(pos);
        if (!same) return refuse("H002", "TransId与服务不符");
        return SendBody(c, bullet ? (head.Get("ServiceType") == kTypeFileService
                                         ? FileService(c, head, data)
                                         : ReplyBody("41", head, "H112", "ServiceType未定义", ""))
                                  : ManagerService(c, head, data));
    }
    // A file-service request under the bullet names that takes no TARN_MANAGER path needs no
    // transaction number.
    if (bullet && head.Get("ServiceType") == kTypeFileService)
        return SendBody(c, FileService(c, head, data));
    std::string reply = BusinessReply(body, ModeFor(name));
    // An empty reply (the silent mode) sends nothing and keeps the link.
    if (reply.empty()) return 1;
    return SendBody(c, reply);
}

// Replies from a service link to requests that PushRequest queued. Each is counted, its signature
// checked when flagged, and matched by TransId against the pushed set, which forgets it. Nothing
// is ever sent back, and the link always stays.
int DoServiceReply(Conn& c, const std::string& body, const std::string& type) {
    SimState& s = State();
    ++s.count.service_replies;
    if (body.size() < kMsgHeadLen) {
        ++s.count.bad_frames;
        Log("conn %d: %s service reply of %zu bytes has no whole head", c.id, type.c_str(),
            body.size());
        return 1;
    }
    WireRecord head(kRepHead);
    head.Parse(body.data() + 2, kHeadLen);
    unsigned long long ds = 0;
    bool ds_ok = ParseDecimal(head.Raw("DataSize"), body.size(), &ds);
    const char sigflag = head.Raw("SigFlag")[0];
    const char* sig = "none";
    if (sigflag == '1') {
        bool ok = ds_ok && body.size() == kMsgHeadLen + ds + kSigLen &&
                  VerifyData(c.cert, body.substr(0, kMsgHeadLen + ds),
                             body.substr(kMsgHeadLen + ds, kSigLen));
        sig = ok ? "ok" : "bad";
        ++(ok ? s.count.sig_ok : s.count.sig_bad);
    }
    const std::string transid = head.Get("TransId");
    LogRequest(type, head.Get("ServiceName"), sigflag, sig, ds_ok ? (long long)ds : -1, transid,
               c.user);
    bool known;
    {
        std::lock_guard<std::mutex> lock(c.qmu);
        known = c.pushed.erase(transid) > 0;
    }
    Log("conn %d: service reply %s %s RETCODE %s%s", c.id, type.c_str(), Printable(transid).c_str(),
        Printable(head.Get("RETCODE")).c_str(), known ? "" : " (to no pushed request)");
    return 1;
}

// Handles one expanded frame. Returns 1 to keep the link, 0 to end it.
int Dispatch(Conn& c, const std::string& body) {
    // Routing order: logon, logoff, reset and transaction numbers first, then service replies
    // (only on service links), then requests, then logout. "EA" is answered with "EB" and "E2"
    // with "E3", each with kHeadLen spaces. Other types are logged and ignored.
    SimState& s = State();
    if (body.size() < 2) {
        ++s.count.bad_frames;
        Log("conn %d: frame of %zu bytes has no message type", c.id, body.size());
        return 1;
    }
    const std::string t = body.substr(0, 2);
    if (t == "10" || t == "14") return DoLogon(c, body);
    if (t == "12" || t == "16") return DoLogoff(c, body);
    if (t == "20") return DoReset(c, body);
    if (t == "22") return DoTransId(c, body);
    if (c.service && IsServiceReplyType(t)) return DoServiceReply(c, body, t);
    if (IsRequestType(t)) return DoRequest(c, body, t);
    if (t == "EA" || t == "E2") {
        Log("conn %d: %s logout of %s", c.id, t.c_str(), Printable(c.user).c_str());
        return SendBody(c, (t == "EA" ? "EB" : "E3") + std::string(kHeadLen, ' '));
    }
    Log("conn %d: message type %s of %zu bytes not served", c.id, Printable(t).c_str(),
        body.size());
    return 1;
}

void Unregister(const std::shared_ptr<Conn>& c) {
    SimState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    // Once removed, the link can no longer be reached by PushRequest or Disconnect.
    s.conns.erase(std::remove(s.conns.begin(), s.conns.end(), c), s.conns.end());
}

}  // namespace

// Modes: silent gives an empty reply; refuse uses the mode's code and text; echo returns the data
// unsigned; nosig sets SigFlag '1' but adds no signature; badsig flips the signature's first byte
// with 0x5a. Any other mode signs correctly over the whole reply body. A DataSize that does not
// parse within the bytes present is treated as 0.
std::string BusinessReply(const std::string& request, const ResponderMode& mode) {
    const std::string type = request.substr(0, 2);
    WireRecord head(kReqHead);
    head.Parse(request.data() + 2, kHeadLen);
    unsigned long long ds = 0;
    if (!ParseDecimal(head.Raw("DataSize"), request.size() - kMsgHeadLen, &ds)) ds = 0;
    const std::string data = request.substr(kMsgHeadLen, ds), rtype = ReplyType(type);
    if (mode.mode == "silent") return std::string();
    if (mode.mode == "refuse") return ReplyBody(rtype, head, mode.code, mode.text, "");
    if (mode.mode == "echo") return ReplyBody(rtype, head, "0000", "", data);
    std::string reply = ReplyBody(rtype, head, "0000", "", data, '1');
    if (mode.mode == "nosig") return reply;
    std::string sig = SignData(reply);
    if (sig.empty()) return ReplyBody(rtype, head, "H020", "服务器签名失败", "");
    if (mode.mode == "badsig") sig[0] = char(sig[0] ^ 0x5a);
    return reply + sig;
}

// Per-connection worker. After the handshake, the Conn goes into s.conns so control commands can
// find it. Each turn, the loop checks stop and kill, sends the queued pushes, waits up to 200 ms
// on the socket or the wake pipe, and then reads, expands and dispatches one frame.
void ServeTlsConn(int fd, const std::string& peer) {
    SimState& s = State();
    auto c = std::make_shared<Conn>();
    c->link.fd = fd;
    c->link.stop = &s.stop;
    c->peer = peer;
    ++s.count.connections;
    ++s.count.open;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        c->id = ++s.next_conn;
    }
    std::string err;
    // The wake pipe lets PushRequest and Disconnect cut the 200 ms wait short.
    if (pipe2(c->wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        Log("conn %d: no wake pipe: %s", c->id, strerror(errno));
        close(fd);
        --s.count.open;
        return;
    }
    if (!AcceptTls(s.ctx, &c->link, std::min(s.cfg.frame_timeout_ms, 30000), &err)) {
        Log("conn %d from %s: %s", c->id, peer.c_str(), err.c_str());
    } else {
        c->cert = SSL_get1_peer_certificate(c->link.ssl);
        c->cert_owner = CertOwner(c->cert);
        Log("conn %d from %s: TLS %s, certificate of %s", c->id, peer.c_str(),
            SSL_get_version(c->link.ssl), Printable(TrimRight(c->cert_owner)).c_str());
        {
            std::lock_guard<std::mutex> lock(s.mu);
            s.conns.push_back(c);
        }
        for (;;) {
            if (s.stop.load()) break;
            if (c->kill.load()) {
                Log("conn %d: disconnected on command", c->id);
                break;
            }
            std::deque<std::string> out;
            {
                std::lock_guard<std::mutex> lock(c->qmu);
                // Swapped out under qmu, so the sends below run without holding the lock.
                out.swap(c->outq);
            }
            bool alive = true;
            for (const std::string& b : out) {
                if (!SendBody(*c, b)) {
                    alive = false;
                    break;
                }
                ++s.count.pushes;
            }
            if (!alive) break;
            // Bytes already decrypted inside OpenSSL do not show on the fd, so the poll is skipped
            // when some are pending.
            if (!HasPending(c->link)) {
                pollfd p[2] = {{fd, POLLIN, 0}, {c->wake[0], POLLIN, 0}};
                int rc = poll(p, 2, 200);
                if (rc < 0 && errno != EINTR) break;
                if (p[1].revents & POLLIN) {
                    char drain[64];
                    while (read(c->wake[0], drain, sizeof drain) > 0) {
                    }
                }
                if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            }
            int peek = PeekData(c->link);
            // 0 means only non-application TLS data arrived, so nothing is read yet.
            if (peek == 0) continue;
            if (peek < 0) {
                Log("conn %d: peer closed the connection", c->id);
                break;
            }
            FrameHeader h;
            std::string wire, body;
            int rc = ReadFrame(c->link, s.cfg.max_frame, s.cfg.frame_timeout_ms, &h, &wire, &err);
            if (rc == 0) {
                Log("conn %d: peer closed the connection", c->id);
                break;
            }
            if (rc < 0) {
                ++s.count.bad_frames;
                Log("conn %d: %s", c->id, err.c_str());
                break;
            }
            if (!ExpandBody(h, wire, s.cfg.max_frame, &body, &err)) {
                ++s.count.bad_frames;
                Log("conn %d: frame with flag %s dropped: %s", c->id,
                    Printable(std::string(1, h.flag)).c_str(), err.c_str());
                // A frame that cannot be expanded is only dropped, while a read failure ends the
                // link.
                continue;
            }
            // A flag that does not fit the body size is only noted; the frame is still served.
            if (h.flag != FlagForSize(body.size()) ||
                (h.flag == kFlagPlain && h.plain_len != h.body_len))
                Log("conn %d: note: frame of %zu bytes came with flag %s, BodyLen %u, PlainLen %u",
                    c->id, body.size(), Printable(std::string(1, h.flag)).c_str(), h.body_len,
                    h.plain_len);
            if (!Dispatch(*c, body)) break;
        }
        Unregister(c);
    }
    // ssl is null when AcceptTls failed, because it frees its object itself. The Conn goes away
    // with its last shared_ptr, and ~Conn closes the pipe and frees the certificate.
    if (c->link.ssl) SSL_free(c->link.ssl);
    c->link.ssl = nullptr;
    close(fd);
    --s.count.open;
}

std::string PushRequest(const std::string& target, const std::string& type,
                        const std::string& sigmode, const std::string& data) {
    SimState& s = State();
    std::shared_ptr<Conn> c;
    std::string gate, user, domain, name;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        // Picks the first logged-on service link whose user matches; "*" takes the first of any.
        for (auto& k : s.conns)
            if (!k->fast && k->service && k->logged_on &&
                (target == "*" || CodeEquals(k->user, target))) {
                c = k;
                gate = k->gate;
                user = k->user;
                domain = k->svc_domain;
                name = k->svc_name;
                break;
            }
    }
    if (!c) return "error no service session of " + target;
    WireRecord head(kReqHead);
    std::string id = NewTransId();
    head.Set("TransId", id);
    head.Set("ClientTransId", "0000000000");
    head.Set("ServiceDomain", domain);
    head.Set("ServiceName", name);
    head.Set("ServiceType", "01");
    head.Set("UserId", gate);
    head.Set("OperatorId", "HALVOR");
    head.Set("DataSize", Dec9(data.size()));
    // Signed unless sigmode is "0"; "bad" signs and then flips the first signature byte.
    head.Set("SigFlag", sigmode == "0" ? "0" : "1");
    std::string body = type + head.bytes() + data;
    if (sigmode != "0") {
        std::string sig = SignData(body);
        if (sig.empty()) return "error signing failed";
        if (sigmode == "bad") sig[0] = char(sig[0] ^ 0x5a);
        body += sig;
    }
    {
        // Queued together with the id in `pushed`, so a later reply can be matched.
        std::lock_guard<std::mutex> lock(c->qmu);
        c->outq.push_back(body);
        c->pushed[id] = type;
    }
    if (write(c->wake[1], "p", 1) < 0) {
        // The pipe is full only when wake-ups are already pending.
    }
    Log("conn %d: pushed %s %s to service %s", c->id, type.c_str(), id.c_str(),
        Printable(user).c_str());
    return "ok pushed " + id + " to " + TrimRight(user);
}

std::string Disconnect(const std::string& target) {
    SimState& s = State();
    int n = 0;
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto& k : s.conns) {
        // "*" matches every link, logged on or not; a code matches only logged-on links of that
        // user.
        if (k->fast || !(target == "*" || (k->logged_on && CodeEquals(k->user, target)))) continue;
        // Only marks the link; its worker sees the flag after the wake byte and closes it.
        k->kill.store(true);
        if (write(k->wake[1], "k", 1) < 0) {
            // A full pipe means a wake-up is pending already.
        }
        ++n;
    }
    return "ok disconnecting " + std::to_string(n) + " link(s)";
}

Conn::~Conn() {
    X509_free(cert);
    for (int fd : wake)
        if (fd >= 0) close(fd);
}

void ServeTlsListener(int listen_fd) {
    SimState& s = State();
    while (!s.stop.load()) {
        // No time limit, but WaitFd checks the stop flag every 200 ms, so the loop ends soon after
        // a stop.
        if (WaitFd(listen_fd, POLLIN, -1, &s.stop) <= 0) continue;
        sockaddr_storage addr;
        socklen_t len = sizeof addr;
        int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        // A failed accept is skipped and the loop waits again.
        if (fd < 0) continue;
        if (s.count.open.load() >= kMaxConnections) {
            Log("connection refused: %d connections open", kMaxConnections);
            close(fd);
            continue;
        }
        std::string peer = PeerText(addr);
        // Each connection runs in its own worker, which main joins through JoinWorkers.
        SpawnWorker([fd, peer] { ServeTlsConn(fd, peer); });
    }
}

}  // namespace halvor
