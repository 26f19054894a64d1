// Writes preview files on a thread of their own, so that neither the answer to the sender
// nor the reception of the next object waits for them. The queue is bounded: when it is
// full, the receiver waits for room rather than dropping a preview.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include "IRCThumbNail.h"

class SettingsList;

class PreviewWorker {
  public:
    static constexpr std::size_t kCapacity = 16;

    // settings must outlive the worker (writePreviewFiles reads it for every file).
    explicit PreviewWorker(const SettingsList& settings, std::size_t capacity = kCapacity);
    // Writes what is still queued, then ends the thread.
    ~PreviewWorker();
    PreviewWorker(const PreviewWorker&) = delete;
    PreviewWorker& operator=(const PreviewWorker&) = delete;

    // Queues the previews of one placed file; closeAfter (when not -1) is a descriptor
    // the previews read through, closed once they are written.
    void submit(const PreviewSource& source, int closeAfter = -1);
    // Returns once every preview queued so far is written.
    void drain();

  private:
    struct Job {
        PreviewSource source;
        int closeAfter;
    };
    void run();

    const SettingsList& settings_;
    const std::size_t capacity_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Job> queue_;
    bool busy_ = false;
    bool ending_ = false;
    std::thread thread_;
};
