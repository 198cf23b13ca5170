// Whole-file reads and atomic whole-file writes: a file is either the old one or
// the complete new one, never half written.
#pragma once

#include <string>

namespace tarn {

// Reads a whole file into *out. Returns 0 or an errno value (out unchanged).
int ReadWholeFile(const std::string& path, std::string* out);

// Writes `data` to a temporary file beside `path`, flushes it to disk and renames
// it over `path`. Returns 0, or -1 with errno set; on failure `path` is unchanged
// and the temporary file is removed.
int WriteFileAtomic(const std::string& path, const std::string& data, int mode = 0644);

// Test hook: when set, every atomic write whose path contains `path_part` fails
// with `err` (ENOSPC for a full disk) after writing part of the data. Empty
// `path_part` clears the hook.
void SetWriteFault(const std::string& path_part, int err);

// Creates a directory and its parents (mode 0755). Returns 0 or an errno value.
int MakeDirs(const std::string& path);

}  // namespace tarn
