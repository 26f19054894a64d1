#include "thr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "condition.h"
#include "settings.h"

// Two toolkit objects of the process exclude each other; taking the lock twice waits
// once and one unlock gives it back.
TEST(ToolkitLock, ExcludesAnotherThreadUntilGivenBack) {
    SettingsList settings;
    ConditionClass cond(settings, nullptr);
    THRclass mine(settings, cond);
    EXPECT_EQ(mine.THR_Lock(), THR_NORMAL);
    EXPECT_EQ(mine.THR_Lock(), THR_NORMAL);  // already held: no second wait

    std::atomic<bool> taken{false};
    std::thread other([&] {
        THRclass theirs(settings, cond);
        EXPECT_EQ(theirs.THR_Lock(), THR_NORMAL);
        taken = true;
        EXPECT_EQ(theirs.THR_Unlock(), THR_NORMAL);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(taken);
    EXPECT_EQ(mine.THR_Unlock(), THR_NORMAL);
    other.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(mine.THR_Unlock(), THR_NORMAL);  // holds nothing: nothing to give back
}

// One object used from two threads (the toolkit of a test peer and its acceptor): the
// second thread waits for the first's unlock instead of passing as if it held the lock.
TEST(ToolkitLock, SharedObjectStillExcludesTheOtherThread) {
    SettingsList settings;
    ConditionClass cond(settings, nullptr);
    THRclass shared(settings, cond);
    EXPECT_EQ(shared.THR_Lock(), THR_NORMAL);
    std::atomic<bool> taken{false};
    std::thread other([&] {
        EXPECT_EQ(shared.THR_Unlock(), THR_NORMAL);  // not its lock: nothing given back
        EXPECT_EQ(shared.THR_Lock(), THR_NORMAL);
        taken = true;
        EXPECT_EQ(shared.THR_Unlock(), THR_NORMAL);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(taken);
    EXPECT_EQ(shared.THR_Unlock(), THR_NORMAL);
    other.join();
    EXPECT_TRUE(taken);
}
