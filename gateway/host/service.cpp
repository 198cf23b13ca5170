// tarngate: start-up in its fixed order, serving until a stop request, and the
// ordered shut-down.
#include "gateway/host/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "gateway/channels/fast_transfer.h"
#include "gateway/channels/http_relay.h"
#include "gateway/client/admission.h"
#include "gateway/client/dispatch.h"
#include "gateway/client/login_guard.h"
#include "gateway/client/login_stage.h"
#include "gateway/client/pin_file.h"
#include "gateway/client/session.h"
#include "gateway/core/config.h"
#include "gateway/core/crash_report.h"
#include "gateway/core/gatelog.h"
#include "gateway/core/host_state.h"
#include "gateway/core/metrics.h"
#include "gateway/core/pending_loop.h"
#include "gateway/core/util.h"
#include "gateway/directory/hall_rights.h"
#include "gateway/directory/sync.h"
#include "gateway/directory/tables.h"
#include "gateway/host/cert_expiry.h"
#include "gateway/host/link_status.h"
#include "gateway/host/maintenance.h"
#include "gateway/host/reload.h"
#include "gateway/host/unit_file.h"
#include "gateway/logs/reqlog.h"
#include "gateway/logs/siglog.h"
#include "gateway/proto/gate_replies.h"
#include "gateway/proto/trans_halv.h"
#include "gateway/serverlink/connect.h"
#include "gateway/serverlink/logon.h"
#include "gateway/serverlink/ssl_io.h"
#include "gateway/serverlink/ssl_setup.h"
#include "gateway/services/gateway_service.h"
#include "gateway/services/status_http.h"
#include "platform/fileio.h"
#include "platform/notify.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace tarn {
namespace {

const char kServiceName[] = "TarnGateService";
// How long shut-down waits for session threads after telling them to end: each
// notices within its 5-second wait, finishes a frame in progress and logs off.
constexpr int kSessionDrainSeconds = 60;
const char kDisplayName[] = "TarnGate Service";
bool g_debug = false;

void OnStopSignal(int sig) {
    if (g_debug && sig == SIGINT) {
        static const char text[] = "Stopping TarnGate Service.\n";
        ssize_t w = write(1, text, sizeof text - 1);
        (void)w;
    }
    g_StopFlag = 1;
    uint64_t one = 1;
    ssize_t w = write(StopEventFd(), &one, sizeof one);
    (void)w;
}

// SIGHUP: a reload, done by the accept loop; the handler only sets the flag
// and wakes the loop.
void OnReloadSignal(int) { RequestReload(); }

// The stop and reload signals, with SA_RESTART so that a reload request does
// not break a blocking call of another thread.
void InstallSignals() {
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = OnStopSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = OnReloadSignal;
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// Start-up failures also reach the system log when running as a service, in
// the locale's character set.
void EventLog(const char* text) {
    if (g_debug) return;
    const int saved = errno;
    const std::string shown = GbkToLocale(text, strlen(text));
    openlog(kServiceName, LOG_PID, LOG_DAEMON);
    syslog(LOG_ERR, "%s error: %d; %s", kServiceName, saved, shown.c_str());
    closelog();
}

std::string SelfPath() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "";
    exe[n] = '\0';
    return exe;
}

std::string UnitPath() {
    const char* dir = getenv("TARN_SYSTEMD_DIR");
    return std::string(dir && *dir ? dir : "/etc/systemd/system") + "/tarngate.service";
}

// systemctl is called only where systemd runs the system (as sd_booted() tells).
bool HaveSystemctl() {
    return access("/run/systemd/system", F_OK) == 0 &&
           (access("/bin/systemctl", X_OK) == 0 || access("/usr/bin/systemctl", X_OK) == 0);
}

// The user and group the service runs as: tarngate where the system has them
// (the package makes them), else the owner of the state folder.
void ServiceAccount(const std::string& state, std::string* user, std::string* group_name) {
    struct stat st{};
    const bool have_state = stat(state.c_str(), &st) == 0;
    const uid_t uid = have_state ? st.st_uid : geteuid();
    const gid_t gid = have_state ? st.st_gid : getegid();
    if (getpwnam("tarngate")) {
        *user = "tarngate";
    } else if (const passwd* pw = getpwuid(uid)) {
        *user = pw->pw_name;
    }
    if (getgrnam("tarngate")) {
        *group_name = "tarngate";
    } else if (const struct group* gr = getgrgid(gid)) {
        *group_name = gr->gr_name;
    }
}

int Install() {
    std::string self = SelfPath();
    if (self.empty()) {
        printf("Unable to install %s - %s (0x%x)\n", kDisplayName, strerror(errno), errno);
        return 0;
    }
    // The packaged unit, with this installation's places: this program, the
    // state folder and registry of the environment, the gate path when it lies
    // outside the state folder, and the descriptor limit that the configured
    // admission limits need. (A registry that does not exist yet is not
    // created here: the defaults hold.)
    const bool have_registry = FileExists(RegistryFilePath().c_str());
    const AdmissionLimits limits = have_registry ? AdmissionLimitsFromRegistry() : kDefaultAdmissionLimits;
    UnitPlaces places;
    places.Program = self;
    places.StateDir = TarnRoot();
    places.Registry = RegistryFilePath();
    places.Descriptors = DescriptorsNeeded(limits);
    places.Writable.push_back(have_registry ? ConfiguredGatePath() : TarnRoot() + "/Tarn2000/");
    places.User = places.Group = "";
    ServiceAccount(places.StateDir, &places.User, &places.Group);
    std::string why;
    const std::string unit = MakeUnitText(places, &why);
    if (unit.empty()) {
        printf("Unable to install %s - %s\n", kDisplayName, why.c_str());
        return 0;
    }
    if (WriteFileAtomic(UnitPath(), unit, 0644) != 0) {
        printf("CreateService failed - %s (0x%x)\n", strerror(errno), errno);
        return 0;
    }
    if (HaveSystemctl()) {
        char* const argv[] = {const_cast<char*>("systemctl"), const_cast<char*>("daemon-reload"), nullptr};
        pid_t pid = fork();
        if (pid == 0) {
            execvp(argv[0], argv);
            _exit(127);
        }
    }
    printf("%s installed.\n", kDisplayName);
    return 0;
}

int Remove() {
    if (!FileExists(UnitPath().c_str())) {
        printf("OpenService failed - %s (0x%x)\n", strerror(ENOENT), ENOENT);
        return 0;
    }
    // Stopped first only when it runs.
    if (HaveSystemctl() && system("systemctl is-active --quiet tarngate.service") == 0) {
        printf("Stopping %s.", kDisplayName);
        int rc = system("systemctl stop tarngate.service >/dev/null 2>&1");
        printf(rc == 0 ? "\n%s stopped.\n" : "\n%s failed to stop.\n", kDisplayName);
    }
    if (unlink(UnitPath().c_str()) != 0) {
        printf("DeleteService failed - %s (0x%x)\n", strerror(errno), errno);
        return 0;
    }
    printf("%s removed.\n", kDisplayName);
    return 0;
}

void ExitPath() {
    HangUp();
    GateLog("Service is ended! Thank you use TarnGate!\r\n");
    CloseGateLog();
    EndEngine();
    printf("end!\r\n");
}

// Loads an address list from the table; a missing table leaves it empty.
void LoadList(const TarnConfig& cfg, int purpose, int root_kind, PTRLIST* list) {
    char path[800];
    AddressTablePath(&cfg, path, sizeof path);
    std::lock_guard<std::mutex> g(g_AddrListLock);
    LoadAddressSection(path, cfg.NetType, purpose, root_kind, list);
}

// The admission limits, the fast-transfer channel's limits and what frame files
// may take on disk, from the registry; one line says which are in force.
void ConfigureLimits() {
    const AdmissionLimits a = AdmissionLimitsFromRegistry();
    AdmissionConfigure(a);
    const FastLimits f = FastLimitsFromRegistry();
    FastLimitsConfigure(f);
    int spill = 0, reserve = -1;
    ReadRegDword("MaxSpillFrames", &spill);
    if (!ReadRegDword("DiskReserveMB", &reserve)) reserve = -1;
    SetFzxySpillLimits(spill, reserve);
    RaiseDescriptorLimit(a);
    // Every RETCODE the gateway refuses with has its series from the start.
    for (const GateReplyRow& row : kGateReplies)
        if (strcmp(row.Code, "0000") != 0) Metrics().refusals.Preset(row.Code);
    GateLog("limits: %s FastMaxFrameSize=%u FastIdleTimeout=%d FastStallTimeout=%d\r\n", AdmissionText(a).c_str(),
            f.MaxFrameSize, f.IdleTimeout, f.StallTimeout);
}

struct Listeners {
    int client = -1, local = -1, fast = -1, http = -1;
};

int ListenOn(int port, const char* what) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    char text[128];
    if (fd < 0) {
        snprintf(text, sizeof text, "%ssocket() failed with error %d\n", what, errno);
    } else {
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            snprintf(text, sizeof text, "%sbind() failed with error %d\n", what, errno);
        } else if (listen(fd, SOMAXCONN) != 0) {
            snprintf(text, sizeof text, "%slisten() failed with error %d\n", what, errno);
        } else {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            return fd;
        }
        close(fd);
    }
    GateLog("%s", text);
    WriteStatusFile(text);
    EventLog(text);
    return -1;
}

bool OpenListeners(const TarnConfig& cfg, Listeners* l) {
    l->client = ListenOn(cfg.GatePort, "");
    if (l->client < 0) return false;
    l->local = ListenOn(cfg.GatePort + 1, "");
    if (l->local < 0) return false;
    l->fast = ListenOn(cfg.FastFTPPort, "");
    if (l->fast < 0) return false;
    l->http = ListenOn(cfg.GatePort + 2, "http_ListenSocket ");
    return l->http >= 0;
}

void CloseListeners(Listeners* l) {
    if (l->client >= 0) close(l->client);
    if (l->local >= 0) close(l->local);
    if (l->fast >= 0) close(l->fast);
    if (l->http >= 0) close(l->http);
    l->client = l->local = l->fast = l->http = -1;
}

// What start-up builds and shut-down frees. Every way out of start-up, and the
// end of serving, goes through the one ShutDown below, which frees what was
// built and nothing that a thread still ending may use.
struct GatewayRuntime {
    TarnConfig cfg;
    Credentials cred{};
    SSL_CTX* ctx = nullptr;
    int root_kind = 1;
    // The address lists: of the central server for sessions, for service
    // programs and the maintenance link, for fast transfer, and the online-hall
    // servers of the HTTP relay. A reload installs new ones for new sessions.
    AddressBook book;
    UserDirectory* tables = nullptr;
    Listeners listeners;
    bool full_exit = false;          // the engine was started: the full exit lines
    bool maintenance_ended = true;   // no maintenance exchange still uses the lists
    bool sessions_ended = true;      // no session or relay thread still runs
    bool req_log_open = false;
};

// What the accept loop keeps between wake-ups: the rate of its refusal lines,
// and the pause after the process ran short of descriptors or memory.
struct AcceptState {
    time_t window = 0;  // the second the refusal lines below count in
    int logged = 0;     // refusal lines written in it
    int unlogged = 0;   // refusals past the rate, summed up in one line
    std::chrono::steady_clock::time_point resume{};  // no accepts before this
    bool short_of_resources = false;                 // a burst is going on (logged once)
    int pauses = 0;                                  // pauses in that burst
};

// Refusal lines per second; a flood of refused connections must not fill the
// disk with the gate log.
constexpr int kRefusalLinesPerSecond = 20;
// How long accepting pauses when the process is out of descriptors or memory.
constexpr int kAcceptPauseMs = 100;
// Connections taken from one listener per wake-up, so that the other listeners
// and the stop request are looked at in between.
constexpr int kAcceptBatch = 64;

void FlushRefusals(AcceptState* st) {
    const time_t now = time(nullptr);
    if (now == st->window) return;
    if (st->unlogged > 0)
        GateLog("connection refused: %d more in the last second, not logged one by one\r\n", st->unlogged);
    st->window = now;
    st->logged = st->unlogged = 0;
}

// A connection over an admission limit: closed at once, with a line that names
// the peer and the limit.
void Refuse(AcceptState* st, int fd, int port, const char* peer, const char* why) {
    close(fd);
    FlushRefusals(st);
    if (st->logged < kRefusalLinesPerSecond) {
        ++st->logged;
        GateLog("connection refused: peer=%s port=%d limit=%s\r\n", peer, port, why);
    } else {
        ++st->unlogged;
    }
}

// accept4 on a non-blocking listener. Returns the socket, or -1 when nothing
// (more) can be taken now; out of descriptors or memory starts a pause.
int AcceptOne(int listener, sockaddr_in* peer, AcceptState* st) {
    while (true) {
        socklen_t len = sizeof *peer;
        int fd = accept4(listener, reinterpret_cast<sockaddr*>(peer), &len, SOCK_CLOEXEC);
        if (fd >= 0) {
            if (st->short_of_resources) {
                GateLog("accept() resumed after %d pauses\r\n", st->pauses);
                st->short_of_resources = false;
                st->pauses = 0;
            }
            return fd;
        }
        const int e = errno;
        if (e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM) continue;  // that one is gone
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
            if (!st->short_of_resources)
                GateLog("accept() failed with error %d: out of descriptors or memory, accepting paused\r\n", e);
            st->short_of_resources = true;
            ++st->pauses;
            st->resume = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
        }
        return -1;
    }
}

// Starts a detached thread with an alternate signal stack of its own, so that a
// stack overflow in it still reaches the crash report; false (logged) when the
// system cannot give one.
template <typename Fn, typename Arg>
bool StartThread(Fn fn, Arg* arg, const char* peer, const char* port) {
    try {
        std::thread([fn, arg] {
            AttachCrashStack();
            fn(arg);
        }).detach();
        return true;
    } catch (const std::exception& e) {
        GateLog("thread start failed for %s:%s (%s), connection closed\r\n", peer, port, e.what());
    } catch (...) {
        GateLog("thread start failed for %s:%s, connection closed\r\n", peer, port);
    }
    return false;
}

// A session record for a connection of `kind`, with what the runtime holds.
Session* MakeSession(const GatewayRuntime& rt, int kind, int fd, const char* peer, const char* port) {
    Session* s = NewSession();
    if (!s) return nullptr;
    s->ClientSock = fd;
    s->Kind = kind;
    snprintf(s->PeerAddr, sizeof s->PeerAddr, "%s", peer);
    snprintf(s->PeerPort, sizeof s->PeerPort, "%s", port);
    if (kind == kGateManager)
        snprintf(s->LoginTime, sizeof s->LoginTime, "%s", "尚未登陆");
    else
        TimeStamp(s->LoginTime);
    s->Tables = rt.tables;
    s->Config = &rt.cfg;
    s->Ctx = rt.ctx;
    snprintf(s->GateUser, sizeof s->GateUser, "%s", rt.cred.UserName);
    const AddressLists lists = rt.book.Current();
    s->AddrList = kind == kFastTransfer ? lists.Fast : lists.Client;
    s->ServiceAddrList = lists.Server;
    return s;
}

// Lists a session and starts its thread; unlisted again when it cannot start.
template <typename Fn>
bool StartSession(Session* s, Fn thread_body) {
    if (!AddSession(s)) return false;
    if (StartThread(thread_body, s, s->PeerAddr, s->PeerPort)) return true;
    RemoveFromSessionList(s);
    return false;
}

LoginHandOff LoginHandOffOf(const GatewayRuntime& rt) {
    LoginHandOff h;
    h.Make = [&rt](int kind, int fd, const char* peer, const char* port) {
        return MakeSession(rt, kind, fd, peer, port);
    };
    h.Start = [](Session* s) { return StartSession(s, ClientSessionThread); };
    return h;
}

RelayHandOff RelayHandOffOf(const GatewayRuntime& rt) {
    RelayHandOff h;
    h.Make = [&rt]() -> HttpRelay* {
        auto* r = new (std::nothrow) HttpRelay;
        if (!r) return nullptr;
        r->Ctx = rt.ctx;
        r->SessionList = g_SessionList;
        r->RelayServers = rt.book.Current().Relay;
        return r;
    };
    h.Start = [](HttpRelay* r) {
        if (!AddHttpRelay(r)) return false;
        if (StartThread(HttpRelayThread, r, r->PeerAddr, r->PeerPort)) return true;
        RemoveFromHttpList(r);
        return false;
    };
    return h;
}

// What the loop's descriptors are.
enum LoopTag { kTagStop, kTagReload, kTagClient, kTagLocal, kTagFast, kTagHall };

// Takes the waiting connections of a login listener (client, local or hall
// port) into the pending-connection loop.
void AcceptPending(PendingLoop* loop, int listener, int port, int pool, const GatewayRuntime& rt,
                   AcceptState* st) {
    const PoolBounds b = PendingPoolBounds(pool);
    const PendingPoolLimits limits{b.Capacity, b.PerPeer};
    const int login_ms = LoginTimeoutSeconds() * 1000;
    const int token_ms = std::min(LoginTimeoutSeconds(), CurrentAdmissionLimits().FirstByteTimeout) * 1000;
    for (int taken = 0; taken < kAcceptBatch; ++taken) {
        sockaddr_in peer{};
        int fd = AcceptOne(listener, &peer, st);
        if (fd < 0) return;
        char addr[20], pport[7], why[128];
        inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
        snprintf(pport, sizeof pport, "%u", unsigned(ntohs(peer.sin_port)));
        if (pool == kPoolLocal && strcmp(addr, "127.0.0.1") != 0) {
            close(fd);  // the manager's port admits the gateway machine only
            continue;
        }
        const int kind = pool == kPoolLocal ? kGateManager : kOperator;
        std::unique_ptr<PendingWork> work = pool == kPoolHall ? NewHallTokenStage(addr, pport, RelayHandOffOf(rt))
                                                              : NewLoginStage(kind, addr, pport, LoginHandOffOf(rt));
        const int r = loop->Add(fd, pool, addr, std::move(work), pool == kPoolHall ? token_ms : login_ms, limits, why);
        if (r == 0) Refuse(st, fd, port, addr, why);
    }
}

// Takes the waiting connections of the fast-transfer listener and starts their
// threads: they never log in, so they link to their server at once, bounded by
// a pool of their own.
void AcceptFast(int listener, int port, const GatewayRuntime& rt, AcceptState* st) {
    for (int taken = 0; taken < kAcceptBatch; ++taken) {
        sockaddr_in peer{};
        int fd = AcceptOne(listener, &peer, st);
        if (fd < 0) return;
        char addr[20], pport[7], why[128];
        inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
        snprintf(pport, sizeof pport, "%u", unsigned(ntohs(peer.sin_port)));
        if (!AdmitFast(addr, why)) {
            Refuse(st, fd, port, addr, why);
            continue;
        }
        Session* s = MakeSession(rt, kFastTransfer, fd, addr, pport);
        if (s) s->Counted = 1;
        if (!s || !StartSession(s, FastTransferThread)) {
            close(fd);
            ReleaseFast(addr);
            FreeSession(s);
        }
    }
}

// The accept loop's pings to systemd's watchdog: every half of WATCHDOG_USEC,
// so that a loop that hangs gets the service restarted; nothing without one.
class WatchdogPinger {
public:
    WatchdogPinger() : every_(std::chrono::microseconds(WatchdogUsec() / 2)), next_(Clock::now()) {}
    // Pings when due; returns the milliseconds until the next ping (-1: none).
    int Tick() {
        if (every_.count() <= 0) return -1;
        const auto now = Clock::now();
        if (now >= next_) {
            Notify("WATCHDOG=1");
            next_ = now + every_;
        }
        return int(std::chrono::duration_cast<std::chrono::milliseconds>(next_ - now).count()) + 1;
    }

private:
    using Clock = std::chrono::steady_clock;
    std::chrono::microseconds every_;
    Clock::time_point next_;
};

// What a reload reads and replaces in this runtime.
ReloadTarget ReloadTargetOf(GatewayRuntime& rt) {
    ReloadTarget t;
    t.Config = &rt.cfg;
    t.RootKind = rt.root_kind;
    t.Book = &rt.book;
    t.HallRights = rt.tables ? rt.tables->HallRights : nullptr;
    return t;
}

// The main thread's loop: stop and reload requests, the four listeners, and
// every connection that has not logged in yet, on one epoll instance.
void AcceptLoop(GatewayRuntime& rt) {
    const Listeners& l = rt.listeners;
    const TarnConfig& cfg = rt.cfg;
    AcceptState st;
    WatchdogPinger watchdog;
    PendingLoop loop({"client", "local", "hall"});
    const struct {
        int fd;
        LoopTag tag;
    } watched[] = {{StopEventFd(), kTagStop}, {ReloadEventFd(), kTagReload}, {l.client, kTagClient},
                   {l.local, kTagLocal},      {l.fast, kTagFast},            {l.http, kTagHall}};
    bool open = loop.Open();
    for (const auto& w : watched)
        if (w.fd >= 0 && open) open = loop.Watch(w.fd, w.tag);
    if (!open) {
        GateLog("accept loop: epoll failed with error %d\r\n", errno);
        return;
    }
    bool paused = false;
    std::vector<int> ready;
    while (!g_StopFlag.load()) {
        // While accepting pauses only the stop and reload requests (and the
        // pending connections) are served; a second brings the summary of
        // unlogged refusals.
        int timeout = st.unlogged > 0 ? 1000 : -1;
        const auto now = std::chrono::steady_clock::now();
        const bool pause = now < st.resume;
        if (pause != paused) {
            for (int tag : {kTagClient, kTagLocal, kTagFast, kTagHall}) loop.SetWatched(tag, !pause);
            paused = pause;
        }
        if (pause) {
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(st.resume - now).count()) + 1;
            if (timeout < 0 || left < timeout) timeout = left;
        }
        const int ping_in = watchdog.Tick();
        if (ping_in >= 0 && (timeout < 0 || ping_in < timeout)) timeout = ping_in;
        loop.Wait(timeout, &ready);
        auto is = [&ready](int tag) { return std::find(ready.begin(), ready.end(), tag) != ready.end(); };
        if (is(kTagStop) || g_StopFlag.load()) break;
        // The reload runs here, between accepts: a connection accepted after it
        // gets the new settings, one accepted before keeps the old.
        if ((is(kTagReload) || g_ReloadFlag.load()) && TakeReloadRequest()) ReloadSettings(ReloadTargetOf(rt));
        FlushRefusals(&st);
        if (paused) continue;
        if (is(kTagHall)) AcceptPending(&loop, l.http, cfg.GatePort + 2, kPoolHall, rt, &st);
        if (is(kTagClient)) AcceptPending(&loop, l.client, cfg.GatePort, kPoolClient, rt, &st);
        if (is(kTagLocal)) AcceptPending(&loop, l.local, cfg.GatePort + 1, kPoolLocal, rt, &st);
        if (is(kTagFast)) AcceptFast(l.fast, cfg.FastFTPPort, rt, &st);
    }
    GateLog("User stop tarngate service ! \r\n");
}

// A start-up failure: one line in the gate log, the status file and, as a
// service, the system log.
bool StartFailed(const char* text, bool event_log = true) {
    GateLog("%s", text);
    WriteStatusFile(text);
    if (event_log) EventLog(text);
    return false;
}

// Configuration, the gateway's tree and its log, the limits.
void OpenTree(GatewayRuntime& rt) {
    ReadConfig(&rt.cfg);
    SetLogSettings(LogSettingsFromConfig(rt.cfg));
    int max_frame = 0;
    if (ReadRegDword("MaxFrameSize", &max_frame)) SetMaxFrameSize(uint32_t(max_frame));
    const std::string gate = rt.cfg.GatePath;
    for (const char* d : {"", "Log", "Data", "Public", "Public/Config", "GateLog", "Tmp"}) MakeDirs(gate + d);
    SetFzxyDir(gate + "Tmp/");
    RemoveFzxyFiles();
    SetGateLogPath(gate.c_str());
    if (OpenGateLog((gate + "Log/TarnGate.log").c_str()) < 0) GateLog("Can not open logfile\r\n");
    GateLog("Welcome to tarngate!\r\n");
    GateLog("InitIcmp....\r\n");
    GateLog("InitWinInet....\r\n");
    Notify("STATUS=starting");
    GateLog("InitSslLib....\r\n");
    ConfigureLimits();
}

// The credentials, the PIN check and the TLS context with the device's key.
bool OpenCredentials(GatewayRuntime& rt, int argc, char** argv) {
    char why[256];
    if (!ParseCredentials(argc, argv, &rt.cred, why)) return StartFailed(why);
    // Sessions take the gateway password from one process-wide copy when they
    // need it, never from their own records.
    SetGatewayPassword(rt.cred.Password);
    LoginGuardConfigure(LoginGuardLimitsFromRegistry());
    LoginGuardLoadFamiliar((std::string(rt.cfg.GatePath) + "Data/familiar.dat").c_str());
    switch (CheckPin(rt.cfg.GatePath, rt.cred.Pin)) {
    case -1: return StartFailed("Pin尚未初始化!\r\n", false);
    case -2: return StartFailed("Pin文件被破坏,或无效!\r\n", false);
    case -3:
        GateLog("无效的PIN\r\n");
        WriteStatusFile("无效的Pin!\r\n");
        return false;
    default: break;
    }
    GateLog("InitSslCtx ......\r\n");
    if (SetupSslContext(rt.cred.UserName, rt.cred.Pin, rt.cred.DevicePin, &rt.cfg, &rt.ctx, &rt.root_kind) != 0) {
        GateLog("InitSslCtx error!\r\n");
        GateLog("\n ssl init failed!\r\n");
        return false;
    }
    GateLog("InitSslCtx OK!\r\n");
    SetGatewayCertificate(rt.ctx);
    long long not_after = 0;
    if (GatewayCertNotAfter(&not_after)) Metrics().cert_not_after.Set(not_after);
    WarnCertExpiry(rt.ctx, rt.cfg.CertWarnDays, time(nullptr));
    return true;
}

// Everything up to open listeners: the directory, the maintenance exchange with
// the central server, the address lists, the tables, the logs.
bool StartUp(GatewayRuntime& rt, int argc, char** argv) {
    OpenTree(rt);
    if (!OpenCredentials(rt, argc, argv)) return false;
    Notify("STATUS=logging on to the central server");
    rt.full_exit = true;
    const std::string gate = rt.cfg.GatePath;
    // The first table is in force at once; no session exists yet to hold it,
    // so it is filled in place below.
    AddressLists lists;
    if (!NewAddressLists(&lists)) {
        WriteStatusFile("分配内存出错!\r\n");
        return false;
    }
    char addr_path[800];
    AddressTablePath(&rt.cfg, addr_path, sizeof addr_path);
    const bool have_table = FileExists(addr_path);
    rt.book.Install(lists, have_table);
    if (!have_table) GateLog("服务器地址配置文件:%s不存在,系统使用默认的服务器地址登录\r\n", addr_path);
    LoadList(rt.cfg, kAddrClient, rt.root_kind, lists.Client);

    // The directory exists before the first exchange: its refresh writes the
    // table files through it, under the PIN in force.
    rt.tables = NewUserDirectory(gate.c_str());
    if (!rt.tables) {
        WriteStatusFile("分配内存出错!\r\n");
        return false;
    }
    LoadSerial(rt.tables);
    {
        std::lock_guard<std::mutex> g(g_GatePinLock);
        memcpy(g_GatePin, rt.cred.Pin, sizeof g_GatePin);
    }
    SetDirSyncState(rt.tables, g_GatePin, &g_GatePinLock);
    InstallDirSyncHooks();
    InstallGatewayServices(GatewayService);

    char msg[256];
    const int rc = MaintenanceExchange(msg, rt.cred.UserName, rt.cred.Password, rt.ctx, lists.Client, 0);
    const std::string fallback = std::string(rt.cfg.HalvorIp) + ":" + std::to_string(rt.cfg.HalvorPort);
    NoteLinkExchange(rc, msg, lists.Client, fallback.c_str(), time(nullptr));
    if (rc < 0) {
        GateLog("%s\r\n", msg);
        WriteStatusFile((std::string(msg) + "\r\n").c_str());
        EventLog(msg);
        return false;
    }
    WriteStatusFile(msg);
    if (rc > 0) LoadList(rt.cfg, kAddrClient, rt.root_kind, lists.Client);
    LoadList(rt.cfg, kAddrServer, rt.root_kind, lists.Server);
    LoadList(rt.cfg, kAddrFastFTP, rt.root_kind, lists.Fast);
    LoadList(rt.cfg, kAddrHttpRelay, rt.root_kind, lists.Relay);
    TableKey key;
    MakeTableKey(rt.cred.Pin, &key);
    for (TableId t : kTableLoadOrder) LoadTable(rt.tables, t, key);
    LoadExtRightTable(rt.tables);
    LoadHallRights((gate + "Public/Config/yytqx.conf").c_str(), rt.tables->HallRights);
    // The mailbox list in force; a file a reload would refuse is left to the
    // administration to read as it is.
    std::string mailboxes, why;
    if (CheckMailboxFile(gate + "Data/mailbox.dat", &mailboxes, &why)) SetMailboxNames(mailboxes);
    OPENSSL_cleanse(&key, sizeof key);
    SigLogStart(ProcessSigLog(), gate.c_str());
    InitSessionList();
    InitHttpList();
    return OpenListeners(rt.cfg, &rt.listeners);
}

// Runs the maintenance thread and the accept loop until a stop is asked, then
// tells every session and relay to end and waits for them.
void Serve(GatewayRuntime& rt) {
    // The status server shows the link, the sessions and the metrics; its
    // thread reads the session list, which exists from here on.
    StatusSource src;
    src.link = [](LinkStatus* out) { CopyLinkStatus(out); };
    SetLinkStatusRows({{"network type", std::to_string(rt.cfg.NetType)}});
    // Every server connection any thread makes or fails to make keeps the link
    // state in step, not only the gateway's own exchanges.
    SetServerConnectObserver([](int ok, const char* msg, PTRLIST* list) {
        NoteLinkExchange(ok ? 0 : -1, msg, list, nullptr, time(nullptr));
    });
    StartStatusServer(rt.cfg.MetricsPort, src);
    if (const int e = WritePidFile()) GateLog("cannot write %s: %s\r\n", PidFilePath(), strerror(e));
    GateLog("Service is started!\r\n");
    // Without today's request log the gateway goes on: the first record makes it.
    if (!ReqLogStart(ProcessReqLog(), rt.cfg.GatePath)) GateLog("LogOpen error!\r\n");
    rt.req_log_open = true;
    Notify("READY=1\nSTATUS=running");
    TouchActivity();
    MaintenanceArgs margs{};
    snprintf(margs.UserName, sizeof margs.UserName, "%s", rt.cred.UserName);
    snprintf(margs.Password, sizeof margs.Password, "%s", rt.cred.Password);
    margs.Ctx = rt.ctx;
    margs.DisConnectTime = rt.cfg.DisConnectTime;
    margs.Book = &rt.book;
    margs.RootKind = rt.root_kind;
    margs.NetType = rt.cfg.NetType;
    AddressTablePath(&rt.cfg, margs.AddressPath, sizeof margs.AddressPath);
    margs.Tables = rt.tables;
    margs.RefreshInterval = rt.cfg.ReGetUserInfoTime;
    margs.NoUserTime = rt.cfg.NoUserTime;
    snprintf(margs.GatePath, sizeof margs.GatePath, "%s", rt.cfg.GatePath);
    MaintenanceThread maintenance;
    if (!maintenance.Start(margs)) GateLog("Create maintenance thread error!\r\n");
    OPENSSL_cleanse(&margs, sizeof margs);
    AcceptLoop(rt);
    // No more watchdog pings from here: systemd is told the gateway is stopping.
    Notify("STOPPING=1");
    // The thread notices the stop within a second; one that is still inside an
    // exchange keeps the lists, tables and context it uses.
    rt.maintenance_ended = maintenance.WaitStopped(5);
    CloseListeners(&rt.listeners);
    // The status server reads the session list: it stops before the sessions
    // are told to end and long before the list goes.
    StopStatusServer();
    EndAllHttpSession(HttpRelayList());
    EndAllSession();
    // Every session was told to end; what they share (tables, context, address
    // lists, request log) goes only once the last one is gone.
    rt.sessions_ended = WaitSessionsGone(kSessionDrainSeconds) && WaitHttpRelaysGone(kSessionDrainSeconds);
    if (!rt.sessions_ended)
        GateLog("%d sessions and %d relays still ending at shut-down\r\n", LiveSessionRecords(), LiveHttpRelays());
    // The SSL context goes now when nothing may still use it; otherwise it
    // stays to the process's end (see ShutDown).
    if (rt.ctx && rt.maintenance_ended && rt.sessions_ended) {
        GateLog("KR_SSL_env_free start\r\n");
        SetGatewayCertificate(nullptr);
        SSL_CTX_free(rt.ctx);
        GateLog("KR_SSL_env_free end\r\n");
        rt.ctx = nullptr;
        GateLog("KR_SSL_end end\r\n");
    }
    GateLog("Service is normal end!\r\n");
}

// The one clean-up: frees what start-up built, except what a thread still
// ending may use, wipes the credentials and puts the crash filter back.
void ShutDown(GatewayRuntime& rt) {
    CloseListeners(&rt.listeners);
    if (rt.req_log_open && rt.sessions_ended) {
        GateLog("LogClose in logfp=%p\r\n", static_cast<void*>(ProcessReqLog().handle));
        ReqLogStop(ProcessReqLog());
        GateLog("LogClose out\r\n");
    }
    RemovePidFile();
    const bool lists_free = rt.maintenance_ended && rt.sessions_ended;
    // Every address table, the one in force and the retired ones, goes only
    // when no session, relay or exchange may still hold one; else they stay
    // to the process's end.
    if (lists_free) rt.book.FreeAll();
    if (lists_free) {
        SetDirSyncState(nullptr, nullptr, nullptr);
        FreeUserDirectory(rt.tables);
        rt.tables = nullptr;
    }
    OPENSSL_cleanse(&rt.cred, sizeof rt.cred);
    ClearGatewayPassword();
    // The familiar addresses made since the last write survive the stop.
    LoginGuardSaveFamiliar();
    if (lists_free) {
        SetGatewayCertificate(nullptr);
        SSL_CTX_free(rt.ctx);
        rt.ctx = nullptr;
    } else {
        GateLog("maintenance thread still busy at shut-down\r\n");
    }
    if (rt.full_exit)
        ExitPath();
    else
        CloseGateLog();
    RestoreCrashFilter();
}

}  // namespace

namespace {

// What identifies one version of the status file: every write replaces it.
struct FileVersion {
    bool exists = false;
    ino_t ino = 0;
    timespec mtime{};
    off_t size = 0;
    bool operator==(const FileVersion& o) const {
        return exists == o.exists && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && size == o.size;
    }
};

FileVersion StatusFileVersion() {
    FileVersion v;
    struct stat st{};
    if (stat(StatusFilePath(), &st) != 0) return v;
    v.exists = true;
    v.ino = st.st_ino;
    v.mtime = st.st_mtim;
    v.size = st.st_size;
    return v;
}

// A failed start, told where an operator of the service looks: the text the
// status file received during this start (or a pointer to the gate log when
// it received none) goes to standard error, which is the journal under
// systemd, and into the unit's status line, in the locale's character set.
void ReportFailedStart(const FileVersion& before) {
    std::string text;
    if (!(StatusFileVersion() == before)) {
        FILE* f = fopen(StatusFilePath(), "rb");
        if (f) {
            char buf[1024];
            const size_t n = fread(buf, 1, sizeof buf - 1, f);
            fclose(f);
            text.assign(buf, n);
        }
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) text = "start-up failed; the gate log tells why";
    JournalLine(LOG_ERR, text.c_str());
    std::string status = GbkToLocale(text.data(), text.size());
    for (char& c : status)
        if (c == '\n' || c == '\r') c = ' ';
    Notify(("STATUS=" + status).c_str());
}

}  // namespace

int ServiceBody(int argc, char** argv) {
    MakeDirs(TarnRoot() + "/Tarn2000");  // the crash report's folder
    InstallCrashFilter();
    const FileVersion status_before = StatusFileVersion();
    GatewayRuntime rt;
    const bool started = StartUp(rt, argc, argv);
    if (started) Serve(rt);
    ShutDown(rt);
    if (!started && !g_debug) ReportFailedStart(status_before);
    return started ? 0 : 1;
}

// The process holds the PIN, the gateway password and the private key in
// memory: no core file and no ptrace by other processes of the same user.
static void KeepSecretsOutOfDumps() {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

static void PrintUsage() {
    printf("%s -install          to install the service\n", "TarnGate");
    printf("%s -remove           to remove the service\n", "TarnGate");
    printf("%s -debug <params>   to run as a console app for debugging\n", "TarnGate");
    printf("%s @FILE             to run as a service with credentials from FILE (mode 0600)\n", "TarnGate");
    printf("\nStartServiceCtrlDispatcher being called.\n");
    printf("This may take several seconds.  Please wait.\n");
}

int TarnGateMain(int argc, char** argv) {
    const bool switch_like = argc > 1 && (argv[1][0] == '-' || argv[1][0] == '/');
    if (switch_like) {
        const char* sw = argv[1] + 1;
        if (strcasecmp(sw, "install") == 0) return Install();
        if (strcasecmp(sw, "remove") == 0) return Remove();
        if (strcasecmp(sw, "debug") == 0) {
            g_debug = true;
            printf("Debugging %s.\n", kDisplayName);
            InstallSignals();
            KeepSecretsOutOfDumps();
            // Words after the device PIN are ignored; "@FILE" stands alone.
            const int words = argc - 2;
            ServiceBody(words > 4 && argv[2][0] != '@' ? 4 : words, argv + 2);
            return 0;
        }
    }
    // No arguments, or a mistyped switch: the forms of the command. Nothing is
    // started and no file is touched (the status file of a gateway that runs
    // stays as it is).
    if (argc < 2 || switch_like) {
        PrintUsage();
        return argc < 2 ? 0 : 1;
    }
    InstallSignals();
    SetGateLogConsole(false);
    KeepSecretsOutOfDumps();
    return ServiceBody(argc - 1, argv + 1) == 0 ? 0 : 1;
}

}  // namespace tarn
