// Server frames over a plain TCP connection (the fast-transfer channel): the same
// 9-byte header and compression as the SSL link, with bounded waits.
#pragma once

#include "gateway/proto/fzxy_buf.h"

namespace tarn {

// Compresses and sends a whole frame. Returns 1 or 0 (logged).
int SendFramePlain(int sock, FzxyBuf& frame);
// Receives a whole frame and expands it; a peer that sends nothing for 10
// seconds in the middle of a frame ends the receive. Returns 1 or 0 (logged).
int RecvFramePlain(int sock, FzxyBuf& frame);

}  // namespace tarn
