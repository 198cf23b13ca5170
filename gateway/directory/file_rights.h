// File-operation rights of business requests: which mailboxes and file names an
// operator or a group leader may upload, download, rename or delete, and the
// business rights checked before them.
#pragma once

#include <cstddef>
#include <string>

#include "gateway/directory/tables.h"
#include "gateway/proto/wire_types.h"

namespace tarn {

constexpr int kRightTextLen = 256;  // every `why` buffer below holds this many bytes

// Offsets in the data part of a file-operation request: two name lengths in bytes,
// three network-order integers, then both names in UTF-16LE.
constexpr size_t kFileOpHeadLen = 14;
constexpr size_t kFileNameMax = 256;  // bytes of a name in the system code page

// The data part of a file-operation request (the bytes behind the 128-byte
// message head), as far as a file check reads it.
struct FileOpData {
    const unsigned char* Data;
    size_t Len;
};

// The checks below hold a DirectoryWalk on the directory for all their walks
// (the business checks one walk over the rights and the file check behind them),
// so the caller must not hold one itself.

// Business right of an operator (kind 0): the user rights of `user`, then, when
// file_op is given (ExtFtpRight '1'), the operator file check on it. 1 allowed;
// 0 refused with the reason in why[kRightTextLen].
int OperatorBusinessCheck(UserDirectory* dir, const char* user, const FileOpData* file_op,
                          const ReqHead& req, char* why);
// Business right of a group leader (kind 1): the group rights of `group`, then
// the group file check when file_op is given.
int GroupBusinessCheck(UserDirectory* dir, const char* group, const FileOpData* file_op,
                       const ReqHead& req, char* why);

// The file check itself: `leader` selects the group leader's walk (code = the
// group) or the operator's (code = the user); `data`/`len` is the request's data
// part (the bytes behind the 128-byte message head that the frame holds). A name
// whose file part holds a further '\' or '/' or "..", or whose mailbox part holds
// '/' or "..", leaves its mailbox and is refused before the notice ("TZ", "LS")
// exception and the folder check.
int FileCheck(UserDirectory* dir, bool leader, const char* code, const ReqHead& req,
              const unsigned char* data, size_t len, char* why);

// Mask check: 1 when every operation of `required` (4 characters, '1' = needed)
// is granted by `granted`. A granted mask shorter than the required one refuses
// and leaves why as it was; otherwise the first place whose granted character is
// below the required one refuses with the text naming that place's operation.
int CheckFileMask(const char* granted, const char* required, char* why);

// A file right's Folder (padded field) matches a mailbox: it is "********" or
// equals the mailbox, both without leading and trailing spaces and tabs.
bool FolderMatches(const char* folder, const char* mailbox);
// A file right's FileMask (padded field, trimmed first) matches a file name by the
// fnmatch rules with no flags.
bool FileMaskMatches(const char* mask, const char* name);

// Whether `granting` covers `other`: folder, then mask (granting's mask matched
// against other's mask), then, when `check_ops`, the OpFlags position by position.
// Returns 1 or 0. When the operations check ran, *ops_checked is set and, on a
// refusal by it, why holds "该操作员无此类文件的%s权限!" or, for a shorter granting
// string, "该操作员无此权限!".
int FileRightCovers(const FileRightRecord& granting, const FileRightRecord& other, bool check_ops,
                    char* why, bool* ops_checked);

// A file name as the refusal texts show it: 16 bytes or more become the first 8
// (7 when the eighth would split a double-byte character), "..." and the last 6
// (not splitting a double-byte character).
std::string ShortFileName(const std::string& name);

}  // namespace tarn
