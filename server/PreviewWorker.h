// Writes preview files on threads of their own (up to kThreads; the decoding of compressed
// images takes longer than their reception), so that neither the answer to the sender nor
// the reception of the next object waits for them. The queue is bounded: when it is
// full, the receiver waits for room rather than dropping a preview.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "PreviewFiles.h"
#include "bytebuffer.h"

class SettingsList;
class SynchLog;

class PreviewWorker {
  public:
    static constexpr std::size_t kCapacity = 16;
    static constexpr unsigned kThreads = 4;

    // settings must outlive the worker (writePreviewFiles reads it for every file).
    // The previews log to log (may be null).
    PreviewWorker(const SettingsList& settings, SynchLog* log, std::size_t capacity = kCapacity);
    // Writes what is still queued, then ends the thread.
    ~PreviewWorker();
    PreviewWorker(const PreviewWorker&) = delete;
    PreviewWorker& operator=(const PreviewWorker&) = delete;

    // Bytes of queued files held in memory at most; the previews of a file beyond it read
    // the file.
    static constexpr std::size_t kQueuedBytes = 16u << 20;

    // Queues the previews of one placed file; closeAfter (when not -1) is a descriptor
    // the previews read through, closed once they are written. fileBytes (when given) holds
    // the file's bytes, which source.fileBytes points into: they are taken over while the
    // queued bytes stay within kQueuedBytes, and fileBytes is given the memory of a file
    // whose previews are done (or none), for the caller to fill again.
    void submit(const PreviewSource& source, int closeAfter = -1, ByteBuffer* fileBytes = nullptr);
    // Returns once every preview queued so far is written.
    void drain();

  private:
    struct Job {
        PreviewSource source;
        int closeAfter;
        ByteBuffer bytes;  // the file, when it came in memory
    };
    void run();

    const SettingsList& settings_;
    SynchLog* log_;
    const std::size_t capacity_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Job> queue_;
    std::size_t queuedBytes_ = 0;
    // Memory of files whose previews are written, handed back to the receivers.
    std::vector<ByteBuffer> spare_;
    unsigned busy_ = 0;  // jobs being written
    bool ending_ = false;
    std::vector<std::thread> threads_;
};
