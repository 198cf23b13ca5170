// Writer of the card library's configuration file for the SJY1 plug-in.
#include "plugins/sjy1/card_config.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace sjy1 {
namespace {

// The shared names the cards are reached under: one setting each, with the delivered
// value as default.
struct NameSetting {
    const char* Env;
    const char* Default;
};
constexpr NameSetting kSharedMemoryKey = {"TARN_PLUG_SJY1_SHARED_MEMORY_KEY", "1111"};
constexpr NameSetting kCardLockKey = {"TARN_PLUG_SJY1_CARD_LOCK_KEY", "2222"};
constexpr NameSetting kThreadSyncKey = {"TARN_PLUG_SJY1_THREAD_SYNC_KEY", "4444"};
constexpr NameSetting kSharedMemoryLockKey = {"TARN_PLUG_SJY1_SHARED_MEMORY_LOCK_KEY", "5555"};

// Returns the variable's value only when it has 1 to 16 characters, each an ASCII letter, digit or
// underscore; an unset, empty or overlong value, or any other character, gives the default, so
// "ab-1" yields "1111" for the shared memory key.
std::string Setting(const NameSetting& s) {
    const char* v = getenv(s.Env);
    if (!v) return s.Default;
    size_t n = strlen(v);
    if (n == 0 || n > 16) return s.Default;
    for (size_t i = 0; i < n; ++i) {
        char ch = v[i];
        bool ok = (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') ||
                  (ch >= 'a' && ch <= 'z') || ch == '_';
        if (!ok) return s.Default;
    }
    return v;
}

// Loops because write may accept fewer bytes than asked; a zero or negative return ends the loop
// with false.
bool WriteAll(int fd, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t k = write(fd, text.data() + off, text.size() - off);
        if (k <= 0) return false;
        off += static_cast<size_t>(k);
    }
    return true;
}

}  // namespace

// A null parameter is accepted. The strnlen bound catches overlong text without reading past
// kMaxDeviceParam + 1 bytes. Control characters, DEL and both slashes are refused, since the text
// becomes part of a file name.
bool DeviceParamUsable(const char* dev_param) {
    if (!dev_param) return true;
    size_t n = strnlen(dev_param, kMaxDeviceParam + 1);
    if (n > kMaxDeviceParam) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char ch = static_cast<unsigned char>(dev_param[i]);
        if (ch < 0x20 || ch == 0x7F || ch == '/' || ch == '\\') return false;
    }
    return true;
}

// A nonzero device number always names krcrypt.ini; zero names kr<param>.ini, so "x" gives
// "krx.ini". Returns the length, or -1 when snprintf fails or the name would be cut short (n >=
// cap).
int CardConfigName(int dev_num, const char* dev_param, char* out, size_t cap) {
    int n = dev_num != 0 ? snprintf(out, cap, "krcrypt.ini")
                         : snprintf(out, cap, "kr%s.ini", dev_param ? dev_param : "");
    return n < 0 || static_cast<size_t>(n) >= cap ? -1 : n;
}

int WriteCardConfig(int dev_num, const char* dev_param, char* path, size_t cap) {
    if (!DeviceParamUsable(dev_param)) return -1;
    if (CardConfigName(dev_num, dev_param, path, cap) < 0) return -1;
    const char* param = dev_param ? dev_param : "";
    // Counts the semicolon-separated server entries: "a;b" gives 2, and an empty parameter still
    // gives 1.
    int servers = 1;
    if (dev_num == 0)
        for (const char* p = param; *p; ++p) servers += *p == ';';

    std::string text;
    text += "DeviceType   =" + std::to_string(dev_num) + ";\n";
    text += "SharedMemoryKey=" + Setting(kSharedMemoryKey) + ";\n";
    text += "CardLockKey=       " + Setting(kCardLockKey) + ";\n";
    text += "SharedMemorySize=65537;\n";
    text += "MultiThreadSynchronizeKey=" + Setting(kThreadSyncKey) + ";\n";
    text += "SharedMemoryLockKey=" + Setting(kSharedMemoryLockKey) + ";\n";
    text += "SserverNum=" + std::to_string(servers) + ";\n";
    text += std::string("SserverIpAddresses=") + (dev_num != 0 ? "0.0.0.0" : param) + ";\n";
    text += "SemaphoreTimeOut=300;\n";
    text += "SocketTimeOut=1800;\n";
    text += ".##\n";

    // Writes a unique temporary file beside the target and renames it over the target, so the file
    // appears only once complete. Any failure removes the temporary file and returns -1.
    std::string tmp = std::string(path) + ".XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0) return -1;
    bool ok = fchmod(fd, 0644) == 0 && WriteAll(fd, text);
    // Close is always attempted, and its failure counts as a failed write.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

}  // namespace sjy1
