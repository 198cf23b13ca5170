// Windows-style path mapping onto $TARN_ROOT.
#include "platform/paths.h"

#include <climits>
#include <unistd.h>

#include <strings.h>

#include <cstdlib>

namespace tarn {
namespace {
const char* const kFolders[] = {"Tarn2000", "Data", "Log", "Public", "Config", "GateLog", "localpub"};
}

std::string TarnRoot() {
    const char* root = getenv("TARN_ROOT");
    std::string r = root && *root ? root : "/var/lib/tarngate";
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

std::string MapPath(const std::string& path) {
    std::string p = path;
    for (auto& c : p)
        if (c == '\\') c = '/';
    std::string out;
    size_t i = 0;
    // A Linux path from the root is the operator's own: its folders keep their
    // names ("/data/gw" stays). Drive and relative paths are Windows spellings,
    // whose folder names are case-blind: the gateway's folders get one spelling.
    const bool respell = p.empty() || p[0] != '/';
    if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
        out = TarnRoot();
        i = 2;
        if (i >= p.size() || p[i] != '/') out += '/';
    }
    // Copy segment by segment, folding "//".
    while (i <= p.size()) {
        size_t slash = p.find('/', i);
        if (slash == std::string::npos) slash = p.size();
        std::string seg = p.substr(i, slash - i);
        for (const char* f : kFolders)
            if (respell && strcasecmp(seg.c_str(), f) == 0) seg = f;
        out += seg;
        if (slash < p.size()) {
            if (out.empty() || out.back() != '/') out += '/';
        }
        i = slash + 1;
    }
    return out;
}

std::string MapDirPath(const std::string& path) {
    std::string p = MapPath(path);
    if (p.empty() || p.back() != '/') p += '/';
    return p;
}

std::string DeviceLibraryPath(const std::string& devlib) {
    std::string lib = devlib;
    for (auto& c : lib)
        if (c == '\\') c = '/';
    if (lib.empty() || lib[0] == '/' || lib.find('/') == std::string::npos) return lib;
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return lib;
    exe[n] = '\0';
    std::string dir(exe);
    return dir.substr(0, dir.find_last_of('/') + 1) + lib;
}

}  // namespace tarn
