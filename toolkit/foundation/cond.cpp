/*
 * Scans the table in order until the null-text end entry; the first match wins.
 */
#include "cond.h"

const char* condMessageLookup(const CondMessage* table, CONDITION condition) {
    if (table == nullptr) return nullptr;
    for (const CondMessage* m = table; m->text != nullptr; ++m) {
        if (m->condition == condition) return m->text;
    }
    return nullptr;
}
