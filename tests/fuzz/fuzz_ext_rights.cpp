// Fuzz target: the plain-text extended-rights table "Data/ExtRightTable.dat"
// (lines "domain|name|type|digit", tab runs as '|', comments), loaded and then
// looked up with the keys of every loaded record, also padded with blanks.
// Input: the file's bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gateway/directory/tables.h"
#include "tests/fuzz/fuzz_support.h"

using namespace tarn;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::Workdir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& w = fuzz::Workdir();
    fuzz::WriteWorkFile("Data/ExtRightTable.dat", std::string(reinterpret_cast<const char*>(data), size));
    UserDirectory* d = NewUserDirectory(w.c_str());
    if (!d) return 0;
    int n = LoadExtRightTable(d);
    if (n >= 0 && n != d->ExtRights->ops->GetCount(d->ExtRights)) abort();
    PtrListForEach(d->ExtRights, [&](void* item) {
        auto* r = static_cast<ExtRightRecord*>(item);
        if (r->OpKind < '0' || r->OpKind > '3') abort();
        const std::string domain = r->ServiceDomain, name = r->ServiceName, type = r->ServiceType;
        DirCursor c1, c2;
        ExtRightRecord copy;
        int plain = 0, padded = 0;
        while (NextExtRight(d, domain.c_str(), name.c_str(), type.c_str(), &c1, &copy)) ++plain;
        const std::string pd = " \t" + domain + "  ", pn = name + "\t", pt = "  " + type;
        while (NextExtRight(d, pd.c_str(), pn.c_str(), pt.c_str(), &c2, &copy)) ++padded;
        // Blanks around a key never change what it finds.
        if (plain != padded) abort();
        return true;
    });
    FreeUserDirectory(d);
    return 0;
}
