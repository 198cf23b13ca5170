// Client authentication: challenge, login message, the four kinds of login,
// the session key.
#pragma once

#include "gateway/client/session.h"

namespace tarn {

// HEX32: the engine's 16-byte digest of data as 32 lowercase hex characters.
void Hex32(const void* data, size_t len, char out[33]);

// Runs the login on the session's (blocking) client socket. Returns 1 with the
// session's key, user, group, kind, product and version filled, or 0 with a
// reason in why[256] (may be empty).
int CheckClientPassword(Session* s, char* why);

}  // namespace tarn
