// Client authentication: challenge, login message, the four kinds of login,
// the session key.
#pragma once

#include "gateway/client/session.h"
#include "gateway/proto/wire_types.h"

namespace tarn {

// HEX32: the engine's 16-byte digest of data as 32 lowercase hex characters.
void Hex32(const void* data, size_t len, char out[33]);

// The stages of a login, in order, so that the pending-connection loop can run
// them without a thread of the connection's own:
//   NewChallenge       16 hex characters of fresh randomness (false, logged,
//                      when the random generator fails)
//   LoginFrameMissing  bytes of the login frame still missing after the `n`
//                      received (the header, then the body it announces); -1,
//                      logged, when the header announces a body no login has
//   ReadLoginFrame     the message type and login record of the whole frame
//   GuardLogin         0 (logged) when the user or address is locked out now,
//                      else 1 with the delay that earlier failures earned
//   DecideLogin        after that delay: checks the response against the
//                      directory (or the manager's password) and counts the
//                      result; 1 with the session's key, user, group and kind
//                      filled, or 0 with a reason (a label of the login-refusal
//                      metric) and a text in why[256]
struct LoginFrame {
    char Type[3];
    LoginRecord Rec;
    bool Known;  // the code names a directory user or group (set by GuardLogin)
};
bool NewChallenge(char out[17]);
int LoginFrameMissing(const unsigned char* data, size_t n);
void ReadLoginFrame(const unsigned char* data, size_t n, LoginFrame* f);
void WipeLoginFrame(LoginFrame* f);
int GuardLogin(Session* s, LoginFrame* f, int* wait_ms);
int DecideLogin(Session* s, const LoginFrame& f, const char* challenge, char* why, const char** reason);

// Runs the whole login on the session's (blocking) client socket. Returns 1 with the
// session's key, user, group, kind, product and version filled, or 0 with a
// reason in why[256] (may be empty).
int CheckClientPassword(Session* s, char* why);

}  // namespace tarn
