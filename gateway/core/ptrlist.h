// PTRLIST: the gateway's one container, a doubly linked list of untyped item
// pointers reached through a table of operations. Items are added at the head,
// so a walk from the head visits the newest item first. The list does no
// locking: every list has a lock that its users hold.
#pragma once

#include <cstddef>

namespace tarn {

struct PtrNode;
typedef PtrNode* POSITION;  // a node of the list; nullptr is "no position"

struct PTRLIST;

// The operations, in their fixed order.
struct PtrListOps {
    // Removes every node; mode 999 also frees every item.
    void (*RemoveAll)(PTRLIST* l, int mode);
    // The head item, or nullptr when empty.
    void* (*GetHead)(PTRLIST* l);
    // Adds an item at the head; returns its position (nullptr when out of memory).
    POSITION (*AddHead)(PTRLIST* l, void* item);
    // Inserts an item after / before a position (a null position means the head).
    POSITION (*InsertAfter)(PTRLIST* l, POSITION pos, void* item);
    POSITION (*InsertBefore)(PTRLIST* l, POSITION pos, void* item);
    // Removes the head node and returns its item; mode 999 frees the item and
    // returns nullptr.
    void* (*RemoveHead)(PTRLIST* l, int mode);
    // Removes the node at a position; frees the node, not the item.
    void (*RemoveAt)(PTRLIST* l, POSITION pos);
    int (*GetCount)(PTRLIST* l);
    POSITION (*GetHeadPosition)(PTRLIST* l);
    // Advances *pos to the following node and returns the item reached; at the
    // end *pos becomes nullptr and the result is nullptr.
    void* (*GetNext)(PTRLIST* l, POSITION* pos);
    // Moves *pos to the preceding node and returns the item reached.
    void* (*GetPrev)(PTRLIST* l, POSITION* pos);
    // The position of an item (pointer comparison), or nullptr.
    POSITION (*Find)(PTRLIST* l, void* item);
    void* (*GetAt)(PTRLIST* l, POSITION pos);
    void (*SetAt)(PTRLIST* l, POSITION pos, void* item);
    // The position of the n-th item counted from the head (0-based), or nullptr.
    POSITION (*FindIndex)(PTRLIST* l, int n);
};

constexpr int kPtrListFreeItems = 999;

struct PTRLIST {
    PtrNode* head;
    PtrNode* tail;
    int count;
    const PtrListOps* ops;
    void (*FreeItem)(void* item);  // how mode 999 frees an item; free() by default
};

// Creates an empty list (items freed with free()), or nullptr when out of memory.
PTRLIST* NewPtrList(void (*free_item)(void*) = nullptr);
// Removes every node (freeing items too when mode is 999) and frees the list.
void DeletePtrList(PTRLIST* l, int mode);
// Appends at the tail (address lists keep their file order).
POSITION PtrListAddTail(PTRLIST* l, void* item);

// Calls fn(item) for every item from head to tail; stops early when fn returns false.
template <typename F>
void PtrListForEach(PTRLIST* l, F fn) {
    POSITION pos = l->ops->GetHeadPosition(l);
    void* item = pos ? l->ops->GetAt(l, pos) : nullptr;
    while (pos) {
        if (!fn(item)) return;
        item = l->ops->GetNext(l, &pos);
    }
}

}  // namespace tarn
