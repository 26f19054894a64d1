/*
 * Moves the writing of previews from the threads that receive files to a small pool of workers.
 * One mutex guards the queue, the byte count, the spare buffers and the busy count, and one
 * condition variable announces their changes to waiting submitters, workers and drain alike. A
 * worker takes the oldest job, writes its previews with the mutex released, then returns the
 * buffer for reuse.
 */
#include "PreviewWorker.h"

#include <unistd.h>

#include <algorithm>

PreviewWorker::PreviewWorker(const SettingsList& settings, SynchLog* log, std::size_t capacity)
    : settings_(settings), log_(log), capacity_(capacity == 0 ? 1 : capacity) {
    // hardware_concurrency may return 0, which counts as one thread; 2 cores give 2 workers, 16
    // give 4.
    const unsigned count = std::min(kThreads, std::max(1u, std::thread::hardware_concurrency()));
    for (unsigned k = 0; k < count; ++k) threads_.emplace_back([this] { run(); });
}

PreviewWorker::~PreviewWorker() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        ending_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void PreviewWorker::submit(const PreviewSource& source, int closeAfter, ByteBuffer* fileBytes) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return queue_.size() < capacity_; });
    Job job{source, closeAfter, {}};
    // The caller may refill its buffer once submit returns, so the pointer is dropped here and run
    // sets it again from job.bytes.
    job.source.fileBytes = nullptr;
    if (fileBytes != nullptr && !fileBytes->empty() &&
        fileBytes->size() <= kQueuedBytes - queuedBytes_) {
        job.bytes.swap(*fileBytes);
        queuedBytes_ += job.bytes.size();
        if (!spare_.empty()) {
            fileBytes->swap(spare_.back());
            spare_.pop_back();
        }
    }
    queue_.push_back(std::move(job));
    changed_.notify_all();
}

void PreviewWorker::drain() {
    std::unique_lock<std::mutex> guard(lock_);
    // An empty queue is not enough: a job leaves it before its previews are written, and busy_
    // covers that time.
    changed_.wait(guard, [this] { return queue_.empty() && busy_ == 0; });
}

void PreviewWorker::run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        changed_.wait(guard, [this] { return !queue_.empty() || ending_; });
        if (queue_.empty()) return;  // ending, and nothing left to write
        Job job = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        changed_.notify_all();  // room in the queue
        guard.unlock();
        if (!job.bytes.empty()) {
            job.source.fileBytes = job.bytes.data();
            job.source.fileSize = job.bytes.size();
        }
        writePreviewFiles(settings_, log_, job.source);
        if (job.closeAfter >= 0) ::close(job.closeAfter);
        guard.lock();
        if (!job.bytes.empty()) {
            // The bytes count against kQueuedBytes until the previews are written, not just until
            // the job is dequeued.
            queuedBytes_ -= job.bytes.size();
            job.bytes.clear();
            // At most two such buffers wait to be handed back; any more are freed.
            if (spare_.size() < 2) spare_.push_back(std::move(job.bytes));
        }
        --busy_;
        changed_.notify_all();
    }
}
