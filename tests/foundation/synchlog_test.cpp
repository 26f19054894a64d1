#include "synchlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

// Batched lines end in the view exactly as if each had been added on its own: same
// trims, same order, for batches that cross the limit once, several times or not at all.
TEST(SynchLog, BatchesLeaveWhatSingleLinesWould) {
    const size_t batchSizes[] = {1, 7, 499, 500, 501, 999, 1000, 1001, 2600};
    for (size_t batch : batchSizes) {
        MemoryLogView single;
        SynchLog reference(single);
        MemoryLogView batched;
        OwnerThreadGate gate;
        SynchLog log(batched, &gate);
        int requests = 0;
        log.setBatching([&] { ++requests; });
        int next = 0;
        for (int round = 0; round < 5; ++round) {
            std::thread worker([&] {
                for (size_t i = 0; i < batch; ++i) log.AddLine(std::to_string(next + i));
            });
            worker.join();
            for (size_t i = 0; i < batch; ++i) reference.AddLine(std::to_string(next + i));
            next += static_cast<int>(batch);
            EXPECT_EQ(log.Flush(), batch);
            ASSERT_EQ(batched.lines(), single.lines()) << "batch " << batch << " round " << round;
        }
        EXPECT_EQ(requests, 5) << "one flush request per batch";
    }
}

TEST(SynchLog, BatchedWorkerNeverWaitsAndOwnerLinesKeepOrder) {
    MemoryLogView view;
    OwnerThreadGate gate;
    SynchLog log(view, &gate);
    std::atomic<int> requests{0};
    log.setBatching([&] { ++requests; });
    // Nobody serves the gate: a worker that waited for the owner would hang here.
    std::thread worker([&] {
        for (int i = 0; i < 100000; ++i) log.AddLine("w" + std::to_string(i));
    });
    worker.join();
    EXPECT_EQ(view.lineCount(), 0);
    EXPECT_EQ(requests.load(), 1);
    // A line of the owner comes after everything queued before it.
    log.AddLine("owner");
    EXPECT_EQ(view.lines().back(), "owner");
    EXPECT_EQ(view.lines()[view.lineCount() - 2], "w99999");
    EXPECT_EQ(log.Flush(), 0u);
    // Queued lines dropped with a cleared view do not come back.
    std::thread late([&] { log.AddLine("before clear"); });
    late.join();
    view.clear();
    log.DropQueued();
    EXPECT_EQ(log.Flush(), 0u);
    EXPECT_EQ(view.lineCount(), 0);
}

// A block of lines leaves what the same lines one by one would (escaped, trimmed), and in
// one step: another writer's lines never fall inside a block.
TEST(SynchLog, LineBlocksLeaveWhatSingleLinesWouldAndStayTogether) {
    for (int filled : {0, 998, 999, 1000}) {
        MemoryLogView single;
        SynchLog reference(single);
        MemoryLogView blocks;
        SynchLog log(blocks);
        for (int i = 0; i < filled; ++i) {
            reference.AddLine(std::to_string(i));
            log.AddLine(std::to_string(i));
        }
        const std::vector<std::string> block = {" ", "a\x1b[2Jb", "c\nd", " "};
        for (const std::string& line : block) reference.AddLine(line);
        log.AddLines(block);
        ASSERT_EQ(blocks.lines(), single.lines()) << "after " << filled << " lines";
    }

    MemoryLogView view;
    SynchLog log(view);
    std::thread other([&] {
        for (int i = 0; i < 2000; ++i) log.AddLine("other");
    });
    for (int i = 0; i < 300; ++i) log.AddLines({"begin", "middle", "end"});
    other.join();
    const std::deque<std::string>& lines = view.lines();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "begin" && i + 2 < lines.size()) {
            EXPECT_EQ(lines[i + 1], "middle");
            EXPECT_EQ(lines[i + 2], "end");
        }
    }
}
