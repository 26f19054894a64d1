/*
 * Failures are pushed with printf-style text onto a stack that belongs to the calling thread, then
 * either popped one at a time or written to the log and cleared together. The objects hold only
 * the settings and the log, so two of them used on one thread see the same entries and differ only
 * in where they report. conditionTop is the index of the newest entry, and -1 means empty.
 */
#include "condition.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "settings.h"
#include "synchlog.h"
#include "toolkitstate.h"

// One stack per thread (toolkitstate.h): all toolkit work of an association runs on one
// thread, so a report there never shows another thread's (another association's)
// conditions. With one listener thread this is the process-wide stack. No lock is needed.
namespace {

ToolkitThreadState& stack() { return toolkitThreadState(); }

}  // namespace

ConditionClass::ConditionClass(SettingsList& settings, SynchLog* log)
    : settings_(settings), log_(log) {}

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
    ++stack().conditionTop;
    stack().conditions[stack().conditionTop].condition = cond;
    // The text passes as a %s argument, so a percent sign in it is not read as a format again, and
    // at most 256 characters of it are kept.
    std::snprintf(stack().conditions[stack().conditionTop].text,
                  sizeof stack().conditions[stack().conditionTop].text, "%.256s", buffer);
    // The test follows the store: the push that fills the last slot writes every entry to the log,
    // then drops all but the bottom one, so the next push goes to index 1 and stays below
    // kStackSize.
    if (stack().conditionTop == kStackSize - 1) {
        dumpstack();
        Log("(ConditionClass::COND_PushCondition): CONDITION Stack overflow");
        stack().conditionTop = 0;
    }
    return cond;
}

CONDITION ConditionClass::COND_TakeCondition(bool clearAll) {
    if (stack().conditionTop < 0) return COND_NORMAL;
    CONDITION top = stack().conditions[stack().conditionTop].condition;
    if (clearAll || stack().conditionTop == 0) {
        stack().conditionTop = -1;
    } else {
        --stack().conditionTop;
    }
    return top;
}

CONDITION ConditionClass::COND_ReportConditions() {
    dumpstack();
    return COND_TakeCondition(true);
}

void ConditionClass::dumpstack() {
    for (int i = 0; i <= stack().conditionTop; ++i) {
        // The prefix, the eight-digit code and the spaces take 38 characters, which the extra 64
        // cover.
        char line[ConditionClass::kTextLength + 64];
        std::snprintf(line, sizeof line, "(ConditionClass::dumpstack): %8x %s",
                      static_cast<unsigned>(stack().conditions[i].condition),
                      stack().conditions[i].text);
        Log(line);
    }
}

int ConditionClass::depth() { return stack().conditionTop + 1; }

CONDITION ConditionClass::conditionAt(int index) {
    return (index >= 0 && index <= stack().conditionTop) ? stack().conditions[index].condition : 0;
}

std::string ConditionClass::textAt(int index) {
    return (index >= 0 && index <= stack().conditionTop)
               ? std::string(stack().conditions[index].text)
               : std::string();
}

void ConditionClass::clearForTest() { stack().conditionTop = -1; }
