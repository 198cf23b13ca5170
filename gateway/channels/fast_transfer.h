// The fast file-transfer channel: connections on FastFTPPort relayed, without
// login or channel cipher, to a fast-transfer server over plain TCP.
#pragma once

#include "gateway/client/session.h"

namespace tarn {

// Thread body of a kind-4 session; frees the record at its end.
void FastTransferThread(Session* s);

}  // namespace tarn
