#include "thr.h"

#include <fcntl.h>
#include <semaphore.h>

#include <cerrno>

THRclass::THRclass(SettingsList& /*settings*/, ConditionClass& /*cond*/) {}

THRclass::~THRclass() { THR_Unlock(); }

CONDITION THRclass::THR_Lock() {
    if (held_ != nullptr) return THR_NORMAL;
    sem_t* sem = sem_open(kMutexName, 0);
    if (sem == SEM_FAILED) return THR_NORMAL;  // nobody created it: nothing to wait for
    while (sem_wait(sem) != 0 && errno == EINTR) {
    }
    held_ = sem;
    return THR_NORMAL;
}

CONDITION THRclass::THR_Unlock() {
    if (held_ == nullptr) return THR_NORMAL;
    sem_t* sem = static_cast<sem_t*>(held_);
    sem_post(sem);
    sem_close(sem);
    held_ = nullptr;
    return THR_NORMAL;
}
