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

std::string printableLogText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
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

void SynchLog::AddLine(const std::string& line) {
    // Peers put their own text into many lines (AE titles, UIDs, values); none of it may
    // start another line or reach a terminal as a control sequence.
    const std::string printable = printableLogText(line);
    if (gate_ == nullptr) {
        addLocked(printable);
        return;
    }
    gate_->runOnOwner([&] { addLocked(printable); });
}

void SynchLog::addLocked(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock_);
    view_.appendLine(line);
    if (view_.lineCount() > kMaxLines) {
        for (int i = 0; i < kTrimLines; ++i) view_.deleteFirstLine();
    }
}
