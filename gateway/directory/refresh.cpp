// Refresh of the six table files from the server's copy of the directory: the
// version check against "Data/UserInfo_Version.dat", the download, the sorting
// into table records and the saves; plus the hooks the maintenance exchange calls.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "gateway/core/gatelog.h"
#include "gateway/core/metrics.h"
#include "gateway/core/util.h"
#include "gateway/directory/sync.h"
#include "gateway/serverlink/logon.h"
#include "gateway/serverlink/ssl_setup.h"
#include "platform/fileio.h"

namespace tarn {
namespace {

void Copy(char* dst, size_t cap, const char* src) { snprintf(dst, cap, "%s", src); }
#define COPY(dst, src) Copy(dst, sizeof(dst), src)

// What the hooks work with, set at start-up.
struct DirSyncState {
    UserDirectory* Tables = nullptr;
    const char* Pin = nullptr;
    std::mutex* PinLock = nullptr;
};
DirSyncState g_state;

// Makes the table record of one downloaded record, or returns nullptr with
// *table set to -1 for a kind the tables do not hold (or when memory ran out,
// *table then being the table's id).
void* MakeTableRecord(const ServerUserRecord& s, int* table) {
    *table = -1;
    if (strcmp(s.RecordKind, kKindGroup) == 0) {
        *table = kGroupTable;
        auto* g = static_cast<GroupRecord*>(calloc(1, sizeof(GroupRecord)));
        if (!g) return nullptr;
        COPY(g->Name, s.Name);
        COPY(g->Remark, s.Remark);
        COPY(g->GroupCode, s.GroupCode);
        COPY(g->Reference, s.Reference);
        COPY(g->PasswordDigest, s.PasswordDigest);
        COPY(g->Extra1, s.Extra1);
        COPY(g->Extra2, s.Extra2);
        COPY(g->Extra3, s.Extra3);
        g->Mark = s.Mark;
        return g;
    }
    if (strcmp(s.RecordKind, kKindGroupRight) == 0) {
        *table = kGroupRightTable;
        auto* r = static_cast<GroupRightRecord*>(calloc(1, sizeof(GroupRightRecord)));
        if (!r) return nullptr;
        COPY(r->GroupCode, s.GroupCode);
        COPY(r->ServiceDomain, s.ServiceDomain);
        COPY(r->ServiceName, s.ServiceName);
        COPY(r->ServiceType, s.ServiceType);
        r->Level = s.Level;
        return r;
    }
    if (strcmp(s.RecordKind, kKindGroupFileRight) == 0 || strcmp(s.RecordKind, kKindUserFileRight) == 0) {
        const bool group = strcmp(s.RecordKind, kKindGroupFileRight) == 0;
        *table = group ? kGroupFileRightTable : kUserFileRightTable;
        auto* f = static_cast<FileRightRecord*>(calloc(1, sizeof(FileRightRecord)));
        if (!f) return nullptr;
        COPY(f->OwnerCode, group ? s.GroupCode : s.UserCode);
        COPY(f->Folder, s.Folder);
        COPY(f->FileMask, s.FileMask);
        COPY(f->OpFlags, s.OpFlags);
        return f;
    }
    if (strcmp(s.RecordKind, kKindUser) == 0) {
        *table = kUserTable;
        auto* u = static_cast<UserRecord*>(calloc(1, sizeof(UserRecord)));
        if (!u) return nullptr;
        COPY(u->Name, s.Name);
        COPY(u->GroupCode, s.GroupCode);
        COPY(u->UserCode, s.UserCode);
        COPY(u->Reference, s.Reference);
        COPY(u->PasswordDigest, s.PasswordDigest);
        COPY(u->Extra1, s.Extra1);
        COPY(u->Extra2, s.Extra2);
        COPY(u->Extra3, s.Extra3);
        u->Mark = s.Mark;
        return u;
    }
    if (strcmp(s.RecordKind, kKindUserRight) == 0) {
        *table = kUserRightTable;
        auto* r = static_cast<UserRightRecord*>(calloc(1, sizeof(UserRightRecord)));
        if (!r) return nullptr;
        COPY(r->GroupCode, s.GroupCode);
        COPY(r->UserCode, s.UserCode);
        COPY(r->ServiceDomain, s.ServiceDomain);
        COPY(r->ServiceName, s.ServiceName);
        COPY(r->ServiceType, s.ServiceType);
        COPY(r->Option, s.Option);
        r->Level = s.Level;
        return r;
    }
    return nullptr;
}

// Users and groups carry password digests: wipe them on release.
void FreeTableRecord(void* rec, int table) {
    if (table == kUserTable) OPENSSL_cleanse(rec, sizeof(UserRecord));
    if (table == kGroupTable) OPENSSL_cleanse(rec, sizeof(GroupRecord));
    free(rec);
}

// The code without its trailing spaces and with control bytes shown as '?', for
// log lines.
std::string CodeText(const char* code) {
    std::string t(code, strnlen(code, CODE_LEN));
    while (!t.empty() && t.back() == ' ') t.pop_back();
    for (char& c : t)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return t;
}

// A downloaded user or group must carry a digest of 32 hexadecimal characters,
// since a blank one would let anyone in under its code. One that does not
// keeps the digest the live tables hold for its code, when they hold a valid
// one: nothing that worked before stops working, and no bad digest is written.
// Otherwise the record is left out. Returns false when it is left out; each
// case leaves one gate-log line.
bool KeepValidDigest(void* rec, int table, UserDirectory* live) {
    if (table != kUserTable && table != kGroupTable) return true;
    const bool user = table == kUserTable;
    char* digest = user ? static_cast<UserRecord*>(rec)->PasswordDigest
                        : static_cast<GroupRecord*>(rec)->PasswordDigest;
    if (IsPasswordDigest(digest)) return true;
    const char* code = user ? static_cast<UserRecord*>(rec)->UserCode
                            : static_cast<GroupRecord*>(rec)->GroupCode;
    const char* what = user ? "user" : "group";
    bool kept = false;
    if (user) {
        UserRecord stored;
        kept = FindUser(live, code, &stored) && IsPasswordDigest(stored.PasswordDigest);
        if (kept) memcpy(digest, stored.PasswordDigest, sizeof stored.PasswordDigest);
        OPENSSL_cleanse(&stored, sizeof stored);
    } else {
        GroupRecord stored;
        kept = FindGroup(live, code, &stored) && IsPasswordDigest(stored.PasswordDigest);
        if (kept) memcpy(digest, stored.PasswordDigest, sizeof stored.PasswordDigest);
        OPENSSL_cleanse(&stored, sizeof stored);
    }
    GateLog("directory download: %s %s has no valid password digest; %s\r\n", what,
            CodeText(code).c_str(),
            kept ? "the digest held so far is kept" : "the record is left out");
    return kept;
}

void FreeLists(PTRLIST* lists[kTableCount]) {
    for (int t = 0; t < kTableCount; ++t) {
        if (lists[t]) DeletePtrList(lists[t], kPtrListFreeItems);
        lists[t] = nullptr;
    }
}

// Saves the six new lists in the load order under the key of the PIN in force.
// Returns 1, or 0 with the failing file's name in text (files saved before it
// stay written; the version file is left alone, so the next refresh downloads
// again).
int SaveNewTables(UserDirectory* dir, PTRLIST* lists[kTableCount], const char* pin, std::mutex* pin_lock,
                  char* text) {
    std::unique_lock<std::mutex> hold;
    if (pin_lock) hold = std::unique_lock<std::mutex>(*pin_lock);
    TableKey key;
    MakeTableKey(pin, &key);
    int ok = 1;
    for (TableId t : kTableLoadOrder) {
        const int count = lists[t]->ops->GetCount(lists[t]);
        const int rc = SaveTableList(dir, t, lists[t], key);
        // An empty list of a rights table reports -1 although its empty file
        // was written; only a missing or non-empty file is a failure then.
        const std::string path = TablePath(dir, t);
        const bool saved = count > 0 ? rc == count : (FileExists(path.c_str()) && FileSize(path.c_str()) == 0);
        if (!saved) {
            snprintf(text, kSyncTextLen, "保存权限表文件%s失败!", path.substr(path.find_last_of('/') + 1).c_str());
            ok = 0;
            break;
        }
    }
    OPENSSL_cleanse(&key, sizeof key);
    return ok;
}

// The version of the directory in force for the metrics: the version file's,
// which the tables on disk were written for.
void NoteVersionInForce(const std::string& version_file) {
    std::string stored;
    int64_t v = 0;
    if (ReadWholeFile(version_file.c_str(), &stored) == 0 && stored.size() >= size_t(kInfoVersionLen) &&
        VersionNumber(stored.data(), kInfoVersionLen, &v))
        Metrics().directory_version.Set(v);
}

}  // namespace

std::string VersionFilePath(const char* gate_path) {
    std::string p = gate_path ? gate_path : "";
    if (!p.empty() && p.back() != '/') p += '/';
    return p + "Data/UserInfo_Version.dat";
}

bool DirectoryOutOfDate(const char* info_version, const char* version_file) {
    char v[kInfoVersionLen];
    memset(v, ' ', sizeof v);
    memcpy(v, info_version, strnlen(info_version, sizeof v));
    if (memcmp(v, "00000000000000000000", kInfoVersionLen) == 0) return false;
    std::string stored;
    if (ReadWholeFile(version_file, &stored) != 0 || stored.size() < size_t(kInfoVersionLen)) return true;
    return memcmp(stored.data(), v, kInfoVersionLen) != 0;
}

int SortServerRecords(PTRLIST* records, PTRLIST* lists[kTableCount], UserDirectory* live) {
    int ok = 1;
    PtrListForEach(records, [&](void* item) {
        int table;
        void* rec = MakeTableRecord(*static_cast<const ServerUserRecord*>(item), &table);
        if (table < 0) return true;  // a kind the tables do not hold
        if (rec && !KeepValidDigest(rec, table, live)) {
            FreeTableRecord(rec, table);
            return true;
        }
        if (!rec || !lists[table]->ops->AddHead(lists[table], rec)) {
            free(rec);
            ok = 0;
            return false;
        }
        return true;
    });
    return ok;
}

int RefreshDirectory(ServerLink* link, const char* gate_code, UserDirectory* dir, const char* pin,
                     std::mutex* pin_lock, char* text) {
    text[0] = '\0';
    if (!dir) {
        snprintf(text, kSyncTextLen, "更新服务器权限配置文件失败!");
        return kRefreshNoVersion;
    }
    const std::string version_file = VersionFilePath(dir->GatePath.c_str());
    // Whatever the refresh comes to, the version in force is known afterwards.
    struct VersionNote {
        const std::string& file;
        ~VersionNote() { NoteVersionInForce(file); }
    } note{version_file};
    VersionRecord ver;
    char why[kSyncTextLen] = "";
    if (DoQueryUserInfoVersionFromSvr(link, gate_code, &ver, why) < 1) {
        GateLog("%s\r\n", why);
        snprintf(text, kSyncTextLen, "更新服务器权限配置文件失败!");
        return kRefreshNoVersion;
    }
    if (!DirectoryOutOfDate(ver.InfoVersion, version_file.c_str())) return kRefreshUpToDate;

    PTRLIST* copy = NewPtrList();
    if (!copy) {
        snprintf(text, kSyncTextLen, "更新服务器权限配置文件失败!");
        return kRefreshNoVersion;
    }
    if (DoQueryUserInfoFromSvr(link, gate_code, copy, text) < 0) {
        DeletePtrList(copy, kPtrListFreeItems);
        return kRefreshFailed;
    }
    PTRLIST* lists[kTableCount] = {};
    bool made = true;
    for (int t = 0; t < kTableCount; ++t) made = (lists[t] = NewTableList(TableId(t))) != nullptr && made;
    made = made && SortServerRecords(copy, lists, dir);
    DeletePtrList(copy, kPtrListFreeItems);
    if (!made) {
        FreeLists(lists);
        snprintf(text, kSyncTextLen, "更新服务器权限配置文件失败!");
        return kRefreshNoVersion;
    }
    const int saved = SaveNewTables(dir, lists, pin, pin_lock, text);
    FreeLists(lists);
    if (!saved) return kRefreshFailed;
    Metrics().directory_refresh_time.Set(int64_t(time(nullptr)));
    // Written only after every table, so that a failure above downloads again.
    if (WriteFileAtomic(version_file, std::string(ver.InfoVersion, kInfoVersionLen), 0644) != 0)
        GateLog("Can not open file:%s\r\n", version_file.c_str());
    return kRefreshWritten;
}

// ---- Hooks ----

void SetDirSyncState(UserDirectory* dir, const char* pin, std::mutex* pin_lock) {
    g_state.Tables = dir;
    g_state.Pin = pin;
    g_state.PinLock = pin_lock;
}

int DirectoryRefreshHookFn(ServerLink* link, char* msg) {
    char text[kSyncTextLen];
    int rc = RefreshDirectory(link, link->GateCode, g_state.Tables, g_state.Pin, g_state.PinLock, text);
    if (rc == kRefreshWritten || rc == kRefreshUpToDate) return rc;
    if (rc == kRefreshNoVersion) return -1;
    // The download or a save failed: nothing changed that the running gateway
    // reads, so the exchange goes on and the reason stays in its message.
    GateLog("更新操作员及权限列表失败:%s\r\n", text);
    snprintf(msg, 256, "%s", text);
    return 0;
}

int DeviceReportHookFn(ServerLink* link, char* msg, int* code) {
    DeviceInfoEx info;
    static_assert(sizeof info <= kDeviceSerialLen, "the device information fits its start-up buffer");
    memcpy(&info, DeviceSerial(), sizeof info);
    DeviceInfoRecord rec;
    BuildDeviceInfoRecord(&rec, link->GateCode, DeviceName(), info);
    DeviceInfoReply reply;
    char text[kSyncTextLen];
    if (DoTransDeviceInfo(link, rec, &reply, text) < 1) {
        GateLog("%s\r\n", text);
        snprintf(msg, 256, "%s", text);
        return -1;
    }
    if (strcmp(reply.ResultCode, "0000") == 0) return 0;
    *code = atoi(reply.ResultCode);
    return 1;
}

void InstallDirSyncHooks() { SetMaintenanceHooks(DeviceReportHookFn, DirectoryRefreshHookFn); }

}  // namespace tarn
