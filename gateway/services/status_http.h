// The status server: a small HTTP/1.1 server on 127.0.0.1 that serves the
// metrics in the Prometheus text format (/metrics) and a status page for a
// person (/): the link to the central server, the sessions, charts of the last
// hour and the certificate's days left.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gateway/core/metrics.h"

namespace tarn {

// What the host knows about the gateway's own link to the central server.
// Texts are GBK, as the gateway's log texts are.
struct LinkStatus {
    bool up = false;
    std::string server;       // "host:port" of the server last used
    time_t since = 0;         // when `up` last changed; 0 unknown
    time_t last_attempt = 0;  // the last logon or maintenance exchange; 0 none
    std::string last_result;  // its message text
    // Further rows for the page ("network type", "proxy", ...), label and value.
    std::vector<std::pair<std::string, std::string>> extra;
};

// One session as the page shows it. Texts are as the session holds them (GBK).
struct SessionRow {
    std::string user;
    std::string group;
    int kind = 0;
    int state = 0;
    std::string peer;         // address:port
    std::string login_time;   // 14 digits, or the text of a connection not yet logged in
    time_t last_request = 0;  // 0: no frame yet
    std::string session_id;
};

// Where the server takes what it shows. Every member may be left empty: the
// link then shows as unknown, the sessions come from the session list, and the
// metrics are the process's (Metrics()). The callbacks run on the server's
// thread, once per page, and take whatever locks their data needs.
struct StatusSource {
    std::function<void(LinkStatus*)> link;
    std::function<void(std::vector<SessionRow>*)> sessions;
    // The online-hall relays, as rows: the user and SessionId of the session
    // whose token opened each, the time it opened and of its last byte.
    std::function<void(std::vector<SessionRow>*)> relays;
    GatewayMetrics* metrics = nullptr;
};

// Limits of the server.
constexpr int kStatusMaxConnections = 4;
constexpr size_t kStatusMaxHead = 8192;
constexpr int kStatusConnectionSeconds = 10;
// Rows of the session table on the page; the rest are counted.
constexpr size_t kStatusMaxSessionRows = 500;

// Starts the server on 127.0.0.1:port with one thread. Port 0 leaves it off and
// returns true. False (and a gate-log line) when the port cannot be bound or a
// server already runs.
bool StartStatusServer(int port, StatusSource source);
// Stops the thread and closes every connection; nothing when none runs.
void StopStatusServer();
// The port the running server listens on; 0 when none runs.
int StatusServerPort();

// The session list (gateway/client) as rows, copied under its lock.
void CollectSessionRows(std::vector<SessionRow>* rows);
// The online-hall relays (gateway/channels) as rows, copied under their lock.
void CollectRelayRows(std::vector<SessionRow>* rows);
// Sets the sessions-by-kind gauge from the session list: running sessions (logged
// in, or fast transfer under way) by kind. The server does this every second and
// before each answer when it shows the real session list.
void CountSessionsByKind(GatewayMetrics* m);

// Pieces of the page, for the server and its tests.
// UTF-8 text escaped for HTML text and attribute values; control characters become U+FFFD.
std::string HtmlEscape(const std::string& utf8);
// The status page (UTF-8 HTML) at time `now`.
std::string RenderStatusPage(const StatusSource& source, time_t now);

}  // namespace tarn
