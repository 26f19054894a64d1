// The shared directory flushes of SyncBeforeSuccess: a caller returns only after a flush
// that began after its call, callers that come during one share the next, and each gets
// the result of the flush that served it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DurableFiling.h"

namespace {

// A directory flush that the test lets end, one at a time, with the result it chooses.
struct HeldFlushes {
    std::mutex lock;
    std::condition_variable changed;
    int started = 0;
    int released = 0;
    std::vector<int> results;  // of the flushes in turn (0 beyond the list)

    int sync(const std::string&) {
        std::unique_lock<std::mutex> guard(lock);
        const int mine = started++;
        changed.notify_all();
        changed.wait(guard, [&] { return released > mine; });
        return mine < static_cast<int>(results.size()) ? results[mine] : 0;
    }
    void waitStarted(int count) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return started >= count; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(lock);
        ++released;
        changed.notify_all();
    }
};

}  // namespace

TEST(DirectoryFlushGroup, CallersDuringAFlushShareTheNextAndGetItsResult) {
    HeldFlushes flushes;
    flushes.results = {0, 5};  // the second flush fails with errno 5
    DirectoryFlushGroup group([&](const std::string& path) { return flushes.sync(path); });

    std::atomic<int> firstResult{-1};
    std::thread first([&] { firstResult = group.flush("/d/a.dcm"); });
    flushes.waitStarted(1);
    // Four callers come while the first flush runs: it does not count for them.
    std::vector<std::atomic<int>> later(4);
    for (auto& result : later) result = -1;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < later.size(); ++i)
        threads.emplace_back(
            [&, i] { later[i] = group.flush("/d/b" + std::to_string(i) + ".dcm"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let them line up
    flushes.release();
    first.join();
    EXPECT_EQ(firstResult, 0);
    for (auto& result : later) EXPECT_EQ(result, -1) << "returned on a flush begun before it";
    flushes.waitStarted(2);
    flushes.release();
    for (std::thread& thread : threads) thread.join();
    for (auto& result : later) EXPECT_EQ(result, 5);
    EXPECT_EQ(flushes.started, 2) << "the four callers share one flush";

    // Another directory is flushed on its own; a caller after the failure gets a fresh one.
    flushes.release();
    flushes.release();
    EXPECT_EQ(group.flush("/e/c.dcm"), 0);
    EXPECT_EQ(group.flush("/d/c.dcm"), 0);
    EXPECT_EQ(flushes.started, 4);
}

// Real files: many threads filing into one directory each see their flush succeed, and a
// file that is not there is reported.
TEST(DirectoryFlushGroup, PlacedFilesAreFlushed) {
    char pattern[] = "/tmp/keldrin-flush-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string path = dir + "/" + std::to_string(t) + "_" + std::to_string(i);
                if (FILE* f = std::fopen(path.c_str(), "w")) {
                    std::fputs("x", f);
                    std::fclose(f);
                }
                if (flushPlacedFile(path) != 0) ++failures;
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(flushPlacedFile(dir + "/missing"), ENOENT);
    std::filesystem::remove_all(dir);
}

// The levels made for a file are flushed with it, each directory once; the one that could
// not be flushed is named.
TEST(DirectoryFlushGroup, NewLevelsAreFlushedWithTheFile) {
    char pattern[] = "/tmp/keldrin-levels-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    std::filesystem::create_directories(dir + "/a/b");
    if (FILE* f = std::fopen((dir + "/a/b/x.dcm").c_str(), "w")) std::fclose(f);
    const struct {
        const char* name;
        std::string path;
        std::vector<std::string> levels;
        int error;
        std::string failed;
    } cases[] = {
        {"file and levels", dir + "/a/b/x.dcm", {dir + "/a", dir + "/a/b"}, 0, ""},
        {"levels alone", "", {dir + "/a", dir + "/a/b"}, 0, ""},
        {"a level gone", dir + "/a/b/x.dcm", {dir + "/a", dir + "/gone"}, ENOENT, dir + "/gone"},
        {"the file gone", dir + "/a/b/y.dcm", {dir + "/a"}, ENOENT, ""},
    };
    for (const auto& c : cases) {
        std::string failed = "not set";
        EXPECT_EQ(flushPlacedFile(c.path, c.levels, &failed), c.error) << c.name;
        EXPECT_EQ(failed, c.failed) << c.name;
    }
    std::filesystem::remove_all(dir);
}
