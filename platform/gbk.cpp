// GBK conversions through iconv.
#include "platform/gbk.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarn {
namespace {

bool Convert(const char* to, const char* from, const char* in, size_t inlen, std::string* out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t)-1) return false;
    std::string result;
    const bool ok = IconvRun(cd, in, inlen, &result, nullptr);
    iconv_close(cd);
    if (ok) out->swap(result);
    return ok;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Byte-range checks only: a lead is 0x81..0xFE, a trail is 0x40..0xFE except 0x7F. The pair is not
// looked up in a GBK table.
bool IsLead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }
bool IsTrail(unsigned char c) { return c >= 0x40 && c <= 0xFE && c != 0x7F; }

}  // namespace

bool IconvRun(iconv_t cd, const char* in, size_t n, std::string* out, IconvStandIn stand_in) {
    // Resets the descriptor's shift state so that a previous run leaves nothing behind.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in);
    size_t left = n;
    char buf[1024];
    while (left > 0) {
        char* dst = buf;
        size_t room = sizeof buf;
        // Output is appended even when iconv stops early. E2BIG only means the 1024-byte buffer
        // filled, so the loop goes on with an empty buffer.
        const size_t r = iconv(cd, &src, &left, &dst, &room);
        out->append(buf, size_t(dst - buf));
        if (r != size_t(-1) || errno == E2BIG) continue;
        if (!stand_in) return false;
        const size_t skip = std::min(left, std::max<size_t>(1, stand_in(reinterpret_cast<const unsigned char*>(src), left, out)));
        src += skip;
        left -= skip;
        // The state is reset again after a skip, so the next sequence decodes from the initial
        // state.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return true;
}

std::string GbkToUtf8Lenient(const char* gbk, size_t n) {
    std::string out;
    // GB18030 is a superset of GBK, so every GBK text decodes here too.
    iconv_t cd = iconv_open("UTF-8", "GB18030");
    if (cd == (iconv_t)-1) {
        // No converter: keep ASCII, mark the rest.
        for (size_t i = 0; i < n; ++i) {
            if (static_cast<unsigned char>(gbk[i]) < 0x80)
                out.push_back(gbk[i]);
            else
                out.append(kReplacement);
        }
        return out;
    }
    // An invalid or cut sequence: one replacement for its first byte.
    IconvRun(cd, gbk, n, &out, [](const unsigned char*, size_t, std::string* o) {
        o->append(kReplacement);
        return size_t(1);
    });
    iconv_close(cd);
    return out;
}

bool GbkToUtf16(const std::string& gbk, std::u16string* out) {
    std::string bytes;
    if (!Convert("UTF-16LE", "GBK", gbk.data(), gbk.size(), &bytes)) return false;
    // The UTF-16LE bytes are copied directly into code units, two bytes each.
    out->assign(bytes.size() / 2, u'\0');
    memcpy(out->data(), bytes.data(), out->size() * 2);
    return true;
}

bool Utf16ToGbk(const std::u16string& text, std::string* out) {
    return Convert("GBK", "UTF-16LE", reinterpret_cast<const char*>(text.data()), text.size() * 2, out);
}

bool Utf8ToGbk(const std::string& utf8, std::string* out) {
    return Convert("GBK", "UTF-8", utf8.data(), utf8.size(), out);
}

bool GbkToUtf8(const std::string& gbk, std::string* out) {
    return Convert("UTF-8", "GBK", gbk.data(), gbk.size(), out);
}

// Tests every adjacent pair without tracking character boundaries, so in "A\x81\x40" the pair at
// index 1 makes the result true.
bool HasGbkDoubleByte(const char* s, size_t n) {
    for (size_t i = 0; i + 1 < n; ++i)
        if (IsLead((unsigned char)s[i]) && IsTrail((unsigned char)s[i + 1])) return true;
    return false;
}

// Advances one character at a time. For "a" followed by a lead and a trail, n = 3 and max = 2: i
// goes 0 to 1, then 1 + 2 > 2 stops it, and the result is 1. A lead byte without a valid trail
// counts as one byte.
size_t GbkCutLength(const char* s, size_t n, size_t max) {
    size_t i = 0;
    while (i < n) {
        size_t w = (IsLead((unsigned char)s[i]) && i + 1 < n && IsTrail((unsigned char)s[i + 1])) ? 2 : 1;
        if (i + w > max) break;
        i += w;
    }
    return i;
}

}  // namespace tarn
