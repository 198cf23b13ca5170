// Virtual SJY1 card: the state files shared by all processes, each read and written
// whole under an flock() of its own descriptor (so threads exclude each other too).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "sim/windriver/card_state.h"

namespace sjy1sim {

// Keeps the virtual card's shared state in a per-user directory: one fixed-size file per card,
// plus one file for the IC cards. ModifyCard and ModifyIc hold an exclusive flock for the whole
// read-modify-write. They load the file, or start from a fresh image when it is missing, short or
// has the wrong magic. They then call the callback and write the image back only when the callback
// returns true. LoadCard takes a shared lock, so readers run together but wait for a writer.
// ReadHang reads the first two words without any lock.
std::string StateDir() {
    const char* env = getenv("TARN_SJY1_DIR");
    // A non-empty TARN_SJY1_DIR wins; otherwise the directory is per user, e.g. uid 1000 gives
    // /tmp/tarn-sjy1-1000.
    std::string dir = env && *env ? env : "/tmp/tarn-sjy1-" + std::to_string(getuid());
    mkdir(dir.c_str(), 0700);  // an existing folder is fine
    return dir;
}

// Unset or empty means one card; atoi gives 0 for non-numeric text, and the result is clamped to
// 0..SJY1_SIM_MAX_CARDS, so "99" gives the maximum.
int CardCount() {
    const char* env = getenv("TARN_SJY1_CARDS");
    if (!env || !*env) return 1;
    int n = atoi(env);
    return n < 0 ? 0 : n > SJY1_SIM_MAX_CARDS ? SJY1_SIM_MAX_CARDS : n;
}

void InitCard(CardFile* c) {
    // Zeroes the whole image, both ram and mem, then sets the magic so a later load accepts the
    // file.
    memset(c, 0, sizeof(*c));
    c->ctl.magic = kStateMagic;
}

void ResetRam(CardFile* c) {
    // Clears only the ram part; the mem part survives.
    memset(&c->ram, 0, sizeof(c->ram));
}

namespace {

std::string CardPath(int index) {
    return StateDir() + "/card" + std::to_string(index) + ".bin";
}
std::string IcPath() {
    return StateDir() + "/iccards.bin";
}

// Opens `path` locked in `mode` (LOCK_SH/LOCK_EX). Returns the descriptor or -1.
int OpenLocked(const std::string& path, int mode) {
    // O_CREAT makes an empty file on first use, which the loaders then treat as a fresh card.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // Retries only when a signal interrupts the wait; any other failure closes the descriptor so
    // it does not leak.
    while (flock(fd, mode) != 0) {
        if (errno != EINTR) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

bool ReadAll(int fd, void* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        // pread always counts from offset 0, whatever the descriptor's position; end of file
        // before `len` bytes (r == 0) is a failure.
        ssize_t r = pread(fd, static_cast<char*>(buf) + got, len - got, got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += r;
    }
    return true;
}

bool WriteAll(int fd, const void* buf, size_t len) {
    size_t put = 0;
    while (put < len) {
        // Always rewrites the image from offset 0, so the file keeps exactly the struct's size.
        ssize_t r = pwrite(fd, static_cast<const char*>(buf) + put, len - put, put);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        put += r;
    }
    return true;
}

bool LoadCardFd(int fd, CardFile* c) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    // A wrong size, a short read or a bad magic is not an error: the image becomes a fresh card in
    // memory, and it reaches disk only if the caller writes it.
    if (st.st_size == static_cast<off_t>(sizeof(CardFile)) && ReadAll(fd, c, sizeof(*c)) &&
        c->ctl.magic == kStateMagic)
        return true;
    // Only a failing fstat makes the load fail.
    InitCard(c);
    return true;
}

bool LoadIcFd(int fd, IcFile* f) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (st.st_size == static_cast<off_t>(sizeof(IcFile)) && ReadAll(fd, f, sizeof(*f)) &&
        f->magic == kStateMagic)
        return true;
    // Same fallback as for a card file: a fresh, empty IC file image that carries the magic.
    memset(f, 0, sizeof(*f));
    f->magic = kStateMagic;
    return true;
}

bool ValidCard(int index) {
    return index >= 0 && index < SJY1_SIM_MAX_CARDS;
}

}  // namespace

int ModifyCard(int index, bool (*fn)(CardFile*, void*), void* arg) {
    if (!ValidCard(index)) return -1;
    // The exclusive lock is held from load through callback to write, so no other thread or
    // process can interleave its own update.
    int fd = OpenLocked(CardPath(index), LOCK_EX);
    if (fd < 0) return -1;
    auto c = std::make_unique<CardFile>();
    int rc = -1;
    if (LoadCardFd(fd, c.get())) {
        rc = 0;
        // A callback returning false leaves the file untouched and still returns 0; only a failed
        // write turns the result into -1.
        if (fn(c.get(), arg) && !WriteAll(fd, c.get(), sizeof(CardFile))) rc = -1;
    }
    close(fd);  // drops the lock
    return rc;
}

int LoadCard(int index, CardFile* out) {
    if (!ValidCard(index)) return -1;
    // A shared lock lets several readers load at once but waits for any ModifyCard in progress.
    int fd = OpenLocked(CardPath(index), LOCK_SH);
    if (fd < 0) return -1;
    int rc = LoadCardFd(fd, out) ? 0 : -1;
    close(fd);
    return rc;
}

uint32_t ReadHang(int index) {
    if (!ValidCard(index)) return 0;
    // Opens without O_CREAT and without a lock, so a missing file yields 0 and a concurrent write
    // may be seen half done.
    int fd = open(CardPath(index).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    uint32_t head[2] = {0, 0};
    bool ok = ReadAll(fd, head, sizeof(head));
    close(fd);
    // Returns the 32-bit word after the magic, or 0 when the read falls short or the magic
    // differs.
    return ok && head[0] == kStateMagic ? head[1] : 0;
}

int ModifyIc(bool (*fn)(IcFile*, void*), void* arg) {
    int fd = OpenLocked(IcPath(), LOCK_EX);
    if (fd < 0) return -1;
    // The IC image lives on the stack.
    IcFile f;
    int rc = -1;
    if (LoadIcFd(fd, &f)) {
        rc = 0;
        if (fn(&f, arg) && !WriteAll(fd, &f, sizeof(f))) rc = -1;
    }
    close(fd);
    return rc;
}

}  // namespace sjy1sim
