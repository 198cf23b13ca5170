// FzxyBuf: frame bytes in memory or in a temporary file.
#include "gateway/serverlink/fzxy_buf.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "gateway/host/gatelog.h"
#include "gateway/serverlink/serverlink_types.h"

namespace tarn {
namespace {
// Keeps one frame's bytes in a zeroed memory block or, above kFzxyMemoryMax, in a temporary file
// in a shared directory, with reads and writes by position. Init must run first: it resets the
// fields and picks the file name. SetSize then chooses the storage and discards earlier contents,
// and the copy and Truncate calls work within the size it set. Release closes and deletes the file
// and frees the memory, while RemoveFzxyFiles deletes files matching the same name pattern from
// the directory.
std::mutex g_dir_lock;
// Ends in '/' unless set empty, so file names are simply appended. An empty directory makes the
// names relative to the working directory.
std::string g_dir = "/tmp/";
// Shared by all buffers, so each Init in the process gets a different counter value.
std::atomic<unsigned> g_next{0};

bool IsFzxyName(const char* n) {
    size_t len = strlen(n);
    // Matches the names Init makes: "fzxy", nine characters and ".tmp", which is 4 + 9 + 4 = 17.
    // The nine middle characters are not checked to be digits.
    return len == 17 && strncmp(n, "fzxy", 4) == 0 && strcmp(n + 13, ".tmp") == 0;
}
}  // namespace

void SetFzxyDir(const std::string& dir) {
    std::lock_guard<std::mutex> g(g_dir_lock);
    g_dir = dir.empty() || dir.back() == '/' ? dir : dir + "/";
}

const std::string& FzxyDir() {
    std::lock_guard<std::mutex> g(g_dir_lock);
    return g_dir;
}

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

int FzxyBuf::Init() {
    size_ = 0;
    data_ = nullptr;
    in_memory_ = true;
    valid_ = true;
    fd_ = -1;
    // Unique per buffer within the process; the process id keeps two gateways
    // sharing a folder apart.
    char name[32];
    // The process id times 7919 plus the counter, kept to nine digits. For example, pid 1234 and
    // counter 5 give 9772051, written as "fzxy009772051.tmp".
    snprintf(name, sizeof name, "fzxy%09u.tmp", (unsigned(getpid()) * 7919u + g_next++) % 1000000000u);
    file_ = FzxyDir() + name;
    return 1;
}

int64_t FzxyBuf::SetSize(int64_t n) {
    if (!valid_ || n < 0) return -1;
    free(data_);
    data_ = nullptr;
    size_ = 0;
    if (n > kFzxyMemoryMax) {
        // A file left over from an earlier large size is reused and first truncated to 0, so its
        // old bytes read back as zeros.
        if (fd_ < 0) fd_ = open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0 || ftruncate(fd_, 0) != 0 || ftruncate(fd_, n) != 0) {
            GateLog("FzxyBuf can not create file:%s,last error=%i\r\n", file_.c_str(), errno);
            return -1;
        }
        in_memory_ = false;
    } else {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
            // Going back to memory deletes the file, so a later large size creates it again.
            unlink(file_.c_str());
        }
        // Allocates n plus 10 zeroed bytes, so even n of 0 gets a block.
        data_ = static_cast<unsigned char*>(calloc(size_t(n) + 10, 1));
        if (!data_) return -1;
        in_memory_ = true;
    }
    size_ = n;
    return n;
}

int64_t FzxyBuf::MemcpyToFzxy(int64_t pos, const void* bytes, int64_t count) {
    if (!valid_) return -1;
    if (count < 0) {
        printf("size<0\r\n");
        return -1;
    }
    // A write must fall wholly inside the size set by SetSize; it never grows the buffer or the
    // file.
    if (pos < 0 || pos + count > size_) {
        if (in_memory_)
            GateLog("FzxyBuf:MemcpyToFzxy()  out of range:bufsize=%lld,offset=%lld,size=%lld\r\n", (long long)size_,
                    (long long)pos, (long long)count);
        else
            GateLog("FzxyBuf:MemcpyToFzxy()  outof range:offset=%lld,size=%lld\r\n", (long long)pos, (long long)count);
        return -1;
    }
    if (in_memory_) {
        if (!data_) {
            GateLog("FzxyBuf:MemcpyToFzxy()  m_data=NULL:memcpytofzxy\r\n");
            return -1;
        }
        memcpy(data_ + pos, bytes, size_t(count));
        return count;
    }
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
    if (pos + count > size_) {
        GateLog("FzxyBuf:FzxyToMemcpy() offset+size>m_Size outof range:offset=%lld,size=%lld,m_size=%lld\r\n",
                (long long)pos, (long long)count, (long long)size_);
        // Only file mode shortens a read that runs past the end; memory mode refuses it. With size
        // 100, pos 90 and count 20, a file gives 10 bytes and memory gives -1.
        if (in_memory_ || pos > size_) return -1;
        count = size_ - pos;
    }
    if (in_memory_) {
        if (count > 0) memcpy(dst, data_ + pos, size_t(count));
        return count;
    }
    char* p = static_cast<char*>(dst);
    int64_t done = 0;
    while (done < count) {
        ssize_t r = pread(fd_, p + done, size_t(count - done), pos + done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            GateLog("FzxyBuf:FzxyToMemcpy() read file error!fread() return %i;last error=%i", int(r), errno);
            return -1;
        }
        done += r;
    }
    return count;
}

int64_t FzxyBuf::Truncate(int64_t n) {
    // Can only shrink. In memory mode only the size goes down and the block is kept.
    if (!valid_ || n < 0 || n > size_) return -1;
    if (!in_memory_ && ftruncate(fd_, n) != 0) return -1;
    size_ = n;
    return n;
}

// Every field is exchanged, including the file name, so each object later releases the file it now
// holds.
void FzxyBuf::Swap(FzxyBuf& other) {
    std::swap(size_, other.size_);
    std::swap(data_, other.data_);
    std::swap(in_memory_, other.in_memory_);
    std::swap(valid_, other.valid_);
    std::swap(fd_, other.fd_);
    std::swap(file_, other.file_);
}

// valid_ and the file name are kept, so the object can be sized again after release.
void FzxyBuf::Release() {
    size_ = 0;
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (!file_.empty()) unlink(file_.c_str());
    free(data_);
    data_ = nullptr;
    in_memory_ = true;
}

}  // namespace tarn
