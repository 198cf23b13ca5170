// PTRLIST: doubly linked list of item pointers behind an operations table.
#include "gateway/core/ptrlist.h"

#include <cstdlib>

namespace tarn {

// Each node is malloc'd on its own and owns nothing of its item; only mode 999 paths free items,
// through FreeItem below.
struct PtrNode {
    PtrNode* next;
    PtrNode* prev;
    void* item;
};

namespace {

// Null items are skipped, and a list made without a free function falls back to free().
void FreeItem(PTRLIST* l, void* item) {
    if (item) (l->FreeItem ? l->FreeItem : free)(item);
}

// Each conditional picks either the neighbour's link or the list's own end, so unlinking the only
// node sets both head and tail to null. The node is freed, so the POSITION passed in must not be
// used afterwards.
void Unlink(PTRLIST* l, PtrNode* n) {
    (n->prev ? n->prev->next : l->head) = n->next;
    (n->next ? n->next->prev : l->tail) = n->prev;
    --l->count;
    free(n);
}

// The next pointer is read before the node is freed. Any mode other than 999 leaves the items to
// the caller.
void RemoveAll(PTRLIST* l, int mode) {
    PtrNode* n = l->head;
    while (n) {
        PtrNode* next = n->next;
        if (mode == kPtrListFreeItems) FreeItem(l, n->item);
        free(n);
        n = next;
    }
    l->head = l->tail = nullptr;
    l->count = 0;
}

void* GetHead(PTRLIST* l) { return l->head ? l->head->item : nullptr; }

POSITION InsertAfter(PTRLIST* l, POSITION pos, void* item);

// On an empty list, the new node also becomes the tail.
POSITION AddHead(PTRLIST* l, void* item) {
    auto* n = static_cast<PtrNode*>(malloc(sizeof(PtrNode)));
    if (!n) return nullptr;
    n->item = item;
    n->prev = nullptr;
    n->next = l->head;
    (l->head ? l->head->prev : l->tail) = n;
    l->head = n;
    ++l->count;
    return n;
}

// A null position goes to AddHead. Inserting after the tail moves the tail, which is how
// PtrListAddTail appends.
POSITION InsertAfter(PTRLIST* l, POSITION pos, void* item) {
    if (!pos) return AddHead(l, item);
    auto* n = static_cast<PtrNode*>(malloc(sizeof(PtrNode)));
    if (!n) return nullptr;
    n->item = item;
    n->prev = pos;
    n->next = pos->next;
    (pos->next ? pos->next->prev : l->tail) = n;
    pos->next = n;
    ++l->count;
    return n;
}

// A position at the head has no prev, so it also goes through AddHead.
POSITION InsertBefore(PTRLIST* l, POSITION pos, void* item) {
    if (!pos || !pos->prev) return AddHead(l, item);
    return InsertAfter(l, pos->prev, item);
}

// With mode 999 the result is nullptr both when the list was empty and when an item was freed.
void* RemoveHead(PTRLIST* l, int mode) {
    if (!l->head) return nullptr;
    void* item = l->head->item;
    Unlink(l, l->head);
    if (mode == kPtrListFreeItems) {
        FreeItem(l, item);
        return nullptr;
    }
    return item;
}

void RemoveAt(PTRLIST* l, POSITION pos) {
    if (pos) Unlink(l, pos);
}

int GetCount(PTRLIST* l) { return l->count; }
POSITION GetHeadPosition(PTRLIST* l) { return l->head; }

// The position moves first and the item at the new node is returned. This is why PtrListForEach
// reads the head item with GetAt before its first GetNext.
void* GetNext(PTRLIST*, POSITION* pos) {
    if (!pos || !*pos) return nullptr;
    *pos = (*pos)->next;
    return *pos ? (*pos)->item : nullptr;
}

void* GetPrev(PTRLIST*, POSITION* pos) {
    if (!pos || !*pos) return nullptr;
    *pos = (*pos)->prev;
    return *pos ? (*pos)->item : nullptr;
}

POSITION Find(PTRLIST* l, void* item) {
    for (PtrNode* n = l->head; n; n = n->next)
        if (n->item == item) return n;
    return nullptr;
}

void* GetAt(PTRLIST*, POSITION pos) { return pos ? pos->item : nullptr; }

void SetAt(PTRLIST*, POSITION pos, void* item) {
    if (pos) pos->item = item;
}

// The range check keeps the walk off null nodes. For example, with count 3 and n 2, it takes two
// steps and returns the tail.
POSITION FindIndex(PTRLIST* l, int n) {
    if (n < 0 || n >= l->count) return nullptr;
    PtrNode* p = l->head;
    while (n-- > 0) p = p->next;
    return p;
}

// Aggregate initialization is positional, so this order must match the field order of PtrListOps.
const PtrListOps kOps = {RemoveAll, GetHead,         AddHead, InsertAfter, InsertBefore,
                         RemoveHead, RemoveAt,       GetCount, GetHeadPosition, GetNext,
                         GetPrev,    Find,           GetAt,    SetAt,           FindIndex};

}  // namespace

// calloc leaves head, tail and count zero.
PTRLIST* NewPtrList(void (*free_item)(void*)) {
    auto* l = static_cast<PTRLIST*>(calloc(1, sizeof(PTRLIST)));
    if (!l) return nullptr;
    l->ops = &kOps;
    l->FreeItem = free_item;
    return l;
}

void DeletePtrList(PTRLIST* l, int mode) {
    if (!l) return;
    RemoveAll(l, mode);
    free(l);
}

// On an empty list the tail is null, so InsertAfter adds at the head.
POSITION PtrListAddTail(PTRLIST* l, void* item) { return InsertAfter(l, l->tail, item); }

}  // namespace tarn
