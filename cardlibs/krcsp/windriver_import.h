// krcsp's view of the driver kit: the kit's calls, resolved by name from its library when
// a card set opens, so that the library itself has no link-time dependency on the kit.
#pragma once

#include "cardlibs/krcsp/windriver_api.h"

namespace krcsp {

// The kit's library and one pointer per call of WINDRIVER_CALLS, named as there without
// the prefix (Open, Close, Version, PciScanCards, PciGetCardInfo, PciConfigRead,
// CardRegister, CardUnregister, Transfer). All null while nothing is loaded.
struct WinDriver {
    void* lib;
#define KRCSP_WINDRIVER_ENTRY(name) WD_##name##_t* name;
    WINDRIVER_CALLS(KRCSP_WINDRIVER_ENTRY)
#undef KRCSP_WINDRIVER_ENTRY
};

// Loads the kit's library: the file in TARN_WINDRIVER_LIB when set, else
// libtarn_windriver.so through the library search (this library's run path), else the file
// of that name beside this library; then resolves every call. Returns 0 with *wd filled
// and a reference to the library held, or 1 with *wd cleared and no reference held (the
// library is missing, or lacks a call). A library once opened stays mapped for the rest of
// the process, as a linked one would: the kit keeps state of its own.
int LoadWinDriver(WinDriver* wd);
// Gives back the reference LoadWinDriver took and clears *wd; a cleared *wd is left as it is.
void UnloadWinDriver(WinDriver* wd);

}  // namespace krcsp
