// Loading of the card library krcsp and resolution of the plug-in's imports by ordinal.
#include "plugins/sjy1/krcsp_import.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/ordinals.h"

namespace sjy1 {
namespace {

constexpr const char* kLibraryFile = "libkrcsp.so";

// The library stays mapped once loaded (RTLD_NODELETE): krcsp keeps process-wide state
// (its last error, the card set of open contexts) that must outlive one session.
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;

void* OpenLibrary() {
    const char* env = getenv("TARN_KRCSP_LIB");
    if (env && *env) return dlopen(env, kOpenFlags);
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&LoadKrcsp), &info) && info.dli_fname) {
        std::string path = info.dli_fname;
        size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
            path = path.substr(0, slash + 1) + kLibraryFile;
            if (void* lib = dlopen(path.c_str(), kOpenFlags)) return lib;
        }
    }
    return dlopen(kLibraryFile, kOpenFlags);
}

template <class Fn>
bool Resolve(void* lib, int ordinal, const char* name, Fn* out) {
    void (*f)(void) = tarn::ResolveOrdinal(lib, kOrdinalTable, ordinal, name);
    *out = reinterpret_cast<Fn>(f);
    return f != nullptr;
}

}  // namespace

int LoadKrcsp(Krcsp* api) {
    memset(api, 0, sizeof *api);
    void* lib = OpenLibrary();
    if (!lib) return 0;
    Krcsp k;
    memset(&k, 0, sizeof k);
    k.Lib = lib;
    bool ok = true;
#define SJY1_KRCSP_RESOLVE(ord, name) ok = ok && Resolve(lib, ord, "KRCSP_" #name, &k.name);
    SJY1_KRCSP_IMPORTS(SJY1_KRCSP_RESOLVE)
#undef SJY1_KRCSP_RESOLVE
    if (!ok) {
        dlclose(lib);
        return 0;
    }
    k.GetEveryCardStatus =
        reinterpret_cast<KRCSP_GetEveryCardStatus_fn>(dlsym(lib, "KRCSP_GetEveryCardStatus"));
    *api = k;
    return 1;
}

void UnloadKrcsp(Krcsp* api) {
    if (api->Lib) dlclose(api->Lib);
    memset(api, 0, sizeof *api);
}

}  // namespace sjy1
