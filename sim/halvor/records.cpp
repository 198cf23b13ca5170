// Central server simulator: fixed-width records and text helpers.
#include "sim/halvor/records.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace halvor {

// Adds up the field widths up to the entry whose name is null, which ends every table.
size_t RecordWidth(const WireField* table) {
    size_t w = 0;
    for (const WireField* f = table; f->name; ++f) w += size_t(f->width);
    return w;
}

// A new record is all spaces, except that each raw field gets a zero byte at its first position.
// Get and Set touch only that one byte of a raw field.
WireRecord::WireRecord(const WireField* table) : table_(table), bytes_(RecordWidth(table), ' ') {
    size_t off = 0;
    for (const WireField* f = table; f->name; ++f) {
        if (f->raw) bytes_[off] = '\0';
        off += size_t(f->width);
    }
}

// Bytes past the record width are ignored. Short input leaves the current bytes unchanged.
int WireRecord::Parse(const char* bytes, size_t n) {
    if (n < bytes_.size()) return 0;
    bytes_.assign(bytes, bytes_.size());
    return 1;
}

// Walks the table and adds up the widths until the name matches, so the first field with that name
// wins.
void WireRecord::Locate(const char* name, size_t* offset, int* width, bool* raw) const {
    size_t off = 0;
    for (const WireField* f = table_; f->name; ++f) {
        if (strcmp(f->name, name) == 0) {
            *offset = off;
            *width = f->width;
            *raw = f->raw;
            return;
        }
        off += size_t(f->width);
    }
    fprintf(stderr, "halvor-sim: record has no field %s\n", name);
    abort();
}

std::string WireRecord::Get(const char* name) const {
    size_t off;
    int width;
    bool raw;
    Locate(name, &off, &width, &raw);
    if (raw) return bytes_[off] == '\0' ? std::string() : std::string(1, bytes_[off]);
    return TrimRight(bytes_.substr(off, size_t(width)));
}

std::string WireRecord::Raw(const char* name) const {
    size_t off;
    int width;
    bool raw;
    Locate(name, &off, &width, &raw);
    return bytes_.substr(off, size_t(width));
}

void WireRecord::Set(const char* name, const std::string& value) {
    size_t off;
    int width;
    bool raw;
    Locate(name, &off, &width, &raw);
    if (raw) {
        bytes_[off] = value.empty() ? '\0' : value[0];
        return;
    }
    // Text fields are cut or space-padded: with a width of 4, "AB" becomes "AB" plus two spaces,
    // and "ABCDEF" becomes "ABCD".
    bytes_.replace(off, size_t(width), PadTo(value, size_t(width)));
}

std::string TrimRight(const std::string& s) {
    size_t n = s.size();
    while (n > 0 && s[n - 1] == ' ') --n;
    return s.substr(0, n);
}

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

std::string PadTo(const std::string& s, size_t width) {
    std::string out = s.substr(0, width);
    out.resize(width, ' ');
    return out;
}

// Case-insensitive over exactly 8 characters: "gw01" equals "GW01" plus four spaces, and
// "GATE00011" equals "GATE0001X" because the ninth character is never compared.
bool CodeEquals(const std::string& a, const std::string& b) {
    std::string x = PadTo(a, 8), y = PadTo(b, 8);
    for (size_t i = 0; i < 8; ++i)
        if (toupper(static_cast<unsigned char>(x[i])) != toupper(static_cast<unsigned char>(y[i])))
            return false;
    return true;
}

bool ParseDecimal(const std::string& text, unsigned long long max, unsigned long long* value) {
    std::string t = TrimRight(text);
    // At most 19 digits, so v * 10 + digit stays below 10^19 and never overflows 64 bits. Leading
    // spaces are not removed, so " 12" fails.
    if (t.empty() || t.size() > 19) return false;
    unsigned long long v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > max) return false;
    *value = v;
    return true;
}

// MD5 yields 16 bytes, so the result is 32 lowercase hex characters.
std::string Hex32(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

std::string Printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        // Bytes of 0x80 and above pass unchanged, which keeps GBK text intact. A newline, for
        // example, becomes \x0a.
        if (c >= 0x20 && c != 0x7f) {
            out += char(c);
        } else {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        }
    }
    return out;
}

std::string NowText() {
    time_t t = time(nullptr);
    struct tm tm;
    // localtime_r, because many connection threads call this at the same time. The result is
    // always 14 digits.
    localtime_r(&t, &tm);
    char buf[32];
    snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace halvor
