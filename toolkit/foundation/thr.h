// The toolkit's system-wide lock around its message tables and message-ID counter.
#pragma once

#include <string>

#include "cond.h"

class ConditionClass;
class SettingsList;

constexpr CONDITION THR_NORMAL = FORM_COND(FAC_THR, SEV_SUCC, 1);  // 0x10241

class THRclass {
  public:
    // Name of the system-wide semaphore. Nothing in this program creates it: when no
    // other process has, the lock is free at once.
    static constexpr const char* kMutexName = "/keldrin-dicom-toolkit";

    // Given the settings and the server's ConditionClass like every toolkit class; the lock
    // never fails and writes no log lines, so it keeps neither.
    THRclass(SettingsList& settings, ConditionClass& cond);
    ~THRclass();
    THRclass(const THRclass&) = delete;
    THRclass& operator=(const THRclass&) = delete;

    CONDITION THR_Lock();
    CONDITION THR_Unlock();

  private:
    void* held_ = nullptr;  // sem_t* taken by THR_Lock
};
