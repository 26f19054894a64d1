#include "synchlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// ---- A log with a writer of its own (headless) ---------------------------------------------

namespace {

// Keeps every line it is given (as a stream would) and counts the flushes.
class StreamView : public MemoryLogView {
  public:
    void appendLine(const std::string& line) override {
        MemoryLogView::appendLine(line);
        std::lock_guard<std::mutex> guard(lock_);
        written_.push_back(line);
    }
    void flush() override {
        std::lock_guard<std::mutex> guard(lock_);
        flushedUpTo_ = written_.size();
    }
    bool wantsEveryLine() const override { return true; }
    std::vector<std::string> written() {
        std::lock_guard<std::mutex> guard(lock_);
        return written_;
    }
    std::size_t flushed() {
        std::lock_guard<std::mutex> guard(lock_);
        return flushedUpTo_;
    }

  private:
    std::mutex lock_;
    std::vector<std::string> written_;
    std::size_t flushedUpTo_ = 0;
};

}  // namespace

// Four threads flood the log: the callers never write, and at the stop every line has been
// written and flushed, escaped, in each thread's order, blocks unbroken; the line list is
// trimmed as if each line had been added on its own.
TEST(SynchLogWriter, StopWritesEveryQueuedLineInOrder) {
    StreamView view;
    SynchLog log(view);
    log.StartWriter();
    constexpr int kThreads = 4, kLines = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kLines; ++i) {
                if (i % 100 == 0)
                    log.AddLines({"block " + std::to_string(t), "\x1b[2J", "end"});
                else
                    log.AddLine(std::to_string(t) + " " + std::to_string(i));
            }
        });
    for (std::thread& thread : threads) thread.join();
    log.StopWriter();

    const std::vector<std::string> written = view.written();
    ASSERT_EQ(written.size(), static_cast<std::size_t>(kThreads) * (kLines + kLines / 100 * 2));
    EXPECT_EQ(view.flushed(), written.size());
    std::vector<int> nextOf(kThreads, 0);
    for (std::size_t k = 0; k < written.size(); ++k) {
        const std::string& line = written[k];
        if (line.rfind("block ", 0) == 0) {
            ASSERT_LT(k + 2, written.size());
            EXPECT_EQ(written[k + 1], "\\x1B[2J");
            EXPECT_EQ(written[k + 2], "end");
            const int t = std::stoi(line.substr(6));
            EXPECT_EQ(nextOf[t] % 100, 0);
            ++nextOf[t];
            k += 2;
            continue;
        }
        const int t = std::stoi(line);
        ASSERT_EQ(line, std::to_string(t) + " " + std::to_string(nextOf[t])) << "line " << k;
        ++nextOf[t];
    }
    // Trimmed as single lines would be: the total count decides what is left.
    long count = 0;
    for (std::size_t i = 0; i < written.size(); ++i)
        if (++count > SynchLog::kMaxLines) count -= SynchLog::kTrimLines;
    EXPECT_EQ(view.lineCount(), count);
    EXPECT_EQ(view.lines().back(), written.back());

    // After the stop lines go straight in again, flushed.
    log.AddLine("after the stop");
    EXPECT_EQ(view.written().back(), "after the stop");
    EXPECT_EQ(view.flushed(), written.size() + 1);
}

// A line that arrives while the writer waits is flushed without more lines behind it,
// each time the writer has gone back to waiting.
TEST(SynchLogWriter, LoneLineIsFlushedSoon) {
    StreamView view;
    SynchLog log(view);
    log.StartWriter();
    for (std::size_t n = 1; n <= 3; ++n) {
        log.AddLine("alone " + std::to_string(n));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (view.flushed() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(view.flushed(), n);
        // Long enough for the writer to wait again, and for the next line to come alone.
        std::this_thread::sleep_for(SynchLog::kWriterLinger * 2);
    }
}

TEST(SynchLogWriter, WarningsAndErrorsAreUrgent) {
    const struct {
        const char* line;
        bool urgent;
    } cases[] = {
        {"(DUL::DUL_ReceiveAssociationRQ): Error reading PDU", true},
        {"Warning, settings line 4: Debug=false is not FALSE", true},
        {"keldrin: ERROR", true},
        {"a WARNING at the end", true},
        {"errors", true},
        {"(SRV1::SRV_CStoreResponse): 16384 bytes received", false},
        {"Warn", false},
        {"erro r", false},
        {"", false},
        // Lines of 16 bytes and more are looked at in blocks of 16: words across a block's
        // end, at a line's very end, and letters of the words that make neither.
        {"0123456789error0123456789abcdefg", true},
        {"0123456789abcerror0123456789abcd", true},
        {"0123456789warning0123456789abcde", true},
        {"0123456789abcdefghijklmnopqrstuvwxyz: Error", true},
        {"0123456789ABCDEwarnin0123456789abcd", false},
        {"0123456789ABCDEFerr or warn ing gggooo", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isUrgentLogLine(c.line), c.urgent) << c.line;
}

// Control bytes are escaped wherever they stand in a line (a tab is kept, UTF-8 is not
// touched), by the writer as by a log without one.
TEST(SynchLogWriter, ControlBytesEscapedAnywhereInALine) {
    const struct {
        std::string line;
        std::string written;
    } cases[] = {
        {std::string("0123456789abcdef0123\x1b[2J456789ab"),
         "0123456789abcdef0123\\x1B[2J456789ab"},
        {std::string("ab\tcd\x7f"
                     "efghijklmno"),
         "ab\tcd\\x7F"
         "efghijklmno"},
        {std::string("0123456789abcdef0\x1b[2J"), "0123456789abcdef0\\x1B[2J"},
        {std::string("0123456789abcde\x01"), "0123456789abcde\\x01"},
        {std::string("M\xc3\xbcller M\xc3\xbcller M\xc3\xbcller"),
         "M\xc3\xbcller M\xc3\xbcller M\xc3\xbcller"},
        {std::string("\r\n0123456789abcdef"), "\\x0D\\x0A0123456789abcdef"},
    };
    StreamView view;
    SynchLog log(view);
    log.StartWriter();
    for (const auto& c : cases) log.AddLine(c.line);
    log.StopWriter();
    const std::vector<std::string> written = view.written();
    ASSERT_EQ(written.size(), std::size(cases));
    for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(written[i], cases[i].written) << i;
        EXPECT_EQ(written[i], printableLogText(cases[i].line)) << i;
    }
}

// A process that ends with std::exit (as a fatal fault of the toolkit does) still writes
// what its log had queued.
TEST(SynchLogWriterDeathTest, ExitWritesTheQueuedLines) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    class StderrView : public MemoryLogView {
      public:
        void appendLine(const std::string& line) override {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        void flush() override { std::fflush(stderr); }
        bool wantsEveryLine() const override { return true; }
    };
    EXPECT_EXIT(
        {
            std::setvbuf(stderr, nullptr, _IOFBF, 1 << 16);
            // Never destroyed, as the log on the stack of a thread std::exit leaves.
            auto* view = new StderrView;
            auto* log = new SynchLog(*view);
            log->StartWriter();
            for (int i = 0; i < 5000; ++i) log->AddLine("line " + std::to_string(i));
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "line 4998\nline 4999\n$");
}
