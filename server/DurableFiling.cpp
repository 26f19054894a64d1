#include "DurableFiling.h"

#include <unistd.h>

#include <algorithm>

#include "platform.h"

DirectoryFlushGroup::DirectoryFlushGroup(SyncDirectory sync) : sync_(std::move(sync)) {}

int DirectoryFlushGroup::flush(const std::string& path) {
    const std::string key = path.substr(0, path.rfind('/') + 1);
    Waiter me;
    std::unique_lock<std::mutex> guard(lock_);
    directories_[key].waiting.push_back(&me);
    while (!me.done) {
        // Not yet served: this caller is listed, or in the flush that runs, so the entry
        // stays.
        Directory& directory = directories_[key];
        if (directory.running) {
            ended_.wait(guard);
            continue;
        }
        // This caller flushes for everyone listed so far.
        directory.running = true;
        std::vector<Waiter*> served;
        served.swap(directory.waiting);
        guard.unlock();
        const int error = sync_(path);
        guard.lock();
        for (Waiter* waiter : served) {
            waiter->error = error;
            waiter->done = true;
        }
        directory.running = false;
        ended_.notify_all();
    }
    const auto it = directories_.find(key);
    if (it != directories_.end() && !it->second.running && it->second.waiting.empty())
        directories_.erase(it);
    return me.error;
}

int flushPlacedFile(const std::string& path) {
    std::string failed;
    return flushPlacedFile(path, {}, &failed);
}

int flushPlacedFile(const std::string& path, const std::vector<std::string>& newLevels,
                    std::string* failedDirectory) {
    static DirectoryFlushGroup group(platform::syncDirectoryOf);
    failedDirectory->clear();
    // The directories to flush, each once: the levels and their parents, then the file's.
    std::vector<std::string> directories;
    auto add = [&directories](const std::string& directory) {
        if (!directory.empty() &&
            std::find(directories.begin(), directories.end(), directory) == directories.end())
            directories.push_back(directory);
    };
    for (const std::string& level : newLevels) {
        const std::string::size_type slash = level.rfind('/');
        if (slash != std::string::npos && slash > 0) add(level.substr(0, slash));
        add(level);
    }
    if (!path.empty()) {
        int fd = -1;
        int error = platform::openForReading(path, &fd);
        if (error != 0) return error;
        error = platform::syncFile(fd);
        ::close(fd);
        if (error != 0) return error;
        const std::string::size_type slash = path.rfind('/');
        add(slash == std::string::npos ? std::string(".")
            : slash == 0               ? std::string("/")
                                       : path.substr(0, slash));
    }
    for (const std::string& directory : directories) {
        // Its own entries, flushed through a name inside it (shared by the callers whose
        // entries are in the same directory).
        const int error = group.flush(directory + "/.");
        if (error != 0) {
            *failedDirectory = directory;
            return error;
        }
    }
    return 0;
}
