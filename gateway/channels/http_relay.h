// The online-business-hall HTTP relay: connections on GatePort + 2 that prove
// with a 48-byte token that they belong to a logged-in client session, then
// have every byte passed unchanged to and from an online-hall server over SSL.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>

#include "gateway/core/pending_loop.h"
#include "gateway/core/ptrlist.h"

namespace tarn {

constexpr int HTTP_TOKEN_LEN = 48;
// Largest piece moved in one read on either side of a relay.
constexpr int HTTP_RELAY_CHUNK = 16384;

// Relay states.
enum { kHttpRelaying = 0, kHttpEndRequested = 1, kHttpNew = 2 };

// One relay connection, allocated by the accept loop.
struct HttpRelay {
    int ClientSock = -1;
    int ServerSock = -1;
    SSL* Ssl = nullptr;
    SSL_CTX* Ctx = nullptr;
    PTRLIST* SessionList = nullptr;
    PTRLIST* HttpList = nullptr;
    PTRLIST* RelayServers = nullptr;  // "WSYYT_<prefix>Client"
    char PeerAddr[24] = {};
    char PeerPort[12] = {};
    // The session whose token opened the relay: the manager's kill of that
    // session and the deletion of its user end the relay too.
    char UserName[9] = {};
    char SessionId[9] = {};
    time_t OpenedAt = time(nullptr);
    // Seconds since 1970 of the last byte either way (HallIdleTimeout).
    std::atomic<time_t> LastByteAt{time(nullptr)};
    // Written by EndAllHttpSession from the main thread, read by the relay thread.
    std::atomic<int> State{kHttpNew};
    // Which admission count the relay holds: 0 none, 2 a relay slot (once its
    // token passed). Released by the relay thread.
    int Counted = 0;

    HttpRelay();
    ~HttpRelay();
    HttpRelay(const HttpRelay&) = delete;
    HttpRelay& operator=(const HttpRelay&) = delete;
};

// Relay records that exist: shut-down frees what relays use (the context, the
// relay-server list, the session list) only once this is 0.
int LiveHttpRelays();
// Waits until no relay record is left, at most `seconds`. Returns true when none is.
bool WaitHttpRelaysGone(int seconds);

// Creates the relay list at start-up; HttpRelayList() gives it (nullptr before).
void InitHttpList();
PTRLIST* HttpRelayList();

// Adds a new relay record to its HTTP list (r->HttpList, else the relay list). Returns
// 1, or 0 when out of memory.
int AddHttpRelay(HttpRelay* r);
// Removes the record from its HTTP list. Returns 1 when it was found and removed.
int RemoveFromHttpList(HttpRelay* r);
// Thread body of one relay whose token passed: opens the online-hall link and
// relays; closes both connections, removes the record from the HTTP list and
// frees it at its end.
void HttpRelayThread(HttpRelay* r);

// What the host gives a hall connection's token stage: a relay record filled
// with what the runtime holds (context, session list, relay servers; nullptr
// when out of memory), and the start of its thread once the token passed and a
// relay slot is held (lists it; false when it could not start, the record is
// the caller's again, unlisted).
struct RelayHandOff {
    std::function<HttpRelay*()> Make;
    std::function<bool(HttpRelay*)> Start;
};
// The stage of one connection on the hall port in the pending-connection loop:
// its 48-byte token collected, the guard's delay waited, the token checked.
std::unique_ptr<PendingWork> NewHallTokenStage(const char* peer, const char* port, RelayHandOff hand_off);

// Asks the relays opened with a token of `user` (and of `session_id` when not
// null) to end; they end within a second. Returns how many were asked.
int EndHallRelaysOf(const char* user, const char* session_id);
// Calls fn for every relay record, under the relay list's lock.
void ForEachHallRelay(const std::function<void(const HttpRelay&)>& fn);
// Asks every relay to end and waits (at most 30 passes a second apart). Returns 1.
int EndAllHttpSession(PTRLIST* http_list);

// The whole token check on a blocking socket (tests): reads the 48-byte token with one receive (waiting at most the registry's
// LoginTimeout or FirstByteTimeout, whichever is shorter, and no longer than a
// stop request) and checks it against
// the logged-in client sessions of r->SessionList: user name (8), SessionId (8)
// and HEX32 over "%-24s" peer address, "%-6s" peer port and the session's
// channel key. Returns 1 when it matches, else 0.
int CheckHttpToken(HttpRelay* r);

// Connects through `list` to an online-hall server and runs the TLS handshake,
// each of its reads and writes bounded by the registry's LoginTimeout. Returns 1 with *ssl and
// *sock, or 0 with a reason in msg[256] (*ssl null, *sock -1).
int OpenHallSsl(char* msg, SSL** ssl, SSL_CTX* ctx, int* sock, PTRLIST* list);

}  // namespace tarn
