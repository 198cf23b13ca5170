// Registry stand-in: parser and writer of the regedit export format.
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/fileio.h"

namespace tarn {
namespace {

// The parser accepts either header as the first line that is neither blank nor a ';' comment. A
// file created by this code starts with the version 5 header.
const char kHeader5[] = "Windows Registry Editor Version 5.00";
const char kHeader4[] = "REGEDIT4";
// Prefix joined to the subkey to form the full key name in bracket lines: subkey
// "SOFTWARE\\TARN2000" is written as "[HKEY_LOCAL_MACHINE\SOFTWARE\TARN2000]".
const char kHive[] = "HKEY_LOCAL_MACHINE\\";

// Held across each read-modify-write of the file, so two RegKey objects in one process cannot
// interleave their rewrites and lose each other's values. It does nothing across processes.
std::mutex g_write_lock;  // one writer at a time within the process

// Upper-cases only the ASCII letters a-z; every other byte, including multibyte text bytes, passes
// through. Key and value names therefore match case-blind only in ASCII letters.
std::string Upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// Upper-cased full key name, compared with upper-cased bracket contents, so
// "[hkey_local_machine\software\x]" matches subkey "SOFTWARE\X".
std::string FullKey(const std::string& subkey) { return Upper(std::string(kHive) + subkey); }

// Splits text into lines, dropping a CR before each LF.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // The loop also runs when start equals the size, so text ending in '\n' yields a final empty
    // line and empty text yields one empty line. For example, "a\r\nb\n" gives "a", "b", "".
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

// Strips only spaces and tabs; a line of nothing but blanks becomes "".
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Returns 0-15 for a hex digit of either case, or -1, which every caller treats as a parse
// failure.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a quoted text starting at s[*pos] == '"'; handles \\ and \". Returns
// false on an unterminated text or an unknown escape.
bool ReadQuoted(const std::string& s, size_t* pos, std::string* out, const char** why) {
    // Scanning starts after the opening quote; on success *pos lands one past the closing quote,
    // so callers can check what follows it.
    size_t i = *pos + 1;
    out->clear();
    while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
            *pos = i + 1;
            return true;
        }
        if (c == '\\') {
            if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) {
                *why = "unknown escape in quoted text (write \\\\ for a backslash)";
                return false;
            }
            out->push_back(s[i + 1]);
            i += 2;
            continue;
        }
        out->push_back(c);
        ++i;
    }
    *why = "unterminated quoted text";
    return false;
}

// Parses the value part after '=' of one logical line.
bool ParseValueData(const std::string& v, uint32_t* type, std::string* data, const char** why) {
    // Exactly three forms are accepted: a quoted string, "dword:" with eight hex digits, or "hex"
    // with an optional "(type)" and a byte list.
    if (!v.empty() && v[0] == '"') {
        size_t pos = 0;
        if (!ReadQuoted(v, &pos, data, why)) return false;
        if (!Trim(v.substr(pos)).empty()) {
            *why = "text after the closing quote";
            return false;
        }
        // Strings are stored with their NUL, so the stored size counts it: "ab" becomes 3 bytes,
        // which is what Query reports.
        data->push_back('\0');
        *type = kRegSz;
        return true;
    }
    if (v.compare(0, 6, "dword:") == 0) {
        std::string hex = v.substr(6);
        // A dword needs exactly eight digits, so "dword:a" is rejected. "dword:0000010a" builds n
        // step by step as 1, then 0x10, then 0x10a = 266.
        if (hex.size() != 8) {
            *why = "dword needs exactly 8 hex digits";
            return false;
        }
        uint32_t n = 0;
        for (char c : hex) {
            int d = HexDigit(c);
            if (d < 0) {
                *why = "bad hex digit in dword";
                return false;
            }
            n = n << 4 | uint32_t(d);
        }
        // The stored bytes are n in host memory order. FormatValue and Query hand them back in the
        // same order.
        data->assign(reinterpret_cast<const char*>(&n), 4);  // little-endian host
        *type = kRegDword;
        return true;
    }
    if (v.compare(0, 3, "hex") == 0) {
        size_t colon = v.find(':');
        if (colon == std::string::npos) {
            *why = "hex value without ':'";
            return false;
        }
        // The text between "hex" and ':' selects the type: empty gives binary (3), and "(7)" gives
        // type 7. "hex(0):" with no bytes is the empty value.
        std::string kind = v.substr(3, colon - 3);
        if (kind.empty()) {
            *type = kRegBinary;
        } else if (kind.size() >= 3 && kind.front() == '(' && kind.back() == ')') {
            char* end = nullptr;
            unsigned long t = strtoul(kind.c_str() + 1, &end, 16);
            // The parse must consume at least one digit and stop exactly at ')'. So "hex():" and
            // "hex(1x):" fail, while "hex(2):" gives type 2.
            if (*end != ')' || end == kind.c_str() + 1) {
                *why = "bad hex(type)";
                return false;
            }
            *type = uint32_t(t);
        } else {
            *why = "bad hex(type)";
            return false;
        }
        data->clear();
        std::string bytes = v.substr(colon + 1);
        size_t i = 0;
        // Any run of spaces, tabs or commas is skipped; each byte is exactly two hex digits. An
        // empty list is valid and yields empty data.
        while (i < bytes.size()) {
            if (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == ',') {
                ++i;
                continue;
            }
            if (i + 1 >= bytes.size() || HexDigit(bytes[i]) < 0 || HexDigit(bytes[i + 1]) < 0) {
                *why = "bad byte in hex list";
                return false;
            }
            data->push_back(char(HexDigit(bytes[i]) << 4 | HexDigit(bytes[i + 1])));
            i += 2;
            // Only ',' or ' ' may follow a byte, so "hex:0a0b" fails while "hex:0a, 0b" parses to
            // two bytes.
            if (i < bytes.size() && bytes[i] != ',' && bytes[i] != ' ') {
                *why = "hex bytes must be separated by ','";
                return false;
            }
        }
        return true;
    }
    *why = "unknown value form (expected \"text\", dword: or hex:)";
    return false;
}

// A logical line: the physical lines it spans (a hex list continues with '\').
struct Logical {
    // Joined text with the continuation backslashes removed.
    std::string text;
    // Lets errors name the first physical line, and lets Store erase every line of a value.
    size_t first, last;  // physical line indexes
};

std::vector<Logical> JoinLines(const std::vector<std::string>& lines) {
    std::vector<Logical> out;
    for (size_t i = 0; i < lines.size(); ++i) {
        Logical l{lines[i], i, i};
        // Only lines containing "=hex" that end in '\' continue. Each following line is trimmed
        // and appended. A quoted string ending in a backslash is never joined.
        while (!l.text.empty() && l.text.back() == '\\' && l.text.find("=hex") != std::string::npos &&
               l.last + 1 < lines.size()) {
            l.text.pop_back();
            l.text += Trim(lines[++l.last]);
        }
        // Skips the lines already consumed, so each physical line belongs to exactly one logical
        // line.
        i = l.last;
        out.push_back(l);
    }
    return out;
}

// Reads the name of a value line ("Name"=... or @=...); *pos is left after '='.
bool ParseName(const std::string& line, std::string* name, size_t* pos, const char** why) {
    // Callers pass a trimmed, non-empty line that starts with '"' or '@'; line[0] is read without
    // a size check.
    if (line[0] == '@') {
        *name = "";
        *pos = 1;
    } else {
        *pos = 0;
        if (!ReadQuoted(line, pos, name, why)) return false;
    }
    while (*pos < line.size() && (line[*pos] == ' ' || line[*pos] == '\t')) ++*pos;
    if (*pos >= line.size() || line[*pos] != '=') {
        *why = "expected '=' after the value name";
        return false;
    }
    ++*pos;
    return true;
}

// Writes one value line that ParseValueData reads back to the same type and bytes. A name's
// backslashes and quotes are escaped.
std::string FormatValue(const std::string& name, uint32_t type, const std::string& data) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += "\"=";
    // A quoted text cannot hold a line break: such a value goes out as hex(1).
    if (type == kRegSz && !data.empty() && data.back() == '\0' &&
        data.find('\0') == data.size() - 1 && data.find_first_of("\r\n") == std::string::npos) {
        // The quoted form is used only when the data has exactly one NUL, at the end, and no CR or
        // LF. Otherwise the value goes out as a hex(1) list, e.g. "a\nb\0" becomes
        // hex(1):61,0a,62,00.
        out += '"';
        for (size_t i = 0; i + 1 < data.size(); ++i) {
            if (data[i] == '\\' || data[i] == '"') out += '\\';
            out += data[i];
        }
        out += '"';
    } else if (type == kRegDword && data.size() == 4) {
        uint32_t n;
        memcpy(&n, data.data(), 4);
        char buf[16];
        snprintf(buf, sizeof buf, "dword:%08x", n);
        out += buf;
    } else {
        char buf[16];
        if (type == kRegBinary)
            out += "hex:";
        else {
            // The buffer fits the longest case, "hex(ffffffff):", which is 14 characters plus the
            // NUL.
            snprintf(buf, sizeof buf, "hex(%x):", type);
            out += buf;
        }
        for (size_t i = 0; i < data.size(); ++i) {
            // The list is written on one line with no '\' continuations, so it never spans
            // physical lines.
            snprintf(buf, sizeof buf, i ? ",%02x" : "%02x", unsigned(uint8_t(data[i])));
            out += buf;
        }
    }
    return out;
}

}  // namespace

std::string RegistryFilePath() {
    const char* reg = getenv("TARN_REGISTRY");
    if (reg && *reg) return reg;
    const char* root = getenv("TARN_ROOT");
    // An empty TARN_REGISTRY or TARN_ROOT counts as unset. A trailing '/' on the root is kept, so
    // "/srv/t/" gives "/srv/t//registry.reg".
    return std::string(root && *root ? root : "/var/lib/tarngate") + "/registry.reg";
}

int ParseRegistryText(const std::string& text, const std::string& subkey, bool* key_found,
                      std::map<std::string, std::pair<uint32_t, std::string>>* out,
                      std::string* err) {
    *key_found = false;
    // A UTF-16 little-endian byte-order mark is rejected outright instead of being parsed as text.
    if (text.size() >= 2 && uint8_t(text[0]) == 0xFF && uint8_t(text[1]) == 0xFE) {
        if (err) *err = "line 1: UTF-16 registry files are not read; save the file as GBK text";
        return kRegBadFile;
    }
    const std::string want = FullKey(subkey);
    std::vector<std::string> lines = SplitLines(text);
    // The header must come first. in_any rejects values that precede every key line, and in_key
    // marks lines under the wanted key.
    bool header = false, in_key = false, in_any = false;
    for (const Logical& l : JoinLines(lines)) {
        std::string line = Trim(l.text);
        auto fail = [&](const char* why) {
            if (err) *err = "line " + std::to_string(l.first + 1) + ": " + why;
            return kRegBadFile;
        };
        // Blank lines and ';' comments are skipped anywhere, even before the header.
        if (line.empty() || line[0] == ';') continue;
        if (!header) {
            // The header must match exactly after trimming, including case.
            if (line != kHeader5 && line != kHeader4)
                return fail("expected 'Windows Registry Editor Version 5.00'");
            header = true;
            continue;
        }
        if (line[0] == '[') {
            if (line.back() != ']') return fail("key line without closing ']'");
            std::string key = line.substr(1, line.size() - 2);
            if (!key.empty() && key[0] == '-') return fail("key deletion is not supported here");
            in_any = true;
            // A key that appears again in a later section keeps adding to the same values.
            in_key = Upper(key) == want;
            if (in_key) *key_found = true;
            continue;
        }
        if (line[0] != '"' && line[0] != '@') return fail("expected a [key] or a \"name\"=value line");
        if (!in_any) return fail("value before any [key] line");
        std::string name;
        size_t pos;
        const char* why = nullptr;
        if (!ParseName(line, &name, &pos, &why)) return fail(why);
        uint32_t type = 0;
        std::string data;
        // Values under every key are parsed even when they are not kept, so one malformed line
        // anywhere makes the whole file kRegBadFile.
        if (!ParseValueData(Trim(line.substr(pos)), &type, &data, &why)) return fail(why);
        // out may be null when Store only validates. A name repeated with the same spelling keeps
        // its later line.
        if (in_key && out) (*out)[name] = {type, data};
    }
    // Text made only of blank or comment lines fails, while empty text parses with key_found left
    // false.
    if (!header && !text.empty()) {
        if (err) *err = "line 1: expected 'Windows Registry Editor Version 5.00'";
        return kRegBadFile;
    }
    return kRegOk;
}

int RegKey::Open(const std::string& file, const std::string& subkey, bool create,
                 std::string* err) {
    // State is reset first, so a failed Open leaves the key closed and empty; Query then returns
    // kRegNotFound.
    open_ = false;
    values_.clear();
    names_.clear();
    file_ = file;
    subkey_ = subkey;
    std::string text;
    int rc = ReadWholeFile(file, &text);
    // A missing file with create gets the header and an empty key section; no values are loaded.
    if (rc == ENOENT && create) {
        std::string fresh = std::string(kHeader5) + "\r\n\r\n[" + kHive + subkey + "]\r\n";
        if (WriteFileAtomic(file, fresh, 0600) != 0) {
            if (err) *err = file + ": cannot create: " + strerror(errno);
            return kRegIoError;
        }
        open_ = true;
        return kRegOk;
    }
    if (rc != 0) {
        if (err) *err = file + ": " + strerror(rc);
        return rc == ENOENT ? kRegNotFound : kRegIoError;
    }
    bool found = false;
    std::map<std::string, std::pair<uint32_t, std::string>> vals;
    std::string why;
    if (ParseRegistryText(text, subkey, &found, &vals, &why) != kRegOk) {
        if (err) *err = file + ": " + why;
        return kRegBadFile;
    }
    if (!found) {
        if (!create) {
            if (err) *err = file + ": no key [" + kHive + subkey + "]";
            return kRegNotFound;
        }
        std::lock_guard<std::mutex> g(g_write_lock);
        // An empty existing file gets the header first, so the rewritten file parses again.
        if (text.empty()) text = std::string(kHeader5) + "\r\n";
        if (text.back() == '\r')
            text += '\n';  // a last line that ended in a lone CR
        else if (text.back() != '\n')
            text += "\r\n";
        // The new key is appended after a blank line; the checks above ensure the bracket starts
        // its own line.
        text += "\r\n[" + std::string(kHive) + subkey + "]\r\n";
        if (WriteFileAtomic(file, text, 0600) != 0) {
            if (err) *err = file + ": cannot write: " + strerror(errno);
            return kRegIoError;
        }
    }
    // Both maps use upper-cased names. If two names differ only in ASCII case, the one later in
    // std::map order (lower case sorts after upper) wins.
    for (auto& [name, v] : vals) {
        values_[Upper(name)] = Value{v.first, v.second};
        names_[Upper(name)] = name;
    }
    open_ = true;
    return kRegOk;
}

int RegKey::Query(const char* name, uint32_t* type, void* buf, uint32_t* size) const {
    if (!open_) return kRegNotFound;
    auto it = values_.find(Upper(name));
    if (it == values_.end()) return kRegNotFound;
    const Value& v = it->second;
    uint32_t stored = uint32_t(v.data.size());
    if (type) *type = v.type;
    // Without size the capacity is unknown: with a buffer the call reports kRegMoreData, and
    // without one it is an existence and type probe that returns kRegOk.
    if (!size) return buf ? kRegMoreData : kRegOk;
    // A null buf with a size is a size query: for "ab" it returns kRegOk with *size = 3.
    if (buf && stored > *size) {
        *size = stored;
        return kRegMoreData;
    }
    if (buf) memcpy(buf, v.data.data(), stored);
    *size = stored;
    return kRegOk;
}

int RegKey::Store(const char* name, const Value* v, std::string* err) {
    // The file is re-read under the lock, so values written since Open are kept.
    std::lock_guard<std::mutex> g(g_write_lock);
    std::string text;
    int rc = ReadWholeFile(file_, &text);
    // A missing file is not an error: it is rebuilt from the header.
    if (rc != 0 && rc != ENOENT) {
        if (err) *err = file_ + ": " + strerror(rc);
        return kRegIoError;
    }
    bool found = false;
    std::string why;
    // The text is validated before editing, so a malformed file is never rewritten.
    if (rc == 0 && ParseRegistryText(text, subkey_, &found, nullptr, &why) != kRegOk) {
        if (err) *err = file_ + ": " + why;
        return kRegBadFile;
    }
    std::vector<std::string> lines = rc == 0 ? SplitLines(text) : std::vector<std::string>{};
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.empty()) lines.push_back(kHeader5);

    // Find our key's lines and the value's logical line within them.
    const std::string want = FullKey(subkey_), uname = Upper(name);
    // key_end is the first line after our key's section, and insert_at is one past the last value
    // line seen in it.
    size_t key_end = lines.size(), insert_at = lines.size();
    bool in_key = false, have_key = false;
    size_t hit_first = 0, hit_last = 0;
    bool hit = false;
    for (const Logical& l : JoinLines(lines)) {
        std::string line = Trim(l.text);
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            // Another bracket line ends our section; a later repeat of our key sets key_end to the
            // end again.
            if (in_key) key_end = l.first;
            in_key = Upper(line.substr(1, line.size() - 2)) == want;
            if (in_key) {
                have_key = true;
                key_end = lines.size();
            }
            continue;
        }
        if (!in_key || (line[0] != '"' && line[0] != '@')) continue;
        std::string vname;
        size_t pos;
        const char* w = nullptr;
        // The match is case-blind; if the name occurs more than once, the last occurrence is the
        // one replaced or deleted.
        if (ParseName(line, &vname, &pos, &w) && Upper(vname) == uname) {
            hit = true;
            hit_first = l.first;
            hit_last = l.last;
        }
        insert_at = l.last + 1;
    }
    if (!have_key) {
        lines.push_back("");
        lines.push_back("[" + std::string(kHive) + subkey_ + "]");
        insert_at = key_end = lines.size();
    } else if (insert_at == lines.size() || insert_at > key_end) {
        insert_at = key_end;
        while (insert_at > 0 && Trim(lines[insert_at - 1]).empty()) --insert_at;
    }
    std::string entry = v ? FormatValue(name, v->type, v->data) : "";
    if (hit) {
        // Replacing erases every physical line of the old value (a continued hex list) and puts
        // the one-line entry in its place. Delete just erases.
        lines.erase(lines.begin() + long(hit_first), lines.begin() + long(hit_last) + 1);
        if (v) lines.insert(lines.begin() + long(hit_first), entry);
    } else if (v) {
        lines.insert(lines.begin() + long(insert_at), entry);
    }
    std::string out;
    // Every line is written with CRLF, even if the file read used bare LF.
    for (auto& l : lines) out += l + "\r\n";
    if (WriteFileAtomic(file_, out, 0600) != 0) {
        if (err) *err = file_ + ": cannot write: " + strerror(errno);
        return kRegIoError;
    }
    // The snapshot changes only after the write succeeds. Values that others changed in the file
    // are not loaded into it.
    if (v) {
        values_[uname] = *v;
        names_[uname] = name;
    } else {
        values_.erase(uname);
        names_.erase(uname);
    }
    return kRegOk;
}

int RegKey::SetString(const char* name, const char* text, std::string* err) {
    // The NUL is appended, so SetString("N", "ab") stores 3 bytes.
    Value v{kRegSz, std::string(text) + '\0'};
    return Store(name, &v, err);
}

int RegKey::SetDword(const char* name, uint32_t value, std::string* err) {
    // The 4 bytes are value's host memory order, the same layout ParseValueData produces for dword
    // lines.
    Value v{kRegDword, std::string(reinterpret_cast<const char*>(&value), 4)};
    return Store(name, &v, err);
}

// A null value makes Store erase the name. A missing name still rewrites the file, normalizing its
// line endings.
int RegKey::Delete(const char* name, std::string* err) { return Store(name, nullptr, err); }

}  // namespace tarn
