#include "synchlog.h"

#include <strings.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "logfile.h"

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

SynchLog::SynchLog(LogView& view, OwnerThreadGate* gate) : view_(view), gate_(gate) {
    ::sem_init(&idleWake_, 0, 0);
}

void SynchLog::setBatching(std::function<void()> requestFlush) {
    std::lock_guard<std::mutex> guard(queueLock_);
    requestFlush_ = std::move(requestFlush);
}

namespace {

bool isControl(unsigned char c) {
    // A tab can neither start a line nor drive a terminal; the message dumps use it.
    return (c < 0x20 && c != '\t') || c == 0x7F;
}

// Appends the text with every control byte written as \xNN to `out`.
void appendPrintable(const std::string& text, std::string& out) {
    static const char kHex[] = "0123456789ABCDEF";
    out.reserve(out.size() + text.size());
    for (unsigned char c : text) {
        if (isControl(c)) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
}

// The line made printable where it stands; true when it holds "error" or "warning" in any
// case. One pass over the bytes: a letter that ends or nearly ends one of the words is
// looked at more closely (c | 0x20 lowers a letter and only a letter becomes it). Sixteen
// bytes at a time where the processor has SSE2 (every x86-64 one): most blocks hold no
// control byte, and only their "o" and "g" letters are looked at.
bool makePrintable(std::string& line) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(line.data());
    const std::size_t n = line.size();
    auto is = [p](std::size_t at, char lower) {
        return (p[at] | 0x20u) == static_cast<unsigned char>(lower);
    };
    // Whether one of the words is around the letter at i ("o" of "error", "g" of "warning").
    auto wordAt = [&](std::size_t i) {
        const unsigned char lower = p[i] | 0x20u;
        if (lower == 'o')
            return i >= 3 && i + 1 < n && is(i + 1, 'r') && is(i - 1, 'r') && is(i - 2, 'r') &&
                   is(i - 3, 'e');
        return lower == 'g' && i >= 6 && is(i - 1, 'n') && is(i - 2, 'i') && is(i - 3, 'n') &&
               is(i - 4, 'r') && is(i - 5, 'a') && is(i - 6, 'w');
    };
    bool plain = true;
    bool urgent = false;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i lowest = _mm_set1_epi8(0x1F);
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i del = _mm_set1_epi8(0x7F);
    const __m128i lowerBit = _mm_set1_epi8(0x20);
    const __m128i o = _mm_set1_epi8('o');
    const __m128i g = _mm_set1_epi8('g');
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // Below 0x20 (unsigned: min(x, 0x1F) == x) but not a tab, or DEL.
        const __m128i control = _mm_or_si128(
            _mm_andnot_si128(_mm_cmpeq_epi8(x, tab), _mm_cmpeq_epi8(_mm_min_epu8(x, lowest), x)),
            _mm_cmpeq_epi8(x, del));
        plain &= _mm_movemask_epi8(control) == 0;
        const __m128i lower = _mm_or_si128(x, lowerBit);
        unsigned letters = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(lower, o), _mm_cmpeq_epi8(lower, g))));
        while (letters != 0 && !urgent) {
            urgent = wordAt(i + static_cast<std::size_t>(__builtin_ctz(letters)));
            letters &= letters - 1;
        }
    }
#endif
    for (; i < n; ++i) {
        plain &= !isControl(p[i]);
        urgent = urgent || wordAt(i);
    }
    if (!plain) {
        std::string out;
        appendPrintable(line, out);
        line.swap(out);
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
    std::string copy = line;
    return makePrintable(copy);
}

void drainQueuedLogLines() {
    std::lock_guard<std::mutex> guard(writerRegistryLock());
    for (SynchLog* log : writerRegistry()) log->DrainQueue();
}

void SynchLog::StartWriter() {
    if (gate_ != nullptr) return;  // the window's log batches for its owner instead
    {
        std::lock_guard<std::mutex> queued(queueLock_);
        if (writing_ || writer_.joinable()) return;
        stopWriter_ = false;
        queued_.store(nullptr);  // open again after a stop
        queuedCount_.store(0);
        writing_ = true;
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
    if (writerIdle_.exchange(false)) ::sem_post(&idleWake_);
    writer_.join();
    std::lock_guard<std::mutex> guard(writerRegistryLock());
    auto& logs = writerRegistry();
    logs.erase(std::remove(logs.begin(), logs.end(), this), logs.end());
}

SynchLog::~SynchLog() {
    StopWriter();
    const QueuedLine* left = queued_.load();
    if (left != nullptr && left != closedQueue()) DrainQueue();  // not expected
    freeQueuedLines(spare_.exchange(nullptr));
    ::sem_destroy(&idleWake_);
}

// The head of a queue that takes no more lines (its writer has ended).
SynchLog::QueuedLine* SynchLog::closedQueue() {
    static QueuedLine closed{nullptr, std::string()};
    return &closed;
}

// Takes every queued line, oldest first, onto the end of `batch`; returns how many. Wakes
// the threads waiting for room when the queue was full. With close, the queue takes no
// lines after these.
std::size_t SynchLog::takeQueued(std::vector<std::string>& batch, bool close) {
    QueuedLine* newest = nullptr;
    if (close) {
        newest = queued_.exchange(closedQueue());
    } else {
        newest = queued_.load();
        do {
            if (newest == nullptr || newest == closedQueue()) return 0;  // a closed one stays so
        } while (!queued_.compare_exchange_weak(newest, nullptr));
    }
    if (newest == nullptr || newest == closedQueue()) return 0;
    // Reverse the list: the oldest line first.
    QueuedLine* oldest = nullptr;
    std::size_t count = 0;
    while (newest != nullptr) {
        QueuedLine* next = newest->next;
        newest->next = oldest;
        oldest = newest;
        newest = next;
        ++count;
    }
    batch.reserve(batch.size() + count);
    // Up to kSpareLines of them are kept for reuse when the spare list is empty (only the
    // taker, under lock_, adds to it: it never holds more); the others are freed.
    const bool keep = spare_.load() == nullptr;
    QueuedLine* kept = nullptr;
    QueuedLine* keptLast = nullptr;
    std::size_t keptCount = 0;
    while (oldest != nullptr) {
        QueuedLine* next = oldest->next;
        batch.push_back(std::move(oldest->text));
        if (keep && keptCount < kSpareLines) {
            oldest->text.clear();
            oldest->next = kept;
            if (kept == nullptr) keptLast = oldest;
            kept = oldest;
            ++keptCount;
        } else {
            delete oldest;
        }
        oldest = next;
    }
    if (kept != nullptr) {
        QueuedLine* head = spare_.load(std::memory_order_relaxed);
        do {
            keptLast->next = head;
        } while (!spare_.compare_exchange_weak(head, kept));
    }
    if (queuedCount_.fetch_sub(count) >= kWriterQueueLimit) {
        // A thread that found the queue full waits under the lock for room.
        std::lock_guard<std::mutex> queued(queueLock_);
        flushedWake_.notify_all();
    }
    return count;
}

void SynchLog::writerLoop() {
    std::vector<std::string> batch;
    auto lastFlush = std::chrono::steady_clock::now();
    for (;;) {
        std::unique_lock<std::mutex> guard(lock_);  // before the queue: drains keep the order
        if (takeQueued(batch) == 0) {
            if (stopWriter_) {
                {
                    std::lock_guard<std::mutex> queued(queueLock_);
                    writing_ = false;
                    flushedWake_.notify_all();
                }
                // Closed: a line pushed from now on is refused, and its thread adds it
                // straight in, which waits for lock_ (held here) and so follows these.
                takeQueued(batch, true);
                for (std::string& line : batch) makePrintable(line);
                addEveryLineLocked(batch);
                view_.flush();
                return;
            }
            guard.unlock();
            // Idle until the first line (or the stop) posts the semaphore: the wake-up
            // costs the poster one call and this thread one, and no lock is handed over.
            writerIdle_.store(true);
            if (queued_.load() != nullptr || stopWriter_.load()) {
                // A line (or the stop) came meanwhile; when its thread saw the writer idle
                // it posts the semaphore, which is taken here so that it wakes nobody later.
                if (!writerIdle_.exchange(false)) {
                    while (::sem_wait(&idleWake_) != 0 && errno == EINTR) {
                    }
                }
                continue;
            }
            const auto idleSince = std::chrono::steady_clock::now();
            while (::sem_wait(&idleWake_) != 0 && errno == EINTR) {
            }
            // Woken moments after the last write, by a line of a flood: the lines that
            // follow it within kWriterLinger go out with it, in one write, rather than one
            // wake-up, write and flush per line. A line that came alone is written at once.
            const bool flood = std::chrono::steady_clock::now() - idleSince < kWriterQuiet;
            if (flood) {
                std::unique_lock<std::mutex> queued(queueLock_);
                writerWake_.wait_for(queued, kWriterLinger, [&] {
                    return queuedCount_.load() >= kWriterBatch || stopWriter_;
                });
            }
            continue;
        }
        bool urgent = false;
        for (std::string& line : batch) urgent = makePrintable(line) || urgent;
        addEveryLineLocked(batch);
        batch.clear();
        const bool empty = queued_.load() == nullptr;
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
    takeQueued(batch);
    for (std::string& line : batch) makePrintable(line);
    addEveryLineLocked(batch);
    view_.flush();
}

// The spare lines this thread took from a log's spare list, used for its next lines (of
// any log); freed when the thread ends.
struct SynchLog::SpareLines {
    QueuedLine* head = nullptr;
    ~SpareLines() { SynchLog::freeQueuedLines(head); }
};

SynchLog::QueuedLine* SynchLog::newQueuedLine(QueuedLine* next, std::string&& text) {
    static thread_local SpareLines spare;
    if (spare.head == nullptr) spare.head = spare_.exchange(nullptr, std::memory_order_acquire);
    QueuedLine* line = spare.head;
    if (line == nullptr) return new QueuedLine{next, std::move(text)};
    spare.head = line->next;
    line->next = next;
    line->text = std::move(text);
    return line;
}

void SynchLog::freeQueuedLines(QueuedLine* newest) {
    while (newest != nullptr) {
        QueuedLine* next = newest->next;
        delete newest;
        newest = next;
    }
}

// Pushes the lines newest .. oldest (linked newest first) onto the writer's queue; false
// when there is no writer (the lines are then for the caller to add, and left as they were).
bool SynchLog::pushQueued(QueuedLine* newest, QueuedLine* oldest, std::size_t count) {
    if (!writing_.load(std::memory_order_relaxed)) return false;
    if (queuedCount_.load(std::memory_order_relaxed) >= kWriterQueueLimit) {
        std::unique_lock<std::mutex> queued(queueLock_);
        flushedWake_.wait(queued,
                          [&] { return queuedCount_.load() < kWriterQueueLimit || !writing_; });
        if (!writing_) return false;
    }
    const std::size_t before = queuedCount_.fetch_add(count);
    QueuedLine* head = queued_.load(std::memory_order_relaxed);
    do {
        if (head == closedQueue()) {  // the writer has ended
            queuedCount_.fetch_sub(count);
            return false;
        }
        oldest->next = head;
    } while (!queued_.compare_exchange_weak(head, newest));
    if (writerIdle_.load() && writerIdle_.exchange(false)) {
        ::sem_post(&idleWake_);
    } else if (before < kWriterBatch && before + count >= kWriterBatch) {
        writerWake_.notify_one();  // a lingering writer has enough to write
    }
    return true;
}

bool SynchLog::queueLine(std::string& line) {
    if (!writing_.load(std::memory_order_relaxed)) return false;
    QueuedLine* node = newQueuedLine(nullptr, std::move(line));
    if (pushQueued(node, node, 1)) return true;
    line = std::move(node->text);
    freeQueuedLines(node);
    return false;
}

// Returns false when there is no writer (the lines are then for the caller to add).
bool SynchLog::queueLines(const std::string* lines, std::size_t count) {
    if (count == 0) return writing_.load();
    if (!writing_.load(std::memory_order_relaxed)) return false;
    // Linked newest first, so that the block goes onto the queue in one step.
    QueuedLine* newest = nullptr;
    QueuedLine* oldest = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        newest = newQueuedLine(newest, std::string(lines[i]));
        if (oldest == nullptr) oldest = newest;
    }
    if (pushQueued(newest, oldest, count)) return true;
    freeQueuedLines(newest);
    return false;
}

void SynchLog::AddLine(std::string text) {
    // Peers put their own text into many lines (AE titles, UIDs, values); none of it may
    // start another line or reach a terminal as a control sequence.
    if (gate_ == nullptr) {
        if (queueLine(text)) return;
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
    writeFileLocked(lines);
    addBatchLocked(lines);
    return count;
}

void SynchLog::DropQueued() {
    std::lock_guard<std::mutex> queued(queueLock_);
    // flushRequested_ stays as it is: a flush already asked for clears it, even on an empty queue.
    queue_.clear();
}

void SynchLog::setFile(std::unique_ptr<LogFile> file) {
    std::lock_guard<std::mutex> guard(lock_);
    file_ = std::move(file);
}

void SynchLog::writeFileLocked(const std::vector<std::string>& lines) {
    if (!file_) return;
    file_->write(lines);
    const std::string failure = file_->takeFailure();
    if (failure.empty()) return;
    // Said once in the view; the file is given up rather than failing on every line.
    file_.reset();
    view_.appendLine(
        printableLogText("Warning: " + failure + "; the log is no longer copied there"));
}

void SynchLog::addEveryLineLocked(std::vector<std::string>& lines) {
    writeFileLocked(lines);
    if (!view_.wantsEveryLine()) {
        addBatchLocked(lines);
        return;
    }
    // Each line reaches the view, as if added one by one, trims included.
    for (const std::string& line : lines) {
        view_.appendLine(line);
        if (view_.lineCount() > kMaxLines) view_.deleteFirstLines(kTrimLines);
    }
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
    if (file_) writeFileLocked({line});
    view_.appendLine(line);
    if (view_.lineCount() > kMaxLines) {
        for (int i = 0; i < kTrimLines; ++i) view_.deleteFirstLine();
    }
    view_.flush();
}
