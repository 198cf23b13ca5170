// The gateway's own server link: socket, TLS object and the logon identity.
#pragma once

#include "gateway/proto/server_types.h"

typedef struct ssl_st SSL;  // OpenSSL's connection type, declared as <openssl/ssl.h> does

namespace tarn {

// A handler for a server frame that is not the one a caller waits for.
typedef int (*FrameDispatch)(void* arg, FzxyBuf& frame);

// A server link: a session's own, or the one the gateway uses for itself (the
// maintenance exchange and the directory requests run on it as on a session).
struct ServerLink {
    SSL* Ssl;
    int Sock;
    char SessionId[9];
    char GateCode[9];
    char UserName[9];
    // On a session's link, replies to the client's own earlier requests may
    // arrive while the gateway waits for the answer to one of its requests:
    // they go to Stray (with StrayArg), or are dropped with a log line when it
    // is null. ClientTransIds, when set, counts the client's transaction-number
    // requests still unanswered, whose answers come first.
    FrameDispatch Stray;
    void* StrayArg;
    int* ClientTransIds;
};

}  // namespace tarn
