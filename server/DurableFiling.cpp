#include "DurableFiling.h"

#include <unistd.h>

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
    static DirectoryFlushGroup group(platform::syncDirectoryOf);
    int fd = -1;
    int error = platform::openForReading(path, &fd);
    if (error != 0) return error;
    error = platform::syncFile(fd);
    ::close(fd);
    return error != 0 ? error : group.flush(path);
}
