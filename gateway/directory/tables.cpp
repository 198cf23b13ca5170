// The directory record, the six enciphered table files (load with its ".old"
// copy, save through a temporary file) and the table serial counter.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "engine/pelt.h"
#include "gateway/core/gatelog.h"
#include "gateway/directory/table_desc.h"
#include "gateway/proto/fields.h"
#include "platform/fileio.h"

namespace tarn {
namespace dir {
namespace {

// Records of users and groups carry password digests: wipe them on release.
void FreeUserItem(void* p) {
    // Wipes the whole record size, so every item freed through it must be a full UserRecord; lists
    // made by NewTableList for the user table use this too.
    OPENSSL_cleanse(p, sizeof(UserRecord));
    free(p);
}
void FreeGroupItem(void* p) {
    OPENSSL_cleanse(p, sizeof(GroupRecord));
    free(p);
}

// Desc indexes this array by int(TableId), so the rows must stay in TableId order. Both file-right
// tables share the record length and field tables and differ only in file, messages and list.
const TableDesc kTables[kTableCount] = {
    {"UserTable.dat", USER_TABLE_LEN, sizeof(UserRecord), kUserRecordFromFile, kUserRecordToFile,
     nullptr, "Encrypt usertable error!len!=USER_TABLE_LEN\r\n", 0, &UserDirectory::Users,
     FreeUserItem},
    {"GroupTable.dat", GROUPTABLE_LEN, sizeof(GroupRecord), kGroupRecordFromFile,
     kGroupRecordToFile, "PELT_Decrypt GROUPTABLE_LEN error!len!=GROUPTABLE_LEN\r\n",
     "Encrypt GROUPTABLE_LEN error!len!=GROUPTABLE_LEN\r\n", 0, &UserDirectory::Groups,
     FreeGroupItem},
    {"UserRightTable.dat", USERRIGHTTABLE_LEN, sizeof(UserRightRecord), kUserRightFromFile,
     kUserRightToFile, nullptr, "Encrypt USERRIGHTTABLE_LEN error!len!=USERRIGHTTABLE_LEN\r\n", -1,
     &UserDirectory::UserRights, free},
    {"GroupRight.dat", GROUPRIGHTTABLE_LEN, sizeof(GroupRightRecord), kGroupRightFromFile,
     kGroupRightToFile, "PELT_Decrypt GROUPRIGHTTABLE_LEN error!len!=GROUPRIGHTTABLE_LEN\r\n",
     "Encrypt GROUPRIGHTTABLE error!len!=GROUPRIGHTTABLE_LEN\r\n", -1, &UserDirectory::GroupRights,
     free},
    {"UserFtpRightTable.dat", FTP_RIGHT_TABLE_LEN, sizeof(FileRightRecord), kFileRightFromFile,
     kFileRightToFile, nullptr, "Encrypt FTP_RIGHT_TABLE_LEN error!len!=FTP_RIGHT_TABLE_LEN\r\n",
     -1, &UserDirectory::UserFileRights, free},
    {"GroupFtpRight.dat", FTP_RIGHT_TABLE_LEN, sizeof(FileRightRecord), kFileRightFromFile,
     kFileRightToFile, nullptr, "Encrypt FTP_RIGHT_TABLE error!len!=FTP_RIGHT_TABLE_LEN\r\n", -1,
     &UserDirectory::GroupFileRights, free},
};

// Pre-incremented by NewStamp, so the first stamp is 1. A cursor that starts with Generation 0
// therefore never takes its remembered node as still valid.
std::atomic<unsigned long long> g_stamp{0};

// The cipher and plain buffers of load and save are sized with this, so no table's RecordLen may
// exceed it.
constexpr int kMaxRecordLen = GROUPTABLE_LEN;  // the longest record on disk

// The key block of the table cipher: {int32 8, int32 0x4000, the 8 key bytes}.
struct KeyBlock {
    unsigned char Bytes[16];
    // The two words are copied in host byte order; the eight key bytes follow them unchanged, with
    // no terminator.
    explicit KeyBlock(const TableKey& key) {
        int32_t len = 8, word = PELT_ALG_TABLE;
        memcpy(Bytes, &len, 4);
        memcpy(Bytes + 4, &word, 4);
        memcpy(Bytes + 8, key.Bytes, 8);
    }
    // The block holds the key in clear on the stack, so it is wiped when the load or save that
    // built it returns.
    ~KeyBlock() { OPENSSL_cleanse(Bytes, sizeof Bytes); }
};

// Copies `from` to `to` through a temporary file renamed into place, in fixed
// pieces. Returns true when `to` is a complete copy; otherwise `to` is unchanged.
bool CopyFileAtomic(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    std::string tmp = to + ".tmpXXXXXX";
    // mkostemp replaces the X's in tmp with a unique name beside `to`, so the later rename stays
    // within one directory.
    int out = mkostemp(tmp.data(), O_CLOEXEC);
    if (out < 0) {
        close(in);
        return false;
    }
    fchmod(out, 0600);
    bool ok = true;
    std::vector<char> piece(65536);
    char* const buf = piece.data();
    for (;;) {
        ssize_t r = read(in, buf, piece.size());
        // An interrupted read is retried. Otherwise r == 0 is end of file (success) and r < 0 is
        // an error.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            ok = r == 0;
            break;
        }
        // Loops over short writes. A write that returns 0 counts as failure, so the loop cannot
        // spin.
        for (ssize_t done = 0; ok && done < r;) {
            ssize_t w = write(out, buf + done, size_t(r - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0)
                ok = false;
            else
                done += w;
        }
        if (!ok) break;
    }
    close(in);
    // Flushed before the rename, so the name `to` never points at a file whose data has not
    // reached the disk.
    if (ok && fsync(out) != 0) ok = false;
    if (close(out) != 0) ok = false;
    if (ok && rename(tmp.c_str(), to.c_str()) != 0) ok = false;
    // On any failure only the temporary is removed; an existing `to` keeps its old contents.
    if (!ok) unlink(tmp.c_str());
    return ok;
}

// GatePath always ends in '/' (NewUserDirectory adds it), so plain concatenation gives
// "<GatePath>Data/<name>".
std::string DataPath(const UserDirectory* d, const char* name) {
    return d->GatePath + "Data/" + name;
}

// Adds one to the serial counter and rewrites "Serial.dat" (a failed write is
// ignored: the counter is only read back at start-up).
void BumpSerial(UserDirectory* d) {
    // The lock is held across the file write as well, so of two concurrent bumps the later value
    // is the one left in the file.
    std::lock_guard<std::mutex> g(d->SerialLock);
    ++d->Serial;
    char text[16];
    // An int prints in at most 11 characters, so n always fits the 16-byte buffer.
    int n = snprintf(text, sizeof text, "%d", d->Serial);
    WriteFileAtomic(DataPath(d, "Serial.dat"), std::string(text, size_t(n)));
}

}  // namespace

const TableDesc* Desc(TableId table) {
    int t = int(table);
    // A negative value or kTableCount and above gives nullptr; every public accessor below returns
    // its failure value through this.
    return t >= 0 && t < kTableCount ? &kTables[t] : nullptr;
}

unsigned long long NewStamp() {
    return ++g_stamp;
}

void ReleaseRetired(UserDirectory* d, TableId table) {
    // kPtrListFreeItems frees each record through the list's FreeItem, which for users and groups
    // wipes the record first.
    if (d->Retired[table]) d->Retired[table]->ops->RemoveAll(d->Retired[table], kPtrListFreeItems);
}

}  // namespace dir

using dir::Desc;
using dir::TableDesc;

WriterFirstMutex::WriterFirstMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // Without this kind, glibc read locks would be preferred and a steady flow of walks could
    // starve a reload. Return codes are not checked.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&rw_, &attr);
    pthread_rwlockattr_destroy(&attr);
}

WriterFirstMutex::~WriterFirstMutex() {
    pthread_rwlock_destroy(&rw_);
}

void MakeTableKey(const char* pin, TableKey* key) {
    if (!key) return;
    // strnlen stops at 8, so a longer PIN is cut and the PIN needs no NUL within 8 bytes. Example:
    // "1234" gives "1234" followed by four spaces; null or "" gives eight spaces.
    size_t n = pin ? strnlen(pin, 8) : 0;
    memset(key->Bytes, ' ', 8);
    if (n) memcpy(key->Bytes, pin, n);
}

UserDirectory* NewUserDirectory(const char* gate_path) {
    if (!gate_path) return nullptr;
    // The empty parentheses value-initialise, so list pointers not yet created read as null.
    auto* d = new (std::nothrow) UserDirectory();
    if (!d) return nullptr;
    d->GatePath = gate_path;
    // An empty path becomes "/".
    if (d->GatePath.empty() || d->GatePath.back() != '/') d->GatePath += '/';
    d->Encrypt = PELT_Encrypt;
    d->Decrypt = PELT_Decrypt;
    bool ok = true;
    for (int t = 0; t < kTableCount; ++t) {
        const TableDesc* td = Desc(TableId(t));
        // The && chain stops creating lists at the first failure; the lists after it stay null
        // when FreeUserDirectory runs.
        ok = ok && (d->*(td->List) = NewPtrList(td->FreeItem)) &&
             (d->Retired[t] = NewPtrList(td->FreeItem));
    }
    ok = ok && (d->Spare1 = NewPtrList()) && (d->Spare2 = NewPtrList()) &&
         (d->ExtRights = NewPtrList()) && (d->HallRights = NewPtrList());
    // Each slot gets its own non-zero stamp, including the extended-rights slot at kTableCount.
    for (auto& g : d->Generation) g = dir::NewStamp();
    for (auto& g : d->LoadStamp) g = dir::NewStamp();
    if (!ok) {
        FreeUserDirectory(d);
        return nullptr;
    }
    return d;
}

void FreeUserDirectory(UserDirectory* d) {
    if (!d) return;
    // All ten lists, the spares and the HallRights list too; the six retired lists are freed
    // separately below.
    PTRLIST** lists[] = {&d->Users,     &d->Groups,    &d->UserRights,     &d->GroupRights,
                         &d->Spare1,    &d->Spare2,    &d->UserFileRights, &d->GroupFileRights,
                         &d->ExtRights, &d->HallRights};
    for (PTRLIST** l : lists) {
        DeletePtrList(*l, kPtrListFreeItems);
        *l = nullptr;
    }
    // The retired lists are freed with their records, since no later load will release them.
    for (PTRLIST*& l : d->Retired) {
        DeletePtrList(l, kPtrListFreeItems);
        l = nullptr;
    }
    delete d;
}

PTRLIST* TableList(UserDirectory* d, TableId table) {
    const TableDesc* td = Desc(table);
    return d && td ? d->*(td->List) : nullptr;
}

PTRLIST* NewTableList(TableId table) {
    const TableDesc* td = Desc(table);
    return td ? NewPtrList(td->FreeItem) : nullptr;
}

std::string TablePath(const UserDirectory* d, TableId table) {
    const TableDesc* td = Desc(table);
    return d && td ? dir::DataPath(d, td->FileName) : std::string();
}

int TableRecordLen(TableId table) {
    const TableDesc* td = Desc(table);
    return td ? td->RecordLen : 0;
}

int TableCount(UserDirectory* d, TableId table) {
    PTRLIST* l = TableList(d, table);
    if (!l) return -1;
    // The lock covers only the count, so the value may be stale as soon as it returns.
    std::lock_guard<std::mutex> g(d->TableLock[table]);
    return l->ops->GetCount(l);
}

namespace {

// LoadTable with the reload lock already held exclusively by the caller.
int LoadTableLocked(UserDirectory* d, TableId table, const TableKey& key) {
    const TableDesc* td = Desc(table);
    PTRLIST* l = TableList(d, table);
    if (!td || !l) return -1;
    const std::string path = TablePath(d, table);

    // Held for the whole load, so a SaveTableList of the same table waits until the list is
    // rebuilt.
    std::lock_guard<std::mutex> g(d->TableLock[table]);
    // The ".old" copy holds the table as it was at its last load.
    dir::CopyFileAtomic(path, path + ".old");
    // The reload lock keeps every walk out, and no record is used outside a
    // walk or the table's lock: the records the load replaces, and those
    // retired since the last load, can be released.
    l->ops->RemoveAll(l, kPtrListFreeItems);
    dir::ReleaseRetired(d, table);
    d->Generation[table] = dir::NewStamp();
    d->LoadStamp[table] = dir::NewStamp();

    FILE* f = fopen(path.c_str(), "rbe");
    if (!f) return -1;
    struct stat st;
    // A partial trailing record is dropped by the integer division: a file of 2.5 records reads 2.
    // A failed fstat reads none.
    long long records = fstat(fileno(f), &st) == 0 ? (long long)st.st_size / td->RecordLen : 0;

    const dir::KeyBlock kb(key);
    unsigned char cipher[dir::kMaxRecordLen], plain[dir::kMaxRecordLen];
    int added = 0;
    for (long long i = 0; i < records; ++i) {
        // A short read ends the load with the records read so far.
        if (fread(cipher, 1, size_t(td->RecordLen), f) != size_t(td->RecordLen)) break;
        int outlen = td->RecordLen;
        // Success needs both a return of 1 and an output exactly one record long.
        if (d->Decrypt(PELT_ALG_TABLE, kb.Bytes, 0, 0, cipher, td->RecordLen, plain, &outlen) !=
                1 ||
            outlen != td->RecordLen) {
            if (td->DecryptError) GateLog("%s", td->DecryptError);
            break;
        }
        // Zeroed, so fields that ConvertFields does not fill stay blank.
        void* rec = calloc(1, td->MemSize);
        if (!rec) break;
        if (ConvertFields(td->FromFile, plain, size_t(td->RecordLen), rec, td->MemSize) !=
                int(td->MemSize) ||
            !l->ops->AddHead(l, rec)) {
            // Freed through FreeItem so a partly filled user or group record is wiped.
            td->FreeItem(rec);
            break;
        }
        ++added;
    }
    // Only the plaintext is wiped; the cipher buffer held file bytes.
    OPENSSL_cleanse(plain, sizeof plain);
    fclose(f);
    return added;
}

}  // namespace

int LoadTable(UserDirectory* d, TableId table, const TableKey& key) {
    if (!d) return -1;
    // Exclusive: waits for every DirectoryWalk in progress and keeps new ones out until the load
    // is done.
    std::unique_lock<WriterFirstMutex> reload(d->ReloadLock);
    return LoadTableLocked(d, table, key);
}

int ReloadDirectory(UserDirectory* d, const char* pin, std::mutex* pin_lock,
                    void (*after)(UserDirectory*)) {
    if (!d) return -1;
    // Taken in the documented order: AdminLock, then the PIN lock, then ReloadLock.
    std::lock_guard<std::mutex> admin(d->AdminLock);
    int total = 0;
    {
        std::unique_lock<std::mutex> pin_hold;
        if (pin_lock) pin_hold = std::unique_lock<std::mutex>(*pin_lock);
        TableKey key;
        MakeTableKey(pin, &key);
        std::unique_lock<WriterFirstMutex> reload(d->ReloadLock);
        for (TableId t : kTableLoadOrder) {
            const int n = LoadTableLocked(d, t, key);
            // A table that fails (-1) adds nothing, so the total counts only the records actually
            // loaded.
            if (n > 0) total += n;
        }
        // The key is wiped while the PIN lock is still held.
        OPENSSL_cleanse(&key, sizeof key);
    }
    // The inner locks are already released here, so `after` may start walks without deadlocking on
    // ReloadLock.
    if (after) after(d);
    return total;
}

int SaveTableList(UserDirectory* d, TableId table, PTRLIST* l, const TableKey& key) {
    const TableDesc* td = Desc(table);
    if (!d || !td || !l) return -1;
    const std::string path = TablePath(d, table);
    int written = 0;
    {
        // Held through the file write, so loads and other saves of this table cannot interleave
        // with it.
        std::lock_guard<std::mutex> g(d->TableLock[table]);
        const int count = l->ops->GetCount(l);
        // An empty list leaves a zero-length file but does not bump the serial.
        if (count == 0) {
            if (WriteFileAtomic(path, std::string(), 0600) != 0) {
                GateLog("SaveTable %s: write failed, errno %d\r\n", td->FileName, errno);
                return -1;
            }
            return td->EmptySaveResult;
        }
        // The whole file is built first, so that nothing reaches the disk unless
        // every record was enciphered.
        std::string image;
        try {
            // count times RecordLen bytes; an allocation failure is reported as -1 rather than
            // thrown.
            image.resize(size_t(count) * size_t(td->RecordLen));
        } catch (const std::bad_alloc&) {
            GateLog("SaveTable %s: out of memory\r\n", td->FileName);
            return -1;
        }
        const dir::KeyBlock kb(key);
        unsigned char plain[dir::kMaxRecordLen];
        unsigned char* out = reinterpret_cast<unsigned char*>(image.data());
        bool ok = true;
        PtrListForEach(l, [&](void* rec) {
            int outlen = td->RecordLen;
            // Each record must convert to exactly RecordLen bytes and encipher to the same length.
            if (ConvertFields(td->ToFile, rec, td->MemSize, plain, sizeof plain) != td->RecordLen ||
                d->Encrypt(PELT_ALG_TABLE, kb.Bytes, 0, 0, plain, td->RecordLen, out, &outlen) !=
                    1 ||
                outlen != td->RecordLen) {
                ok = false;
                return false;
            }
            // Records land in list order, head first, one RecordLen apart.
            out += td->RecordLen;
            ++written;
            return true;
        });
        OPENSSL_cleanse(plain, sizeof plain);
        if (!ok) {
            GateLog("%s", td->EncryptError);
            return -1;
        }
        if (WriteFileAtomic(path, image, 0600) != 0) {
            GateLog("SaveTable %s: write failed, errno %d\r\n", td->FileName, errno);
            return -1;
        }
    }
    // Called after the table lock is released, since no path may hold a table lock and SerialLock
    // together.
    dir::BumpSerial(d);
    return written;
}

int SaveTable(UserDirectory* d, TableId table, const TableKey& key) {
    PTRLIST* l = TableList(d, table);
    if (!l) return -1;
    return SaveTableList(d, table, l, key);
}

int LoadSerial(UserDirectory* d) {
    if (!d) return 0;
    // Ten zeroed bytes with at most nine read, so the text is always NUL-terminated.
    char text[10] = {0};
    int fd = open(dir::DataPath(d, "Serial.dat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        size_t have = 0;
        while (have < 9) {
            ssize_t r = read(fd, text + have, 9 - have);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            have += size_t(r);
        }
        close(fd);
    }
    std::lock_guard<std::mutex> g(d->SerialLock);
    // A missing file, empty text or non-digit text all give 0.
    d->Serial = int(strtol(text, nullptr, 10));  // at most 9 digits: always fits
    return d->Serial;
}

int TableSerial(UserDirectory* d) {
    if (!d) return 0;
    std::lock_guard<std::mutex> g(d->SerialLock);
    return d->Serial;
}

}  // namespace tarn
