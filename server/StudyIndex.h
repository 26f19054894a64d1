// The index of every filed object: one row per file in an SQLite database (WAL mode) with
// the patient, study, series and instance attributes a query needs, answering C-FIND
// matches and C-MOVE selections with the matching rules of DICOM queries, and listing the
// stored studies. Every value from a peer reaches SQL as a bound parameter only. Opened on
// a location that names a PostgreSQL database (IndexDatabase), the same calls go to that
// database instead (SharedIndex), which several receivers share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
class SettingsList;
class SharedIndex;

// Where the index is kept.
struct IndexLocation {
    std::string path;      // the SQLite file, or (shared) the name the clean-stop mark is made from
    std::string database;  // IndexDatabase (postgresql://user@host:port/dbname), or ""
    std::string shownDatabase;  // the same as logs show it: any password left out
    std::string passwordFile;   // IndexDatabasePasswordFile, or "" (PGPASSFILE, ~/.pgpass)
    std::string instanceName;   // InstanceName: the rows this receiver files
    std::string pendingPath;    // the rows that wait for an unreachable database
    bool shared() const { return !database.empty(); }
};

// What the index holds of one filed object.
struct IndexRow {
    std::string patientID, patientName, birthDate, sex;
    std::string studyUID, studyDate, studyTime, accession, studyDescription, referringPhysician;
    std::string seriesUID, modality, seriesNumber, seriesDescription;
    std::string sopClassUID, sopInstanceUID, instanceNumber;
    std::string path;
    int64_t size = 0;
    std::string receivedAt;  // "YYYY-MM-DD HH:MM:SS", local time
    std::string callingAETitle, transferSyntax, characterSet;
    std::string studyID;
};

// A query key as it came in the identifier: the tag, its VR as two letters, and the value
// (trailing spaces removed).
struct IndexKey {
    uint32_t tag;
    std::string vr;
    std::string value;
};

// How a C-FIND is run against the index.
struct IndexFindOptions {
    // Person names compared without regard to letter case and accents (fuzzy semantic
    // matching, when negotiated).
    bool fuzzy = false;
    // Text values (PN, LO, SH, ST, LT keys) returned decoded into UTF-8 from each row's
    // character set (the local index; a shared one holds them decoded already).
    bool decodedText = false;
    // When given: for each match, whether its rows were written in more than one character
    // set (then its raw text values cannot be named by one set).
    std::vector<bool>* mixedCharacterSets = nullptr;
};

// One study of the list.
struct StudySummary {
    std::string patientName, patientID, studyDate, modalities, characterSet, lastReceived, studyUID,
        directory;
    int series = 0;
    int images = 0;
};

class StudyIndex {
  public:
    StudyIndex();
    ~StudyIndex();
    StudyIndex(const StudyIndex&) = delete;
    StudyIndex& operator=(const StudyIndex&) = delete;

    // BaseDir/Receiver/index.sqlite
    static std::string pathFor(const std::string& baseDir);
    // BaseDir/Receiver/index-shared: beside it the clean-stop mark of this instance's rows
    // in a shared index (a mark of its own, so that switching between the two never takes
    // one index's mark for the other's).
    static std::string sharedPathFor(const std::string& baseDir);
    // The index the settings name for the (canonical) BaseDir: the SQLite file, or the
    // database of IndexDatabase with this receiver's InstanceName (by default the host
    // name and the AE title, "host-AETITLE").
    static IndexLocation locationFor(const SettingsList& settings, const std::string& baseDir);
    // A database address as a log line may show it: without the password a URI's user part
    // or a password= parameter carries.
    static std::string withoutPassword(const std::string& database);
    // Opens the index of the location: the SQLite file as open(path) does, or the shared
    // database (reached now or, when it is down, at a later use).
    bool open(const IndexLocation& location, std::string* error);

    // Opens (creating when missing) the database and its tables. False with the reason;
    // damaged() then tells whether the file is there but no (or a broken) database.
    bool open(const std::string& path, std::string* error);
    bool isOpen() const { return db_ != nullptr || shared_ != nullptr; }
    bool isShared() const { return shared_ != nullptr; }
    bool damaged() const { return damaged_; }
    // Reads the whole database and checks its structure; false (and damaged()) with the
    // first problem found.
    bool check(std::string* error);
    // Renames a damaged index, and its -wal and -shm files, to
    // <path>.damaged-<YYYYMMDD-HHMMSS>[-n]; the new name, or "" with the reason.
    static std::string setAside(const std::string& path, std::string* error);

    // The clean-stop mark, a file beside the index: there only while no receiver runs on the
    // index and every object filed before its stop has its row. A start takes it away (true
    // when it was there); a clean stop puts it back with setCleanStopMark once every row is
    // written.
    static std::string cleanStopMarkPath(const std::string& path);
    static bool takeCleanStopMark(const std::string& path);
    // Writes the rows of the write-ahead log into the database, flushes both to stable
    // storage, then creates the mark (flushed with its directory). False with the reason.
    bool setCleanStopMark(const std::string& path, std::string* error);
    // True when the file did not exist before open, or a failure marked it for a rebuild.
    bool needsRebuild();
    void markForRebuild();

    // Adds the row of a filed object (a row of the same path is replaced). When rows of the
    // same SOP Instance UID under another patient or study exist, *other receives one of
    // them. False with the reason.
    bool add(const IndexRow& row, IndexRow* other, std::string* error);
    // Several add()s as one transaction: begin(), the adds, then commit() or rollback().
    bool begin(std::string* error);
    bool commit(std::string* error);
    void rollback();

    // Removes every row and adds one per object file found under the roots (file names
    // ending ".dcm"), read with `read`; progress(count) every few seconds; unreadable files
    // are listed. False when the index could not be written.
    using RowReader = std::function<bool(const std::string& path, IndexRow* row)>;
    bool rebuild(const std::vector<std::string>& roots, const RowReader& read,
                 const std::function<void(size_t done)>& progress,
                 std::vector<std::string>* unreadable, size_t* added, std::string* error);

    // After an unclean stop: adds a row for every object file under the roots that has
    // none (read with `read`; unreadable ones listed) and drops the rows whose file is gone.
    // Files that have their row are not read. progress(files seen) every few seconds.
    struct Reconciled {
        size_t seen = 0;     // object files under the roots
        size_t added = 0;    // rows added for files the index lacked
        size_t dropped = 0;  // rows dropped for files that are gone
    };
    bool reconcile(const std::vector<std::string>& roots, const RowReader& read,
                   const std::function<void(size_t seen)>& progress,
                   std::vector<std::string>* unreadable, Reconciled* result, std::string* error);

    // C-FIND: one entry per match at the level (PATIENT, STUDY, SERIES, IMAGE), holding the
    // value of each requested key in order (empty where the index has none). False when
    // the query could not be run.
    bool find(const std::string& level, const std::vector<IndexKey>& keys,
              std::vector<std::vector<std::string>>* matches, std::string* error,
              const IndexFindOptions& options = IndexFindOptions());
    // C-MOVE: the objects matching the keys at the level (one per SOP Instance UID).
    struct StoredObject {
        std::string path, sopClassUID, sopInstanceUID, modality, transferSyntax;
        std::string instanceName;  // the instance that filed it when not this one (shared)
    };
    bool select(const std::string& level, const std::vector<IndexKey>& keys,
                std::vector<StoredObject>* objects, std::string* error);

    // The stored studies, newest arrival first; filter (may be empty) matches any part of
    // the patient's name, ID, study date or modalities, in their search forms (searchForm).
    bool studies(const std::string& filter, std::vector<StudySummary>* out, std::string* error);
    // The distinct Patient IDs of the objects filed under the directory root.
    bool patientIDsUnder(const std::string& root, std::vector<std::string>* out,
                         std::string* error);

    // The images of one study, series by series (in series number order, then by arrival)
    // and within a series by instance number: what the window's thumbnail strip shows.
    struct StudyImage {
        std::string seriesUID, seriesNumber, seriesDescription, modality, instanceNumber, path;
    };
    bool studyImages(const std::string& studyUID, std::vector<StudyImage>* out, std::string* error);

    size_t rowCount();
    // Changes whenever this or another connection has written to the database.
    int64_t changeStamp();

    // The shared database's rows that wait on local disk while it cannot be reached (none
    // with SQLite), and their writing once it can be.
    bool hasPendingRows() const;
    void writePendingRows();

  private:
    bool exec(const char* sql, std::string* error);
    sqlite3* db_ = nullptr;
    // The two statements of add(), prepared once: add() runs for every filed object.
    sqlite3_stmt* findOther_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    bool created_ = false;
    bool damaged_ = false;
    std::unique_ptr<SharedIndex> shared_;
};
