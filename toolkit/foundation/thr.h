// The toolkit's system-wide lock around its message tables and message-ID counter.
#pragma once

#include <cstdint>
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
    // never fails and writes no log lines, so it keeps neither. `name` is kMutexName but
    // in tests, which must not hold the program's own lock.
    THRclass(SettingsList& settings, ConditionClass& cond, const char* name = kMutexName);
    ~THRclass();
    THRclass(const THRclass&) = delete;
    THRclass& operator=(const THRclass&) = delete;

    CONDITION THR_Lock();
    CONDITION THR_Unlock();

  private:
    const char* name_;
    void* held_ = nullptr;  // sem_t* taken by THR_Lock
    // The count of new entries among the named semaphores when this lock last found none
    // of its name (none yet: the count never reaches this value).
    std::uint64_t absentAt_ = ~std::uint64_t{0} - 1;
};
