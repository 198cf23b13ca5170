// Whole writes to the log files, and a test hook that makes them fail the way a
// full disk does (part of the bytes written, then an error).
#pragma once

#include <cstddef>
#include <string>

namespace tarn {

// Writes all n bytes at the file's current end (the files are opened appending).
// Returns 0, or the errno value of the failing write; some bytes may have been
// written then, and the caller cuts the file back.
int LogWriteAll(int fd, const char* path, const void* bytes, size_t n);

// Test hook: every log write to a file whose name contains `path_part` writes
// half its bytes and fails with `err` (ENOSPC for a full disk). An empty
// `path_part` clears the hook.
void SetLogWriteFault(const std::string& path_part, int err);

}  // namespace tarn
