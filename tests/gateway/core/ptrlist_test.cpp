// PTRLIST: order, positions and item ownership of every operation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "gateway/core/ptrlist.h"

namespace tarn {
namespace {

int* Item(int v) {
    int* p = static_cast<int*>(malloc(sizeof(int)));
    *p = v;
    return p;
}

std::vector<int> Walk(PTRLIST* l) {
    std::vector<int> out;
    PtrListForEach(l, [&](void* it) {
        out.push_back(*static_cast<int*>(it));
        return true;
    });
    return out;
}

TEST(PtrListTest, HeadInsertionGivesNewestFirst) {
    PTRLIST* l = NewPtrList();
    const PtrListOps* op = l->ops;
    for (int i = 1; i <= 3; ++i) ASSERT_NE(op->AddHead(l, Item(i)), nullptr);
    EXPECT_EQ(Walk(l), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(op->GetCount(l), 3);
    EXPECT_EQ(*static_cast<int*>(op->GetHead(l)), 3);

    // Positions: n-th item, next and previous return the item reached.
    POSITION p = op->FindIndex(l, 1);
    EXPECT_EQ(*static_cast<int*>(op->GetAt(l, p)), 2);
    POSITION q = p;
    EXPECT_EQ(*static_cast<int*>(op->GetNext(l, &q)), 1);
    EXPECT_EQ(op->GetNext(l, &q), nullptr);
    EXPECT_EQ(q, nullptr);
    q = p;
    EXPECT_EQ(*static_cast<int*>(op->GetPrev(l, &q)), 3);
    EXPECT_EQ(op->FindIndex(l, 3), nullptr);
    EXPECT_EQ(op->FindIndex(l, -1), nullptr);

    op->InsertAfter(l, p, Item(20));
    op->InsertBefore(l, p, Item(21));
    PtrListAddTail(l, Item(0));
    EXPECT_EQ(Walk(l), (std::vector<int>{3, 21, 2, 20, 1, 0}));

    // Find and SetAt by item pointer; RemoveAt frees the node, not the item.
    void* two = op->GetAt(l, p);
    EXPECT_EQ(op->Find(l, two), p);
    int* repl = Item(22);
    op->SetAt(l, p, repl);
    EXPECT_EQ(op->Find(l, two), nullptr);
    op->RemoveAt(l, op->Find(l, repl));
    free(repl);
    free(two);
    EXPECT_EQ(Walk(l), (std::vector<int>{3, 21, 20, 1, 0}));

    void* head = op->RemoveHead(l, 0);
    EXPECT_EQ(*static_cast<int*>(head), 3);
    free(head);
    EXPECT_EQ(op->RemoveHead(l, kPtrListFreeItems), nullptr);  // frees 21
    EXPECT_EQ(Walk(l), (std::vector<int>{20, 1, 0}));
    // Mode 999 frees the items (LeakSanitizer checks the rest).
    DeletePtrList(l, kPtrListFreeItems);
}

TEST(PtrListTest, RemoveAllWithoutModeKeepsItemsAndEmptyListIsSafe) {
    PTRLIST* l = NewPtrList();
    int keep = 5;
    l->ops->AddHead(l, &keep);
    l->ops->RemoveAll(l, 0);
    EXPECT_EQ(l->ops->GetCount(l), 0);
    EXPECT_EQ(l->ops->GetHead(l), nullptr);
    EXPECT_EQ(l->ops->RemoveHead(l, 0), nullptr);
    EXPECT_EQ(l->ops->GetHeadPosition(l), nullptr);
    EXPECT_EQ(keep, 5);
    // Adding again after a clear keeps head and tail consistent.
    l->ops->AddHead(l, &keep);
    POSITION tail = PtrListAddTail(l, &keep);
    EXPECT_EQ(tail, l->ops->FindIndex(l, 1));
    DeletePtrList(l, 0);
}

}  // namespace
}  // namespace tarn
