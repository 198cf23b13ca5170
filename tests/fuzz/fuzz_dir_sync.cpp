// Fuzz target: the server's answers to the gateway's directory requests on an
// SSL server link (each a transaction-number reply, then a "41" reply with
// RepHead and records):
//   0 a reported change (the echoed change with ResultCode and ResultText);
//   1 the single online-hall requests (one WSYYT_REP);
//   2 the online-hall rights query (WSYYT_REP records);
//   3 the directory version query (gateway code and InfoVersion);
//   4 the download of the server's copy (288-byte records);
//   5 the whole refresh: version, download, sorting into the six tables and
//     their files, which are then loaded again;
//   6 the device report (the echoed report with ResultCode and ResultText).
// Input: one byte choosing the exchange, then the server's bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "gateway/directory/sync.h"
#include "gateway/directory/tables.h"
#include "gateway/proto/trans_halv.h"
#include "tests/fuzz/fuzz_directory.h"
#include "tests/fuzz/fuzz_support.h"

using namespace tarn;

namespace {

constexpr int kExchanges = 7;
constexpr char kPin[9] = "12345678";
std::mutex g_pin_lock;

void CheckText(const char* text) {
    if (strnlen(text, kSyncTextLen) == size_t(kSyncTextLen)) abort();  // always a terminated text
}

UserRecord SomeUser() {
    UserRecord u{};
    UserRecord* found = FindUser(fuzz::SharedDirectory(), fuzz::kOperator, &u);
    if (!found) abort();
    return u;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::Workdir();
    fuzz::SharedPki();
    fuzz::SharedDirectory();
    SetMaxFrameSize(4u << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Workdir();
    fuzz::Input in(data, size);
    const uint8_t control = in.Byte();
    const int exchange = control % kExchanges;
    fuzz::TlsLink tls(in.Rest());
    if (!tls.ok()) return 0;
    ServerLink link = fuzz::LoggedOnLink(tls);
    char text[kSyncTextLen];
    text[0] = '\0';
    const UserRecord user = SomeUser();

    switch (exchange) {
    case 0: {
        UserInfoRecord rec;
        UserInfoForUser(&rec, fuzz::kGateUser, kOpChange, user);
        TransUserInfoToSvr(&link, rec, text);
        break;
    }
    case 1: {
        HallRequest req;
        const int which = (control / kExchanges) % 4;
        BuildHallRequest(&req, fuzz::kGateUser, user, "5312"[which], nullptr, nullptr, fuzz::kGroup);
        if (which == 0) DelYYTUsr(&link, req, text);
        else if (which == 1) ModifyYYTUsrPwd(&link, req, text);
        else if (which == 2) DelYYTRight(&link, req, text);
        else AddYYTRight(&link, req, text);
        break;
    }
    case 2: {
        HallRequest req;
        BuildHallRequest(&req, fuzz::kGateUser, user, '0', nullptr, nullptr, fuzz::kGroup);
        PTRLIST* list = NewPtrList();
        int n = QryYYTRight(&link, req, list, text);
        if (n >= 0 && n != list->ops->GetCount(list)) abort();
        if (n < 0 && list->ops->GetCount(list) != 0) abort();  // nothing added on failure
        DeletePtrList(list, kPtrListFreeItems);
        break;
    }
    case 3: {
        VersionRecord v;
        DoQueryUserInfoVersionFromSvr(&link, fuzz::kGateUser, &v, text);
        break;
    }
    case 4: {
        PTRLIST* list = NewPtrList();
        if (DoQueryUserInfoFromSvr(&link, fuzz::kGateUser, list, text) < 0 && list->ops->GetCount(list) != 0) abort();
        DeletePtrList(list, kPtrListFreeItems);
        break;
    }
    case 5: {
        fuzz::RemoveWorkPath("Data");
        fuzz::WriteWorkFile("Data/.keep", "");
        UserDirectory* d = NewUserDirectory(fuzz::Workdir().c_str());
        if (!d) break;
        if (RefreshDirectory(&link, fuzz::kGateUser, d, kPin, &g_pin_lock, text) == kRefreshWritten) {
            // What was written loads under the same PIN.
            TableKey key;
            MakeTableKey(kPin, &key);
            for (TableId t : kTableLoadOrder) LoadTable(d, t, key);
        }
        FreeUserDirectory(d);
        break;
    }
    default: {
        DeviceInfoEx info{};
        memcpy(info.Text1, "SOFT DEVICE", 11);
        info.Number = 7;
        DeviceInfoRecord rec;
        BuildDeviceInfoRecord(&rec, fuzz::kGateUser, "soft", info);
        DeviceInfoReply reply;
        DoTransDeviceInfo(&link, rec, &reply, text);
        break;
    }
    }
    CheckText(text);
    return 0;
}
