// File-operation rights of business requests: which mailboxes and file names an
// operator or a group leader may upload, download, rename or delete.
#pragma once

#include "gateway/client/session.h"
#include "gateway/client/wire_types.h"

namespace tarn {
}  // namespace tarn
