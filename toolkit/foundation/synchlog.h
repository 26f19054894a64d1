// The shared log: one sink for every diagnostic line, written from both threads.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The line list a log writes into (the window's log view, or standard output).
class LogView {
  public:
    virtual ~LogView() = default;
    virtual void appendLine(const std::string& line) = 0;
    virtual int lineCount() const = 0;
    virtual void deleteFirstLine() = 0;
    // Several lines at once; a view that can do better than one call per line
    // overrides these (the window's text view lays out once per batch).
    virtual void appendLines(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) appendLine(line);
    }
    virtual void deleteFirstLines(int count) {
        for (int i = 0; i < count; ++i) deleteFirstLine();
    }
    // Makes the lines appended so far reach their destination (a buffered stream); the
    // log calls it after each line or block, or with a writer when its queue runs empty.
    virtual void flush() {}
    // True for a view that passes every line on (a stream): a block of lines is then
    // never shortened by the lines a trim would drop at once.
    virtual bool wantsEveryLine() const { return false; }
};

// Hands work from other threads to the thread that owns a view, and makes the caller
// wait until that thread has done it. The owner must call serve() from its event loop
// (after the wake-up callback fires) and keep serving whenever it waits for a worker.
class OwnerThreadGate {
  public:
    OwnerThreadGate();
    void setOwnerToCurrentThread();
    bool onOwnerThread() const;
    // Called from a worker after it queued work, so that the owner's loop calls serve().
    void setWakeUp(std::function<void()> wakeUp);
    // Runs work on the owner thread and returns when it is done; runs it directly when
    // called on the owner thread or after the gate was closed.
    void runOnOwner(const std::function<void()>& work);
    // Owner: runs all queued work; returns how many items ran.
    int serve();
    // Owner: serves queued work until done() holds. notify() wakes it to look again.
    void serveUntil(const std::function<bool()>& done);
    void notify();
    // No more hand-overs: queued and later work runs on the caller's thread.
    void close();

  private:
    struct Job {
        const std::function<void()>* work;
        bool done;
    };
    std::thread::id owner_;
    mutable std::mutex mutex_;
    std::condition_variable ownerWake_;
    std::condition_variable workerWake_;
    std::deque<Job*> queue_;
    std::function<void()> wakeUp_;
    bool closed_ = false;
};

class LogFile;

class SynchLog {
  public:
    static constexpr int kMaxLines = 1000;
    static constexpr int kTrimLines = 500;

    // gate may be null: every line is then added on the calling thread.
    explicit SynchLog(LogView& view, OwnerThreadGate* gate = nullptr);
    // Appends one line and trims the view. Without batching it returns once the line
    // is in the view; with batching a line from another thread than the gate's owner
    // is queued and the call returns at once.
    void AddLine(std::string line);
    // Appends lines that belong together, as AddLine would one after the other; without
    // a gate they go to the view in one step, so no other thread's line falls between them.
    void AddLines(const std::vector<std::string>& lines);

    // Batching: lines of other threads wait in a queue until the owner calls Flush.
    // requestFlush is called (on the writing thread) when a line opens a new batch;
    // it must get the owner to call Flush soon. Needs a gate to tell the owner.
    void setBatching(std::function<void()> requestFlush);
    // Owner: moves every queued line into the view, in order, with the same result
    // (trim included) as adding them one by one. Returns how many were queued.
    size_t Flush();
    // Forgets the queued lines (the view was emptied; they were written before that).
    void DropQueued();

    // A writer of its own (without a gate): AddLine and AddLines put their lines into a
    // queue and return; one thread makes them printable, moves them into the view in
    // order and flushes the view when the queue runs empty, at once after a warning or an
    // error (isUrgentLogLine), and at least every kWriterFlushAge while lines keep coming.
    // A line that finds the writer waiting wakes it; the writer then gathers what follows
    // for kWriterLinger (or until kWriterBatch lines wait), so a line reaches the stream
    // within about a millisecond; a line that comes alone (the writer had been waiting for
    // kWriterQuiet or longer) is written at once. The threads that log never write the stream
    // themselves, so a reader of the stream that stalls holds up only the writer, until the queue
    // is full. Nothing queued is lost at StopWriter, at the destruction, at std::exit or at
    // drainQueuedLogLines(); a crash loses what was queued or written but not flushed:
    // while the writer keeps up, the lines of the last few milliseconds.
    void StartWriter();
    // Writes and flushes every queued line and ends the writer; lines are then added on
    // the calling thread again.
    void StopWriter();
    ~SynchLog();
    static constexpr std::chrono::milliseconds kWriterFlushAge{2};
    // A writer woken by a line waits this long for more (or for kWriterBatch lines).
    static constexpr std::chrono::microseconds kWriterLinger{500};
    // A writer woken this long after its last write or later is not in a flood: it does not
    // linger for more. (A debugging flood brings a line every few microseconds.)
    static constexpr std::chrono::microseconds kWriterQuiet{100};
    static constexpr std::size_t kWriterBatch = 512;
    static constexpr std::size_t kWriterQueueLimit = 65536;  // lines; writers wait beyond it

    // Writes the writer's queued lines on the calling thread (a process about to end).
    void DrainQueue();

    // A copy of every later line on disk (LogFile), written where the lines reach the
    // view (the writer's thread, or the owner's), before any trim; null: none.
    void setFile(std::unique_ptr<LogFile> file);

  private:
    // A line in the writer's queue. The queue is a list the logging threads push onto with
    // one compare-and-swap each, newest first, and the writer takes whole: with Debug on,
    // four associations log over a million lines a second, and a mutex taken per line made
    // them wait for each other (the lock was contended on nearly every line).
    struct QueuedLine {
        QueuedLine* next;
        std::string text;
    };
    void writerLoop();
    bool queueLine(std::string& line);
    bool queueLines(const std::string* lines, std::size_t count);
    bool pushQueued(QueuedLine* newest, QueuedLine* oldest, std::size_t count);
    struct SpareLines;
    static constexpr std::size_t kSpareLines = 1024;
    QueuedLine* newQueuedLine(QueuedLine* next, std::string&& text);
    static void freeQueuedLines(QueuedLine* newest);
    std::size_t takeQueued(std::vector<std::string>& batch, bool close = false);
    static QueuedLine* closedQueue();
    void addEveryLineLocked(std::vector<std::string>& lines);
    void addLocked(const std::string& line);
    void addBatchLocked(std::vector<std::string>& lines);
    void writeFileLocked(const std::vector<std::string>& lines);
    LogView& view_;
    OwnerThreadGate* gate_;
    std::mutex lock_;
    std::unique_ptr<LogFile> file_;  // under lock_

    std::function<void()> requestFlush_;
    std::mutex queueLock_;
    std::vector<std::string> queue_;
    bool flushRequested_ = false;

    // The writer's queue (lines not yet made printable). writing_ and stopWriter_ change
    // under queueLock_, which also guards the waits below.
    std::thread writer_;
    std::atomic<bool> writing_{false};          // StartWriter .. StopWriter: lines go to the queue
    std::atomic<bool> stopWriter_{false};       // asks the writer to drain and end
    std::atomic<bool> writerIdle_{false};       // waiting for lines: a new one must wake it
    std::atomic<QueuedLine*> queued_{nullptr};  // newest first; closedQueue() once ended
    std::atomic<std::size_t> queuedCount_{0};
    // Lines the writer has taken, kept for the logging threads to fill again (one takes them
    // all at once): a line then costs no allocation of its own in either thread.
    std::atomic<QueuedLine*> spare_{nullptr};
    sem_t idleWake_;  // posted once to wake the idle writer
    std::condition_variable writerWake_;
    std::condition_variable flushedWake_;  // writers waiting for room in the queue
};

// A warning or an error (the word, in any case, anywhere in the line): a log with a
// writer flushes it at once.
bool isUrgentLogLine(const std::string& line);

// Writes every queued line of the logs that have a writer, on the calling thread, and
// flushes them: for a process about to end without unwinding (_Exit after a fatal fault).
void drainQueuedLogLines();

// The text with every control byte (below 0x20 except the tab, and 0x7F) written as
// \xNN; every line the log takes goes through it.
std::string printableLogText(const std::string& text);

// Null-safe one-line log operation used by every class that holds a log handle.
inline void logLine(SynchLog* log, std::string line) {
    if (log != nullptr) log->AddLine(std::move(line));
}
inline void logLines(SynchLog* log, const std::vector<std::string>& lines) {
    if (log != nullptr) log->AddLines(lines);
}

// A view that keeps its lines in memory (tests, and the headless front end's list). It
// may be read on another thread than the one that writes it (a test reading what a
// server thread logged): every access takes its own lock, and lines() is a copy.
class MemoryLogView : public LogView {
  public:
    void appendLine(const std::string& line) override {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(line);
    }
    int lineCount() const override {
        std::lock_guard<std::mutex> guard(lock_);
        return static_cast<int>(lines_.size());
    }
    void deleteFirstLine() override {
        std::lock_guard<std::mutex> guard(lock_);
        if (!lines_.empty()) lines_.pop_front();
    }
    std::deque<std::string> lines() const {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.clear();
    }

  private:
    mutable std::mutex lock_;
    std::deque<std::string> lines_;
};
