// Server frame compression with zlib, streamed through 2 MiB pieces.
#include "gateway/proto/trans_halv.h"

#include <arpa/inet.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "gateway/core/gatelog.h"
#include "gateway/proto/fields.h"

namespace tarn {
namespace {

std::atomic<uint32_t> g_max_frame{kDefaultMaxFrameSize};

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
using Block = std::unique_ptr<unsigned char, FreeDeleter>;

// Frames are compressed at zlib's fastest level: the link is fast and the
// bodies are large, so the time spent compressing weighs more than the bytes
// saved. Every level makes the same stream format for the peer to inflate.
constexpr int kLevel = Z_BEST_SPEED;

Block Alloc(size_t n) { return Block(static_cast<unsigned char*>(malloc(n ? n : 1))); }

// Pump's *zerr when a body expands to more bytes than its header announced
// (not a zlib code).
constexpr int kMoreThanAnnounced = 100;

// Streams the body of `in` (after the header) through a zlib stream into `out`
// from position `at`. Returns the bytes written, or -1 with *zerr set.
int64_t Pump(z_stream* zs, bool deflating, FzxyBuf& in, int64_t body_len, FzxyBuf& out, int64_t at,
             int64_t out_limit, int* zerr) {
    Block src = Alloc(size_t(std::min<int64_t>(kPiece, body_len))), dst = Alloc(size_t(kPiece));
    if (!src || !dst) {
        *zerr = Z_MEM_ERROR;
        return -1;
    }
    int64_t read = 0, written = 0;
    int rc = Z_OK;
    bool finished = false;
    while (!finished) {
        if (zs->avail_in == 0 && read < body_len) {
            int64_t piece = std::min<int64_t>(kPiece, body_len - read);
            if (in.FzxyToMemcpy(src.get(), HALV_HEAD_LEN + read, piece) != piece) {
                *zerr = Z_ERRNO;
                return -1;
            }
            zs->next_in = src.get();
            zs->avail_in = uInt(piece);
            read += piece;
        }
        zs->next_out = dst.get();
        zs->avail_out = uInt(kPiece);
        if (deflating) {
            rc = deflate(zs, read == body_len ? Z_FINISH : Z_NO_FLUSH);
        } else {
            rc = inflate(zs, Z_NO_FLUSH);
            // A gzip image may hold several members one after another.
            if (rc == Z_STREAM_END && (zs->avail_in > 0 || read < body_len)) rc = inflateReset(zs);
        }
        int64_t produced = kPiece - zs->avail_out;
        if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && produced > 0)) {
            *zerr = rc;
            return -1;
        }
        if (produced > 0) {
            if (at + written + produced > out_limit) {
                *zerr = kMoreThanAnnounced;
                return -1;
            }
            if (out.MemcpyToFzxy(at + written, dst.get(), produced) != produced) {
                *zerr = Z_ERRNO;
                return -1;
            }
            written += produced;
        }
        if (deflating) {
            finished = rc == Z_STREAM_END;
        } else {
            finished = rc == Z_STREAM_END || (read == body_len && zs->avail_in == 0 && produced == 0);
        }
    }
    *zerr = rc;
    return written;
}

}  // namespace

void SetMaxFrameSize(uint32_t bytes) { g_max_frame = bytes ? bytes : kDefaultMaxFrameSize; }
uint32_t MaxFrameSize() { return g_max_frame.load(); }

bool GetHalvHeader(FzxyBuf& frame, HalvHeader* h) {
    unsigned char wire[HALV_HEAD_LEN];
    if (frame.FzxyToMemcpy(wire, 0, HALV_HEAD_LEN) != HALV_HEAD_LEN) return false;
    return ConvertFields(kHalvHeadFromWire, wire, sizeof wire, h, sizeof *h) > 0;
}

bool PutHalvHeader(FzxyBuf& frame, const HalvHeader& h) {
    HalvHeader net = h;
    net.BodyLen = htonl(h.BodyLen);
    net.PlainLen = htonl(h.PlainLen);
    unsigned char wire[HALV_HEAD_LEN];
    if (ConvertFields(kHalvHeadToWire, &net, sizeof net, wire, sizeof wire) != HALV_HEAD_LEN) return false;
    return frame.MemcpyToFzxy(0, wire, HALV_HEAD_LEN) == HALV_HEAD_LEN;
}

int TransToHalv(FzxyBuf& frame) {
    HalvHeader h;
    if (!GetHalvHeader(frame, &h)) return 0;
    const uint32_t n = h.BodyLen;
    if (int64_t(n) + HALV_HEAD_LEN > frame.GetSize()) return 0;
    auto plain = [&] {
        h.Flag = '0';
        h.PlainLen = n;
        return PutHalvHeader(frame, h) ? 1 : 0;
    };
    if (n <= kPlainMax) return plain();

    if (n <= kZlibMax) {
        Block body = Alloc(n), out = Alloc(compressBound(n));
        if (!body || !out) {
            GateLog("malloc memory(TransToHalv) error!");
            return 0;
        }
        uLongf clen = compressBound(n);
        if (frame.FzxyToMemcpy(body.get(), HALV_HEAD_LEN, n) != n || compress2(out.get(), &clen, body.get(), n, kLevel) != Z_OK)
            return 0;
        FzxyBuf next;
        next.SetOwner(frame.Owner());  // its file counts where the frame's does
        HalvHeader c{uint32_t(clen), '1', n};
        if (next.SetSize(int64_t(clen) + HALV_HEAD_LEN) < 0 || !PutHalvHeader(next, c) ||
            next.MemcpyToFzxy(HALV_HEAD_LEN, out.get(), int64_t(clen)) != int64_t(clen))
            return 0;
        frame.Swap(next);
        return 1;
    }

    // A gzip image, streamed into a buffer sized for the worst case and then cut.
    z_stream zs{};
    if (deflateInit2(&zs, kLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        GateLog("gzopen error\n");
        return 0;
    }
    FzxyBuf next;
    next.SetOwner(frame.Owner());  // its file counts where the frame's does
    int64_t bound = int64_t(deflateBound(&zs, n)) + 64;
    int zerr = Z_OK;
    int64_t clen = next.SetSize(bound + HALV_HEAD_LEN) < 0 ? -1 : Pump(&zs, true, frame, n, next, HALV_HEAD_LEN, bound + HALV_HEAD_LEN, &zerr);
    deflateEnd(&zs);
    HalvHeader g{uint32_t(clen), '2', n};
    if (clen < 0 || next.Truncate(clen + HALV_HEAD_LEN) < 0 || !PutHalvHeader(next, g)) {
        // Compression failed: the frame still goes, uncompressed and marked so.
        GateLog("gzip compression of %u bytes failed (%d); sending the frame plain\r\n", n, zerr);
        return plain();
    }
    frame.Swap(next);
    return 1;
}

int TransFromHalv(FzxyBuf& frame) {
    HalvHeader h;
    if (!GetHalvHeader(frame, &h)) return 0;
    if (h.Flag != '1' && h.Flag != '2') return 1;
    if (h.PlainLen > MaxFrameSize()) {
        GateLog("frame refused: PlainLen=%u above MaxFrameSize=%u\r\n", h.PlainLen, MaxFrameSize());
        return 0;
    }
    if (int64_t(h.BodyLen) + HALV_HEAD_LEN > frame.GetSize()) return 0;
    FzxyBuf next;
    next.SetOwner(frame.Owner());  // its file counts where the frame's does
    if (next.SetSize(int64_t(h.PlainLen) + HALV_HEAD_LEN) < 0) {
        GateLog("malloc error!last error=%i \r\n", 12);
        return 0;
    }
    HalvHeader plain_head{h.PlainLen, h.Flag, h.PlainLen};
    if (!PutHalvHeader(next, plain_head)) return 0;
    z_stream zs{};
    if (inflateInit2(&zs, h.Flag == '1' ? 15 : 15 + 16) != Z_OK) return 0;
    int zerr = Z_OK;
    int64_t got = Pump(&zs, false, frame, h.BodyLen, next, HALV_HEAD_LEN, int64_t(h.PlainLen) + HALV_HEAD_LEN, &zerr);
    inflateEnd(&zs);
    if (h.Flag == '1') {
        // An expanded length other than PlainLen, more or fewer bytes.
        if ((got < 0 && zerr == kMoreThanAnnounced) || (got >= 0 && zerr == Z_STREAM_END && got != int64_t(h.PlainLen))) {
            GateLog("Unzip error:Unziplen!=SrcSize!\r\n");
            return 0;
        }
        if (got < 0 || zerr != Z_STREAM_END) {
            GateLog("Unzip error!\r\n");
            return 0;
        }
        if (got != int64_t(h.PlainLen)) {
            GateLog("Unzip error:Unziplen!=SrcSize!\r\n");
            return 0;
        }
    } else if (got != int64_t(h.PlainLen) || zerr != Z_STREAM_END) {
        GateLog("gzread file return %i,want to read Length=%i\r\n", int(got < 0 ? -1 : got), int(h.PlainLen));
        return 0;
    }
    frame.Swap(next);
    return 1;
}

}  // namespace tarn
