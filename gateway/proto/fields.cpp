// Table-driven record converter.
#include "gateway/proto/fields.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarn {
namespace {

// a must be a power of two for the mask to work: pos 5 with a 4 gives 8, and pos 8 stays 8.
inline size_t AlignUp(size_t pos, size_t a) { return (pos + a - 1) & ~(a - 1); }

// Copies a field's text (at most 63 bytes) into a NUL-terminated buffer for parsing.
void TextOf(const char* p, size_t n, char (&buf)[64]) {
    // Longer fields are cut to 63 characters, and only for parsing.
    if (n > 63) n = 63;
    memcpy(buf, p, n);
    buf[n] = '\0';
}

// Right-aligns `text` in `width` characters; longer text keeps its last `width`.
void PutRight(char* out, size_t width, const char* text) {
    size_t n = strlen(text);
    // Keeps the tail of text that is too long and zero-fills text that is too short: "12345" in
    // width 3 gives "345", and "7" gives "007".
    if (n >= width) {
        memcpy(out, text + n - width, width);
    } else {
        memset(out, '0', width - n);
        memcpy(out + width - n, text, n);
    }
}

// Walks a table once. With null src/dst it only measures. Returns the target
// bytes produced or -1.
long Walk(const FieldDesc* t, const char* src, size_t srclen, char* dst, size_t dstcap,
          size_t* src_used) {
    // s and d are the source and target offsets, and a field's start may first be aligned up to
    // its binary size; the table ends at an entry whose length is 0.
    size_t s = 0, d = 0;
    const bool measure = !src;
    for (; t->length != 0; ++t) {
        const size_t len = t->length;
        size_t s_need, d_need, s_at = s, d_at = d;
        switch (t->src << 8 | t->dst) {
        case 'A' << 8 | 'A': s_need = len; d_need = len; break;
        case 'A' << 8 | 'C': s_need = len; d_need = len + 1; break;
        // In memory, text takes its length plus a NUL, but a one-byte field is a bare char. For
        // kUserRecordToFile, 131 source bytes (sizeof UserRecord) produce 123, USER_TABLE_LEN.
        case 'C' << 8 | 'A': s_need = len == 1 ? 1 : len + 1; d_need = len; break;
        case 'A' << 8 | 'N':
            // Up to four bytes are packed most significant first, so bytes 0x01 0x02 give 258.
            if (len > 4) return -1;
            s_need = len; d_at = AlignUp(d, 4); d_need = 4; break;
        case 'L' << 8 | 'B': s_at = AlignUp(s, 4); s_need = 4; d_need = 4; break;
        case 'A' << 8 | 'L': s_need = len; d_at = AlignUp(d, 4); d_need = 4; break;
        case 'A' << 8 | 'S': s_need = len; d_at = AlignUp(d, 2); d_need = 2; break;
        case 'A' << 8 | 'M': s_need = len; d_at = AlignUp(d, 8); d_need = 8; break;
        case 'L' << 8 | 'A': s_at = AlignUp(s, 4); s_need = 4; d_need = len; break;
        case 'S' << 8 | 'A': s_at = AlignUp(s, 2); s_need = 2; d_need = len; break;
        case 'M' << 8 | 'A': s_at = AlignUp(s, 8); s_need = 8; d_need = len; break;
        default: return -1;
        }
        if (!measure) {
            // Each field is bounds-checked before it is written; fields before a failing one are
            // already in dst.
            if (s_at + s_need > srclen || d_at + d_need > dstcap) return -1;
            const char* in = src + s_at;
            char* out = dst + d_at;
            char num[64];
            switch (t->src << 8 | t->dst) {
            case 'A' << 8 | 'A': memcpy(out, in, len); break;
            case 'A' << 8 | 'C': memcpy(out, in, len); out[len] = '\0'; break;
            case 'C' << 8 | 'A': {
                // strnlen stops at len, so unterminated text of full width is copied whole; the
                // rest is filled with spaces, so "AB" in 8 becomes "AB" and six spaces.
                size_t n = strnlen(in, len);
                memcpy(out, in, n);
                memset(out + n, ' ', len - n);
                break;
            }
            case 'A' << 8 | 'N': {
                uint32_t v = 0;
                for (size_t i = 0; i < len; ++i) v = v << 8 | uint8_t(in[i]);
                memcpy(out, &v, 4);
                break;
            }
            case 'L' << 8 | 'B': memcpy(out, in, 4); break;
            case 'A' << 8 | 'L': {
                TextOf(in, len, num);
                // strtol reads leading digits, and text with none gives 0.
                int32_t v = int32_t(strtol(num, nullptr, 10));
                memcpy(out, &v, 4);
                break;
            }
            case 'A' << 8 | 'S': {
                TextOf(in, len, num);
                int16_t v = int16_t(strtol(num, nullptr, 10));
                memcpy(out, &v, 2);
                break;
            }
            case 'A' << 8 | 'M': {
                TextOf(in, len, num);
                // The text is read as cents: "12345" becomes 123.45.
                double v = strtod(num, nullptr) * 0.01;
                memcpy(out, &v, 8);
                break;
            }
            case 'L' << 8 | 'A': {
                int32_t v;
                memcpy(&v, in, 4);
                // The value is zero-padded to the width (at most 40), then PutRight keeps its last
                // len characters; -5 in width 4 gives "-005".
                snprintf(num, sizeof num, "%0*d", int(len < 40 ? len : 40), v);
                PutRight(out, len, num);
                break;
            }
            case 'S' << 8 | 'A': {
                int16_t v;
                memcpy(&v, in, 2);
                snprintf(num, sizeof num, "%0*d", int(len < 40 ? len : 40), int(v));
                PutRight(out, len, num);
                break;
            }
            case 'M' << 8 | 'A': {
                // The amount in cents, zero-filled to the field's width; an amount
                // too large for the field keeps its leading characters.
                double v;
                memcpy(&v, in, 8);
                char wide[400];
                // 123.45 in width 8 gives "00012345".
                snprintf(wide, sizeof wide, "%0*.0f", int(len < 40 ? len : 40), v * 100);
                size_t n = strlen(wide);
                if (n >= len) {
                    memcpy(out, wide, len);
                } else {
                    memset(out, '0', len - n);
                    memcpy(out + len - n, wide, n);
                }
                break;
            }
            }
        }
        s = s_at + s_need;
        d = d_at + d_need;
    }
    // src_used is set only after the whole table has been walked without error.
    if (src_used) *src_used = s;
    return long(d);
}

}  // namespace

int ConvertFields(const FieldDesc* table, const void* src, size_t srclen, void* dst, size_t dstcap) {
    if (!table || !src || !dst) return -1;
    // Returns the target bytes produced, or -1 for a null pointer, an unknown pair of types or a
    // field that does not fit.
    return int(Walk(table, static_cast<const char*>(src), srclen, static_cast<char*>(dst), dstcap, nullptr));
}

void FieldsSizes(const FieldDesc* table, size_t* src_size, size_t* dst_size) {
    size_t s = 0;
    // Measuring walks only the offsets; a table that fails gives 0 for both sizes.
    // kUserRecordToFile gives 131 and 123.
    long d = Walk(table, nullptr, 0, nullptr, 0, &s);
    if (src_size) *src_size = d < 0 ? 0 : s;
    if (dst_size) *dst_size = d < 0 ? 0 : size_t(d);
}

}  // namespace tarn
