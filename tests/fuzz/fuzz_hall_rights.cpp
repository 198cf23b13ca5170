// Fuzz target: the online-business-hall rights file "yytqx.conf" (INI: section
// "yytqx" with NUMBER, sections "yytqx_<n>" with domain, name, type, cs, desc),
// loaded into the rights list, each entry then looked up as a user right; and
// the same text as the mailbox list "mailbox.dat" (section "MailBox", Number,
// keys 1..n).
// Input: the file's text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/services/admin.h"
#include "gateway/proto/admin_types.h"
#include "gateway/directory/hall_rights.h"
#include "tests/fuzz/fuzz_support.h"

using namespace tarn;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::Workdir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path =
        fuzz::WriteWorkFile("Public/Config/yytqx.conf", std::string(reinterpret_cast<const char*>(data), size));
    PTRLIST* list = NewPtrList();
    if (!list) return 0;
    if (LoadHallRights(path.c_str(), list)) {
        int checked = 0;  // lookups walk the list: only the newest entries are looked up
        PtrListForEach(list, [&](void* item) {
            auto* e = static_cast<HallRightEntry*>(item);
            if (strnlen(e->ServiceDomain, sizeof e->ServiceDomain) != 16 ||
                strnlen(e->ServiceName, sizeof e->ServiceName) != 16 ||
                strnlen(e->ServiceType, sizeof e->ServiceType) != 2 ||
                strnlen(e->Description, sizeof e->Description) == sizeof e->Description)
                abort();
            // The right an entry describes is an online-hall right.
            UserRightRecord right{};
            memcpy(right.ServiceDomain, e->ServiceDomain, sizeof right.ServiceDomain);
            memcpy(right.ServiceName, e->ServiceName, sizeof right.ServiceName);
            memcpy(right.ServiceType, e->ServiceType, sizeof right.ServiceType);
            right.Level = e->Kind;
            if (!IsHallRight(list, right)) abort();
            return ++checked < 64;
        });
    }
    DeletePtrList(list, kPtrListFreeItems);

    const std::string mailboxes = ReadMailboxList(path);
    if (mailboxes.size() % MAILBOX_NAME_LEN != 0 || mailboxes.size() > size_t(kMailboxMax) * MAILBOX_NAME_LEN) abort();
    return 0;
}
