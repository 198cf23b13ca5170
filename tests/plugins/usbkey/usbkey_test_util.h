// Test helpers for the USB-key plug-ins: a plug-in loaded as the gateway loads it (dlopen,
// calls by name), the builds under test, and the exchange trace of the virtual key.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "plugins/common/cdip.h"
#include "sim/usbkey/vkey_card.h"

namespace usbkey_test {

// The 23 exports of one plug-in.
struct Plugin {
    void* lib = nullptr;
    CDIP_C_Init_Fn Init;
    CDIP_C_End_Fn End;
    CDIP_C_GetStatus_Fn GetStatus;
    CDIP_C_GetDeviceInfo_Fn GetDeviceInfo;
    CDIP_C_GetAbility_Fn GetAbility;
    CDIP_C_GenRandom_Fn GenRandom;
    CDIP_C_EncData_Fn EncData;
    CDIP_C_DecData_Fn DecData;
    CDIP_C_GenRSAKeyPair_Fn GenRSAKeyPair;
    CDIP_C_GetPubKey_Fn GetPubKey;
    CDIP_C_BackupRSAKeyPair_Fn Backup;
    CDIP_C_ReStoreRSAKeyPair_Fn Restore;
    CDIP_C_RSAPubkeyRaw_Fn PubRaw;
    CDIP_C_RSAPriKeyRaw_Fn PriRaw;
    CDIP_C_GetLastErr_Fn GetLastErr;
    CDIP_C_ManagerLogin_Fn ManagerLogin;
    CDIP_C_CheckSUState_Fn CheckSUState;
    CDIP_M_IsExist_Fn IsExist;
    CDIP_M_Format_Fn Format;
    CDIP_M_Init_Fn MInit;
    CDIP_M_ChangePass_Fn ChangePass;
    CDIP_M_Write_Fn Write;
    CDIP_M_Read_Fn Read;

    // Loads the library and resolves every export; false (with *err) when one is missing.
    bool Load(const std::string& path, std::string* err) {
        lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            *err = dlerror();
            return false;
        }
        bool ok = true;
        auto get = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            if (!fn) {
                ok = false;
                *err += std::string(name) + " missing; ";
            }
        };
        get(Init, "CDIP_C_Init");
        get(End, "CDIP_C_End");
        get(GetStatus, "CDIP_C_GetStatus");
        get(GetDeviceInfo, "CDIP_C_GetDeviceInfo");
        get(GetAbility, "CDIP_C_GetAbility");
        get(GenRandom, "CDIP_C_GenRandom");
        get(EncData, "CDIP_C_EncData");
        get(DecData, "CDIP_C_DecData");
        get(GenRSAKeyPair, "CDIP_C_GenRSAKeyPair");
        get(GetPubKey, "CDIP_C_GetPubKey");
        get(Backup, "CDIP_C_BackupRSAKeyPair");
        get(Restore, "CDIP_C_ReStoreRSAKeyPair");
        get(PubRaw, "CDIP_C_RSAPubkeyRaw");
        get(PriRaw, "CDIP_C_RSAPriKeyRaw");
        get(GetLastErr, "CDIP_C_GetLastErr");
        get(ManagerLogin, "CDIP_C_ManagerLogin");
        get(CheckSUState, "CDIP_C_CheckSUState");
        get(IsExist, "CDIP_M_IsExist");
        get(Format, "CDIP_M_Format");
        get(MInit, "CDIP_M_Init");
        get(ChangePass, "CDIP_M_ChangePass");
        get(Write, "CDIP_M_Write");
        get(Read, "CDIP_M_Read");
        return ok;
    }
    void Unload() {
        if (lib) dlclose(lib);
        lib = nullptr;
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
