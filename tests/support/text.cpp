// Test support: fixed-width text, MD5 digests and whole files.
#include "tests/support/text.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace tarn::test {

std::string Pad(const std::string& s, size_t width) {
    std::string out = s.substr(0, width);
    // substr cuts and resize pads only when the string is shorter: Pad("ab", 4) gives "ab  " and
    // Pad("abcdef", 4) gives "abcd".
    out.resize(width, ' ');
    return out;
}

std::string TrimRight(const std::string& s) {
    size_t n = s.find_last_not_of(' ');
    // A string of spaces only has no non-space character, so npos yields an empty result.
    return n == std::string::npos ? std::string() : s.substr(0, n + 1);
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Each search resumes after the whole match, so Count("aaaa", "aa") is 2, not 3.
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size()))
        ++n;
    return n;
}

std::string Md5Raw(const std::string& data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
    // An MD5 digest is 16 bytes, so the length is fixed rather than taken from n.
    return std::string(reinterpret_cast<char*>(d), 16);
}

std::string Md5Hex(const std::string& data) {
    std::string raw = Md5Raw(data);
    char hex[33];
    // Each snprintf writes two digits and a NUL (size 3). The last NUL lands in hex[32], which the
    // 32-byte string leaves out.
    for (size_t i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", (unsigned char)raw[i]);
    return std::string(hex, 32);
}

std::string PasswordDigest(const std::string& password) {
    return Md5Hex(Pad(password, 8));
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

ino_t Inode(const std::string& path) {
    struct stat st;
    // 0 stands for any failure of stat, not only a missing file.
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace tarn::test
