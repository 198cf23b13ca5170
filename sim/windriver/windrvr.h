// WinDriver stand-in: exports the driver-kit calls that the SJY1 card library makes (open,
// version, PCI scan, resources, registration, 16-bit register transfers) under the names
// and types that the library's driver interface gives.
#pragma once

#include "cardlibs/krcsp/windriver_api.h"

#define WD_EXPORT __attribute__((visibility("default")))

extern "C" {

// WD_EXPORT WD_Open_t WD_Open; and so on for every call of the interface.
#define WD_DECLARE_EXPORT(name) WD_EXPORT WD_##name##_t WD_##name;
WINDRIVER_CALLS(WD_DECLARE_EXPORT)
#undef WD_DECLARE_EXPORT

}  // extern "C"
