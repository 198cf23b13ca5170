// Central server simulator: configuration, shared state, logs and the entry
// points of its listeners (TLS server link, fast transfer, online hall,
// control socket).
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/halvor/directory.h"
#include "sim/halvor/frame.h"
#include "sim/halvor/link.h"

namespace halvor {

// halvor.conf ([Server] and [Gateways]).
struct SimConfig {
    std::string dir;
    std::string listen = "127.0.0.1";
    int port = 0, fast_port = 0, hall_port = 0;
    std::string address_version = "0000000001";
    std::string userinfo_version = "0000000001";
    std::vector<std::pair<std::string, std::string>> gateways;  // code, password
    std::string logoff_password = "M73916##";
    size_t max_frame = 64u << 20;
    int frame_timeout_ms = 60000;
    std::string address_file = "address.conf";
};

// Reads DIR/halvor.conf. Returns 1, or 0 with the reason.
int LoadConfig(const std::string& dir, SimConfig* cfg, std::string* err);

// How the scripted responder answers a business request.
struct ResponderMode {
    std::string mode = "echo";  // echo, sign, badsig, nosig, refuse, silent
    std::string code = "9999";  // refuse: RETCODE
    std::string text;           // refuse: Note1
};
// Parses "echo", "sign", "badsig", "nosig", "silent" or "refuse [CODE] [TEXT]".
bool ParseMode(const std::string& text, ResponderMode* mode);
std::string ModeText(const ResponderMode& m);

// A one-shot misbehaviour, taken by the first frame it applies to.
struct Fault {
    std::string kind;      // refuse-logon, drop, corrupt-zlib, corrupt-gzip, lie-plainlen,
                           // lie-plainlen-gzip, stall, refuse-change, refuse-transid, refuse-file,
                           // refuse-device, stall-reset
    std::string msgtype;   // frame faults: only a reply of this type takes it (empty: any)
    long long arg = 0;     // lie-plainlen*: delta; stall: milliseconds (0 = until the peer leaves)
    std::string code;      // refusals: code
    bool retcode = false;  // refuse-change: refuse with RETCODE instead of a result code
    std::string text;      // refusals: text
};

struct Counters {
    std::atomic<long> connections{0}, open{0}, logons{0}, logons_refused{0}, logoffs{0},
        logoffs_refused{0}, resets{0}, transids{0}, requests{0}, replies{0}, service_replies{0},
        sig_ok{0}, sig_bad{0}, bad_frames{0}, changes{0}, downloads{0}, device_reports{0},
        hall_requests{0}, fast_connections{0}, fast_frames{0}, http_requests{0}, pushes{0};
};

// One server link (TLS, or plain TCP for fast transfer): its logon and the
// frames or jobs queued for it by other threads. The connection thread owns
// the link; the logon fields are written under SimState::mu so that the
// control thread can read them there; the queues and `pushed` are guarded by
// qmu. The wake pipe and the certificate live as long as the record.
struct Conn {
    Conn() = default;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn();

    int id = 0;
    Link link;
    int wake[2] = {-1, -1};  // a byte on wake[1] makes the connection thread look at its queue
    std::atomic<bool> kill{false};  // set by the control thread: end the link now
    std::mutex qmu;
    std::deque<std::string> outq;  // plain bodies to send
    std::string peer;              // address:port
    std::string cert_owner;        // owner code of the client certificate
    X509* cert = nullptr;          // the client certificate (owned)
    bool logged_on = false, service = false, gateway_link = false;
    std::string gate, user, session_id, svc_domain, svc_name, product;
    std::deque<std::string> transid_order;
    std::map<std::string, std::pair<std::string, std::string>>
        transids;                               // TransId -> service name, type
    std::map<std::string, std::string> pushed;  // TransId -> type pushed
    bool fast = false;                          // fast-transfer link (plain TCP)
    std::deque<std::string> fast_jobs;          // fast link: "send N FLAG" or "cut"
};

struct SimState {
    SimConfig cfg;
    std::atomic<bool> stop{false};
    SSL_CTX* ctx = nullptr;
    EVP_PKEY* sign_key = nullptr;
    MasterDirectory master;
    HallStore hall;
    Counters count;

    std::mutex mu;  // guards everything below
    std::string address_version;
    std::map<std::string, ResponderMode> modes;  // by trimmed ServiceName; "*" is the default
    std::vector<Fault> faults;
    std::map<std::string, int> delay_ms;  // by reply type; "*" for every reply
    std::string transid_reply_type = "23";  // the message type that answers "22"
    std::vector<std::shared_ptr<Conn>> conns;
    std::vector<std::string> pending_fast;  // fast jobs waiting for a connection
    uint64_t next_session = 0, next_transid = 0;
    int next_conn = 0;

    // Threads that serve connections, joined at shut-down; finished ones are
    // joined whenever a new one starts.
    std::mutex tmu;
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> workers;
};

SimState& State();

// Gate-log style line "YYYYMMDDhhmmss-text" in DIR/halvor.log.
void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int OpenLogs(const std::string& dir, std::string* err);
void CloseLogs();
// One line of DIR/requests.log.
void LogRequest(const std::string& msgtype, const std::string& service, char sigflag,
                const char* sig, long long datalen, const std::string& transid,
                const std::string& who);

// The files the simulator keeps of its own, created with defaults when missing:
// responder.conf and files/Config/<AddressFile>.
int EnsureFiles(const SimConfig& cfg, std::string* err);
// Loads responder.conf into the state.
int LoadResponder(const std::string& dir, std::string* err);

// Takes the first pending fault of `kind` whose type filter admits `msgtype`.
bool TakeFault(const std::string& kind, const std::string& msgtype, Fault* out);

// Sleeps up to ms, waking early when the simulator stops.
void SleepMs(int ms);

// Starts a worker thread that is joined at shut-down.
template <typename F>
void SpawnWorker(F f) {
    SimState& s = State();
    std::lock_guard<std::mutex> lock(s.tmu);
    for (auto it = s.workers.begin(); it != s.workers.end();) {
        if (it->second->load()) {
            it->first.join();
            it = s.workers.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    s.workers.emplace_back(std::thread([f = std::move(f), done]() mutable {
                               f();
                               done->store(true);
                           }),
                           done);
}
// Joins every worker (they end within a poll interval once `stop` is set).
void JoinWorkers();

// Listener loops; each returns when the simulator stops.
void ServeTlsListener(int listen_fd);
void ServeFastListener(int listen_fd);
void ServeHallListener(int listen_fd);
void ServeControl(int listen_fd);

// Queues a request for a logged-on service session (`target` its user code or
// "*"): type 40/50/54/60, sigmode "0" unsigned, "1" signed, "bad" a wrong
// signature. Returns the one-line answer.
std::string PushRequest(const std::string& target, const std::string& type,
                        const std::string& sigmode, const std::string& data);
// Queues a fast-link job ("send N FLAG" or "cut") on every fast connection, or
// keeps it for the next one. Returns the one-line answer.
std::string FastJob(const std::string& job);

// Ends the TLS links of `target` (a user code, or "*" for all) at once,
// without a closing alert. Returns the one-line answer.
std::string Disconnect(const std::string& target);

// "address:port" of a peer.
std::string PeerText(const struct sockaddr_storage& addr);

// Executes one control command line; returns its one-line answer.
std::string ControlCommand(const std::string& line);

// Signs `data` with the server key (RSA PKCS#1 v1.5, SHA-256): 128 bytes, or
// empty on failure.
std::string SignData(const std::string& data);
// Verifies a signature with the public key of `cert`.
bool VerifyData(X509* cert, const std::string& data, const std::string& sig);

// Builds the reply body of a business request by the responder mode (empty:
// no reply).
std::string BusinessReply(const std::string& request, const ResponderMode& mode);
ResponderMode ModeFor(const std::string& service_name);

// Converts a control text from UTF-8 to GBK; a text that is not UTF-8 stays as it is.
std::string ControlText(const std::string& s);

}  // namespace halvor
