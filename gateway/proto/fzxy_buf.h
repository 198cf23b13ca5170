// FzxyBuf: the bytes of one frame, in memory up to 2,097,151 bytes and in a
// temporary file above that, so that frames of any size never occupy memory.
#pragma once

#include <cstdint>
#include <string>

namespace tarn {

// Folder of the temporary frame files ('/'-terminated); set once at start-up
// (the gateway uses "<GatePath>Tmp/"). RemoveFzxyFiles deletes leftovers of an
// earlier run there ("fzxy" + 9 characters + ".tmp").
void SetFzxyDir(const std::string& dir);
const std::string& FzxyDir();
int RemoveFzxyFiles();

// What may go to disk: at most `max_files` buffers in file mode at once (registry
// MaxSpillFrames, default 32), and none that would leave less than `reserve_mb`
// MiB free under the folder (registry DiskReserveMB, default 256), so that logs,
// tables and the PIN file keep room. max_files <= 0 or reserve_mb < 0 keep the default.
constexpr int kDefaultMaxSpillFrames = 32;
constexpr int64_t kDefaultDiskReserveMB = 256;
void SetFzxySpillLimits(int max_files, int64_t reserve_mb);
// Buffers in file mode now.
int FzxySpilledCount();

class FzxyBuf {
public:
    FzxyBuf() { Init(); }
    ~FzxyBuf() { Release(); }
    FzxyBuf(const FzxyBuf&) = delete;
    FzxyBuf& operator=(const FzxyBuf&) = delete;

    // Empty, memory mode, valid. Touches no file: a buffer gets its file, under a
    // name of its own, only when it goes to file mode. Returns 1.
    int Init();
    // Drops the contents and holds n zero bytes: in memory (n + 10 bytes) up to
    // 2,097,151, else in the temporary file, created new (mode 0600, never through
    // a link) under an unpredictable name in FzxyDir(). Returns n, or -1 (logged)
    // also when the spill limits above refuse the file.
    int64_t SetSize(int64_t n);
    int64_t GetSize() const { return valid_ ? size_ : -1; }
    // The bytes in memory mode; nullptr in file mode.
    unsigned char* GetData() { return valid_ && in_memory_ ? data_ : nullptr; }
    bool InMemory() const { return in_memory_; }
    // Stores count bytes at pos. Returns count, or -1 when they do not fit.
    int64_t MemcpyToFzxy(int64_t pos, const void* bytes, int64_t count);
    // Copies count bytes from pos. Returns the count copied or -1. In file mode a
    // request past the end is cut to the size.
    int64_t FzxyToMemcpy(void* dst, int64_t pos, int64_t count);
    // Shortens the buffer to n <= size bytes, keeping the first n. Returns n or -1.
    int64_t Truncate(int64_t n);
    // Exchanges the contents of two buffers.
    void Swap(FzxyBuf& other);
    // Empties the buffer and deletes its file, if it has one.
    void Release();
    // The temporary file's path in file mode; empty in memory mode.
    const std::string& FileName() const { return file_; }

private:
    // Closes and deletes the file of file mode; nothing in memory mode.
    void DropFile();

    int64_t size_ = 0;
    unsigned char* data_ = nullptr;
    bool in_memory_ = true;
    bool valid_ = false;
    int fd_ = -1;
    std::string file_;
};

}  // namespace tarn
