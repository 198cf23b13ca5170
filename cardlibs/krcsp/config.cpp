// SJY1 card library: the configuration file (krcrypt.ini) and the platform settings
// taken from the environment.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cardlibs/krcsp/krcsp_internal.h"

namespace krcsp {

namespace {

// Longest line ParseLine accepts, counted before comments, blanks and carriage returns are
// dropped, so a CRLF line of 255 visible characters is refused.
constexpr size_t kMaxLine = 255;
constexpr size_t kMaxFile = 1 << 20;

struct KeyDef {
    const char* name;
    std::string CardConfig::*field;
};

// Keys match case-sensitively and in full; when a key appears twice, the value on its last line
// wins.
const KeyDef kKeys[] = {
    {"DeviceType", &CardConfig::DeviceType},
    {"SharedMemoryKey", &CardConfig::SharedMemoryKey},
    {"CardLockKey", &CardConfig::CardLockKey},
    {"SharedMemorySize", &CardConfig::SharedMemorySize},
    {"MultiThreadSynchronizeKey", &CardConfig::MultiThreadSynchronizeKey},
    {"SharedMemoryLockKey", &CardConfig::SharedMemoryLockKey},
    {"SserverNum", &CardConfig::SserverNum},
    {"SserverIpAddresses", &CardConfig::SserverIpAddresses},
    {"SemaphoreTimeOut", &CardConfig::SemaphoreTimeOut},
    {"SocketTimeOut", &CardConfig::SocketTimeOut},
};

// Unset, empty, non-decimal or trailing text, or a value above 3600000, all give dflt. A negative
// text such as "-5" wraps to a huge unsigned value in strtoul, so it also falls back to dflt.
uint32_t EnvNumber(const char* name, uint32_t dflt) {
    const char* v = getenv(name);
    if (!v || !*v) return dflt;
    char* end = nullptr;
    unsigned long n = strtoul(v, &end, 10);
    if (*end != '\0' || n > 3600000UL) return dflt;
    return static_cast<uint32_t>(n);
}

// Handles one line (without its end). Returns 0 to go on, 1 to stop reading, or an
// error code.
uint32_t ParseLine(const char* line, size_t len, CardConfig* cfg) {
    if (len > kMaxLine) return KR_CONFIG_BAD_KEY;
    // Every space, tab and carriage return is dropped, even inside values, so "SserverNum = 2 ;
    // two" becomes "SserverNum=2;two", giving key "SserverNum" and value "2", with all text after
    // the ';' ignored.
    std::string s;
    for (size_t i = 0; i < len && line[i] != '#'; ++i)
        if (line[i] != ' ' && line[i] != '\t' && line[i] != '\r') s += line[i];
    if (s.empty()) return 0;
    // '[' starts another section; ".##" is the end mark the device plug-in writes.
    if (s[0] == '[' || s[0] == '.') return 1;
    size_t eq = s.find('=');
    if (eq == std::string::npos || eq == 0) return KR_CONFIG_BAD_KEY;
    size_t semi = s.find(';', eq + 1);
    if (semi == std::string::npos) return KR_CONFIG_BAD_KEY;
    std::string key = s.substr(0, eq);
    for (const KeyDef& k : kKeys) {
        if (key == k.name) {
            cfg->*k.field = s.substr(eq + 1, semi - eq - 1);
            break;
        }
    }
    return 0;  // an unknown key is skipped with its value
}

}  // namespace

// Splits at '\n', and a last line without one is still parsed. Empty text succeeds and leaves cfg
// untouched, and keys after the first section or end line are never read.
uint32_t ParseConfig(const char* text, size_t len, CardConfig* cfg) {
    size_t pos = 0;
    while (pos < len) {
        const char* nl = static_cast<const char*>(memchr(text + pos, '\n', len - pos));
        size_t end = nl ? static_cast<size_t>(nl - text) : len;
        uint32_t rc = ParseLine(text + pos, end - pos, cfg);
        if (rc == 1) return 0;
        if (rc != 0) return rc;
        pos = end + 1;
    }
    return 0;
}

// With no variables set this gives "/var/lib/tarngate/Windows/System32/krcrypt.ini".
std::string DefaultConfigPath() {
    std::string sys;
    if (const char* s = getenv("TARN_SYSTEM_DIR"); s && *s) {
        sys = s;
    } else {
        const char* root = getenv("TARN_ROOT");
        sys = std::string(root && *root ? root : "/var/lib/tarngate") + "/Windows/System32";
    }
    // A drive root (3 characters or fewer) already ends with its separator.
    return sys.size() <= 3 ? sys + "krcrypt.ini" : sys + "/krcrypt.ini";
}

// Returns 0, or 1 with the last error set. Fields filled by lines before a failing line keep their
// new values.
int ReadConfig(const char* path, CardConfig* cfg) {
    std::string p = path && *path ? path : DefaultConfigPath();
    FILE* f = fopen(p.c_str(), "rb");
    if (!f) {
        SetLastError(KR_CONFIG_OPEN);
        return 1;
    }
    std::string text;
    char buf[4096];
    size_t got;
    // Reading stops soon after the text passes kMaxFile, so a huge file is not held whole; the
    // size check below then refuses it.
    while ((got = fread(buf, 1, sizeof(buf), f)) > 0 && text.size() <= kMaxFile)
        text.append(buf, got);
    bool read_error = ferror(f) != 0;
    fclose(f);
    if (read_error) {
        SetLastError(KR_CONFIG_OPEN);
        return 1;
    }
    if (text.size() > kMaxFile) {
        SetLastError(KR_CONFIG_BAD_KEY);
        return 1;
    }
    uint32_t rc = ParseConfig(text.data(), text.size(), cfg);
    if (rc) {
        SetLastError(rc);
        return 1;
    }
    return 0;
}

// Empty environment values count as unset.
Settings ReadSettings() {
    Settings s;
    const char* prefix = getenv("TARN_KRCSP_NAME_PREFIX");
    s.name_prefix = prefix && *prefix ? prefix : "krcsp.";
    s.register_timeout_ms = EnvNumber("TARN_KRCSP_REGISTER_TIMEOUT_MS", 60000);
    s.reset_wait_ms = EnvNumber("TARN_KRCSP_RESET_WAIT_MS", 2000);
    s.card_pause_ms = EnvNumber("TARN_KRCSP_CARD_PAUSE_MS", 1000);
    return s;
}

}  // namespace krcsp
