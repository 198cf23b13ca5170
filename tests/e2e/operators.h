// End-to-end test support: the demo operators OP000001 and OP000002 (password
// op123456 unless given) with a right for every service, written into an
// installation's table files before its gateway starts.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "gateway/directory/tables.h"
#include "sdk/tarn_client.h"
#include "tests/support/procs.h"

namespace tarn::e2e {

// The password of each operator comes from `passwords` (code -> password) when it
// names the operator, else it is op123456.
inline void WriteEveryRightOperators(const Installation& inst,
                                     const std::map<std::string, std::string>& passwords = {}) {
    std::string pin = inst.Env("GATE_PIN");
    pin.resize(8, ' ');
    UserDirectory* dir = NewUserDirectory(inst.Env("GATE_PATH").c_str());
    ASSERT_NE(dir, nullptr);
    for (const char* code : {"OP000001", "OP000002"}) {
        auto* u = static_cast<UserRecord*>(calloc(1, sizeof(UserRecord)));
        snprintf(u->Name, sizeof u->Name, "%-40s", "Demo operator");
        snprintf(u->GroupCode, sizeof u->GroupCode, "GRP00001");
        snprintf(u->UserCode, sizeof u->UserCode, "%s", code);
        snprintf(u->Reference, sizeof u->Reference, "%-10s", "");
        const auto given = passwords.find(code);
        const std::string password = given == passwords.end() ? "op123456" : given->second;
        snprintf(u->PasswordDigest, sizeof u->PasswordDigest, "%s",
                 sdk::PasswordDigest(password).c_str());
        for (char* f : {u->Extra1, u->Extra2, u->Extra3}) snprintf(f, 9, "%-8s", "");
        u->Mark = ' ';
        ASSERT_GT(AddRecord(dir, kUserTable, u), 0);
        auto* r = static_cast<UserRightRecord*>(calloc(1, sizeof(UserRightRecord)));
        snprintf(r->GroupCode, sizeof r->GroupCode, "GRP00001");
        snprintf(r->UserCode, sizeof r->UserCode, "%s", code);
        snprintf(r->ServiceDomain, sizeof r->ServiceDomain, "*ALL            ");
        snprintf(r->ServiceName, sizeof r->ServiceName, "****************");
        snprintf(r->ServiceType, sizeof r->ServiceType, "**");
        snprintf(r->Option, sizeof r->Option, "001");
        r->Level = '1';
        ASSERT_GT(AddRecord(dir, kUserRightTable, r), 0);
    }
    TableKey key;
    MakeTableKey(pin.c_str(), &key);
    ASSERT_EQ(SaveTable(dir, kUserTable, key), 2);
    ASSERT_EQ(SaveTable(dir, kUserRightTable, key), 2);
    FreeUserDirectory(dir);
}

}  // namespace tarn::e2e
