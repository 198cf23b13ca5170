// Loads the card runtime and resolves its ordinals through its exported ordinal table.
#include "cardlibs/vmcsp/vmrtl_import.h"

#include <dlfcn.h>

#include <mutex>

#include "cardlibs/companion_library.h"
#include "platform/ordinals.h"

namespace vmcsp {
namespace {

Runtime g_runtime;
const Runtime* g_loaded = nullptr;
std::once_flag g_once;

// Resolves one ordinal, checking that the runtime's table gives it the expected name.
template <class Fn>
bool Resolve(void* lib, int ordinal, const char* name, Fn** out) {
    void (*f)(void) = tarn::ResolveOrdinal(lib, VMRTL_ORDINAL_TABLE, ordinal, name);
    if (!f) return false;
    *out = reinterpret_cast<Fn*>(f);
    return true;
}

void Load() {
    // The path in TARN_VMRTL_LIB, else the usual search (our run path), else the file
    // beside this library.
    void* lib = cardlibs::OpenCompanionLibrary("TARN_VMRTL_LIB", "libvmrtl.so",
                                               reinterpret_cast<const void*>(&GetRuntime),
                                               RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    Runtime rt{};
    bool ok = true;
#define VMCSP_RESOLVE(ordinal, name) ok = ok && Resolve(lib, ordinal, "VMRTL_" #name, &rt.name);
    VMRTL_ORDINALS(VMCSP_RESOLVE)
#undef VMCSP_RESOLVE
    if (!ok) return;  // the library stays loaded; vmcsp reports the runtime unusable
    g_runtime = rt;
    g_loaded = &g_runtime;
}

}  // namespace

const Runtime* GetRuntime() {
    std::call_once(g_once, Load);
    return g_loaded;
}

}  // namespace vmcsp
