// Mapping of the gateway's Windows-style paths onto the Linux tree: a drive
// ("c:\") stands for $TARN_ROOT, backslashes become '/', and the folders that the
// system spells in two cases get one spelling (Tarn2000, Data, Log, Public,
// Config, GateLog, localpub).
#pragma once

#include <string>

namespace tarn {

// $TARN_ROOT, else /var/lib/tarngate; never ends in '/'.
std::string TarnRoot();

// Maps a path as the configuration or the code spells it. "c:\Tarn2000\data\x"
// becomes "$TARN_ROOT/Tarn2000/Data/x"; relative paths keep their place and
// change separators and the gateway's folder spellings; a path from the root
// ("/data/gw") changes separators only. Doubled separators fold.
std::string MapPath(const std::string& path);

// Maps a gate path and makes sure it ends in '/'.
std::string MapDirPath(const std::string& path);

// The file a device configuration's DevLib names: '\' reads as '/'; a relative
// path with a folder part is taken from the program's own folder (the process
// never changes its current directory); a bare name is left to the library
// search path. The gateway and the security engine load the same file.
std::string DeviceLibraryPath(const std::string& devlib);

}  // namespace tarn
