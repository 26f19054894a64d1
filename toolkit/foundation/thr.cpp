#include "thr.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {

// Where the C library keeps named semaphores ("sem." and the name without its slash).
constexpr const char* kSemaphoreDirectory = "/dev/shm";

// Counts the entries made in the semaphore directory since the process first asked, so
// that a lock that found no semaphore need not look the name up again until one may have
// appeared: on tmpfs a failed look-up makes and drops a directory entry every time, which
// cost a few per cent of each received object's CPU (two locks per object). Creating a
// named semaphore links its file into the directory, which is an entry made.
class SemaphoreDirectoryWatch {
  public:
    // Returned by changes() when entries cannot be watched: look the name up every time.
    static constexpr std::uint64_t kUnwatched = ~std::uint64_t{0};

    // Never destroyed: a thread may still take a lock while the process ends.
    static SemaphoreDirectoryWatch& instance() {
        static auto* watch = new SemaphoreDirectoryWatch;
        return *watch;
    }

    // How many batches of new entries have been seen so far; the count moves on whenever
    // an entry was made since the last call.
    std::uint64_t changes() {
        std::lock_guard<std::mutex> guard(lock_);
        if (fd_ < 0) return kUnwatched;
        alignas(inotify_event) char events[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, events, sizeof events);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // EAGAIN: nothing new
            ++count_;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                // The directory went away or was unmounted: nothing more will be reported.
                if ((event->mask & IN_IGNORED) != 0) stop();
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            if (fd_ < 0) return kUnwatched;
        }
        return count_;
    }

  private:
    SemaphoreDirectoryWatch() {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0 &&
            ::inotify_add_watch(fd_, kSemaphoreDirectory, IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0)
            stop();
    }
    void stop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::mutex lock_;
    int fd_ = -1;
    std::uint64_t count_ = 0;  // a queue overflow is a batch too
};

}  // namespace

THRclass::THRclass(SettingsList& /*settings*/, ConditionClass& /*cond*/, const char* name)
    : name_(name) {}

THRclass::~THRclass() { THR_Unlock(); }

CONDITION THRclass::THR_Lock() {
    if (held_ != nullptr) return THR_NORMAL;
    // Read before the look-up, so that a semaphore made after it is noticed next time.
    const std::uint64_t changes = SemaphoreDirectoryWatch::instance().changes();
    if (changes != SemaphoreDirectoryWatch::kUnwatched && changes == absentAt_) return THR_NORMAL;
    sem_t* sem = sem_open(name_, 0);
    if (sem == SEM_FAILED) {
        absentAt_ = changes;  // nobody created it: nothing to wait for
        return THR_NORMAL;
    }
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
