#include "condition.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "settings.h"
#include "synchlog.h"

namespace {

struct StackEntry {
    CONDITION condition;
    char text[ConditionClass::kTextLength + 1];
};

// One stack per thread: all toolkit work of an association runs on one thread, so a
// report there never shows another thread's (another association's) conditions. With
// one listener thread this is the process-wide stack. No lock is needed.
thread_local StackEntry g_stack[ConditionClass::kStackSize];
thread_local int g_top = -1;

}  // namespace

ConditionClass::ConditionClass(SettingsList& settings)
    : settings_(settings), log_(settings.synchLog()) {}

void ConditionClass::Log(const std::string& line) const {
    if (log_ != nullptr) log_->AddLine(line);
}

CONDITION ConditionClass::COND_PushCondition(CONDITION cond, const char* controlString, ...) {
    char buffer[1024];
    if (controlString == nullptr) {
        std::snprintf(buffer, sizeof buffer, "%s", "NULL Control string passed to PushCondition");
    } else {
        va_list args;
        va_start(args, controlString);
        std::vsnprintf(buffer, sizeof buffer, controlString, args);
        va_end(args);
    }
    ++g_top;
    g_stack[g_top].condition = cond;
    std::snprintf(g_stack[g_top].text, sizeof g_stack[g_top].text, "%.256s", buffer);
    if (g_top == kStackSize - 1) {
        dumpstack();
        Log("(ConditionClass::COND_PushCondition): CONDITION Stack overflow");
        g_top = 0;
    }
    return cond;
}

CONDITION ConditionClass::COND_TakeCondition(bool clearAll) {
    if (g_top < 0) return COND_NORMAL;
    CONDITION top = g_stack[g_top].condition;
    if (clearAll || g_top == 0) {
        g_top = -1;
    } else {
        --g_top;
    }
    return top;
}

CONDITION ConditionClass::COND_ReportConditions() {
    dumpstack();
    return COND_TakeCondition(true);
}

void ConditionClass::dumpstack() {
    for (int i = 0; i <= g_top; ++i) {
        char line[ConditionClass::kTextLength + 64];
        std::snprintf(line, sizeof line, "(ConditionClass::dumpstack): %8x %s",
                      static_cast<unsigned>(g_stack[i].condition), g_stack[i].text);
        Log(line);
    }
}

int ConditionClass::depth() { return g_top + 1; }

CONDITION ConditionClass::conditionAt(int index) {
    return (index >= 0 && index <= g_top) ? g_stack[index].condition : 0;
}

std::string ConditionClass::textAt(int index) {
    return (index >= 0 && index <= g_top) ? std::string(g_stack[index].text) : std::string();
}

void ConditionClass::clearForTest() { g_top = -1; }
