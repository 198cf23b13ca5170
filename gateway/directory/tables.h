// Local user directory: the ten lists of UserDirectory, the six enciphered table
// files under "<GatePath>Data/", the table serial counter, the extended-rights
// table, and the lookups, cursors, inserts and removals that every session uses.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "gateway/core/ptrlist.h"
#include "gateway/proto/directory_types.h"

namespace tarn {

// The table key: the gateway PIN cut to 8 characters and padded with spaces.
// The same key serves all six files.
struct TableKey {
    unsigned char Bytes[8];
};

// Fills `key` from the gateway PIN (nullptr reads as empty). Callers wipe the key
// with OPENSSL_cleanse when it is no longer needed.
void MakeTableKey(const char* pin, TableKey* key);

// The record cipher used by loads and saves: PELT_Encrypt / PELT_Decrypt by
// default. Tests replace it on one directory to inject failures.
typedef int (*TableCipherFn)(int alg, const unsigned char* keyblock, int a, int b,
                             const unsigned char* in, int inlen, unsigned char* out, int* outlen);

// A reader/writer lock that lets a waiting writer in before new readers, so that
// a stream of overlapping readers cannot hold a writer back for ever. It meets
// what std::shared_lock and std::unique_lock need. A thread must not take it
// shared twice: with a writer waiting, the second take would wait for the
// writer, which waits for the first.
class WriterFirstMutex {
  public:
    WriterFirstMutex();
    ~WriterFirstMutex();
    WriterFirstMutex(const WriterFirstMutex&) = delete;
    WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;
    void lock() { pthread_rwlock_wrlock(&rw_); }
    void unlock() { pthread_rwlock_unlock(&rw_); }
    void lock_shared() { pthread_rwlock_rdlock(&rw_); }
    void unlock_shared() { pthread_rwlock_unlock(&rw_); }

  private:
    pthread_rwlock_t rw_;
};

// The process-wide directory. The first ten members are the lists, in this order;
// everything after them is the directory's own bookkeeping.
struct UserDirectory {
    PTRLIST* Users;            // UserRecord
    PTRLIST* Groups;           // GroupRecord
    PTRLIST* UserRights;       // UserRightRecord
    PTRLIST* GroupRights;      // GroupRightRecord
    PTRLIST* Spare1;           // starts empty
    PTRLIST* Spare2;           // starts empty
    PTRLIST* UserFileRights;   // FileRightRecord
    PTRLIST* GroupFileRights;  // FileRightRecord
    PTRLIST* ExtRights;        // ExtRightRecord; loaded once at start-up, then only read
    PTRLIST* HallRights;       // online-hall rights, owned by the HTTP relay

    // Administration operations run one at a time under this lock, from their
    // first check to their last change (the server round trip included), so that
    // no other change comes between them. A reload of the tables takes it too, so
    // no reload happens inside an administration operation.
    std::mutex AdminLock;
    // Held shared (DirectoryWalk) by a walk that spans several lookups, and
    // exclusively by every load, so that a load never replaces a list under a
    // walk; a waiting load goes before new walks, so busy sessions cannot hold
    // a reload back. Never held across a server round trip, and never taken
    // twice by one thread. Order: AdminLock, the PIN lock, ReloadLock, a table lock.
    WriterFirstMutex ReloadLock;

    // One lock per enciphered table (indexed by TableId) and one for the serial
    // counter. No path holds two of them at once. A caller that changes a record
    // in place holds the table's lock while it does.
    std::mutex TableLock[kTableCount];
    std::mutex SerialLock;
    int Serial;  // table serial counter, mirrored in "<GatePath>Data/Serial.dat"

    // Changes to a list's chain of nodes (load, removal) get a new stamp, so that a
    // cursor knows whether its remembered node may still be followed. Index
    // kTableCount is the extended-rights list.
    unsigned long long Generation[kTableCount + 1];
    // A new stamp at every load of a table: a cursor that began before the load
    // starts again at the head of the new list, since the addresses it remembers
    // may belong to new records now.
    unsigned long long LoadStamp[kTableCount + 1];
    // Records taken out by the removals below: a walk may still stand on one, so
    // they are released at the table's next load (under the reload lock, when no
    // walk is in progress) or with the directory.
    PTRLIST* Retired[kTableCount];

    std::string GatePath;  // '/'-terminated
    TableCipherFn Encrypt;
    TableCipherFn Decrypt;
};

// Creates a directory with ten empty lists for the gate path ('/'-terminated; a
// missing '/' is added). Returns nullptr when out of memory or the path is null.
UserDirectory* NewUserDirectory(const char* gate_path);
// Frees every list, every record (retired ones too) and the directory.
void FreeUserDirectory(UserDirectory* dir);

// The list of a table, or nullptr for a null directory or an unknown table.
PTRLIST* TableList(UserDirectory* dir, TableId table);
// An empty list whose remove-all with mode 999 releases records the way the
// table's own list does (records of users and groups are wiped first). For lists
// built outside the directory, e.g. from the server's copy, to pass to SaveTableList.
PTRLIST* NewTableList(TableId table);
// "<GatePath>Data/<file>" of a table ("UserTable.dat", "GroupTable.dat",
// "UserRightTable.dat", "GroupRight.dat", "UserFtpRightTable.dat", "GroupFtpRight.dat").
std::string TablePath(const UserDirectory* dir, TableId table);
// Bytes of one record of the table on disk (0 for an unknown table).
int TableRecordLen(TableId table);
// Records in a table's list, counted under its lock (-1 for bad arguments).
int TableCount(UserDirectory* dir, TableId table);

// Loads a table file into its list, holding the reload lock exclusively (so it
// waits for the walks in progress): copies the file to "<file>.old" (a failed copy
// is ignored), releases the records the list held, then reads file size / record
// length records (a partial record at the end is ignored), deciphering each with
// `key` and adding it at the head, so the list holds the file's records in reverse
// order. A record that fails to decipher (or memory running out) ends the load;
// the records read before it stay. Returns the number of records added, or -1
// when the directory is null or the file cannot be opened (the list is then empty).
int LoadTable(UserDirectory* dir, TableId table, const TableKey& key);

// Loads the six tables, in the load order, while sessions may run: takes the
// administration lock (no administration operation is then between its checks
// and its change), the PIN lock when given (the key is made from pin[8] under
// it, so a PIN change cannot re-save the files meanwhile) and the reload lock
// exclusively (no walk is in progress), then loads every table as LoadTable
// does. `after`, when given, runs once the tables are loaded, still under the
// administration lock but after the other two are released. Returns the number
// of records loaded, or -1 for a null directory.
int ReloadDirectory(UserDirectory* dir, const char* pin, std::mutex* pin_lock,
                    void (*after)(UserDirectory*) = nullptr);

// Holds a directory's reload lock shared for a walk that spans several lookups
// (a cursor walk, a business or file check), so that no load replaces a list
// in the middle of it. A null directory holds nothing. Do not nest two on one
// thread, and do not hold one across a server round trip.
class DirectoryWalk {
  public:
    explicit DirectoryWalk(UserDirectory* dir) {
        if (dir) lock_ = std::shared_lock<WriterFirstMutex>(dir->ReloadLock);
    }

  private:
    std::shared_lock<WriterFirstMutex> lock_;
};

// Writes a table's list to its file, head first, each record enciphered with
// `key`. The records go to a temporary file that is flushed and renamed over the
// table only when every record is written: on any failure (enciphering, a full
// disk) the previous file stays as it was and -1 is returned, with the reason in
// the gate log. An empty list leaves a zero-length file and returns 0 for the
// user and group tables and -1 for the other four. After a save of at least one
// record the serial counter goes up by one and "Serial.dat" is rewritten.
// Returns the number of records written.
int SaveTable(UserDirectory* dir, TableId table, const TableKey& key);
// The same for a list that is not the directory's own (e.g. built from the
// server's copy during a download); the live list is not touched. The table's
// lock still serialises the file with loads and other saves.
int SaveTableList(UserDirectory* dir, TableId table, PTRLIST* list, const TableKey& key);

// Reads "<GatePath>Data/Serial.dat" (at most its first 9 bytes, decimal; a missing
// file gives 0) into the counter and returns the value.
int LoadSerial(UserDirectory* dir);
// The counter's current value.
int TableSerial(UserDirectory* dir);

// Loads "<GatePath>Data/ExtRightTable.dat": lines of "domain|name|type|digit"
// where runs of tabs count as one '|', '#' lines and empty lines skipped. Returns
// the number of records in the list, or -1 for a missing file or a malformed line
// (records read before that line stay).
int LoadExtRightTable(UserDirectory* dir);

// A position in a walk over one list. Set Index to -1 (as a new cursor has) to
// start at the head. After a match the cursor stands on the matching record, so
// the next call continues behind it; after the last match the cursor stands at
// the end of the list and further calls return nullptr. The remembered node is
// followed only while the list's chain is unchanged; otherwise the walk resumes
// behind the remembered record, or at the remembered index when that record left
// the list.
// A walk that outlives a load of its table (a caller without a DirectoryWalk)
// starts again at the head of the new list.
struct DirCursor {
    int Index = -1;  // -1 before the head; the index of the last match; the count at the end
    const PTRLIST* List = nullptr;
    POSITION Node = nullptr;
    const void* Item = nullptr;
    unsigned long long Generation = 0;
    unsigned long long LoadStamp = 0;
};

// Lookups. Codes are compared with CodeEquals (first 8 characters, space-padded,
// upper-cased). The record returned stays owned by the list and is used after the
// table's lock is released; when `copy` is not null the record is also copied
// there under the lock, which is the safe way to read a record that another
// session may change in place. Every function returns nullptr for a null
// directory, key or cursor.
UserRecord* FindUser(UserDirectory* dir, const char* user_code, UserRecord* copy = nullptr);
GroupRecord* FindGroup(UserDirectory* dir, const char* group_code, GroupRecord* copy = nullptr);

// Users whose GroupCode matches.
UserRecord* NextUserOfGroup(UserDirectory* dir, const char* group_code, DirCursor* cursor,
                            UserRecord* copy = nullptr);
// User rights whose UserCode matches.
UserRightRecord* NextUserRight(UserDirectory* dir, const char* user_code, DirCursor* cursor,
                               UserRightRecord* copy = nullptr);
// User rights whose GroupCode matches.
UserRightRecord* NextUserRightOfGroup(UserDirectory* dir, const char* group_code, DirCursor* cursor,
                                      UserRightRecord* copy = nullptr);
// Group rights whose GroupCode matches.
GroupRightRecord* NextGroupRight(UserDirectory* dir, const char* group_code, DirCursor* cursor,
                                 GroupRightRecord* copy = nullptr);
// User file rights / group file rights whose OwnerCode matches.
FileRightRecord* NextUserFileRight(UserDirectory* dir, const char* owner_code, DirCursor* cursor,
                                   FileRightRecord* copy = nullptr);
FileRightRecord* NextGroupFileRight(UserDirectory* dir, const char* owner_code, DirCursor* cursor,
                                    FileRightRecord* copy = nullptr);
// Extended rights whose three fields equal the keys byte for byte (case-sensitive),
// both the record's fields and the keys taken without their leading and trailing
// spaces and tabs (the caller's strings are not changed). So every request whose
// space-padded service fields equal a record's, the way the business checks
// compare them, finds that record.
ExtRightRecord* NextExtRight(UserDirectory* dir, const char* domain, const char* name,
                             const char* type, DirCursor* cursor, ExtRightRecord* copy = nullptr);

// Inserts at the head of the list under the table's lock; the list takes
// ownership of the record, which must come from malloc. Returns the new count, or
// -1 for a null directory or record or when out of memory (the caller then still
// owns the record).
int AddUser(UserDirectory* dir, UserRecord* record);
int AddGroup(UserDirectory* dir, GroupRecord* record);
int AddRecord(UserDirectory* dir, TableId table, void* record);

// Takes a record out of a table's list under its lock. The record is released at
// the table's next load, so a session still reading it is safe. Returns 1, 0 when
// the record is not in the list, -1 for bad arguments.
int RemoveRecord(UserDirectory* dir, TableId table, void* record);
// Takes out the record the cursor stands on (after a match of a Next... lookup on
// the same table) and steps the cursor back, so the walk goes on with the record
// that followed. Returns 1, 0 when the cursor stands on no record of the list,
// -1 for bad arguments.
int RemoveAtCursor(UserDirectory* dir, TableId table, DirCursor* cursor);

// Find-and-change and find-and-remove in one step under the table's lock, for
// changes made after a server round trip: the record is found again by its
// content, never by a pointer kept from before. `size` must be the table's
// in-memory record size. UpdateFirst calls change(record) on the first record
// for which match(record) holds; RemoveFirst takes that record out (it is
// released like RemoveRecord's); RemoveAllWhere takes out every such record.
// UpdateFirst and RemoveFirst return 1, 0 when no record matched, -1 for bad
// arguments; RemoveAllWhere returns the number taken out, or -1.
int UpdateFirst(UserDirectory* dir, TableId table, size_t size,
                const std::function<bool(const void*)>& match,
                const std::function<void(void*)>& change);
int RemoveFirst(UserDirectory* dir, TableId table, size_t size,
                const std::function<bool(const void*)>& match);
int RemoveAllWhere(UserDirectory* dir, TableId table, size_t size,
                   const std::function<bool(const void*)>& match);

// The same with the record's type: Match is bool(const Rec&), Change void(Rec&).
template <typename Rec, typename Match, typename Change>
int UpdateWhere(UserDirectory* dir, TableId table, Match match, Change change) {
    return UpdateFirst(
        dir, table, sizeof(Rec), [&](const void* r) { return match(*static_cast<const Rec*>(r)); },
        [&](void* r) { change(*static_cast<Rec*>(r)); });
}
template <typename Rec, typename Match>
int RemoveWhere(UserDirectory* dir, TableId table, Match match) {
    return RemoveFirst(dir, table, sizeof(Rec),
                       [&](const void* r) { return match(*static_cast<const Rec*>(r)); });
}
template <typename Rec, typename Match>
int RemoveEveryWhere(UserDirectory* dir, TableId table, Match match) {
    return RemoveAllWhere(dir, table, sizeof(Rec),
                          [&](const void* r) { return match(*static_cast<const Rec*>(r)); });
}

// By code (CodeEquals): the user or group whose code matches, changed or taken out.
int UpdateUser(UserDirectory* dir, const char* user_code,
               const std::function<void(UserRecord&)>& change);
int UpdateGroup(UserDirectory* dir, const char* group_code,
                const std::function<void(GroupRecord&)>& change);
int RemoveUserByCode(UserDirectory* dir, const char* user_code);
int RemoveGroupByCode(UserDirectory* dir, const char* group_code);

// A password digest as the tables hold it: exactly 32 hexadecimal characters
// ('0'-'9', 'a'-'f', 'A'-'F') and then the NUL of the 33-byte field. A blank or
// shorter digest, or one with any other character, is none.
bool IsPasswordDigest(const char* digest);

}  // namespace tarn
