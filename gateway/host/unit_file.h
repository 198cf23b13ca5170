// The systemd unit of the gateway. The Debian package installs
// packaging/tarngate.service; `tarngate -install` writes the same text with the
// places of the installation it runs in put in.
#pragma once

#include <string>
#include <vector>

namespace tarn {

// Where an installation keeps things. The defaults are the packaged unit's.
struct UnitPlaces {
    std::string Program = "/usr/sbin/tarngate";  // the gateway program
    std::string StateDir = "/var/lib/tarngate";  // $TARN_ROOT: registry, tree, credentials
    std::string Registry;  // the registry file, when not <StateDir>/registry.reg
    std::string User = "tarngate", Group = "tarngate";
    long long Descriptors = 0;  // what the admission limits need; the unit allows at least 8192
    std::vector<std::string>
        Writable;  // folders besides StateDir the gateway writes (its gate path)
};

// The packaged unit's text as compiled in.
const std::string& PackagedUnitText();

// The packaged unit with `p` put in: the program and its credentials file, the
// state folder wherever the text names it, the registry, the user and group,
// the descriptor limit, the writable folders; a state folder under /home, /root
// or /tmp relaxes ProtectHome= or PrivateTmp=, which would hide it. Returns ""
// with the reason in *why when a path cannot stand in a unit file (only letters,
// digits and "/._+-" are taken, so nothing needs quoting or escaping).
std::string MakeUnitText(const UnitPlaces& p, std::string* why);

}  // namespace tarn
