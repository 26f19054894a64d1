#include "thr.h"

#include <mutex>

namespace {

// Never destroyed: a thread may still take the lock while the process ends.
std::mutex& toolkitMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

}  // namespace

THRclass::THRclass(SettingsList& /*settings*/, ConditionClass& /*cond*/) {}

THRclass::~THRclass() { THR_Unlock(); }

CONDITION THRclass::THR_Lock() {
    if (held_) return THR_NORMAL;
    toolkitMutex().lock();
    held_ = true;
    return THR_NORMAL;
}

CONDITION THRclass::THR_Unlock() {
    if (!held_) return THR_NORMAL;
    held_ = false;
    toolkitMutex().unlock();
    return THR_NORMAL;
}
