// The demo directory and the expansion of the simulator's seed file.
#include "sim/demo/demo_directory.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <sstream>

#include "platform/ini.h"

namespace demo {
namespace {

// Wildcard values fill a right's fields when a [Rights] item is "**", and with kDefaultServiceName
// they form the default service of a service program that has no [Services] entry.
const char kAllDomain[] = "*ALL";
const char kAllNames[] = "****************";
const char kAllTypes[] = "**";
const char kDefaultServiceName[] = "DEMO_SERVICE";

// Splits at every separator and keeps empty parts, including a trailing one that getline alone
// would drop: "a,b" gives {"a","b"}, "a," gives {"a",""}, and "" gives {""}, so the result is
// never empty.
std::vector<std::string> SplitAt(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string part; std::getline(in, part, sep);) out.push_back(part);
    if (s.empty() || s.back() == sep)
        out.emplace_back();  // the empty part after the last separator
    return out;
}

// Trims spaces and tabs at both ends; a text of blanks only becomes empty.
std::string Blankless(const std::string& s) {
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Codes match on their first 8 characters, space-padded and case-blind.
bool SameCode(const std::string& a, const std::string& b) {
    // Example: "grp1" and "GRP1    " match, and so do "GRP000011" and "GRP00001", since only 8
    // characters count.
    for (size_t i = 0; i < 8; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : ' ';
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : ' ';
        if (toupper(x) != toupper(y)) return false;
    }
    return true;
}

// A value the server's master file can hold: no tab, line end or zero byte.
bool Storable(const std::string& s) {
    // The length 4 puts the zero byte into the set; built from the literal alone, the string would
    // end before it.
    return s.find_first_of(std::string("\t\r\n\0", 4)) == std::string::npos;
}

// The value of [section] key, or `def` when there is none.
std::string Value(const tarn::IniFile& ini, const char* section, const std::string& key,
                  const std::string& def = "") {
    std::string v;
    return ini.Get(section, key, &v) ? v : def;
}

struct User {
    std::string code, password, group, kind, name;
};

}  // namespace

std::string SeedRecord::Get(const std::string& name) const {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
}

// Records are gathered in a local vector and appended only at the end, so an error return leaves
// *out as it was.
int ExpandSeed(const std::string& text, const std::string& source, std::vector<SeedRecord>* out,
               std::string* err) {
    tarn::IniFile ini;
    ini.Parse(text);
    std::vector<User> users;
    for (const std::string& code : ini.Keys("Users")) {
        std::vector<std::string> f = SplitAt(Value(ini, "Users", code), ',');
        // f[0] always exists because SplitAt never returns an empty vector. Example: "OP1=pw,G1"
        // gives password pw, group G1, kind "0" and the code OP1 as name.
        User u{Blankless(code), Blankless(f[0]), f.size() > 1 ? Blankless(f[1]) : "",
               f.size() > 2 ? Blankless(f[2]) : "0",
               f.size() > 3 ? Blankless(f[3]) : Blankless(code)};
        // One bad user entry fails the whole expansion.
        if (u.code.empty() || u.code.size() > 8 || !Storable(u.name)) {
            *err = source + ": bad user entry " + code;
            return 0;
        }
        users.push_back(u);
    }
    const std::vector<std::string> groups = ini.Keys("Groups");
    std::vector<SeedRecord> made;
    auto add = [&](const char* kind, std::map<std::string, std::string> fields) {
        made.push_back({kind, std::move(fields)});
    };
    for (const std::string& code : groups) {
        std::vector<std::string> f = SplitAt(Value(ini, "Groups", code), ',');
        std::string password = f.size() > 1 ? Blankless(f[1]) : "";
        // A group without its own password takes the password of the first kind-1 user whose group
        // matches its code; with no such user the digest stays blank.
        for (const User& u : users)
            if (password.empty() && u.kind == "1" && SameCode(u.group, code)) password = u.password;
        add("01", {{"Name", Blankless(f[0])},
                   {"GroupCode", Blankless(code)},
                   {"Reference", Blankless(code)},
                   {"PasswordDigest", password.empty() ? "" : PasswordDigest(password)},
                   {"Mark", "0"}});
    }
    for (const User& u : users) {
        add("04", {{"Name", u.name},
                   {"UserCode", u.code},
                   {"GroupCode", u.group},
                   {"Reference", u.code},
                   {"PasswordDigest", PasswordDigest(u.password)},
                   {"Mark", "0"}});
        // Only service programs (kind 3) get registration rights here, one record per DOMAIN/NAME
        // item of their [Services] entry; items without a slash are skipped.
        if (u.kind != "3") continue;
        const std::string services =
            Value(ini, "Services", u.code, std::string(kAllDomain) + "/" + kDefaultServiceName);
        for (const std::string& s : SplitAt(services, ';')) {
            std::vector<std::string> dn = SplitAt(Blankless(s), '/');
            if (dn.size() < 2) continue;
            add("05", {{"GroupCode", u.group},
                       {"UserCode", u.code},
                       {"ServiceDomain", Blankless(dn[0])},
                       {"ServiceName", Blankless(dn[1])},
                       {"ServiceType", kAllTypes},
                       {"Option", "001"},
                       {"Level", "S"}});
        }
    }
    for (const std::string& code : ini.Keys("Rights")) {
        bool is_group = false;
        // A [Rights] code counts as a group code when it matches any [Groups] key by SameCode;
        // otherwise it names a user.
        for (const std::string& g : groups) is_group = is_group || SameCode(g, code);
        for (const std::string& item : SplitAt(Value(ini, "Rights", code), ';')) {
            const std::string s = Blankless(item);
            if (s.empty()) continue;
            std::string domain = kAllDomain, name = kAllNames, type = kAllTypes, level = "0";
            if (s != "**") {
                std::vector<std::string> p = SplitAt(s, '/');
                // A right other than "**" needs at least DOMAIN/NAME/TYPE, and a missing piece
                // fails the whole expansion; LEVEL keeps only its first character.
                if (p.size() < 3) {
                    *err = source + ": bad right " + s + " of " + code;
                    return 0;
                }
                domain = Blankless(p[0]);
                name = Blankless(p[1]);
                type = Blankless(p[2]);
                if (p.size() > 3 && !Blankless(p[3]).empty()) level = Blankless(p[3]).substr(0, 1);
            }
            const std::map<std::string, std::string> service = {{"ServiceDomain", domain},
                                                                {"ServiceName", name},
                                                                {"ServiceType", type},
                                                                {"Level", level}};
            if (is_group) {
                auto right = service;
                right["GroupCode"] = Blankless(code);
                add("02", right);
            }
            for (const User& u : users) {
                // A group right also goes to every member of the group except service programs,
                // each as a user right with Option 001.
                const bool holder =
                    is_group ? SameCode(u.group, code) && u.kind != "3" : SameCode(u.code, code);
                if (!holder) continue;
                auto right = service;
                right["GroupCode"] = u.group;
                right["UserCode"] = u.code;
                right["Option"] = "001";
                add("05", right);
            }
        }
    }
    out->insert(out->end(), made.begin(), made.end());
    return 1;
}

const std::vector<DemoAccount>& DemoAccounts() {
    static const std::vector<DemoAccount> accounts = {{"OP000001", "op123456", "GRP00001", 0},
                                                      {"OP000002", "op223456", "GRP00001", 0},
                                                      {"GRP00001", "gl123456", "GRP00001", 1},
                                                      {"SV000001", "sv123456", "GRP00001", 3}};
    return accounts;
}

std::string DemoSeedText() {
    // The group's password is its leader's, so the leader is not a user of its own.
    std::string text = "[Groups]\r\nGRP00001=Demo group,gl123456\r\n\r\n[Users]\r\n";
    // Traced through DemoAccounts, the [Users] lines come out as OP000001=op123456,GRP00001,0,
    // then OP000002=op223456,GRP00001,0 and SV000001=sv123456,GRP00001,3.
    for (const DemoAccount& a : DemoAccounts())
        if (a.kind != 1)
            text += std::string(a.code) + "=" + a.password + "," + a.group + "," +
                    std::to_string(a.kind) + "\r\n";
    text +=
        "\r\n[Rights]\r\nGRP00001=DEMO_DOMAIN/****************/**/"
        "1\r\nOP000001=**\r\nOP000002=**\r\n"
        "\r\n[Services]\r\nSV000001=*ALL/DEMO_SERVICE\r\n";
    return text;
}

// Example: "OP000001:op123456:GRP00001:0 OP000002:…", with one space between entries and none at
// either end.
std::string DemoAccountsText() {
    std::string text;
    for (const DemoAccount& a : DemoAccounts()) {
        if (!text.empty()) text += ' ';
        text +=
            std::string(a.code) + ":" + a.password + ":" + a.group + ":" + std::to_string(a.kind);
    }
    return text;
}

// Example: " 42 " gives 18 zeros then 42, and "v1" gives v1 followed by 18 spaces; text longer
// than 20 characters is cut first.
std::string InfoVersionText(const std::string& version) {
    std::string t = Blankless(version).substr(0, 20);
    if (!t.empty() && t.find_first_not_of("0123456789") == std::string::npos)
        return std::string(20 - t.size(), '0') + t;
    t.resize(20, ' ');
    return t;
}

// Only the first 8 characters count: "abc" is hashed as abc and five spaces, and a longer password
// shares its digest with its 8-character prefix. A failed digest returns an empty text.
std::string PasswordDigest(const std::string& password) {
    std::string padded = password.substr(0, 8);
    padded.resize(8, ' ');
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(padded.data(), padded.size(), md, &n, EVP_md5(), nullptr) != 1) return "";
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    for (unsigned i = 0; i < n; ++i) snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return std::string(hex, 2 * n);
}

}  // namespace demo
