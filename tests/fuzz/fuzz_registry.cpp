// Fuzz target: the registry file (regedit export format): the parser, a key
// opened on the file with every value queried, the gateway's configuration and
// proxy settings read from it, and a string value written into it and read back.
// Input: the file's text, then optionally a NUL byte and the text to write.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "engine/pelt.h"
#include "gateway/core/config.h"
#include "platform/registry.h"
#include "tests/fuzz/fuzz_support.h"

using namespace tarn;

namespace {

constexpr char kNewName[] = "TarnFuzzValue";

using Values = std::map<std::string, std::pair<uint32_t, std::string>>;

std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::Workdir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Workdir();
    const std::string all(reinterpret_cast<const char*>(data), size);
    const size_t nul = all.find('\0');
    const std::string text = all.substr(0, nul);
    std::string value = nul == std::string::npos ? "fuzz" : all.substr(nul + 1);
    value = value.substr(0, value.find('\0'));
    const std::string file = RegistryFilePath();

    bool found = false;
    Values before;
    std::string err;
    const int parsed = ParseRegistryText(text, kRegSubKey, &found, &before, &err);
    if (parsed != kRegOk && parsed != kRegBadFile) abort();

    fuzz::WriteWorkFile("registry.reg", text);
    RegKey key;
    if (key.Open(file, kRegSubKey, false, &err) == kRegOk) {
        for (const auto& [name, v] : before) {
            uint32_t type = 0, need = 0;
            if (key.Query(name.c_str(), &type, nullptr, &need) != kRegOk) abort();
            std::string buf(need + 1, '\0');
            uint32_t cap = need;
            if (key.Query(name.c_str(), &type, buf.data(), &cap) != kRegOk || cap != need) abort();
            uint32_t small = need ? need - 1 : 0;
            if (need && key.Query(name.c_str(), &type, buf.data(), &small) != kRegMoreData) abort();
        }
    }

    TarnConfig cfg;
    ReadConfig(&cfg);
    if (strnlen(cfg.GatePath, sizeof cfg.GatePath) == sizeof cfg.GatePath) abort();
    ProxyConfig proxy;
    ReadProxyConfig(&proxy, PELT_PasswordDecrypt);
    char buf[257];
    for (const char* name : {"GatePath", "LogoffPassword", "UserType", "WGXT0001", "AddressFile"}) {
        unsigned cap = 9;
        ReadRegString(name, buf, &cap);
        cap = sizeof buf;
        if (ReadRegString(name, buf, &cap) && strnlen(buf, sizeof buf) == sizeof buf) abort();
    }
    int number;
    ReadRegDword("LoginTimeout", &number);

    // A written string is read back as written and keeps every other value, as
    // long as the file was well formed to begin with.
    fuzz::WriteWorkFile("registry.reg", text);
    bool clash = false;
    for (const auto& [name, v] : before) clash = clash || Upper(name) == Upper(kNewName);
    if (parsed == kRegOk && !clash && value.size() <= 256) {
        WriteRegString(kNewName, value.c_str());
        std::string after_text;
        FILE* f = fopen(file.c_str(), "rb");
        if (f) {
            char chunk[4096];
            size_t got;
            while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) after_text.append(chunk, got);
            fclose(f);
        }
        Values after;
        bool found_after = false;
        if (ParseRegistryText(after_text, kRegSubKey, &found_after, &after, &err) != kRegOk) abort();
        auto it = after.find(kNewName);
        if (it == after.end() || it->second.second != value + '\0') abort();
        after.erase(it);
        if (after != before) abort();
    }
    fuzz::RemoveWorkPath("registry.reg");
    return 0;
}
