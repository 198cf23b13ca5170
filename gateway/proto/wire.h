// Client wire protocol: TXB frame headers, the channel cipher over whole frames,
// gateway replies, and message-type classes.
#pragma once

#include "gateway/proto/fzxy_buf.h"
#include "gateway/proto/wire_types.h"

namespace tarn {

// Reads / writes the 17-byte TXB header at the start of a frame buffer.
bool GetTxbHeader(FzxyBuf& frame, TxbHeader* h);
bool PutTxbHeader(FzxyBuf& frame, const TxbHeader& h);
// Parses / builds a header from / into 17 wire bytes.
void ParseTxbHeader(const unsigned char* wire, TxbHeader* h);
void FormatTxbHeader(const TxbHeader& h, unsigned char* wire);

// The encrypted length of a plain body of n bytes: every full 16384-byte chunk
// grows by 8, a last partial chunk of r bytes becomes r - r % 8 + 8, and an
// empty body stays empty.
uint64_t ChannelLength(uint64_t n);

// Replaces a frame holding a header and a plain body by the header (BodyLen =
// encrypted length, PlainLen = plain length) and the body encrypted in
// 16384-byte chunks with the 16-byte session key. Returns 1, or 0 with the
// frame unchanged.
int ChannelEncrypt(FzxyBuf& frame, const unsigned char key[16]);
// The reverse. Returns 0, frame unchanged, when a chunk is refused or the
// lengths do not fit together.
int ChannelDecrypt(FzxyBuf& frame, const unsigned char key[16]);

// A reply the gateway makes itself: a RepHead copying the request's identifying
// fields, RETCODE `retcode`, DataSize "000000000", SigFlag '0' and `text` as
// Note1 (more than 52 bytes: its first 48 and "..."). Builds the plain 145-byte
// frame in `out` (header {128, 0x00, 128, spaces}). Returns 1 or 0.
int BuildGateReply(FzxyBuf& out, const char* msgtype, const ReqHead* req, const char* retcode, const char* text);

// Message types at or above "E0" are addressed to the gateway itself.
bool IsGatewayType(const char* type);
// Business requests ("40", "50", "54", "60") and their replies ("41", "52",
// "56", "61"); `type` holds at least two characters.
bool IsBusinessRequest(const char* type);
bool IsBusinessReply(const char* type);

}  // namespace tarn
