// The card runtime's configuration file that the plug-in hands to VMCSP_Init: written
// anew by the first build before every open, taken from the system folder by the later.
#pragma once

#include <string>

#include "plugins/sjy2/sjy2_types.h"

namespace sjy2 {

enum ConfigResult {
    kConfigOk,
    kConfigBadParam,     // device parameter text unusable in a file name or a line
    kConfigWriteFailed,  // the file could not be put in place
};

// The file's text for a device number and device parameter text (null counts as empty):
// one "Key = value;" line per setting and the end mark ".##". The fixed IPC keys come
// from TARN_SJY2_SHARED_MEMORY_KEY, TARN_SJY2_CARD_LOCK_KEY, TARN_SJY2_THREAD_SYNC_KEY
// and TARN_SJY2_SHARED_MEMORY_LOCK_KEY (1 to 9 digits; else 1111, 2222, 4444, 5555).
std::string ConfigText(int dev_num, const char* dev_param);

// Makes the configuration file for one open and gives its path. First build: writes
// "vmcrypt.ini" (device number nonzero) or "vm" + text + ".ini" (device number 0) in the
// current directory, atomically (a temporary file renamed into place), so a reader sees
// the old or the complete new file. A text with characters outside an address list
// (letters, digits, '.', ';', ':', '-', '_') or longer than kMaxDeviceParam is refused
// and nothing is written. Later build: writes nothing and gives the system folder's file.
ConfigResult PrepareConfig(const Build& build, int dev_num, const char* dev_param,
                           std::string* path);

}  // namespace sjy2
