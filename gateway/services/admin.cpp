// Administration of the local user directory: users, groups, their service rights
// and file rights, by group leaders and the gateway manager. Every change is
// reported to the central server first and applied locally only when it is taken.
#include "gateway/services/admin.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "gateway/channels/http_relay.h"
#include "gateway/client/client_io.h"
#include "gateway/client/dispatch.h"
#include "gateway/core/gatelog.h"
#include "gateway/core/util.h"
#include "gateway/directory/file_rights.h"
#include "gateway/directory/hall_rights.h"
#include "gateway/directory/sync.h"
#include "gateway/directory/tables.h"
#include "gateway/proto/admin_types.h"
#include "gateway/proto/fields.h"
#include "gateway/serverlink/logon.h"
#include "platform/gbk.h"
#include "platform/ini.h"

namespace tarn {
namespace {

// Administration operations run one at a time under the directory's
// administration lock, so that the checks, the server report and the change of
// one operation see no other administrator's change in between. It is not a
// table lock: table locks are taken only for the scans and changes themselves,
// never across the server round trip. A reload of the tables takes the same
// lock, so no reload happens inside an operation and its cursor walks need no
// reload lock of their own. Still, a change made after the server round trip
// finds its record again by content under the table's lock (UpdateWhere,
// RemoveWhere), never through a pointer kept from before the round trip.

const char kAllTypes[] = "**";
const char kAllCodes[] = "********";

// Wipes a local copy of a record that holds a password digest when it goes
// out of scope.
class Wipe {
  public:
    Wipe(void* p, size_t n) : p_(p), n_(n) {}
    ~Wipe() { OPENSSL_cleanse(p_, n_); }
    Wipe(const Wipe&) = delete;
    Wipe& operator=(const Wipe&) = delete;

  private:
    void* p_;
    size_t n_;
};

// Everything an operation needs: the session, the request head and the
// directory.
struct Call {
    Session* s;
    const ReqHead& req;
    UserDirectory* dir;
};

int Reply(const Call& c, GateReply r, const char* text = nullptr) {
    return SendGateReply(c.s, "E7", &c.req, r, text);
}
int Done(const Call& c) {
    return Reply(c, GateReply::Done);
}
int NoRight(const Call& c) {
    return Reply(c, GateReply::OperatorNoRight);
}
int BadBody(const Call& c) {
    return Reply(c, GateReply::BadDataSize);
}

// Copies `need` bytes of the data part; false when the frame holds fewer.
bool ReadData(Session* s, size_t need, void* out) {
    const int64_t avail = s->ClientIn ? s->ClientIn->GetSize() - TXB_LEN - MSGHEAD_LEN : 0;
    if (avail < int64_t(need)) return false;
    return s->ClientIn->FzxyToMemcpy(out, TXB_LEN + MSGHEAD_LEN, int64_t(need)) == int64_t(need);
}

bool ReadOperatorBody(Session* s, OperatorBody* b) {
    char wire[OPERATOR_BODY_LEN];
    return ReadData(s, sizeof wire, wire) &&
           ConvertFields(kOperatorBodyFromWire, wire, sizeof wire, b, sizeof *b) > 0;
}

bool ReadGroupBody(Session* s, GroupBody* b) {
    char wire[GROUP_BODY_LEN];
    return ReadData(s, sizeof wire, wire) &&
           ConvertFields(kGroupBodyFromWire, wire, sizeof wire, b, sizeof *b) > 0;
}

// One file right, or the new and the old one of a change.
bool ReadFileRights(Session* s, FileRightRecord* first, FileRightRecord* second) {
    char wire[2 * FTP_RIGHT_TABLE_LEN];
    const size_t need = second ? sizeof wire : size_t(FTP_RIGHT_TABLE_LEN);
    if (!ReadData(s, need, wire)) return false;
    if (ConvertFields(kFileRightFromFile, wire, FTP_RIGHT_TABLE_LEN, first, sizeof *first) <= 0)
        return false;
    return !second || ConvertFields(kFileRightFromFile, wire + FTP_RIGHT_TABLE_LEN,
                                    FTP_RIGHT_TABLE_LEN, second, sizeof *second) > 0;
}

// Two codes as 8 space-padded bytes, compared byte for byte (case counts).
bool SameText8(const char* a, const char* b) {
    char x[9], y[9];
    snprintf(x, sizeof x, "%-8.8s", a);
    snprintf(y, sizeof y, "%-8.8s", b);
    return memcmp(x, y, 8) == 0;
}

// Fixed-width copies of memory text into a record field.
template <size_t N>
void SetField(char (&f)[N], const char* text) {
    snprintf(f, N, "%-*.*s", int(N - 1), int(N - 1), text);
}

std::string Trimmed(const char* s) {
    const char* b = s;
    while (*b == ' ' || *b == '\t') ++b;
    size_t n = strlen(b);
    while (n > 0 && (b[n - 1] == ' ' || b[n - 1] == '\t')) --n;
    return std::string(b, n);
}

bool ExtFtpOn(const Session* s) {
    return s->Config && s->Config->ExtFtpRight == '1';
}

// The session's own server link, in the name of its user.
ServerLink LinkOf(Session* s) {
    return SessionLink(s);
}

// Reports a change to the central server. false when it was not taken; the
// caller then answers E011 with `text` and changes nothing.
bool Report(Session* s, const UserInfoRecord& rec, char* text) {
    ServerLink link = LinkOf(s);
    return TransUserInfoToSvr(&link, rec, text) == 0;
}

// The tail every change shares: reports `rec` to the central server (wiping it
// afterwards) and, once the server took it, runs `apply`, whose result is the
// operation's answer. A change the server did not take is answered "E011" with
// the server's text and changes nothing here.
template <typename Apply>
int ReportThenApply(const Call& c, UserInfoRecord* rec, Apply apply) {
    char text[kSyncTextLen];
    const bool taken = Report(c.s, *rec, text);
    OPENSSL_cleanse(rec, sizeof *rec);
    if (!taken) return Reply(c, GateReply::ServerRefused, text);
    return apply();
}

// A new table record (malloc, as the lists release with free) copied from `r`.
template <typename Rec>
Rec* NewCopy(const Rec& r) {
    Rec* p = static_cast<Rec*>(malloc(sizeof(Rec)));
    if (p) memcpy(p, &r, sizeof(Rec));
    return p;
}

template <typename Rec>
int AddCopy(UserDirectory* d, TableId t, const Rec& r) {
    Rec* p = NewCopy(r);
    if (!p) return -1;
    if (AddRecord(d, t, p) < 0) {
        free(p);
        return -1;
    }
    return 1;
}

// Records as fixed-width text for list replies. Password digests never leave the
// gateway: the field goes out blank.
void AppendUser(std::string* out, UserRecord u) {
    SetField(u.PasswordDigest, "");
    char w[USER_TABLE_LEN];
    ConvertFields(kUserRecordToFile, &u, sizeof u, w, sizeof w);
    out->append(w, sizeof w);
    OPENSSL_cleanse(&u, sizeof u);
}
void AppendGroup(std::string* out, GroupRecord g) {
    SetField(g.PasswordDigest, "");
    char w[GROUPTABLE_LEN];
    ConvertFields(kGroupRecordToFile, &g, sizeof g, w, sizeof w);
    out->append(w, sizeof w);
    OPENSSL_cleanse(&g, sizeof g);
}
void AppendUserRight(std::string* out, const UserRightRecord& r) {
    char w[USERRIGHTTABLE_LEN];
    ConvertFields(kUserRightToFile, &r, sizeof r, w, sizeof w);
    out->append(w, sizeof w);
}
void AppendGroupRight(std::string* out, const GroupRightRecord& r) {
    char w[GROUPRIGHTTABLE_LEN];
    ConvertFields(kGroupRightToFile, &r, sizeof r, w, sizeof w);
    out->append(w, sizeof w);
}
void AppendFileRight(std::string* out, const FileRightRecord& r) {
    char w[FTP_RIGHT_TABLE_LEN];
    ConvertFields(kFileRightToFile, &r, sizeof r, w, sizeof w);
    out->append(w, sizeof w);
}

// Saves the group-rights table with the key of the gateway PIN in force. The PIN
// lock is held across the save, so a PIN change cannot slip in between.
void SaveGroupRights(UserDirectory* d) {
    std::lock_guard<std::mutex> g(g_GatePinLock);
    TableKey key;
    MakeTableKey(g_GatePin, &key);
    SaveTable(d, kGroupRightTable, key);
    OPENSSL_cleanse(&key, sizeof key);
}

// Silent removals: no report, no reply.
void RemoveUserFileRights(UserDirectory* d, const char* user) {
    RemoveEveryWhere<FileRightRecord>(d, kUserFileRightTable, [&](const FileRightRecord& r) {
        return CodeEquals(r.OwnerCode, user);
    });
}
void RemoveUserRights(UserDirectory* d, const char* user) {
    RemoveEveryWhere<UserRightRecord>(d, kUserRightTable, [&](const UserRightRecord& r) {
        return CodeEquals(r.UserCode, user);
    });
}

bool SameService(const UserRightRecord& a, const char* domain, const char* name, const char* type,
                 char level) {
    return !strcmp(a.ServiceDomain, domain) && !strcmp(a.ServiceName, name) &&
           !strcmp(a.ServiceType, type) && a.Level == level;
}

bool SameFileRight(const FileRightRecord& a, const FileRightRecord& b) {
    return Trimmed(a.Folder) == Trimmed(b.Folder) && Trimmed(a.FileMask) == Trimmed(b.FileMask) &&
           !strcmp(a.OpFlags, b.OpFlags);
}

// ---- operator administration ---------------------------------------------------

// "00": one user.
int QueryUser(const Call& c) {
    OperatorBody b;
    Wipe wipe_b(&b, sizeof b);
    if (!ReadOperatorBody(c.s, &b)) return BadBody(c);
    UserRecord u;
    Wipe wipe_u(&u, sizeof u);
    if (!FindUser(c.dir, b.UserCode, &u)) return Reply(c, GateReply::UserNotFound);
    if (c.s->Kind != kGateManager &&
        (!CodeEquals(u.GroupCode, c.s->GroupCode) ||
         (c.s->Kind == kOperator && !CodeEquals(b.UserCode, c.s->UserName))))
        return NoRight(c);
    std::string data;
    AppendUser(&data, u);
    OPENSSL_cleanse(&u, sizeof u);
    return ReplyWithData(c.s, c.req, data, "F1");
}

// "02": the service list, which the gateway keeps empty.
int ListServices(const Call& c) {
    return ReplyWithData(c.s, c.req, "");
}

// "03": a new user of the leader's own group.
int AddUser(const Call& c) {
    OperatorBody b;
    Wipe wipe_b(&b, sizeof b);
    if (!ReadOperatorBody(c.s, &b)) return BadBody(c);
    if (c.s->Kind != kGroupLeader || !CodeEquals(b.GroupCode, c.s->UserName)) return NoRight(c);
    if (HasGbkDoubleByte(b.UserCode, strlen(b.UserCode)))
        return Reply(c, GateReply::UserCodeNotAscii);
    if (CodeEquals(b.UserCode, g_GateCode))
        return Reply(c, GateReply::UserCodeIsGateUser);
    if (FindGroup(c.dir, b.UserCode) || FindUser(c.dir, b.UserCode))
        return Reply(c, GateReply::UserExists);
    if (!IsPasswordDigest(b.PasswordDigest)) return Reply(c, GateReply::UserDigestInvalid);
    UserRecord u;
    Wipe wipe_u(&u, sizeof u);
    memset(&u, 0, sizeof u);
    memcpy(u.Name, b.Name, sizeof u.Name);
    memcpy(u.GroupCode, b.GroupCode, sizeof u.GroupCode);
    memcpy(u.UserCode, b.UserCode, sizeof u.UserCode);
    memcpy(u.Reference, b.Reference, sizeof u.Reference);
    memcpy(u.PasswordDigest, b.PasswordDigest, sizeof u.PasswordDigest);
    memcpy(u.Extra1, b.Extra1, sizeof u.Extra1);
    memcpy(u.Extra2, b.Extra2, sizeof u.Extra2);
    memcpy(u.Extra3, b.Extra3, sizeof u.Extra3);
    u.Mark = b.Mark;
    OPENSSL_cleanse(&b, sizeof b);
    UserInfoRecord rec;
    UserInfoForUser(&rec, g_GateCode, kOpAdd, u);
    return ReportThenApply(c, &rec, [&] {
        return AddCopy(c.dir, kUserTable, u) < 0 ? Reply(c, GateReply::AddUserFailed) : Done(c);
    });
}

// "04": removes a user of the leader's group with its rights and file rights,
// and ends its sessions.
int DeleteUser(const Call& c) {
    OperatorBody b;
    Wipe wipe_b(&b, sizeof b);
    if (!ReadOperatorBody(c.s, &b)) return BadBody(c);
    if (c.s->Kind != kGroupLeader) return NoRight(c);
    UserRecord u;
    Wipe wipe_u(&u, sizeof u);
    if (!FindUser(c.dir, b.UserCode, &u)) return Reply(c, GateReply::UserMissing);
    if (!CodeEquals(u.GroupCode, c.s->UserName)) return NoRight(c);
    UserInfoRecord rec;
    UserInfoForUser(&rec, g_GateCode, kOpDelete, u);
    return ReportThenApply(c, &rec, [&] {
        // The online hall forgets the user too before the gateway does.
        char text[kSyncTextLen];
        HallRequest h;
        BuildHallRequest(&h, g_GateCode, u, '5', nullptr, nullptr, c.s->UserName);
        ServerLink link = LinkOf(c.s);
        const bool hall_ok = DelYYTUsr(&link, h, text) == 0;
        OPENSSL_cleanse(&h, sizeof h);
        if (!hall_ok) return Reply(c, GateReply::HallRefused, text);
        RemoveUserFileRights(c.dir, u.UserCode);
        if (RemoveUserByCode(c.dir, u.UserCode) != 1) return Reply(c, GateReply::RemoveUserFailed);
        RemoveUserRights(c.dir, u.UserCode);
        EndSessionsOf(u.UserCode);
        return Done(c);
    });
}

// "07": the users of a group (the leader's own, or the body's for the manager).
int ListUsers(const Call& c) {
    if (c.s->Kind != kGroupLeader && c.s->Kind != kGateManager)
        return Reply(c, GateReply::LeaderOnly);
    char group[9];
    if (c.s->Kind == kGateManager) {
        OperatorBody b;
        Wipe wipe_b(&b, sizeof b);
        if (!ReadOperatorBody(c.s, &b)) return BadBody(c);
        memcpy(group, b.GroupCode, sizeof group);
    } else {
        snprintf(group, sizeof group, "%s", c.s->GroupCode);
    }
    std::string data;
    DirCursor cur;
    UserRecord u;
    Wipe wipe_u(&u, sizeof u);
    while (NextUserOfGroup(c.dir, group, &cur, &u)) AppendUser(&data, u);
    OPENSSL_cleanse(&u, sizeof u);
    return ReplyWithData(c.s, c.req, data);
}

// "08": a user changes its own password digest.
int ChangePassword(const Call& c) {
    OperatorBody b;
    Wipe wipe_b(&b, sizeof b);
    if (!ReadOperatorBody(c.s, &b)) return BadBody(c);
    if (!CodeEquals(b.UserCode, c.s->UserName)) return NoRight(c);
    UserRecord u;
    Wipe wipe_u(&u, sizeof u);
    if (!FindUser(c.dir, b.UserCode, &u)) return Reply(c, GateReply::UserMissing);
    if (CRYPTO_memcmp(b.OldDigest, u.PasswordDigest, 32) != 0) {
        OPENSSL_cleanse(&b, sizeof b);
        OPENSSL_cleanse(&u, sizeof u);
        return Reply(c, GateReply::OldPasswordWrong);
    }
    if (!IsPasswordDigest(b.NewDigest)) return Reply(c, GateReply::NewDigestInvalid);
    UserRecord changed = u;
    Wipe wipe_changed(&changed, sizeof changed);
    memcpy(changed.PasswordDigest, b.NewDigest, sizeof changed.PasswordDigest);
    UserInfoRecord rec;
    UserInfoForUser(&rec, g_GateCode, kOpChange, changed);
    return ReportThenApply(c, &rec, [&] {
        // The online hall takes the new password too before the gateway does.
        char text[kSyncTextLen];
        HallRequest h;
        BuildHallRequest(&h, g_GateCode, u, '3', b.NewDigest, nullptr, c.s->UserName);
        ServerLink link = LinkOf(c.s);
        const bool ok = ModifyYYTUsrPwd(&link, h, text) == 0;
        OPENSSL_cleanse(&h, sizeof h);
        if (!ok) return Reply(c, GateReply::HallRefused, text);
        UpdateUser(c.dir, b.UserCode, [&](UserRecord& live) {
            memcpy(live.PasswordDigest, b.NewDigest, sizeof live.PasswordDigest);
        });
        return Done(c);
    });
}

// The checks that open "09", "10" and "12": a group leader, an existing user of
// its own group. Returns 1 with the user in *u, or 0 when a refusal was sent
// (its result in *rc).
int LeaderAndMember(const Call& c, const char* user_code, UserRecord* u, int* rc) {
    if (c.s->Kind != kGroupLeader) {
        *rc = NoRight(c);
        return 0;
    }
    if (!FindUser(c.dir, user_code, u)) {
        *rc = Reply(c, GateReply::UserMissing);
        return 0;
    }
    if (!CodeEquals(u->GroupCode, c.s->UserName)) {
        *rc = NoRight(c);
        return 0;
    }
    return 1;
}

// A user right described by the body.
UserRightRecord RightFromBody(const OperatorBody& b, const char* group_code) {
    UserRightRecord r;
    memset(&r, 0, sizeof r);
    SetField(r.GroupCode, group_code);
    memcpy(r.UserCode, b.UserCode, sizeof r.UserCode);
    memcpy(r.ServiceDomain, b.ServiceDomain, sizeof r.ServiceDomain);
    memcpy(r.ServiceName, b.ServiceName, sizeof r.ServiceName);
    memcpy(r.ServiceType, b.ServiceType, sizeof r.ServiceType);
    memcpy(r.Option, b.Option, sizeof r.Option);
    r.Level = b.Level;
    return r;
}

// An online-hall request about `right` of `u`; 0 on success, else the text.
int HallRight(const Call& c, const UserRecord& u, char op, const UserRightRecord& right,
              char* text) {
    HallRequest h;
    BuildHallRequest(&h, g_GateCode, u, op, op == '1' ? u.PasswordDigest : nullptr, &right,
                     c.s->UserName);
    ServerLink link = LinkOf(c.s);
    int rc = op == '1' ? AddYYTRight(&link, h, text) : DelYYTRight(&link, h, text);
    OPENSSL_cleanse(&h, sizeof h);
    return rc;
}

// A group right of the user's group allows the service: same domain and name,
// same level, and a type that is "**" or the same.
bool GroupAllows(const Call& c, const UserRecord& u, const char* domain, const char* name, const char* type,
                 char level) {
    DirCursor gc;
    GroupRightRecord g;
    while (NextGroupRight(c.dir, u.GroupCode, &gc, &g))
        if (!strcmp(g.ServiceDomain, domain) && !strcmp(g.ServiceName, name) && g.Level == level &&
            (!strcmp(g.ServiceType, kAllTypes) || !strcmp(g.ServiceType, type)))
            return true;
    return false;
}

// "09": a new user right, allowed by a group right of the user's group.
int AddUserRight(const Call& c) {
    OperatorBody b;
    Wipe wipe_b(&b, sizeof b);
    if (!ReadOperatorBody(c.s, &b)) return BadBody(c);
    UserRecord u;
    Wipe wipe_u(&u, sizeof u);
    int rc = 1;
    if (!LeaderAndMember(c, b.UserCode, &u, &rc)) return rc;
    const UserRightRecord r = RightFromBody(b, c.s->UserName);
    if (!GroupAllows(c, u, r.ServiceDomain, r.ServiceName, r.ServiceType, r.Level)) return NoRight(c);
    char text[kSyncTextLen];
    if (IsHallRight(c.dir->HallRights, r)) {
        const int hall = HallRight(c, u, '1', r, text);
        OPENSSL_cleanse(&u, sizeof u);
        return hall == 0 ? Done(c) : Reply(c, GateReply::HallRefused, text);
    }
    DirCursor uc;
    UserRightRecord have;
    while (NextUserRight(c.dir, r.UserCode, &uc, &have))
        if (SameService(have, r.ServiceDomain, r.ServiceName, r.ServiceType, r.Level))
            return Reply(c, GateReply::UserRightExists);
    UserInfoRecord rec;
    UserInfoForUserRight(&rec, g_GateCode, kOpAdd, r);
    return ReportThenApply(c, &rec, [&] {
        if (AddCopy(c.dir, kUserRightTable, r) < 0) return Reply(c, GateReply::AddUserFailed);
        return Done(c);
    });
}

// "10": removes a user right.
int DeleteUserRight(const Call& c) {
    OperatorBody b;
    Wipe wipe_b(&b, sizeof b);
    if (!ReadOperatorBody(c.s, &b)) return BadBody(c);
    UserRecord u;
    Wipe wipe_u(&u, sizeof u);
    int rc = 1;
    if (!LeaderAndMember(c, b.UserCode, &u, &rc)) return rc;
    const UserRightRecord r = RightFromBody(b, b.GroupCode);
    char text[kSyncTextLen];
    if (IsHallRight(c.dir->HallRights, r)) {
        const int hall = HallRight(c, u, '2', r, text);
        OPENSSL_cleanse(&u, sizeof u);
        return hall == 0 ? Done(c) : Reply(c, GateReply::HallRefused, text);
    }
    DirCursor uc;
    UserRightRecord have;
    bool found = false;
    while (!found && NextUserRight(c.dir, r.UserCode, &uc, &have))
        found = SameService(have, r.ServiceDomain, r.ServiceName, r.ServiceType, r.Level);
    if (!found) return Reply(c, GateReply::RightMissing);
    UserInfoRecord rec;
    UserInfoForUserRight(&rec, g_GateCode, kOpDelete, r);
    return ReportThenApply(c, &rec, [&] {
        RemoveWhere<UserRightRecord>(c.dir, kUserRightTable, [&](const UserRightRecord& x) {
            return CodeEquals(x.UserCode, r.UserCode) &&
                   SameService(x, r.ServiceDomain, r.ServiceName, r.ServiceType, r.Level);
        });
        return Done(c);
    });
}

// "11": the user's online-hall rights from the server, then its local rights.
int QueryUserRights(const Call& c) {
    OperatorBody b;
    Wipe wipe_b(&b, sizeof b);
    if (!ReadOperatorBody(c.s, &b)) return BadBody(c);
    if (c.s->Kind == kOperator && !SameText8(b.UserCode, c.s->UserName)) return NoRight(c);
    UserRecord u;
    Wipe wipe_u(&u, sizeof u);
    if (!FindUser(c.dir, b.UserCode, &u)) return Reply(c, GateReply::UserNotFound);
    PTRLIST* hall = NewPtrList();
    if (!hall) return Reply(c, GateReply::HallListNoMemory);
    HallRequest h;
    BuildHallRequest(&h, g_GateCode, u, '0', nullptr, nullptr, c.s->UserName);
    ServerLink link = LinkOf(c.s);
    char text[kSyncTextLen];
    if (QryYYTRight(&link, h, hall, text) < 0) {
        GateLog("Oper:%s,QueryWsyytQxFromSvr Fail:%s\r\n", u.UserCode, text);
        hall->ops->RemoveAll(hall, kPtrListFreeItems);
    }
    OPENSSL_cleanse(&h, sizeof h);
    std::string data;
    const int total = hall->ops->GetCount(hall);
    for (int i = 0; i < total; ++i) {
        POSITION p = hall->ops->FindIndex(hall, i);
        auto* w = p ? static_cast<WsyytRep*>(hall->ops->GetAt(hall, p)) : nullptr;
        if (!w) {
            DeletePtrList(hall, kPtrListFreeItems);
            char why[128];
            snprintf(why, sizeof why, "从网上营业厅权限列表中读取数据失败[Total:%d-cur%d]!", total,
                     i);
            return Reply(c, GateReply::HallListUnreadable, why);
        }
        UserRightRecord r;
        memset(&r, 0, sizeof r);
        SetField(r.GroupCode, "");
        memcpy(r.UserCode, u.UserCode, sizeof r.UserCode);
        SetField(r.ServiceDomain, w->ServiceDomain);
        SetField(r.ServiceName, w->ServiceName);
        SetField(r.ServiceType, w->ServiceType);
        SetField(r.Option, "");
        r.Level = w->Level;
        AppendUserRight(&data, r);
    }
    DeletePtrList(hall, kPtrListFreeItems);
    DirCursor uc;
    UserRightRecord r;
    while (NextUserRight(c.dir, u.UserCode, &uc, &r)) AppendUserRight(&data, r);
    return ReplyWithData(c.s, c.req, data, "F1");
}

// "12": a new Option for a user right.
int ChangeUserRight(const Call& c) {
    OperatorBody b;
    Wipe wipe_b(&b, sizeof b);
    if (!ReadOperatorBody(c.s, &b)) return BadBody(c);
    UserRecord u;
    Wipe wipe_u(&u, sizeof u);
    int rc = 1;
    if (!LeaderAndMember(c, b.UserCode, &u, &rc)) return rc;
    // The checks of an addition: the group must still allow the service.
    if (!GroupAllows(c, u, b.ServiceDomain, b.ServiceName, b.ServiceType, b.Level)) return NoRight(c);
    DirCursor uc;
    UserRightRecord have;
    bool found = false;
    while (!found && NextUserRight(c.dir, b.UserCode, &uc, &have))
        found = SameService(have, b.ServiceDomain, b.ServiceName, b.ServiceType, b.Level);
    if (!found) return Reply(c, GateReply::RightMissing);
    memcpy(have.Option, b.Option, sizeof have.Option);
    UserInfoRecord rec;
    UserInfoForUserRight(&rec, g_GateCode, kOpChange, have);
    return ReportThenApply(c, &rec, [&] {
        UpdateWhere<UserRightRecord>(
            c.dir, kUserRightTable,
            [&](const UserRightRecord& x) {
                return CodeEquals(x.UserCode, b.UserCode) &&
                       SameService(x, b.ServiceDomain, b.ServiceName, b.ServiceType, b.Level);
            },
            [&](UserRightRecord& x) { memcpy(x.Option, b.Option, sizeof x.Option); });
        return Done(c);
    });
}

// "13": file rights of one user, or of every user of the leader's group.
int QueryUserFileRights(const Call& c) {
    OperatorBody b;
    Wipe wipe_b(&b, sizeof b);
    if (!ReadOperatorBody(c.s, &b)) return BadBody(c);
    if (c.s->Kind == kOperator && !SameText8(b.UserCode, c.s->UserName)) return NoRight(c);
    std::vector<std::string> users;
    if (SameText8(b.UserCode, kAllCodes)) {
        if (c.s->Kind != kGroupLeader) return Reply(c, GateReply::AllUsersLeaderOnly);
        DirCursor cur;
        UserRecord u;
        Wipe wipe_u(&u, sizeof u);
        while (NextUserOfGroup(c.dir, c.s->GroupCode, &cur, &u)) users.push_back(u.UserCode);
        OPENSSL_cleanse(&u, sizeof u);
    } else {
        UserRecord u;
        Wipe wipe_u(&u, sizeof u);
        if (!FindUser(c.dir, b.UserCode, &u)) return Reply(c, GateReply::UserNotFound);
        users.push_back(u.UserCode);
        OPENSSL_cleanse(&u, sizeof u);
    }
    std::string data;
    for (const std::string& code : users) {
        DirCursor fc;
        FileRightRecord r;
        while (NextUserFileRight(c.dir, code.c_str(), &fc, &r)) AppendFileRight(&data, r);
    }
    return ReplyWithData(c.s, c.req, data, "F1");
}

// Whether a file right of the group covers `nr`; on refusal answers E001 with
// the text of the last operations check, or the general one.
bool GroupCovers(const Call& c, const char* group, const FileRightRecord& nr, int* rc) {
    char why[kRightTextLen];
    bool ran = false;
    DirCursor gc;
    FileRightRecord g;
    while (NextGroupFileRight(c.dir, group, &gc, &g))
        if (FileRightCovers(g, nr, true, why, &ran)) return true;
    *rc = ran ? Reply(c, GateReply::RightRefused, why) : Reply(c, GateReply::OperatorNoOperationRight);
    return false;
}

// The checks that open "14" to "16". Returns 1, or 0 when a refusal was sent.
int LeaderAndOwner(const Call& c, const char* owner, int* rc) {
    UserRecord u;
    Wipe wipe_u(&u, sizeof u);
    const int ok = LeaderAndMember(c, owner, &u, rc);
    OPENSSL_cleanse(&u, sizeof u);
    return ok;
}

// "14": a new user file right, covered by one of the group's.
int AddUserFileRight(const Call& c) {
    FileRightRecord nr;
    if (!ReadFileRights(c.s, &nr, nullptr)) return BadBody(c);
    int rc = 1;
    if (!LeaderAndOwner(c, nr.OwnerCode, &rc)) return rc;
    if (!GroupCovers(c, c.s->UserName, nr, &rc)) return rc;
    char why[kRightTextLen];
    DirCursor uc;
    FileRightRecord have;
    while (NextUserFileRight(c.dir, nr.OwnerCode, &uc, &have))
        if (FileRightCovers(have, nr, true, why, nullptr))
            return Reply(c, GateReply::UserRightExists);
    UserInfoRecord rec;
    UserInfoForUserFileRight(&rec, g_GateCode, kOpAdd, nr);
    return ReportThenApply(c, &rec, [&] {
        if (AddCopy(c.dir, kUserFileRightTable, nr) < 0) return Reply(c, GateReply::AddUserFailed);
        return Done(c);
    });
}

// "15": removes a user file right equal in folder, mask and operations.
int DeleteUserFileRight(const Call& c) {
    FileRightRecord nr;
    if (!ReadFileRights(c.s, &nr, nullptr)) return BadBody(c);
    int rc = 1;
    if (!LeaderAndOwner(c, nr.OwnerCode, &rc)) return rc;
    DirCursor uc;
    FileRightRecord have;
    bool found = false;
    while (!found && NextUserFileRight(c.dir, nr.OwnerCode, &uc, &have))
        found = SameFileRight(have, nr);
    if (!found) return Reply(c, GateReply::RightMissing);
    UserInfoRecord rec;
    UserInfoForUserFileRight(&rec, g_GateCode, kOpDelete, have);
    return ReportThenApply(c, &rec, [&] {
        RemoveWhere<FileRightRecord>(c.dir, kUserFileRightTable, [&](const FileRightRecord& x) {
            return CodeEquals(x.OwnerCode, have.OwnerCode) && SameFileRight(x, have);
        });
        return Done(c);
    });
}

// Finds the file right equal to `old` among the owner's (user or group file
// rights); true with a copy in *copy.
bool FindFileRight(UserDirectory* d, bool group, const FileRightRecord& old,
                   FileRightRecord* copy) {
    DirCursor cur;
    while (group ? NextGroupFileRight(d, old.OwnerCode, &cur, copy)
                 : NextUserFileRight(d, old.OwnerCode, &cur, copy))
        if (SameFileRight(*copy, old)) return true;
    return false;
}

// Changes a file right in place: the mask names the right and stays; Folder and
// OpFlags take the new values. The server is told the same.
int ChangeFileRight(const Call& c, bool group, const FileRightRecord& nr,
                    const FileRightRecord& old) {
    FileRightRecord have;
    if (!CodeEquals(nr.OwnerCode, old.OwnerCode) || !FindFileRight(c.dir, group, old, &have))
        return Reply(c, GateReply::RightMissing);
    FileRightRecord changed = have;
    memcpy(changed.Folder, nr.Folder, sizeof changed.Folder);
    memcpy(changed.OpFlags, nr.OpFlags, sizeof changed.OpFlags);
    UserInfoRecord rec;
    if (group)
        UserInfoForGroupFileRight(&rec, g_GateCode, kOpChange, changed);
    else
        UserInfoForUserFileRight(&rec, g_GateCode, kOpChange, changed);
    return ReportThenApply(c, &rec, [&] {
        UpdateWhere<FileRightRecord>(
            c.dir, group ? kGroupFileRightTable : kUserFileRightTable,
            [&](const FileRightRecord& x) {
                return CodeEquals(x.OwnerCode, have.OwnerCode) && SameFileRight(x, have);
            },
            [&](FileRightRecord& x) {
                memcpy(x.Folder, nr.Folder, sizeof x.Folder);
                memcpy(x.OpFlags, nr.OpFlags, sizeof x.OpFlags);
            });
        return Done(c);
    });
}

// "16": new folder and operations for a user file right.
int ChangeUserFileRight(const Call& c) {
    FileRightRecord nr, old;
    if (!ReadFileRights(c.s, &nr, &old)) return BadBody(c);
    int rc = 1;
    if (!LeaderAndOwner(c, nr.OwnerCode, &rc)) return rc;
    if (!GroupCovers(c, c.s->UserName, nr, &rc)) return rc;
    return ChangeFileRight(c, false, nr, old);
}

// "17": the mailbox names of "<GatePath>Data/mailbox.dat".
int MailboxList(const Call& c) {
    if (c.s->Kind != kGroupLeader) return Reply(c, GateReply::LeaderOnly);
    // The file as it is now: an administrator's edit shows at the next request.
    return ReplyWithData(c.s, c.req, ReadMailboxList(c.dir->GatePath + "Data/mailbox.dat"));
}

// ---- group administration ------------------------------------------------------

GroupRecord GroupFromBody(const GroupBody& b) {
    GroupRecord g;
    memset(&g, 0, sizeof g);
    memcpy(g.Name, b.Name, sizeof g.Name);
    memcpy(g.Remark, b.Remark, sizeof g.Remark);
    memcpy(g.GroupCode, b.GroupCode, sizeof g.GroupCode);
    memcpy(g.Reference, b.Reference, sizeof g.Reference);
    memcpy(g.PasswordDigest, b.PasswordDigest, sizeof g.PasswordDigest);
    memcpy(g.Extra1, b.Extra1, sizeof g.Extra1);
    memcpy(g.Extra2, b.Extra2, sizeof g.Extra2);
    memcpy(g.Extra3, b.Extra3, sizeof g.Extra3);
    g.Mark = b.Mark;
    return g;
}

bool BlankDigest(const char* d) {
    return Trimmed(d).empty();
}

// "00": a new group.
int AddGroup(const Call& c, const GroupBody& b) {
    if (HasGbkDoubleByte(b.GroupCode, strlen(b.GroupCode)))
        return Reply(c, GateReply::GroupCodeNotAscii);
    if (FindGroup(c.dir, b.GroupCode)) return Reply(c, GateReply::GroupExists);
    if (FindUser(c.dir, b.GroupCode)) return Reply(c, GateReply::GroupCodeIsUser);
    if (!IsPasswordDigest(b.PasswordDigest)) return Reply(c, GateReply::GroupDigestInvalid);
    GroupRecord g = GroupFromBody(b);
    Wipe wipe_g(&g, sizeof g);
    UserInfoRecord rec;
    UserInfoForGroup(&rec, g_GateCode, kOpAdd, g);
    return ReportThenApply(c, &rec, [&] {
        return AddCopy(c.dir, kGroupTable, g) < 0 ? Reply(c, GateReply::AddGroupFailed) : Done(c);
    });
}

// "01": removes a group with its rights, file rights and users, and ends the
// sessions of its leader and of its users.
int DeleteGroup(const Call& c, const GroupBody& b) {
    GroupRecord g;
    Wipe wipe_g(&g, sizeof g);
    if (!FindGroup(c.dir, b.GroupCode, &g)) return Reply(c, GateReply::GroupMissing);
    UserInfoRecord rec;
    UserInfoForGroup(&rec, g_GateCode, kOpDelete, g);
    return ReportThenApply(c, &rec, [&] {
        std::vector<std::string> users;
        {
            DirCursor cur;
            UserRecord u;
            Wipe wipe_u(&u, sizeof u);
            while (NextUserOfGroup(c.dir, g.GroupCode, &cur, &u)) users.push_back(u.UserCode);
            OPENSSL_cleanse(&u, sizeof u);
        }
        RemoveEveryWhere<FileRightRecord>(c.dir, kGroupFileRightTable, [&](const FileRightRecord& r) {
            return CodeEquals(r.OwnerCode, g.GroupCode);
        });
        for (const std::string& u : users) RemoveUserFileRights(c.dir, u.c_str());
        if (RemoveGroupByCode(c.dir, g.GroupCode) != 1) return Reply(c, GateReply::RemoveGroupFailed);
        EndSessionsOf(g.GroupCode);
        RemoveEveryWhere<GroupRightRecord>(c.dir, kGroupRightTable, [&](const GroupRightRecord& r) {
            return CodeEquals(r.GroupCode, g.GroupCode);
        });
        RemoveEveryWhere<UserRightRecord>(c.dir, kUserRightTable, [&](const UserRightRecord& r) {
            return CodeEquals(r.GroupCode, g.GroupCode);
        });
        for (const std::string& u : users) {
            RemoveUserRights(c.dir, u.c_str());
            EndSessionsOf(u.c_str());
        }
        RemoveEveryWhere<UserRecord>(c.dir, kUserTable, [&](const UserRecord& u) {
            return CodeEquals(u.GroupCode, g.GroupCode);
        });
        return Done(c);
    });
}

// "02" (password only) and "04" (all nine fields): changes a group in place. A
// blank digest in the body keeps the stored one, since list replies never carry
// digests and a blank digest would lock the leader out.
int ChangeGroup(const Call& c, const GroupBody& b, bool password_only) {
    GroupRecord g;
    Wipe wipe_g(&g, sizeof g);
    if (!FindGroup(c.dir, b.GroupCode, &g)) return Reply(c, GateReply::GroupMissing);
    // A digest that is neither blank nor 32 hexadecimal characters is refused.
    if (!BlankDigest(b.PasswordDigest) && !IsPasswordDigest(b.PasswordDigest))
        return Reply(c, GateReply::GroupNewDigestInvalid);
    GroupRecord changed = password_only ? g : GroupFromBody(b);
    Wipe wipe_changed(&changed, sizeof changed);
    if (!BlankDigest(b.PasswordDigest))
        memcpy(changed.PasswordDigest, b.PasswordDigest, sizeof changed.PasswordDigest);
    else
        memcpy(changed.PasswordDigest, g.PasswordDigest, sizeof changed.PasswordDigest);
    UserInfoRecord rec;
    UserInfoForGroup(&rec, g_GateCode, kOpChange, changed);
    return ReportThenApply(c, &rec, [&] {
        UpdateGroup(c.dir, b.GroupCode, [&](GroupRecord& live) { live = changed; });
        return Done(c);
    });
}

// "03": the group's rights.
int ListGroupRights(const Call& c, const GroupBody& b) {
    if (!FindGroup(c.dir, b.GroupCode)) return Reply(c, GateReply::GroupMissing);
    std::string data;
    DirCursor cur;
    GroupRightRecord r;
    while (NextGroupRight(c.dir, b.GroupCode, &cur, &r)) AppendGroupRight(&data, r);
    return ReplyWithData(c.s, c.req, data);
}

bool SameGroupService(const GroupRightRecord& a, const GroupRightRecord& b) {
    return !strcmp(a.ServiceDomain, b.ServiceDomain) && !strcmp(a.ServiceName, b.ServiceName) &&
           a.Level == b.Level;
}

GroupRightRecord GroupRightFromBody(const GroupBody& b) {
    GroupRightRecord r;
    memset(&r, 0, sizeof r);
    memcpy(r.GroupCode, b.GroupCode, sizeof r.GroupCode);
    memcpy(r.ServiceDomain, b.ServiceDomain, sizeof r.ServiceDomain);
    memcpy(r.ServiceName, b.ServiceName, sizeof r.ServiceName);
    memcpy(r.ServiceType, b.ServiceType, sizeof r.ServiceType);
    r.Level = b.Level;
    return r;
}

// "05": a new group right. A "**" right replaces the narrower rights of the same
// domain, name and level; that happens only once the server took the new right,
// and the table file is saved after each removal and after the addition.
int AddGroupRight(const Call& c, const GroupBody& b) {
    if (!FindGroup(c.dir, b.GroupCode)) return Reply(c, GateReply::GroupMissing);
    const GroupRightRecord nr = GroupRightFromBody(b);
    const bool wildcard = !strcmp(nr.ServiceType, kAllTypes);
    DirCursor cur;
    GroupRightRecord have;
    while (NextGroupRight(c.dir, nr.GroupCode, &cur, &have))
        if (SameGroupService(have, nr) &&
            (!strcmp(have.ServiceType, kAllTypes) || !strcmp(have.ServiceType, nr.ServiceType)))
            return Reply(c, GateReply::GroupRightExists);
    UserInfoRecord rec;
    UserInfoForGroupRight(&rec, g_GateCode, kOpAdd, nr);
    return ReportThenApply(c, &rec, [&] {
        bool replaced = false;
        auto narrower = [&](const GroupRightRecord& x) {
            return CodeEquals(x.GroupCode, nr.GroupCode) && SameGroupService(x, nr);
        };
        while (wildcard && RemoveWhere<GroupRightRecord>(c.dir, kGroupRightTable, narrower) == 1) {
            SaveGroupRights(c.dir);
            replaced = true;
        }
        if (AddCopy(c.dir, kGroupRightTable, nr) < 0) return Reply(c, GateReply::AddGroupFailed);
        if (replaced) SaveGroupRights(c.dir);
        return Done(c);
    });
}

// "06": removes a group right and the user rights that depended on it.
int DeleteGroupRight(const Call& c, const GroupBody& b) {
    if (!FindGroup(c.dir, b.GroupCode)) return Reply(c, GateReply::GroupMissing);
    const GroupRightRecord nr = GroupRightFromBody(b);
    DirCursor cur;
    GroupRightRecord have;
    bool found = false;
    while (!found && NextGroupRight(c.dir, nr.GroupCode, &cur, &have))
        found = SameGroupService(have, nr) && !strcmp(have.ServiceType, nr.ServiceType);
    if (!found) return Reply(c, GateReply::RightMissing);
    UserInfoRecord rec;
    UserInfoForGroupRight(&rec, g_GateCode, kOpDelete, have);
    return ReportThenApply(c, &rec, [&] {
        RemoveWhere<GroupRightRecord>(c.dir, kGroupRightTable, [&](const GroupRightRecord& x) {
            return CodeEquals(x.GroupCode, have.GroupCode) && SameGroupService(x, have) &&
                   !strcmp(x.ServiceType, have.ServiceType);
        });
        const bool wildcard = !strcmp(have.ServiceType, kAllTypes);
        RemoveEveryWhere<UserRightRecord>(c.dir, kUserRightTable, [&](const UserRightRecord& ur) {
            return CodeEquals(ur.GroupCode, have.GroupCode) &&
                   !strcmp(ur.ServiceDomain, have.ServiceDomain) &&
                   !strcmp(ur.ServiceName, have.ServiceName) && ur.Level == have.Level &&
                   (wildcard || !strcmp(ur.ServiceType, have.ServiceType));
        });
        return Done(c);
    });
}

// "08": every group.
int ListGroups(const Call& c) {
    std::vector<GroupRecord> all;
    {
        std::lock_guard<std::mutex> g(c.dir->TableLock[kGroupTable]);
        PtrListForEach(c.dir->Groups, [&](void* item) {
            if (item) all.push_back(*static_cast<GroupRecord*>(item));
            return true;
        });
    }
    std::string data;
    for (GroupRecord& g : all) {
        AppendGroup(&data, g);
        OPENSSL_cleanse(&g, sizeof g);
    }
    return ReplyWithData(c.s, c.req, data);
}

// "09": the group's file rights.
int ListGroupFileRights(const Call& c, const GroupBody& b) {
    if (!FindGroup(c.dir, b.GroupCode)) return Reply(c, GateReply::GroupMissing);
    std::string data;
    DirCursor cur;
    FileRightRecord r;
    while (NextGroupFileRight(c.dir, b.GroupCode, &cur, &r)) AppendFileRight(&data, r);
    return ReplyWithData(c.s, c.req, data);
}

// "10": a new group file right, unless one of the group's covers it in folder and mask.
int AddGroupFileRight(const Call& c) {
    FileRightRecord nr;
    if (!ReadFileRights(c.s, &nr, nullptr)) return BadBody(c);
    if (!FindGroup(c.dir, nr.OwnerCode)) return Reply(c, GateReply::GroupMissing);
    char why[kRightTextLen];
    DirCursor cur;
    FileRightRecord have;
    while (NextGroupFileRight(c.dir, nr.OwnerCode, &cur, &have))
        if (FileRightCovers(have, nr, false, why, nullptr))
            return Reply(c, GateReply::GroupRightExists);
    UserInfoRecord rec;
    UserInfoForGroupFileRight(&rec, g_GateCode, kOpAdd, nr);
    return ReportThenApply(c, &rec, [&] {
        if (AddCopy(c.dir, kGroupFileRightTable, nr) < 0) return Reply(c, GateReply::AddGroupFailed);
        return Done(c);
    });
}

// "11": removes a group file right equal in folder, mask and operations.
int DeleteGroupFileRight(const Call& c) {
    FileRightRecord nr;
    if (!ReadFileRights(c.s, &nr, nullptr)) return BadBody(c);
    if (!FindGroup(c.dir, nr.OwnerCode)) return Reply(c, GateReply::GroupMissing);
    DirCursor cur;
    FileRightRecord have;
    bool found = false;
    while (!found && NextGroupFileRight(c.dir, nr.OwnerCode, &cur, &have))
        found = SameFileRight(have, nr);
    if (!found) return Reply(c, GateReply::RightMissing);
    UserInfoRecord rec;
    UserInfoForGroupFileRight(&rec, g_GateCode, kOpDelete, have);
    return ReportThenApply(c, &rec, [&] {
        RemoveWhere<FileRightRecord>(c.dir, kGroupFileRightTable, [&](const FileRightRecord& x) {
            return CodeEquals(x.OwnerCode, have.OwnerCode) && SameFileRight(x, have);
        });
        return Done(c);
    });
}

// "12": new folder and operations for a group file right.
int ChangeGroupFileRight(const Call& c) {
    FileRightRecord nr, old;
    if (!ReadFileRights(c.s, &nr, &old)) return BadBody(c);
    if (!FindGroup(c.dir, nr.OwnerCode)) return Reply(c, GateReply::GroupMissing);
    return ChangeFileRight(c, true, nr, old);
}

typedef int (*OperatorOp)(const Call&);
struct OperatorEntry {
    const char* type;
    OperatorOp op;
};
const OperatorEntry kOperatorOps[] = {
    {"00", QueryUser},           {"02", ListServices},        {"03", AddUser},
    {"04", DeleteUser},          {"07", ListUsers},           {"08", ChangePassword},
    {"09", AddUserRight},        {"10", DeleteUserRight},     {"11", QueryUserRights},
    {"12", ChangeUserRight},     {"13", QueryUserFileRights}, {"14", AddUserFileRight},
    {"15", DeleteUserFileRight}, {"16", ChangeUserFileRight}, {"17", MailboxList},
};

// Who may use a group operation and what its data is.
enum GroupWho { kManagerOnly, kManagerOrOwnLeader, kNotLeader };
struct GroupEntry {
    const char* type;
    GroupWho who;
    bool group_body;  // the data is the group body (else file rights, or none)
    bool file_right;  // needs ExtFtpRight '1'
};
const GroupEntry kGroupOps[] = {
    {"00", kManagerOnly, true, false},        {"01", kManagerOnly, true, false},
    {"02", kManagerOrOwnLeader, true, false}, {"03", kManagerOrOwnLeader, true, false},
    {"04", kManagerOrOwnLeader, true, false}, {"05", kManagerOrOwnLeader, true, false},
    {"06", kManagerOrOwnLeader, true, false}, {"08", kNotLeader, false, false},
    {"09", kManagerOrOwnLeader, true, true},  {"10", kManagerOnly, false, true},
    {"11", kManagerOnly, false, true},        {"12", kManagerOnly, false, true},
};

int RunGroupOp(const Call& c, const GroupBody& b) {
    const char* t = c.req.ServiceType;
    if (!strcmp(t, "00")) return AddGroup(c, b);
    if (!strcmp(t, "01")) return DeleteGroup(c, b);
    if (!strcmp(t, "02")) return ChangeGroup(c, b, true);
    if (!strcmp(t, "03")) return ListGroupRights(c, b);
    if (!strcmp(t, "04")) return ChangeGroup(c, b, false);
    if (!strcmp(t, "05")) return AddGroupRight(c, b);
    if (!strcmp(t, "06")) return DeleteGroupRight(c, b);
    if (!strcmp(t, "08")) return ListGroups(c);
    if (!strcmp(t, "09")) return ListGroupFileRights(c, b);
    if (!strcmp(t, "10")) return AddGroupFileRight(c);
    if (!strcmp(t, "11")) return DeleteGroupFileRight(c);
    return ChangeGroupFileRight(c);
}

}  // namespace

std::string ReadMailboxList(const std::string& path) {
    IniFile ini;
    if (!ini.Load(path)) return "";
    std::string value;
    long n = 0;
    if (ini.Get("MailBox", "Number", &value)) n = strtol(value.c_str(), nullptr, 10);
    if (n <= 0) return "";
    if (n > kMailboxMax) {
        GateLog("mailbox.dat: Number=%ld, only the first %d mailboxes are listed\r\n", n,
                kMailboxMax);
        n = kMailboxMax;
    }
    std::string out;
    out.reserve(size_t(n) * MAILBOX_NAME_LEN);
    for (long i = 1; i <= n; ++i) {
        std::string name;
        if (!ini.Get("MailBox", std::to_string(i), &name)) name.clear();
        name.resize(GbkCutLength(name.data(), name.size(), MAILBOX_NAME_LEN));
        name.resize(MAILBOX_NAME_LEN, ' ');
        out += name;
    }
    return out;
}

int EndSessionsOf(const char* code) {
    int n = 0;
    {
        std::lock_guard<std::mutex> g(g_SessionListLock);
        if (!g_SessionList) return 0;
        PtrListForEach(g_SessionList, [&](void* item) {
            auto* o = static_cast<Session*>(item);
            if (o && o->UserName[0] && CodeEquals(o->UserName, code) && o->State.load() != kNew) {
                o->State = kEndRequested;
                ++n;
            }
            return true;
        });
    }
    // Hall relays opened with the user's tokens outlive its sessions' logouts,
    // not the user.
    EndHallRelaysOf(code, nullptr);
    return n;
}

namespace {

// A code as CodeEquals compares it: the first 8 characters, space-padded, upper-cased.
std::string CodeKey(const char* code) {
    char k[9];
    snprintf(k, sizeof k, "%-8.8s", code);
    for (char& ch : k)
        if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
    return std::string(k, 8);
}

}  // namespace

int EndSessionsNotInDirectory(UserDirectory* dir) {
    if (!dir) return 0;
    // The codes are gathered first, so that no table lock is taken under the
    // session-list lock.
    std::set<std::string> users, groups;
    {
        std::lock_guard<std::mutex> g(dir->TableLock[kUserTable]);
        PtrListForEach(dir->Users, [&](void* item) {
            if (item) users.insert(CodeKey(static_cast<UserRecord*>(item)->UserCode));
            return true;
        });
    }
    {
        std::lock_guard<std::mutex> g(dir->TableLock[kGroupTable]);
        PtrListForEach(dir->Groups, [&](void* item) {
            if (item) groups.insert(CodeKey(static_cast<GroupRecord*>(item)->GroupCode));
            return true;
        });
    }
    std::vector<std::string> ended;
    {
        std::lock_guard<std::mutex> g(g_SessionListLock);
        if (!g_SessionList) return 0;
        PtrListForEach(g_SessionList, [&](void* item) {
            auto* o = static_cast<Session*>(item);
            if (!o || o->State.load() != kRunning) return true;
            const bool gone = o->Kind == kGroupLeader ? !groups.count(CodeKey(o->GroupCode))
                              : o->Kind == kOperator || o->Kind == kServiceProgram
                                  ? !users.count(CodeKey(o->UserName))
                                  : false;
            if (gone) {
                o->State = kEndRequested;
                ended.push_back(std::string(o->UserName) + " " + o->PeerAddr);
            }
            return true;
        });
    }
    for (const std::string& e : ended)
        GateLog("session of %s ended: its user is no longer in the directory\r\n", e.c_str());
    // So do the hall relays opened with the tokens of users that are gone.
    std::set<std::string> gone_relays;
    ForEachHallRelay([&](const HttpRelay& r) {
        const std::string k = CodeKey(r.UserName);
        if (r.UserName[0] && !users.count(k) && !groups.count(k)) gone_relays.insert(r.UserName);
    });
    for (const std::string& u : gone_relays)
        if (int k = EndHallRelaysOf(u.c_str(), nullptr))
            GateLog("%d hall relay(s) of %s ended: the user is no longer in the directory\r\n", k, u.c_str());
    return int(ended.size());
}

int OperatorAdmin(Session* s, const ReqHead& req) {
    const char* t = req.ServiceType;
    const bool file_op =
        !strcmp(t, "13") || !strcmp(t, "14") || !strcmp(t, "15") || !strcmp(t, "16");
    if (file_op && !ExtFtpOn(s))
        return SendGateReply(s, "E7", &req, GateReply::ExtFtpOff);
    for (const OperatorEntry& e : kOperatorOps) {
        if (strcmp(e.type, t) != 0) continue;
        if (!s->Tables) return SendGateReply(s, "E7", &req, GateReply::OperatorNoRight);
        std::lock_guard<std::mutex> g(s->Tables->AdminLock);
        return e.op(Call{s, req, s->Tables});
    }
    return SendGateReply(s, "E7", &req, GateReply::BadServiceType);
}

int GroupAdmin(Session* s, const ReqHead& req) {
    const GroupEntry* e = nullptr;
    for (const GroupEntry& x : kGroupOps)
        if (!strcmp(x.type, req.ServiceType)) e = &x;
    if (!e) return SendGateReply(s, "E7", &req, GateReply::BadServiceType);
    if (e->file_right && !ExtFtpOn(s))
        return SendGateReply(s, "E7", &req, GateReply::ExtFtpOff);
    if (e->who == kManagerOnly && s->Kind != kGateManager)
        return SendGateReply(s, "E7", &req, GateReply::ManagerOnly);
    if (e->who == kNotLeader && s->Kind == kGroupLeader)
        return SendGateReply(s, "E7", &req, GateReply::OperatorNoRight);
    // Operations on one group: the manager for any group, a leader for its own;
    // nobody else.
    if (e->who == kManagerOrOwnLeader && s->Kind != kGateManager && s->Kind != kGroupLeader)
        return SendGateReply(s, "E7", &req, GateReply::OperatorNoRight);
    GroupBody b;
    memset(&b, 0, sizeof b);
    if (e->group_body) {
        if (!ReadGroupBody(s, &b)) return SendGateReply(s, "E7", &req, GateReply::BadDataSize);
        if (s->Kind == kGroupLeader && !SameText8(b.GroupCode, s->UserName))
            return SendGateReply(s, "E7", &req, GateReply::OperatorNoRight);
    }
    if (!s->Tables) return SendGateReply(s, "E7", &req, GateReply::OperatorNoRight);
    int rc;
    {
        std::lock_guard<std::mutex> g(s->Tables->AdminLock);
        rc = RunGroupOp(Call{s, req, s->Tables}, b);
    }
    OPENSSL_cleanse(&b, sizeof b);
    return rc;
}

}  // namespace tarn
