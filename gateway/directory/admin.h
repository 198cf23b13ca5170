// Administration of the local user directory through the gateway services
// "OPERATOR_MANAGER" and "GROUP_MANAGER" of the domain "GATE_MANAGER".
#pragma once

#include "gateway/client/session.h"
#include "gateway/client/wire_types.h"

namespace tarn {

// Operator administration: the request in s->ClientIn with its converted head.
// Sends exactly one reply. Returns 0 when the session must end (the reply could
// not be sent), else 1.
int OperatorAdmin(Session* s, const ReqHead& req);
// Group administration, the same way.
int GroupAdmin(Session* s, const ReqHead& req);

}  // namespace tarn
