// Fuzz target: the file-operation rights check of business requests: the data
// part of an upload, download, rename or delete (two name lengths, three
// integers, the names in UTF-16LE with a mailbox before a backslash) checked
// against the file rights of an operator or a group leader; and the name
// shortening and mask matching of the refusal texts.
// Input: a control byte (bits 0-2 the service: upload, download, rename,
// delete, or one without a file operation; bit 3 a group leader asks), then
// the request's data part.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/directory/file_rights.h"
#include "gateway/directory/tables.h"
#include "tests/fuzz/fuzz_directory.h"
#include "tests/fuzz/fuzz_support.h"

using namespace tarn;

namespace {

struct Service {
    const char* name;
    const char* type;
};
const Service kServices[] = {{"FTP_UP", "01"}, {"FTP_DOWN", "02"}, {"FTP_REN", "03"}, {"FTP_DEL", "04"}, {"QUERY", "01"}};

UserDirectory* g_dir = nullptr;

void AddFileRight(UserDirectory* d, TableId t, const char* owner, const char* folder, const char* mask, const char* ops) {
    auto* r = static_cast<FileRightRecord*>(calloc(1, sizeof(FileRightRecord)));
    snprintf(r->OwnerCode, sizeof r->OwnerCode, "%-8s", owner);
    snprintf(r->Folder, sizeof r->Folder, "%-8s", folder);
    snprintf(r->FileMask, sizeof r->FileMask, "%-50s", mask);
    snprintf(r->OpFlags, sizeof r->OpFlags, "%s", ops);
    if (AddRecord(d, t, r) < 0) free(r);
}

void Setup() {
    fuzz::Workdir();
    fuzz::WriteWorkFile("Data/ExtRightTable.dat",
                        "DOMAIN01|FTP_UP|01|0\nDOMAIN01|FTP_DOWN|02|1\nDOMAIN01|FTP_REN|03|2\nDOMAIN01|FTP_DEL|04|3\n");
    g_dir = fuzz::NewFuzzDirectory();
    if (LoadExtRightTable(g_dir) != 4) abort();
    AddFileRight(g_dir, kGroupFileRightTable, fuzz::kGroup, "MAILBOX1", "*.txt", "1111");
    AddFileRight(g_dir, kGroupFileRightTable, fuzz::kGroup, "********", "[a-z]*.dat", "0101");
    AddFileRight(g_dir, kUserFileRightTable, fuzz::kOperator, "MAILBOX1", "*.t?t", "1000");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!g_dir) Setup();
    fuzz::Input in(data, size);
    const uint8_t control = in.Byte();
    const Service& svc = kServices[(control & 7) % 5];
    const bool leader = control & 8;
    const std::string part = in.Rest();

    ReqHead req;
    memset(&req, 0, sizeof req);
    snprintf(req.ServiceDomain, sizeof req.ServiceDomain, "%-16s", "DOMAIN01");
    snprintf(req.ServiceName, sizeof req.ServiceName, "%-16s", svc.name);
    snprintf(req.ServiceType, sizeof req.ServiceType, "%s", svc.type);
    char why[kRightTextLen];
    FileCheck(g_dir, leader, leader ? fuzz::kGroup : fuzz::kOperator, req,
              reinterpret_cast<const unsigned char*>(part.data()), part.size(), why);
    if (strnlen(why, sizeof why) == sizeof why) abort();

    // The data part as a name for the refusal texts, and as mask and name.
    const std::string whole = part.substr(0, part.find('\0'));
    const std::string shortened = ShortFileName(whole);
    if (whole.size() >= 16 ? shortened.size() > 17 : shortened != whole) abort();
    const size_t half = part.size() / 2;
    const std::string mask = part.substr(0, half).c_str(), name = part.substr(half).c_str();
    FileMaskMatches(mask.c_str(), name.c_str());
    return 0;
}
