#include "thr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "condition.h"
#include "settings.h"

namespace {

// Whether another user of the semaphore could take it now (and gives it back if so).
bool freeFor(sem_t* other) {
    if (sem_trywait(other) != 0) return false;
    sem_post(other);
    return true;
}

}  // namespace

// The lock looks the semaphore up only while one may have been made since it last found
// none; one made (or made again) after that is still found and waited for.
TEST(ToolkitLock, TakesASemaphoreMadeAfterItFoundNone) {
    const std::string name = "/keldrin-lock-test-" + std::to_string(::getpid());
    sem_unlink(name.c_str());
    SettingsList settings;
    ConditionClass cond(settings);
    THRclass lock(settings, cond, name.c_str());

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // None there: free at once, twice (the second time without a look-up).
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(lock.THR_Lock(), THR_NORMAL);
            EXPECT_EQ(lock.THR_Unlock(), THR_NORMAL);
        }
        // Another process makes it: from now on the lock holds it while taken.
        sem_t* other = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 1);
        ASSERT_NE(other, SEM_FAILED) << errno;
        EXPECT_TRUE(freeFor(other));
        EXPECT_EQ(lock.THR_Lock(), THR_NORMAL);
        EXPECT_FALSE(freeFor(other));
        EXPECT_EQ(lock.THR_Lock(), THR_NORMAL);  // already held: no second wait
        EXPECT_EQ(lock.THR_Unlock(), THR_NORMAL);
        EXPECT_TRUE(freeFor(other));
        // And removes it again.
        sem_close(other);
        sem_unlink(name.c_str());
    }
}
