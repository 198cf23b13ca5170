// The virtual card runtime: card handles, the exchange of command blocks with the card
// model under a per-card file lock, files, memory, configuration values, failure
// injection for tests, and the ordinal table.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "sim/vmrtl/card_model.h"
#include "sim/vmrtl/card_state.h"
#include "sim/vmrtl/runtime_env.h"
#include "sim/vmrtl/vmrtl.h"

namespace vmrtl {

// TARN_VMRTL_DIR wins when it is set and non-empty. Otherwise the directory is TARN_ROOT, or
// /var/lib/tarngate, plus "/vmrtl". Only the last component is created, with mode 0700, so a
// missing parent yields "", which callers treat as failure.
std::string StateDir() {
    std::string dir;
    const char* env = getenv("TARN_VMRTL_DIR");
    if (env && *env) {
        dir = env;
    } else {
        const char* root = getenv("TARN_ROOT");
        dir = std::string(root && *root ? root : "/var/lib/tarngate") + "/vmrtl";
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
    return dir;
}

int CardsPresent() {
    const char* env = getenv("TARN_VMRTL_CARDS");
    // Only a single digit from 1 to 5 is accepted. Anything else, including unset or "10", gives 1
    // card.
    if (!env || env[0] < '1' || env[0] > '5' || env[1]) return 1;
    return env[0] - '0';
}

void Trace(const std::string& dir, const char* fmt, ...) {
    const char* on = getenv("TARN_VMRTL_TRACE");
    // Tracing is off when the variable is unset, empty or "0".
    if (!on || !*on || strcmp(on, "0") == 0 || dir.empty()) return;
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // A long line is cut: vsnprintf writes at most 254 characters, n is clamped to 254 and the
    // newline goes at index 254, giving 255 bytes.
    if (n > static_cast<int>(sizeof line) - 2) n = sizeof line - 2;
    line[n++] = '\n';
    int fd = open((dir + "/trace.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t w = write(fd, line, static_cast<size_t>(n));  // one write: lines never interleave
    (void)w;
    close(fd);
}

int OpenLockFile(const std::string& path) {
    return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

// The monotonic clock is used so that changes to the wall clock do not stretch or shorten waits.
struct timespec DeadlineIn(uint32_t seconds) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += seconds;
    return t;
}

bool Passed(const struct timespec& deadline) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec ||
           (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Polls with a non-blocking flock so the deadline can be kept, using the same backoff from 500 µs
// up to 8000 µs. Errors other than would-block or EINTR fail at once.
bool LockUntil(int fd, int operation, const struct timespec& deadline) {
    long delay_us = 500;
    for (;;) {
        if (flock(fd, operation | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (Passed(deadline)) return false;
        usleep(static_cast<useconds_t>(delay_us));
        if (delay_us < 5000) delay_us *= 2;
    }
}

namespace {

constexpr int kMaxHandles = 64;
// A command block may hold at most 4096 words, count word included.
constexpr uint32_t kMaxWords = 4096;

struct CardHandle {
    bool used = false;
    uint32_t id = 0;
    int card = 0;
    std::string dir;
};

std::mutex g_handles_mu;
CardHandle g_handles[kMaxHandles];
uint32_t g_generation = 0;

// Copies card and dir out under the mutex, so the caller works on its own copy even if the handle
// is closed meanwhile.
bool FindHandle(uint32_t id, int* card, std::string* dir) {
    std::lock_guard<std::mutex> lock(g_handles_mu);
    uint32_t slot = (id & 0xFF) - 1;
    if (slot >= kMaxHandles || !g_handles[slot].used || g_handles[slot].id != id) return false;
    *card = g_handles[slot].card;
    *dir = g_handles[slot].dir;
    return true;
}

// A pending injected failure of card n: "code count status" in <dir>/card<n>.fault.
// Consumes one use when the command matches.
bool TakeFault(const std::string& dir, int card, uint16_t code, uint16_t* status) {
    std::string path = CardFile(dir, card, ".fault");
    std::string text;
    if (!ReadWhole(path, &text, 128)) return false;
    unsigned want = 0, count = 0, sw = 0;
    // The fields are a hex code, a decimal count and a hex status, and a code of 0 matches every
    // command. For example, with "0 2 1234" the next command gets status 0x1234 and the file
    // becomes "0 1 1234"; the command after that removes the file.
    if (sscanf(text.c_str(), "%x %u %x", &want, &count, &sw) != 3 || count == 0) return false;
    if (want != 0 && want != code) return false;
    *status = static_cast<uint16_t>(sw);
    if (--count == 0) {
        unlink(path.c_str());
    } else {
        char line[64];
        int n = snprintf(line, sizeof line, "%x %u %x\n", want, count, sw);
        WriteWhole(path, line, static_cast<size_t>(n));
    }
    return true;
}

}  // namespace
}  // namespace vmrtl

using namespace vmrtl;

extern "C" {

// The card number must be below CardsPresent(). The state file is loaded once so a damaged file or
// one of another layout is rejected before a handle is given out. Ids are built like pool ids.
VMRTL_EXPORT int VMRTL_OpenCard(uint32_t* handle, int card_no) {
    if (!handle) return VMRTL_ERR_HANDLE;
    *handle = 0;
    if (card_no < 0 || card_no >= CardsPresent()) return VMRTL_ERR_NO_CARD;
    std::string dir = StateDir();
    if (dir.empty()) return VMRTL_ERR_STATE;
    CardState probe;
    if (!LoadState(dir, card_no, &probe)) return VMRTL_ERR_STATE;
    std::lock_guard<std::mutex> lock(g_handles_mu);
    for (int i = 0; i < kMaxHandles; ++i) {
        if (g_handles[i].used) continue;
        g_generation = (g_generation + 1) & 0xFFFFFF;
        g_handles[i].used = true;
        g_handles[i].id = (g_generation << 8) | static_cast<uint32_t>(i + 1);
        g_handles[i].card = card_no;
        g_handles[i].dir = dir;
        *handle = g_handles[i].id;
        Trace(dir, "open %d", card_no);
        return 0;
    }
    return VMRTL_ERR_HANDLE;
}

VMRTL_EXPORT int VMRTL_CloseCard(uint32_t handle) {
    std::lock_guard<std::mutex> lock(g_handles_mu);
    uint32_t slot = (handle & 0xFF) - 1;
    if (slot >= kMaxHandles || !g_handles[slot].used || g_handles[slot].id != handle)
        return VMRTL_ERR_HANDLE;
    g_handles[slot] = CardHandle{};
    return 0;
}

VMRTL_EXPORT int VMRTL_Exchange(uint32_t handle, const uint16_t* cmd, uint32_t total_words,
                                uint16_t* resp, uint32_t resp_capacity, uint32_t* resp_words) {
    int card;
    std::string dir;
    if (!FindHandle(handle, &card, &dir)) return VMRTL_ERR_HANDLE;
    // The frame must carry a count word and a command code, and cmd[0] must count the words after
    // it. For example, total_words 5 needs cmd[0] to be 4.
    if (!cmd || !resp || !resp_words || total_words < 2 || total_words > kMaxWords ||
        cmd[0] + 1u != total_words)
        return VMRTL_ERR_FRAME;
    *resp_words = 0;

    // The .lck flock lets only one command run on a card at a time across threads and processes,
    // so the model's load, run and save never overlap. The wait is at most 60 seconds.
    int lock_fd = OpenLockFile(CardFile(dir, card, ".lck"));
    if (lock_fd < 0 || !LockUntil(lock_fd, LOCK_EX, DeadlineIn(60))) {
        if (lock_fd >= 0) close(lock_fd);
        return VMRTL_ERR_STATE;
    }
    std::vector<uint16_t> data;
    uint16_t status = 0;
    int rc = 0;
    // An injected fault replaces the command: the model does not run, and the response has no data
    // and carries the injected status.
    if (!TakeFault(dir, card, cmd[1], &status)) {
        if (RunCardCommand(dir, card, cmd, total_words, &data, &status) != ModelResult::Done)
            rc = VMRTL_ERR_STATE;
    }
    close(lock_fd);  // releases the card

    // Logs the card, the command code, the length, the first parameter word (or 0), and the error
    // code or the status.
    Trace(dir, "x %d %04X %u %u %04X", card, cmd[1], total_words,
          total_words > 2 ? static_cast<unsigned>(cmd[2]) : 0u, rc ? rc : status);
    if (rc != 0) return rc;
    uint32_t total = 2 + static_cast<uint32_t>(data.size());
    // The count word is 16 bits, so the total may be at most 65536 words, and it must also fit the
    // caller's buffer.
    if (total > resp_capacity || total > 0xFFFF + 1u) {
        // The response data is zeroed before the vector is freed, on both the failure path and the
        // success path.
        std::fill(data.begin(), data.end(), 0);
        return VMRTL_ERR_RESPONSE;
    }
    // resp[0] counts the words after itself, as cmd[0] does in the command frame.
    resp[0] = static_cast<uint16_t>(total - 1);
    resp[1] = status;
    if (!data.empty()) memcpy(resp + 2, data.data(), data.size() * sizeof(uint16_t));
    std::fill(data.begin(), data.end(), 0);
    *resp_words = total;
    return 0;
}

// Reads up to len bytes from offset. A short count at end of file still succeeds, and *got tells
// how much was read.
VMRTL_EXPORT int VMRTL_ReadFile(const char* path, long offset, void* buf, uint32_t len,
                                uint32_t* got) {
    if (!path || !buf || !got || offset < 0) return VMRTL_ERR_FILE;
    *got = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return VMRTL_ERR_FILE;
    uint32_t done = 0;
    while (done < len) {
        ssize_t r = pread(fd, static_cast<char*>(buf) + done, len - done, offset + done);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            close(fd);
            return VMRTL_ERR_FILE;
        }
        if (r == 0) break;
        done += static_cast<uint32_t>(r);
    }
    close(fd);
    *got = done;
    return 0;
}

VMRTL_EXPORT int VMRTL_WriteFile(const char* path, const void* buf, uint32_t len,
                                 const char* mode) {
    if (!path || (!buf && len) || !mode) return VMRTL_ERR_FILE;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    // Only "wb+" (truncate) and "ab+" (append) are accepted. Both create the file with mode 0600
    // and open it write-only.
    if (strcmp(mode, "wb+") == 0)
        flags |= O_TRUNC;
    else if (strcmp(mode, "ab+") == 0)
        flags |= O_APPEND;
    else
        return VMRTL_ERR_FILE;
    int fd = open(path, flags, 0600);
    if (fd < 0) return VMRTL_ERR_FILE;
    uint32_t done = 0;
    while (done < len) {
        ssize_t r = write(fd, static_cast<const char*>(buf) + done, len - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            close(fd);
            return VMRTL_ERR_FILE;
        }
        done += static_cast<uint32_t>(r);
    }
    return close(fd) == 0 ? 0 : VMRTL_ERR_FILE;
}

VMRTL_EXPORT void* VMRTL_Alloc(const char* src, int line, size_t size) {
    (void)src;
    (void)line;
    // A request for zero bytes is turned into one byte, so calloc is never asked for size 0. The
    // memory comes back zero-filled.
    return calloc(1, size ? size : 1);
}

VMRTL_EXPORT void VMRTL_Free(void* p) { free(p); }

// Scans key=value lines and stops at the first line starting with ".##". The key is capped by
// key_len or ends at a NUL, and it is compared case-insensitively after trimming spaces and tabs.
// The value runs up to ';' or '\r' and is trimmed. For example, for key "port" the line "  Port =
// 7 ; note" yields "7". Fails if the key is missing or the value plus its NUL exceeds
// value_capacity.
VMRTL_EXPORT int VMRTL_GetConfig(const char* file, const char* key, int key_len, char* value,
                                 int value_capacity) {
    if (!file || !key || key_len <= 0 || !value || value_capacity <= 0) return VMRTL_ERR_CONFIG;
    size_t klen = strnlen(key, static_cast<size_t>(key_len));
    std::string text;
    if (!ReadWhole(file, &text, 64 * 1024)) return VMRTL_ERR_FILE;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        pos = eol == std::string::npos ? text.size() : eol + 1;
        if (line.compare(0, 3, ".##") == 0) break;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        size_t kb = line.find_first_not_of(" \t");
        // When '=' opens the line, eq - 1 would wrap, so the search starts from 0 instead, and kb
        // >= eq then rejects the line.
        size_t ke = line.find_last_not_of(" \t", eq == 0 ? 0 : eq - 1);
        if (kb == std::string::npos || kb >= eq || ke == std::string::npos || ke < kb) continue;
        if (ke - kb + 1 != klen || strncasecmp(line.c_str() + kb, key, klen) != 0) continue;
        size_t vb = line.find_first_not_of(" \t", eq + 1);
        size_t ve = line.find_first_of(";\r", eq + 1);
        if (ve == std::string::npos) ve = line.size();
        std::string v = vb == std::string::npos || vb >= ve ? "" : line.substr(vb, ve - vb);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
        if (v.size() + 1 > static_cast<size_t>(value_capacity)) return VMRTL_ERR_CONFIG;
        memcpy(value, v.c_str(), v.size() + 1);
        return 0;
    }
    return VMRTL_ERR_CONFIG;
}

// A count of 0 or less removes any pending fault. Otherwise the line is written in the format
// TakeFault reads. card_no is checked against kMaxCards, not against the cards present.
VMRTL_EXPORT int VMRTL_SimSetFault(int card_no, unsigned code, int count, unsigned status) {
    std::string dir = StateDir();
    if (dir.empty() || card_no < 0 || card_no >= kMaxCards) return VMRTL_ERR_STATE;
    std::string path = CardFile(dir, card_no, ".fault");
    if (count <= 0) {
        unlink(path.c_str());
        return 0;
    }
    char line[64];
    int n = snprintf(line, sizeof line, "%x %d %x\n", code, count, status);
    return WriteWhole(path, line, static_cast<size_t>(n)) ? 0 : VMRTL_ERR_STATE;
}

// Each row pairs an ordinal with the exported name and the function's address cast to a generic
// function pointer. A zero row ends the table.
#define VMRTL_ROW(ordinal, name) \
    {ordinal, "VMRTL_" #name, reinterpret_cast<void (*)(void)>(&VMRTL_##name)},
const TarnOrdinal vmrtl_ordinals[] = {  // exported by its declaration in vmrtl.h
    VMRTL_ORDINALS(VMRTL_ROW)
    {0, nullptr, nullptr},
};
#undef VMRTL_ROW

}  // extern "C"
