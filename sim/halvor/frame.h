// Central server simulator: the 9-byte server frame and its body compression
// (plain, zlib stream, gzip image), built here from the frame rules so that
// the gateway's codec is checked against an independent one.
#pragma once

#include <cstdint>
#include <string>

#include "sim/halvor/halvor_types.h"

namespace halvor {

struct FrameHeader {
    uint32_t body_len = 0;   // bytes that follow on the wire
    char flag = kFlagPlain;  // '0' plain, '1' zlib, '2' gzip
    uint32_t plain_len = 0;  // length before compression
};

// Header to and from its 9 wire bytes (lengths big-endian).
void EncodeHeader(const FrameHeader& h, unsigned char out[kFrameHeaderLen]);
FrameHeader DecodeHeader(const unsigned char in[kFrameHeaderLen]);

// The flag the sending rules give a body of n bytes: '0' up to 4096,
// '1' up to 16384, '2' above.
char FlagForSize(size_t n);

// Packs a plain body with the flag its size calls for (PackBody) or with a
// given flag (PackBodyAs). Fills the header and the wire body. Returns 1, or 0
// with the reason in *err.
int PackBody(const std::string& plain, FrameHeader* h, std::string* wire, std::string* err);
int PackBodyAs(char flag, const std::string& plain, FrameHeader* h, std::string* wire,
               std::string* err);

// Expands a received body. '1' is a zlib stream, '2' a gzip image; both must
// expand to exactly plain_len bytes. Any other flag leaves the body as it
// stands. A plain_len above max_plain is refused before anything is allocated.
// Returns 1, or 0 with the reason in *err (*plain then holds nothing of use).
int ExpandBody(const FrameHeader& h, const std::string& wire, size_t max_plain, std::string* plain,
               std::string* err);

// Whole frame (header + wire body) of a plain body, packed by the size rules.
int BuildFrame(const std::string& plain, std::string* frame, std::string* err);

// Bodies that carry a valid zlib or gzip header followed by an invalid deflate
// block, so that every decoder refuses them before producing a byte.
std::string CorruptZlibBody();
std::string CorruptGzipBody();

// The test pattern of generated frames: byte i of the body is i mod 251.
unsigned char PatternByte(uint64_t i);
// Packs an n-byte pattern body with `flag` without holding the plain body
// ('0' is refused: a plain pattern is streamed by the caller).
int PackPattern(uint64_t n, char flag, std::string* wire, std::string* err);

}  // namespace halvor
