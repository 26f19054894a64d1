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
    const std::thread::id self = std::this_thread::get_id();
    if (holder_.load() == self) return THR_NORMAL;
    toolkitMutex().lock();
    holder_.store(self);
    return THR_NORMAL;
}

CONDITION THRclass::THR_Unlock() {
    if (holder_.load() != std::this_thread::get_id()) return THR_NORMAL;
    holder_.store(std::thread::id());
    toolkitMutex().unlock();
    return THR_NORMAL;
}
