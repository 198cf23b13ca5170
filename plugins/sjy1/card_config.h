// The configuration file that the SJY1 plug-in writes for the card library before every
// open: "krcrypt.ini" (or "kr<device parameter>.ini") in the current directory.
#pragma once

#include <stddef.h>

namespace sjy1 {

// Largest device parameter text (a server address list) the plug-in accepts.
constexpr size_t kMaxDeviceParam = 200;

// Whether a device parameter text may be used: null or at most kMaxDeviceParam printable
// characters without '/' or '\' (the text becomes part of a file name and a line of the
// file, so it must not leave the current directory or add lines).
bool DeviceParamUsable(const char* dev_param);

// The file name for a device: "krcrypt.ini" when dev_num is nonzero, else "kr" +
// dev_param + ".ini" (null dev_param counts as empty). Returns the length, or -1 when
// cap is too small.
int CardConfigName(int dev_num, const char* dev_param, char* out, size_t cap);

// Writes the file CardConfigName names: DeviceType (the device number), the shared
// names of the cards (the four keys, from TARN_PLUG_SJY1_SHARED_MEMORY_KEY,
// TARN_PLUG_SJY1_CARD_LOCK_KEY, TARN_PLUG_SJY1_THREAD_SYNC_KEY and
// TARN_PLUG_SJY1_SHARED_MEMORY_LOCK_KEY when set to 1 to 16 letters, digits or '_',
// else 1111, 2222, 4444 and 5555), the server count and list, the two time-outs and the
// end mark. The file is written under a temporary name and renamed into place, so a
// reader never sees half a file. Returns 0, or -1 with the old file (if any) unchanged.
int WriteCardConfig(int dev_num, const char* dev_param, char* path, size_t cap);

}  // namespace sjy1
