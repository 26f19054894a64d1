#include "IndexWriter.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <vector>

namespace {

// Every writer alive, for flushAll().
std::mutex& writersLock() {
    static std::mutex lock;
    return lock;
}
std::set<IndexWriter*>& writers() {
    static std::set<IndexWriter*> all;
    return all;
}

std::atomic<std::uint64_t> failedRows{0};

// An object whose SOP Instance UID the index holds under another patient or study.
std::string arrivedAgain(const IndexRow& row, const IndexRow& other) {
    return "(SimpleStorage::storeRequest): Object " + row.sopInstanceUID +
           " arrived again under patient " + row.patientID + ", study " + row.studyUID +
           "; it is also stored under patient " + other.patientID + ", study " + other.studyUID +
           " as " + other.path + " (both are kept)";
}

}  // namespace

IndexWriter::IndexWriter(std::unique_ptr<StudyIndex> index, LogLine log, std::size_t capacity)
    : index_(std::move(index)),
      log_(std::move(log)),
      capacity_(std::max<std::size_t>(capacity, 1)) {
    thread_ = std::thread([this] { run(); });
    std::lock_guard<std::mutex> guard(writersLock());
    writers().insert(this);
}

IndexWriter::~IndexWriter() {
    {
        std::lock_guard<std::mutex> guard(writersLock());
        writers().erase(this);
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void IndexWriter::submit(IndexRow row) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return queue_.size() < capacity_; });
    queue_.push_back(std::move(row));
    ++queued_;
    // While the writer gathers rows it is left asleep until the queue is half full.
    if (idle_ || queue_.size() >= capacity_ / 2) changed_.notify_all();
}

void IndexWriter::flush() {
    std::unique_lock<std::mutex> guard(lock_);
    const std::uint64_t target = queued_;
    ++flushing_;
    changed_.notify_all();  // a writer gathering rows writes them now
    changed_.wait(guard, [this, target] { return written_ >= target; });
    --flushing_;
}

void IndexWriter::flushAll() {
    // The registry's lock is held throughout, so that no writer ends meanwhile; a writer
    // never takes it from its own thread.
    std::lock_guard<std::mutex> guard(writersLock());
    for (IndexWriter* writer : writers()) writer->flush();
}

std::uint64_t IndexWriter::failures() { return failedRows.load(); }

void IndexWriter::run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        idle_ = true;
        const auto woken = [this] { return !queue_.empty() || ending_; };
        while (!woken()) {
            // Rows that wait on local disk for the database are tried again now and then;
            // without any the writer sleeps until it is needed.
            if (!index_->hasPendingRows()) {
                changed_.wait(guard, woken);
                break;
            }
            if (!changed_.wait_for(guard, kRetryPending, woken)) {
                guard.unlock();
                index_->writePendingRows();
                guard.lock();
            }
        }
        idle_ = false;
        if (queue_.empty()) return;  // ending, and nothing left to write
        // The rows of the objects that follow within a moment join this one's transaction;
        // a flush or a stop does not wait for that moment.
        changed_.wait_for(guard, kGathering, [this] {
            return ending_ || flushing_ > 0 || queue_.size() >= capacity_ / 2;
        });
        std::deque<IndexRow> rows;
        rows.swap(queue_);
        changed_.notify_all();  // room in the queue
        guard.unlock();
        const std::size_t count = rows.size();
        write(rows);
        guard.lock();
        written_ += count;
        changed_.notify_all();
    }
}

void IndexWriter::write(std::deque<IndexRow>& rows) {
    if (rows.size() > 1 && index_->begin(nullptr)) {
        std::vector<IndexRow> others(rows.size());
        bool added = true;
        for (std::size_t i = 0; added && i < rows.size(); ++i)
            added = index_->add(rows[i], &others[i], nullptr);
        if (added && index_->commit(nullptr)) {
            for (std::size_t i = 0; i < rows.size(); ++i)
                if (!others[i].path.empty()) log_(arrivedAgain(rows[i], others[i]));
            return;
        }
        // Whatever failed, none of the group is kept: each row is written on its own, so
        // that each failure is reported for its object as it would be alone.
        index_->rollback();
    }
    for (const IndexRow& row : rows) writeOne(row);
}

void IndexWriter::writeOne(const IndexRow& row) {
    IndexRow other;
    std::string error;
    if (!index_->add(row, &other, &error)) {
        // The object stays stored; the next start reads the trees again (and when not even
        // the mark can be written, the missing clean-stop mark has it bring the index up
        // to date).
        failedRows.fetch_add(1);
        index_->markForRebuild();
        log_("(SimpleStorage::storeRequest): The index could not record " + row.path + ": " +
             error + "; it is rebuilt at the next start");
        return;
    }
    if (!other.path.empty()) log_(arrivedAgain(row, other));
}
