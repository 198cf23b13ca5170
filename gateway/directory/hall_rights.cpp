// The online-business-hall rights list: loaded once at start-up from
// "yytqx.conf" and consulted by the user administration.
#include "gateway/directory/hall_rights.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/core/gatelog.h"
#include "platform/ini.h"

namespace tarn {
namespace {

// A count beyond this is a damaged file, not a rights list: loading it would
// only exhaust memory with empty entries.
constexpr int kMaxHallRights = 65535;

// Copies `value` into dst as "%-<width>s" (space-padded, cut to width).
void PadTo(char* dst, int width, const std::string& value) {
    snprintf(dst, size_t(width) + 1, "%-*.*s", width, width, value.c_str());
}

// The value of a key, or "" when absent.
std::string Value(const IniFile& ini, const std::string& section, const char* key) {
    std::string v;
    return ini.Get(section, key, &v) ? v : std::string();
}

// Compares a fixed-width field of a right with an entry's, both taken as
// space-padded to `width`.
bool FieldEquals(const char* entry, const char* right, int width) {
    char a[17], b[17];
    snprintf(a, sizeof a, "%-*.*s", width, width, entry);
    snprintf(b, sizeof b, "%-*.*s", width, width, right);
    return memcmp(a, b, size_t(width)) == 0;
}

}  // namespace

int LoadHallRights(const char* path, PTRLIST* list) {
    if (!path || !list) return 0;
    IniFile ini;
    if (!ini.Load(path)) return 1;  // no file: no online-hall rights
    int count = atoi(Value(ini, "yytqx", "NUMBER").c_str());
    if (count > kMaxHallRights) {
        GateLog("yytqx.conf: NUMBER=%d, only the first %d entries are loaded\r\n", count,
                kMaxHallRights);
        count = kMaxHallRights;
    }
    for (int i = 1; i <= count; ++i) {
        char section[32];
        snprintf(section, sizeof section, "yytqx_%d", i);
        auto* e = static_cast<HallRightEntry*>(calloc(1, sizeof(HallRightEntry)));
        if (!e || !list->ops->AddHead(list, e)) {
            free(e);
            list->ops->RemoveAll(list, kPtrListFreeItems);
            return 0;
        }
        PadTo(e->ServiceDomain, 16, Value(ini, section, "domain"));
        PadTo(e->ServiceName, 16, Value(ini, section, "name"));
        PadTo(e->ServiceType, 2, Value(ini, section, "type"));
        e->Kind = Value(ini, section, "cs")[0];
        snprintf(e->Description, sizeof e->Description, "%s", Value(ini, section, "desc").c_str());
    }
    return 1;
}

bool IsHallRight(PTRLIST* list, const UserRightRecord& right) {
    if (!list) return false;
    bool found = false;
    PtrListForEach(list, [&](void* item) {
        auto* e = static_cast<const HallRightEntry*>(item);
        if (FieldEquals(e->ServiceDomain, right.ServiceDomain, 16) &&
            FieldEquals(e->ServiceName, right.ServiceName, 16) &&
            FieldEquals(e->ServiceType, right.ServiceType, 2) && e->Kind == right.Level) {
            found = true;
            return false;
        }
        return true;
    });
    return found;
}

}  // namespace tarn
