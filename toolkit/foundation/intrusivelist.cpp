/*
 * Records are chained through the links they carry themselves, so adding or removing one allocates
 * nothing and the caller keeps ownership of the node. The header holds both ends, a count and one
 * current position, which LIST_MoveTo sets, LIST_Advance steps, and LIST_InsertAt and
 * LIST_RemoveCurrent work around. That position is shared by all users of a list, so nested walks
 * over the same list disturb each other. Apart from LIST_Free, the functions expect a non-null
 * list.
 */
#include "intrusivelist.h"

#include <new>

LST_HEAD LIST_New() { return new (std::nothrow) LstHead(); }

// Only an empty list is freed, since the nodes are not its own; the caller's pointer is then
// nulled, so a second call returns LST_NORMAL.
CONDITION LIST_Free(LST_HEAD* list) {
    if (list == nullptr || *list == nullptr) return LST_NORMAL;
    if ((*list)->count != 0) return LST_LISTNOTEMPTY;
    delete *list;
    *list = nullptr;
    return LST_NORMAL;
}

CONDITION LIST_Append(LST_HEAD list, LstNode* node) {
    node->next = nullptr;
    node->previous = list->tail;
    if (list->tail != nullptr) {
        list->tail->next = node;
    } else {
        list->head = node;
    }
    list->tail = node;
    ++list->count;
    return LST_NORMAL;
}

LstNode* LIST_TakeFirst(LST_HEAD list) {
    LstNode* node = list->head;
    if (node == nullptr) {
        list->count = 0;
        return nullptr;
    }
    list->head = node->next;
    if (list->head != nullptr) {
        list->head->previous = nullptr;
    } else {
        list->tail = nullptr;
    }
    // The current position must not stay on a node that the caller may now delete.
    if (list->current == node) list->current = nullptr;
    --list->count;
    node->next = nullptr;
    node->previous = nullptr;
    return node;
}

int32_t LIST_Size(LST_HEAD list) { return list->count; }
LstNode* LIST_First(LST_HEAD list) { return list->head; }
LstNode* LIST_Last(LST_HEAD list) { return list->tail; }
LstNode* LIST_Current(LST_HEAD list) { return list->current; }

LstNode* LIST_MoveTo(LST_HEAD list, LstNode* node) {
    if (list->head == nullptr || node == nullptr) return nullptr;
    bool linked = (node == list->head && node->previous == nullptr) ||
                  (node == list->tail && node->next == nullptr) ||
                  (node->previous != nullptr && node->previous->next == node);
    if (!linked) return nullptr;
    list->current = node;
    return node;
}

// Stepping past the tail leaves nothing current, after which LIST_InsertAt on a non-empty list
// answers LST_NOCURRENT until LIST_MoveTo sets a position again.
LstNode* LIST_Advance(LST_HEAD list) {
    if (list->head == nullptr || list->current == nullptr) return nullptr;
    list->current = list->current->next;
    return list->current;
}

CONDITION LIST_InsertAt(LST_HEAD list, LstNode* node, int32_t position) {
    if (position != LST_K_BEFORE && position != LST_K_AFTER) return LST_BADEND;
    // With no neighbours, before and after mean the same, and no current position is needed.
    if (list->head == nullptr) {
        node->next = nullptr;
        node->previous = nullptr;
        list->head = list->tail = list->current = node;
        list->count = 1;
        return LST_NORMAL;
    }
    LstNode* current = list->current;
    if (current == nullptr) return LST_NOCURRENT;
    if (position == LST_K_BEFORE) {
        node->next = current;
        node->previous = current->previous;
        if (current->previous != nullptr) {
            current->previous->next = node;
        } else {
            list->head = node;
        }
        current->previous = node;
    } else {
        node->previous = current;
        node->next = current->next;
        if (current->next != nullptr) {
            current->next->previous = node;
        } else {
            list->tail = node;
        }
        current->next = node;
    }
    ++list->count;
    list->current = node;
    return LST_NORMAL;
}

LstNode* LIST_RemoveCurrent(LST_HEAD list, int32_t position) {
    if (position != LST_K_BEFORE && position != LST_K_AFTER) return nullptr;
    if (list->current == nullptr) return nullptr;
    if (list->head == nullptr) {
        *list = LstHead();
        return nullptr;
    }
    LstNode* node = list->current;
    if (node->previous != nullptr) {
        node->previous->next = node->next;
    } else {
        list->head = node->next;
    }
    if (node->next != nullptr) {
        node->next->previous = node->previous;
    } else {
        list->tail = node->previous;
    }
    // With A, B, C and B current, LST_K_BEFORE leaves A current and LST_K_AFTER leaves C; at an
    // end of the list the result can be nothing current.
    list->current = (position == LST_K_BEFORE) ? node->previous : node->next;
    --list->count;
    node->next = nullptr;
    node->previous = nullptr;
    return node;
}
