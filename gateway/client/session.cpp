// Client sessions: the record, the list, the session thread and the ending of
// sessions.
#include "gateway/client/session.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "engine/pelt.h"
#include "gateway/client/admission.h"
#include "gateway/client/auth.h"
#include "gateway/client/client_io.h"
#include "gateway/client/dispatch.h"
#include "gateway/core/config.h"
#include "gateway/core/gatelog.h"
#include "gateway/core/metrics.h"
#include "gateway/core/util.h"
#include "gateway/proto/fields.h"
#include "gateway/proto/trans_halv.h"
#include "gateway/proto/wire.h"
#include "gateway/serverlink/connect.h"
#include "gateway/serverlink/logon.h"
#include "gateway/serverlink/ssl_io.h"
#include "gateway/serverlink/ssl_setup.h"

namespace tarn {

char g_GatePin[9];
std::mutex g_GatePinLock;
PTRLIST* g_SessionList = nullptr;
std::mutex g_SessionListLock;
std::mutex g_SessionEndLock;

namespace {

// Counts Session records from NewSession's allocation to the end of FreeSession;
// LiveSessionRecords and WaitSessionsGone read it.
std::atomic<int> g_LiveRecords{0};

// The gateway password, once for the process.
std::mutex g_GatePasswordLock;
char g_GatePassword[11];

}  // namespace

void SetGatewayPassword(const char* password) {
    std::lock_guard<std::mutex> g(g_GatePasswordLock);
    // Holds ten characters and a terminator: a longer password is truncated, and a null one is
    // stored as empty.
    snprintf(g_GatePassword, sizeof g_GatePassword, "%s", password ? password : "");
}

void GatewayPasswordCopy(char out[11]) {
    std::lock_guard<std::mutex> g(g_GatePasswordLock);
    memcpy(out, g_GatePassword, sizeof g_GatePassword);
}

void ClearGatewayPassword() {
    std::lock_guard<std::mutex> g(g_GatePasswordLock);
    // OPENSSL_cleanse zeroes the stored password in place, so later copies yield an empty string.
    OPENSSL_cleanse(g_GatePassword, sizeof g_GatePassword);
}

int LiveSessionRecords() { return g_LiveRecords.load(); }

bool WaitSessionsGone(int seconds) {
    // Checks every 50 ms, so `seconds` becomes seconds*20 polls: for 3 seconds, at most 60 waits.
    // A zero or negative count reads the counter once and returns at once.
    for (int i = 0; i < seconds * 20 && g_LiveRecords.load() > 0; ++i) poll(nullptr, 0, 50);
    return g_LiveRecords.load() == 0;
}

void PublishLogin(Session* s, const char* user, const char* group, int kind) {
    // This is the lock under which other threads read these fields, so a reader never sees a user
    // name from one login with a kind from another.
    std::lock_guard<std::mutex> g(g_SessionListLock);
    snprintf(s->UserName, sizeof s->UserName, "%s", user);
    snprintf(s->GroupCode, sizeof s->GroupCode, "%s", group);
    s->Kind = kind;
}

// A relaxed store is enough because the time stands alone and orders no other data.
void TouchRequest(Session* s) { s->LastRequestAt.store(time(nullptr), std::memory_order_relaxed); }

void InitSessionList() {
    // Takes no lock itself; AddSession calls it under g_SessionListLock.
    if (!g_SessionList) g_SessionList = NewPtrList();
}

Session* NewSession() {
    Session* s = new (std::nothrow) Session();
    if (!s) return nullptr;
    // Counted before the buffers are made, so that the FreeSession below, which subtracts one,
    // keeps the count balanced when an allocation fails.
    g_LiveRecords.fetch_add(1);
    s->ClientIn = new (std::nothrow) FzxyBuf();
    s->ClientOut = new (std::nothrow) FzxyBuf();
    s->ServerIn = new (std::nothrow) FzxyBuf();
    s->ServerOut = new (std::nothrow) FzxyBuf();
    if (!s->ClientIn || !s->ClientOut || !s->ServerIn || !s->ServerOut) {
        // Deleting the buffers that are still null does nothing, so a record with only some
        // buffers is freed without harm.
        FreeSession(s);
        return nullptr;
    }
    // The key and every text field start empty, whatever the constructor left in them.
    memset(s->Key, 0, sizeof s->Key);
    s->UserName[0] = s->GroupCode[0] = s->LoginTime[0] = s->SessionId[0] = '\0';
    s->PeerAddr[0] = s->PeerPort[0] = s->GateUser[0] = '\0';
    s->ServiceDomain[0] = s->ServiceName[0] = s->ProductId[0] = s->Version[0] = '\0';
    return s;
}

void FreeSession(Session* s) {
    if (!s) return;
    delete s->ClientIn;
    delete s->ClientOut;
    delete s->ServerIn;
    delete s->ServerOut;
    // The key is wiped before its memory goes back to the heap.
    OPENSSL_cleanse(s->Key, sizeof s->Key);
    delete s;
    // The last thing a session thread does: shut-down waits for this count.
    g_LiveRecords.fetch_sub(1);
}

int AddSession(Session* s) {
    std::lock_guard<std::mutex> g(g_SessionListLock);
    InitSessionList();
    s->List = g_SessionList;
    // The newest session goes first. Returns 0 when the list cannot take the record; s->List is
    // set either way.
    return g_SessionList->ops->AddHead(g_SessionList, s) ? 1 : 0;
}

int RemoveFromSessionList(Session* s) {
    std::lock_guard<std::mutex> g(g_SessionListLock);
    // The lookup is by pointer value: a record never added, or already removed, is logged and
    // gives 0.
    POSITION pos = g_SessionList ? g_SessionList->ops->Find(g_SessionList, s) : nullptr;
    if (!pos) {
        GateLog("removefromthread table error:pos=NULL\r\n");
        return 0;
    }
    g_SessionList->ops->RemoveAt(g_SessionList, pos);
    GateLog("removefromthread table is ok!\r\n");
    return 1;
}

// Marks every listed session kEndRequested once a second, for up to 30 passes, and returns 1 as
// soon as the list is empty. After the last pass it waits one more second, resets the
// last-activity mark and returns 1 all the same.
int EndAllSession() {
    int count;
    {
        std::lock_guard<std::mutex> g(g_SessionListLock);
        count = g_SessionList ? g_SessionList->ops->GetCount(g_SessionList) : 0;
    }
    GateLog("EndSession:%d!\r\n", count);
    // Held for the whole wait, so a second EndAllSession waits until this one returns.
    std::lock_guard<std::mutex> ending(g_SessionEndLock);
    for (int pass = 0; pass < 30; ++pass) {
        {
            std::lock_guard<std::mutex> g(g_SessionListLock);
            if (!g_SessionList || !g_SessionList->ops->GetHeadPosition(g_SessionList)) {
                GateLog("No Threads in Gate!\r\n");
                return 1;
            }
            // Sessions still logging in are told too: their login gives up and
            // they end without a server link.
            PtrListForEach(g_SessionList, [](void* item) {
                // Overwriting kNew makes the kNew-to-kRunning exchange in ClientSessionThread
                // fail; that is how a session still logging in is stopped.
                static_cast<Session*>(item)->State = kEndRequested;
                return true;
            });
        }
        GateLog("end NO.%d\r\n", pass);
        // The 30th pass does not sleep here; the single sleep after the loop follows instead.
        if (pass < 29) sleep(1);
    }
    sleep(1);
    SetLastActivity(0);
    GateLog("EndAllSession return TRUE!\r\n");
    return 1;
}

namespace {

// Logs the session on over its own link and answers the client's login. A
// failure names its reason (a label of the login-refusal metric) in *reason.
int SessionLogon(Session* s, const char** reason) {
    *reason = "server_link_failed";
    unsigned char info[PELT_CERTINFO_LEN];
    // The owner field of the gateway's own certificate on this link supplies the 8-character gate
    // code for the logon record.
    X509* cert = SSL_get_certificate(s->Ssl);
    if (!cert || PELT_GetCertInfoEx(cert, info) != 1) {
        GateLog("SSL_get_certificate failed\r\n");
        return 0;
    }
    char gate_code[9];
    memcpy(gate_code, info + PELT_CI_OWNER, 8);
    gate_code[8] = '\0';
    ServerLogonRecord rec;
    const bool service = s->Kind == kServiceProgram;
    char password[11];
    // The password is copied from the locked global. The copy, the record and its wire form are
    // each wiped right after use.
    GatewayPasswordCopy(password);
    BuildSessionLogonRecord(&rec, gate_code, s->UserName, password, service ? s->ServiceDomain : "",
                            service ? s->ServiceName : "", s->ProductId, s->Version);
    OPENSSL_cleanse(password, sizeof password);
    char wire[HEAD_LEN];
    ConvertFields(kServerLogonRecordToWire, &rec, sizeof rec, wire, sizeof wire);
    OPENSSL_cleanse(&rec, sizeof rec);
    // Service programs log on with frame type "14" and expect "15" back; every other kind uses
    // "10" and expects "11".
    int ok = MakeFrame(*s->ServerOut, service ? "14" : "10", wire, HEAD_LEN) && SendToHalv(s->Ssl, *s->ServerOut) &&
             RecvFromHalv(s->Ssl, *s->ServerIn);
    OPENSSL_cleanse(wire, sizeof wire);
    if (!ok) return 0;
    char body[MSGHEAD_LEN];
    // Blank-filled, so a short reply leaves spaces rather than stack bytes in what ConvertFields
    // reads.
    memset(body, ' ', sizeof body);
    // Takes the bytes after the HALV head, capped at MSGHEAD_LEN. A reply of HALV_HEAD_LEN + 1
    // bytes gives n = 1 and is refused by the test below.
    int64_t n = std::min<int64_t>(s->ServerIn->GetSize() - HALV_HEAD_LEN, MSGHEAD_LEN);
    s->ServerIn->FzxyToMemcpy(body, HALV_HEAD_LEN, n);
    if (n < 2 || strncmp(body, service ? "15" : "11", 2) != 0) return 0;
    ServerLogonReply reply;
    // Skips the two type characters and converts the rest as the reply record.
    ConvertFields(kServerLogonReplyFromWire, body + 2, HEAD_LEN, &reply, sizeof reply);
    {
        std::lock_guard<std::mutex> g(g_SessionListLock);
        // SessionId is one of the fields that other threads read under the session-list lock.
        snprintf(s->SessionId, sizeof s->SessionId, "%s", reply.SessionId);
    }
    LoginReply lr;
    BuildLoginReply(&lr, reply, s->GateUser, s->Kind);
    // Only result 'S' counts as a logon. Any other result is logged with the reply's text and
    // answered with "E1", for service programs too.
    if (reply.LogonResult == 'S') {
        if (!SendLoginReply(s, service ? "E9" : "E1", lr)) {
            *reason = "incomplete";  // the client went before its login was answered
            return 0;
        }
        std::lock_guard<std::mutex> g(g_SessionListLock);
        // LoginTime and the request time are set only once the client has its success reply.
        TimeStamp(s->LoginTime);
        TouchRequest(s);
        return 1;
    }
    GateLog("LogonReply Error:%s\r\n", reply.ReplyText);
    *reason = "server_refused";
    SendLoginReply(s, "E1", lr);
    return 0;
}

// The login's success line was written when its response checked out, before
// the server link: a session that fails after it says so, naming the same user
// and peer, so that the log does not count a login that never ran.
void LoginFailedAfterCheck(const Session* s, const char* reason) {
    GateLog("login failed after its check: user=%s peer=%s reason=%s\r\n", s->UserName, s->PeerAddr, reason);
}

void CleanUp(Session* s) {
    // Closes the client socket, drops the record from the list and frees it. A session slot is
    // given back only when Counted is 2; a fast-transfer place (1) is not released by this
    // function. The record is gone afterwards.
    close(s->ClientSock);
    RemoveFromSessionList(s);
    if (s->Counted == 2) ReleaseSessionSlot(s->UserName);
    FreeSession(s);
}

}  // namespace

// The link holds copies of the session's SSL and socket. When an exchange replaces the SSL object,
// the caller copies link.Ssl back into the session, as the reset in the relay loop does.
ServerLink SessionLink(Session* s) {
    ServerLink l{};
    l.Ssl = s->Ssl;
    l.Sock = s->ServerSock;
    snprintf(l.SessionId, sizeof l.SessionId, "%s", s->SessionId);
    snprintf(l.GateCode, sizeof l.GateCode, "%s", g_GateCode);
    snprintf(l.UserName, sizeof l.UserName, "%s", s->UserName);
    // A frame that is not the answer awaited goes the way the relay loop sends
    // server frames: through the session's own dispatch to its client.
    l.Stray = [](void* arg, FzxyBuf& frame) {
        auto* ss = static_cast<Session*>(arg);
        // Swap hands the stray frame to ServerIn without copying, and DispatchServerFrame then
        // handles it as if the relay loop had received it.
        ss->ServerIn->Swap(frame);
        return DispatchServerFrame(ss);
    };
    l.StrayArg = s;
    // A pointer, so that the exchange sees and updates the session's own count of relayed "22"
    // requests.
    l.ClientTransIds = &s->ClientTransIds;
    return l;
}

void ClientSessionThread(Session* s) {
    int on = 1;
    setsockopt(s->ClientSock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // Replies go out whole in one send: nothing is gained by holding back a
    // small one until the client acknowledges the last.
    setsockopt(s->ClientSock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A service program switches to the service list only when start-up loaded one; otherwise it
    // keeps the list it was given.
    if (s->Kind == kServiceProgram && s->ServiceAddrList) s->AddrList = s->ServiceAddrList;
    char msg[256];
    // When no server link can be opened, the client gets an "E1" login reply that carries the
    // connect error text.
    if (!OpenServerSsl(msg, &s->Ssl, s->Ctx, &s->ServerSock, s->AddrList)) {
        LoginReply lr;
        BuildLoginFailureReply(&lr, msg);
        SendLoginReply(s, "E1", lr);
        GateLog("LogonReply Error:%s\r\n", msg);
        GateLog("CreateSsl error!\r\n");
        LoginFailedAfterCheck(s, "server_unreachable");
        Metrics().login_refusals.Inc("server_unreachable");
        CloseServerSsl(&s->Ssl, &s->ServerSock);
        CleanUp(s);
        return;
    }
    // A stop that came during the login ends the session here.
    int fresh = kNew;
    // Only kNew becomes kRunning. If EndAllSession has already stored kEndRequested, the exchange
    // fails and the session ends before it logs on.
    if (!s->State.compare_exchange_strong(fresh, kRunning)) {
        Metrics().login_refusals.Inc("stopping");
        LoginFailedAfterCheck(s, "stopping");
        CloseServerSsl(&s->Ssl, &s->ServerSock);
        CleanUp(s);
        return;
    }
    // Reset timing starts here and starts again when the relay loop begins, so the time the logon
    // takes does not count toward ResetTime.
    s->LastReset = time(nullptr);
    const char* why_not = "";
    if (!SessionLogon(s, &why_not)) {
        Metrics().login_refusals.Inc(why_not);
        GateLog("Can not login to halvor!\r\n");
        LoginFailedAfterCheck(s, why_not);
        CloseServerSsl(&s->Ssl, &s->ServerSock);
        CleanUp(s);
        return;
    }
    s->LinkUp = 1;
    Metrics().logins.Add(KindIndex(s->Kind));
    // The login's handshakes ran deep; the relay loop below runs shallow.
    ReleaseStackBelow();
    // Both sockets become nonblocking, so the relay loop's reads return with what has arrived
    // instead of waiting.
    fcntl(s->ClientSock, F_SETFL, fcntl(s->ClientSock, F_GETFL) | O_NONBLOCK);
    fcntl(s->ServerSock, F_SETFL, fcntl(s->ServerSock, F_GETFL) | O_NONBLOCK);
    s->ClientInProgress = s->ServerInProgress = 0;
    s->LastReset = time(nullptr);
    while (true) {
        const int reset = s->Config ? s->Config->ResetTime : 0;
        // A reset runs only between frames, when neither direction is partway through one. With
        // the default ResetTime of 360000 seconds, the link is reset after 100 hours.
        if (reset > 0 && time(nullptr) - s->LastReset >= reset && !s->ClientInProgress && !s->ServerInProgress) {
            ServerLink link = SessionLink(s);
            int ok = SslReset(&link, s->Ctx, link.Stray, link.StrayArg);
            // The session takes the SSL object from the link before ok is tested, so even a failed
            // reset leaves the session holding the link's current object.
            s->Ssl = link.Ssl;
            if (!ok) break;
            s->LastReset = time(nullptr);
        }
        pollfd p[2] = {{s->ClientSock, POLLIN, 0}, {s->ServerSock, POLLIN, 0}};
        // Bytes the SSL library already holds (read ahead) count as readable.
        int r = SSL_has_pending(s->Ssl) ? 1 : poll(p, 2, 5000);
        if (SSL_has_pending(s->Ssl)) p[1].revents = POLLIN;
        // A failed poll, such as one interrupted by a signal, is simply retried.
        if (r < 0) continue;
        // On an idle session, an end request is noticed only at this 5-second timeout.
        if (r == 0) {
            if (s->State.load() == kEndRequested) {
                GateLog("End Thread is Happend!\r\n");
                break;
            }
            continue;
        }
        TouchActivity();
        if (s->State.load() == kEndRequested) {
            // An end request waits while a server frame is half read, so the session ends between
            // frames.
            if (!s->ServerInProgress) {
                printf("ssl_status==wait\r\n");
                GateLog("End Thread is Happend!\r\n");
                break;
            }
            printf("ssl_status!=wait\r\n");
        }
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !RecvFromClient(s)) break;
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            // A read error on the server link, or a failed dispatch, ends the session.
            if (!RecvFromHalv(s->Ssl, *s->ServerIn, true) || !DispatchServerFrame(s)) break;
        }
    }
    char password[9];
    // Every way out of the relay loop logs off with a password from LogoffPassword, and the
    // password is wiped after use.
    LogoffPassword(password);
    Logoff(s->Ssl, s->UserName, password, s->Kind);
    OPENSSL_cleanse(password, sizeof password);
    CloseServerSsl(&s->Ssl, &s->ServerSock);
    CleanUp(s);
}

}  // namespace tarn
