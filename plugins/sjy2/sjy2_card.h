// Card steps that several SJY2 bodies share: opening the card library as a session does,
// the manager state, the key of a session and word transfers of the user flash.
#pragma once

#include <stdint.h>

#include "plugins/common/plug_common.h"
#include "plugins/sjy2/sjy2_types.h"

namespace sjy2 {

// The error rows an opening reports: session calls use the 0x6006 rows, storage calls the
// 0x6003 rows.
struct OpenRows {
    int Param;   // device number or device parameter text refused
    int Device;  // the card library could not be opened
    int File;    // configuration file not written, status unreadable or operator refused
};
extern const OpenRows kSessionRows;
extern const OpenRows kStorageRows;

// Device numbers 0 to 5 pass; another gets the error text "Wrong Device Number!".
bool DeviceNumberOk(cdip::Call& c, int dev_num);

// Opens the card library for device dev_num as CDIP_C_Init does: the device number, the
// configuration file, VMCSP_Init, then the operator login unless the card reports the
// operator logged in. Returns CDIP_ROW_SUCCESS with *h open, or a row of `rows` with *h
// null (whatever was opened is closed again).
int OpenCard(cdip::Call& c, const OpenRows& rows, int dev_num, const char* dev_param,
             const char* pin, VMCSP_HANDLE* h);

// Ends a card library session held by a storage call, on every path.
struct CardHold {
    VMCSP_HANDLE h = nullptr;
    CardHold() = default;
    CardHold(const CardHold&) = delete;
    CardHold& operator=(const CardHold&) = delete;
    ~CardHold() {
        if (h) VMCSP_End(&h);
    }
};

// The card's manager state: 1 when at least half of its managers are logged in (the
// share rounded half up is 1) or the card has no managers, 0 when not, -1 when the
// status cannot be read.
int ManagerState(VMCSP_HANDLE h);
// The same from a run status already read.
int ManagerStateOf(const unsigned char status[VMCSP_RUNSTATUS_LEN]);

// The card key that a session's operations use (0: the session names none).
int SessionKey(const cdip::Session* s);
// The card key behind storage area 1, 2, 4 or 5.
int AreaKey(int area);

// Reads / writes `words` 32-bit words of the user flash from word address `addr`, in
// calls of at most kFlashCallWords words. Return the card library's result (0 = done).
int FlashReadWords(VMCSP_HANDLE h, int addr, uint8_t* out, int words);
int FlashWriteWords(VMCSP_HANDLE h, int addr, const uint8_t* data, int words);
// One length word (little-endian 32-bit on the flash).
int ReadLengthWord(VMCSP_HANDLE h, int addr, uint32_t* value);
int WriteLengthWord(VMCSP_HANDLE h, int addr, uint32_t value);

// Writes an error line naming a failed card library call and its result.
void CardFailed(const cdip::Call& c, int line, const char* what, int rc);

inline Sjy2Session* Rec(cdip::Session* s) {
    return cdip::RecordOf<Sjy2Session>(s);
}

}  // namespace sjy2
