// The gateway's own services ("E6" requests): the entry point the dispatcher
// is given at start-up (InstallGatewayServices(GatewayService)).
#pragma once

#include "gateway/client/session.h"
#include "gateway/proto/wire_types.h"

namespace tarn {

// Answers one "E6" request of the session. Returns 1 to keep the session, 0
// to end it (a reply that cannot be sent).
int GatewayService(Session* s, const ReqHead& req);

}  // namespace tarn
