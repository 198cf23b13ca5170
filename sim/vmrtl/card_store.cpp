// Files of the virtual cards: the fixed-layout state file, the user flash and small
// whole files, all written so that a reader in another process never sees half a file.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/vmrtl/card_state.h"

namespace vmrtl {

namespace {
constexpr char kMagic[8] = {'V', 'M', 'C', 'A', 'R', 'D', '0', '1'};
// kLayout is the size of CardState, so any change to its fields or padding makes existing state
// files fail LoadState instead of being read misaligned.
constexpr uint32_t kLayout = sizeof(CardState);

// Reads until len bytes arrive or end of file, retrying on EINTR. *got reports a short count at
// end of file so callers can tell a truncated file from a full one, while false means a read
// error.
bool ReadAll(int fd, void* buf, size_t len, size_t* got) {
    size_t done = 0;
    while (done < len) {
        ssize_t r = read(fd, static_cast<char*>(buf) + done, len - done);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    *got = done;
    return true;
}

bool WriteAll(int fd, const void* buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t r = write(fd, static_cast<const char*>(buf) + done, len - done);
        if (r < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure, so the loop cannot spin forever.
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// Creates the flash file if needed and resizes it to exactly kFlashBytes when its size differs.
// Growth from ftruncate is zero-filled, so a new flash reads as zeros. Returns -1 on any failure,
// with the descriptor closed.
int OpenFlash(const std::string& dir, int n) {
    std::string path = CardFile(dir, n, ".flash");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat sb;
    if (fstat(fd, &sb) != 0 || (sb.st_size != kFlashBytes && ftruncate(fd, kFlashBytes) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

std::string CardFile(const std::string& dir, int n, const char* suffix) {
    return dir + "/card" + std::to_string(n) + suffix;
}

void FreshState(CardState* st) {
    memset(st, 0, sizeof *st);
    memcpy(st->magic, kMagic, sizeof kMagic);
    st->layout = kLayout;
}

// A missing file (ENOENT) yields a fresh card, but any other open error fails. A short file, a
// wrong magic or a layout value other than sizeof(CardState) returns false, with st partly
// overwritten.
bool LoadState(const std::string& dir, int n, CardState* st) {
    std::string path = CardFile(dir, n, ".dat");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) return false;
        FreshState(st);
        return true;
    }
    size_t got = 0;
    bool ok = ReadAll(fd, st, sizeof *st, &got);
    close(fd);
    return ok && got == sizeof *st && memcmp(st->magic, kMagic, sizeof kMagic) == 0 &&
           st->layout == kLayout;
}

bool SaveState(const std::string& dir, int n, const CardState& st) {
    return WriteWhole(CardFile(dir, n, ".dat"), &st, sizeof st);
}

// The temporary name carries the pid, so two processes writing the same path use different
// temporaries. rename swaps in the whole new content in one step, so readers see either the old
// file or the new one. On failure the temporary is removed and the target is left as it was.
bool WriteWhole(const std::string& path, const void* data, size_t len) {
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, data, len);
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
    unlink(tmp.c_str());
    return false;
}

bool ReadWhole(const std::string& path, std::string* data, size_t max_len) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Reads one byte more than max_len so that an over-long file is caught. For example, with
    // max_len 128 a 200-byte file reads 129 bytes and fails, while a 40-byte file yields 40 bytes.
    data->assign(max_len + 1, '\0');
    size_t got = 0;
    bool ok = ReadAll(fd, data->data(), max_len + 1, &got);
    close(fd);
    if (!ok || got > max_len) return false;
    data->resize(got);
    return true;
}

bool FlashRead(const std::string& dir, int n, size_t offset, uint8_t* out, size_t len) {
    int fd = OpenFlash(dir, n);
    if (fd < 0) return false;
    // A single pread is made, so a short read counts as failure, for example a range that runs
    // past kFlashBytes.
    ssize_t r = pread(fd, out, len, static_cast<off_t>(offset));
    close(fd);
    return r == static_cast<ssize_t>(len);
}

bool FlashWrite(const std::string& dir, int n, size_t offset, const uint8_t* data, size_t len) {
    int fd = OpenFlash(dir, n);
    if (fd < 0) return false;
    ssize_t r = pwrite(fd, data, len, static_cast<off_t>(offset));
    bool ok = close(fd) == 0 && r == static_cast<ssize_t>(len);
    return ok;
}

bool FlashClear(const std::string& dir, int n) {
    int fd = OpenFlash(dir, n);
    if (fd < 0) return false;
    // Truncating to 0 and then back to kFlashBytes zero-fills the whole flash with two calls.
    bool ok = ftruncate(fd, 0) == 0 && ftruncate(fd, kFlashBytes) == 0;
    return close(fd) == 0 && ok;
}

}  // namespace vmrtl
