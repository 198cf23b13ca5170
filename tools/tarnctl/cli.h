// tarnctl: what every command shares: the parsed options, the installation's
// settings, output as text or JSON, exit codes, and the login of a session.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "sdk/tarn_client.h"

namespace tarn::ctl {

// Exit codes.
constexpr int kExitOk = 0, kExitRefused = 1, kExitUsage = 2;

struct Options {
    std::string host = "127.0.0.1", env, user, password, as_service, service, data, out,
                type = "40";
    int port = 0;
    int timeout_s = 30;
    long long max_body = 1LL << 30;
    bool json = false, sign = false, have_password = false;
    std::vector<std::string> args;
    // Options of the administration and hall-proxy commands, by long name.
    std::map<std::string, std::string> opt;
    std::string Opt(const char* name) const {
        auto it = opt.find(name);
        return it == opt.end() ? std::string() : it->second;
    }
};

struct Settings {
    std::map<std::string, std::string> env;
    std::string Get(const char* name) const {
        auto it = env.find(name);
        return it == env.end() ? std::string() : it->second;
    }
};

// JSON text of a string, with quotes.
std::string JsonString(const std::string& s);

// A flat JSON object built field by field.
class JsonObject {
  public:
    JsonObject& Str(const std::string& k, const std::string& v) { return Raw(k, JsonString(v)); }
    JsonObject& Num(const std::string& k, long long v) { return Raw(k, std::to_string(v)); }
    JsonObject& Bool(const std::string& k, bool v) { return Raw(k, v ? "true" : "false"); }
    JsonObject& Raw(const std::string& k, const std::string& v) {
        body_ += (body_.empty() ? "" : ",") + JsonString(k) + ":" + v;
        return *this;
    }
    std::string Text() const { return "{" + body_ + "}"; }

  private:
    std::string body_;
};

// Prints label/value lines with the labels aligned.
void PrintPairs(const std::vector<std::pair<std::string, std::string>>& rows);
// Prints a table with a head line and columns aligned.
void PrintTable(const std::vector<std::string>& head, const std::vector<std::vector<std::string>>& rows);

// Reports a failure and returns its exit code: 1 for a refusal, 2 otherwise.
int Report(const Options& o, int result, const std::string& why);
// Reports a usage error and returns 2.
int Usage(const Options& o, const std::string& why);
// A one-character string, empty for a zero byte.
std::string Char(char c);
// A progress bar on the terminal for frames above 1 MiB (null when stderr is not a terminal).
sdk::Progress MakeProgress(const char* what);

bool ParsePort(const std::string& s, int* port);
// Reads a line from standard input (a PIN or password given as "-").
bool ReadStdinLine(std::string* out);

struct Session {
    sdk::Client client;
    sdk::LoginResult login;
};

// Connects and logs in as --user (or as the gateway manager on GATE_PORT+1 when
// `manager`). Returns an exit code (0 when logged in).
int Open(const Options& o, const Settings& st, bool manager, Session* s);

}  // namespace tarn::ctl

namespace tarn::ctl {

// Commands kept in files of their own. Each file defines its usage lines, the
// names of the long options it takes (each with a value, stored in Options::opt;
// the list ends with nullptr), and its entry points.
extern const char kAdminUsage[];
extern const char* const kAdminOptionNames[];
bool IsAdminCommand(const std::string& cmd);
int CmdAdmin(const Options& o, const Settings& st);

extern const char kHallProxyUsage[];
extern const char* const kHallProxyOptionNames[];
int CmdHallProxy(const Options& o, const Settings& st);

}  // namespace tarn::ctl
