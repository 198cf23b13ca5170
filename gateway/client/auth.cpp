// CheckClientPassword: challenge and response against the directory's digests.
#include "gateway/client/auth.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "engine/pelt.h"
#include "gateway/client/login_guard.h"
#include "gateway/core/gatelog.h"
#include "gateway/core/host_state.h"
#include "gateway/core/metrics.h"
#include "gateway/core/util.h"
#include "gateway/directory/tables.h"
#include "gateway/proto/fields.h"
#include "gateway/proto/wire.h"

namespace tarn {
namespace {

// Bounds the stack buffer in TakeLogin at TXB_LEN + 4096 bytes. LoginFrameMissing refuses a larger
// BodyLen before any of the body is read.
constexpr uint32_t kLoginBodyMax = 4096;  // a login comes from a peer not yet known

// Receives exactly n bytes before the deadline; a stop request ends the wait.
// Returns n or -1.
int RecvExact(int fd, void* buf, size_t n, time_t deadline) {
    // The deadline is absolute, so each poll waits only the whole seconds left. Partial receives
    // add up in got until n is reached.
    size_t got = 0;
    while (got < n) {
        int left = int(deadline - time(nullptr));
        if (left <= 0 || g_StopFlag.load()) return -1;
        pollfd p[2] = {{fd, POLLIN, 0}, {StopEventFd(), POLLIN, 0}};
        // A stop event descriptor of -1 means there is none, so only the socket is polled.
        int r = poll(p, p[1].fd >= 0 ? 2 : 1, left * 1000);
        if (r < 0 && errno == EINTR) continue;
        // A timeout (0), a poll error, or a readable stop event each end the receive.
        if (r <= 0 || (p[1].revents & POLLIN)) return -1;
        ssize_t k = recv(fd, static_cast<char*>(buf) + got, n - got, 0);
        if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // 0 means the peer closed before n bytes came.
        if (k <= 0) return -1;
        Metrics().received_bytes.Add(0, k);
        got += size_t(k);
    }
    return int(n);
}

// A user code as received, fit for a log line.
std::string Printable8(const char* in) {
    std::string out;
    // Stops at 8 characters or a NUL and turns blanks, control bytes and non-ASCII into '?', so a
    // peer's bytes cannot break a log line.
    for (const char* p = in; *p && out.size() < 8; ++p) out += (*p > 32 && *p < 127) ? *p : '?';
    return out;
}

void Upper8(const char* in, char out[9]) {
    // Pads to exactly 8 with blanks or cuts to 8 before upper-casing, so "ab" becomes "AB      "
    // and compares as 8 bytes with memcmp.
    snprintf(out, 9, "%-8.8s", in);
    UpperCase(out);
}

// The session key: the digest of Response, the name as it arrived, the challenge
// and the password digest.
void DeriveKey(Session* s, const LoginRecord& rec, const char* challenge, const char* digest) {
    std::string m(rec.Response, 32);
    // The name is taken up to its first NUL (at most 8 bytes), without padding.
    m.append(rec.UserName, strnlen(rec.UserName, 8));
    m.append(challenge, 16);
    m.append(digest, 32);
    PELT_HASH(PELT_HASH_MD5, reinterpret_cast<const unsigned char*>(m.data()), int(m.size()), s->Key, nullptr);
    // The buffer holds the password digest, so it is wiped once the MD5 key is in s->Key.
    OPENSSL_cleanse(m.data(), m.size());
}

bool ResponseMatches(const char* digest, const char* challenge, const char* response) {
    char buf[48], expect[33];
    memcpy(buf, digest, 32);
    memcpy(buf + 32, challenge, 16);
    // The expected response is the hex MD5 of the 32-character digest followed by the 16-character
    // challenge.
    Hex32(buf, sizeof buf, expect);
    OPENSSL_cleanse(buf, sizeof buf);
    // Compares all 32 characters in constant time; both buffers are wiped whatever the outcome.
    const bool same = CRYPTO_memcmp(expect, response, 32) == 0;
    OPENSSL_cleanse(expect, sizeof expect);
    return same;
}

void TakeProduct(Session* s, const char* extra, int offset) {
    // The product id is the 8 characters at offset, and the version the 7 after them. %.N also
    // stops at a NUL.
    snprintf(s->ProductId, sizeof s->ProductId, "%.8s", extra + offset);
    snprintf(s->Version, sizeof s->Version, "%.7s", extra + offset + 8);
}

}  // namespace

// Turns the MD5 of len bytes into 32 lowercase hex characters plus NUL, high nibble first; a byte
// 0xa7 becomes "a7".
void Hex32(const void* data, size_t len, char out[33]) {
    unsigned char d[16];
    PELT_HASH(PELT_HASH_MD5, static_cast<const unsigned char*>(data), int(len), d, nullptr);
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = kHex[d[i] >> 4];
        out[2 * i + 1] = kHex[d[i] & 15];
    }
    out[32] = '\0';
}

namespace {

// Declared here so TakeLogin and DecideLogin, above its definition, can call it.
int CheckLogin(Session* s, const char* type, const LoginRecord& rec, const char* challenge, char* why,
               const char** reason);

LoginPath PathOf(const Session* s) { return s->Kind == kGateManager ? kLoginManager : kLoginClient; }

// Gives the guard the same user, address, path and Known flag before and after the check. Known
// must already be set by GuardLogin.
LoginAttempt AttemptOf(const Session* s, const LoginFrame& f) {
    return LoginAttempt{f.Rec.UserName, s->PeerAddr, PathOf(s), f.Known};
}

}  // namespace

bool NewChallenge(char out[17]) {
    unsigned char rnd[8];
    if (PELT_GenRandData(8, rnd) != 1) {
        // A challenge of NUL bytes would let a recorded answer in again.
        GateLog("random generator failed; login refused\r\n");
        return false;
    }
    // Each call writes two hex characters and a NUL that the next call overwrites. The last leaves
    // out[16] as the terminator: 8 bytes give 16 characters.
    for (int i = 0; i < 8; ++i) snprintf(out + 2 * i, 3, "%02x", rnd[i]);
    return true;
}

// Returns the bytes still to read: first the rest of the header, then, once it is whole, the rest
// of the body. With BodyLen 200 and only the header held, it asks for exactly 200 more. It returns
// -1 when BodyLen lies outside MSGHEAD_LEN..kLoginBodyMax.
int LoginFrameMissing(const unsigned char* data, size_t n) {
    if (n < size_t(TXB_LEN)) return int(TXB_LEN - n);
    TxbHeader h;
    ParseTxbHeader(data, &h);
    if (h.BodyLen > kLoginBodyMax || h.BodyLen < MSGHEAD_LEN) {
        GateLog("login frame refused: BodyLen=%u\r\n", h.BodyLen);
        return -1;
    }
    const size_t whole = size_t(TXB_LEN) + h.BodyLen;
    return n >= whole ? 0 : int(whole - n);
}

void ReadLoginFrame(const unsigned char* data, size_t n, LoginFrame* f) {
    // Zeroed first, so a frame too short for its header yields an empty Type and record.
    memset(f, 0, sizeof *f);
    if (n < size_t(TXB_LEN) + MSGHEAD_LEN) return;
    const char* body = reinterpret_cast<const char*>(data) + TXB_LEN;
    f->Type[0] = body[0];
    f->Type[1] = body[1];
    Metrics().frame_size.Observe(double(n));
    Metrics().requests.Inc(std::string_view(f->Type, 2));
    // The two type characters open the body; the record's fields follow them.
    ConvertFields(kLoginRecordFromWire, body + 2, HEAD_LEN, &f->Rec, sizeof f->Rec);
}

void WipeLoginFrame(LoginFrame* f) { OPENSSL_cleanse(f, sizeof *f); }

int GuardLogin(Session* s, LoginFrame* f, int* wait_ms) {
    const LoginPath path = PathOf(s);
    // Only a code of the directory counts against a user: guesses at other
    // codes (the gateway's own among them) count against the address alone.
    f->Known = path == kLoginClient && s->Tables &&
               (FindGroup(s->Tables, f->Rec.UserName) || FindUser(s->Tables, f->Rec.UserName));
    if (!LoginGuardBefore(AttemptOf(s, *f), wait_ms)) {
        GateLog("login refused: path=%s user=%.8s peer=%s locked out\r\n", path == kLoginManager ? "manager" : "client",
                Printable8(f->Rec.UserName).c_str(), s->PeerAddr);
        return 0;
    }
    return 1;
}

int DecideLogin(Session* s, const LoginFrame& f, const char* challenge, char* why, const char** reason) {
    why[0] = '\0';
    const int ok = CheckLogin(s, f.Type, f.Rec, challenge, why, reason);
    // Only a result of 1 is reported to the guard as a success.
    LoginGuardResult(AttemptOf(s, f), ok == 1);
    return ok;
}

namespace {

// The whole login on the session's blocking socket, stage after stage; a
// refusal names its reason (a label of the login-refusal metric) in *reason.
int TakeLogin(Session* s, char* why, const char** reason) {
    char challenge[17];
    if (!NewChallenge(challenge)) {
        *reason = "no_random";
        return 0;
    }
    // A connection that goes or stays silent before its login frame is whole.
    *reason = "incomplete";
    // Sends the 16 hex characters without their NUL; a short or failed send refuses the login.
    if (send(s->ClientSock, challenge, 16, MSG_NOSIGNAL) != 16) return 0;
    Metrics().sent_bytes.Add(0, 16);

    // The whole frame must arrive within LoginTimeoutSeconds counted from after the challenge was
    // sent.
    const time_t deadline = time(nullptr) + LoginTimeoutSeconds();
    unsigned char frame[TXB_LEN + kLoginBodyMax];
    size_t have = 0;
    // Each pass receives exactly what LoginFrameMissing asks for: the header, then the body, then
    // the count is 0 and the loop ends.
    for (int missing; (missing = LoginFrameMissing(frame, have)) != 0; have += size_t(missing)) {
        if (missing < 0) {
            *reason = "bad_frame";
            return 0;
        }
        if (RecvExact(s->ClientSock, frame + have, size_t(missing), deadline) != missing) return 0;
    }
    LoginFrame f;
    ReadLoginFrame(frame, have, &f);
    // The raw frame holds the response, so it is wiped as soon as it has been parsed into f.
    OPENSSL_cleanse(frame, have);
    int wait_ms = 0;
    if (!GuardLogin(s, &f, &wait_ms)) {
        WipeLoginFrame(&f);
        *reason = "locked";
        return 0;
    }
    if (wait_ms > 0) {
        pollfd pf{StopEventFd(), POLLIN, 0};
        // Without a stop descriptor, poll over zero descriptors just sleeps wait_ms. With one, a
        // stop request cuts the delay short.
        poll(&pf, pf.fd >= 0 ? 1 : 0, wait_ms);
    }
    // A stop during the delay refuses the login under "incomplete", and the guard gets no result.
    const int ok = g_StopFlag.load() ? 0 : DecideLogin(s, f, challenge, why, reason);
    WipeLoginFrame(&f);
    return ok;
}

}  // namespace

int CheckClientPassword(Session* s, char* why) {
    why[0] = '\0';
    const char* reason = "incomplete";
    const int ok = TakeLogin(s, why, &reason);
    // Only a refusal is counted, under the label set by the stage that refused.
    if (ok != 1) Metrics().login_refusals.Inc(reason);
    return ok;
}

namespace {

// Decides a login from its record: the manager, a group leader, an operator or a
// service program. On success the session holds the key, user, group and kind;
// a refusal names its reason in *reason.
int CheckLogin(Session* s, const char* type, const LoginRecord& rec, const char* challenge, char* why,
               const char** reason) {
    char digest[33];
    // Wipes the digest on every return path, success or refusal alike.
    struct Wiper {
        char* d;
        ~Wiper() { OPENSSL_cleanse(d, 33); }
    } wipe_digest{digest};
    char user[9];
    // Keeps at most 8 characters of the name for log lines and PublishLogin.
    snprintf(user, sizeof user, "%s", rec.UserName);

    if (s->Kind == kGateManager) {
        // The manager must log in with type E0 under the gateway's own code, compared padded and
        // upper-cased.
        if (strcmp(type, "E0") != 0) {
            snprintf(why, 256, "无效的MSGTYPE!");
            GateLog("无效的MSGTYPE!\r\n");
            *reason = "bad_message_type";
            return 0;
        }
        char a[9], b[9];
        Upper8(rec.UserName, a);
        Upper8(s->GateUser, b);
        if (memcmp(a, b, 8) != 0) {
            snprintf(why, 256, "网关管理员必须是和网点代码一致!");
            GateLog("网关管理员必须是和网点代码一致!\r\n");
            *reason = "unknown_user";
            return 0;
        }
        char password[11], pw[9];
        GatewayPasswordCopy(password);
        // The gateway password is padded or cut to 8 characters before hashing, so "abc" hashes as
        // "abc     ".
        snprintf(pw, sizeof pw, "%-8.8s", password);
        Hex32(pw, 8, digest);
        OPENSSL_cleanse(pw, sizeof pw);
        OPENSSL_cleanse(password, sizeof password);
        if (!ResponseMatches(digest, challenge, rec.Response)) {
            GateLog("网关管理员密码无效!\r\n");
            snprintf(why, 256, "网关管理员密码无效!");
            *reason = "bad_credentials";
            return 0;
        }
        DeriveKey(s, rec, challenge, digest);
        TakeProduct(s, rec.Extra, 0);
        PublishLogin(s, user, "", kGateManager);
        GateLog("网关管理员登录成功:IP=%s,UserName=%s,产品号:[%s],版本号[%s]\r\n", s->PeerAddr, user, s->ProductId,
                s->Version);
        return 1;
    }

    // A stored digest that is not 32 hex characters proves nothing: a blank one
    // would let in anyone who knows the code.
    GroupRecord group;
    // Groups are looked up before users, so a code found as a group always logs in as a group
    // leader.
    if (s->Tables && FindGroup(s->Tables, rec.UserName, &group)) {
        memcpy(digest, group.PasswordDigest, 33);
        OPENSSL_cleanse(&group, sizeof group);
        if (!IsPasswordDigest(digest)) {
            GateLog("login refused: no valid password stored for group %s\r\n", user);
            *reason = "no_valid_digest";
            return 0;
        }
        if (!ResponseMatches(digest, challenge, rec.Response)) {
            *reason = "bad_credentials";
            return 0;
        }
        DeriveKey(s, rec, challenge, digest);
        TakeProduct(s, rec.Extra, 0);
        GateLog("组长登录成功:IP=%s,UserName=%s,产品号:[%s],版本号:[%s]\r\n", s->PeerAddr, user, s->ProductId,
                s->Version);
        // The type is checked only after the key is derived; a type other than E0 is still
        // refused, though.
        if (strcmp(type, "E0") != 0) {
            snprintf(why, 256, "无效的MSGTYPE!");
            GateLog("无效的MSGTYPE\r\n");
            *reason = "bad_message_type";
            return 0;
        }
        PublishLogin(s, user, user, kGroupLeader);
        return 1;
    }

    UserRecord found;
    // A code that is neither a group nor a user, or any code when there are no tables, is refused
    // as unknown.
    if (!s->Tables || !FindUser(s->Tables, rec.UserName, &found)) {
        snprintf(why, 256, "用户代码: %.230s 不存在", rec.UserName);
        *reason = "unknown_user";
        return 0;
    }
    memcpy(digest, found.PasswordDigest, 33);
    char group_code[9];
    snprintf(group_code, sizeof group_code, "%s", found.GroupCode);
    OPENSSL_cleanse(&found, sizeof found);
    if (!IsPasswordDigest(digest)) {
        GateLog("login refused: no valid password stored for user %s\r\n", user);
        snprintf(why, 256, "用户口令不正确!");
        *reason = "no_valid_digest";
        return 0;
    }
    if (!ResponseMatches(digest, challenge, rec.Response)) {
        snprintf(why, 256, "用户口令不正确!");
        *reason = "bad_credentials";
        return 0;
    }
    DeriveKey(s, rec, challenge, digest);
    if (strcmp(type, "E8") == 0) {
        // In an E8 record, Extra carries the service domain (16), the service name (16) and then
        // the product at offset 32.
        snprintf(s->ServiceDomain, sizeof s->ServiceDomain, "%.16s", rec.Extra);
        snprintf(s->ServiceName, sizeof s->ServiceName, "%.16s", rec.Extra + 16);
        TakeProduct(s, rec.Extra, 32);
        GateLog("服务登录成功:IP=%s,UserName=%s,产品号:[%s],版本号:[%s]\r\n", s->PeerAddr, user, s->ProductId,
                s->Version);
        DirectoryWalk walk(s->Tables);
        DirCursor cursor;
        UserRightRecord right;
        // The first right of this user with the same service name and level 'S' wins, provided its
        // domain is the service's own or the blank-padded "*ALL". If no right matches, the login
        // is refused.
        while (NextUserRight(s->Tables, user, &cursor, &right)) {
            if ((strcmp(right.ServiceDomain, s->ServiceDomain) == 0 || strcmp(right.ServiceDomain, "*ALL            ") == 0) &&
                strcmp(right.ServiceName, s->ServiceName) == 0 && right.Level == 'S') {
                PublishLogin(s, user, group_code, kServiceProgram);
                return 1;
            }
        }
        snprintf(why, 256, "无权注册服务!");
        GateLog("无权注册服务![%s],[%s]\r\n", s->ServiceDomain, s->ServiceName);
        *reason = "no_right";
        return 0;
    }
    // An operator accepts only E0; E8 was handled above, so every other type is refused here.
    if (strcmp(type, "E0") != 0) {
        GateLog("无效的MSGTYPE!\r\n");
        *reason = "bad_message_type";
        return 0;
    }
    TakeProduct(s, rec.Extra, 0);
    PublishLogin(s, user, group_code, kOperator);
    GateLog("操作员登录成功:IP=%s,UserName=%s,产品号:[%s],版本号:[%s]\r\n", s->PeerAddr, user, s->ProductId,
            s->Version);
    return 1;
}

}  // namespace

}  // namespace tarn
