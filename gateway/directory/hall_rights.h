// The online-business-hall rights list, loaded at start-up from
// "<GatePath>Public/Config/yytqx.conf" and again by a reload, and read by the
// user administration; and the mailbox list of "<GatePath>Data/mailbox.dat".
#pragma once

#include <string>

#include "gateway/core/ptrlist.h"
#include "gateway/proto/directory_types.h"

namespace tarn {

// One entry of the list.
struct HallRightEntry {
    char ServiceDomain[17];  // "%-16s"
    char ServiceName[17];    // "%-16s"
    char ServiceType[3];     // "%-2s"
    char Kind;               // the right's Level character
    char Description[256];
};

// Loads the INI file `path` (section "yytqx", key "NUMBER", sections "yytqx_%d")
// into `list`, newest first. Returns 1, or 0 when a record cannot be allocated
// (the list is then emptied). A missing file gives an empty list and 1.
int LoadHallRights(const char* path, PTRLIST* list);

// LoadHallRights for a reload, refusing what it would bend or pass over: a
// NUMBER that is not a number from 0 to 65535, a missing "yytqx_<i>" section, a
// missing or over-long domain (16), name (16), type (2), a "cs" that is not one
// character, and every malformed line (CheckedIni). A missing file gives an
// empty list. Returns 1, or 0 with "<path> line N: reason" in *why.
int LoadHallRightsChecked(const char* path, PTRLIST* list, std::string* why);

// Puts the entries of `fresh` in force in `list` (under the lock IsHallRight
// takes) and leaves the replaced entries in `fresh`, for the caller to free.
void ReplaceHallRights(PTRLIST* list, PTRLIST* fresh);

// True when both lists hold the same entries in the same order.
bool SameHallRights(PTRLIST* a, PTRLIST* b);

// True when `right` is an online-hall right: an entry of `list` has the same
// domain, name, type and a Kind equal to its Level; the first such entry decides.
// Takes the hall-rights lock, so a reload may replace the entries meanwhile.
bool IsHallRight(PTRLIST* list, const UserRightRecord& right);

// The most mailbox names "17" lists.
constexpr int kMailboxMaxNames = 10000;

// Checks "mailbox.dat" (section "MailBox", key "Number" = n, keys "1" to "n"
// each a name of up to 8 bytes) and gives the n names, 8 bytes each,
// space-padded, in *names. Refused: a Number that is not a number from 0 to
// kMailboxMaxNames, a missing key, a name longer than 8 bytes, a malformed
// line. A missing file gives no names. Returns 1, or 0 with the reason in *why.
int CheckMailboxFile(const std::string& path, std::string* names, std::string* why);

// The mailbox names in force (as CheckMailboxFile gives them), set at start-up
// and by each reload; false before the first set.
void SetMailboxNames(const std::string& names);
bool MailboxNamesInForce(std::string* names);

}  // namespace tarn
