// FzxyBuf: frame bytes in memory or in a temporary file.
#include "gateway/proto/fzxy_buf.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "gateway/core/gatelog.h"
#include "gateway/proto/server_types.h"

namespace tarn {
namespace {
// Guards g_dir, which SetFzxyDir replaces and FzxyDir reads. Spill and RemoveFzxyFiles each take
// their own copy of the string before they build paths from it.
std::mutex g_dir_lock;
// File names are appended to this with no separator, so SetFzxyDir adds the trailing '/'. It stays
// "/tmp/" until SetFzxyDir is called.
std::string g_dir = "/tmp/";
// Read once per TakePlace call. A new value from SetFzxySpillLimits applies to the next file only;
// places already held are not recounted.
std::atomic<int> g_max_spill{kDefaultMaxSpillFrames};
// Read on each ReserveKept call, in MiB.
std::atomic<int64_t> g_reserve_mb{kDefaultDiskReserveMB};

// The places among MaxSpillFrames held now: by every buffer, by those of
// fast-transfer connections, and by those per fast-transfer peer address.
struct SpillPlaces {
    // One lock covers all three counters, so TakePlace's checks and its increments happen as a
    // single step.
    std::mutex lock;
    int total = 0;
    int fast = 0;
    // GiveBack erases an entry when its count falls to zero. A peer holding no place therefore has
    // no entry.
    std::map<std::string, int> per_peer;  // only peers holding a place
};
// The function-local static is built on first use, so it exists even for buffers built during
// static initialisation.
SpillPlaces& Places() {
    static SpillPlaces p;
    return p;
}

// A frame file name is therefore 17 characters long.
constexpr int kNameRandom = 9;  // "fzxy" + 9 characters + ".tmp"

// Checks only the length, the "fzxy" prefix and the ".tmp" suffix. Any nine characters in between
// match.
bool IsFzxyName(const char* n) {
    size_t len = strlen(n);
    return len == 4 + kNameRandom + 4 && strncmp(n, "fzxy", 4) == 0 && strcmp(n + 4 + kNameRandom, ".tmp") == 0;
}

// Creates a new frame file in `dir` under a random name: never an existing file
// and never through a link, readable by the owner only. Returns the descriptor
// with *path set, or -1 (errno set, *path the last name tried).
int CreateFzxyFile(const std::string& dir, std::string* path) {
    // The alphabet has 62 characters, since sizeof counts the terminating NUL.
    static const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Only a name collision (EEXIST) leads to another try. After 16 collisions the function
    // returns -1 with errno still EEXIST.
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char r[kNameRandom];
        ssize_t got;
        // A getrandom call cut short by a signal is repeated. A short read or any other error
        // gives up, leaving a placeholder path for the log.
        do {
            got = getrandom(r, sizeof r, 0);
        } while (got < 0 && errno == EINTR);
        if (got != ssize_t(sizeof r)) {
            *path = dir + "fzxy?????????.tmp";
            return -1;
        }
        // 18 bytes: the prefix, the nine random characters, and ".tmp" with its NUL, which the
        // memcpy below copies as 5 bytes.
        char name[4 + kNameRandom + 5] = "fzxy";
        // Each random byte picks a character by remainder. For example, byte 200 gives 200 % 62 =
        // 14, which is 'e'.
        for (int i = 0; i < kNameRandom; ++i) name[4 + i] = kChars[r[i] % (sizeof kChars - 1)];
        memcpy(name + 4 + kNameRandom, ".tmp", 5);
        *path = dir + name;
        // O_CREAT|O_EXCL fails if the name already exists, even as a link. O_NOFOLLOW also refuses
        // a final symlink. Mode 0600 keeps the file to the owner.
        int fd = open(path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // A descriptor, or any error other than EEXIST, ends the loop.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Takes a place among MaxSpillFrames for a new file of n bytes of `owner`'s:
// a fast-transfer owner also needs one within its peer's bound and within the
// fast-transfer half. Logs which limit refuses.
bool TakePlace(int64_t n, const FzxyOwner& owner, FzxyBuf::Place* place) {
    // Loaded once, so every check in this call compares against the same limit.
    const int max = g_max_spill.load();
    SpillPlaces& p = Places();
    std::lock_guard<std::mutex> g(p.lock);
    // A fast owner is checked against its peer bound first, then against the fast share, then
    // against the overall total below.
    if (owner.fast) {
        auto at = p.per_peer.find(owner.peer);
        const int of_peer = at == p.per_peer.end() ? 0 : at->second;
        // With kFastSpillPerPeer = 2, a peer's third concurrent file is refused.
        if (of_peer >= kFastSpillPerPeer) {
            GateLog(
                "FzxyBuf refused a file of %lld bytes: peer %s holds %d fast-transfer frame files, "
                "limit=FastPerPeer=%d\r\n",
                (long long)n, owner.peer.c_str(), of_peer, kFastSpillPerPeer);
            return false;
        }
        // Integer half: the default 32 gives 16. A limit of 1 gives 0, so fast owners then get no
        // file at all.
        if (p.fast >= max / 2) {
            GateLog(
                "FzxyBuf refused a file of %lld bytes: fast-transfer frames hold %d of "
                "MaxSpillFrames=%d, limit=FastShare=%d peer=%s\r\n",
                (long long)n, p.fast, max, max / 2, owner.peer.c_str());
            return false;
        }
    }
    // This bound applies to every owner, fast or not.
    if (p.total >= max) {
        GateLog(
            "FzxyBuf refused a file of %lld bytes: MaxSpillFrames=%d frame files already held\r\n",
            (long long)n, max);
        return false;
    }
    // Counters change only after every check has passed, so a refusal leaves them untouched.
    ++p.total;
    if (owner.fast) {
        ++p.fast;
        ++p.per_peer[owner.peer];
    }
    *place = FzxyBuf::Place{true, owner.fast, owner.fast ? owner.peer : std::string()};
    return true;
}

// Does nothing for a place that is not held. This lets Spill call it on a local Place that
// TakePlace never filled.
void GiveBack(FzxyBuf::Place* place) {
    if (!place->held) return;
    SpillPlaces& p = Places();
    std::lock_guard<std::mutex> g(p.lock);
    --p.total;
    if (place->fast) {
        --p.fast;
        auto at = p.per_peer.find(place->peer);
        // Erasing at zero keeps per_peer limited to peers that hold places.
        if (at != p.per_peer.end() && --at->second <= 0) p.per_peer.erase(at);
    }
    *place = FzxyBuf::Place{};
}

// Whether the folder keeps the disk reserve free after a file of n bytes.
bool ReserveKept(int64_t n, const std::string& dir) {
    // If statvfs fails, the check passes and the file is allowed.
    struct statvfs st;
    const int64_t reserve = g_reserve_mb.load();
    if (statvfs(dir.c_str(), &st) == 0) {
        // Computed in long double so that block count times block size cannot overflow.
        const long double free_bytes = (long double)st.f_bavail * (long double)st.f_frsize;
        // The default reserve is 256 MiB = 268,435,456 bytes. A file of n bytes therefore needs n
        // + 268,435,456 bytes available to unprivileged users.
        if (free_bytes < (long double)n + (long double)reserve * 1048576.0L) {
            GateLog("FzxyBuf refused a file of %lld bytes: %lld MiB free under %s, DiskReserveMB=%lld\r\n",
                    (long long)n, (long long)(free_bytes / 1048576.0L), dir.c_str(), (long long)reserve);
            return false;
        }
    }
    return true;
}
}  // namespace

// "/var/gate/Tmp" becomes "/var/gate/Tmp/". An empty string or a path already ending in '/' is
// kept as given.
void SetFzxyDir(const std::string& dir) {
    std::lock_guard<std::mutex> g(g_dir_lock);
    g_dir = dir.empty() || dir.back() == '/' ? dir : dir + "/";
}

const std::string& FzxyDir() {
    std::lock_guard<std::mutex> g(g_dir_lock);
    return g_dir;
}

// Returns 0 when the folder cannot be opened. Otherwise it returns how many matching names were
// unlinked. The spill counters are not touched.
int RemoveFzxyFiles() {
    std::string dir = FzxyDir();
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    int n = 0;
    while (dirent* e = readdir(d))
        if (IsFzxyName(e->d_name) && unlink((dir + e->d_name).c_str()) == 0) ++n;
    closedir(d);
    return n;
}

// A reserve of 0 is accepted and disables the margin. Only negative values restore the default.
void SetFzxySpillLimits(int max_files, int64_t reserve_mb) {
    g_max_spill = max_files > 0 ? max_files : kDefaultMaxSpillFrames;
    g_reserve_mb = reserve_mb >= 0 ? reserve_mb : kDefaultDiskReserveMB;
}

// Read under the lock, so the value never reflects a half-finished TakePlace.
int FzxySpilledCount() {
    std::lock_guard<std::mutex> g(Places().lock);
    return Places().total;
}

int FzxyFastSpilledCount() {
    std::lock_guard<std::mutex> g(Places().lock);
    return Places().fast;
}

// Leaves place_ and owner_ as they are.
int FzxyBuf::Init() {
    size_ = 0;
    data_ = nullptr;
    in_memory_ = true;
    deferred_ = false;
    valid_ = true;
    fd_ = -1;
    file_.clear();
    return 1;
}

// fd_ < 0 covers both memory mode and a deferred buffer, which has no file yet. The place is given
// back only after the file is closed and unlinked.
void FzxyBuf::DropFile() {
    if (fd_ < 0) return;
    close(fd_);
    fd_ = -1;
    unlink(file_.c_str());
    file_.clear();
    GiveBack(&place_);
}

// A buffer that already has a file (fd_ >= 0) only has the disk reserve checked again; it takes no
// second place. Every failure path gives back a place taken here.
bool FzxyBuf::Spill() {
    const std::string dir = FzxyDir();
    const bool new_file = fd_ < 0;
    Place place;
    if (new_file && !TakePlace(size_, owner_, &place)) return false;
    if (!ReserveKept(size_, dir)) {
        GiveBack(&place);
        return false;
    }
    // An existing file is left as it is; SetSize resizes it.
    if (!new_file) return true;
    std::string name;
    int fd = CreateFzxyFile(dir, &name);
    if (fd < 0) {
        GateLog("FzxyBuf can not create file:%s,last error=%i\r\n", name.c_str(), errno);
        GiveBack(&place);
        return false;
    }
    // The file is sized to size_ bytes, and the unwritten parts read back as zeros.
    bool ok = ftruncate(fd, size_) == 0;
    // A deferred buffer's first bytes move from memory to the file.
    const int64_t held = deferred_ ? std::min<int64_t>(size_, kFzxyMemoryMax) : 0;
    for (int64_t done = 0; ok && done < held;) {
        // A write interrupted by a signal is retried. A write of 0 bytes counts as a failure, so
        // the loop always ends.
        ssize_t w = pwrite(fd, data_ + done, size_t(held - done), done);
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        if (ok) done += w;
    }
    if (!ok) {
        GateLog("FzxyBuf can not create file:%s,last error=%i\r\n", name.c_str(), errno);
        close(fd);
        unlink(name.c_str());
        GiveBack(&place);
        return false;
    }
    // The buffer's state changes only once the file is complete. The memory block of a deferred
    // buffer is freed here, after its bytes are in the file.
    fd_ = fd;
    file_ = name;
    place_ = place;
    if (deferred_) {
        free(data_);
        data_ = nullptr;
        deferred_ = false;
    }
    return true;
}

// The old contents are dropped first, so a failure leaves an empty buffer rather than the previous
// frame.
int64_t FzxyBuf::SetSize(int64_t n) {
    if (!valid_ || n < 0) return -1;
    free(data_);
    data_ = nullptr;
    deferred_ = false;
    size_ = 0;
    if (n > kFzxyMemoryMax) {
        // A buffer that has its file already keeps it, emptied and grown to n.
        size_ = n;
        if (Spill()) {
            // Truncating to 0 and then to n zeroes a reused file. A new file is already n bytes
            // long.
            if (ftruncate(fd_, 0) == 0 && ftruncate(fd_, n) == 0) {
                in_memory_ = false;
                return n;
            }
            GateLog("FzxyBuf can not create file:%s,last error=%i\r\n", file_.c_str(), errno);
        }
        // After a failure with a reused file, this deletes that file and gives back its place.
        // When a new file was refused, fd_ is still -1 and nothing happens.
        DropFile();
        size_ = 0;
        in_memory_ = true;
        return -1;
    }
    DropFile();
    // n + 10 zeroed bytes. Even n = 0 allocates a block, so GetData returns a non-null pointer for
    // an empty memory buffer.
    data_ = static_cast<unsigned char*>(calloc(size_t(n) + 10, 1));
    in_memory_ = true;
    if (!data_) return -1;
    size_ = n;
    return n;
}

int64_t FzxyBuf::SetSizeDeferred(int64_t n) {
    if (!valid_ || n < 0) return -1;
    // At or under the memory limit, nothing is deferred.
    if (n <= kFzxyMemoryMax) return SetSize(n);
    DropFile();
    free(data_);
    size_ = 0;
    in_memory_ = true;
    deferred_ = false;
    // The block is always kFzxyMemoryMax + 10 bytes, whatever n is. The bytes past it exist only
    // once the file is taken.
    data_ = static_cast<unsigned char*>(calloc(size_t(kFzxyMemoryMax) + 10, 1));
    if (!data_) return -1;
    // in_memory_ stays true until calloc succeeds, so an allocation failure leaves an empty
    // memory-mode buffer.
    in_memory_ = false;
    deferred_ = true;
    size_ = n;
    return n;
}

int64_t FzxyBuf::MemcpyToFzxy(int64_t pos, const void* bytes, int64_t count) {
    if (!valid_) return -1;
    if (count < 0) {
        printf("size<0\r\n");
        return -1;
    }
    // For example, a 100-byte buffer accepts pos 90 with count 10 but refuses count 11.
    if (pos < 0 || pos + count > size_) {
        if (in_memory_)
            GateLog("FzxyBuf:MemcpyToFzxy()  out of range:bufsize=%lld,offset=%lld,size=%lld\r\n", (long long)size_,
                    (long long)pos, (long long)count);
        else
            GateLog("FzxyBuf:MemcpyToFzxy()  outof range:offset=%lld,size=%lld\r\n", (long long)pos, (long long)count);
        return -1;
    }
    // A deferred write that ends within the memory part stays in data_. For example, pos 2,097,000
    // with count 151 ends at 2,097,151 and stays in memory; count 152 would take the file.
    if (in_memory_ || (deferred_ && pos + count <= kFzxyMemoryMax)) {
        if (!data_) {
            GateLog("FzxyBuf:MemcpyToFzxy()  m_data=NULL:memcpytofzxy\r\n");
            return -1;
        }
        memcpy(data_ + pos, bytes, size_t(count));
        return count;
    }
    // The first byte past what a deferred buffer keeps in memory takes its file.
    if (deferred_ && !Spill()) return -1;
    // File mode writes at the position asked for.
    const char* p = static_cast<const char*>(bytes);
    int64_t done = 0;
    while (done < count) {
        ssize_t w = pwrite(fd_, p + done, size_t(count - done), pos + done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            GateLog("FzxyBuf:MemcpyToFzxy() fwrite() return %i\r\n", int(w));
            return -1;
        }
        done += w;
    }
    return count;
}

int64_t FzxyBuf::FzxyToMemcpy(void* dst, int64_t pos, int64_t count) {
    if (!valid_ || count < 0 || pos < 0) return -1;
    // Memory mode refuses any read past the end. File and deferred modes cut the count to size_ -
    // pos, so pos == size_ returns 0.
    if (pos + count > size_) {
        GateLog("FzxyBuf:FzxyToMemcpy() offset+size>m_Size outof range:offset=%lld,size=%lld,m_size=%lld\r\n",
                (long long)pos, (long long)count, (long long)size_);
        if (in_memory_ || pos > size_) return -1;
        count = size_ - pos;
    }
    if (in_memory_) {
        if (count > 0) memcpy(dst, data_ + pos, size_t(count));
        return count;
    }
    if (deferred_) {  // bytes past what memory keeps are the zeros of a new file
        // For example, pos 2,097,000 with count 500 copies 151 bytes from memory and zeroes the
        // other 349.
        const int64_t kept = std::clamp<int64_t>(kFzxyMemoryMax - pos, 0, count);
        if (kept > 0) memcpy(dst, data_ + pos, size_t(kept));
        if (count > kept) memset(static_cast<char*>(dst) + kept, 0, size_t(count - kept));
        return count;
    }
    char* p = static_cast<char*>(dst);
    int64_t done = 0;
    while (done < count) {
        ssize_t r = pread(fd_, p + done, size_t(count - done), pos + done);
        if (r < 0 && errno == EINTR) continue;
        // A read of 0 bytes at a position inside size_ means the file is shorter than expected,
        // and is reported as a failure.
        if (r <= 0) {
            GateLog("FzxyBuf:FzxyToMemcpy() read file error!fread() return %i;last error=%i", int(r), errno);
            return -1;
        }
        done += r;
    }
    return count;
}

int64_t FzxyBuf::Truncate(int64_t n) {
    // Memory and deferred buffers only lower size_; the bytes above it stay in the block. Only a
    // real file is shortened on disk.
    if (!valid_ || n < 0 || n > size_) return -1;
    if (!in_memory_ && !deferred_ && ftruncate(fd_, n) != 0) return -1;
    size_ = n;
    return n;
}

// place_ moves with fd_, so a file is given back to the share it was counted in. owner_ stays, so
// each buffer's future files still count against its own owner.
void FzxyBuf::Swap(FzxyBuf& other) {
    std::swap(size_, other.size_);
    std::swap(data_, other.data_);
    std::swap(in_memory_, other.in_memory_);
    std::swap(deferred_, other.deferred_);
    std::swap(valid_, other.valid_);
    std::swap(fd_, other.fd_);
    std::swap(file_, other.file_);
    std::swap(place_, other.place_);
}

// size_ is reset before DropFile. valid_ is not changed, so the buffer can be used again.
void FzxyBuf::Release() {
    size_ = 0;
    DropFile();
    free(data_);
    data_ = nullptr;
    in_memory_ = true;
    deferred_ = false;
}

// For example, total 5,000,000 gives pieces of 2,097,152, 2,097,152 and 805,696 bytes. A total of
// 0 returns kSent without calling write.
PieceSend SendInPieces(FzxyBuf& frame, int64_t total, const PieceWriter& write) {
    // Allocated at most once, on the first file-mode piece, and sized min(kPiece, total). A small
    // file frame therefore does not take 2 MiB.
    std::unique_ptr<unsigned char[]> work;
    for (int64_t off = 0; off < total;) {
        const int64_t piece = std::min<int64_t>(kPiece, total - off);
        const unsigned char* src;
        // A deferred buffer reports InMemory false and goes through FzxyToMemcpy, which supplies
        // zeros past its memory part.
        if (frame.InMemory() && frame.GetData()) {
            if (off + piece > frame.GetSize()) return PieceSend::kReadFailed;
            src = frame.GetData() + off;
        } else {
            if (!work)
                work.reset(
                    new (std::nothrow) unsigned char[size_t(std::min<int64_t>(kPiece, total))]);
            if (!work) return PieceSend::kNoMemory;
            if (frame.FzxyToMemcpy(work.get(), off, piece) != piece) return PieceSend::kReadFailed;
            src = work.get();
        }
        if (!write(src, piece)) return PieceSend::kWriteFailed;
        off += piece;
    }
    return PieceSend::kSent;
}

}  // namespace tarn
