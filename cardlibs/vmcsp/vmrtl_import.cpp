// Loads the card runtime and resolves its ordinals through its exported ordinal table.
#include "cardlibs/vmcsp/vmrtl_import.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "platform/ordinals.h"

namespace vmcsp {
namespace {

Runtime g_runtime;
const Runtime* g_loaded = nullptr;
std::once_flag g_once;

// Resolves one ordinal, checking that the runtime's table gives it the expected name.
template <class Fn>
bool Resolve(void* lib, int ordinal, const char* name, Fn* out) {
    void (*f)(void) = tarn::ResolveOrdinal(lib, "vmrtl_ordinals", ordinal, name);
    if (!f) return false;
    *out = reinterpret_cast<Fn>(f);
    return true;
}

// Opens the runtime: the path in TARN_VMRTL_LIB, else the usual search (our run path),
// else the file beside this library.
void* OpenRuntimeLibrary() {
    const char* env = getenv("TARN_VMRTL_LIB");
    if (env && *env) return dlopen(env, RTLD_NOW | RTLD_LOCAL);
    void* lib = dlopen("libvmrtl.so", RTLD_NOW | RTLD_LOCAL);
    if (lib) return lib;
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&GetRuntime), &info) && info.dli_fname) {
        std::string path = info.dli_fname;
        size_t slash = path.rfind('/');
        path = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) +
               "/libvmrtl.so";
        lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    return lib;
}

void Load() {
    void* lib = OpenRuntimeLibrary();
    if (!lib) return;
    Runtime rt{};
    bool ok = Resolve(lib, 1, "VMRTL_OpenCard", &rt.OpenCard) &&
              Resolve(lib, 2, "VMRTL_CloseCard", &rt.CloseCard) &&
              Resolve(lib, 3, "VMRTL_Exchange", &rt.Exchange) &&
              Resolve(lib, 4, "VMRTL_ReadFile", &rt.ReadFile) &&
              Resolve(lib, 5, "VMRTL_WriteFile", &rt.WriteFile) &&
              Resolve(lib, 6, "VMRTL_Alloc", &rt.Alloc) &&
              Resolve(lib, 7, "VMRTL_Free", &rt.Free) &&
              Resolve(lib, 10, "VMRTL_GetConfig", &rt.GetConfig) &&
              Resolve(lib, 20, "VMRTL_PoolCreate", &rt.PoolCreate) &&
              Resolve(lib, 21, "VMRTL_PoolTakeIdle", &rt.PoolTakeIdle) &&
              Resolve(lib, 22, "VMRTL_PoolLock", &rt.PoolLock) &&
              Resolve(lib, 23, "VMRTL_PoolGiveBack", &rt.PoolGiveBack) &&
              Resolve(lib, 24, "VMRTL_PoolUnlock", &rt.PoolUnlock) &&
              Resolve(lib, 25, "VMRTL_PoolDestroy", &rt.PoolDestroy);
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
