// The toolkit's lock around its message tables and message-ID counter.
#pragma once

#include <atomic>
#include <thread>

#include "cond.h"

class ConditionClass;
class SettingsList;

constexpr CONDITION THR_NORMAL = FORM_COND(FAC_THR, SEV_SUCC, 1);  // 0x10241

// Every THRclass of the process takes the same process-local mutex: nothing outside the
// process can hold it, so no other program can stop the receiver by taking it. One
// THRclass belongs to one thread at a time, as every toolkit object does.
class THRclass {
  public:
    // Given the settings and the server's ConditionClass like every toolkit class; the lock
    // never fails and writes no log lines, so it keeps neither.
    THRclass(SettingsList& settings, ConditionClass& cond);
    ~THRclass();
    THRclass(const THRclass&) = delete;
    THRclass& operator=(const THRclass&) = delete;

    // Takes the mutex (at once when the calling thread already holds it through this
    // object).
    CONDITION THR_Lock();
    // Gives back what THR_Lock took (nothing when the calling thread holds nothing through
    // this object).
    CONDITION THR_Unlock();

  private:
    std::atomic<std::thread::id> holder_{};
};
