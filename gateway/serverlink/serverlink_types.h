// Server frames: the 9-byte header, its field tables and the transport constants.
#pragma once

#include <cstdint>

#include "gateway/common/fields_types.h"

namespace tarn {

constexpr int HALV_HEAD_LEN = 9;
constexpr int64_t kFzxyMemoryMax = 2097151;   // larger buffers live in a temporary file
constexpr int64_t kPiece = 2097152;           // bodies move in pieces of at most 2 MiB
constexpr uint32_t kPlainMax = 4096;          // up to this, frames go out plain ('0')
constexpr uint32_t kZlibMax = 16384;          // up to this, a zlib stream ('1'); above, gzip ('2')
constexpr uint32_t kDefaultMaxFrameSize = 1u << 30;  // registry MaxFrameSize

// Server frame header in memory (lengths in host order).
struct HalvHeader {
    uint32_t BodyLen;
    char Flag;  // '0' plain, '1' zlib, '2' gzip image
    uint32_t PlainLen;
};

constexpr FieldDesc kHalvHeadFromWire[] = {{4, 'A', 'N'}, {1, 'A', 'A'}, {4, 'A', 'N'}, {0, 0, 0}};
// The integers are put into network order before this conversion.
constexpr FieldDesc kHalvHeadToWire[] = {{4, 'L', 'B'}, {1, 'A', 'A'}, {4, 'L', 'B'}, {0, 0, 0}};

}  // namespace tarn
