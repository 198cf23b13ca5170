// The virtual key's state file: a length-checked binary image of the card, written whole
// through a temporary file and a rename, and the lock a driver session holds.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "sim/usbkey/vkey_card.h"

namespace vkey {

namespace {

// The first eight bytes of every image; Parse refuses any file that does not start with them.
constexpr char kMagic[8] = {'V', 'U', 'S', 'B', 'K', 'E', 'Y', '2'};
// Upper bound on an image file (1 MiB); LoadCard reads one byte beyond it to tell when a file is
// too large.
constexpr size_t kMaxImage = 1 << 20;
// Upper bound on the counts of keys and of files, checked before any vector is sized from a count
// in the file.
constexpr size_t kMaxItems = 256;

// Builds an image by appending big-endian fields: U16 puts the high byte first, and U32 puts the
// high half first.
struct Writer {
    std::vector<uint8_t> b;
    void U8(uint8_t v) { b.push_back(v); }
    void U16(uint16_t v) {
        U8(uint8_t(v >> 8));
        U8(uint8_t(v));
    }
    void U32(uint32_t v) {
        U16(uint16_t(v >> 16));
        U16(uint16_t(v));
    }
    void Raw(const uint8_t* p, size_t n) {
        if (n) b.insert(b.end(), p, p + n);
    }
};

// Reads big-endian fields from a bounded buffer. The first short read clears ok for good; after
// that every read gives 0 and no longer advances, so callers check ok once at the end instead of
// after each field.
struct Reader {
    const uint8_t* p;
    size_t n, at = 0;
    bool ok = true;
    bool Take(size_t k) {
        // at never passes n, so n - at cannot underflow, and the test also holds for a request of
        // 0 bytes.
        if (!ok || n - at < k) ok = false;
        return ok;
    }
    uint8_t U8() { return Take(1) ? p[at++] : 0; }
    uint16_t U16() {
        uint16_t hi = U8();
        return uint16_t(hi << 8 | U8());
    }
    uint32_t U32() {
        uint32_t hi = U16();
        return hi << 16 | U16();
    }
    void Raw(uint8_t* out, size_t k) {
        if (Take(k) && k) {
            memcpy(out, p + at, k);
            at += k;
        }
    }
};

// Image layout: magic, kind, the card flags, a 32-bit capacity, the test hooks, then a 16-bit
// count and the records of the keys, then a 16-bit count and the records of the files, each record
// with its data. Parse reads the fields back in exactly this order.
std::vector<uint8_t> Image(const Card& c) {
    Writer w;
    w.Raw(reinterpret_cast<const uint8_t*>(kMagic), sizeof kMagic);
    w.U8(c.kind);
    w.U8(c.Mf);
    w.U8(c.Active);
    w.U8(c.HasKeyFile);
    w.U32(c.Capacity);
    w.U8(c.hooks.Absent);
    w.U8(c.hooks.GenNever);
    w.U16(c.hooks.GenPolls);
    w.U16(c.hooks.FailNext);
    w.U16(c.hooks.FailSw);
    w.U8(c.hooks.PinNeverBlocks);
    w.U16(c.hooks.FailResets);
    w.U16(c.hooks.GenBusySw);
    // The counts are written as 16 bits, but Parse takes at most kMaxItems of each.
    w.U16(uint16_t(c.Keys.size()));
    for (const Key& k : c.Keys) {
        w.U8(k.Id);
        w.U8(k.Type);
        w.Raw(k.Header, 8);
        w.Raw(k.Value, 8);
        w.U8(k.MaxTries);
        w.U8(k.Tries);
        w.U8(k.Target);
    }
    w.U16(uint16_t(c.Files.size()));
    for (const File& f : c.Files) {
        w.U16(f.Fid);
        w.U8(f.Type);
        w.U8(f.ReadAccess);
        w.U8(f.WriteAccess);
        w.U16(f.Size);
        w.U8(f.KeyFile);
        w.U16(uint16_t(f.Data.size()));
        w.Raw(f.Data.data(), f.Data.size());
    }
    return std::move(w.b);
}

// Fills *c field by field, so on failure *c may be half written; LoadCard passes a scratch card
// for that reason.
bool Parse(const uint8_t* p, size_t n, Card* c) {
    Reader r{p, n};
    uint8_t magic[8];
    r.Raw(magic, 8);
    if (!r.ok || memcmp(magic, kMagic, 8) != 0) return false;
    uint8_t kind = r.U8();
    // Any kind byte outside kDriverless..kStorkey is refused before it is cast to Kind.
    if (kind < kDriverless || kind > kStorkey) return false;
    c->kind = Kind(kind);
    c->Mf = r.U8();
    c->Active = r.U8();
    c->HasKeyFile = r.U8();
    c->Capacity = r.U32();
    c->hooks.Absent = r.U8();
    c->hooks.GenNever = r.U8();
    c->hooks.GenPolls = r.U16();
    c->hooks.FailNext = r.U16();
    c->hooks.FailSw = r.U16();
    c->hooks.PinNeverBlocks = r.U8();
    c->hooks.FailResets = r.U16();
    c->hooks.GenBusySw = r.U16();
    size_t keys = r.U16();
    // The count is bounded before assign, so a damaged count cannot make a large allocation.
    if (keys > kMaxItems) return false;
    c->Keys.assign(keys, Key{});
    for (Key& k : c->Keys) {
        k.Id = r.U8();
        k.Type = r.U8();
        r.Raw(k.Header, 8);
        r.Raw(k.Value, 8);
        k.MaxTries = r.U8();
        k.Tries = r.U8();
        k.Target = r.U8();
    }
    size_t files = r.U16();
    if (files > kMaxItems) return false;
    c->Files.assign(files, File{});
    for (File& f : c->Files) {
        f.Fid = r.U16();
        f.Type = r.U8();
        f.ReadAccess = r.U8();
        f.WriteAccess = r.U8();
        f.Size = r.U16();
        f.KeyFile = r.U8();
        size_t len = r.U16();
        // A plain file must carry exactly Size data bytes, and a key file must carry none. A file
        // of Size 10 with 9 data bytes is refused.
        if (!r.ok || (!f.KeyFile && len != f.Size) || (f.KeyFile && len != 0)) return false;
        f.Data.resize(len);
        r.Raw(f.Data.data(), len);
    }
    // Trailing bytes after the last file are refused as well, so only an image of exactly the
    // written length parses.
    return r.ok && r.at == n;
}

// Writes until every byte is out, retrying on EINTR. Any other error, or a write of zero bytes,
// fails it.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n) {
        ssize_t k = write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

}  // namespace

// Takes an exclusive flock on path + ".lock" and returns the descriptor that holds it, or -1. The
// lock stays as long as the descriptor is open.
int LockCard(const std::string& path, int timeout_ms) {
    std::string lock = path + ".lock";
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Non-blocking attempts are repeated every 2 ms. EWOULDBLOCK and EINTR keep waiting until the
    // deadline; any other error gives up at once.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= end) {
            close(fd);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return fd;
}

void UnlockCard(int fd) {
    if (fd >= 0) close(fd);  // closing the descriptor releases the flock
}

// A missing file is not an error: it yields a fresh card of fresh_kind. Any other open failure, a
// read error, an oversized file or a bad image gives false.
bool LoadCard(const std::string& path, Kind fresh_kind, Card* card) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) return false;
        *card = Card{};
        card->kind = fresh_kind;
        return true;
    }
    // The buffer has one byte more than kMaxImage, so a file that fills it is known to be too
    // large and is refused.
    std::vector<uint8_t> buf(kMaxImage + 1);
    size_t got = 0;
    bool ok = true;
    while (got < buf.size()) {
        ssize_t k = read(fd, buf.data() + got, buf.size() - got);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) ok = false;
        if (k <= 0) break;
        got += size_t(k);
    }
    close(fd);
    Card c;
    // The image is parsed into a local card, so *card is changed only when the whole file is
    // valid.
    if (!ok || got > kMaxImage || !Parse(buf.data(), got, &c)) return false;
    *card = std::move(c);
    return true;
}

// The new image goes to a temporary file that is then renamed over the key file, so a reader sees
// either the old file or the new one whole.
bool SaveCard(const std::string& path, const Card& card) {
    std::vector<uint8_t> img = Image(card);
    // The process id keeps the temporary names of different processes apart.
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, img.data(), img.size());
    ok = close(fd) == 0 && ok;
    // On any failure the temporary file is removed and the key file keeps its former contents.
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
    unlink(tmp.c_str());
    return false;
}

// Runs one locked read-modify-write of the key file. edit returns whether anything is to be saved;
// false still counts as success, with nothing written.
bool EditCard(const std::string& path, Kind fresh_kind, const std::function<bool(Card&)>& edit) {
    int fd = LockCard(path, 20000);
    if (fd < 0) return false;
    Card c;
    bool ok = LoadCard(path, fresh_kind, &c);
    // The lock is held across load, edit and save, so no driver session can load the file in
    // between.
    if (ok && edit(c)) ok = SaveCard(path, c);
    UnlockCard(fd);
    return ok;
}

// Linear search that returns the first entry with this id, or null when there is none.
const File* FindFile(const Card& card, uint16_t fid) {
    for (const File& f : card.Files)
        if (f.Fid == fid) return &f;
    return nullptr;
}

const Key* FindKey(const Card& card, uint8_t id) {
    for (const Key& k : card.Keys)
        if (k.Id == id) return &k;
    return nullptr;
}

}  // namespace vkey
