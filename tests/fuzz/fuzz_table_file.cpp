// Fuzz target: the files of "<GatePath>Data/": the six enciphered table files
// (loaded, looked up, saved and loaded again), "Serial.dat" and "GatePin.dat".
// Input: one control byte, then the file's bytes.
//   value % 8 < 6: that table (TableId); bit 3: the records are taken as they
//   stand (the record cipher replaced by a copy, so that the fuzzer reaches the
//   record parsing), otherwise they are deciphered with the PIN key;
//   value % 8 == 6: "Serial.dat"; 7: "GatePin.dat" checked against a PIN.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/client/pin_file.h"
#include "gateway/directory/tables.h"
#include "tests/fuzz/fuzz_support.h"

using namespace tarn;

namespace {

// The record cipher as a plain copy (same length in and out).
int CopyCipher(int, const unsigned char*, int, int, const unsigned char* in, int inlen, unsigned char* out,
               int* outlen) {
    if (inlen < 0 || *outlen < inlen) return 0;
    memcpy(out, in, size_t(inlen));
    *outlen = inlen;
    return 1;
}

// Walks every lookup that sessions use, with the codes of the loaded records.
void Lookups(UserDirectory* d) {
    PTRLIST* users = TableList(d, kUserTable);
    PtrListForEach(users, [&](void* item) {
        auto* u = static_cast<UserRecord*>(item);
        UserRecord copy;
        if (!FindUser(d, u->UserCode, &copy)) abort();  // a loaded user is found by its code
        DirCursor c1, c2, c3;
        UserRightRecord r;
        while (NextUserRight(d, u->UserCode, &c1, &r)) {
        }
        while (NextUserOfGroup(d, u->GroupCode, &c2, &copy)) {
        }
        FileRightRecord f;
        while (NextUserFileRight(d, u->UserCode, &c3, &f)) {
        }
        return true;
    });
    PtrListForEach(TableList(d, kGroupTable), [&](void* item) {
        auto* g = static_cast<GroupRecord*>(item);
        GroupRecord copy;
        if (!FindGroup(d, g->GroupCode, &copy)) abort();
        DirCursor c1, c2, c3;
        GroupRightRecord r;
        while (NextGroupRight(d, g->GroupCode, &c1, &r)) {
        }
        UserRightRecord ur;
        while (NextUserRightOfGroup(d, g->GroupCode, &c2, &ur)) {
        }
        FileRightRecord f;
        while (NextGroupFileRight(d, g->GroupCode, &c3, &f)) {
        }
        return true;
    });
    // Codes of the other tables as lookup keys.
    PtrListForEach(TableList(d, kUserRightTable), [&](void* item) {
        auto* r = static_cast<UserRightRecord*>(item);
        DirCursor c;
        UserRightRecord copy;
        int n = 0;
        while (NextUserRight(d, r->UserCode, &c, &copy)) ++n;
        if (n == 0) abort();  // the record itself matches
        return true;
    });
    PtrListForEach(TableList(d, kGroupRightTable), [&](void* item) {
        auto* r = static_cast<GroupRightRecord*>(item);
        DirCursor c;
        GroupRightRecord copy;
        int n = 0;
        while (NextGroupRight(d, r->GroupCode, &c, &copy)) ++n;
        if (n == 0) abort();
        return true;
    });
    for (TableId t : {kUserFileRightTable, kGroupFileRightTable}) {
        PtrListForEach(TableList(d, t), [&](void* item) {
            auto* r = static_cast<FileRightRecord*>(item);
            DirCursor c;
            FileRightRecord copy;
            int n = 0;
            while ((t == kUserFileRightTable ? NextUserFileRight(d, r->OwnerCode, &c, &copy)
                                             : NextGroupFileRight(d, r->OwnerCode, &c, &copy)))
                ++n;
            if (n == 0) abort();
            return true;
        });
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::Workdir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& w = fuzz::Workdir();
    fuzz::Input in(data, size);
    const uint8_t control = in.Byte();
    const std::string bytes = in.Rest();
    const int what = control % 8;
    fuzz::RemoveWorkPath("Data");

    if (what == 7) {
        fuzz::WriteWorkFile("Data/GatePin.dat", bytes);
        int rc = CheckPin(w.c_str(), "12345678");
        if (rc > 0 || rc < -3) abort();
        return 0;
    }
    UserDirectory* d = NewUserDirectory(w.c_str());
    if (!d) return 0;
    if (what == 6) {
        fuzz::WriteWorkFile("Data/Serial.dat", bytes);
        LoadSerial(d);
        FreeUserDirectory(d);
        return 0;
    }

    const TableId table = TableId(what);
    if (control & 8) d->Encrypt = d->Decrypt = CopyCipher;
    TableKey key;
    MakeTableKey("12345678", &key);
    fuzz::WriteWorkFile("Data/" + TablePath(d, table).substr(w.size() + 5), bytes);
    int loaded = LoadTable(d, table, key);
    if (loaded < 0 || loaded > int(bytes.size()) / TableRecordLen(table) || loaded != TableCount(d, table)) abort();
    Lookups(d);

    // What was loaded is saved and loads again to the same records.
    int saved = SaveTable(d, table, key);
    if (loaded > 0 && saved != loaded) abort();
    if (LoadTable(d, table, key) != loaded) abort();
    FreeUserDirectory(d);
    return 0;
}
