// Frames between a session and its client: receiving in pieces, sending with
// the channel cipher, and relaying frames between client and server forms.
#pragma once

#include "gateway/client/session.h"
#include "gateway/proto/gate_replies.h"

namespace tarn {

// Reads what the client socket holds; a completed frame is decrypted and
// dispatched. Returns 1 to keep the session, 0 to end it.
int RecvFromClient(Session* s);
// Encrypts (kinds 0-3) and sends the client-out buffer. Returns 1 or 0.
int SendToClient(Session* s);
// Sends a gateway reply through the client channel.
int SendGateReply(Session* s, const char* msgtype, const struct ReqHead* req, const char* retcode, const char* text);
// The same with the RETCODE and text of a row of the reply table; `text`, when
// given, stands in for the row's (rows without a text of their own need one).
int SendGateReply(Session* s, const char* msgtype, const struct ReqHead* req, GateReply reply,
                  const char* text = nullptr);

// Sends the logout reply "E3" (or "EB"): every field of the head blank, RETCODE
// four spaces, DataSize and SigFlag included.
int SendLogoutReply(Session* s, const char* type);

// Sends a login reply ("E1"/"E9") through the client channel.
int SendLoginReply(Session* s, const char* type, const struct LoginReply& r);

// Rebuilds a server frame (9-byte header) as a client frame in `client`. The
// client header carries the server frame's flag byte, or `flag` when given.
int ServerToClientFrame(FzxyBuf& server, FzxyBuf& client, int flag = -1);
// Rebuilds a client frame (17-byte header) as a server frame in `server`.
int ClientToServerFrame(FzxyBuf& client, FzxyBuf& server);

}  // namespace tarn
