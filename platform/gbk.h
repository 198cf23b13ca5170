// GBK text helpers: conversions between GBK and UTF-16LE (iconv), and the
// double-byte checks that width rules need (limits count GBK bytes).
#pragma once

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

// True when the first n bytes hold a double-byte GBK character.
bool HasGbkDoubleByte(const char* s, size_t n);

// The longest prefix of s[0..n) of at most `max` bytes that does not split a
// double-byte character.
size_t GbkCutLength(const char* s, size_t n, size_t max);

}  // namespace tarn
