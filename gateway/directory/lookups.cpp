// Lookups, cursor walks, inserts and removals on the directory's lists, each
// under its table's lock for the scan or the change only.
#include <cstddef>
#include <cstring>

#include "gateway/core/util.h"
#include "gateway/directory/table_desc.h"

namespace tarn {
namespace {

using dir::kExtSlot;

// The first position a cursor walk tests, and its index. Follows the remembered
// node only while the list's chain is unchanged; otherwise resumes behind the
// remembered record (compared by address, never dereferenced) or at the index.
// After a load of the list the walk starts again at the head: the remembered
// address may now belong to a new record.
POSITION Resume(const UserDirectory* d, int slot, PTRLIST* l, const DirCursor* c, int* idx) {
    const PtrListOps* ops = l->ops;
    if (c->Index < 0 || c->LoadStamp != d->LoadStamp[slot]) {
        *idx = 0;
        return ops->GetHeadPosition(l);
    }
    *idx = c->Index;
    if (!c->Item) return nullptr;  // the cursor stands at the end
    if (c->List == l && c->Generation == d->Generation[slot] && c->Node) {
        POSITION p = c->Node;
        ops->GetNext(l, &p);
        *idx = c->Index + 1;
        return p;
    }
    if (c->List == l) {
        int i = 0;
        for (POSITION p = ops->GetHeadPosition(l); p; ops->GetNext(l, &p), ++i) {
            if (ops->GetAt(l, p) == c->Item) {
                ops->GetNext(l, &p);
                *idx = i + 1;
                return p;
            }
        }
    }
    // The remembered record left the list: the records behind it moved up by one.
    return ops->FindIndex(l, c->Index);
}

// The next record after the cursor for which match(record) holds; copies it into
// `copy` (size bytes) when asked. Holds `lock` (when there is one) for the scan.
template <typename Match>
void* NextMatch(UserDirectory* d, int slot, PTRLIST* l, std::mutex* lock, DirCursor* c, Match match,
                void* copy, size_t size) {
    if (!d || !l || !c) return nullptr;
    std::unique_lock<std::mutex> g;
    if (lock) g = std::unique_lock<std::mutex>(*lock);
    const PtrListOps* ops = l->ops;
    int idx = 0;
    for (POSITION p = Resume(d, slot, l, c, &idx); p; ops->GetNext(l, &p), ++idx) {
        void* item = ops->GetAt(l, p);
        if (item && match(item)) {
            *c = DirCursor{idx, l, p, item, d->Generation[slot], d->LoadStamp[slot]};
            if (copy) memcpy(copy, item, size);
            return item;
        }
    }
    *c = DirCursor{ops->GetCount(l), l, nullptr, nullptr, d->Generation[slot], d->LoadStamp[slot]};
    return nullptr;
}

// A cursor walk over a table whose code field at `offset` matches `code`.
template <typename Rec>
Rec* NextByCode(UserDirectory* d, TableId table, size_t offset, const char* code, DirCursor* c,
                Rec* copy) {
    if (!d || !code) return nullptr;
    auto match = [&](const void* item) {
        return CodeEquals(static_cast<const char*>(item) + offset, code);
    };
    return static_cast<Rec*>(NextMatch(d, table, TableList(d, table), &d->TableLock[table], c,
                                       match, copy, sizeof(Rec)));
}

// Leading and trailing spaces and tabs of a key, as a span of the caller's string.
void TrimmedSpan(const char* s, const char** start, size_t* len) {
    while (*s == ' ' || *s == '\t') ++s;
    size_t n = strlen(s);
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t')) --n;
    *start = s;
    *len = n;
}

// A record's field (at most `width` bytes) without its leading and trailing
// spaces and tabs equals the key span.
bool SpanEquals(const char* field, size_t width, const char* key, size_t len) {
    size_t n = strnlen(field, width);
    while (n > 0 && (*field == ' ' || *field == '\t')) {
        ++field;
        --n;
    }
    while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == '\t')) --n;
    return n == len && memcmp(field, key, len) == 0;
}

// Moves a record taken out of a table into the table's retired list; when even
// that fails for want of memory the record is released at once.
void Retire(UserDirectory* d, TableId table, void* item) {
    PTRLIST* r = d->Retired[table];
    if (!r || !r->ops->AddHead(r, item)) dir::Desc(table)->FreeItem(item);
}

}  // namespace

UserRecord* FindUser(UserDirectory* d, const char* code, UserRecord* copy) {
    DirCursor c;
    return NextByCode(d, kUserTable, offsetof(UserRecord, UserCode), code, &c, copy);
}

GroupRecord* FindGroup(UserDirectory* d, const char* code, GroupRecord* copy) {
    DirCursor c;
    return NextByCode(d, kGroupTable, offsetof(GroupRecord, GroupCode), code, &c, copy);
}

UserRecord* NextUserOfGroup(UserDirectory* d, const char* group, DirCursor* c, UserRecord* copy) {
    return NextByCode(d, kUserTable, offsetof(UserRecord, GroupCode), group, c, copy);
}

UserRightRecord* NextUserRight(UserDirectory* d, const char* user, DirCursor* c,
                               UserRightRecord* copy) {
    return NextByCode(d, kUserRightTable, offsetof(UserRightRecord, UserCode), user, c, copy);
}

UserRightRecord* NextUserRightOfGroup(UserDirectory* d, const char* group, DirCursor* c,
                                      UserRightRecord* copy) {
    return NextByCode(d, kUserRightTable, offsetof(UserRightRecord, GroupCode), group, c, copy);
}

GroupRightRecord* NextGroupRight(UserDirectory* d, const char* group, DirCursor* c,
                                 GroupRightRecord* copy) {
    return NextByCode(d, kGroupRightTable, offsetof(GroupRightRecord, GroupCode), group, c, copy);
}

FileRightRecord* NextUserFileRight(UserDirectory* d, const char* owner, DirCursor* c,
                                   FileRightRecord* copy) {
    return NextByCode(d, kUserFileRightTable, offsetof(FileRightRecord, OwnerCode), owner, c, copy);
}

FileRightRecord* NextGroupFileRight(UserDirectory* d, const char* owner, DirCursor* c,
                                    FileRightRecord* copy) {
    return NextByCode(d, kGroupFileRightTable, offsetof(FileRightRecord, OwnerCode), owner, c,
                      copy);
}

ExtRightRecord* NextExtRight(UserDirectory* d, const char* domain, const char* name,
                             const char* type, DirCursor* c, ExtRightRecord* copy) {
    if (!d || !domain || !name || !type) return nullptr;
    const char *dk, *nk, *tk;
    size_t dl, nl, tl;
    TrimmedSpan(domain, &dk, &dl);
    TrimmedSpan(name, &nk, &nl);
    TrimmedSpan(type, &tk, &tl);
    auto match = [&](const void* item) {
        auto* r = static_cast<const ExtRightRecord*>(item);
        return SpanEquals(r->ServiceDomain, 16, dk, dl) && SpanEquals(r->ServiceName, 16, nk, nl) &&
               SpanEquals(r->ServiceType, 2, tk, tl);
    };
    // The extended-rights list is loaded before any session exists and only read
    // afterwards, so its walks take no lock.
    return static_cast<ExtRightRecord*>(
        NextMatch(d, kExtSlot, d->ExtRights, nullptr, c, match, copy, sizeof(ExtRightRecord)));
}

int AddRecord(UserDirectory* d, TableId table, void* record) {
    PTRLIST* l = TableList(d, table);
    if (!l || !record) return -1;
    std::lock_guard<std::mutex> g(d->TableLock[table]);
    // An insert leaves every node in place, so cursors stay valid.
    if (!l->ops->AddHead(l, record)) return -1;
    return l->ops->GetCount(l);
}

int AddUser(UserDirectory* d, UserRecord* record) {
    return AddRecord(d, kUserTable, record);
}
int AddGroup(UserDirectory* d, GroupRecord* record) {
    return AddRecord(d, kGroupTable, record);
}

int RemoveRecord(UserDirectory* d, TableId table, void* record) {
    PTRLIST* l = TableList(d, table);
    if (!l || !record) return -1;
    std::lock_guard<std::mutex> g(d->TableLock[table]);
    POSITION p = l->ops->Find(l, record);
    if (!p) return 0;
    l->ops->RemoveAt(l, p);
    d->Generation[table] = dir::NewStamp();
    Retire(d, table, record);
    return 1;
}

int RemoveAtCursor(UserDirectory* d, TableId table, DirCursor* c) {
    PTRLIST* l = TableList(d, table);
    if (!l || !c) return -1;
    std::lock_guard<std::mutex> g(d->TableLock[table]);
    const PtrListOps* ops = l->ops;
    if (c->Index < 0 || c->List != l || !c->Item || c->LoadStamp != d->LoadStamp[table]) return 0;
    POSITION p = nullptr;
    int idx = 0;
    if (c->Generation == d->Generation[table] && c->Node) {
        p = c->Node;
        idx = c->Index;
    } else {
        for (p = ops->GetHeadPosition(l); p && ops->GetAt(l, p) != c->Item; ops->GetNext(l, &p))
            ++idx;
    }
    if (!p) return 0;
    void* item = ops->GetAt(l, p);
    POSITION prev = p;
    ops->GetPrev(l, &prev);
    ops->RemoveAt(l, p);
    d->Generation[table] = dir::NewStamp();
    Retire(d, table, item);
    if (prev)
        *c = DirCursor{idx - 1, l, prev, ops->GetAt(l, prev), d->Generation[table],
                       d->LoadStamp[table]};
    else
        *c = DirCursor{-1, l, nullptr, nullptr, d->Generation[table], d->LoadStamp[table]};
    return 1;
}

namespace {

// The list of a table whose in-memory records are `size` bytes; nullptr when the
// table is unknown or the size is not its record's.
PTRLIST* CheckedList(UserDirectory* d, TableId table, size_t size) {
    const dir::TableDesc* td = dir::Desc(table);
    return td && td->MemSize == size ? TableList(d, table) : nullptr;
}

// Takes the record at `p` out of the list and retires it (table lock held).
void TakeOut(UserDirectory* d, TableId table, PTRLIST* l, POSITION p) {
    void* item = l->ops->GetAt(l, p);
    l->ops->RemoveAt(l, p);
    d->Generation[table] = dir::NewStamp();
    Retire(d, table, item);
}

}  // namespace

int UpdateFirst(UserDirectory* d, TableId table, size_t size,
                const std::function<bool(const void*)>& match,
                const std::function<void(void*)>& change) {
    PTRLIST* l = CheckedList(d, table, size);
    if (!l || !match || !change) return -1;
    std::lock_guard<std::mutex> g(d->TableLock[table]);
    for (POSITION p = l->ops->GetHeadPosition(l); p; l->ops->GetNext(l, &p)) {
        void* item = l->ops->GetAt(l, p);
        if (item && match(item)) {
            change(item);
            return 1;
        }
    }
    return 0;
}

int RemoveFirst(UserDirectory* d, TableId table, size_t size,
                const std::function<bool(const void*)>& match) {
    PTRLIST* l = CheckedList(d, table, size);
    if (!l || !match) return -1;
    std::lock_guard<std::mutex> g(d->TableLock[table]);
    for (POSITION p = l->ops->GetHeadPosition(l); p; l->ops->GetNext(l, &p)) {
        void* item = l->ops->GetAt(l, p);
        if (item && match(item)) {
            TakeOut(d, table, l, p);
            return 1;
        }
    }
    return 0;
}

int RemoveAllWhere(UserDirectory* d, TableId table, size_t size,
                   const std::function<bool(const void*)>& match) {
    PTRLIST* l = CheckedList(d, table, size);
    if (!l || !match) return -1;
    std::lock_guard<std::mutex> g(d->TableLock[table]);
    int n = 0;
    for (POSITION p = l->ops->GetHeadPosition(l); p;) {
        POSITION here = p;
        void* item = l->ops->GetAt(l, here);
        l->ops->GetNext(l, &p);  // p moves on before `here` may go
        if (item && match(item)) {
            TakeOut(d, table, l, here);
            ++n;
        }
    }
    return n;
}

int UpdateUser(UserDirectory* d, const char* code, const std::function<void(UserRecord&)>& change) {
    if (!code) return -1;
    return UpdateWhere<UserRecord>(
        d, kUserTable, [&](const UserRecord& u) { return CodeEquals(u.UserCode, code); },
        change);
}

int UpdateGroup(UserDirectory* d, const char* code,
                const std::function<void(GroupRecord&)>& change) {
    if (!code) return -1;
    return UpdateWhere<GroupRecord>(
        d, kGroupTable, [&](const GroupRecord& g) { return CodeEquals(g.GroupCode, code); },
        change);
}

int RemoveUserByCode(UserDirectory* d, const char* code) {
    if (!code) return -1;
    return RemoveWhere<UserRecord>(
        d, kUserTable, [&](const UserRecord& u) { return CodeEquals(u.UserCode, code); });
}

int RemoveGroupByCode(UserDirectory* d, const char* code) {
    if (!code) return -1;
    return RemoveWhere<GroupRecord>(
        d, kGroupTable, [&](const GroupRecord& g) { return CodeEquals(g.GroupCode, code); });
}

bool IsPasswordDigest(const char* digest) {
    if (!digest) return false;
    for (int i = 0; i < 32; ++i) {
        const char c = digest[i];  // a NUL stops the loop here, before the end of a short text
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return digest[32] == '\0';
}

}  // namespace tarn
