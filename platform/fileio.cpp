// Whole-file reads and atomic writes (temporary file, fsync, rename).
#include "platform/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace tarn {
namespace {
// Guards g_fault_path and g_fault_err, which SetWriteFault writes and FaultFor reads, possibly
// from different threads.
std::mutex g_fault_lock;
std::string g_fault_path;
int g_fault_err = 0;

// Matches by substring anywhere in the path: a hook of "state" matches "/var/lib/x/state.ini". An
// empty hook never matches, so 0 means no fault.
int FaultFor(const std::string& path) {
    std::lock_guard<std::mutex> g(g_fault_lock);
    if (!g_fault_path.empty() && path.find(g_fault_path) != std::string::npos) return g_fault_err;
    return 0;
}

// Loops because write may take fewer bytes than asked. EINTR is retried; any other error returns
// false with errno left for the caller.
bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}
}  // namespace

void SetWriteFault(const std::string& path_part, int err) {
    std::lock_guard<std::mutex> g(g_fault_lock);
    g_fault_path = path_part;
    g_fault_err = err;
}

int ReadWholeFile(const std::string& path, std::string* out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    // Read into the string itself, growing it as the file goes on (session
    // threads call this, and their stacks stay small).
    std::string data;
    size_t got = 0;
    for (;;) {
        // Keeps at least 4096 bytes of room, doubling with a floor of 65536: an empty string
        // becomes 65536 bytes, then 131072 once more than 61440 bytes are in.
        if (data.size() - got < 4096) data.resize(std::max<size_t>(data.size() * 2, 65536));
        ssize_t r = read(fd, &data[got], data.size() - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            close(fd);
            return e;
        }
        if (r == 0) break;
        got += size_t(r);
    }
    // Shrinks to the bytes actually read. *out is swapped only here, so an error path leaves it as
    // it was.
    data.resize(got);
    close(fd);
    out->swap(data);
    return 0;
}

int WriteFileAtomic(const std::string& path, const std::string& data, int mode) {
    std::string tmp = path + ".tmpXXXXXX";
    // mkostemp fills in the XXXXXX in place, giving a unique file in the same directory, so the
    // rename below stays within one filesystem. The file is created 0600, hence the fchmod.
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    fchmod(fd, mode_t(mode));
    int fault = FaultFor(path);
    // With a fault set, half the data is written and errno is forced to the injected value, so the
    // failure path below removes the temporary file exactly as for a real error.
    bool ok = fault ? (WriteAll(fd, data.data(), data.size() / 2), errno = fault, false)
                    : WriteAll(fd, data.data(), data.size());
    if (ok && fsync(fd) != 0) ok = false;
    // errno is saved before close, rename and unlink can overwrite it.
    int e = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        errno = e;
        return -1;
    }
    // Make the rename itself durable.
    std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
    int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

int MakeDirs(const std::string& path) {
    if (path.empty()) return 0;
    std::string cur;
    size_t i = 0;
    // Visits every prefix that ends at a slash, then the whole path: "a/b/c" makes "a", "a/b",
    // "a/b/c". A leading '/' yields an empty prefix, which is skipped. EEXIST is accepted because
    // parents may already exist.
    while (i <= path.size()) {
        size_t slash = path.find('/', i);
        if (slash == std::string::npos) slash = path.size();
        cur = path.substr(0, slash);
        if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return errno;
        i = slash + 1;
    }
    // mkdir's EEXIST does not say the entry is a directory, so a regular file of that name is
    // reported as ENOTDIR here.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace tarn
