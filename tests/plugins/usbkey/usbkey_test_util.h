// Test helpers for the USB-key plug-ins: a plug-in loaded as the gateway loads it (the
// device-library loader, calls by name), the builds under test, and the exchange trace of
// the virtual key.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "plugins/common/cdip_loader.h"
#include "sim/usbkey/vkey_card.h"

namespace usbkey_test {

// One plug-in, loaded by the device-library loader; its 23 exports are the members this
// takes from the library while it is loaded.
struct Plugin : CdipFunctions {
    CdipLibrary lib;

    // Loads the library and resolves every export; false (with *err) when one is missing.
    bool Load(const std::string& path, std::string* err) {
        if (!lib.Open(path, err)) return false;
        static_cast<CdipFunctions&>(*this) = lib.Fn();
        return true;
    }
    void Unload() {
        lib.Close();
        static_cast<CdipFunctions&>(*this) = CdipFunctions{};
    }
};

// One plug-in build under test.
struct Build {
    const char* Name;    // ndkey, qkey, storkey
    const char* Path;    // the plug-in library
    const char* Driver;  // its driver library's file name
    vkey::Kind Kind;
};

inline std::string Hex(const unsigned char* p, size_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}
inline std::string Hex(const std::vector<uint8_t>& v) {
    return Hex(v.data(), v.size());
}

// One exchange of the virtual key's trace: command and response in hex, status word.
struct Exchange {
    std::string Cmd, Resp;
    unsigned Sw = 0;
};
inline std::vector<Exchange> ReadTrace(const std::string& path) {
    std::vector<Exchange> out;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("> ", 0) == 0) {
            out.push_back({line.substr(2), "", 0});
        } else if (line.rfind("< ", 0) == 0 && !out.empty()) {
            size_t sp = line.rfind(' ');
            out.back().Resp = line.substr(2, sp - 2);
            out.back().Sw = unsigned(strtoul(line.c_str() + sp + 1, nullptr, 16));
        }
    }
    return out;
}

}  // namespace usbkey_test
