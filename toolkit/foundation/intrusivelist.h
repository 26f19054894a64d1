// Intrusive doubly linked lists with a movable current position.
// A node is any record that starts with the two links (derive it from LstNode).
#pragma once

#include <cstdint>

#include "cond.h"

struct LstNode {
    LstNode* next = nullptr;
    LstNode* previous = nullptr;
};

struct LstHead {
    LstNode* head = nullptr;
    LstNode* tail = nullptr;
    LstNode* current = nullptr;
    int32_t count = 0;
};

using LST_HEAD = LstHead*;

constexpr CONDITION LST_NORMAL = FORM_COND(FAC_LIST, SEV_SUCC, 1);         // 0x10041
constexpr CONDITION LST_LISTNOTEMPTY = FORM_COND(FAC_LIST, SEV_ERROR, 3);  // 0x30042
constexpr CONDITION LST_BADEND = FORM_COND(FAC_LIST, SEV_ERROR, 5);        // 0x50042
constexpr CONDITION LST_NOCURRENT = FORM_COND(FAC_LIST, SEV_ERROR, 7);     // 0x70042

// Positions for insert and remove.
constexpr int32_t LST_K_BEFORE = 0;
constexpr int32_t LST_K_AFTER = -1;

LST_HEAD LIST_New();
CONDITION LIST_Free(LST_HEAD* list);
CONDITION LIST_Append(LST_HEAD list, LstNode* node);
LstNode* LIST_TakeFirst(LST_HEAD list);
int32_t LIST_Size(LST_HEAD list);
LstNode* LIST_First(LST_HEAD list);
LstNode* LIST_Last(LST_HEAD list);
LstNode* LIST_Current(LST_HEAD list);
LstNode* LIST_MoveTo(LST_HEAD list, LstNode* node);
LstNode* LIST_Advance(LST_HEAD list);
CONDITION LIST_InsertAt(LST_HEAD list, LstNode* node, int32_t position);
LstNode* LIST_RemoveCurrent(LST_HEAD list, int32_t position);

// Typed conveniences for records derived from LstNode.
template <class T>
T* LIST_FirstAs(LST_HEAD list) {
    return static_cast<T*>(LIST_First(list));
}
template <class T>
T* LIST_AdvanceAs(LST_HEAD list) {
    return static_cast<T*>(LIST_Advance(list));
}
template <class T>
T* LIST_TakeFirstAs(LST_HEAD list) {
    return static_cast<T*>(LIST_TakeFirst(list));
}

// Runs f on every node in order, in the toolkit's usual walk (First, MoveTo, Advance);
// leaves nothing current. f may append to the list.
template <class T, class F>
void LIST_ForEach(LST_HEAD list, F f) {
    if (list == nullptr) return;
    LstNode* node = LIST_First(list);
    if (node == nullptr) return;
    LIST_MoveTo(list, node);
    while (node != nullptr) {
        f(static_cast<T*>(node));
        node = LIST_Advance(list);
    }
}
