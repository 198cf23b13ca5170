// Card steps shared by the SJY2 bodies: opening, manager state, keys, flash words.
#include "plugins/sjy2/sjy2_card.h"

#include <string>

#include "plugins/sjy2/sjy2_config.h"

namespace sjy2 {

// The order follows OpenRows (parameter, device, file); OpenCard returns one of these rows or
// CDIP_ROW_SUCCESS.
const OpenRows kSessionRows = {CDIP_ROW_C_PARAMETER, CDIP_ROW_C_DEVICE, CDIP_ROW_C_FILE};
const OpenRows kStorageRows = {CDIP_ROW_M_PARAMETER, CDIP_ROW_M_CONNECT, CDIP_ROW_M_FILE};

// Accepts 0 through kMaxDeviceNumber inclusive. The error text is set only on failure.
bool DeviceNumberOk(cdip::Call& c, int dev_num) {
    if (dev_num >= 0 && dev_num <= kMaxDeviceNumber) return true;
    c.ErrorText = "Wrong Device Number!";
    return false;
}

// The result is printed as unsigned hex with at least four digits, so a result of -1 appears as
// 0xffffffff.
void CardFailed(const cdip::Call& c, int line, const char* what, int rc) {
    c.Log(line, cdip::kLogError, "%s;card result: 0x%04x.", what, static_cast<unsigned>(rc));
}

int OpenCard(cdip::Call& c, const OpenRows& rows, int dev_num, const char* dev_param,
             const char* pin, VMCSP_HANDLE* h) {
    *h = nullptr;
    // Because *h was cleared first, this return and every later failing return leave the caller a
    // null handle.
    if (!DeviceNumberOk(c, dev_num)) return rows.Param;
    std::string path;
    // kConfigBadParam maps to the Param row; kConfigWriteFailed and any other result map to the
    // File row.
    switch (PrepareConfig(kBuild, dev_num, dev_param, &path)) {
        case kConfigOk:
            break;
        case kConfigBadParam:
            return rows.Param;
        default:
            return rows.File;
    }
    // The PIN goes to the library's open call, which does not read it.
    int rc = VMCSP_Init(h, path.c_str(), pin);
    // A zero result with a null handle also counts as failure, and the handle is cleared again
    // before returning.
    if (rc != 0 || !*h) {
        CardFailed(c, __LINE__, "VMCSP_Init", rc);
        *h = nullptr;
        return rows.Device;
    }
    unsigned char st[VMCSP_RUNSTATUS_LEN];
    rc = VMCSP_GetCardRunStatus(*h, st);
    int row = CDIP_ROW_SUCCESS;
    // Login is tried only when the status was read and byte 3 is not 1; the short-circuit stops a
    // failed status read from also trying a login.
    if (rc != 0) {
        CardFailed(c, __LINE__, "VMCSP_GetCardRunStatus", rc);
        row = rows.Device;
    } else if (st[3] != 1 && (rc = VMCSP_OperatorLogin(*h, nullptr, 0)) != 0) {
        CardFailed(c, __LINE__, "VMCSP_OperatorLogin", rc);
        row = rows.File;
    }
    if (row != CDIP_ROW_SUCCESS) VMCSP_End(h);
    return row;
}

int ManagerState(VMCSP_HANDLE h) {
    unsigned char st[VMCSP_RUNSTATUS_LEN];
    if (VMCSP_GetCardRunStatus(h, st) != 0) return -1;
    return ManagerStateOf(st);
}

// Byte 1 is taken as the manager count, and the low VMCSP_MAX_MANAGERS bits of byte 5 as the
// logged-in managers. Example: with 3 managers and 2 logged in, (4+3)/6 = 1, so the result is 1;
// with 1 logged in, (2+3)/6 = 0, so the result is 0.
int ManagerStateOf(const unsigned char st[VMCSP_RUNSTATUS_LEN]) {
    int managers = st[1];
    int logged = 0;
    for (int i = 0; i < VMCSP_MAX_MANAGERS; ++i) logged += (st[5] >> i) & 1;
    // A card without managers grants their state itself; counting would divide by zero.
    if (managers == 0) return 1;
    // logged / managers rounded half up, in integers.
    return (2 * logged + managers) / (2 * managers) == 1 ? 1 : 0;
}

// An OpenMode outside 0 to kModes-1 gives key 0 and does not index the table. Mode 4 gives key 4
// in the first build and key 1 in the later one.
int SessionKey(const cdip::Session* s) {
    int mode = s->OpenMode;
    return mode >= 0 && mode < kModes ? kBuild.KeyOfMode[mode] : 0;
}

// Storage areas index the same KeyOfMode table as open modes, so area 2 selects key 3 in both
// builds.
int AreaKey(int area) {
    return IsKeyArea(area) ? kBuild.KeyOfMode[area] : 0;
}

// addr counts words, while out advances 4 bytes per word. With words = kFlashCallWords + 3, the
// loop makes two calls, the second at addr + kFlashCallWords for 3 words. The first failing call
// stops the loop. A count of 0 or less makes no call and returns 0.
int FlashReadWords(VMCSP_HANDLE h, int addr, uint8_t* out, int words) {
    for (int done = 0; done < words; done += kFlashCallWords) {
        int n = words - done < kFlashCallWords ? words - done : kFlashCallWords;
        int rc = VMCSP_UserReadFlash(h, addr + done, out + 4 * done, n);
        if (rc != 0) return rc;
    }
    return 0;
}

int FlashWriteWords(VMCSP_HANDLE h, int addr, const uint8_t* data, int words) {
    for (int done = 0; done < words; done += kFlashCallWords) {
        int n = words - done < kFlashCallWords ? words - done : kFlashCallWords;
        int rc = VMCSP_UserWriteFlash(h, addr + done, data + 4 * done, n);
        if (rc != 0) return rc;
    }
    return 0;
}

// Bytes 10 00 00 00 give 16; *value is left untouched when the read fails.
int ReadLengthWord(VMCSP_HANDLE h, int addr, uint32_t* value) {
    uint8_t b[4];
    int rc = VMCSP_UserReadFlash(h, addr, b, 1);
    if (rc == 0)
        *value = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return rc;
}

// The inverse of ReadLengthWord: 300 is stored as 2C 01 00 00.
int WriteLengthWord(VMCSP_HANDLE h, int addr, uint32_t value) {
    const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                          uint8_t(value >> 24)};
    return VMCSP_UserWriteFlash(h, addr, b, 1);
}

}  // namespace sjy2
