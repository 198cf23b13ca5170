// Client sessions: one Session record and one thread per connection on the
// client and local ports; the process-wide session list.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "gateway/common/ptrlist.h"
#include "gateway/host/config_types.h"
#include "gateway/serverlink/fzxy_buf.h"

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
    char UserName[9];
    char GroupCode[9];
    char LoginTime[15];
    char LastRequest[15];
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
    char GatePassword[11];
    PTRLIST* AddrList = nullptr;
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
};

// The gateway PIN in force (8 characters, space-padded); changed by the PIN service.
extern char g_GatePin[9];
extern std::mutex g_GatePinLock;

// The session list and its locks.
extern PTRLIST* g_SessionList;
// The address list of service programs' links ("<prefix>Server"), set at start-up.
extern PTRLIST* g_ServerAddrList;
extern std::mutex g_SessionListLock;
extern std::mutex g_SessionEndLock;
void InitSessionList();

// Allocates a zeroed record with its four buffers; nullptr when out of memory.
Session* NewSession();
void FreeSession(Session* s);
// Adds to / removes from the session list under its lock.
int AddSession(Session* s);
int RemoveFromSessionList(Session* s);
// Asks the first session of `user` to end. Returns 1.
int EndUserSession(const char* user);
// The first session whose user name and SessionId match (8 characters each).
Session* FindSession(const char* user, const char* session_id);
// Marks every running session to end and waits for the list to empty (30 passes).
int EndAllSession();

// The thread body of a client or local-port session; frees the record at its end.
void ClientSessionThread(Session* s);

// Seconds a client may take to send its login (registry LoginTimeout, default 60).
int LoginTimeoutSeconds();

}  // namespace tarn
