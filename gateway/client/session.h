// Client sessions: one Session record and one thread per connection on the
// client and local ports; the process-wide session list.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "gateway/core/config.h"
#include "gateway/core/config_types.h"
#include "gateway/core/ptrlist.h"
#include "gateway/proto/fzxy_buf.h"
#include "gateway/serverlink/serverlink_types.h"

namespace tarn {

struct UserDirectory;

enum SessionKind { kOperator = 0, kGroupLeader = 1, kGateManager = 2, kServiceProgram = 3, kFastTransfer = 4 };
enum SessionState { kRunning = 0, kEndRequested = 1, kNew = 2 };

struct Session {
    int ClientSock = -1;
    int ClientInProgress = 0;
    int64_t ClientCount = 0;
    unsigned char HeadBuf[17];  // a header that arrives in pieces is collected here
    int HeadGot = 0;
    int ServerInProgress = 0;
    int64_t ServerCount = 0;
    unsigned char Key[16];
    // UserName, GroupCode, Kind, LoginTime and SessionId are read by other
    // threads (session list, kill, token check, ending a deleted user's
    // session) under the session-list lock: the owning thread writes them only
    // under that lock too (PublishLogin, PublishLogon).
    char UserName[9];
    char GroupCode[9];
    char LoginTime[15];
    // Seconds since 1970 of the last client frame (the session list shows it as
    // a 14-digit time); written by the owning thread alone.
    std::atomic<time_t> LastRequestAt{0};
    FzxyBuf* ClientIn = nullptr;
    FzxyBuf* ClientOut = nullptr;
    FzxyBuf* ServerIn = nullptr;
    FzxyBuf* ServerOut = nullptr;
    SSL* Ssl = nullptr;
    int Kind = kOperator;
    char SessionId[9];
    char PeerAddr[20];
    char PeerPort[7];
    PTRLIST* List = nullptr;
    UserDirectory* Tables = nullptr;
    char GateUser[9];
    // The central server's addresses this session connects to: the client list,
    // or the fast-transfer list for kind 4; a service program (kind 3) uses
    // ServiceAddrList when the start-up loaded one. Both belong to the gateway's
    // start-up and outlive every session.
    PTRLIST* AddrList = nullptr;
    PTRLIST* ServiceAddrList = nullptr;
    SSL_CTX* Ctx = nullptr;
    const TarnConfig* Config = nullptr;
    int ServerSock = -1;
    int LinkUp = 0;
    time_t LastReset = 0;
    std::atomic<int> State{kNew};
    char ServiceDomain[17];
    char ServiceName[17];
    char ProductId[9];
    char Version[8];
    // Which admission count the connection holds: 0 none, 1 a place of the
    // fast-transfer pool, 2 a session slot. Set by the accept loop (fast
    // transfer) and by the login that passed.
    int Counted = 0;
    // The client's transaction-number requests ("22") relayed and not yet
    // answered: their answers reach the client before the gateway's own.
    int ClientTransIds = 0;
    // Monotonic time (MonotonicNs) at which the last business request went on to
    // the server, 0 when none awaits its reply: its reply to the client gives the
    // request duration. Owned by the session thread.
    int64_t RequestSentNs = 0;
};

// The gateway PIN in force (8 characters, space-padded); changed by the PIN service.
extern char g_GatePin[9];
extern std::mutex g_GatePinLock;

// The session list and its locks.
extern PTRLIST* g_SessionList;
extern std::mutex g_SessionListLock;
extern std::mutex g_SessionEndLock;
void InitSessionList();

// Allocates a zeroed record with its four buffers; nullptr when out of memory.
Session* NewSession();
void FreeSession(Session* s);
// Adds to / removes from the session list under its lock.
int AddSession(Session* s);
int RemoveFromSessionList(Session* s);
// Marks every running session to end and waits for the list to empty (30 passes).
int EndAllSession();

// The thread body of a client or local-port session whose login passed (the
// login itself runs in the pending-connection loop); frees the record at its end.
void ClientSessionThread(Session* s);

// Publishes what the login found (user, group, kind) under the session-list lock.
void PublishLogin(Session* s, const char* user, const char* group, int kind);
// Marks the client frame just received (the session list shows its time).
void TouchRequest(Session* s);

// The session's own server link for the gateway's exchanges in the session's
// name (administration reports): replies to the client's earlier requests that
// arrive meanwhile are handed on to the client.
ServerLink SessionLink(Session* s);

// Session records that exist (allocated and not yet freed): shut-down frees what
// sessions share only once this is 0.
int LiveSessionRecords();
// Waits until no session record is left, at most `seconds`. Returns true when none is.
bool WaitSessionsGone(int seconds);

// The gateway password that session logons carry and the manager login checks,
// held once for the process instead of in every session record.
void SetGatewayPassword(const char* password);
// Copies it into out[11]; the caller wipes its copy after use.
void GatewayPasswordCopy(char out[11]);
void ClearGatewayPassword();

}  // namespace tarn
