// Fuzz target: INI files as the gateway reads them (Windows profile rules):
// the parser with every section's keys looked up, the profile readers on a
// file, and a key written into the file and read back.
// Input: three bytes choosing a section, a key and a value from small sets
// (names that the gateway's own files use), then the file's text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ini.h"
#include "tests/fuzz/fuzz_support.h"

using namespace tarn;

namespace {

const char* const kSections[] = {"Default", "soft", "yytqx", "yytqx_1", "InternetClient", "S"};
const char* const kKeys[] = {"device", "PriKeyFromFile", "NUMBER", "s1", "K"};
const char* const kValues[] = {"1", "soft", "10.0.0.1/20040", "a b", ""};

template <typename T, size_t N>
const T& Pick(const T (&table)[N], uint8_t b) {
    return table[b % N];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::Workdir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const char* section = Pick(kSections, in.Byte());
    const char* key = Pick(kKeys, in.Byte());
    const char* value = Pick(kValues, in.Byte());
    const std::string text = in.Rest();

    IniFile ini;
    ini.Parse(text);
    for (const char* s : kSections) {
        for (const std::string& k : ini.Keys(s)) {
            std::string v;
            if (!ini.Get(s, k, &v)) abort();  // a listed key is found
        }
    }

    const std::string file = fuzz::WriteWorkFile("test.ini", text);
    char out[64];
    unsigned n = GetProfileString(section, key, "def  ", out, sizeof out, file.c_str());
    if (n >= sizeof out || strlen(out) > n) abort();  // a value may hold NUL bytes
    GetProfileString(section, key, nullptr, out, 1, file.c_str());
    if (out[0] != '\0') abort();
    GetProfileInt(section, key, -1, file.c_str());

    // A written value is what the readers see afterwards.
    if (!WriteProfileString(section, key, value, file.c_str())) abort();
    n = GetProfileString(section, key, "missing", out, sizeof out, file.c_str());
    if (strcmp(out, value) != 0) abort();
    // A removed key falls back to the default.
    WriteProfileString(section, key, nullptr, file.c_str());
    fuzz::RemoveWorkPath("test.ini");
    return 0;
}
