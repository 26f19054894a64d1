// Index keeping: what the receiver does with the index of its filed objects (StudyIndex=TRUE
// or QueryRetrieve=Stored). It opens the index (setting a damaged one aside), decides at the
// start whether it is ready, to be rebuilt or to be reconciled with the image trees, writes
// one row for every filed object through its writer, and leaves the clean-stop mark at the
// end. The listener's keeper alone does the start and the stop; a slot's keeper only writes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ServerLinks.h"

class DcmDumpList;
class IndexWriter;
class QueryRetrieveSource;
class SettingsList;
class StudyIndex;
struct IndexRow;
struct ToolkitContext;

class IndexKeeper {
  public:
    // baseDir and imageRoot as the server has them; listener: the listener's keeper (the
    // one that looks at the whole index, rebuilds it and marks its clean stop). kit reads
    // object files when the index is rebuilt or reconciled.
    IndexKeeper(SettingsList& settings, const std::string& baseDir, const std::string& imageRoot,
                bool listener, const ServerLinks& links, ToolkitContext& kit);
    ~IndexKeeper();
    IndexKeeper(const IndexKeeper&) = delete;
    IndexKeeper& operator=(const IndexKeeper&) = delete;

    // Opens the index when it is wanted. With QueryRetrieve=Stored, returns where C-FIND
    // and C-MOVE find their answers (the index, or answers that say it cannot be used);
    // null otherwise.
    std::unique_ptr<QueryRetrieveSource> open();
    // The index, or null when there is none (not wanted, or it could not be opened).
    StudyIndex* index() const { return index_.get(); }
    // Once, before the first association: rebuilds or reconciles it as the start decided.
    void rebuildIfNeeded();
    // Reads the image trees into the index anew; false when there is no index or it could
    // not be written.
    bool rebuild();
    // Returns once every row submitted so far is written.
    void flush();
    // Writes what is still queued and ends the writer.
    void endWriter();
    // At the stop of the listener's server, once every writer has ended: the clean-stop
    // mark, when every filed object has its row.
    void close();

    // The row of an object from its whole values (DCM_ElementValues).
    static IndexRow rowFromValues(const DcmDumpList& values);
    // Queues the row of a filed object lying at storedPath, received in transferSyntax from
    // callingAETitle (nothing when there is no index).
    void record(IndexRow row, const std::string& storedPath, const std::string& transferSyntax,
                const std::string& callingAETitle);

  private:
    // What the start does with the index: nothing after a clean stop, a full rebuild when
    // it is new or marked, otherwise (the last run was killed or lost rows) a
    // reconciliation.
    enum class Start { Ready, Rebuild, Reconcile };
    void reserveIndexedIdentifiers();
    bool reconcile();
    // The trees whose object files the index holds.
    std::vector<std::string> indexedRoots() const;
    bool readRow(const std::string& path, IndexRow* row);
    void log(const std::string& line) const;

    SettingsList& settings_;
    const std::string baseDir_;
    const std::string imageRoot_;
    const bool listener_;
    ServerLinks links_;
    ToolkitContext& kit_;
    std::unique_ptr<StudyIndex> index_;
    std::string markPath_;  // what the clean-stop mark's name is made from (the listener's)
    // Writes the rows of filed objects (its own connection to the same database).
    std::unique_ptr<IndexWriter> writer_;
    bool checked_ = false;  // rebuilt (when needed) once, before the first association
    Start start_ = Start::Ready;
    bool owned_ = false;      // the listener's keeper: it took the clean-stop mark
    bool complete_ = false;   // the start's rebuild or reconciliation succeeded
    bool markFound_ = false;  // the clean-stop mark was there when it was taken
};
