// tarnctl: reads the settings file of an installation (provision.env), a list of
// NAME=value lines in shell quoting, without running anything from it.
#pragma once

#include <map>
#include <string>

namespace tarn::ctl {

// Parses `text`: blank lines and lines starting with '#' are skipped, an optional
// "export " is dropped, and a value may be bare, in single quotes ('\'' puts a
// quote inside), or in double quotes (backslash escapes \" \\ \$ \`). Returns 1,
// or 0 with the line number and reason in *err.
int ParseEnvText(const std::string& text, std::map<std::string, std::string>* vars,
                 std::string* err);
// Reads and parses a file (at most 1 MiB). Returns 1 or 0 (reason in *err).
int ReadEnvFile(const std::string& path, std::map<std::string, std::string>* vars,
                std::string* err);

// One DEMO_USERS entry: code:password:group:kind.
struct DemoUser {
    std::string code, password, group;
    int kind = 0;
};
// Finds `code` (compared without regard to case) in a DEMO_USERS value.
bool FindDemoUser(const std::string& demo_users, const std::string& code, DemoUser* out);

}  // namespace tarn::ctl
