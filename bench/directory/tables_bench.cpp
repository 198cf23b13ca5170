// Directory tables: load and save of a 100,000-user table (records per second),
// and an operator's rights check over 1,000 rights per user through the cursor
// lookups, with the user first, in the middle and last in the rights list.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "gateway/client/rights.h"
#include "gateway/directory/file_rights.h"
#include "gateway/directory/tables.h"
#include "gateway/core/gatelog.h"
#include "platform/fileio.h"

namespace tarn {
namespace {

// A gate path in a temporary folder, removed when the run ends.
struct GateDir {
    std::string path;
    GateDir() {
        char tmpl[] = "/tmp/tarn-bench-XXXXXX";
        path = std::string(mkdtemp(tmpl)) + "/";
        MakeDirs(path + "Data");
        SetGateLogConsole(false);
    }
    ~GateDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};
GateDir& Gate() {
    static GateDir g;
    return g;
}

void FillUsers(UserDirectory* d, int n) {
    for (unsigned i = 0; i < unsigned(n); ++i) {
        auto* u = static_cast<UserRecord*>(calloc(1, sizeof(UserRecord)));
        snprintf(u->Name, sizeof u->Name, "%-40s", ("Operator " + std::to_string(i)).c_str());
        snprintf(u->GroupCode, sizeof u->GroupCode, "G%07u", i % 100);
        snprintf(u->UserCode, sizeof u->UserCode, "U%07u", i % 10000000u);
        snprintf(u->Reference, sizeof u->Reference, "%010u", i % 1000000000u);
        snprintf(u->PasswordDigest, sizeof u->PasswordDigest, "%032x", i);
        u->Mark = '0';
        AddUser(d, u);
    }
}

void BM_SaveUsers(benchmark::State& st) {
    const int n = int(st.range(0));
    UserDirectory* d = NewUserDirectory(Gate().path.c_str());
    TableKey key;
    MakeTableKey("pin123", &key);
    FillUsers(d, n);
    for (auto _ : st)
        if (SaveTable(d, kUserTable, key) != n) st.SkipWithError("save failed");
    st.SetItemsProcessed(st.iterations() * n);
    st.SetBytesProcessed(st.iterations() * n * USER_TABLE_LEN);
    FreeUserDirectory(d);
}

void BM_LoadUsers(benchmark::State& st) {
    const int n = int(st.range(0));
    UserDirectory* d = NewUserDirectory(Gate().path.c_str());
    TableKey key;
    MakeTableKey("pin123", &key);
    FillUsers(d, n);
    SaveTable(d, kUserTable, key);
    for (auto _ : st)
        if (LoadTable(d, kUserTable, key) != n) st.SkipWithError("load failed");
    st.SetItemsProcessed(st.iterations() * n);
    st.SetBytesProcessed(st.iterations() * n * USER_TABLE_LEN);
    FreeUserDirectory(d);
}

constexpr int kUsers = 100, kRightsPerUser = 1000;

// 100 users with 1,000 rights each; the granting right is the last of the user's
// rights in list order, so a check walks all 1,000. range(0) picks the user's
// place in the list: 0 first, 1 middle, 2 last.
void BM_RightsCheck(benchmark::State& st) {
    static UserDirectory* d = [] {
        UserDirectory* dd = NewUserDirectory(Gate().path.c_str());
        for (unsigned u = kUsers; u-- > 0;) {
            for (unsigned j = kRightsPerUser; j-- > 0;) {  // added at the head: j = 0 ends up first
                auto* r = static_cast<UserRightRecord*>(calloc(1, sizeof(UserRightRecord)));
                snprintf(r->GroupCode, sizeof r->GroupCode, "G0000001");
                snprintf(r->UserCode, sizeof r->UserCode, "U%07u", u % 10000000u);
                snprintf(r->ServiceDomain, sizeof r->ServiceDomain, "%-16s", "BUSINESS");
                snprintf(r->ServiceName, sizeof r->ServiceName, "SVC%013u",
                         j == kRightsPerUser - 1 ? 0u : j + 1);
                snprintf(r->ServiceType, sizeof r->ServiceType, "01");
                snprintf(r->Option, sizeof r->Option, "001");
                r->Level = 'A';
                AddRecord(dd, kUserRightTable, r);
            }
        }
        return dd;
    }();
    const int place[] = {0, kUsers / 2, kUsers - 1};
    char user[9];
    snprintf(user, sizeof user, "u%07u",
             unsigned(place[st.range(0)]) % 10000000u);  // case-blind code match
    // The gateway's own check, as a session of that operator runs it.
    Session s;
    s.Kind = kOperator;
    s.Tables = d;
    snprintf(s.UserName, sizeof s.UserName, "%s", user);
    ReqHead req{};
    snprintf(req.ServiceDomain, sizeof req.ServiceDomain, "%-16s", "BUSINESS");
    snprintf(req.ServiceName, sizeof req.ServiceName, "SVC%013d", 0);
    snprintf(req.ServiceType, sizeof req.ServiceType, "01");
    char why[kRightTextLen];
    for (auto _ : st) {
        int ok = OperatorBusinessCheck(&s, req, why);
        if (!ok) st.SkipWithError("right not granted");
        benchmark::DoNotOptimize(ok);
    }
    st.SetItemsProcessed(st.iterations() * kRightsPerUser);  // rights examined per second
    st.SetLabel(st.range(0) == 0   ? "user first"
                : st.range(0) == 1 ? "user in the middle"
                                   : "user last");
}

BENCHMARK(BM_SaveUsers)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadUsers)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RightsCheck)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarn

BENCHMARK_MAIN();
