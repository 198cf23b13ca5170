// Fuzz target: the server address table ("address.conf", an INI file with a
// section per network type and purpose holding NUMBER and s1..sN "host/port"),
// loaded for every network type, purpose and root kind.
// Input: the file's text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/core/ptrlist.h"
#include "gateway/core/config.h"
#include "gateway/core/config_types.h"
#include "tests/fuzz/fuzz_support.h"

using namespace tarn;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::Workdir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string file =
        fuzz::WriteWorkFile("Public/Config/address.conf", std::string(reinterpret_cast<const char*>(data), size));
    PTRLIST* list = NewPtrList();
    if (!list) return 0;
    for (int net = -1; net <= 4; ++net) {
        for (int purpose : {int(kAddrClient), int(kAddrServer), int(kAddrFastFTP), int(kAddrHttpRelay), 7}) {
            for (int root = 0; root <= 1; ++root) {
                int n = LoadAddressSection(file.c_str(), net, purpose, root, list);
                if (n != list->ops->GetCount(list) || n > 10000) abort();
                PtrListForEach(list, [](void* item) {
                    auto* e = static_cast<AddressEntry*>(item);
                    if (strnlen(e->Host, sizeof e->Host) == sizeof e->Host) abort();
                    return true;
                });
            }
        }
    }
    DeletePtrList(list, kPtrListFreeItems);
    return 0;
}
