// The online-business-hall rights list: loaded at start-up and by reloads from
// "yytqx.conf" and consulted by the user administration; the mailbox list.
#include "gateway/directory/hall_rights.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "gateway/core/config.h"
#include "gateway/core/gatelog.h"
#include "platform/ini.h"

namespace tarn {
namespace {

// Guards the entries of every hall-rights list against a reload that replaces
// them while the administration looks one up.
std::mutex g_hall_lock;
// Guards g_mailbox_names and g_mailbox_set together, apart from the hall-rights lock, so a mailbox
// update never waits on a rights walk.
std::mutex g_mailbox_lock;
// Tells "never set" apart from "set to no names": MailboxNamesInForce returns false only until the
// first SetMailboxNames.
bool g_mailbox_set = false;
std::string g_mailbox_names;

// A count beyond this is a damaged file, not a rights list: loading it would
// only exhaust memory with empty entries.
constexpr int kMaxHallRights = 65535;

// Copies `value` into dst as "%-<width>s" (space-padded, cut to width).
void PadTo(char* dst, int width, const std::string& value) {
    // The precision cuts the value to width and the minimum width pads it with spaces, so dst
    // needs width+1 bytes. For example, "abc" at width 2 becomes "ab", and at width 5 becomes "abc
    // ".
    snprintf(dst, size_t(width) + 1, "%-*.*s", width, width, value.c_str());
}

// The value of a key, or "" when absent.
std::string Value(const IniFile& ini, const std::string& section, const char* key) {
    std::string v;
    // A key that Get does not find reads as an empty string, which the callers pad to a field of
    // spaces.
    return ini.Get(section, key, &v) ? v : std::string();
}

// Compares a fixed-width field of a right with an entry's, both taken as
// space-padded to `width`.
bool FieldEquals(const char* entry, const char* right, int width) {
    // 17 bytes hold a width of up to 16 plus the terminator. Padding both sides lets "AB" equal
    // "AB" followed by 14 spaces at width 16.
    char a[17], b[17];
    snprintf(a, sizeof a, "%-*.*s", width, width, entry);
    snprintf(b, sizeof b, "%-*.*s", width, width, right);
    return memcmp(a, b, size_t(width)) == 0;
}

}  // namespace

int LoadHallRights(const char* path, PTRLIST* list) {
    if (!path || !list) return 0;
    IniFile ini;
    // A load failure counts as an absent file: the list is left as it was, not emptied, and the
    // call succeeds.
    if (!ini.Load(path)) return 1;  // no file: no online-hall rights
    // atoi gives 0 for a value that is not a number. A zero or negative count loads nothing.
    int count = atoi(Value(ini, "yytqx", "NUMBER").c_str());
    if (count > kMaxHallRights) {
        GateLog("yytqx.conf: NUMBER=%d, only the first %d entries are loaded\r\n", count,
                kMaxHallRights);
        count = kMaxHallRights;
    }
    for (int i = 1; i <= count; ++i) {
        char section[32];
        snprintf(section, sizeof section, "yytqx_%d", i);
        // calloc zeroes the record, so every byte past each text's terminator is zero;
        // SameHallRights relies on that.
        auto* e = static_cast<HallRightEntry*>(calloc(1, sizeof(HallRightEntry)));
        // AddHead puts each section in front of the previous ones, so "yytqx_1" ends up last. If
        // this fails, every entry loaded so far is freed as well.
        if (!e || !list->ops->AddHead(list, e)) {
            free(e);
            list->ops->RemoveAll(list, kPtrListFreeItems);
            return 0;
        }
        PadTo(e->ServiceDomain, 16, Value(ini, section, "domain"));
        PadTo(e->ServiceName, 16, Value(ini, section, "name"));
        PadTo(e->ServiceType, 2, Value(ini, section, "type"));
        // An empty or absent "cs" gives Kind '\0', which then matches only a Level of '\0'.
        e->Kind = Value(ini, section, "cs")[0];
        // snprintf cuts the description to 255 bytes.
        snprintf(e->Description, sizeof e->Description, "%s", Value(ini, section, "desc").c_str());
    }
    return 1;
}

int LoadHallRightsChecked(const char* path, PTRLIST* list, std::string* why) {
    // The list is emptied before anything can fail, so a refusal, or an absent file (which still
    // returns 1), leaves it empty.
    list->ops->RemoveAll(list, kPtrListFreeItems);
    CheckedIni ini;
    bool missing = false;
    // An absent file returns 1. Any other load failure returns 0 with Load's reason in *why.
    if (!ini.Load(path, why, &missing)) return missing ? 1 : 0;
    int count = 0, number_line = 0;
    // number_line receives the line of NUMBER, which later texts cite when a section is missing.
    if (!CheckedIniInt(ini, "yytqx", "NUMBER", 0, 0, kMaxHallRights, &count, why, &number_line)) return 0;
    struct Field {
        const char* key;
        size_t max;
    };
    // These maxima are the widths PadTo uses below, so a value that passes is never cut.
    static const Field kFields[] = {{"domain", 16}, {"name", 16}, {"type", 2}, {"cs", 1}};
    for (int i = 1; i <= count; ++i) {
        char section[32];
        snprintf(section, sizeof section, "yytqx_%d", i);
        // A section line of 0 means the section is absent.
        const int at = ini.SectionLine(section);
        if (at == 0) {
            *why = ini.Error(number_line, "NUMBER=" + std::to_string(count) + " but [" + section + "] is missing");
            list->ops->RemoveAll(list, kPtrListFreeItems);
            return 0;
        }
        std::string got[4];
        for (int f = 0; f < 4; ++f) {
            // An absent key reports the line of its section.
            int line = at;
            // Empty values are refused, so got[3][0] is always a real character.
            if (!ini.Get(section, kFields[f].key, &got[f], &line) || got[f].empty() ||
                got[f].size() > kFields[f].max) {
                *why = ini.Error(line, std::string("[") + section + "] " + kFields[f].key + " must have 1 to " +
                                           std::to_string(kFields[f].max) + " characters");
                list->ops->RemoveAll(list, kPtrListFreeItems);
                return 0;
            }
        }
        auto* e = static_cast<HallRightEntry*>(calloc(1, sizeof(HallRightEntry)));
        if (!e || !list->ops->AddHead(list, e)) {
            free(e);
            list->ops->RemoveAll(list, kPtrListFreeItems);
            *why = ini.Error(at, "out of memory");
            return 0;
        }
        PadTo(e->ServiceDomain, 16, got[0]);
        PadTo(e->ServiceName, 16, got[1]);
        PadTo(e->ServiceType, 2, got[2]);
        e->Kind = got[3][0];
        std::string desc;
        // "desc" is optional; when it is absent the description stays empty.
        ini.Get(section, "desc", &desc);
        snprintf(e->Description, sizeof e->Description, "%s", desc.c_str());
    }
    return 1;
}

void ReplaceHallRights(PTRLIST* list, PTRLIST* fresh) {
    std::lock_guard<std::mutex> g(g_hall_lock);
    // Only head, tail and count change places; each list keeps its own ops.
    std::swap(list->head, fresh->head);
    std::swap(list->tail, fresh->tail);
    std::swap(list->count, fresh->count);
}

bool SameHallRights(PTRLIST* a, PTRLIST* b) {
    std::lock_guard<std::mutex> g(g_hall_lock);
    // The counts are compared first, so the loop below finishes both lists together.
    if (a->ops->GetCount(a) != b->ops->GetCount(b)) return false;
    POSITION pa = a->ops->GetHeadPosition(a), pb = b->ops->GetHeadPosition(b);
    while (pa && pb) {
        auto* x = static_cast<const HallRightEntry*>(a->ops->GetAt(a, pa));
        auto* y = static_cast<const HallRightEntry*>(b->ops->GetAt(b, pb));
        // The whole record is compared byte for byte, including the zero bytes calloc left past
        // each text.
        if (memcmp(x, y, sizeof *x) != 0) return false;
        a->ops->GetNext(a, &pa);
        b->ops->GetNext(b, &pb);
    }
    return true;
}

int CheckMailboxFile(const std::string& path, std::string* names, std::string* why) {
    // The names are cleared first, so an absent file or a refusal gives no names.
    names->clear();
    CheckedIni ini;
    bool missing = false;
    if (!ini.Load(path, why, &missing)) return missing ? 1 : 0;
    int n = 0, number_line = 0;
    if (!CheckedIniInt(ini, "MailBox", "Number", 0, 0, kMailboxMaxNames, &n, why, &number_line)) return 0;
    for (int i = 1; i <= n; ++i) {
        std::string name;
        // A key that is not found reports the line of Number.
        int line = number_line;
        if (!ini.Get("MailBox", std::to_string(i), &name, &line)) {
            *why = ini.Error(number_line, "Number=" + std::to_string(n) + " but key " + std::to_string(i) +
                                              " is missing");
            return 0;
        }
        if (name.size() > 8) {
            *why = ini.Error(line, "mailbox " + std::to_string(i) + " has more than 8 bytes");
            return 0;
        }
        // Each name is padded to 8 bytes, so n names give 8n bytes; for example, "INBOX" becomes
        // "INBOX" followed by three spaces.
        name.resize(8, ' ');
        *names += name;
    }
    return 1;
}

void SetMailboxNames(const std::string& names) {
    std::lock_guard<std::mutex> g(g_mailbox_lock);
    // The names are copied in under the lock that MailboxNamesInForce takes to copy them out.
    g_mailbox_names = names;
    g_mailbox_set = true;
}

bool MailboxNamesInForce(std::string* names) {
    std::lock_guard<std::mutex> g(g_mailbox_lock);
    if (!g_mailbox_set) return false;
    *names = g_mailbox_names;
    return true;
}

bool IsHallRight(PTRLIST* list, const UserRightRecord& right) {
    if (!list) return false;
    // The lock is held for the whole walk, so ReplaceHallRights waits until the walk ends.
    std::lock_guard<std::mutex> g(g_hall_lock);
    bool found = false;
    PtrListForEach(list, [&](void* item) {
        auto* e = static_cast<const HallRightEntry*>(item);
        // Each field is padded to its width before comparing, and the right's Level is compared
        // with Kind.
        if (FieldEquals(e->ServiceDomain, right.ServiceDomain, 16) &&
            FieldEquals(e->ServiceName, right.ServiceName, 16) &&
            FieldEquals(e->ServiceType, right.ServiceType, 2) && e->Kind == right.Level) {
            found = true;
            // Returning false here, with found already set, makes the first matching entry decide.
            return false;
        }
        return true;
    });
    return found;
}

}  // namespace tarn
