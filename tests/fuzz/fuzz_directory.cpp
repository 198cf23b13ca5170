// The fuzz targets' user directory: records written field by field here.
#include "tests/fuzz/fuzz_directory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gateway/client/auth.h"
#include "gateway/core/util.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarn::fuzz {
namespace {

// Pads or cuts the password to exactly eight characters ("%-8.8s"), so a shorter one is
// space-filled before Hex32 turns those 8 bytes into the digest text held in a record.
std::string DigestOf(const char* password) {
    char pw[9], out[33];
    snprintf(pw, sizeof pw, "%-8.8s", password);
    Hex32(pw, 8, out);
    return out;
}

template <typename T>
T* NewRecord() {
    // calloc leaves every unset field zeroed, so fields not written below read as empty strings; a
    // failed allocation aborts instead of returning null.
    T* r = static_cast<T*>(calloc(1, sizeof(T)));
    if (!r) abort();
    return r;
}

}  // namespace

UserDirectory* NewFuzzDirectory() {
    UserDirectory* d = NewUserDirectory(Workdir().c_str());
    if (!d) abort();
    // Each user's password digest is made from its own code, so the login password equals the user
    // code; DigestFor follows the same rule.
    for (const char* code : {kOperator, kServiceUser}) {
        auto* u = NewRecord<UserRecord>();
        snprintf(u->Name, sizeof u->Name, "%-40s", "fuzz user");
        snprintf(u->GroupCode, sizeof u->GroupCode, "%s", kGroup);
        snprintf(u->UserCode, sizeof u->UserCode, "%s", code);
        snprintf(u->PasswordDigest, sizeof u->PasswordDigest, "%s", DigestOf(code).c_str());
        u->Mark = '0';
        // A failed add aborts, so each record is either in the directory or the run has stopped.
        if (AddUser(d, u) < 0) abort();
    }
    auto* g = NewRecord<GroupRecord>();
    snprintf(g->Name, sizeof g->Name, "%-40s", "fuzz group");
    snprintf(g->GroupCode, sizeof g->GroupCode, "%s", kGroup);
    snprintf(g->PasswordDigest, sizeof g->PasswordDigest, "%s", DigestOf(kGroup).c_str());
    if (AddGroup(d, g) < 0) abort();
    // The service program may register its service; the operator may use it
    // and every service of the domain "*ALL".
    for (const char* user : {kServiceUser, kOperator}) {
        auto* r = NewRecord<UserRightRecord>();
        snprintf(r->GroupCode, sizeof r->GroupCode, "%s", kGroup);
        snprintf(r->UserCode, sizeof r->UserCode, "%s", user);
        snprintf(r->ServiceDomain, sizeof r->ServiceDomain, "%s", kServiceDomain);
        snprintf(r->ServiceName, sizeof r->ServiceName, "%s", kServiceName);
        snprintf(r->ServiceType, sizeof r->ServiceType, "**");
        snprintf(r->Option, sizeof r->Option, "001");
        // A pointer comparison, which works because the loop walks the same two constants: the
        // service program gets level 'S', the operator '1'.
        r->Level = user == kServiceUser ? 'S' : '1';
        if (AddRecord(d, kUserRightTable, r) < 0) abort();
    }
    auto* gr = NewRecord<GroupRightRecord>();
    snprintf(gr->GroupCode, sizeof gr->GroupCode, "%s", kGroup);
    snprintf(gr->ServiceDomain, sizeof gr->ServiceDomain, "%s", kServiceDomain);
    snprintf(gr->ServiceName, sizeof gr->ServiceName, "FTP_A_QS        ");
    snprintf(gr->ServiceType, sizeof gr->ServiceType, "**");
    gr->Level = '1';
    if (AddRecord(d, kGroupRightTable, gr) < 0) abort();
    auto* fr = NewRecord<FileRightRecord>();
    snprintf(fr->OwnerCode, sizeof fr->OwnerCode, "%s", kOperator);
    snprintf(fr->Folder, sizeof fr->Folder, "********");
    snprintf(fr->FileMask, sizeof fr->FileMask, "%-50s", "*");
    snprintf(fr->OpFlags, sizeof fr->OpFlags, "1111");
    if (AddRecord(d, kUserFileRightTable, fr) < 0) abort();
    return d;
}

UserDirectory* SharedDirectory() {
    // Built on the first call and never freed; every later call returns the same directory, so
    // targets that change records use NewFuzzDirectory instead.
    static UserDirectory* dir = NewFuzzDirectory();
    return dir;
}

ServerLink LoggedOnLink(const TlsLink& tls) {
    ServerLink link{};
    // The link borrows the SSL object and socket of tls, so it must not be used after tls is gone.
    link.Ssl = tls.client();
    link.Sock = tls.client_fd();
    snprintf(link.SessionId, sizeof link.SessionId, "SESS0001");
    snprintf(link.GateCode, sizeof link.GateCode, "%s", kGateUser);
    snprintf(link.UserName, sizeof link.UserName, "%s", kGateUser);
    return link;
}

std::string DigestFor(const char* name8, bool manager) {
    // Only kGateUser can log in as manager, with the digest of kGatePassword; any other manager
    // name gets "".
    if (manager) return CodeEquals(name8, kGateUser) ? DigestOf(kGatePassword) : "";
    // Group logins use the group code as the password, like the users.
    for (const char* code : {kOperator, kServiceUser, kGroup})
        if (CodeEquals(name8, code)) return DigestOf(code);
    return "";
}

}  // namespace tarn::fuzz
