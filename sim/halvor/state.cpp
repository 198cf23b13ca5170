// Central server simulator: configuration, the simulator's own files, logs,
// responder modes, faults and signatures.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <algorithm>

#include "platform/fileio.h"
#include "platform/gbk.h"
#include "platform/ini.h"
#include "sim/halvor/records.h"
#include "sim/halvor/sim.h"

namespace halvor {
namespace {

std::mutex g_log_mu;
FILE* g_log = nullptr;
FILE* g_requests = nullptr;

std::string IniValue(const tarn::IniFile& ini, const char* section, const char* key,
                     const std::string& def) {
    std::string v;
    return ini.Get(section, key, &v) ? v : def;
}

bool IniInt(const tarn::IniFile& ini, const char* section, const char* key, long long lo,
            long long hi, long long* out) {
    std::string v;
    if (!ini.Get(section, key, &v)) return true;
    char* end = nullptr;
    errno = 0;
    long long n = strtoll(v.c_str(), &end, 10);
    if (errno || end == v.c_str() || *end || n < lo || n > hi) return false;
    *out = n;
    return true;
}

}  // namespace

SimState& State() {
    static SimState* s = new SimState();  // lives for the whole process
    return *s;
}

int LoadConfig(const std::string& dir, SimConfig* cfg, std::string* err) {
    tarn::IniFile ini;
    const std::string path = dir + "/halvor.conf";
    if (!ini.Load(path)) {
        *err = path + ": cannot be read";
        return 0;
    }
    cfg->dir = dir;
    cfg->listen = IniValue(ini, "Server", "Listen", cfg->listen);
    long long port = 0, fast = 0, hall = 0, max_frame = (long long)cfg->max_frame,
              timeout = cfg->frame_timeout_ms;
    if (!IniInt(ini, "Server", "Port", 1, 65535, &port) ||
        !IniInt(ini, "Server", "FastPort", 0, 65535, &fast) ||
        !IniInt(ini, "Server", "HallPort", 0, 65535, &hall) ||
        !IniInt(ini, "Server", "MaxFrame", 4096, 1LL << 32, &max_frame) ||
        !IniInt(ini, "Server", "FrameTimeout", 100, 3600000, &timeout)) {
        *err = path + ": Port, FastPort, HallPort, MaxFrame or FrameTimeout out of range";
        return 0;
    }
    if (port == 0) {
        *err = path + ": [Server] Port missing";
        return 0;
    }
    cfg->port = int(port);
    cfg->fast_port = int(fast);
    cfg->hall_port = int(hall);
    cfg->max_frame = size_t(max_frame);
    cfg->frame_timeout_ms = int(timeout);
    cfg->address_version = IniValue(ini, "Server", "AddressVersion", cfg->address_version);
    cfg->userinfo_version = IniValue(ini, "Server", "UserInfoVersion", cfg->userinfo_version);
    cfg->logoff_password = IniValue(ini, "Server", "LogoffPassword", cfg->logoff_password);
    cfg->address_file = IniValue(ini, "Server", "AddressFile", cfg->address_file);
    if (cfg->address_file.empty() || cfg->address_file.find("..") != std::string::npos ||
        cfg->address_file.find_first_of("/\\") != std::string::npos) {
        *err = path + ": AddressFile must be a plain file name";
        return 0;
    }
    cfg->gateways.clear();
    for (const std::string& code : ini.Keys("Gateways")) {
        std::string pw;
        ini.Get("Gateways", code, &pw);
        if (code.empty() || code.size() > 8 || pw.size() > 8) {
            *err = path + ": gateway entries need a code and a password of at most 8 characters";
            return 0;
        }
        cfg->gateways.emplace_back(code, pw);
    }
    return 1;
}

bool ParseMode(const std::string& text, ResponderMode* mode) {
    std::string s = Trim(text);
    size_t sp = s.find(' ');
    std::string word = s.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : Trim(s.substr(sp + 1));
    ResponderMode m;
    m.mode = word;
    if (word == "refuse") {
        size_t sp2 = rest.find(' ');
        std::string first = rest.substr(0, sp2);
        if (first.size() == 4) {
            m.code = first;
            rest = sp2 == std::string::npos ? "" : Trim(rest.substr(sp2 + 1));
        }
        m.text = rest.empty() ? "业务被拒绝" : rest;
    } else if (word != "echo" && word != "sign" && word != "badsig" && word != "nosig" &&
               word != "silent") {
        return false;
    } else if (!rest.empty()) {
        return false;
    }
    *mode = m;
    return true;
}

std::string ModeText(const ResponderMode& m) {
    return m.mode == "refuse" ? "refuse " + m.code + " " + m.text : m.mode;
}

std::string ControlText(const std::string& s) {
    // Chinese in UTF-8 is made of 3- and 4-byte sequences; GBK bytes can pass
    // as UTF-8 only by forming 2-byte sequences. So a text is converted when
    // it is valid UTF-8 without 2-byte sequences, and otherwise kept as GBK.
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0xC0 && c < 0xE0) return s;
    }
    std::string gbk;
    return tarn::Utf8ToGbk(s, &gbk) ? gbk : s;
}

int EnsureFiles(const SimConfig& cfg, std::string* err) {
    const std::string responder = cfg.dir + "/responder.conf";
    if (access(responder.c_str(), F_OK) != 0) {
        const std::string text =
            "; halvor-sim responder: how business requests are answered.\r\n"
            "; Modes: echo | sign | badsig | nosig | silent | refuse [CODE] [TEXT]\r\n"
            "[Responder]\r\nDefault=echo\r\n\r\n"
            "; One line per ServiceName (trimmed), e.g. SIGNED_QUERY=sign\r\n[Services]\r\n";
        if (tarn::WriteFileAtomic(responder, text, 0644) != 0) {
            *err = responder + ": " + strerror(errno);
            return 0;
        }
    }
    const std::string config_dir = cfg.dir + "/files/Config";
    const std::string address = config_dir + "/" + cfg.address_file;
    if (access(address.c_str(), F_OK) != 0) {
        if (tarn::MakeDirs(config_dir) != 0) {
            *err = config_dir + ": cannot create folder";
            return 0;
        }
        // The address table the gateway downloads: this simulator's ports for
        // every network type.
        auto section = [](const std::string& name, const std::string& entry) {
            return "[" + name + "]\r\nNUMBER=1\r\ns1=" + entry + "\r\n";
        };
        const std::string main = cfg.listen + "/" + std::to_string(cfg.port);
        const std::string fast = cfg.listen + "/" + std::to_string(cfg.fast_port);
        const std::string hall = cfg.listen + "/" + std::to_string(cfg.hall_port);
        std::string text;
        for (const char* prefix : {"DDN", "dialup", "SDH", "Internet"}) {
            std::string p = prefix;
            text += section(p + "Client", main) + section(p + "Client_new", main) +
                    section(p + "Server", main);
            if (cfg.fast_port) text += section(p + "FastFTP", fast);
            if (cfg.hall_port) text += section("WSYYT_" + p + "Client", hall);
        }
        if (tarn::WriteFileAtomic(address, text, 0644) != 0) {
            *err = address + ": " + strerror(errno);
            return 0;
        }
    }
    return 1;
}

int LoadResponder(const std::string& dir, std::string* err) {
    tarn::IniFile ini;
    const std::string path = dir + "/responder.conf";
    if (!ini.Load(path)) {
        *err = path + ": cannot be read";
        return 0;
    }
    std::map<std::string, ResponderMode> modes;
    ResponderMode def;
    if (!ParseMode(IniValue(ini, "Responder", "Default", "echo"), &def)) {
        *err = path + ": bad Default mode";
        return 0;
    }
    modes["*"] = def;
    for (const std::string& name : ini.Keys("Services")) {
        std::string v;
        ini.Get("Services", name, &v);
        ResponderMode m;
        if (!ParseMode(v, &m)) {
            *err = path + ": bad mode for " + name;
            return 0;
        }
        modes[Trim(name)] = m;
    }
    SimState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    s.modes = modes;
    return 1;
}

ResponderMode ModeFor(const std::string& service_name) {
    SimState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.modes.find(Trim(service_name));
    if (it != s.modes.end()) return it->second;
    it = s.modes.find("*");
    return it != s.modes.end() ? it->second : ResponderMode();
}

bool TakeFault(const std::string& kind, const std::string& msgtype, Fault* out) {
    SimState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
        if (it->kind == kind && (it->msgtype.empty() || it->msgtype == msgtype)) {
            *out = *it;
            s.faults.erase(it);
            return true;
        }
    }
    return false;
}

void SleepMs(int ms) {
    SimState& s = State();
    for (int waited = 0; waited < ms && !s.stop.load(); waited += 50) {
        struct timespec ts = {0, long(std::min(50, ms - waited)) * 1000000L};
        nanosleep(&ts, nullptr);
    }
}

void JoinWorkers() {
    SimState& s = State();
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> all;
    {
        std::lock_guard<std::mutex> lock(s.tmu);
        all.swap(s.workers);
    }
    for (auto& w : all) w.first.join();
}

int OpenLogs(const std::string& dir, std::string* err) {
    std::lock_guard<std::mutex> lock(g_log_mu);
    g_log = fopen((dir + "/halvor.log").c_str(), "ab");
    g_requests = fopen((dir + "/requests.log").c_str(), "ab");
    if (!g_log || !g_requests) {
        *err = dir + ": cannot open halvor.log or requests.log";
        return 0;
    }
    return 1;
}

void CloseLogs() {
    std::lock_guard<std::mutex> lock(g_log_mu);
    if (g_log) fclose(g_log);
    if (g_requests) fclose(g_requests);
    g_log = g_requests = nullptr;
}

void Log(const char* fmt, ...) {
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(g_log_mu);
    if (!g_log) return;
    fprintf(g_log, "%s-%s\n", NowText().c_str(), text);
    fflush(g_log);
}

void LogRequest(const std::string& msgtype, const std::string& service, char sigflag,
                const char* sig, long long datalen, const std::string& transid,
                const std::string& who) {
    auto word = [](const std::string& s) {
        std::string t = Trim(s);
        if (t.empty()) return std::string("-");
        for (char& c : t)
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') c = '_';
        return t;
    };
    std::string flag = (sigflag > ' ' && sigflag < 127) ? std::string(1, sigflag) : "-";
    std::lock_guard<std::mutex> lock(g_log_mu);
    if (!g_requests) return;
    fprintf(g_requests, "%s %s %s %s %s %lld %s %s\n", NowText().c_str(), word(msgtype).c_str(),
            word(service).c_str(), flag.c_str(), sig, datalen, word(transid).c_str(),
            word(who).c_str());
    fflush(g_requests);
}

std::string SignData(const std::string& data) {
    SimState& s = State();
    unsigned char sig[512];
    size_t n = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, s.sign_key) == 1 &&
              EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || n != kSigLen) return std::string();
    return std::string(reinterpret_cast<char*>(sig), n);
}

bool VerifyData(X509* cert, const std::string& data, const std::string& sig) {
    EVP_PKEY* pk = cert ? X509_get0_pubkey(cert) : nullptr;
    if (!pk) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok =
        ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pk) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

}  // namespace halvor
