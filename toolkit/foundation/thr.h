// The toolkit's system-wide lock around its message tables and message-ID counter.
#pragma once

#include <string>

#include "cond.h"

class ConditionClass;
class SettingsList;
class SynchLog;

constexpr CONDITION THR_NORMAL = FORM_COND(FAC_THR, SEV_SUCC, 1);  // 0x10241

class THRclass {
public:
    // Name of the system-wide semaphore. Nothing in this program creates it: when no
    // other process has, the lock is free at once.
    static constexpr const char* kMutexName = "/keldrin-dicom-toolkit";

    THRclass(SettingsList& settings, ConditionClass& cond);
    ~THRclass();
    THRclass(const THRclass&) = delete;
    THRclass& operator=(const THRclass&) = delete;

    CONDITION THR_Lock();
    CONDITION THR_Unlock();

private:
    SynchLog* log_;
    ConditionClass& cond_;
    void* held_ = nullptr;  // sem_t* taken by THR_Lock
};
