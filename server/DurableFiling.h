// Making placed files durable when several associations file at once: each file's data is
// flushed by its own caller, while the flushes of a directory are shared.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Flushes of directories shared by the threads that wait for them (group commit). A
// flush of a directory that began before a caller's entry was made there does not count
// for it: each caller returns once a flush that began after its call has ended. Callers
// that come while one runs wait for the next, and one flush serves them all.
class DirectoryFlushGroup {
  public:
    // Flushes the directory that holds the path: 0 or an errno value.
    using SyncDirectory = std::function<int(const std::string& pathInDirectory)>;
    explicit DirectoryFlushGroup(SyncDirectory sync);

    // The directory holding `path`, flushed after this call began: 0 or the errno value
    // of that flush.
    int flush(const std::string& path);

  private:
    struct Waiter {
        int error = 0;
        bool done = false;
    };
    struct Directory {
        std::vector<Waiter*> waiting;  // for the next flush
        bool running = false;
    };
    SyncDirectory sync_;
    std::mutex lock_;
    std::condition_variable ended_;
    std::map<std::string, Directory> directories_;
};

// Flushes a placed file's data and (shared with every other caller in the process) the
// directory entry that names it: 0 or an errno value.
int flushPlacedFile(const std::string& path);
// The same (nothing of a file when path is empty) together with the directory levels made
// for it: each level and the directory that holds it, every directory once and shared as
// above. 0, or the errno value with *failedDirectory the directory that could not be
// flushed (empty when it was the file's data).
int flushPlacedFile(const std::string& path, const std::vector<std::string>& newLevels,
                    std::string* failedDirectory);
