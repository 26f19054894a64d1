#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "synchlog.h"

TEST(SynchLog, TrimsOldestFiveHundredPastThousand) {
    MemoryLogView view;
    SynchLog log(view);
    for (int i = 1; i <= 1000; ++i) log.AddLine(std::to_string(i));
    EXPECT_EQ(view.lineCount(), 1000);
    log.AddLine("1001");
    ASSERT_EQ(view.lineCount(), 501);
    EXPECT_EQ(view.lines().front(), "501");
    EXPECT_EQ(view.lines().back(), "1001");
    log.AddLine(" ");
    EXPECT_EQ(view.lines().back(), " ");
    view.clear();  // "Clear Log": the next line starts a new view
    log.AddLine("after");
    EXPECT_EQ(view.lineCount(), 1);
}

TEST(SynchLog, WorkerLineWaitsUntilOwnerInsertsIt) {
    MemoryLogView view;
    OwnerThreadGate gate;  // owned by this (the "GUI") thread
    SynchLog log(view, &gate);
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        log.AddLine("from worker");
        returned = true;
    });
    // The worker stays blocked while the owner does not serve.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(view.lineCount(), 0);
    // Waiting for the worker while serving hand-overs completes it: no dead-lock.
    gate.serveUntil([&] { return returned.load(); });
    worker.join();
    ASSERT_EQ(view.lineCount(), 1);
    EXPECT_EQ(view.lines()[0], "from worker");
}

TEST(SynchLog, OwnerLinesGoDirectlyAndClosedGateRunsOnCaller) {
    MemoryLogView view;
    OwnerThreadGate gate;
    SynchLog log(view, &gate);
    log.AddLine("owner");
    EXPECT_EQ(view.lineCount(), 1);
    gate.close();
    std::thread worker([&] { log.AddLine("late"); });
    worker.join();
    EXPECT_EQ(view.lineCount(), 2);
}

TEST(SynchLog, ManyWritersKeepTheLimit) {
    MemoryLogView view;
    OwnerThreadGate gate;
    SynchLog log(view, &gate);
    std::atomic<int> done{0};
    std::thread a([&] {
        for (int i = 0; i < 1500; ++i) log.AddLine("a");
        ++done;
    });
    std::thread b([&] {
        for (int i = 0; i < 1500; ++i) log.AddLine("b");
        ++done;
    });
    for (int i = 0; i < 300; ++i) log.AddLine("owner");
    gate.serveUntil([&] { return done.load() == 2; });
    a.join();
    b.join();
    EXPECT_LE(view.lineCount(), 1000);
    EXPECT_GT(view.lineCount(), 500);
}
