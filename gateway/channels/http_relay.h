// The online-business-hall HTTP relay: connections on GatePort + 2 that prove
// with a 48-byte token that they belong to a logged-in client session, then
// have every byte passed unchanged to and from an online-hall server over SSL.
#pragma once

#include <openssl/ssl.h>

#include <mutex>

#include "gateway/common/ptrlist.h"

namespace tarn {

constexpr int HTTP_TOKEN_LEN = 48;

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
    char PeerAddr[24];
    char PeerPort[12];
    int State = kHttpNew;
};

// The relay list and its lock.
extern PTRLIST* g_HttpList;
extern std::mutex g_HttpListLock;
// Creates the relay list at start-up.
void InitHttpList();

// Adds a new relay record to the HTTP list. Returns 1, or 0 when out of memory.
int AddHttpRelay(HttpRelay* r);
// Thread body of one relay; closes both connections, removes the record from
// the HTTP list and frees it at its end.
void HttpRelayThread(HttpRelay* r);
// Asks every relay to end and waits (at most 30 passes a second apart). Returns 1.
int EndAllHttpSession(PTRLIST* http_list);

}  // namespace tarn
