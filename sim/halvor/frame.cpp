// Central server simulator: server frame header and body compression.
#include "sim/halvor/frame.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace halvor {
namespace {

// Writes v into p[0..3] most significant byte first; EncodeHeader uses it for both 32-bit lengths
// of the frame header.
void PutBe32(unsigned char* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Reads the four bytes written by PutBe32 back into one value, first byte highest.
uint32_t GetBe32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Deflates input produced piece by piece by `next` (which fills up to `cap`
// bytes and returns the count, 0 at the end). window_bits 15 gives a zlib
// stream, 31 a gzip image.
template <typename Next>
int Deflate(int window_bits, Next next, std::string* out, std::string* err) {
    // Zeroing the stream leaves zalloc, zfree and opaque null, so zlib uses its default allocator.
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        *err = "deflateInit2 failed";
        return 0;
    }
    out->clear();
    // Input and output move in 64 KiB chunks, so a large body never needs one buffer of its full
    // size here.
    std::vector<unsigned char> in(1 << 16), buf(1 << 16);
    int flush = Z_NO_FLUSH;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        // New input is pulled only after deflate has used all of the previous chunk. Once `next`
        // returns 0, flush stays Z_FINISH and deflate is called again until it reports
        // Z_STREAM_END.
        if (zs.avail_in == 0 && flush != Z_FINISH) {
            size_t n = next(in.data(), in.size());
            zs.next_in = in.data();
            zs.avail_in = uInt(n);
            if (n == 0) flush = Z_FINISH;
        }
        zs.next_out = buf.data();
        zs.avail_out = uInt(buf.size());
        rc = deflate(&zs, flush);
        if (rc == Z_STREAM_ERROR) {
            deflateEnd(&zs);
            *err = "deflate failed";
            return 0;
        }
        // Each call may fill only part of buf; just the bytes deflate wrote (size minus avail_out)
        // are appended.
        out->append(reinterpret_cast<char*>(buf.data()), buf.size() - zs.avail_out);
    }
    deflateEnd(&zs);
    return 1;
}

// Feeds an in-memory body to Deflate; pos is where the next piece starts, and the lambda returns 0
// once the whole string has been handed over.
int DeflateString(int window_bits, const std::string& plain, std::string* out, std::string* err) {
    size_t pos = 0;
    return Deflate(
        window_bits,
        [&](unsigned char* dst, size_t cap) {
            size_t n = std::min(cap, plain.size() - pos);
            memcpy(dst, plain.data() + pos, n);
            pos += n;
            return n;
        },
        out, err);
}

// Inflates into exactly `expect` bytes. gzip images may hold several members.
int Inflate(int window_bits, const std::string& wire, size_t expect, std::string* plain,
            std::string* err) {
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    if (inflateInit2(&zs, window_bits) != Z_OK) {
        *err = "inflateInit2 failed";
        return 0;
    }
    // The result is sized to `expect` in advance and filled in place. On success exactly `expect`
    // bytes are written.
    plain->assign(expect, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(wire.data()));
    zs.avail_in = uInt(wire.size());
    size_t produced = 0;
    // Window bits above 15 (31 in ExpandBody) mean a gzip image, and only gzip may hold several
    // members.
    bool gzip = window_bits > 15;
    int result = 1;
    for (;;) {
        unsigned char spare;
        // Output goes into the caller's exact-size buffer; one spare byte
        // detects a body that expands beyond the announced length.
        bool full = produced == expect;
        zs.next_out = full ? &spare : reinterpret_cast<Bytef*>(&(*plain)[produced]);
        // One call's output is capped at 2^30 bytes because avail_out is a uInt.
        zs.avail_out = full ? 1 : uInt(std::min<size_t>(expect - produced, 1u << 30));
        uInt before = zs.avail_out;
        int rc = inflate(&zs, Z_NO_FLUSH);
        size_t got = before - zs.avail_out;
        if (full && got > 0) {
            *err = "body expands beyond PlainLen";
            result = 0;
            break;
        }
        produced += got;
        if (rc == Z_STREAM_END) {
            // Input left after a member's end is taken as the next member; inflateReset restarts
            // the header parse and output goes on at `produced`.
            if (gzip && zs.avail_in > 0) {  // another gzip member follows
                if (inflateReset(&zs) != Z_OK) {
                    *err = "inflateReset failed";
                    result = 0;
                    break;
                }
                continue;
            }
            // A zlib stream is a single unit, so any byte after its end fails the body.
            if (zs.avail_in > 0) {
                *err = "bytes follow the end of the compressed stream";
                result = 0;
            }
            break;
        }
        if (rc == Z_BUF_ERROR) {
            *err = "compressed body ends early";
            result = 0;
            break;
        }
        if (rc != Z_OK) {
            *err = std::string("corrupt compressed body: ") + (zs.msg ? zs.msg : "inflate error");
            result = 0;
            break;
        }
        // No input left and no output made means the stream stopped before its end marker.
        if (zs.avail_in == 0 && got == 0) {
            *err = "compressed body ends early";
            result = 0;
            break;
        }
    }
    inflateEnd(&zs);
    // A stream that ends cleanly but short of `expect` still fails; for example, 100 bytes against
    // PlainLen 120 fails.
    if (result && produced != expect) {
        *err = "expanded length " + std::to_string(produced) + " differs from PlainLen " +
               std::to_string(expect);
        result = 0;
    }
    return result;
}

}  // namespace

// Wire layout: bytes 0-3 BodyLen, byte 4 Flag, bytes 5-8 PlainLen.
void EncodeHeader(const FrameHeader& h, unsigned char out[kFrameHeaderLen]) {
    PutBe32(out, h.body_len);
    out[4] = static_cast<unsigned char>(h.flag);
    PutBe32(out + 5, h.plain_len);
}

FrameHeader DecodeHeader(const unsigned char in[kFrameHeaderLen]) {
    FrameHeader h;
    h.body_len = GetBe32(in);
    h.flag = static_cast<char>(in[4]);
    h.plain_len = GetBe32(in + 5);
    return h;
}

// With kPlainMax 4096 and kZlibMax 16384, 4096 bytes gives '0', 4097 gives '1', and 16385 gives
// '2'.
char FlagForSize(size_t n) {
    if (n <= kPlainMax) return kFlagPlain;
    if (n <= kZlibMax) return kFlagZlib;
    return kFlagGzip;
}

int PackBodyAs(char flag, const std::string& plain, FrameHeader* h, std::string* wire,
               std::string* err) {
    // Both header lengths are 32-bit, so a larger body cannot be described.
    if (plain.size() > 0xFFFFFFFFu) {
        *err = "body too large for a frame";
        return 0;
    }
    // Any flag other than '1' or '2' copies the body unchanged, but the header still carries the
    // flag as given.
    if (flag == kFlagZlib) {
        if (!DeflateString(15, plain, wire, err)) return 0;
    } else if (flag == kFlagGzip) {
        if (!DeflateString(31, plain, wire, err)) return 0;
    } else {
        *wire = plain;
    }
    h->flag = flag;
    h->body_len = uint32_t(wire->size());
    h->plain_len = uint32_t(plain.size());
    return 1;
}

int PackBody(const std::string& plain, FrameHeader* h, std::string* wire, std::string* err) {
    return PackBodyAs(FlagForSize(plain.size()), plain, h, wire, err);
}

int ExpandBody(const FrameHeader& h, const std::string& wire, size_t max_plain, std::string* plain,
               std::string* err) {
    if (h.flag != kFlagZlib && h.flag != kFlagGzip) {
        *plain = wire;
        return 1;
    }
    // PlainLen is checked against the caller's limit first, because Inflate allocates PlainLen
    // bytes up front.
    if (h.plain_len > max_plain) {
        *err = "PlainLen " + std::to_string(h.plain_len) + " above the limit " +
               std::to_string(max_plain);
        return 0;
    }
    // Deflate expands at most 1032 times; a larger claim is refused before the
    // output is allocated.
    if (uint64_t(h.plain_len) > uint64_t(wire.size()) * 1032 + 1024) {
        *err = "PlainLen " + std::to_string(h.plain_len) + " cannot come from " +
               std::to_string(wire.size()) + " compressed bytes";
        return 0;
    }
    // Zlib bodies inflate with 15 window bits and gzip bodies with 31, matching how PackBodyAs
    // deflated them.
    return Inflate(h.flag == kFlagZlib ? 15 : 31, wire, h.plain_len, plain, err);
}

int BuildFrame(const std::string& plain, std::string* frame, std::string* err) {
    FrameHeader h;
    std::string wire;
    if (!PackBody(plain, &h, &wire, err)) return 0;
    unsigned char hdr[kFrameHeaderLen];
    EncodeHeader(h, hdr);
    frame->assign(reinterpret_cast<char*>(hdr), kFrameHeaderLen);
    frame->append(wire);
    return 1;
}

std::string CorruptZlibBody() {
    // zlib header (deflate, 32K window, default level), then a final block of
    // the reserved type 3, which no inflater accepts.
    return std::string("\x78\x9c\xff\xff\xff\xff\xff\xff", 8);
}

std::string CorruptGzipBody() {
    // gzip member header (magic, deflate, no flags, mtime 0, xfl 0, OS 3),
    // then the same invalid block.
    return std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xff\xff\xff\xff\xff\xff", 16);
}

// The value depends only on the absolute offset, so a receiver can check any byte without holding
// the rest.
unsigned char PatternByte(uint64_t i) {
    return static_cast<unsigned char>(i % 251);
}

int PackPattern(uint64_t n, char flag, std::string* wire, std::string* err) {
    if (flag != kFlagZlib && flag != kFlagGzip) {
        *err = "a pattern is packed as zlib or gzip only";
        return 0;
    }
    uint64_t pos = 0;
    return Deflate(
        flag == kFlagZlib ? 15 : 31,
        [&](unsigned char* dst, size_t cap) {
            // pos is the absolute offset, so the pattern runs on across the 64 KiB chunks Deflate
            // asks for; the second chunk starts with byte 65536 % 251 = 25.
            size_t k = size_t(std::min<uint64_t>(cap, n - pos));
            for (size_t j = 0; j < k; ++j) dst[j] = PatternByte(pos + j);
            pos += k;
            return k;
        },
        wire, err);
}

}  // namespace halvor
