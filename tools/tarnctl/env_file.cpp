// tarnctl: provision.env reader.
#include "tools/tarnctl/env_file.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarn::ctl {
namespace {

// Accepts a shell-style name: letters, digits and '_', not starting with a digit. An empty name is
// refused, so "=x" fails, as does "2X"; "A_1" passes.
bool ValidName(const std::string& n) {
    if (n.empty() || std::isdigit(static_cast<unsigned char>(n[0]))) return false;
    for (char c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

// Reads the value that starts at s[i] up to the end of the line. Returns false on
// an unterminated quote.
bool ParseValue(const std::string& s, size_t i, std::string* out) {
    // The value is built from consecutive pieces, so quoted and bare parts join: a'b'"c" gives
    // abc.
    out->clear();
    while (i < s.size()) {
        char c = s[i];
        if (c == '\'') {
            // Single quotes take no escapes; everything up to the next quote is copied as it
            // stands.
            size_t e = s.find('\'', i + 1);
            if (e == std::string::npos) return false;
            out->append(s, i + 1, e - i - 1);
            i = e + 1;
        } else if (c == '"') {
            ++i;
            for (;;) {
                if (i >= s.size()) return false;
                if (s[i] == '"') break;
                if (s[i] == '\\' && i + 1 < s.size() &&
                    std::string("\"\\$`").find(s[i + 1]) != std::string::npos)
                    ++i;
                *out += s[i++];
            }
            // Steps over the closing double quote.
            ++i;
        } else if (c == '\\' && i + 1 < s.size()) {
            *out += s[i + 1];
            // A bare backslash takes the next character literally; a lone backslash at the very
            // end of the line falls to the last branch and is kept.
            i += 2;
        } else if (c == ' ' || c == '\t') {
            // Trailing blanks or a comment end a bare value.
            size_t j = s.find_first_not_of(" \t", i);
            // Blanks followed by the end or by '#' end the value; blanks followed by other text,
            // as in A=b c, make the line invalid.
            if (j == std::string::npos || s[j] == '#') return true;
            return false;
        } else {
            *out += c;
            ++i;
        }
    }
    // The end of the line was reached, so "A=" yields an empty value.
    return true;
}

}  // namespace

int ParseEnvText(const std::string& text, std::map<std::string, std::string>* vars,
                 std::string* err) {
    std::istringstream in(text);
    std::string line;
    int no = 0;
    // The counter goes up for skipped lines too, so the number in *err is the file's own line
    // number.
    while (std::getline(in, line)) {
        ++no;
        // Removes the carriage return of CRLF line ends.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos || line[b] == '#') continue;
        line = line.substr(b);
        if (line.compare(0, 7, "export ") == 0) line = line.substr(line.find_first_not_of(' ', 7));
        size_t eq = line.find('=');
        // The name is everything before the first '='. Blanks are not allowed around it, so "A =
        // b" fails in ValidName.
        std::string name = eq == std::string::npos ? line : line.substr(0, eq), value;
        // The first bad line ends parsing; names set by earlier lines stay in *vars.
        if (eq == std::string::npos || !ValidName(name) || !ParseValue(line, eq + 1, &value)) {
            *err = "line " + std::to_string(no) + ": not a NAME=value setting";
            return 0;
        }
        (*vars)[name] = value;
    }
    return 1;
}

int ReadEnvFile(const std::string& path, std::map<std::string, std::string>* vars,
                std::string* err) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *err = "cannot read " + path;
        return 0;
    }
    std::string text;
    text.resize(1 << 20);
    f.read(text.data(), std::streamsize(text.size()));
    // The buffer holds 1 MiB; a read that fills it completely is refused, so a file of exactly
    // 1048576 bytes is rejected too.
    if (f.gcount() == std::streamsize(text.size())) {
        *err = path + " is larger than 1 MiB";
        return 0;
    }
    // Shrinks the buffer to the bytes actually read.
    text.resize(size_t(f.gcount()));
    if (!ParseEnvText(text, vars, err)) {
        *err = path + ": " + *err;
        return 0;
    }
    return 1;
}

bool FindDemoUser(const std::string& demo_users, const std::string& code, DemoUser* out) {
    std::istringstream in(demo_users);
    std::string entry;
    // Entries are separated by whitespace; the first entry whose code matches wins.
    while (in >> entry) {
        // Positions of the first three colons; an entry with fewer than three is skipped.
        size_t a = entry.find(':'), b = a == std::string::npos ? a : entry.find(':', a + 1),
               c = b == std::string::npos ? b : entry.find(':', b + 1);
        if (c == std::string::npos) continue;
        if (strcasecmp(entry.substr(0, a).c_str(), code.c_str()) != 0) continue;
        out->code = entry.substr(0, a);
        out->password = entry.substr(a + 1, b - a - 1);
        out->group = entry.substr(b + 1, c - b - 1);
        // kind is parsed by atoi from after the third colon, so "ab:pw:g:2" gives code ab,
        // password pw, group g, kind 2, and text that is not a number gives 0.
        out->kind = atoi(entry.c_str() + c + 1);
        return true;
    }
    return false;
}

}  // namespace tarn::ctl
