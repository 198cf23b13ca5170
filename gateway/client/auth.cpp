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

constexpr uint32_t kLoginBodyMax = 4096;  // a login comes from a peer not yet known

// Receives exactly n bytes before the deadline; a stop request ends the wait.
// Returns n or -1.
int RecvExact(int fd, void* buf, size_t n, time_t deadline) {
    size_t got = 0;
    while (got < n) {
        int left = int(deadline - time(nullptr));
        if (left <= 0 || g_StopFlag.load()) return -1;
        pollfd p[2] = {{fd, POLLIN, 0}, {StopEventFd(), POLLIN, 0}};
        int r = poll(p, p[1].fd >= 0 ? 2 : 1, left * 1000);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || (p[1].revents & POLLIN)) return -1;
        ssize_t k = recv(fd, static_cast<char*>(buf) + got, n - got, 0);
        if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (k <= 0) return -1;
        Metrics().received_bytes.Add(0, k);
        got += size_t(k);
    }
    return int(n);
}

// A user code as received, fit for a log line.
std::string Printable8(const char* in) {
    std::string out;
    for (const char* p = in; *p && out.size() < 8; ++p) out += (*p > 32 && *p < 127) ? *p : '?';
    return out;
}

void Upper8(const char* in, char out[9]) {
    snprintf(out, 9, "%-8.8s", in);
    UpperCase(out);
}

// The session key: the digest of Response, the name as it arrived, the challenge
// and the password digest.
void DeriveKey(Session* s, const LoginRecord& rec, const char* challenge, const char* digest) {
    std::string m(rec.Response, 32);
    m.append(rec.UserName, strnlen(rec.UserName, 8));
    m.append(challenge, 16);
    m.append(digest, 32);
    PELT_HASH(PELT_HASH_MD5, reinterpret_cast<const unsigned char*>(m.data()), int(m.size()), s->Key, nullptr);
    OPENSSL_cleanse(m.data(), m.size());
}

bool ResponseMatches(const char* digest, const char* challenge, const char* response) {
    char buf[48], expect[33];
    memcpy(buf, digest, 32);
    memcpy(buf + 32, challenge, 16);
    Hex32(buf, sizeof buf, expect);
    OPENSSL_cleanse(buf, sizeof buf);
    const bool same = CRYPTO_memcmp(expect, response, 32) == 0;
    OPENSSL_cleanse(expect, sizeof expect);
    return same;
}

void TakeProduct(Session* s, const char* extra, int offset) {
    snprintf(s->ProductId, sizeof s->ProductId, "%.8s", extra + offset);
    snprintf(s->Version, sizeof s->Version, "%.7s", extra + offset + 8);
}

}  // namespace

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

int CheckLogin(Session* s, const char* type, const LoginRecord& rec, const char* challenge, char* why,
               const char** reason);

// The login up to its decision; a refusal names its reason (a label of the
// login-refusal metric) in *reason.
int TakeLogin(Session* s, char* why, const char** reason) {
    unsigned char rnd[8];
    char challenge[17];
    if (PELT_GenRandData(8, rnd) != 1) {
        // A challenge of NUL bytes would let a recorded answer in again.
        GateLog("random generator failed; login refused\r\n");
        *reason = "no_random";
        return 0;
    }
    for (int i = 0; i < 8; ++i) snprintf(challenge + 2 * i, 3, "%02x", rnd[i]);
    // A connection that goes or stays silent before its login frame is whole.
    *reason = "incomplete";
    if (send(s->ClientSock, challenge, 16, MSG_NOSIGNAL) != 16) return 0;
    Metrics().sent_bytes.Add(0, 16);

    const time_t deadline = time(nullptr) + LoginTimeoutSeconds();
    unsigned char head[TXB_LEN];
    if (RecvExact(s->ClientSock, head, TXB_LEN, deadline) != TXB_LEN) return 0;
    TxbHeader h;
    ParseTxbHeader(head, &h);
    if (h.BodyLen > kLoginBodyMax || h.BodyLen < MSGHEAD_LEN) {
        GateLog("login frame refused: BodyLen=%u\r\n", h.BodyLen);
        *reason = "bad_frame";
        return 0;
    }
    char body[kLoginBodyMax];
    if (RecvExact(s->ClientSock, body, h.BodyLen, deadline) != int(h.BodyLen)) return 0;
    char type[3] = {body[0], body[1], 0};
    Metrics().frame_size.Observe(double(TXB_LEN + h.BodyLen));
    Metrics().requests.Inc(std::string_view(type, 2));
    LoginRecord rec;
    ConvertFields(kLoginRecordFromWire, body + 2, HEAD_LEN, &rec, sizeof rec);
    OPENSSL_cleanse(body, h.BodyLen);
    const LoginPath path = s->Kind == kGateManager ? kLoginManager : kLoginClient;
    // Only a code of the directory counts against a user: guesses at other
    // codes (the gateway's own among them) count against the address alone.
    const bool known = path == kLoginClient && s->Tables &&
                       (FindGroup(s->Tables, rec.UserName) || FindUser(s->Tables, rec.UserName));
    const LoginAttempt attempt{rec.UserName, s->PeerAddr, path, known};
    if (!LoginGuardBefore(attempt)) {
        GateLog("login refused: path=%s user=%.8s peer=%s locked out\r\n", path == kLoginManager ? "manager" : "client",
                Printable8(rec.UserName).c_str(), s->PeerAddr);
        OPENSSL_cleanse(&rec, sizeof rec);
        *reason = "locked";
        return 0;
    }
    const int ok = CheckLogin(s, type, rec, challenge, why, reason);
    LoginGuardResult(attempt, ok == 1);
    OPENSSL_cleanse(&rec, sizeof rec);
    return ok;
}

}  // namespace

int CheckClientPassword(Session* s, char* why) {
    why[0] = '\0';
    const char* reason = "incomplete";
    const int ok = TakeLogin(s, why, &reason);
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
    struct Wiper {
        char* d;
        ~Wiper() { OPENSSL_cleanse(d, 33); }
    } wipe_digest{digest};
    char user[9];
    snprintf(user, sizeof user, "%s", rec.UserName);

    if (s->Kind == kGateManager) {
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
        snprintf(s->ServiceDomain, sizeof s->ServiceDomain, "%.16s", rec.Extra);
        snprintf(s->ServiceName, sizeof s->ServiceName, "%.16s", rec.Extra + 16);
        TakeProduct(s, rec.Extra, 32);
        GateLog("服务登录成功:IP=%s,UserName=%s,产品号:[%s],版本号:[%s]\r\n", s->PeerAddr, user, s->ProductId,
                s->Version);
        DirectoryWalk walk(s->Tables);
        DirCursor cursor;
        UserRightRecord right;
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
