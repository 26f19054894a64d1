/*
 * Carries log lines from any thread into one view and keeps that view short. A line is first made
 * printable. It is then added directly when there is no gate, handed to the owner thread through
 * the gate while the caller waits, or, with batching, queued until the owner flushes. One mutex
 * guards the gate's job queue, a second the batch queue and its request flag, and a third the
 * changes made to the view.
 */
#include "synchlog.h"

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
    // The owner must not queue its own work: it would wait for a job that only it can serve.
    if (closed_ || owner_ == std::this_thread::get_id()) {
        guard.unlock();
        work();
        return;
    }
    // The job lives on this stack frame and the queue holds only its address, so this call may not
    // return while the queue still points to it.
    Job job{&work, false};
    queue_.push_back(&job);
    std::function<void()> wakeUp = wakeUp_;
    ownerWake_.notify_all();
    guard.unlock();
    // Called on a copy and without the mutex, so the callback may itself enter the gate.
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
        // Work runs unlocked, so other threads can queue jobs meanwhile; the loop picks those up
        // too.
        guard.unlock();
        (*job->work)();
        guard.lock();
        // Set under the mutex: once it is released the waiting caller may return, and the job is
        // gone.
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
        // A queued job ends the wait early; otherwise done() is asked again after 100 ms.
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

std::string printableLogText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that bytes from 0x80 up are not taken for negative values below 0x20; they pass
    // unchanged. A line feed becomes \x0A.
    for (unsigned char c : text) {
        // A tab can neither start a line nor drive a terminal; the message dumps use it.
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            static const char kHex[] = "0123456789ABCDEF";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void SynchLog::AddLine(const std::string& text) {
    // Peers put their own text into many lines (AE titles, UIDs, values); none of it may
    // start another line or reach a terminal as a control sequence.
    const std::string line = printableLogText(text);
    if (gate_ == nullptr) {
        addLocked(line);
        return;
    }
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
    // The line that opened this batch has already asked for a flush, which will take this one as
    // well.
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
    std::vector<std::string> lines;
    lines.reserve(texts.size());
    for (const std::string& text : texts) lines.push_back(printableLogText(text));
    std::lock_guard<std::mutex> guard(lock_);
    addBatchLocked(lines);
}

size_t SynchLog::Flush() {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> queued(queueLock_);
        lines.swap(queue_);
        // Cleared together with the swap, so the next queued line asks for a new flush.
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
    // flushRequested_ stays as it is: a flush already asked for clears it, even on an empty queue.
    queue_.clear();
}

void SynchLog::addBatchLocked(std::vector<std::string>& lines) {
    // Adding the lines one at a time would trim 500 lines each time the view passed
    // 1000; find how many such trims happen and which lines are left afterwards.
    const long before = view_.lineCount();
    long count = before;
    for (size_t i = 0; i < lines.size(); ++i) {
        // With 990 lines in view and 20 new ones, the eleventh makes 1001, cut to 501, and the
        // count ends at 510; 500 old lines go.
        if (++count > kMaxLines) count -= kTrimLines;
    }
    const long total = before + static_cast<long>(lines.size());
    const long dropped = total - count;  // oldest lines that go, old ones first
    if (dropped <= before) {
        view_.deleteFirstLines(static_cast<int>(dropped));
    } else {
        // The trims reach into the new lines: with 200 in view and 1400 new, 1000 go, the 200 old
        // and the first 800 new, which leaves 600.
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
}
