// Administration of the local user directory through the gateway services
// "OPERATOR_MANAGER" and "GROUP_MANAGER" of the domain "GATE_MANAGER".
#pragma once

#include <string>

#include "gateway/client/session.h"
#include "gateway/directory/tables.h"
#include "gateway/proto/wire_types.h"

namespace tarn {

// Operator administration: the request in s->ClientIn with its converted head.
// Sends exactly one reply. Returns 0 when the session must end (the reply could
// not be sent), else 1.
int OperatorAdmin(Session* s, const ReqHead& req);
// Group administration, the same way.
int GroupAdmin(Session* s, const ReqHead& req);

// The mailbox list of a profile file (section "MailBox", key "Number" = n, keys
// "1" to "n"): n names, each cut to 8 bytes without splitting a double-byte
// character and padded with spaces (8 spaces for a missing key). A missing file
// or key gives no names; at most kMailboxMax names are read.
constexpr int kMailboxMax = 10000;
std::string ReadMailboxList(const std::string& path);

// Marks every open session whose login code equals `code` (CodeEquals) to end:
// every one, not only the first found, since a user who is deleted or changed
// must not stay logged in on a second connection. Returns the number marked.
int EndSessionsOf(const char* code);

// After a reload of the tables: marks to end every running session whose user
// the directory no longer holds (operators and service programs by their user
// code, group leaders by their group code), with one gate-log line each. The
// gateway manager and fast-transfer connections have no directory entry and
// are left alone. Returns the number of sessions marked.
int EndSessionsNotInDirectory(UserDirectory* dir);

}  // namespace tarn
