#include <gtest/gtest.h>

#include "lst.h"

namespace {

struct Item : LstNode {
    explicit Item(int v) : value(v) {}
    int value;
};

}  // namespace

TEST(List, smoke) {
    LST_HEAD list = LIST_New();
    Item a(1);
    LIST_Append(list, &a);
    EXPECT_EQ(LIST_Free(&list), LST_LISTNOTEMPTY);
    EXPECT_EQ(LIST_TakeFirst(list), &a);
    EXPECT_EQ(LIST_Free(&list), LST_NORMAL);
    EXPECT_EQ(list, nullptr);
}
