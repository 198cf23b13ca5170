// FzxyBuf: the bytes of one frame, in memory up to 2,097,151 bytes and in a
// temporary file above that, so that frames of any size never occupy memory.
#pragma once

#include <cstdint>
#include <functional>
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
// Buffers of connections that never log in (fast transfer) hold at most half of
// the files (max_files / 2), and those of one peer address at most
// kFastSpillPerPeer, so that logged-in sessions always find the other half.
constexpr int kDefaultMaxSpillFrames = 32;
constexpr int64_t kDefaultDiskReserveMB = 256;
constexpr int kFastSpillPerPeer = 2;
void SetFzxySpillLimits(int max_files, int64_t reserve_mb);
// Buffers in file mode now: all of them, and those of fast-transfer connections.
int FzxySpilledCount();
int FzxyFastSpilledCount();

// Whom a buffer's frames belong to, for the share of frame files they may take:
// a connection that never logs in (fast transfer) from `peer`, or anyone else.
struct FzxyOwner {
    bool fast = false;
    std::string peer;
};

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
    // As SetSize, for a frame whose bytes are still to arrive from a peer: a size
    // above the memory limit first keeps its first 2,097,151 bytes in memory and
    // takes its file (and its place among the spill limits) only when a write
    // reaches past them, so an announced size alone holds no file. Until then the
    // buffer counts as in a file (InMemory false, GetData nullptr).
    int64_t SetSizeDeferred(int64_t n);
    int64_t GetSize() const { return valid_ ? size_ : -1; }
    // The bytes in memory mode; nullptr in file mode.
    unsigned char* GetData() { return valid_ && in_memory_ ? data_ : nullptr; }
    bool InMemory() const { return in_memory_; }
    // Whom the buffer's frames belong to; files it takes from now on count
    // against that owner's share. The owner stays with the buffer in a Swap.
    void SetOwner(const FzxyOwner& owner) { owner_ = owner; }
    const FzxyOwner& Owner() const { return owner_; }
    // Stores count bytes at pos. Returns count, or -1 when they do not fit (or a
    // deferred buffer's file is refused).
    int64_t MemcpyToFzxy(int64_t pos, const void* bytes, int64_t count);
    // Copies count bytes from pos. Returns the count copied or -1. In file mode a
    // request past the end is cut to the size.
    int64_t FzxyToMemcpy(void* dst, int64_t pos, int64_t count);
    // Shortens the buffer to n <= size bytes, keeping the first n. Returns n or -1.
    int64_t Truncate(int64_t n);
    // Exchanges the contents of two buffers (with the places their files hold),
    // not their owners.
    void Swap(FzxyBuf& other);
    // Empties the buffer and deletes its file, if it has one.
    void Release();
    // The temporary file's path in file mode; empty in memory mode.
    const std::string& FileName() const { return file_; }

    // The place among the spill limits that a file holds: which share it was
    // counted in, so that it goes back there whoever owns the buffer by then.
    struct Place {
        bool held = false;
        bool fast = false;
        std::string peer;
    };

  private:
    // Closes and deletes the file of file mode and gives its place back; nothing
    // in memory mode.
    void DropFile();
    // Takes the file for a buffer of size_ bytes, writing to it the bytes a
    // deferred buffer holds in memory. Returns false (logged, buffer unchanged)
    // when it is refused or cannot be made.
    bool Spill();

    int64_t size_ = 0;
    unsigned char* data_ = nullptr;
    bool in_memory_ = true;
    bool deferred_ = false;  // file mode whose file is not taken yet: the first bytes in data_
    bool valid_ = false;
    int fd_ = -1;
    std::string file_;
    Place place_;
    FzxyOwner owner_;
};

// Sending a frame in pieces: how it ended.
enum class PieceSend {
    kSent,        // every byte went to the transport
    kNoMemory,    // the work buffer of a file-mode frame could not be had; nothing went
    kReadFailed,  // a piece could not be read back from the buffer (logged by FzxyBuf)
    kWriteFailed  // the transport refused a piece (logged by the transport)
};
// The transport of a piece: true when it took all `count` bytes.
using PieceWriter = std::function<bool(const unsigned char* bytes, int64_t count)>;

// Hands the first `total` bytes of `frame` to `write`, in order and in pieces of
// at most 2 MiB: a memory buffer's straight from its block, a file's through one
// work buffer. Stops at the first piece that cannot be read or written. After
// kReadFailed or kWriteFailed the pieces before that one have gone and the peer
// holds a cut frame: the caller counts the send as failed and ends the link.
PieceSend SendInPieces(FzxyBuf& frame, int64_t total, const PieceWriter& write);

}  // namespace tarn
