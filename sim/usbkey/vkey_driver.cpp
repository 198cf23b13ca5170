// Driver sessions of the virtual key: the key file named by TARN_VKEY_FILE is held under
// its lock from open to close, loaded at reset and saved after every command that
// changed it; TARN_VKEY_TRACE names an optional file of the exchanges in hex.
#include "sim/usbkey/vkey_driver.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <set>
#include <string>

namespace vkey {

namespace {

// How long DriverOpen waits for another session to release the key file's lock before it gives up.
constexpr int kOpenTimeoutMs = 20000;

// One open handle. lock_fd holds the key file's lock from DriverOpen until DriverClose. card and s
// are the in-memory card and its session state, replaced at each successful reset. powered gates
// DriverExchange until a reset succeeds.
struct DriverSession {
    Kind kind;
    int lock_fd;
    std::string path, trace;
    bool powered = false;
    Card card;
    Session s;
};

// Guards g_live, which every call uses to check its handle.
std::mutex g_live_lock;
// Every handle DriverOpen returned and DriverClose has not yet removed. Live looks a pointer up
// here, so an unknown or closed handle gives -1 instead of being dereferenced.
std::set<void*> g_live;

DriverSession* Live(void* h) {
    std::lock_guard<std::mutex> g(g_live_lock);
    return g_live.count(h) ? static_cast<DriverSession*>(h) : nullptr;
}

// Adds one record per exchange when TARN_VKEY_TRACE was set: "> " and the command in hex, a new
// line, "< " and the response in hex, then the status as four hex digits. The file is opened and
// closed each time, and any failure only drops the record.
void Trace(const DriverSession& d, const uint8_t* cmd, size_t len, const uint8_t* resp,
           size_t resp_len, int sw) {
    if (d.trace.empty()) return;
    std::string line = "> ";
    char hex[3];
    for (size_t i = 0; i < len; ++i) {
        snprintf(hex, sizeof hex, "%02X", cmd[i]);
        line += hex;
    }
    line += "\n< ";
    for (size_t i = 0; i < resp_len; ++i) {
        snprintf(hex, sizeof hex, "%02X", resp[i]);
        line += hex;
    }
    char tail[16];
    // The mask keeps the status to four hex digits even for a negative sw such as -1, which prints
    // as FFFF.
    snprintf(tail, sizeof tail, " %04X\n", unsigned(sw) & 0xFFFF);
    line += tail;
    int fd = open(d.trace.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    close(fd);
}

}  // namespace

void* DriverOpen(Kind kind) {
    const char* path = getenv("TARN_VKEY_FILE");
    if (!path || !*path) return nullptr;
    // Blocks up to kOpenTimeoutMs while another session holds the key; the descriptor keeps the
    // lock until DriverClose.
    int fd = LockCard(path, kOpenTimeoutMs);
    if (fd < 0) return nullptr;
    DriverSession* d =
        new (std::nothrow) DriverSession{kind, fd, path, "", false, Card{}, Session{}};
    // If allocation fails, the lock is released right away so the key is not left locked with no
    // handle that owns it.
    if (!d) {
        UnlockCard(fd);
        return nullptr;
    }
    const char* trace = getenv("TARN_VKEY_TRACE");
    if (trace) d->trace = trace;
    std::lock_guard<std::mutex> g(g_live_lock);
    g_live.insert(d);
    return d;
}

// The handle leaves g_live before the lock is dropped and the session deleted, so a second close
// or a late exchange on the same pointer gets -1.
int DriverClose(void* handle) {
    DriverSession* d = Live(handle);
    if (!d) return -1;
    {
        std::lock_guard<std::mutex> g(g_live_lock);
        g_live.erase(handle);
    }
    UnlockCard(d->lock_fd);
    delete d;
    return 0;
}

int DriverReset(void* handle, uint8_t* atr, size_t* atr_len) {
    DriverSession* d = Live(handle);
    if (!d || !atr || !atr_len) return -1;
    *atr_len = 0;
    d->powered = false;
    Card c;
    // The card is read from the file again at every reset, so a reset after EditCard sees the
    // edit; a missing file gives a fresh card of this kind. A wrong kind or the Absent hook gives
    // no answer and leaves the session unpowered.
    if (!LoadCard(d->path, d->kind, &c) || c.kind != d->kind || c.hooks.Absent) return kSwNoAnswer;
    // Each failed reset uses up one count and is saved at once. With FailResets at 2, two resets
    // fail and the third one powers the key.
    if (c.hooks.FailResets) {
        c.hooks.FailResets--;
        SaveCard(d->path, c);
        return kSwNoAnswer;
    }
    d->card = std::move(c);
    d->s = Session{};
    d->powered = true;
    static const uint8_t kAtr[] = {0x3B, 0x9F, 0x11, 0x80, 0x56, 0x4B, 0x45, 0x59};
    memcpy(atr, kAtr, sizeof kAtr);
    // The last ATR byte carries the kind as a digit character, '0' plus the kind value.
    atr[sizeof kAtr - 1] = uint8_t('0' + d->kind);
    *atr_len = sizeof kAtr;
    return kSwOk;
}

int DriverExchange(void* handle, const uint8_t* cmd, size_t len, uint8_t* resp, size_t* resp_len) {
    DriverSession* d = Live(handle);
    if (!d || !cmd || !resp || !resp_len) return -1;
    *resp_len = 0;
    if (!d->powered) return kSwNoAnswer;
    bool dirty = false;
    int sw = Process(d->card, d->s, cmd, len, resp, resp_len, &dirty);
    // Only a command that reported a change is written. A failed write reloads the file, drops the
    // response and reports kSwMemory, so the host never sees a result that was not stored.
    if (dirty && !SaveCard(d->path, d->card)) {
        // Keep memory and file alike: what could not be stored did not happen.
        Card c;
        if (LoadCard(d->path, d->kind, &c)) d->card = std::move(c);
        *resp_len = 0;
        sw = kSwMemory;
    }
    // Tracing runs after the save, so the record shows the status the host actually receives.
    Trace(*d, cmd, len, resp, *resp_len, sw);
    return sw;
}

}  // namespace vkey
