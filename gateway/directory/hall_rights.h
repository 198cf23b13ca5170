// The online-business-hall rights list, loaded once at start-up from
// "<GatePath>Public/Config/yytqx.conf" and read by the user administration.
#pragma once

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

// True when `right` is an online-hall right: an entry of `list` has the same
// domain, name, type and a Kind equal to its Level; the first such entry decides.
// The list is only read once loaded, so no lock is taken.
bool IsHallRight(PTRLIST* list, const UserRightRecord& right);

}  // namespace tarn
