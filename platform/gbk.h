// GBK text helpers: conversions between GBK and UTF-16LE (iconv), and the
// double-byte checks that width rules need (limits count GBK bytes).
#pragma once

#include <iconv.h>

#include <cstddef>
#include <string>

namespace tarn {

// Converts GBK bytes to UTF-16 code units. False on an invalid sequence.
bool GbkToUtf16(const std::string& gbk, std::u16string* out);
// Converts UTF-16 to GBK bytes. False when a character has no GBK form.
bool Utf16ToGbk(const std::u16string& text, std::string* out);
// Converts UTF-8 to GBK (tools and tests that read UTF-8 from a terminal).
bool Utf8ToGbk(const std::string& utf8, std::string* out);
bool GbkToUtf8(const std::string& gbk, std::string* out);

// GBK (GB18030) to UTF-8 for a person to read: a byte sequence that is not GBK
// becomes U+FFFD and the rest of the text still converts.
std::string GbkToUtf8Lenient(const char* gbk, size_t n);
inline std::string GbkToUtf8Lenient(const std::string& gbk) { return GbkToUtf8Lenient(gbk.data(), gbk.size()); }

// Runs an open iconv descriptor over in[0..n), appending to *out. A sequence it
// cannot take goes to `stand_in`, which appends what stands for it and returns
// how many input bytes to skip; without one the run stops there and returns
// false.
using IconvStandIn = size_t (*)(const unsigned char* at, size_t left, std::string* out);
bool IconvRun(iconv_t cd, const char* in, size_t n, std::string* out, IconvStandIn stand_in);

// True when the first n bytes hold a double-byte GBK character.
bool HasGbkDoubleByte(const char* s, size_t n);

// The longest prefix of s[0..n) of at most `max` bytes that does not split a
// double-byte character.
size_t GbkCutLength(const char* s, size_t n, size_t max);

}  // namespace tarn
