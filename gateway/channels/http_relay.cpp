// The online-business-hall HTTP relay: the token check against the logged-in
// client sessions, the SSL connection to an online-hall server and the
// byte-transparent relay between the two, one thread per connection.
#include "gateway/channels/http_relay.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/pelt.h"
#include "gateway/client/admission.h"
#include "gateway/client/auth.h"
#include "gateway/client/login_guard.h"
#include "gateway/client/session.h"
#include "gateway/core/gatelog.h"
#include "gateway/core/host_state.h"
#include "gateway/core/metrics.h"
#include "gateway/core/util.h"
#include "gateway/serverlink/connect.h"
#include "gateway/serverlink/ssl_io.h"
#include "gateway/serverlink/ssl_setup.h"

namespace tarn {

namespace {

// The relay records that exist, and the lock over the list.
PTRLIST* g_HttpList = nullptr;
std::mutex g_HttpListLock;

int ThreadId() {
    return int(gettid());
}

// True when the relay should stop waiting for a peer that does not move.
bool Abandoned(const HttpRelay* r) {
    return r->State.load() == kHttpEndRequested || g_StopFlag.load() != 0;
}

// The 8 bytes of a token field equal a session's field space-padded to 8.
bool Field8Equals(const char* session_field, const unsigned char* token_field) {
    char padded[9];
    snprintf(padded, sizeof padded, "%-8.8s", session_field);
    return memcmp(padded, token_field, 8) == 0;
}

// Two 8-character fields equal once both are space-padded to 8.
bool Same8(const char* a, const char* b) {
    char pa[9], pb[9];
    snprintf(pa, sizeof pa, "%-8.8s", a);
    snprintf(pb, sizeof pb, "%-8.8s", b);
    return memcmp(pa, pb, 8) == 0;
}

// A SessionId of blanks or NULs belongs to no logged-in session.
bool Blank8(const unsigned char* field) {
    for (int i = 0; i < 8; ++i)
        if (field[i] != ' ' && field[i] != '\0') return false;
    return true;
}

// Waits until the socket is readable, at most `seconds`, leaving early on a stop
// request. Returns 1 readable, 0 time-out or stop, -1 failure (errno set).
int WaitReadable(int fd, int seconds) {
    for (int waited = 0; waited < seconds && !g_StopFlag.load();) {
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, 1000);
        if (n > 0) return 1;
        if (n < 0 && errno != EINTR) return -1;
        if (n == 0) ++waited;
    }
    return 0;
}

// ---- I/O of the relay ----------------------------------------------------------

// Reads from the online-hall link: > 0 bytes read; 0 nothing for now; -1 the
// server closed (cleanly, reset or aborted); any other negative value is the
// negated error number.
int HallRead(SSL* ssl, char* buf, int cap) {
    ERR_clear_error();
    errno = 0;
    int n = SSL_read(ssl, buf, cap);
    if (n > 0) {
        TouchActivity();
        return n;
    }
    const int err = SSL_get_error(ssl, n), e = errno;
    const unsigned long q = ERR_peek_error();
    ERR_clear_error();
    switch (err) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return 0;
        case SSL_ERROR_ZERO_RETURN:
            return -1;
        case SSL_ERROR_SYSCALL:
            if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK) return 0;
            if (q == 0 && (n == 0 || e == 0 || e == ECONNRESET || e == ECONNABORTED || e == EPIPE))
                return -1;
            return e > 1 ? -e : -EIO;
        default:
            // A server that drops the TCP connection without a close_notify.
            if (ERR_GET_REASON(q) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return -1;
            return -EPROTO;
    }
}

// Waits up to `ms` for the link's socket in the direction the SSL layer asked for.
void WaitSsl(SSL* ssl, int err, int ms) {
    pollfd p{SSL_get_fd(ssl), short(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    if (p.fd >= 0) poll(&p, 1, ms);
}

// Writes all `count` bytes to the online-hall link, waiting 100 ms at most at a
// time while the link cannot take them. Returns count; -1 when the server
// closed; else a negated error number (-ECANCELED when the relay is asked to
// end while the server takes nothing).
int HallWrite(const HttpRelay* r, const char* buf, int count) {
    int done = 0;
    while (done < count) {
        ERR_clear_error();
        errno = 0;
        int n = SSL_write(r->Ssl, buf + done, count - done);
        if (n > 0) {
            done += n;
            continue;
        }
        const int err = SSL_get_error(r->Ssl, n), e = errno;
        const unsigned long q = ERR_peek_error();
        ERR_clear_error();
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ||
            (err == SSL_ERROR_SYSCALL && (e == EINTR || e == EAGAIN || e == EWOULDBLOCK))) {
            if (Abandoned(r)) return -ECANCELED;
            WaitSsl(r->Ssl, err == SSL_ERROR_WANT_READ ? err : SSL_ERROR_WANT_WRITE, 100);
            continue;
        }
        if (err == SSL_ERROR_ZERO_RETURN) return -1;
        if (err == SSL_ERROR_SYSCALL) {
            if (q == 0 && (e == 0 || e == ECONNRESET || e == ECONNABORTED || e == EPIPE)) return -1;
            return e > 1 ? -e : -EIO;
        }
        return -EPROTO;
    }
    return count;
}

// Reads from the program's connection: > 0 bytes read; 0 nothing for now; -1
// closed, reset or aborted; other negative values are negated error numbers.
int ClientRead(int fd, char* buf, int cap) {
    ssize_t n = recv(fd, buf, size_t(cap), 0);
    if (n > 0) return int(n);
    if (n == 0) return -1;
    const int e = errno;
    if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK) return 0;
    if (e == ECONNRESET || e == ECONNABORTED) return -1;
    return e > 1 ? -e : -EIO;
}

// Sends all `count` bytes to the program, retrying after at most 5 ms while its
// socket is full. Returns count; -1 when the program closed; else a negated
// error number (-ECANCELED when the relay is asked to end meanwhile).
int ClientWrite(const HttpRelay* r, const char* buf, int count) {
    int done = 0;
    while (done < count) {
        ssize_t n = send(r->ClientSock, buf + done, size_t(count - done), MSG_NOSIGNAL);
        if (n > 0) {
            done += int(n);
            continue;
        }
        const int e = n < 0 ? errno : EAGAIN;
        if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK) {
            if (Abandoned(r)) return -ECANCELED;
            pollfd p{r->ClientSock, POLLOUT, 0};
            poll(&p, 1, 5);
            continue;
        }
        if (e == EPIPE || e == ECONNRESET || e == ECONNABORTED) return -1;
        return e > 1 ? -e : -EIO;
    }
    return count;
}

// Non-blocking, and without Nagle's delay: the relay forwards each piece as it
// comes, so a small last piece of a reply must not wait for the peer's ACK.
void PrepareForRelay(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Passes bytes both ways until either side closes, fails, or an end is requested.
void RelayLoop(HttpRelay* r) {
    const int tid = ThreadId();
    char buf[HTTP_RELAY_CHUNK];
    while (true) {
        // Bytes the SSL layer already holds count as readable.
        const bool pending = SSL_pending(r->Ssl) > 0;
        pollfd p[2] = {{r->ClientSock, POLLIN, 0}, {r->ServerSock, POLLIN, 0}};
        int n = poll(p, 2, pending ? 0 : 1000);
        if (n < 0) continue;
        if (pending) p[1].revents |= POLLIN;
        if (n == 0 && !pending) {
            if (r->State.load() == kHttpEndRequested) {
                GateLog("End HTTP Thread is Happend!\r\n");
                return;
            }
            const int idle = CurrentAdmissionLimits().HallIdleTimeout;
            if (time(nullptr) - r->LastByteAt.load() >= idle) {
                GateLog("http[%d]: %s:%s silent both ways for HallIdleTimeout=%ds, closed\r\n", tid, r->PeerAddr,
                        r->PeerPort, idle);
                return;
            }
            continue;
        }
        TouchActivity();
        if (r->State.load() == kHttpEndRequested) {
            GateLog("End HTTP Thread is Happend and readfds is signaled!\r\n");
            return;
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            int got = ClientRead(r->ClientSock, buf, sizeof buf);
            if (got == 0) continue;
            if (got == -1) {
                GateLog("http[%d]: recv clt socket data, clt active close socket!\r\n", tid);
                return;
            }
            if (got < 0) {
                GateLog("http[%d] clt socket  recv error:%d!\r\n", tid, -got);
                return;
            }
            r->LastByteAt.store(time(nullptr));
            int w = HallWrite(r, buf, got);
            if (w == got) Metrics().relay_bytes.Add(0, got);
            if (w != got) {
                if (w == -1)
                    GateLog(
                        "http[%d]: recv clt data and send to server,server active close "
                        "socket!\r\n",
                        tid);
                else
                    GateLog(
                        "http[%d]:recv clt data and send to server,ssl write error,errno:%d!\r\n",
                        tid, -w);
                return;
            }
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            int got = HallRead(r->Ssl, buf, sizeof buf);
            if (got == 0) continue;
            if (got == -1) {
                GateLog("http[%d]:ssl sock active close!\r\n", tid);
                return;
            }
            if (got < 0) {
                GateLog("http[%d]:ssl sock recv data error:%d!\r\n", tid, -got);
                return;
            }
            r->LastByteAt.store(time(nullptr));
            int w = ClientWrite(r, buf, got);
            if (w == got) Metrics().relay_bytes.Add(1, got);
            if (w != got) {
                if (w == -1)
                    GateLog(
                        "http[%d]:ssl sock recv ssl data and send to clt, clt active close "
                        "socket!\r\n",
                        tid);
                else
                    GateLog("http[%d]:ssl sock recv ssl data and send to clt error:%d!\r\n", tid,
                            -w);
                return;
            }
        }
    }
}

// Counts a relay connection open while it lives.
struct OpenRelayCount {
    OpenRelayCount() { Metrics().relay_open.Add(1); }
    ~OpenRelayCount() { Metrics().relay_open.Add(-1); }
    OpenRelayCount(const OpenRelayCount&) = delete;
    OpenRelayCount& operator=(const OpenRelayCount&) = delete;
};

void CloseHall(HttpRelay* r) {
    if (r->Ssl) {
        SSL_shutdown(r->Ssl);  // a close_notify if the socket takes it; no wait for the answer
        SSL_free(r->Ssl);
        r->Ssl = nullptr;
    }
    if (r->ServerSock >= 0) close(r->ServerSock);
    r->ServerSock = -1;
}

}  // namespace

PTRLIST* HttpRelayList() {
    std::lock_guard<std::mutex> g(g_HttpListLock);
    return g_HttpList;
}

void InitHttpList() {
    std::lock_guard<std::mutex> g(g_HttpListLock);
    if (!g_HttpList) g_HttpList = NewPtrList();
}

int AddHttpRelay(HttpRelay* r) {
    std::lock_guard<std::mutex> g(g_HttpListLock);
    if (!r->HttpList) r->HttpList = g_HttpList;
    if (!r->HttpList) return 0;
    return r->HttpList->ops->AddHead(r->HttpList, r) ? 1 : 0;
}

int RemoveFromHttpList(HttpRelay* r) {
    std::lock_guard<std::mutex> g(g_HttpListLock);
    POSITION pos = r->HttpList ? r->HttpList->ops->Find(r->HttpList, r) : nullptr;
    if (!pos) {
        GateLog("removefromhttpthread table error:pos=NULL\r\n");
        return 0;
    }
    r->HttpList->ops->RemoveAt(r->HttpList, pos);
    GateLog("removefromhttpthread table is ok!\r\n");
    return 1;
}

namespace {

// The user code of a token, NUL-terminated.
void TokenUser(const unsigned char* token, char user[9]) {
    memcpy(user, token, 8);
    user[8] = '\0';
}

// Looks for the running client session a token names (user name and
// SessionId); copies its channel key when found. Only sessions that finished
// their logon have a SessionId and a key; a fast-transfer session has neither
// and never counts. State comes first: the other fields are whole only once it
// says running.
bool FindTokenSession(PTRLIST* sessions, const unsigned char* token, unsigned char key[16]) {
    bool found = false;
    std::lock_guard<std::mutex> g(g_SessionListLock);
    if (sessions)
        PtrListForEach(sessions, [&](void* item) {
            auto* s = static_cast<Session*>(item);
            if (s->State.load() != kRunning || s->Kind == kFastTransfer) return true;
            if (!Field8Equals(s->UserName, token) || !Field8Equals(s->SessionId, token + 8)) return true;
            memcpy(key, s->Key, 16);
            found = true;
            return false;
        });
    return found;
}

// Before a token is checked: a blank SessionId names no session; a locked-out
// user or address is refused without a check. Otherwise 1 with the delay that
// earlier failures earned in *wait_ms. *known says whether the token names a
// running session of its user: one that does not counts against the address
// only, so naming a user costs that user nothing. A refusal names its reason.
int GuardToken(PTRLIST* sessions, const char* peer, const unsigned char* token, bool* known, int* wait_ms,
               const char** reason) {
    *reason = "bad_token";
    *wait_ms = 0;
    *known = false;
    if (Blank8(token + 8)) return 0;
    // A token proves a session key: guessing it is slowed and locked out as
    // guessing a password is.
    char user[9];
    TokenUser(token, user);
    unsigned char key[16];
    *known = FindTokenSession(sessions, token, key);
    OPENSSL_cleanse(key, sizeof key);
    if (!LoginGuardBefore(LoginAttempt{user, peer, kLoginToken, *known}, wait_ms)) {
        GateLog("http token refused: peer=%s locked out\r\n", peer);
        *reason = "locked";
        return 0;
    }
    return 1;
}

// The token against the logged-in client sessions of `sessions`: user name,
// SessionId and HEX32 over the peer's address and port and the session's key.
// Counts the result as GuardToken counted the attempt; 1 when it matches.
int VerifyToken(PTRLIST* sessions, const char* peer, const char* port, const unsigned char* token, bool known) {
    char user[9];
    TokenUser(token, user);
    const LoginAttempt attempt{user, peer, kLoginToken, known};
    unsigned char key[16];
    if (!FindTokenSession(sessions, token, key)) {
        LoginGuardResult(attempt, false);
        return 0;
    }
    unsigned char text[46];
    char head[31];
    snprintf(head, sizeof head, "%-24.24s%-6.6s", peer, port);
    memcpy(text, head, 30);
    memcpy(text + 30, key, sizeof key);
    char expect[33];
    Hex32(text, sizeof text, expect);
    const bool ok = CRYPTO_memcmp(expect, token + 16, 32) == 0;
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(text, sizeof text);
    OPENSSL_cleanse(expect, sizeof expect);
    LoginGuardResult(attempt, ok);
    return ok ? 1 : 0;
}

// The token fields a relay keeps: the session it belongs to.
void TakeTokenSession(HttpRelay* r, const unsigned char* token) {
    TokenUser(token, r->UserName);
    memcpy(r->SessionId, token + 8, 8);
    r->SessionId[8] = '\0';
}

}  // namespace

int CheckHttpToken(HttpRelay* r) {
    const char* reason = "incomplete";
    unsigned char token[HTTP_TOKEN_LEN];
    const int wait = std::min(LoginTimeoutSeconds(), CurrentAdmissionLimits().FirstByteTimeout);
    int ready = WaitReadable(r->ClientSock, wait);
    ssize_t got = -1;
    if (ready <= 0) {
        printf("recv http token error[%d]!\r\n", ready == 0 ? ETIMEDOUT : errno);
    } else {
        got = recv(r->ClientSock, token, sizeof token, 0);
        if (got == 0) printf("client close http socket!\r\n");
        if (got < 0) printf("recv http token error[%d]!\r\n", errno);
        if (got > 0) reason = "bad_token";  // short, or naming no session
    }
    int ok = 0, wait_ms = 0;
    bool known = false;
    if (got == HTTP_TOKEN_LEN && GuardToken(r->SessionList, r->PeerAddr, token, &known, &wait_ms, &reason)) {
        if (wait_ms > 0) {
            pollfd pf{StopEventFd(), POLLIN, 0};
            poll(&pf, pf.fd >= 0 ? 1 : 0, wait_ms);
        }
        ok = !g_StopFlag.load() && VerifyToken(r->SessionList, r->PeerAddr, r->PeerPort, token, known);
        if (ok) TakeTokenSession(r, token);
    }
    OPENSSL_cleanse(token, sizeof token);
    if (!ok) {
        Metrics().login_refusals.Inc(reason);
        return 0;
    }
    Metrics().relay_connections.Inc();
    return 1;
}

namespace {

// A peer can cause a refused-token line per connection it opens: bounded a second.
GateLogRate g_token_lines("check client http token error!", 20);

void TokenRefusalLine() {
    if (g_token_lines.Allow()) GateLog("check client http token error!\r\n");
}

// A hall connection run by the pending-connection loop until its token passed
// and a relay slot is free; then the relay gets its thread.
class HallTokenStage final : public PendingWork {
public:
    HallTokenStage(const char* peer, const char* port, RelayHandOff hand_off) : hand_off_(std::move(hand_off)) {
        snprintf(peer_, sizeof peer_, "%s", peer ? peer : "");
        snprintf(port_, sizeof port_, "%s", port ? port : "");
    }
    ~HallTokenStage() override {
        OPENSSL_cleanse(token_, sizeof token_);
        delete relay_;
    }

    bool Begin(int) override { return true; }
    int Missing(const unsigned char*, size_t n) override {
        return n >= size_t(HTTP_TOKEN_LEN) ? 0 : int(HTTP_TOKEN_LEN - n);
    }

    PendingNext Complete(int fd, const unsigned char* data, size_t) override {
        memcpy(token_, data, HTTP_TOKEN_LEN);
        relay_ = hand_off_.Make();
        if (!relay_) return Refuse("incomplete");
        relay_->ClientSock = fd;
        snprintf(relay_->PeerAddr, sizeof relay_->PeerAddr, "%s", peer_);
        snprintf(relay_->PeerPort, sizeof relay_->PeerPort, "%s", port_);
        const char* reason = "bad_token";
        int wait_ms = 0;
        if (!GuardToken(relay_->SessionList, peer_, token_, &known_, &wait_ms, &reason)) return Refuse(reason);
        if (wait_ms > 0) return PendingNext::Wait(wait_ms);
        return Decide();
    }

    PendingNext Resume(int) override { return Decide(); }

    void Dropped(PendingDrop why) override {
        Metrics().login_refusals.Inc("incomplete");
        if (why != PendingDrop::kEvicted && why != PendingDrop::kStopping) TokenRefusalLine();
    }

private:
    // A refused token: the reason counted, the line, the connection closed
    // (the loop closes the socket; the relay record never ran).
    PendingNext Refuse(const char* reason) {
        Metrics().login_refusals.Inc(reason);
        TokenRefusalLine();
        delete relay_;
        relay_ = nullptr;
        return PendingNext::Linger(0);
    }

    PendingNext Decide() {
        if (g_StopFlag.load()) return Refuse("stopping");
        const int ok = VerifyToken(relay_->SessionList, peer_, port_, token_, known_);
        TakeTokenSession(relay_, token_);
        OPENSSL_cleanse(token_, sizeof token_);
        if (!ok) return Refuse("bad_token");
        char limit[128];
        if (!TakeRelaySlot(relay_->UserName, relay_->SessionId, limit)) {
            GateLog("connection refused: peer=%s port=http limit=%s\r\n", peer_, limit);
            Metrics().login_refusals.Inc("session_limit");
            delete relay_;
            relay_ = nullptr;
            return PendingNext::Linger(0);
        }
        relay_->Counted = 2;
        Metrics().relay_connections.Inc();
        if (!hand_off_.Start(relay_)) {
            ReleaseRelaySlot(relay_->UserName, relay_->SessionId);
            delete relay_;
            relay_ = nullptr;
            return PendingNext::Linger(0);
        }
        relay_ = nullptr;  // the relay's thread owns the record and the socket now
        return PendingNext::Done();
    }

    RelayHandOff hand_off_;
    char peer_[24];
    char port_[12];
    unsigned char token_[HTTP_TOKEN_LEN] = {};
    HttpRelay* relay_ = nullptr;
    bool known_ = false;
};

}  // namespace

std::unique_ptr<PendingWork> NewHallTokenStage(const char* peer, const char* port, RelayHandOff hand_off) {
    return std::make_unique<HallTokenStage>(peer, port, std::move(hand_off));
}

int OpenHallSsl(char* msg, SSL** ssl, SSL_CTX* ctx, int* sock, PTRLIST* list) {
    // No read-ahead: the relay's poll asks SSL_pending, which does not count
    // bytes read ahead and not yet decrypted.
    static const TlsLinkTexts kHallTexts = {"HTTP ", "创建新的HTTP_SSL会话失败!",
                                            "User stop TarnGate servcie \r\n", false};
    return OpenTlsLink(msg, ssl, ctx, sock, list, kHallTexts);
}

void HttpRelayThread(HttpRelay* r) {
    int on = 1;
    setsockopt(r->ClientSock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    {
        OpenRelayCount open;
        char msg[256];
        if (!OpenHallSsl(msg, &r->Ssl, r->Ctx, &r->ServerSock, r->RelayServers)) {
            GateLog("Create http Ssl error!\r\n");
            CloseHall(r);
        } else {
            int running = kHttpNew;
            // An end asked for while the link was being opened stands.
            r->State.compare_exchange_strong(running, kHttpRelaying);
            PrepareForRelay(r->ClientSock);
            PrepareForRelay(r->ServerSock);
            RelayLoop(r);
            CloseHall(r);
        }
    }
    close(r->ClientSock);
    r->ClientSock = -1;
    RemoveFromHttpList(r);
    if (r->Counted == 2) ReleaseRelaySlot(r->UserName, r->SessionId);
    delete r;
}

int EndHallRelaysOf(const char* user, const char* session_id) {
    int n = 0;
    std::lock_guard<std::mutex> g(g_HttpListLock);
    if (!g_HttpList) return 0;
    PtrListForEach(g_HttpList, [&](void* item) {
        auto* r = static_cast<HttpRelay*>(item);
        if (!CodeEquals(user, r->UserName)) return true;
        if (session_id && !Same8(session_id, r->SessionId)) return true;
        if (r->State.exchange(kHttpEndRequested) != kHttpEndRequested) ++n;
        return true;
    });
    return n;
}

void ForEachHallRelay(const std::function<void(const HttpRelay&)>& fn) {
    std::lock_guard<std::mutex> g(g_HttpListLock);
    if (!g_HttpList) return;
    PtrListForEach(g_HttpList, [&](void* item) {
        fn(*static_cast<const HttpRelay*>(item));
        return true;
    });
}

namespace {
std::atomic<int> g_LiveRelays{0};
}  // namespace

HttpRelay::HttpRelay() { g_LiveRelays.fetch_add(1); }
HttpRelay::~HttpRelay() { g_LiveRelays.fetch_sub(1); }

int LiveHttpRelays() { return g_LiveRelays.load(); }

bool WaitHttpRelaysGone(int seconds) {
    for (int i = 0; i < seconds * 20 && g_LiveRelays.load() > 0; ++i) poll(nullptr, 0, 50);
    return g_LiveRelays.load() == 0;
}

int EndAllHttpSession(PTRLIST* http_list) {
    int count;
    {
        std::lock_guard<std::mutex> g(g_HttpListLock);
        count = http_list ? http_list->ops->GetCount(http_list) : 0;
    }
    GateLog("EndHttpSession:%d!\r\n", count);
    std::lock_guard<std::mutex> ending(g_SessionEndLock);
    for (int pass = 0; pass < 30; ++pass) {
        {
            std::lock_guard<std::mutex> g(g_HttpListLock);
            if (!http_list || !http_list->ops->GetHeadPosition(http_list)) {
                GateLog("No Http Threads in Gate!\r\n");
                return 1;
            }
            PtrListForEach(http_list, [](void* item) {
                int relaying = kHttpRelaying;
                static_cast<HttpRelay*>(item)->State.compare_exchange_strong(relaying,
                                                                             kHttpEndRequested);
                return true;
            });
        }
        GateLog("end NO.%d\r\n", pass);
        if (pass < 29) sleep(1);
    }
    SetLastActivity(0);
    GateLog("EndAllHttpSession return TRUE!\r\n");
    return 1;
}

}  // namespace tarn
