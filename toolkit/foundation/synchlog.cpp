#include "synchlog.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

OwnerThreadGate::OwnerThreadGate() : owner_(std::this_thread::get_id()) {}

void OwnerThreadGate::setOwnerToCurrentThread() {
    std::lock_guard<std::mutex> guard(mutex_);
    owner_ = std::this_thread::get_id();
}

bool OwnerThreadGate::onOwnerThread() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return owner_ == std::this_thread::get_id();
}

void OwnerThreadGate::setWakeUp(std::function<void()> wakeUp) {
    std::lock_guard<std::mutex> guard(mutex_);
    wakeUp_ = std::move(wakeUp);
}

void OwnerThreadGate::runOnOwner(const std::function<void()>& work) {
    std::unique_lock<std::mutex> guard(mutex_);
    if (closed_ || owner_ == std::this_thread::get_id()) {
        guard.unlock();
        work();
        return;
    }
    Job job{&work, false};
    queue_.push_back(&job);
    std::function<void()> wakeUp = wakeUp_;
    ownerWake_.notify_all();
    guard.unlock();
    if (wakeUp) wakeUp();
    guard.lock();
    workerWake_.wait(guard, [&] { return job.done || closed_; });
    if (!job.done) {
        // Closed while waiting: the owner no longer serves, so do it here.
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (*it == &job) {
                queue_.erase(it);
                break;
            }
        }
        guard.unlock();
        work();
    }
}

int OwnerThreadGate::serve() {
    int served = 0;
    std::unique_lock<std::mutex> guard(mutex_);
    while (!queue_.empty()) {
        Job* job = queue_.front();
        queue_.pop_front();
        guard.unlock();
        (*job->work)();
        guard.lock();
        job->done = true;
        ++served;
        workerWake_.notify_all();
    }
    return served;
}

void OwnerThreadGate::serveUntil(const std::function<bool()>& done) {
    for (;;) {
        serve();
        if (done()) return;
        std::unique_lock<std::mutex> guard(mutex_);
        ownerWake_.wait_for(guard, std::chrono::milliseconds(100), [&] { return !queue_.empty(); });
    }
}

void OwnerThreadGate::notify() {
    std::lock_guard<std::mutex> guard(mutex_);
    ownerWake_.notify_all();
}

void OwnerThreadGate::close() {
    serve();
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
    workerWake_.notify_all();
}

SynchLog::SynchLog(LogView& view, OwnerThreadGate* gate) : view_(view), gate_(gate) {}

void SynchLog::setBatching(std::function<void()> requestFlush) {
    std::lock_guard<std::mutex> guard(queueLock_);
    requestFlush_ = std::move(requestFlush);
}

namespace {

// Appends the text with every control byte written as \xNN to `out`; true when it holds
// "error" or "warning" in any case. One pass: the last letters seen, lowered, are kept in
// a word and compared with the two words.
bool appendPrintable(const std::string& text, std::string& out) {
    constexpr std::uint64_t kError = 0x6572726F72ull;        // "error"
    constexpr std::uint64_t kWarning = 0x7761726E696E67ull;  // "warning"
    static const char kHex[] = "0123456789ABCDEF";
    out.reserve(out.size() + text.size());
    std::uint64_t last = 0;
    bool urgent = false;
    for (unsigned char c : text) {
        last = last << 8 | (c | 0x20u);  // only letters are compared: exact for them
        urgent = urgent || (last & 0xFFFFFFFFFFull) == kError ||
                 (last & 0xFFFFFFFFFFFFFFull) == kWarning;
        // A tab can neither start a line nor drive a terminal; the message dumps use it.
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return urgent;
}

// The logs with a writer, drained when the process ends without unwinding their owners.
std::mutex& writerRegistryLock() {
    static std::mutex lock;
    return lock;
}
std::vector<SynchLog*>& writerRegistry() {
    static std::vector<SynchLog*> logs;
    return logs;
}

}  // namespace

std::string printableLogText(const std::string& text) {
    std::string out;
    appendPrintable(text, out);
    return out;
}

bool isUrgentLogLine(const std::string& line) {
    std::string ignored;
    return appendPrintable(line, ignored);
}

void drainQueuedLogLines() {
    std::lock_guard<std::mutex> guard(writerRegistryLock());
    for (SynchLog* log : writerRegistry()) log->DrainQueue();
}

void SynchLog::StartWriter() {
    if (gate_ != nullptr) return;  // the window's log batches for its owner instead
    {
        std::lock_guard<std::mutex> queued(queueLock_);
        if (writing_) return;
        writing_ = true;
        stopWriter_ = false;
    }
    {
        std::lock_guard<std::mutex> guard(writerRegistryLock());
        writerRegistry().push_back(this);
    }
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(drainQueuedLogLines); });
    writer_ = std::thread([this] { writerLoop(); });
}

void SynchLog::StopWriter() {
    {
        std::lock_guard<std::mutex> queued(queueLock_);
        if (!writer_.joinable()) return;
        stopWriter_ = true;
        writerWake_.notify_one();
    }
    writer_.join();
    std::lock_guard<std::mutex> guard(writerRegistryLock());
    auto& logs = writerRegistry();
    logs.erase(std::remove(logs.begin(), logs.end(), this), logs.end());
}

SynchLog::~SynchLog() { StopWriter(); }

void SynchLog::writerLoop() {
    std::vector<std::string> batch;
    std::vector<std::string> lines;
    auto lastFlush = std::chrono::steady_clock::now();
    for (;;) {
        std::unique_lock<std::mutex> guard(lock_);  // before the queue: drains keep the order
        std::unique_lock<std::mutex> queued(queueLock_);
        if (pending_.empty()) {
            if (stopWriter_) {
                writing_ = false;  // under the queue's lock: later lines go straight in
                flushedWake_.notify_all();
                queued.unlock();
                view_.flush();
                return;
            }
            guard.unlock();
            writerIdle_ = true;
            writerWake_.wait(queued, [&] { return !pending_.empty() || stopWriter_; });
            writerIdle_ = false;
            continue;
        }
        batch.swap(pending_);
        queued.unlock();
        flushedWake_.notify_all();  // room in the queue
        bool urgent = false;
        lines.resize(batch.size());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            lines[i].clear();
            urgent = appendPrintable(batch[i], lines[i]) || urgent;
        }
        batch.clear();
        addEveryLineLocked(lines);
        queued.lock();
        const bool empty = pending_.empty();
        queued.unlock();
        const auto now = std::chrono::steady_clock::now();
        if (urgent || empty || now - lastFlush >= kWriterFlushAge) {
            view_.flush();
            lastFlush = now;
        }
    }
}

void SynchLog::DrainQueue() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> batch;
    {
        std::lock_guard<std::mutex> queued(queueLock_);
        batch.swap(pending_);
    }
    std::vector<std::string> lines(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) appendPrintable(batch[i], lines[i]);
    addEveryLineLocked(lines);
    view_.flush();
}

// Returns false when there is no writer (the lines are then for the caller to add).
bool SynchLog::queueLines(const std::string* lines, std::size_t count) {
    std::unique_lock<std::mutex> queued(queueLock_);
    if (!writing_) return false;
    if (pending_.size() >= kWriterQueueLimit)
        flushedWake_.wait(queued, [&] { return pending_.size() < kWriterQueueLimit || !writing_; });
    if (!writing_) return false;
    pending_.insert(pending_.end(), lines, lines + count);
    if (writerIdle_) writerWake_.notify_one();
    return true;
}

void SynchLog::AddLine(const std::string& text) {
    // Peers put their own text into many lines (AE titles, UIDs, values); none of it may
    // start another line or reach a terminal as a control sequence.
    if (gate_ == nullptr) {
        if (queueLines(&text, 1)) return;
        addLocked(printableLogText(text));
        return;
    }
    const std::string line = printableLogText(text);
    std::unique_lock<std::mutex> queued(queueLock_);
    if (!requestFlush_) {
        queued.unlock();
        gate_->runOnOwner([&] { addLocked(line); });
        return;
    }
    if (gate_->onOwnerThread()) {
        // Lines queued before this one go first.
        queued.unlock();
        Flush();
        addLocked(line);
        return;
    }
    queue_.push_back(line);
    if (flushRequested_) return;
    flushRequested_ = true;
    std::function<void()> request = requestFlush_;
    queued.unlock();
    request();
}

void SynchLog::AddLines(const std::vector<std::string>& texts) {
    if (gate_ != nullptr) {
        for (const std::string& text : texts) AddLine(text);
        return;
    }
    if (queueLines(texts.data(), texts.size())) return;
    std::vector<std::string> lines;
    lines.reserve(texts.size());
    for (const std::string& text : texts) lines.push_back(printableLogText(text));
    std::lock_guard<std::mutex> guard(lock_);
    addEveryLineLocked(lines);
    view_.flush();
}

size_t SynchLog::Flush() {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> queued(queueLock_);
        lines.swap(queue_);
        flushRequested_ = false;
    }
    if (lines.empty()) return 0;
    const size_t count = lines.size();
    std::lock_guard<std::mutex> guard(lock_);
    addBatchLocked(lines);
    return count;
}

void SynchLog::DropQueued() {
    std::lock_guard<std::mutex> queued(queueLock_);
    queue_.clear();
}

void SynchLog::addEveryLineLocked(std::vector<std::string>& lines) {
    if (!view_.wantsEveryLine()) {
        addBatchLocked(lines);
        return;
    }
    // Each line reaches the view, as if added one by one, trims included.
    std::size_t at = 0;
    while (at < lines.size()) {
        const long room = kMaxLines - view_.lineCount() + 1;  // the line that passes the limit
        const std::size_t n =
            std::min<std::size_t>(lines.size() - at, static_cast<std::size_t>(std::max(room, 1L)));
        std::vector<std::string> part(std::make_move_iterator(lines.begin() + at),
                                      std::make_move_iterator(lines.begin() + at + n));
        view_.appendLines(part);
        if (view_.lineCount() > kMaxLines) view_.deleteFirstLines(kTrimLines);
        at += n;
    }
}

void SynchLog::addBatchLocked(std::vector<std::string>& lines) {
    // Adding the lines one at a time would trim 500 lines each time the view passed
    // 1000; find how many such trims happen and which lines are left afterwards.
    const long before = view_.lineCount();
    long count = before;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (++count > kMaxLines) count -= kTrimLines;
    }
    const long total = before + static_cast<long>(lines.size());
    const long dropped = total - count;  // oldest lines that go, old ones first
    if (dropped <= before) {
        view_.deleteFirstLines(static_cast<int>(dropped));
    } else {
        view_.deleteFirstLines(static_cast<int>(before));
        lines.erase(lines.begin(), lines.begin() + (dropped - before));
    }
    view_.appendLines(lines);
}

void SynchLog::addLocked(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock_);
    view_.appendLine(line);
    if (view_.lineCount() > kMaxLines) {
        for (int i = 0; i < kTrimLines; ++i) view_.deleteFirstLine();
    }
    view_.flush();
}
