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
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "gateway/channels/fast_transfer.h"
#include "gateway/channels/http_relay.h"
#include "gateway/client/pin_file.h"
#include "gateway/client/session.h"
#include "gateway/directory/hall_rights.h"
#include "gateway/directory/sync.h"
#include "gateway/directory/tables.h"
#include "gateway/logs/reqlog.h"
#include "gateway/logs/siglog.h"
#include "gateway/crash/crash_report.h"
#include "gateway/common/util.h"
#include "gateway/host/config.h"
#include "gateway/host/gatelog.h"
#include "gateway/host/host_state.h"
#include "gateway/host/maintenance.h"
#include "gateway/serverlink/connect.h"
#include "gateway/serverlink/logon.h"
#include "gateway/serverlink/ssl_io.h"
#include "gateway/serverlink/ssl_setup.h"
#include "gateway/serverlink/trans_halv.h"
#include "platform/fileio.h"
#include "platform/notify.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace tarn {
namespace {

const char kServiceName[] = "TarnGateService";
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

// Start-up failures also reach the system log when running as a service.
void EventLog(const char* text) {
    if (g_debug) return;
    openlog(kServiceName, LOG_PID, LOG_DAEMON);
    syslog(LOG_ERR, "%s error: %d; %s", kServiceName, errno, text);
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

bool HaveSystemctl() { return access("/bin/systemctl", X_OK) == 0 || access("/usr/bin/systemctl", X_OK) == 0; }

int Install() {
    std::string self = SelfPath();
    if (self.empty()) {
        printf("Unable to install %s - %s\n", kDisplayName, strerror(errno));
        return 0;
    }
    // The unit reads the credentials from a file of mode 0600, so no secret
    // shows in the process list or the unit file.
    std::string unit = "[Unit]\nDescription=" + std::string(kDisplayName) +
                       " (TARN branch gateway)\nAfter=network-online.target\n\n[Service]\nType=notify\n"
                       "Environment=TARN_ROOT=" + TarnRoot() + "\nEnvironment=TARN_REGISTRY=" + RegistryFilePath() +
                       "\nExecStart=" + self + " @" + TarnRoot() + "/credentials\nKillSignal=SIGTERM\n"
                       "TimeoutStopSec=60\n\n[Install]\nWantedBy=multi-user.target\n";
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
    if (HaveSystemctl()) {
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

// Takes every waiting connection of a listener and starts its session thread.
void AcceptFrom(int listener, int kind, const TarnConfig& cfg, const Credentials& cred, SSL_CTX* ctx,
                PTRLIST* client_list, PTRLIST* server_list, UserDirectory* tables) {
    while (true) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) return;
        char addr[20], port[7];
        inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
        snprintf(port, sizeof port, "%u", unsigned(ntohs(peer.sin_port)));
        if (kind == kGateManager && strcmp(addr, "127.0.0.1") != 0) {
            close(fd);  // the manager's port admits the gateway machine only
            continue;
        }
        Session* s = NewSession();
        if (!s) {
            close(fd);
            continue;
        }
        s->ClientSock = fd;
        s->Kind = kind;
        snprintf(s->PeerAddr, sizeof s->PeerAddr, "%s", addr);
        snprintf(s->PeerPort, sizeof s->PeerPort, "%s", port);
        if (kind == kGateManager)
            snprintf(s->LoginTime, sizeof s->LoginTime, "%s", "尚未登陆");
        else
            TimeStamp(s->LoginTime);
        s->Tables = tables;
        s->Config = &cfg;
        s->Ctx = ctx;
        snprintf(s->GateUser, sizeof s->GateUser, "%s", cred.UserName);
        snprintf(s->GatePassword, sizeof s->GatePassword, "%s", cred.Password);
        s->AddrList = client_list;
        (void)server_list;
        if (!AddSession(s)) {
            close(fd);
            FreeSession(s);
            continue;
        }
        if (kind == kFastTransfer)
            std::thread(FastTransferThread, s).detach();
        else
            std::thread(ClientSessionThread, s).detach();
    }
}

// Takes every waiting connection of the HTTP relay listener and starts its relay thread.
void AcceptHttp(int listener, SSL_CTX* ctx, PTRLIST* relay_servers) {
    while (true) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) return;
        auto* r = new (std::nothrow) HttpRelay;
        if (!r) {
            close(fd);
            continue;
        }
        r->ClientSock = fd;
        r->State = kHttpNew;
        r->Ctx = ctx;
        r->HttpList = g_HttpList;
        r->SessionList = g_SessionList;
        r->RelayServers = relay_servers;
        inet_ntop(AF_INET, &peer.sin_addr, r->PeerAddr, sizeof r->PeerAddr);
        snprintf(r->PeerPort, sizeof r->PeerPort, "%u", unsigned(ntohs(peer.sin_port)));
        if (!AddHttpRelay(r)) {
            close(fd);
            delete r;
            continue;
        }
        std::thread(HttpRelayThread, r).detach();
    }
}

void AcceptLoop(const Listeners& l, const TarnConfig& cfg, const Credentials& cred, SSL_CTX* ctx, PTRLIST* client_list,
                PTRLIST* server_list, UserDirectory* tables, PTRLIST* relay_servers) {
    while (!g_StopFlag.load()) {
        pollfd p[5] = {{StopEventFd(), POLLIN, 0}, {l.client, POLLIN, 0}, {l.local, POLLIN, 0},
                       {l.fast, POLLIN, 0},        {l.http, POLLIN, 0}};
        if (poll(p, 5, -1) < 0) continue;
        if (p[0].revents || g_StopFlag.load()) break;
        if (p[4].revents & POLLIN) AcceptHttp(l.http, ctx, relay_servers);
        if (p[1].revents & POLLIN) AcceptFrom(l.client, kOperator, cfg, cred, ctx, client_list, server_list, tables);
        if (p[2].revents & POLLIN) AcceptFrom(l.local, kGateManager, cfg, cred, ctx, client_list, server_list, tables);
        if (p[3].revents & POLLIN) AcceptFrom(l.fast, kFastTransfer, cfg, cred, ctx, client_list, server_list, tables);
    }
    GateLog("User stop tarngate service ! \r\n");
}

}  // namespace

int ServiceBody(int argc, char** argv) {
    MakeDirs(TarnRoot() + "/Tarn2000");  // the crash report's folder
    InstallCrashFilter();
    // Configuration and the gateway's tree.
    TarnConfig cfg;
    ReadConfig(&cfg);
    int max_frame = 0;
    if (ReadRegDword("MaxFrameSize", &max_frame)) SetMaxFrameSize(uint32_t(max_frame));
    const std::string gate = cfg.GatePath;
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

    Credentials cred;
    char why[256];
    if (!ParseCredentials(argc, argv, &cred, why)) {
        GateLog("%s", why);
        WriteStatusFile(why);
        EventLog(why);
        CloseGateLog();
        return 1;
    }
    switch (CheckPin(gate.c_str(), cred.Pin)) {
    case -1:
        GateLog("Pin尚未初始化!\r\n");
        WriteStatusFile("Pin尚未初始化!\r\n");
        return 1;
    case -2:
        GateLog("Pin文件被破坏,或无效!\r\n");
        WriteStatusFile("Pin文件被破坏,或无效!\r\n");
        return 1;
    case -3:
        GateLog("无效的PIN\r\n");
        WriteStatusFile("无效的Pin!\r\n");
        return 1;
    default: break;
    }

    GateLog("InitSslCtx ......\r\n");
    SSL_CTX* ctx = nullptr;
    int root_kind = 1;
    if (SetupSslContext(cred.UserName, cred.Pin, cred.DevicePin, &cfg, &ctx, &root_kind) != 0) {
        GateLog("InitSslCtx error!\r\n");
        GateLog("\n ssl init failed!\r\n");
        CloseGateLog();
        return 1;
    }
    GateLog("InitSslCtx OK!\r\n");
    Notify("STATUS=logging on to the central server");

    PTRLIST* client_list = NewPtrList();
    char addr_path[800];
    AddressTablePath(&cfg, addr_path, sizeof addr_path);
    if (!FileExists(addr_path)) GateLog("服务器地址配置文件:%s不存在,系统使用默认的服务器地址登录\r\n", addr_path);
    LoadList(cfg, kAddrClient, root_kind, client_list);

    // The directory exists before the first exchange: its refresh writes the
    // table files through it, under the PIN in force.
    UserDirectory* tables = NewUserDirectory(gate.c_str());
    if (!tables) {
        WriteStatusFile("分配内存出错!\r\n");
        OPENSSL_cleanse(&cred, sizeof cred);
        SSL_CTX_free(ctx);
        DeletePtrList(client_list, kPtrListFreeItems);
        ExitPath();
        RestoreCrashFilter();
        return 1;
    }
    LoadSerial(tables);
    {
        std::lock_guard<std::mutex> g(g_GatePinLock);
        memcpy(g_GatePin, cred.Pin, sizeof g_GatePin);
    }
    SetDirSyncState(tables, g_GatePin, &g_GatePinLock);
    InstallDirSyncHooks();

    char msg[256];
    int rc = MaintenanceExchange(msg, cred.UserName, cred.Password, ctx, client_list, 0);
    int exit_code = 0;
    bool maintenance_ended = true;
    if (rc < 0) {
        GateLog("%s\r\n", msg);
        WriteStatusFile((std::string(msg) + "\r\n").c_str());
        EventLog(msg);
        exit_code = 1;
    } else {
        WriteStatusFile(msg);
        if (rc > 0) LoadList(cfg, kAddrClient, root_kind, client_list);
        PTRLIST* server_list = NewPtrList();
        LoadList(cfg, kAddrServer, root_kind, server_list);
        PTRLIST* fast_list = NewPtrList();
        LoadList(cfg, kAddrFastFTP, root_kind, fast_list);
        g_FastAddrList = fast_list;
        PTRLIST* relay_servers = NewPtrList();
        LoadList(cfg, kAddrHttpRelay, root_kind, relay_servers);
        TableKey key;
        MakeTableKey(cred.Pin, &key);
        for (TableId t : kTableLoadOrder) LoadTable(tables, t, key);
        LoadExtRightTable(tables);
        LoadHallRights((gate + "Public/Config/yytqx.conf").c_str(), tables->HallRights);
        OPENSSL_cleanse(&key, sizeof key);
        if (!ReqLogStart(ProcessReqLog(), gate.c_str())) GateLog("LogOpen error!");
        SigLogStart(ProcessSigLog(), gate.c_str());
        InitSessionList();
        InitHttpList();
        g_ServerAddrList = server_list;
        Listeners listeners;
        if (OpenListeners(cfg, &listeners)) {
            GateLog("Service is started!\r\n");
            Notify("READY=1\nSTATUS=running");
            TouchActivity();
            MaintenanceArgs margs{};
            snprintf(margs.UserName, sizeof margs.UserName, "%s", cred.UserName);
            snprintf(margs.Password, sizeof margs.Password, "%s", cred.Password);
            margs.Ctx = ctx;
            margs.DisConnectTime = cfg.DisConnectTime;
            margs.ClientList = client_list;
            margs.ServerList = server_list;
            margs.FastList = fast_list;
            margs.RootKind = root_kind;
            margs.NetType = cfg.NetType;
            AddressTablePath(&cfg, margs.AddressPath, sizeof margs.AddressPath);
            margs.Tables = tables;
            margs.RefreshInterval = cfg.ReGetUserInfoTime;
            margs.NoUserTime = cfg.NoUserTime;
            MaintenanceThread maintenance;
            if (!maintenance.Start(margs)) GateLog("Create maintenance thread error!\r\n");
            OPENSSL_cleanse(&margs, sizeof margs);
            AcceptLoop(listeners, cfg, cred, ctx, client_list, server_list, tables, relay_servers);
            // The thread notices the stop within a second; one that is still
            // inside an exchange keeps the lists, tables and context it uses.
            maintenance_ended = maintenance.WaitStopped(5);
            Notify("STOPPING=1");
            CloseListeners(&listeners);
            EndAllHttpSession(g_HttpList);
            EndAllSession();
            GateLog("Service is normal end!\r\n");
            GateLog("LogClose in logfp=%p\r\n", static_cast<void*>(ProcessReqLog().handle));
            ReqLogStop(ProcessReqLog());
            GateLog("LogClose out\r\n");
        } else {
            exit_code = 1;
        }
        g_ServerAddrList = nullptr;
        g_FastAddrList = nullptr;
        if (maintenance_ended) {
            DeletePtrList(server_list, kPtrListFreeItems);
            DeletePtrList(fast_list, kPtrListFreeItems);
        }
        // A relay that outlived the 30 passes may still be connecting through
        // the relay-server list; it is left to the process's end then.
        bool relays_ended;
        {
            std::lock_guard<std::mutex> g(g_HttpListLock);
            relays_ended = !g_HttpList || g_HttpList->count == 0;
        }
        if (relays_ended) DeletePtrList(relay_servers, kPtrListFreeItems);
    }
    if (maintenance_ended) {
        SetDirSyncState(nullptr, nullptr, nullptr);
        FreeUserDirectory(tables);
    }
    OPENSSL_cleanse(&cred, sizeof cred);
    if (maintenance_ended) {
        SSL_CTX_free(ctx);
        DeletePtrList(client_list, kPtrListFreeItems);
    } else {
        GateLog("maintenance thread still busy at shut-down\r\n");
    }
    ExitPath();
    RestoreCrashFilter();
    return exit_code;
}

int TarnGateMain(int argc, char** argv) {
    if (argc > 1 && (argv[1][0] == '-' || argv[1][0] == '/')) {
        const char* sw = argv[1] + 1;
        if (strcasecmp(sw, "install") == 0) return Install();
        if (strcasecmp(sw, "remove") == 0) return Remove();
        if (strcasecmp(sw, "debug") == 0) {
            g_debug = true;
            printf("Debugging %s.\n", kDisplayName);
            signal(SIGPIPE, SIG_IGN);
            signal(SIGINT, OnStopSignal);
            signal(SIGTERM, OnStopSignal);
            ServiceBody(argc - 2, argv + 2);
            return 0;
        }
    }
    if (argc < 2) {
        printf("%s -install          to install the service\n", "TarnGate");
        printf("%s -remove           to remove the service\n", "TarnGate");
        printf("%s -debug <params>   to run as a console app for debugging\n", "TarnGate");
        printf("%s @FILE             to run as a service with credentials from FILE (mode 0600)\n", "TarnGate");
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, OnStopSignal);
    signal(SIGINT, OnStopSignal);
    SetGateLogConsole(false);
    return ServiceBody(argc - 1, argv + 1) == 0 ? 0 : 1;
}

}  // namespace tarn
