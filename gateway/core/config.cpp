// Registry settings, proxy settings and address tables.
#include "gateway/core/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/core/gatelog.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace tarn {

const char kRegSubKey[] = "SOFTWARE\\TARN2000";

namespace {

// Opens the gateway's key with create semantics; logs why it cannot.
bool OpenKey(RegKey* key) {
    std::string err;
    // Opening with create semantics (true) makes a missing key instead of reporting it.
    if (key->Open(RegistryFilePath(), kRegSubKey, true, &err) == kRegOk) return true;
    GateLog("registry: %s\r\n", err.c_str());
    return false;
}

// Reads a value into out[cap + 1] with a buffer of `cap` bytes. Returns the
// stored size, or -1 when the read fails (missing, too large).
int ReadStr(const RegKey& key, const char* name, char* out, unsigned cap) {
    char buf[1024];
    // The read is capped at the local buffer: a call with cap 30 asks the store for at most 30
    // bytes. The copy stops at the first NUL or after size bytes, so a value stored without a
    // terminator still gets one in out.
    uint32_t size = cap < sizeof buf ? cap : sizeof buf;
    if (key.Query(name, nullptr, buf, &size) != kRegOk) return -1;
    size_t n = strnlen(buf, size);
    memcpy(out, buf, n);
    out[n] = '\0';
    // Returns the stored size, not the text length: "abc" stored with its NUL gives 4 while out
    // holds 3 characters. Callers therefore test < 0 for a failed read and out[0] for an empty
    // one.
    return int(size);
}

// Reads a number with a buffer of `cap` bytes. Returns the stored size or -1.
int ReadNum(const RegKey& key, const char* name, int* out, unsigned cap = 4) {
    unsigned char buf[8] = {0};
    // A cap of 5 lets a 5-byte value be read; only its first four bytes are used.
    uint32_t size = cap;
    if (key.Query(name, nullptr, buf, &size) != kRegOk) return -1;
    // Read little-endian from the first four bytes, whatever size came back. Bytes the store did
    // not write stay 0, so a 2-byte value 0x34 0x12 reads as 0x1234.
    uint32_t v = uint32_t(buf[0]) | uint32_t(buf[1]) << 8 | uint32_t(buf[2]) << 16 |
                 uint32_t(buf[3]) << 24;
    *out = int(v);
    return int(size);
}

// Gate paths used when the key cannot be opened, and when GatePath is missing
// or empty.
constexpr char kGatePathNoKey[] = "C:\\tarn2000\\";
constexpr char kGatePathDefault[] = "c:\\Tarn2000\\";

void SetGatePath(TarnConfig* cfg, const char* path) {
    // The path passes through MapDirPath before it is stored, and is truncated to GatePath's size.
    std::string p = MapDirPath(path);
    snprintf(cfg->GatePath, sizeof cfg->GatePath, "%s", p.c_str());
}

// Gives -1 for anything that is not a hex digit; the ProxyPass decoding stops on it.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int ReadConfig(TarnConfig* cfg) {
    // Starts from an all-zero record. Without the key, a fixed set of defaults is stored and the
    // return is 0. With the key, each value is read in turn, most missing ones are logged and
    // defaulted, and the return is 1.
    memset(cfg, 0, sizeof *cfg);
    RegKey key;
    if (!OpenKey(&key)) {
        GateLog("读取注册表失败!使用默认配置!\r\n");
        snprintf(cfg->HalvorIp, sizeof cfg->HalvorIp, "%s", kDefaultHalvorIpNoKey);
        SetGatePath(cfg, kGatePathNoKey);
        cfg->GatePort = 8888;
        cfg->HalvorPort = 20040;
        cfg->SslType = 0;
        cfg->ReGetUserInfoTime = 600;
        cfg->LogKeepDays = kDefaultLogKeepDays;
        cfg->CertWarnDays = kDefaultCertWarnDays;
        return 0;
    }

    if (ReadStr(key, "HalvorIp", cfg->HalvorIp, 30) < 0) GateLog("读取注册表失败!使用默认配置:HalvorIp!\r\n");
    // A missing HalvorIp and an empty one both get the empty-value default, because a failed read
    // leaves the zeroed field.
    if (!cfg->HalvorIp[0]) snprintf(cfg->HalvorIp, sizeof cfg->HalvorIp, "%s", kDefaultHalvorIpEmpty);

    if (ReadNum(key, "HalvorPort", &cfg->HalvorPort) < 0) {
        GateLog("读取注册表失败!使用默认配置HalvorPort!\r\n");
        cfg->HalvorPort = 20040;
    }

    char path[257] = {0};
    if (ReadStr(key, "GatePath", path, 256) < 0) GateLog("读取注册表失败!使用默认配置:gatepath!\r\n");
    // An empty stored path counts as missing.
    SetGatePath(cfg, path[0] ? path : kGatePathDefault);

    if (ReadNum(key, "GatePort", &cfg->GatePort) < 0) {
        GateLog("读取注册表失败!使用默认配置GatePort!\r\n");
        cfg->GatePort = 8888;
    }
    if (ReadNum(key, "SslType", &cfg->SslType) < 0) {
        GateLog("读取注册表失败!使用默认配置:SslType!\r\n");
        cfg->SslType = 0;
    }
    // An empty name stays empty; only a missing one gets the default.
    if (ReadStr(key, "DialUpName", cfg->DialUpName, 255) < 0) {
        GateLog("读取注册表失败!使用默认配置:DialUpName!\r\n");
        snprintf(cfg->DialUpName, sizeof cfg->DialUpName, "GateDialup");
    }
    ReadStr(key, "DeviceName", cfg->DeviceName, 256);
    ReadStr(key, "Tel", cfg->Tel, 30);
    if (!cfg->Tel[0]) snprintf(cfg->Tel, sizeof cfg->Tel, "%s", kDefaultTel);
    ReadStr(key, "UserName", cfg->UserName, 30);
    if (!cfg->UserName[0]) snprintf(cfg->UserName, sizeof cfg->UserName, "remote");
    // PassWord has no default: when it is missing, the zeroed field stays empty.
    ReadStr(key, "PassWord", cfg->PassWord, 16);

    if (ReadNum(key, "ResetTime", &cfg->ResetTime) < 0) {
        GateLog("读取注册表失败!使用默认配置ResetTime!\r\n");
        cfg->ResetTime = 360000;
    }
    if (ReadStr(key, "AddressFile", cfg->AddressFile, 255) < 0 || !cfg->AddressFile[0])
        snprintf(cfg->AddressFile, sizeof cfg->AddressFile, "address.conf");
    if (ReadNum(key, "DisConnectTime", &cfg->DisConnectTime) < 0) {
        GateLog("读取注册表失败!使用默认配置:DisConnectTime!\r\n");
        cfg->DisConnectTime = 30;
    }
    // NoUserTime is defaulted silently, without a log line.
    if (ReadNum(key, "NoUserTime", &cfg->NoUserTime) < 0) cfg->NoUserTime = 300;
    // The test is on the returned size, not the value: a stored 0 of four bytes stays 0, and only
    // a failed or empty read gives 1.
    if (ReadNum(key, "NetType", &cfg->NetType) <= 0) cfg->NetType = 1;

    char ext[256] = {0};
    // Only the first character counts. A missing value gives '0', an empty one gives '\0', and
    // ExtFtpOn turns the file check on only for '1'.
    cfg->ExtFtpRight = ReadStr(key, "ExtFtpRight", ext, 255) < 0 ? '0' : ext[0];

    if (ReadNum(key, "FastFTPPort", &cfg->FastFTPPort) < 0) {
        GateLog("读取注册表失败!使用默认配置FastFTPPort!\r\n");
        cfg->FastFTPPort = 8021;
    }
    if (ReadNum(key, "ReGetUserInfoTime", &cfg->ReGetUserInfoTime, 5) <= 0) cfg->ReGetUserInfoTime = 600;
    if (ReadNum(key, "ProxyType", &cfg->ProxyType) <= 0) cfg->ProxyType = 0;
    // Log care, the certificate warning and the metrics endpoint: a missing or
    // zero value keeps the default, as for the admission limits.
    if (ReadNum(key, "LogKeepDays", &cfg->LogKeepDays) <= 0 || cfg->LogKeepDays <= 0)
        cfg->LogKeepDays = kDefaultLogKeepDays;
    if (ReadNum(key, "CertWarnDays", &cfg->CertWarnDays) <= 0 || cfg->CertWarnDays <= 0)
        cfg->CertWarnDays = kDefaultCertWarnDays;
    if (ReadNum(key, "MetricsPort", &cfg->MetricsPort) <= 0) cfg->MetricsPort = 0;
    // A stored 0xFFFFFFFF reads back as -1 through the int conversion and is turned away by this
    // range test.
    if (cfg->MetricsPort < 0 || cfg->MetricsPort > 65535) {
        GateLog("MetricsPort=%d is not a port, the metrics endpoint stays off\r\n", cfg->MetricsPort);
        cfg->MetricsPort = 0;
    }
    return 1;
}

// Zeroes the record and returns 0 only when the key cannot be opened. Type 0 returns at once, with
// no host, user or password. Otherwise the password is hex-decoded and passed to decrypt with
// ProxyKey, or with kDefaultProxyKey when that is missing or empty. Any decoding or decrypt
// failure leaves Pass empty and still returns 1.
int ReadProxyConfig(ProxyConfig* p, PasswordDecryptFn decrypt) {
    memset(p, 0, sizeof *p);
    RegKey key;
    if (!OpenKey(&key)) {
        GateLog("读取注册表失败!使用默认配置!\r\n");
        return 0;
    }
    if (ReadNum(key, "ProxyType", &p->Type) <= 0) p->Type = 0;
    if (p->Type == 0) return 1;

    char host[257] = {0};
    ReadStr(key, "ProxyHost", host, 256);
    // The host is kept to 30 characters.
    snprintf(p->Host, sizeof p->Host, "%.30s", host);
    if (ReadNum(key, "ProxyPort", &p->Port) < 0) p->Port = 0;
    // 40 bytes as stored, the terminating NUL included: 39 characters at most.
    char user[sizeof p->User + 1] = {0};
    ReadStr(key, "ProxyUser", user, sizeof p->User);
    snprintf(p->User, sizeof p->User, "%.39s", user);

    // The enciphered password carries the engine's salt, nonce and tag (36 bytes),
    // so the value is read with room for a 40-character password.
    char hex[257] = {0};
    // With no stored password, the function returns with Pass empty.
    if (ReadStr(key, "ProxyPass", hex, 256) <= 0 || !hex[0]) return 1;
    size_t n = strlen(hex);
    unsigned char bytes[128];
    // The text needs an even number of hex digits and a decrypt function; without either, the
    // password is dropped. The 256-byte read limit keeps n / 2 within the 128-byte buffer.
    bool ok = n % 2 == 0 && n / 2 <= sizeof bytes && decrypt;
    for (size_t i = 0; ok && i < n / 2; ++i) {
        // Example: "0aFf" decodes to bytes 0x0a and 0xff.
        int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) ok = false;
        else bytes[i] = (unsigned char)(hi << 4 | lo);
    }
    char keytext[64];
    if (ReadStr(key, "ProxyKey", keytext, sizeof keytext - 1) <= 0 || !keytext[0])
        snprintf(keytext, sizeof keytext, "%s", kDefaultProxyKey);
    unsigned char plain[128];
    // On entry plen is the room for plaintext, leaving one byte for the NUL. On return it is the
    // plaintext length, which is checked before it indexes plain.
    int plen = sizeof plain - 1;
    if (ok && decrypt(keytext, bytes, int(n / 2), plain, &plen) == 1 && plen >= 0 &&
        plen < int(sizeof plain)) {
        plain[plen] = '\0';
        snprintf(p->Pass, sizeof p->Pass, "%.40s", reinterpret_cast<char*>(plain));
    } else {
        GateLog("Decrypt proxy password error!\r\n");
        p->Pass[0] = '\0';
    }
    // The plaintext and the key text are zeroed before the function returns, on success and on
    // failure.
    memset(plain, 0, sizeof plain);
    memset(keytext, 0, sizeof keytext);
    return 1;
}

// *cap is the room in dest on entry and the bytes copied on return. Returns 0 when there is no key
// or no value, when the value is empty, or when it does not fit with a terminator. Example: with
// cap 8, "abcdefgh" stored in 8 bytes without a NUL gives 0; "abc" stored in 4 bytes with its NUL
// is copied, and *cap and the return are both 4.
int ReadRegString(const char* name, char* dest, unsigned* cap) {
    RegKey key;
    if (!OpenKey(&key)) return 0;
    char buf[257];
    uint32_t size = 256;
    if (key.Query(name, nullptr, buf, &size) != kRegOk) return 0;
    // The read is capped at 256 bytes, so buf[size] stays inside the 257-byte buffer.
    buf[size] = '\0';
    if (size == 0 || buf[0] == '\0' || size > *cap) return 0;
    memcpy(dest, buf, size);
    if (dest[size - 1] != '\0') {
        if (size >= *cap) return 0;  // no room for the terminator
        dest[size] = '\0';
    }
    *cap = size;
    return int(size);
}

int WriteRegString(const char* name, const char* text) {
    RegKey key;
    // Returns 1 even when the key cannot be opened or the write fails; only the log shows it.
    if (!OpenKey(&key)) return 1;
    char copy[257];
    // Text beyond 256 characters is cut.
    snprintf(copy, sizeof copy, "%.256s", text);
    std::string err;
    if (key.SetString(name, copy, &err) != kRegOk) GateLog("registry: %s\r\n", err.c_str());
    return 1;
}

int ReadRegDword(const char* name, int* out) {
    RegKey key;
    if (!OpenKey(&key)) return 0;
    int v = 0;
    // A value read with size 0 counts as missing, and *out is left unchanged.
    if (ReadNum(key, name, &v) <= 0) return 0;
    *out = v;
    return 1;
}

// Example: net type 3, kAddrClient and root kind 1 give "InternetClient_new"; net type 1 with
// kAddrHttpRelay gives "WSYYT_dialupClient". An out-of-range net type or an unknown purpose gives
// "", which both loaders treat as no section.
std::string AddressSectionName(int net_type, int purpose, int root_kind) {
    static const char* const kPrefix[] = {"DDN", "dialup", "SDH", "Internet"};
    if (net_type < 0 || net_type > 3) return "";
    switch (purpose) {
    case kAddrClient: return std::string(kPrefix[net_type]) + (root_kind == 1 ? "Client_new" : "Client");
    case kAddrServer: return std::string(kPrefix[net_type]) + "Server";
    case kAddrFastFTP: return std::string(kPrefix[net_type]) + "FastFTP";
    case kAddrHttpRelay: return std::string("WSYYT_") + kPrefix[net_type] + "Client";
    default: return "";
    }
}

int LoadAddressSection(const char* file, int net_type, int purpose, int root_kind, PTRLIST* list) {
    // The list is emptied, with its items freed, before anything else, so a load that fails early
    // leaves it empty.
    list->ops->RemoveAll(list, kPtrListFreeItems);
    const std::string section = AddressSectionName(net_type, purpose, root_kind);
    if (section.empty()) return 0;
    IniFile ini;
    if (!ini.Load(file)) return 0;
    std::string v;
    // This loader is lenient: a missing NUMBER gives no entries, at most 10000 keys from s1 up are
    // tried, and a missing or malformed entry is skipped rather than reported.
    int number = ini.Get(section, "NUMBER", &v) ? int(strtol(v.c_str(), nullptr, 10)) : 0;
    for (int i = 1; i <= number && i <= 10000; ++i) {
        std::string keyname = "s" + std::to_string(i);
        if (!ini.Get(section, keyname, &v)) continue;
        if (v.size() > 99) v.resize(99);  // read into 100 bytes
        while (!v.empty() && v.back() == ' ') v.pop_back();
        size_t slash = v.find('/');
        if (v.empty() || slash == std::string::npos) continue;
        auto* e = static_cast<AddressEntry*>(calloc(1, sizeof(AddressEntry)));
        if (!e) break;
        snprintf(e->Host, sizeof e->Host, "%.30s", v.substr(0, slash).c_str());
        // The port is read with strtol from the first 10 characters after the slash: "host/80x"
        // gives 80, and a non-number gives 0.
        e->Port = int(strtol(v.substr(slash + 1, 10).c_str(), nullptr, 10));
        // When an entry cannot be added, it is freed and loading stops, keeping the entries
        // already added.
        if (!PtrListAddTail(list, e)) {
            free(e);
            break;
        }
    }
    return list->ops->GetCount(list);
}

namespace {

// Blanks around a part of a value ("host / port").
std::string TrimIni(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t");
    // Example: "  a b \t" becomes "a b"; a value of only blanks becomes "".
    return b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// A decimal number of up to 10 digits, nothing else; false otherwise.
bool DecimalValue(const std::string& v, long long* out) {
    // Allows at most 10 digits, so the value always fits in a long long; a sign or a blank makes
    // the value fail.
    if (v.empty() || v.size() > 10) return false;
    long long n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    *out = n;
    return true;
}

}  // namespace

bool CheckedIni::Load(const std::string& path, std::string* why, bool* missing) {
    // Clears the parsed content first, so a failed load leaves nothing from an earlier file.
    // *missing becomes true only when open or fstat failed with ENOENT.
    ini_.Parse("");
    name_ = path;
    if (missing) *missing = false;
    // Read with a bound: a file that grew beyond any INI file of the gateway is
    // refused without being taken into memory.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0) {
        const int e = errno;
        if (fd >= 0) close(fd);
        if (missing) *missing = e == ENOENT;
        *why = Error(0, std::string("cannot be read (") + strerror(e) + ")");
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_size > off_t(kMaxBytes)) {
        close(fd);
        *why = Error(0, S_ISREG(st.st_mode) ? "larger than " + std::to_string(kMaxBytes) + " bytes"
                                            : std::string("not a regular file"));
        return false;
    }
    std::string text;
    char buf[65536];
    // The loop can stop one chunk past kMaxBytes. Parse then refuses the oversized text, so a file
    // that grew after fstat is still caught.
    while (text.size() <= kMaxBytes) {
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            const int e = errno;
            close(fd);
            *why = Error(0, std::string("cannot be read (") + strerror(e) + ")");
            return false;
        }
        if (r == 0) break;
        text.append(buf, size_t(r));
    }
    close(fd);
    return Parse(text, path, why);
}

bool CheckedIni::Parse(const std::string& text, const std::string& name, std::string* why) {
    name_ = name;
    if (text.size() > kMaxBytes) {
        ini_.Parse("");
        *why = Error(0, "larger than " + std::to_string(kMaxBytes) + " bytes");
        return false;
    }
    int line = 0;
    std::string reason;
    // On failure, ParseStrict reports the line of the fault, and that line goes into the error
    // text.
    if (ini_.ParseStrict(text, &line, &reason)) return true;
    *why = Error(line, reason);
    return false;
}

bool CheckedIni::Get(const std::string& section, const std::string& key, std::string* value, int* line) const {
    return ini_.Get(section, key, value, line);
}

int CheckedIni::SectionLine(const std::string& section) const {
    return ini_.SectionLine(section);
}

std::string CheckedIni::Error(int line, const std::string& reason) const {
    return line > 0 ? name_ + " line " + std::to_string(line) + ": " + reason : name_ + ": " + reason;
}

// A missing key is not an error: out gets def and the result is true. A present value must be all
// digits and within lo..hi, so "12" with hi 10 fails, as do "-1" and " 5". *at gets the line that
// Get reported.
bool CheckedIniInt(const CheckedIni& ini, const std::string& section, const std::string& key, int def, int lo,
                   int hi, int* out, std::string* why, int* at) {
    std::string v;
    int line = 0;
    const bool present = ini.Get(section, key, &v, &line);
    if (at) *at = line;
    if (!present) {
        *out = def;
        return true;
    }
    long long n = 0;
    if (!DecimalValue(v, &n) || n < lo || n > hi) {
        *why = ini.Error(line, key + "=" + v + " is not a number from " + std::to_string(lo) + " to " +
                                   std::to_string(hi));
        return false;
    }
    *out = int(n);
    return true;
}

// Returns the entry count, 0 for a section name that cannot be formed, or -1 with *why set at the
// first fault. A missing sN, a value without '/', a host outside 1..30 characters after trimming,
// a whole value over 99 characters or a port outside 1..65535 each stop the load.
int LoadAddressSectionChecked(const CheckedIni& ini, int net_type, int purpose, int root_kind, PTRLIST* list,
                              std::string* why) {
    list->ops->RemoveAll(list, kPtrListFreeItems);
    const std::string section = AddressSectionName(net_type, purpose, root_kind);
    if (section.empty()) return 0;
    int number = 0, number_line = 0;
    // An absent NUMBER means 0 and gives an empty list; a NUMBER outside 0..10000 gives -1.
    if (!CheckedIniInt(ini, section, "NUMBER", 0, 0, 10000, &number, why, &number_line)) return -1;
    std::string v;
    for (int i = 1; i <= number; ++i) {
        const std::string keyname = "s" + std::to_string(i);
        int line = 0;
        if (!ini.Get(section, keyname, &v, &line)) {
            *why = ini.Error(number_line, "[" + section + "] NUMBER=" + std::to_string(number) + " but " + keyname +
                                              " is missing");
            return -1;
        }
        while (!v.empty() && v.back() == ' ') v.pop_back();
        const size_t slash = v.find('/');
        long long port = 0;
        if (v.empty() || slash == std::string::npos) {
            *why = ini.Error(line, keyname + "=" + v + " is not host/port");
            return -1;
        }
        const std::string host = TrimIni(v.substr(0, slash));
        if (host.empty() || host.size() > 30 || v.size() > 99) {
            *why = ini.Error(line, keyname + ": the host must have 1 to 30 characters");
            return -1;
        }
        if (!DecimalValue(TrimIni(v.substr(slash + 1)), &port) || port < 1 || port > 65535) {
            *why = ini.Error(line, keyname + "=" + v + ": the port must be a number from 1 to 65535");
            return -1;
        }
        auto* e = static_cast<AddressEntry*>(calloc(1, sizeof(AddressEntry)));
        // The entry joins the list before its fields are filled, and from then on RemoveAll with
        // kPtrListFreeItems frees it. When the add fails it is freed here instead.
        if (!e || !PtrListAddTail(list, e)) {
            free(e);
            *why = ini.Error(line, "out of memory");
            return -1;
        }
        snprintf(e->Host, sizeof e->Host, "%s", host.c_str());
        e->Port = int(port);
    }
    return list->ops->GetCount(list);
}

namespace {
// Process-wide values that CurrentLogSettings reads; SetLogSettings replaces non-positive values
// with the defaults before storing them.
std::atomic<int> g_log_keep_days{kDefaultLogKeepDays};
std::atomic<int> g_cert_warn_days{kDefaultCertWarnDays};
}  // namespace

LogSettings LogSettingsFromConfig(const TarnConfig& cfg) {
    return {cfg.LogKeepDays > 0 ? cfg.LogKeepDays : kDefaultLogKeepDays,
            cfg.CertWarnDays > 0 ? cfg.CertWarnDays : kDefaultCertWarnDays};
}

void SetLogSettings(const LogSettings& s) {
    g_log_keep_days = s.LogKeepDays > 0 ? s.LogKeepDays : kDefaultLogKeepDays;
    g_cert_warn_days = s.CertWarnDays > 0 ? s.CertWarnDays : kDefaultCertWarnDays;
}

LogSettings CurrentLogSettings() { return {g_log_keep_days.load(), g_cert_warn_days.load()}; }

std::string ConfiguredGatePath() {
    RegKey key;
    std::string err;
    // The key is opened without create semantics (false), so asking for the path never makes the
    // key. The fallbacks match ReadConfig's: no key gives kGatePathNoKey, and a missing or empty
    // value gives kGatePathDefault.
    if (key.Open(RegistryFilePath(), kRegSubKey, false, &err) != kRegOk) return MapDirPath(kGatePathNoKey);
    char path[257] = {0};
    if (ReadStr(key, "GatePath", path, 256) < 0 || !path[0]) return MapDirPath(kGatePathDefault);
    return MapDirPath(path);
}

void AddressTablePath(const TarnConfig* cfg, char* out, unsigned size) {
    // GatePath is used as stored, trailing separator included: "/srv/tarn/" with "address.conf"
    // gives "/srv/tarn/Public/Config/address.conf".
    snprintf(out, size, "%sPublic/Config/%s", cfg->GatePath, cfg->AddressFile);
}

int LoginTimeoutSeconds() {
    int v = 0;
    // A missing, failed or non-positive value gives 60 seconds.
    return ReadRegDword("LoginTimeout", &v) && v > 0 ? v : 60;
}

}  // namespace tarn
