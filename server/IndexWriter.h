// Writes the index rows of filed objects on a thread of its own, so that neither the
// answer to the sender nor the reception of the next object waits for the database. The
// rows that arrive within kGathering of each other's first go into one transaction: the
// pages of the table and its indexes that the objects of a series share are then written
// once for all of them (a transaction of one row costs about twice the CPU of a row in a
// group). Queries, the end of an association and a stop do not wait for kGathering. The
// queue is bounded: when it is full, the receiver waits for room.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "StudyIndex.h"

class IndexWriter {
  public:
    static constexpr std::size_t kCapacity = 256;
    // How long the writer waits for more rows after the first of a transaction.
    static constexpr std::chrono::milliseconds kGathering{20};
    // How often rows waiting for an unreachable shared database are tried again.
    static constexpr std::chrono::milliseconds kRetryPending{1000};
    using LogLine = std::function<void(const std::string& line)>;

    // index is the writer's own connection to the database, open already; log receives
    // the lines of failed rows and of objects stored again (from the writer's thread).
    IndexWriter(std::unique_ptr<StudyIndex> index, LogLine log, std::size_t capacity = kCapacity);
    // Writes what is still queued, then ends the thread.
    ~IndexWriter();
    IndexWriter(const IndexWriter&) = delete;
    IndexWriter& operator=(const IndexWriter&) = delete;

    // Queues the row of one filed object.
    void submit(IndexRow row);
    // Returns once every row queued so far is written (or reported as failed).
    void flush();
    // flush() of every writer of this process: a query answered after it finds every
    // object that was answered before it, whichever association stored it.
    static void flushAll();
    // Rows that could not be written, by every writer of this process so far: while there
    // are any, the index is not marked complete at the stop.
    static std::uint64_t failures();

  private:
    void run();
    // One group of rows: one transaction when there are several, each row on its own
    // again when the group fails.
    void write(std::deque<IndexRow>& rows);
    void writeOne(const IndexRow& row);

    std::unique_ptr<StudyIndex> index_;
    LogLine log_;
    const std::size_t capacity_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<IndexRow> queue_;
    std::uint64_t queued_ = 0;   // rows submitted so far
    std::uint64_t written_ = 0;  // rows written or reported so far
    int flushing_ = 0;           // callers of flush() waiting
    bool idle_ = false;          // the writer waits for a first row
    bool ending_ = false;
    std::thread thread_;
};
