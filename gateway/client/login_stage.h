// The login of a client-port or local-port connection as a stage of the
// pending-connection loop: the challenge goes out when the connection is taken
// in, the login frame is collected by the loop, the delay that earlier failures
// earned is waited there, and only a login that passed gets a session record
// with a slot and a thread of its own.
#pragma once

#include <functional>
#include <memory>

#include "gateway/client/session.h"
#include "gateway/core/pending_loop.h"

namespace tarn {

// What the host gives a login stage.
struct LoginHandOff {
    // A session record for the connection `fd` of `kind` from peer:port,
    // filled with what the runtime holds (tables, configuration, context,
    // address lists); nullptr when out of memory.
    std::function<Session*(int kind, int fd, const char* peer, const char* port)> Make;
    // Lists the session and starts its thread once the login passed; false
    // when it could not start (the record is the caller's again, unlisted).
    std::function<bool(Session*)> Start;
};

// The stage of one connection on the client port (kind 0) or the local port
// (kind 2).
std::unique_ptr<PendingWork> NewLoginStage(int kind, const char* peer, const char* port,
                                           LoginHandOff hand_off);

}  // namespace tarn
