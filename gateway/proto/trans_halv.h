// Server frame compression: TransToHalv before sending, TransFromHalv after
// receiving. Bodies up to 4096 bytes go plain, up to 16384 as a zlib stream,
// larger ones as a gzip image; every body moves in pieces of at most 2 MiB.
#pragma once

#include <cstdint>

#include "gateway/proto/fzxy_buf.h"
#include "gateway/proto/server_types.h"

namespace tarn {

// Ceiling for any frame length a peer announces (registry MaxFrameSize).
void SetMaxFrameSize(uint32_t bytes);
uint32_t MaxFrameSize();

// Reads / writes the 9-byte header at the start of a frame buffer.
bool GetHalvHeader(FzxyBuf& frame, HalvHeader* h);
bool PutHalvHeader(FzxyBuf& frame, const HalvHeader& h);

// Compresses the frame in place (header BodyLen = plain body length on entry).
// Returns 1, or 0 on failure. A body that cannot be compressed goes plain.
int TransToHalv(FzxyBuf& frame);

// Expands a received frame, replacing the buffer's contents; afterwards BodyLen
// = PlainLen and Flag keeps its received value. Returns 1, or 0 on failure with
// the caller's buffer unchanged and the reason in the gate log.
int TransFromHalv(FzxyBuf& frame);

}  // namespace tarn
