// What the host knows about its own link to the central server, from the
// start-up logon and the maintenance thread's exchanges, for the status server
// and the server-link gauge.
#pragma once

#include <ctime>

#include "gateway/core/ptrlist.h"
#include "gateway/services/status_http.h"

namespace tarn {

// Records one exchange of the gateway's own at `now`: its result (>= 0: the
// link and logon worked), its message text (GBK) and the address list it
// used (the server shown is the list's first entry, or `fallback` when the
// list is empty). Sets Metrics().server_link_up when the state is known.
void NoteLinkExchange(int rc, const char* msg, PTRLIST* list, const char* fallback, time_t now);

// A copy of the link state, taken under its lock.
void CopyLinkStatus(LinkStatus* out);

// Extra rows the status page shows with the link ("network type", ...).
void SetLinkStatusRows(const std::vector<std::pair<std::string, std::string>>& rows);

}  // namespace tarn
