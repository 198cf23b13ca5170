// TARN client library inside this tree: the installed interface
// (sdk/include/tarnclient/client.h) over the gateway's own wire records and
// frame store, so that tools and tests share one definition of each record and
// keep reaching the protocol floor's names through this header.
#pragma once

#include "gateway/proto/fzxy_buf.h"
#include "gateway/proto/wire_types.h"

#define TARNCLIENT_HAVE_WIRE_RECORDS 1
#include "sdk/include/tarnclient/client.h"
