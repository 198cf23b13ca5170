// Finding the outside library a card library drives (the SJY2 card's runtime, the SJY1
// card's driver kit) at run time, the same way for every card library.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <string>

namespace cardlibs {

// Opens `file` for the card library that holds `anchor` (the address of one of its
// functions): the path in environment variable `env_var` when it is set and not empty
// (nothing else is tried then); else `file` through the library search, which includes
// the card library's own run path; else `file` in the card library's folder. Returns
// dlopen's handle, or null.
inline void* OpenCompanionLibrary(const char* env_var, const char* file, const void* anchor,
                                  int flags) {
    const char* env = getenv(env_var);
    if (env && *env) return dlopen(env, flags);
    if (void* lib = dlopen(file, flags)) return lib;
    Dl_info info;
    if (!dladdr(anchor, &info) || !info.dli_fname) return nullptr;
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    path = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/" + file;
    return dlopen(path.c_str(), flags);
}

}  // namespace cardlibs
