// The card runtime's configuration file of the SJY2 plug-in.
#include "plugins/sjy2/sjy2_config.h"

#include <stdlib.h>
#include <string.h>

#include "platform/fileio.h"
#include "platform/paths.h"

namespace sjy2 {
namespace {

// A fixed key of the runtime's shared resources, overridable from the environment.
std::string KeySetting(const char* env, const char* fallback) {
    // Only 1 to 9 decimal digits are taken from the environment. An empty value, a sign or a tenth
    // digit falls back to the default.
    const char* v = getenv(env);
    if (!v) return fallback;
    size_t n = strlen(v);
    if (n < 1 || n > 9 || strspn(v, "0123456789") != n) return fallback;
    return v;
}

// These are plain ASCII ranges, so '/', space and '=' are rejected.
bool AddressListChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == ';' || c == ':' || c == '-' || c == '_';
}

// The device parameter text as it may enter the file name and the address line.
bool UsableParam(const char* text) {
    // strnlen stops after kMaxDeviceParam + 1 bytes, so a text that is too long is refused without
    // scanning all of it.
    size_t n = strnlen(text, kMaxDeviceParam + 1);
    if (n > static_cast<size_t>(kMaxDeviceParam)) return false;
    for (size_t i = 0; i < n; ++i)
        if (!AddressListChar(text[i])) return false;
    return true;
}

std::string SystemDir() {
    // A nonempty TARN_SYSTEM_DIR takes precedence over the folder under tarn::TarnRoot().
    const char* s = getenv("TARN_SYSTEM_DIR");
    if (s && *s) return s;
    return tarn::TarnRoot() + "/Windows/System32";
}

}  // namespace

std::string ConfigText(int dev_num, const char* dev_param) {
    const std::string param = dev_param ? dev_param : "";
    int servers = 1;
    if (dev_num == 0)
        for (char c : param) servers += c == ';';
    struct Line {
        const char* key;
        std::string value;
    } const lines[] = {
        {"DeviceCount", std::to_string(dev_num)},
        {"SserverNum", std::to_string(servers)},
        {"SserverIpAddresses", dev_num != 0 ? std::string("0.0.0.0") : param},
        {"WaitIdleTimeOut", "300"},
        {"SharedMemoryKey", KeySetting("TARN_SJY2_SHARED_MEMORY_KEY", "1111")},
        {"CardLockKey", KeySetting("TARN_SJY2_CARD_LOCK_KEY", "2222")},
        {"SharedMemorySize", "65537"},
        {"MultiThreadSynchronizeKey", KeySetting("TARN_SJY2_THREAD_SYNC_KEY", "4444")},
        {"SharedMemoryLockKey", KeySetting("TARN_SJY2_SHARED_MEMORY_LOCK_KEY", "5555")},
        {"SemaphoreTimeOut", "300"},
        {"SocketTimeOut", "60"},
    };
    std::string text;
    // Each setting becomes a line such as "DeviceCount = 0;".
    for (const Line& l : lines) text += std::string(l.key) + " = " + l.value + ";\n";
    return text + ".##\n";
}

ConfigResult PrepareConfig(const Build& build, int dev_num, const char* dev_param,
                           std::string* path) {
    // The later build skips both the parameter check and the write.
    if (!build.First) {
        *path = SystemDir() + "/" + kConfigName;
        return kConfigOk;
    }
    const char* param = dev_param ? dev_param : "";
    // Only device 0 puts the text into the file name and the address line, so only then is it
    // checked.
    if (dev_num == 0 && !UsableParam(param)) return kConfigBadParam;
    std::string name = dev_num != 0 ? std::string(kConfigName) : "vm" + std::string(param) + ".ini";
    if (tarn::WriteFileAtomic(name, ConfigText(dev_num, param), 0644) != 0)
        return kConfigWriteFailed;
    *path = name;
    return kConfigOk;
}

}  // namespace sjy2
