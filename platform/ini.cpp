// INI reader and writer with the Windows profile rules.
#include "platform/ini.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "platform/fileio.h"

namespace tarn {
namespace {

// CR is trimmed too, so lines from CRLF files compare cleanly. An all-blank line gives "".
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// ASCII case-blind; lengths must match first, so "Ab" and "ab " differ.
bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Removes only one pair of matching outer quotes: 'x' gives x, while "x' and a lone " stay as they
// are.
std::string Unquote(const std::string& v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

}  // namespace

void IniFile::Parse(const std::string& text) {
    ParseLines(text, false, nullptr, nullptr);
}

bool IniFile::ParseStrict(const std::string& text, int* bad_line, std::string* reason) {
    return ParseLines(text, true, bad_line, reason);
}

bool IniFile::ParseLines(const std::string& text, bool strict, int* bad_line, std::string* reason) {
    // Clears first, so each parse replaces the object. After a strict fault, the sections read so
    // far remain.
    sections_.clear();
    Section* cur = nullptr;
    int lineno = 0;
    // Called only when strict, so ParseStrict needs non-null bad_line and reason.
    auto fault = [&](const std::string& why) {
        *bad_line = lineno;
        *reason = why;
        return false;
    };
    // Splits on '\n'. A final line without a newline is still read, and a trailing '\n' adds no
    // empty line.
    for (size_t start = 0; start < text.size();) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        const std::string raw = text.substr(start, nl - start);
        start = nl + 1;
        ++lineno;
        if (strict && raw.find('\0') != std::string::npos) return fault("holds a NUL byte");
        std::string line = Trim(raw);
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            if (strict && close == std::string::npos) return fault("section header without ']'");
            // Without ']', the lenient parser takes the rest of the line as the name: "[abc" names
            // "abc". Text after ']' is ignored.
            std::string name = Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            if (strict && name.empty()) return fault("section without a name");
            cur = nullptr;
            // A repeated header reopens the first section of that name. Its new keys go after the
            // earlier ones, so for [A] k=1 ... [a] k=2, Get("A","k") gives 1.
            for (auto& s : sections_)
                if (SameName(s.name, name)) cur = &s;
            if (!cur) {
                sections_.push_back(Section{name, lineno, {}});
                cur = &sections_.back();
            }
            continue;
        }
        size_t eq = line.find('=');
        if (strict && eq == std::string::npos) return fault("not a [section] or key=value line");
        std::string key = eq == std::string::npos ? "" : Trim(line.substr(0, eq));
        if (strict && key.empty()) return fault("key=value without a key");
        if (strict && !cur) return fault("key " + key + " outside any [section]");
        // In lenient mode, lines before any section and lines without '=' are dropped. "=v" is
        // still stored, with an empty key.
        if (!cur || eq == std::string::npos) continue;
        // The value is trimmed before unquoting, so quotes keep inner blanks: the value " x " in
        // quotes reads back with its spaces.
        cur->entries.push_back(Entry{key, Unquote(Trim(line.substr(eq + 1))), lineno});
    }
    return true;
}

bool IniFile::Load(const std::string& path) {
    std::string text;
    if (ReadWholeFile(path, &text) != 0) {
        // Clears the object so a later Get fails instead of returning values from a previous load.
        sections_.clear();
        return false;
    }
    Parse(text);
    return true;
}

bool IniFile::Get(const std::string& section, const std::string& key, std::string* value) const {
    return Get(section, key, value, nullptr);
}

bool IniFile::Get(const std::string& section, const std::string& key, std::string* value, int* line) const {
    for (const auto& s : sections_) {
        // The parser merges headers of the same name, so the first name match is the only one.
        // Within it the first matching key wins.
        if (!SameName(s.name, section)) continue;
        for (const auto& e : s.entries) {
            if (SameName(e.key, key)) {
                *value = e.value;
                if (line) *line = e.line;
                return true;
            }
        }
        return false;
    }
    return false;
}

int IniFile::SectionLine(const std::string& section) const {
    for (const auto& s : sections_)
        if (SameName(s.name, section)) return s.line;
    return 0;
}

std::vector<std::string> IniFile::Keys(const std::string& section) const {
    std::vector<std::string> out;
    // Duplicate keys and empty lenient keys are listed too, in file order.
    for (const auto& s : sections_)
        if (SameName(s.name, section))
            for (const auto& e : s.entries) out.push_back(e.key);
    return out;
}

unsigned GetProfileString(const char* section, const char* key, const char* def, char* out,
                          unsigned size, const char* file) {
    if (!out || size == 0) return 0;
    IniFile ini;
    std::string value;
    // The fallback covers a missing file, section or key alike. Only `def` is stripped of trailing
    // spaces; a found value is copied as stored.
    if (!(ini.Load(file) && ini.Get(section, key, &value))) {
        value = def ? def : "";
        size_t e = value.find_last_not_of(' ');
        value.resize(e == std::string::npos ? 0 : e + 1);
    }
    // Cut to size - 1 bytes: "abcdef" with size 4 copies "abc" and returns 3.
    size_t n = value.size() < size - 1 ? value.size() : size - 1;
    memcpy(out, value.data(), n);
    out[n] = '\0';
    return unsigned(n);
}

int GetProfileInt(const char* section, const char* key, int def, const char* file) {
    IniFile ini;
    std::string value;
    if (!(ini.Load(file) && ini.Get(section, key, &value))) return def;
    // strtol reads leading blanks and a sign: "12abc" gives 12, "-5" gives -5, "abc" gives 0.
    return int(strtol(value.c_str(), nullptr, 10));
}

bool WriteProfileString(const char* section, const char* key, const char* value,
                        const char* file) {
    std::string text;
    ReadWholeFile(file, &text);  // a missing file starts empty
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string raw = text.substr(start, nl - start);
        // Each trailing CR is stripped here, and every line gets CRLF again on output.
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        lines.push_back(raw);
        start = nl + 1;
    }
    // The first occurrence of the section is the one readers see.
    size_t sec = lines.size(), sec_end = lines.size(), hit = lines.size();
    // Finds the first header of the section and the next header after it (sec_end), then the first
    // key line between them. Later sections of the same name are left alone.
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string line = Trim(lines[i]);
        if (!line.empty() && line[0] == '[') {
            if (sec != lines.size()) {
                sec_end = i;
                break;
            }
            size_t close = line.find(']');
            std::string name = Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            if (SameName(name, section)) sec = i;
            continue;
        }
        size_t eq = line.find('=');
        // Comment lines are skipped, and only the first matching key is taken.
        if (sec != lines.size() && hit == lines.size() && !line.empty() && line[0] != ';' &&
            eq != std::string::npos && SameName(Trim(line.substr(0, eq)), key))
            hit = i;
    }
    std::string entry = value ? std::string(key) + "=" + value : "";
    // With a null value, only the first matching line is deleted. A missing key with a null value
    // changes nothing but the line endings.
    if (hit != lines.size()) {
        if (value) lines[hit] = entry;
        else lines.erase(lines.begin() + long(hit));
    } else if (value) {
        // An absent section is appended at the end of the file with its header.
        if (sec == lines.size()) {
            lines.push_back(std::string("[") + section + "]");
            lines.push_back(entry);
        } else {
            size_t at = sec_end;
            while (at > sec + 1 && Trim(lines[at - 1]).empty()) --at;
            lines.insert(lines.begin() + long(at), entry);
        }
    }
    std::string out;
    // Every line, the last included, ends in CRLF.
    for (auto& l : lines) out += l + "\r\n";
    return WriteFileAtomic(file, out, 0644) == 0;
}

}  // namespace tarn
