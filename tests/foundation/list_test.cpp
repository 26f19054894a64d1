/*
 * Exercises a linked list whose links sit inside the items themselves, through their LstNode base.
 * The items are locals of the test bodies, so the list only points at them and they have to stay
 * in place while linked. Besides its two ends the list keeps a current position, which moving,
 * inserting, removing and walking all change, and most checks are about where it ends up. The
 * fixture makes an empty list for each test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "intrusivelist.h"

namespace {

struct Item : LstNode {
    explicit Item(int v) : value(v) {}
    int value;
};

// Follows the next links directly and so leaves the current position alone. The cast holds because
// these tests link nothing but Item objects.
std::vector<int> values(LST_HEAD list) {
    std::vector<int> out;
    for (LstNode* n = LIST_First(list); n != nullptr; n = n->next)
        out.push_back(static_cast<Item*>(n)->value);
    return out;
}

class ListTest : public ::testing::Test {
  protected:
    void SetUp() override { list = LIST_New(); }
    void TearDown() override {
        // The nodes lived in the test body; forget them without touching them.
        *list = LstHead();
        // LIST_Free refuses a list that still holds nodes; the blank head above is what lets it go
        // through.
        LIST_Free(&list);
    }
    // The list keeps the items' addresses, so the vector must not grow afterwards: reallocation
    // would leave the links pointing at freed memory.
    void fill(std::vector<Item>& items) {
        for (Item& i : items) LIST_Append(list, &i);
    }
    LST_HEAD list = nullptr;
};

}  // namespace

TEST_F(ListTest, FreeRefusesNonEmptyListAndKeepsIt) {
    Item a(1);
    LIST_Append(list, &a);
    // The handle is passed by address, and a refusal must leave it usable.
    EXPECT_EQ(LIST_Free(&list), LST_LISTNOTEMPTY);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(LIST_Size(list), 1);
    EXPECT_EQ(LIST_First(list), &a);
}

TEST_F(ListTest, InsertAtEndsMovesHeadAndTail) {
    std::vector<Item> items{Item(1), Item(2)};
    fill(items);
    Item before(0), after(3);
    LIST_MoveTo(list, &items[0]);
    EXPECT_EQ(LIST_InsertAt(list, &before, LST_K_BEFORE), LST_NORMAL);
    EXPECT_EQ(LIST_First(list), &before);
    EXPECT_EQ(LIST_Current(list), &before);
    // The insertion made the new node current, so the position is set again before inserting at
    // the other end.
    LIST_MoveTo(list, &items[1]);
    EXPECT_EQ(LIST_InsertAt(list, &after, LST_K_AFTER), LST_NORMAL);
    EXPECT_EQ(LIST_Last(list), &after);
    EXPECT_EQ(LIST_Current(list), &after);
    EXPECT_EQ(values(list), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(LIST_Size(list), 4);
}

TEST_F(ListTest, InsertErrors) {
    Item a(1), b(2);
    // 5 is neither of the two directions. The refusal must leave the node unlinked, since the same
    // one is inserted next.
    EXPECT_EQ(LIST_InsertAt(list, &a, 5), LST_BADEND);
    EXPECT_EQ(LIST_InsertAt(list, &a, LST_K_AFTER), LST_NORMAL);  // empty list: becomes everything
    EXPECT_EQ(LIST_Current(list), &a);
    LIST_Advance(list);  // walks off the end: nothing current
    EXPECT_EQ(LIST_InsertAt(list, &b, LST_K_BEFORE), LST_NOCURRENT);
    EXPECT_EQ(LIST_Size(list), 1);
}

TEST_F(ListTest, RemoveCurrent) {
    Item only(1);
    LIST_Append(list, &only);
    LIST_MoveTo(list, &only);
    EXPECT_EQ(LIST_RemoveCurrent(list, LST_K_AFTER), &only);
    EXPECT_EQ(LIST_Size(list), 0);
    EXPECT_EQ(LIST_First(list), nullptr);
    EXPECT_EQ(LIST_Last(list), nullptr);
    EXPECT_EQ(LIST_Current(list), nullptr);

    std::vector<Item> items{Item(1), Item(2), Item(3)};
    fill(items);
    LIST_MoveTo(list, &items[1]);
    // The direction picks the neighbour that becomes current: taking 2 out of 1, 2, 3 towards the
    // front makes 1 current.
    EXPECT_EQ(LIST_RemoveCurrent(list, LST_K_BEFORE), &items[1]);
    EXPECT_EQ(LIST_Current(list), &items[0]);
    // A removed node's links are cleared, so it no longer points into the list.
    EXPECT_EQ(items[1].next, nullptr);
    EXPECT_EQ(items[1].previous, nullptr);
    EXPECT_EQ(values(list), (std::vector<int>{1, 3}));
    // Removing the head towards the head leaves nothing current.
    EXPECT_EQ(LIST_RemoveCurrent(list, LST_K_BEFORE), &items[0]);
    EXPECT_EQ(LIST_Current(list), nullptr);
    EXPECT_EQ(LIST_RemoveCurrent(list, LST_K_BEFORE), nullptr);
    EXPECT_EQ(LIST_RemoveCurrent(list, 7), nullptr);
}

TEST_F(ListTest, AdvancePastEndAndAppendDuringWalk) {
    std::vector<Item> items{Item(1), Item(2)};
    fill(items);
    Item appended(3);
    std::vector<int> seen;
    LIST_ForEach<Item>(list, [&](Item* i) {
        seen.push_back(i->value);
        // The append happens while the last node is being visited. That 3 is still seen shows that
        // the walk looks for the next node after the callback, not before it.
        if (i->value == 2) LIST_Append(list, &appended);
    });
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(LIST_Current(list), nullptr);
    EXPECT_EQ(LIST_Advance(list), nullptr);
    EXPECT_EQ(LIST_Advance(list), nullptr);
}

TEST_F(ListTest, MoveToRefusesForeignNode) {
    std::vector<Item> items{Item(1), Item(2)};
    fill(items);
    LST_HEAD other = LIST_New();
    Item foreign(9);
    LIST_Append(other, &foreign);
    // A node linked into another list is refused just like one linked nowhere.
    EXPECT_EQ(LIST_MoveTo(list, &foreign), nullptr);
    Item loose(5);
    EXPECT_EQ(LIST_MoveTo(list, &loose), nullptr);
    EXPECT_EQ(LIST_MoveTo(list, &items[1]), &items[1]);
    // The second list has to be emptied first, or LIST_Free would refuse it.
    LIST_TakeFirst(other);
    LIST_Free(&other);
}

TEST_F(ListTest, TakeFirstClearsCurrentAndLinks) {
    std::vector<Item> items{Item(1), Item(2)};
    fill(items);
    LIST_MoveTo(list, &items[0]);
    // The node taken was the current one, so nothing is current afterwards.
    EXPECT_EQ(LIST_TakeFirst(list), &items[0]);
    EXPECT_EQ(LIST_Current(list), nullptr);
    EXPECT_EQ(items[0].next, nullptr);
    EXPECT_EQ(LIST_First(list)->previous, nullptr);
    EXPECT_EQ(LIST_TakeFirst(list), &items[1]);
    EXPECT_EQ(LIST_Last(list), nullptr);
    EXPECT_EQ(LIST_TakeFirst(list), nullptr);
    EXPECT_EQ(LIST_Size(list), 0);
}
