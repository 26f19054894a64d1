// The index kept in a PostgreSQL database that several receivers share (IndexDatabase):
// the same rows as the local SQLite index, each with the name of the instance that filed
// it, so that a query at any instance answers from the objects every instance received.
// Each instance writes, rebuilds and reconciles only its own rows. While the database
// cannot be reached, the rows of filed objects wait in a file on local disk and are
// written once it can be again; queries fail meanwhile. Every value reaches SQL as a
// parameter of a prepared or parameterised statement.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "StudyIndex.h"

struct pg_conn;
class PendingRows;

class SharedIndex {
  public:
    explicit SharedIndex(IndexLocation location);
    ~SharedIndex();
    SharedIndex(const SharedIndex&) = delete;
    SharedIndex& operator=(const SharedIndex&) = delete;

    // Reads the password file and connects (creating or migrating the tables). False only
    // for settings that can never work (a password in IndexDatabase, an unreadable password
    // file, a malformed address); a database that cannot be reached now is tried again at
    // each use.
    bool open(std::string* error);

    bool needsRebuild();
    void markForRebuild();
    bool add(const IndexRow& row, IndexRow* other, std::string* error);
    bool begin(std::string* error);
    bool commit(std::string* error);
    void rollback();
    bool rebuild(const std::vector<std::string>& roots, const StudyIndex::RowReader& read,
                 const std::function<void(size_t)>& progress, std::vector<std::string>* unreadable,
                 size_t* added, std::string* error);
    bool reconcile(const std::vector<std::string>& roots, const StudyIndex::RowReader& read,
                   const std::function<void(size_t)>& progress,
                   std::vector<std::string>* unreadable, StudyIndex::Reconciled* result,
                   std::string* error);
    bool find(int level, const std::vector<IndexKey>& keys,
              std::vector<std::vector<std::string>>* matches, std::string* error);
    bool select(int level, const std::vector<IndexKey>& keys,
                std::vector<StudyIndex::StoredObject>* objects, std::string* error);
    // The study list's columns, as StudyIndex::studies reads them from SQLite.
    bool studyRows(std::vector<std::vector<std::string>>* rows, std::string* error);
    bool patientIDsUnder(const std::string& root, std::vector<std::string>* out,
                         std::string* error);
    bool studyImages(const std::string& studyUID, std::vector<StudyIndex::StudyImage>* out,
                     std::string* error);
    size_t rowCount();
    int64_t changeStamp();

    // Rows waiting on local disk for the database (of every connection of this process).
    bool hasPendingRows() const;
    // Writes the waiting rows when the database can be reached again.
    void writePendingRows();
    // Flushes the file of waiting rows to stable storage (a clean stop).
    bool syncPendingRows(std::string* error);

    const std::string& instanceName() const { return location_.instanceName; }

  private:
    bool connect(std::string* error);
    bool setUpSchema(std::string* error);
    bool prepare(std::string* error);
    // Runs one statement; rows (may be null) receive its result. False with the reason.
    bool run(const std::string& sql, const std::vector<std::string>& params,
             std::vector<std::vector<std::string>>* rows, std::string* error);
    bool runPrepared(const char* name, const std::vector<std::string>& params,
                     std::vector<std::vector<std::string>>* rows, std::string* error);
    // A statement that only reads, asked again once on a new connection when the old one
    // turns out to be gone.
    bool read(const std::string& sql, const std::vector<std::string>& params,
              std::vector<std::vector<std::string>>* rows, std::string* error);
    // After a failure: whether the connection itself is gone (the reason then says so).
    bool lost(std::string* error);
    bool insert(const IndexRow& row, std::string* error);
    bool drainPending(std::string* error);

    IndexLocation location_;
    std::string password_;
    pg_conn* conn_ = nullptr;
    bool inTransaction_ = false;
    std::chrono::steady_clock::time_point lastAttempt_{};
    std::string lastError_;
    PendingRows* pending_ = nullptr;
    // One statement at a time on the connection, whichever thread asks.
    mutable std::recursive_mutex lock_;
};

// The rows a row holds in the shared database: the text values decoded into UTF-8 (the
// database's text), Specific Character Set then ISO_IR 192 where any value was not plain
// ASCII. Public for the tests.
IndexRow sharedRowOf(const IndexRow& row);
// The rows of a pending file, as written one per line; a torn last line is left out (false),
// used the length of the text the decoded rows take.
std::string encodePendingRow(const IndexRow& row);
bool decodePendingRows(const std::string& text, std::vector<IndexRow>* rows,
                       size_t* used = nullptr);
