// vmcsp's view of the card runtime vmrtl: the functions it imports by ordinal, resolved
// once through the runtime's `vmrtl_ordinals` table.
#pragma once

#include "cardlibs/vmcsp/vmrtl_api.h"

namespace vmcsp {

// One pointer per entry of VMRTL_ORDINALS, named as there without the prefix: OpenCard (1),
// CloseCard (2), Exchange (3), ReadFile (4), WriteFile (5), Alloc (6), Free (7),
// GetConfig (10), PoolCreate (20), PoolTakeIdle (21), PoolLock (22), PoolGiveBack (23),
// PoolUnlock (24), PoolDestroy (25).
struct Runtime {
#define VMCSP_RUNTIME_ENTRY(ordinal, name) VMRTL_##name##_t* name;
    VMRTL_ORDINALS(VMCSP_RUNTIME_ENTRY)
#undef VMCSP_RUNTIME_ENTRY
};

// Loads the runtime (env TARN_VMRTL_LIB, else libvmrtl.so by the library search or beside
// this library) and resolves every ordinal, once per process. Returns nullptr when the
// library or an ordinal is missing.
const Runtime* GetRuntime();

}  // namespace vmcsp
