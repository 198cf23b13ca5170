// Test support: fixed-width text, MD5 digests in hex, and whole files as strings.
// MD5 is OpenSSL's, so that what a test computes does not come from the engine
// it checks.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace tarn::test {

// `s` cut or space-padded to `width` bytes (a "%-*.*s" field).
std::string Pad(const std::string& s, size_t width);
// `s` without its trailing spaces.
std::string TrimRight(const std::string& s);
// Fills a record's fixed-width field of N - 1 characters and its NUL: `text`
// cut or space-padded.
template <size_t N>
void Put(char (&field)[N], const std::string& text) {
    snprintf(field, N, "%-*.*s", int(N - 1), int(N - 1), text.c_str());
}
// How many times `what` occurs in `text`, occurrences not overlapping.
size_t Count(const std::string& text, const std::string& what);

// MD5 of `data`: the 16 raw bytes, or 32 lower-case hex digits.
std::string Md5Raw(const std::string& data);
std::string Md5Hex(const std::string& data);
// A password's stored digest: MD5 in hex of the password cut or padded to 8.
std::string PasswordDigest(const std::string& password);

// UTF-8 text of a u8 literal: the plain literals of this build are GBK.
inline std::string U8(const char8_t* s) {
    return reinterpret_cast<const char*>(s);
}

// The whole file as bytes; "" when it cannot be read.
std::string ReadFile(const std::string& path);
// The file's inode number; 0 when it does not exist.
ino_t Inode(const std::string& path);

}  // namespace tarn::test
