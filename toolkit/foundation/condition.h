// The condition stack through which the toolkit reports failures (one per thread; its
// storage is in toolkitstate.h).
#pragma once

#include <string>

#include "cond.h"
#include "toolkitstate.h"

class SettingsList;
class SynchLog;

constexpr CONDITION COND_NORMAL = FORM_COND(FAC_COND, SEV_SUCC, 1);  // 0x10061

class ConditionClass {
  public:
    static constexpr int kStackSize = kConditionStackSize;
    static constexpr int kTextLength = kConditionTextLength;

    // log receives the reports (may be null); every toolkit object built with this
    // condition stack logs there too.
    ConditionClass(SettingsList& settings, SynchLog* log);

    // Records the condition with its formatted text; returns the same condition.
    CONDITION COND_PushCondition(CONDITION cond, const char* controlString, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 3, 4)))
#endif
        ;
    // Top condition (COND_NORMAL when empty); clears all when asked or when at most one was held.
    CONDITION COND_TakeCondition(bool clearAll);
    // Writes the stack to the log, then clears it; returns the top condition.
    CONDITION COND_ReportConditions();
    // Writes every entry to the log, bottom first, leaving the stack as it is.
    void dumpstack();

    // Inspection for diagnostics and tests.
    static int depth();
    static CONDITION conditionAt(int index);
    static std::string textAt(int index);
    static void clearForTest();

    SynchLog* synchLog() const { return log_; }
    SettingsList& settings() const { return settings_; }
    void Log(const std::string& line) const;

  private:
    SettingsList& settings_;
    SynchLog* log_;
};
