// tarnctl: shared option, output and login helpers of the commands.
#include "tools/tarnctl/cli.h"

#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "tools/tarnctl/env_file.h"

namespace tarn::ctl {

using namespace tarn::sdk;

std::string JsonString(const std::string& s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += char(c);
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            o += esc;
        } else {
            o += char(c);
        }
    }
    return o + "\"";
}

void PrintPairs(const std::vector<std::pair<std::string, std::string>>& rows) {
    size_t w = 0;
    // The label column is as wide as the longest label, and two spaces separate it from the value.
    for (const auto& r : rows) w = std::max(w, r.first.size());
    for (const auto& r : rows) printf("%-*s  %s\n", int(w), r.first.c_str(), r.second.c_str());
}

void PrintTable(const std::vector<std::string>& head,
                const std::vector<std::vector<std::string>>& rows) {
    // Each column starts as wide as its head and widens to its longest cell, so the head "ID" over
    // a cell "1234" gets width 4.
    std::vector<size_t> w(head.size());
    for (size_t i = 0; i < head.size(); ++i) w[i] = head[i].size();
    for (const auto& r : rows)
        for (size_t i = 0; i < r.size() && i < w.size(); ++i) w[i] = std::max(w[i], r[i].size());
    auto line = [&](const std::vector<std::string>& r) {
        std::string s;
        for (size_t i = 0; i < r.size(); ++i) {
            s += r[i];
            // Every cell but the last is padded to its column width plus two spaces, so lines end
            // without trailing blanks.
            if (i + 1 < r.size()) s += std::string(w[i] - r[i].size() + 2, ' ');
        }
        puts(s.c_str());
    };
    line(head);
    for (const auto& r : rows) line(r);
}

int Report(const Options& o, int result, const std::string& why) {
    // The message always goes to stderr. With --json a matching object also goes to stdout. Only
    // kRefused maps to exit 1, and every other result maps to 2.
    const bool refused = result == kRefused;
    fprintf(stderr, "tarnctl: %s\n", why.c_str());
    if (o.json)
        puts(JsonObject()
                 .Bool("ok", false)
                 .Bool("refused", refused)
                 .Str("error", why)
                 .Text()
                 .c_str());
    return refused ? kExitRefused : kExitUsage;
}

int Usage(const Options& o, const std::string& why) {
    // Unlike Report, this always reports refused as false and always exits with 2.
    fprintf(stderr, "tarnctl: %s\n(tarnctl --help shows the usage)\n", why.c_str());
    if (o.json)
        puts(
            JsonObject().Bool("ok", false).Bool("refused", false).Str("error", why).Text().c_str());
    return kExitUsage;
}

std::string Char(char c) {
    return c ? std::string(1, c) : std::string();
}

// A progress bar on the terminal for frames above 1 MiB.
Progress MakeProgress(const char* what) {
    // Null tells the caller to show no progress when stderr is not a terminal.
    if (!isatty(STDERR_FILENO)) return nullptr;
    // `last` persists between calls, so the line is redrawn only when the whole percentage
    // changes.
    return [what, last = -1](int64_t done, int64_t total) mutable {
        if (total <= (1 << 20)) return;
        int pct = int(done * 100 / total);
        if (pct == last) return;
        last = pct;
        // The bar is 30 cells wide. For 3 MiB done of 4 MiB, pct is 75 and bar is 75*30/100 = 22
        // '#' cells.
        int bar = pct * 30 / 100;
        fprintf(stderr, "\r%-8s [%s%s] %3d%% %lld/%lld", what,
                std::string(size_t(bar), '#').c_str(), std::string(size_t(30 - bar), ' ').c_str(),
                pct, (long long)done, (long long)total);
        if (done >= total) fputc('\n', stderr);
        fflush(stderr);
    };
}

bool ParsePort(const std::string& s, int* port) {
    char* end = nullptr;
    long v = strtol(s.c_str(), &end, 10);
    // The whole string must be decimal, so "8080x" fails because `end` stops at the 'x'. The
    // accepted range is 1 to 65535.
    if (s.empty() || *end || v <= 0 || v > 65535) return false;
    *port = int(v);
    return true;
}

// Reads a line from standard input (a PIN given as "-").
bool ReadStdinLine(std::string* out) {
    if (!std::getline(std::cin, *out)) return false;
    // Drops a trailing carriage return left by CRLF input.
    if (!out->empty() && out->back() == '\r') out->pop_back();
    return true;
}

int Open(const Options& o, const Settings& st, bool manager, Session* s) {
    ClientOptions co;
    co.host = o.host;
    co.io_timeout_ms = o.timeout_s * 1000;
    co.max_body = uint32_t(o.max_body);
    co.product_id = "TARNCTL1";
    co.version = "1.00.00";
    // Without --port, GATE_PORT supplies the port. The manager connects one above it, so a
    // GATE_PORT of 7000 gives 7001.
    if (o.port) {
        co.port = o.port;
    } else {
        int gate = 0;
        if (!ParsePort(st.Get("GATE_PORT"), &gate))
            return Usage(o, "no port: give --port, or --env with GATE_PORT");
        co.port = manager ? gate + 1 : gate;
    }
    LoginRequest lr;
    // Only the manager login falls back to GATE_USER when --user is absent.
    lr.user = o.user.empty() && manager ? st.Get("GATE_USER") : o.user;
    if (lr.user.empty())
        return Usage(
            o, manager ? "no user: give --user, or --env with GATE_USER" : "--user is required");
    // The password comes from --password, then TARN_PASSWORD, then GATE_PASSWORD when the manager
    // user matches GATE_USER ignoring case, and last from the user's DEMO_USERS entry.
    if (o.have_password) {
        lr.password = o.password;
    } else if (const char* p = getenv("TARN_PASSWORD")) {
        lr.password = p;
    } else if (manager && strcasecmp(lr.user.c_str(), st.Get("GATE_USER").c_str()) == 0 &&
               st.env.count("GATE_PASSWORD")) {
        lr.password = st.Get("GATE_PASSWORD");
    } else {
        DemoUser du;
        if (!FindDemoUser(st.Get("DEMO_USERS"), lr.user, &du))
            return Usage(o, "no password: give --password or set TARN_PASSWORD");
        lr.password = du.password;
    }
    if (!o.as_service.empty()) {
        // The value is split at the first slash, so "hall/proxy" gives domain "hall" and name
        // "proxy".
        size_t slash = o.as_service.find('/');
        if (slash == std::string::npos) return Usage(o, "--as-service takes DOMAIN/NAME");
        lr.as = LoginAs::Service;
        lr.service_domain = o.as_service.substr(0, slash);
        lr.service_name = o.as_service.substr(slash + 1);
    }
    // A connect failure is passed as kFailed, so it exits with 2.
    if (s->client.Connect(co) != kOk) return Report(o, kFailed, s->client.Error());
    int r = s->client.Login(lr, &s->login);
    // The password copy is wiped before the result is checked, so it is cleared whether the login
    // succeeds or fails.
    OPENSSL_cleanse(lr.password.data(), lr.password.size());
    if (r != kOk) return Report(o, r, s->client.Error());
    return kExitOk;
}

}  // namespace tarn::ctl
