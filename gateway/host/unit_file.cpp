// The systemd unit of the gateway: the packaged text with an installation's
// places put in.
#include "gateway/host/unit_file.h"

#include <sstream>

#include "unit_text.h"

namespace tarn {
namespace {

// The packaged state folder: on lines not rewritten below, each mention of it becomes the
// installation's state folder. The two limits are the lowest soft and hard LimitNOFILE values the
// unit gets.
constexpr char kPackagedState[] = "/var/lib/tarngate";
constexpr long long kMinDescriptors = 8192, kMinHardDescriptors = 65536;

// Only absolute paths made of letters, digits and "/._+-" pass, so "/opt/tarn gate" fails on its
// space and "srv/tarn" fails for not starting with '/'.
bool PlainPath(const std::string& p) {
    if (p.empty() || p[0] != '/') return false;
    for (char c : p)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '/' || c == '.' || c == '_' || c == '+' || c == '-'))
            return false;
    return true;
}

bool PlainName(const std::string& n) {
    if (n.empty()) return false;
    for (char c : n)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.'))
            return false;
    return true;
}

// True for dir itself or anything below it; comparing with the trailing "/" keeps "/homework" from
// counting as under "/home".
bool Under(const std::string& path, const char* dir) {
    const std::string d = dir;
    return path == d || path.compare(0, d.size() + 1, d + "/") == 0;
}

// Parent folder of a path holding a '/': "/a/b.reg" gives "/a", "/b.reg" gives "/". MakeUnitText
// only calls it on a registry PlainPath accepted, so the slash is there.
std::string Folder(const std::string& file) {
    const size_t slash = file.rfind('/');
    return slash == 0 ? "/" : file.substr(0, slash);
}

// The search resumes after the inserted text, so a replacement that contains `from` (state
// "/var/lib/tarngate/x") is not matched again and the loop ends.
void ReplaceAll(std::string* s, const std::string& from, const std::string& to) {
    for (size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size()))
        s->replace(at, from.size(), to);
}

}  // namespace

const std::string& PackagedUnitText() {
    static const std::string text = kPackagedUnitText;
    return text;
}

std::string MakeUnitText(const UnitPlaces& p, std::string* why) {
    // Every path and both names are checked before any text is built, so a rejected place yields
    // "" with no partial unit.
    std::vector<std::string> paths{p.Program, p.StateDir};
    if (!p.Registry.empty()) paths.push_back(p.Registry);
    paths.insert(paths.end(), p.Writable.begin(), p.Writable.end());
    for (const std::string& path : paths)
        if (!PlainPath(path)) {
            *why = "the path " + path + " holds characters a unit file would need quoted";
            return "";
        }
    if (!PlainName(p.User) || !PlainName(p.Group)) {
        *why = "no plain user and group name to run the service as";
        return "";
    }
    // One trailing slash is dropped ("/srv/tarn/" becomes "/srv/tarn") so the default-registry and
    // Under tests below match; a lone "/" stays.
    const std::string state = p.StateDir.size() > 1 && p.StateDir.back() == '/'
                                  ? p.StateDir.substr(0, p.StateDir.size() - 1)
                                  : p.StateDir;
    // A registry at <state>/registry.reg counts as none, so no TARN_REGISTRY line is written for
    // it.
    const std::string registry =
        p.Registry.empty() || p.Registry == state + "/registry.reg" ? "" : p.Registry;
    std::string writable = state;
    // Skips folders inside state, which is already writable, and repeats; the spaces around both
    // sides keep "/a" from matching inside "/srv /a/b".
    auto add_writable = [&](const std::string& dir) {
        if (!Under(dir, state.c_str()) &&
            (" " + writable + " ").find(" " + dir + " ") == std::string::npos)
            writable += " " + dir;
    };
    if (!registry.empty()) add_writable(Folder(registry));
    for (const std::string& w : p.Writable)
        add_writable(w.size() > 1 && w.back() == '/' ? w.substr(0, w.size() - 1) : w);
    bool in_home = false, in_tmp = false;
    for (const std::string& path : paths) {
        in_home |= Under(path, "/home") || Under(path, "/root") || Under(path, "/run/user");
        in_tmp |= Under(path, "/tmp") || Under(path, "/var/tmp");
    }
    // soft = max(Descriptors, 8192), hard = max(soft, 65536): 0 gives 8192:65536, 100000 gives
    // 100000:100000.
    const long long soft = p.Descriptors > kMinDescriptors ? p.Descriptors : kMinDescriptors;
    const long long hard = soft > kMinHardDescriptors ? soft : kMinHardDescriptors;

    std::istringstream in(PackagedUnitText());
    std::string out, line;
    while (std::getline(in, line)) {
        // rfind(prefix, 0) == 0 tests for a line starting with the key.
        if (line.rfind("ExecStart=", 0) == 0) {
            line = "ExecStart=" + p.Program + " @" + state + "/credentials";
        } else if (line.rfind("User=", 0) == 0) {
            line = "User=" + p.User;
        } else if (line.rfind("Group=", 0) == 0) {
            line = "Group=" + p.Group;
        } else if (line.rfind("LimitNOFILE=", 0) == 0) {
            line = "LimitNOFILE=" + std::to_string(soft) + ":" + std::to_string(hard);
        } else if (line.rfind("ReadWritePaths=", 0) == 0) {
            line = "ReadWritePaths=" + writable;
        } else if (line == "ProtectHome=yes" && in_home) {
            line = "ProtectHome=read-only";
        } else if (line == "PrivateTmp=yes" && in_tmp) {
            line = "PrivateTmp=no";
        } else if (line.rfind("Environment=TARN_ROOT=", 0) == 0) {
            line = "Environment=TARN_ROOT=" + state;
            // The registry line goes right after TARN_ROOT, inside the same output line.
            if (!registry.empty()) line += "\nEnvironment=TARN_REGISTRY=" + registry;
        } else {
            ReplaceAll(&line, kPackagedState, state);
        }
        // Each line is ended with "\n", including a last packaged line that had none.
        out += line + "\n";
    }
    return out;
}

}  // namespace tarn
