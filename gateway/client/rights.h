// The rights of a session's business request: the directory's business and
// file checks applied to the session's user or group and to the request in its
// client frame.
#pragma once

#include "gateway/client/session.h"
#include "gateway/directory/file_rights.h"
#include "gateway/proto/wire_types.h"

namespace tarn {

// Business right of an operator session: its user rights, then, when the
// configuration's ExtFtpRight is '1', the operator file check on the request in
// s->ClientIn. 1 allowed; 0 refused with the reason in why[kRightTextLen].
int OperatorBusinessCheck(Session* s, const ReqHead& req, char* why);
// Business right of a group leader session: its group rights, then the group
// file check when ExtFtpRight is '1'.
int GroupBusinessCheck(Session* s, const ReqHead& req, char* why);
// The business right of the session's kind (an operator's as above, a group
// leader's as above; the gateway manager passes; any other kind is refused)
// for a request whose data part is `data_len` bytes at `data_at` in s->ClientIn
// (a request carried inside another frame's data). 1 allowed; 0 refused.
int SessionBusinessCheck(Session* s, const ReqHead& req, int64_t data_at, int64_t data_len,
                         char* why);

}  // namespace tarn
