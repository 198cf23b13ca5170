// Loads the driver kit's library and resolves its calls by name.
#include "cardlibs/krcsp/windriver_import.h"

#include <dlfcn.h>
#include <string.h>

#include "cardlibs/companion_library.h"

namespace krcsp {

namespace {

constexpr const char* kLibraryFile = "libtarn_windriver.so";
constexpr const char* kLibraryEnv = "TARN_WINDRIVER_LIB";

// The last card set to close leaves the kit mapped (RTLD_NODELETE), as a linked kit would
// stay: its view of the cards' registers lasts as long as the process.
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;

template <class Fn>
bool Resolve(void* lib, const char* name, Fn** out) {
    *out = reinterpret_cast<Fn*>(dlsym(lib, name));
    return *out != nullptr;
}

}  // namespace

int LoadWinDriver(WinDriver* wd) {
    memset(wd, 0, sizeof *wd);
    void* lib = cardlibs::OpenCompanionLibrary(
        kLibraryEnv, kLibraryFile, reinterpret_cast<const void*>(&LoadWinDriver), kOpenFlags);
    if (!lib) return 1;
    WinDriver k;
    memset(&k, 0, sizeof k);
    k.lib = lib;
    bool ok = true;
#define KRCSP_WINDRIVER_RESOLVE(name) ok = ok && Resolve(lib, "WD_" #name, &k.name);
    WINDRIVER_CALLS(KRCSP_WINDRIVER_RESOLVE)
#undef KRCSP_WINDRIVER_RESOLVE
    if (!ok) {
        dlclose(lib);
        return 1;
    }
    *wd = k;
    return 0;
}

void UnloadWinDriver(WinDriver* wd) {
    if (wd->lib) dlclose(wd->lib);
    memset(wd, 0, sizeof *wd);
}

}  // namespace krcsp
