// File-operation rights of business requests: the business-right walks over the
// user and group rights, and the file checks over the extended-rights table and
// the user and group file rights.
#include "gateway/directory/file_rights.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gateway/proto/wire_types.h"
#include "platform/gbk.h"

namespace tarn {
namespace {

// Operation names by OpFlags place: upload, download, rename, delete.
const char* const kOpNames[4] = {"上传", "下载", "更名", "删除"};

const char kAllDomain[] = "*ALL            ";
const char kAllNames[] = "****************";
const char kAllTypes[] = "**";
const char kAllFolders[] = "********";

// The text without leading and trailing spaces and tabs.
std::string Trimmed(const char* s) {
    const char* b = s;
    while (*b == ' ' || *b == '\t') ++b;
    size_t n = strlen(b);
    while (n > 0 && (b[n - 1] == ' ' || b[n - 1] == '\t')) --n;
    return std::string(b, n);
}

// Whether the parts of a name stay inside their mailbox: the file part names one
// file of the mailbox (no further '\' or '/', no ".."), and the mailbox part
// names no other folder (no '/', no ".."). On the server's side either
// separator opens a folder and ".." leaves one, so such a name could reach
// files that the mailbox's rights do not cover.
bool StaysInMailbox(const std::u16string& mailbox, const std::u16string& file) {
    return file.find_first_of(u"\\/") == std::u16string::npos &&
           file.find(u"..") == std::u16string::npos &&
           mailbox.find(u'/') == std::u16string::npos &&
           mailbox.find(u"..") == std::u16string::npos;
}

// The name a file-operation request acts on, split at its first backslash. The
// split is made on the UTF-16 text, so that a double-byte character whose second
// byte is 0x5C is never taken for the separator. Names of an odd byte length,
// with a NUL inside, or without a GBK form fail. Trailing NUL characters (a
// terminator counted in the length) are dropped. *contained tells whether the
// name stays inside its mailbox (StaysInMailbox).
bool RequestName(const ReqHead& req, const unsigned char* data, size_t len, std::string* mailbox,
                 std::string* file, bool* has_folder, bool* contained) {
    if (!data || len < kFileOpHeadLen) return false;
    const size_t l1 = data[0], l2 = data[1];
    if (kFileOpHeadLen + l1 + l2 > len) return false;
    const bool second = strcmp(req.ServiceType, "03") == 0;
    const unsigned char* p = data + kFileOpHeadLen + (second ? l1 : 0);
    const size_t n = second ? l2 : l1;
    if (n % 2) return false;
    std::u16string w;
    for (size_t i = 0; i < n; i += 2) w.push_back(char16_t(p[i] | (p[i + 1] << 8)));
    while (!w.empty() && w.back() == u'\0') w.pop_back();
    if (w.find(u'\0') != std::u16string::npos) return false;
    const size_t slash = w.find(u'\\');
    *has_folder = slash != std::u16string::npos;
    std::u16string head = *has_folder ? w.substr(0, slash) : std::u16string();
    std::u16string tail = *has_folder ? w.substr(slash + 1) : w;
    *contained = StaysInMailbox(head, tail);
    if (!Utf16ToGbk(head, mailbox) || !Utf16ToGbk(tail, file)) return false;
    return mailbox->size() + (*has_folder ? 1 : 0) + file->size() <= kFileNameMax;
}

bool IsNoticeFile(const std::string& file) {
    if (file.size() < 2) return false;
    char a = char(toupper(static_cast<unsigned char>(file[0]))),
         b = char(toupper(static_cast<unsigned char>(file[1])));
    return (a == 'T' && b == 'Z') || (a == 'L' && b == 'S');
}

void NoFileRight(char* why, const std::string& mailbox, const std::string& file, int op) {
    snprintf(why, kRightTextLen, "该操作员无%s\\%s文件的%s权限!", mailbox.c_str(),
             ShortFileName(file).c_str(), kOpNames[op]);
}

void NoMailboxRight(char* why, const std::string& mailbox) {
    snprintf(why, kRightTextLen, "该操作员无信箱%s的文件操作权限!", mailbox.c_str());
}

// A file right that grants the operation on the file: folder, mask and OpFlags.
bool Grants(const FileRightRecord& r, const std::string& file, const char* required, char* why) {
    return FileMaskMatches(r.FileMask, file.c_str()) && CheckFileMask(r.OpFlags, required, why);
}

}  // namespace

std::string ShortFileName(const std::string& name) {
    const size_t n = name.size();
    if (n < 16) return name;
    const size_t head = GbkCutLength(name.data(), n, 8);
    // The tail starts at the first character boundary that leaves at most 6 bytes.
    size_t i = 0;
    while (n - i > 6) i += GbkCutLength(name.data() + i, n - i, 2);  // 1 or 2 bytes
    return name.substr(0, head) + "..." + name.substr(i);
}

int CheckFileMask(const char* granted, const char* required, char* why) {
    const size_t g = strlen(granted), r = strlen(required);
    if (g < r) return 0;
    for (size_t i = 0; i < 4 && i < r; ++i) {
        if (static_cast<unsigned char>(granted[i]) < static_cast<unsigned char>(required[i])) {
            snprintf(why, kRightTextLen, "该操作员无此类文件的%s权限!", kOpNames[i]);
            return 0;
        }
    }
    return 1;
}

bool FolderMatches(const char* folder, const char* mailbox) {
    const std::string f = Trimmed(folder);
    return f == kAllFolders || f == Trimmed(mailbox);
}

bool FileMaskMatches(const char* mask, const char* name) {
    return fnmatch(Trimmed(mask).c_str(), name, 0) == 0;
}

int FileRightCovers(const FileRightRecord& granting, const FileRightRecord& other, bool check_ops,
                    char* why, bool* ops_checked) {
    if (!FolderMatches(granting.Folder, other.Folder)) return 0;
    if (!FileMaskMatches(granting.FileMask, Trimmed(other.FileMask).c_str())) return 0;
    if (!check_ops) return 1;
    if (ops_checked) *ops_checked = true;
    snprintf(why, kRightTextLen, "该操作员无此权限!");
    return CheckFileMask(granting.OpFlags, other.OpFlags, why);
}

namespace {

// FileCheck with the caller holding a DirectoryWalk on `dir`.
int FileCheckInWalk(UserDirectory* dir, bool leader, const char* code, const ReqHead& req,
                    const unsigned char* data, size_t len, char* why) {
    snprintf(why, kRightTextLen, "该操作员无此类文件的操作权限!");
    if (!dir || !code) return 0;
    DirCursor ext_cursor;
    ExtRightRecord ext;
    if (!NextExtRight(dir, req.ServiceDomain, req.ServiceName, req.ServiceType, &ext_cursor, &ext))
        return 1;
    std::string mailbox, file;
    bool has_folder = false, contained = false;
    if (!RequestName(req, data, len, &mailbox, &file, &has_folder, &contained)) return 0;
    if (ext.OpKind < '0' || ext.OpKind > '3') return 1;
    const int op = ext.OpKind - '0';
    char required[5] = "0000";
    required[op] = '1';
    snprintf(why, kRightTextLen, "该操作员无此类文件的%s权限!", kOpNames[op]);
    // A name without a backslash names no mailbox, and no right can be checked.
    if (!has_folder) {
        NoMailboxRight(why, "");
        return 0;
    }
    // A name that leaves its mailbox is refused before the notice exception and
    // the folder check, which both read only the mailbox and the file name.
    if (!contained) {
        NoFileRight(why, mailbox, file, op);
        return 0;
    }
    if (op == 1 && IsNoticeFile(file)) return 1;

    char group[9];
    if (leader) {
        if (!FindGroup(dir, code)) return 0;
        snprintf(group, sizeof group, "%s", code);
    } else {
        UserRecord user;
        if (!FindUser(dir, code, &user)) return 0;
        memcpy(group, user.GroupCode, sizeof group);
    }
    bool mailbox_matched = false;
    DirCursor gc;
    FileRightRecord r;
    while (NextGroupFileRight(dir, group, &gc, &r)) {
        if (!FolderMatches(r.Folder, mailbox.c_str())) continue;
        mailbox_matched = true;
        if (!Grants(r, file, required, why)) continue;
        if (leader) return 1;
        // An operator needs a right of its own as well.
        bool own_matched = false;
        DirCursor uc;
        FileRightRecord u;
        while (NextUserFileRight(dir, code, &uc, &u)) {
            if (!FolderMatches(u.Folder, mailbox.c_str())) continue;
            own_matched = true;
            if (Grants(u, file, required, why)) return 1;
        }
        if (own_matched)
            NoFileRight(why, mailbox, file, op);
        else
            NoMailboxRight(why, mailbox);
        return 0;
    }
    if (mailbox_matched)
        NoFileRight(why, mailbox, file, op);
    else
        NoMailboxRight(why, mailbox);
    return 0;
}

}  // namespace

int FileCheck(UserDirectory* dir, bool leader, const char* code, const ReqHead& req,
              const unsigned char* data, size_t len, char* why) {
    DirectoryWalk walk(dir);
    return FileCheckInWalk(dir, leader, code, req, data, len, why);
}

// The business checks hold one DirectoryWalk over the rights walk and the file
// check behind it, so that a reload never comes between two steps of a cursor.
int OperatorBusinessCheck(UserDirectory* dir, const char* user, const FileOpData* file_op,
                          const ReqHead& req, char* why) {
    snprintf(why, kRightTextLen, "该操作员无此权限!");
    if (!dir) return 0;
    DirectoryWalk walk(dir);
    bool granted = false;
    DirCursor cursor;
    UserRightRecord r;
    while (!granted && NextUserRight(dir, user, &cursor, &r)) {
        const bool domain =
            !strcmp(r.ServiceDomain, req.ServiceDomain) || !strcmp(r.ServiceDomain, kAllDomain);
        const bool same_name = !strcmp(r.ServiceName, req.ServiceName);
        granted = domain &&
                  (!strcmp(r.ServiceName, kAllNames) ||
                   (same_name && !strcmp(r.ServiceType, kAllTypes)) ||
                   (same_name && !strcmp(r.ServiceType, req.ServiceType) && r.Option[2] == '1'));
    }
    if (!granted) return 0;
    if (!file_op) return 1;
    return FileCheckInWalk(dir, false, user, req, file_op->Data, file_op->Len, why);
}

int GroupBusinessCheck(UserDirectory* dir, const char* group, const FileOpData* file_op,
                       const ReqHead& req, char* why) {
    snprintf(why, kRightTextLen, "组长不能做业务,请用操作员登录!");
    if (!dir) return 0;
    DirectoryWalk walk(dir);
    const bool file_service = !strcmp(req.ServiceName, "FTP_A_QS        ") ||
                              !strcmp(req.ServiceName, "FTP_A_BULLET    ");
    bool granted = false;
    DirCursor cursor;
    GroupRightRecord r;
    while (!granted && NextGroupRight(dir, group, &cursor, &r)) {
        if (strcmp(r.ServiceDomain, req.ServiceDomain) != 0) continue;
        if (!strcmp(r.ServiceName, kAllNames)) {
            granted = true;
            break;
        }
        const bool named =
            !strcmp(r.ServiceName, req.ServiceName) &&
            (!strcmp(r.ServiceType, kAllTypes) || !strcmp(r.ServiceType, req.ServiceType));
        granted = named && file_service;
    }
    if (!granted) return 0;
    if (!file_op) return 1;
    return FileCheckInWalk(dir, true, group, req, file_op->Data, file_op->Len, why);
}

}  // namespace tarn
