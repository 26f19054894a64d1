/*
 * Keeps the index of received DICOM objects in a PostgreSQL database that several server instances
 * share, with a local file for rows that come while it cannot be reached. open() checks the
 * settings and tries a first connection; later uses go through connect(), which also brings the
 * tables up to date and prepares the statements. add() writes to the database or, outside a
 * transaction, to the process-wide PendingRows, which go out ahead of newer rows. lost() drops a
 * broken connection so that the next use makes a new one. rebuild() and reconcile() match this
 * instance's rows to its files.
 */
#include "SharedIndex.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <unordered_set>

#include "IndexQuery.h"
#include "dcmcharset.h"
#include "platform.h"

using namespace indexquery;

namespace {

// How long a connection that failed waits before it tries again.
constexpr std::chrono::seconds kRetryAfter{1};

// The versions of the tables, each step bringing the one before it up to date; the
// database records the last step done (keldrin_schema), and a start does the rest.
const char* const kSchemaSteps[] = {
    // 1: the rows, as in SQLite, with the filing instance and an arrival order of their own.
    "CREATE TABLE instances("
    " id bigserial PRIMARY KEY,"
    " instance_name text COLLATE \"C\" NOT NULL,"
    " path text COLLATE \"C\" NOT NULL,"
    " patient_id text COLLATE \"C\", patient_name text COLLATE \"C\","
    " birth_date text COLLATE \"C\", sex text COLLATE \"C\","
    " study_uid text COLLATE \"C\", study_date text COLLATE \"C\","
    " study_time text COLLATE \"C\", accession text COLLATE \"C\","
    " study_description text COLLATE \"C\", referring_physician text COLLATE \"C\","
    " series_uid text COLLATE \"C\", modality text COLLATE \"C\","
    " series_number text COLLATE \"C\", series_description text COLLATE \"C\","
    " sop_class_uid text COLLATE \"C\", sop_instance_uid text COLLATE \"C\","
    " instance_number text COLLATE \"C\", size bigint, received_at text COLLATE \"C\","
    " calling_ae text COLLATE \"C\", transfer_syntax text COLLATE \"C\","
    " charset text COLLATE \"C\", study_id text COLLATE \"C\","
    " UNIQUE (instance_name, path));"
    "CREATE INDEX instances_patient ON instances(patient_id);"
    "CREATE INDEX instances_study ON instances(study_uid);"
    "CREATE INDEX instances_series ON instances(series_uid);"
    "CREATE INDEX instances_instance ON instances(sop_instance_uid);"
    "CREATE INDEX instances_study_date ON instances(study_date);"
    "CREATE INDEX instances_patient_name ON instances(patient_name);"
    "CREATE INDEX instances_accession ON instances(accession);"
    "CREATE TABLE index_state(instance_name text NOT NULL, key text NOT NULL, value text,"
    " PRIMARY KEY (instance_name, key));",
};
// One step so far, so version 1. setUpSchema() runs the entries from the recorded version on, so a
// new step goes at the end: a database at 1 would then run only kSchemaSteps[1], and a change to
// an entry it has already done would not reach it.
constexpr int kSchemaVersion = sizeof kSchemaSteps / sizeof kSchemaSteps[0];

// Held while the tables are made or migrated, so that instances starting together do
// it once.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(4934758213)";

// rowParams() fills $1 to $25 by position in this order, and insertSql() cuts off the leading
// "instance_name, path, ", so those two must stay first. A new column needs its value at the same
// place in rowParams() and a higher count in insertSql().
const char* const kColumns =
    "instance_name, path, patient_id, patient_name, birth_date, sex, study_uid, study_date,"
    " study_time, accession, study_description, referring_physician, series_uid, modality,"
    " series_number, series_description, sop_class_uid, sop_instance_uid, instance_number,"
    " size, received_at, calling_ae, transfer_syntax, charset, study_id";

// Builds an upsert: $1 to $25 as values and, for the 23 columns after the key, "patient_id =
// EXCLUDED.patient_id" and so on. An object filed again under the same instance and path replaces
// the values of its row, which keeps its id and with it its place in the arrival order.
std::string insertSql() {
    std::string values;
    for (int i = 1; i <= 25; ++i) values += (i == 1 ? "$" : ",$") + std::to_string(i);
    std::string update;
    std::stringstream columns(
        std::string(kColumns).substr(std::string("instance_name, path, ").size()));
    std::string column;
    while (std::getline(columns, column, ',')) {
        column.erase(0, column.find_first_not_of(' '));
        update += (update.empty() ? "" : ", ") + column + " = EXCLUDED." + column;
    }
    return std::string("INSERT INTO instances(") + kColumns + ") VALUES(" + values +
           ") ON CONFLICT (instance_name, path) DO UPDATE SET " + update;
}

// One value per entry of kColumns, in that order. The size goes as decimal text like the rest, and
// the server turns it into a bigint.
std::vector<std::string> rowParams(const std::string& instance, const IndexRow& r) {
    return {instance,           r.path,
            r.patientID,        r.patientName,
            r.birthDate,        r.sex,
            r.studyUID,         r.studyDate,
            r.studyTime,        r.accession,
            r.studyDescription, r.referringPhysician,
            r.seriesUID,        r.modality,
            r.seriesNumber,     r.seriesDescription,
            r.sopClassUID,      r.sopInstanceUID,
            r.instanceNumber,   std::to_string(r.size),
            r.receivedAt,       r.callingAETitle,
            r.transferSyntax,   r.characterSet,
            r.studyID};
}

// The fields of a row in the order of the pending file.
std::vector<std::string IndexRow::*> textFields() {
    // This order is the format of the pending file: encodePendingRow() and decodePendingRows()
    // both walk it, so lines already on disk would be misread or refused after a change here. The
    // size is no text field and follows as the 24th value. sharedRowOf() walks the list too, but
    // does not depend on its order.
    return {&IndexRow::path,
            &IndexRow::patientID,
            &IndexRow::patientName,
            &IndexRow::birthDate,
            &IndexRow::sex,
            &IndexRow::studyUID,
            &IndexRow::studyDate,
            &IndexRow::studyTime,
            &IndexRow::accession,
            &IndexRow::studyDescription,
            &IndexRow::referringPhysician,
            &IndexRow::seriesUID,
            &IndexRow::modality,
            &IndexRow::seriesNumber,
            &IndexRow::seriesDescription,
            &IndexRow::sopClassUID,
            &IndexRow::sopInstanceUID,
            &IndexRow::instanceNumber,
            &IndexRow::receivedAt,
            &IndexRow::callingAETitle,
            &IndexRow::transferSyntax,
            &IndexRow::characterSet,
            &IndexRow::studyID};
}

// A libpq message on one line, without its trailing newline.
std::string oneLine(const char* message) {
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\t', ' ');
    return text;
}

// Notices ("relation already exists", ...) are not the log's business.
void quietNotices(void*, const char*) {}

}  // namespace

// The rows that wait on local disk for the database, one file per index location for the
// whole process (every connection of it appends to it and any may write it out).
class PendingRows {
  public:
    // Makes the object for a path on its first use, under registryLock, so that the constructor's
    // repair of the file runs once and before any append. The map holds pointers and drops none,
    // so the reference handed out stays good while other paths are added.
    static PendingRows& at(const std::string& path) {
        static std::mutex registryLock;
        static std::map<std::string, std::unique_ptr<PendingRows>> registry;
        std::lock_guard<std::mutex> guard(registryLock);
        std::unique_ptr<PendingRows>& rows = registry[path];
        if (!rows) rows.reset(new PendingRows(path));
        return *rows;
    }

    // False with the reason when the row could not be written to the file.
    bool append(const IndexRow& row, std::string* error) {
        std::lock_guard<std::mutex> guard(lock_);
        const std::string line = encodePendingRow(row);
        int fd = -1;
        int failed = openFile(&fd);
        if (failed == 0) {
            // A row that cannot be written whole is taken back: the next one must not
            // follow a torn line.
            const off_t start = ::lseek(fd, 0, SEEK_END);
            size_t done = 0;
            // A write may take only part of the line, so it goes on from done until the whole line
            // is out; one interrupted by a signal is simply tried again.
            while (done < line.size() && failed == 0) {
                const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
                if (n < 0 && errno != EINTR) failed = errno;
                if (n > 0) done += static_cast<size_t>(n);
            }
            if (failed != 0 && done > 0 && start >= 0) (void)::ftruncate(fd, start);
            if (::close(fd) != 0 && failed == 0) failed = errno;
        }
        if (failed != 0) {
            if (error != nullptr)
                *error = "cannot write " + path_ + ": " + platform::errorText(failed);
            return false;
        }
        // Counted only once the line is whole on file, so that count_ does not include a row the
        // caller was told had failed.
        ++count_;
        return true;
    }

    // Waits for a drain in progress, since drain() holds the same lock while it writes. The answer
    // therefore already tells whether that drain succeeded.
    bool empty() {
        std::lock_guard<std::mutex> guard(lock_);
        return count_ == 0;
    }

    // Hands the waiting rows to write (one call with all of them); once it succeeded they
    // are gone from the file. A writer already at work elsewhere makes this return at once.
    bool drain(const std::function<bool(const std::vector<IndexRow>&, std::string*)>& write,
               std::string* error) {
        // Only tried, not waited for: another connection that drains now is writing the same rows.
        // True here means that nothing failed, not that the file is empty, so callers that depend
        // on that ask empty() afterwards.
        std::unique_lock<std::mutex> guard(lock_, std::try_to_lock);
        if (!guard.owns_lock() || count_ == 0) return true;
        std::ifstream in(path_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::vector<IndexRow> rows;
        decodePendingRows(text.str(), &rows);
        // The lock stays held during the write, so no row can be appended between reading the file
        // and emptying it and be cut off unwritten. When the write fails, file and count stay as
        // they are and the rows wait for the next try.
        if (!rows.empty() && !write(rows, error)) return false;
        // A file that no longer exists has nothing left to empty, so ENOENT counts as done. If the
        // process ends before this line, the rows are written again at the next start, where the
        // upsert merely repeats them.
        if (::truncate(path_.c_str(), 0) != 0 && errno != ENOENT) {
            if (error != nullptr)
                *error = "cannot empty " + path_ + ": " + platform::errorText(errno);
            return false;
        }
        count_ = 0;
        return true;
    }

    // Forces the waiting rows to disk. Any descriptor of the file serves to flush it, so a fresh
    // one is opened here, as append() keeps none.
    bool sync(std::string* error) {
        std::lock_guard<std::mutex> guard(lock_);
        if (count_ == 0) return true;
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        int failed = fd < 0 ? errno : platform::syncFile(fd);
        if (fd >= 0) ::close(fd);
        // The directory is flushed too, since the entry of a newly made file could otherwise be
        // missing after a power failure although its contents were written.
        if (failed == 0) failed = platform::syncDirectoryOf(path_);
        if (failed != 0 && error != nullptr)
            *error = "cannot flush " + path_ + ": " + platform::errorText(failed);
        return failed == 0;
    }

  private:
    explicit PendingRows(std::string path) : path_(std::move(path)) {
        // Rows an earlier run left waiting. A run that ended in the middle of an append left
        // a torn row at the end: it is cut off, or the rows appended now would follow it on
        // its line and be lost with it.
        std::ifstream in(path_, std::ios::binary);
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            std::vector<IndexRow> rows;
            size_t whole = 0;
            if (!decodePendingRows(text.str(), &rows, &whole))
                (void)::truncate(path_.c_str(), static_cast<off_t>(whole));
            // Counts the whole rows only, which is what the file holds after the cut. A missing
            // file leaves the count at 0.
            count_ = rows.size();
        }
    }

    // Returns 0 with the descriptor in fd, or the errno value. The file is opened for appending
    // when it exists and is made only on ENOENT, so any other error reaches the caller unchanged.
    int openFile(int* fd) {
        *fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (*fd >= 0) return 0;
        if (errno != ENOENT) return errno;
        // It names patients: owner-only, as the index is.
        const int made = platform::createPrivateFile(path_, false, fd);
        // The file appeared between the failed open and this call, so it is opened like any
        // existing one.
        if (made == EEXIST) {
            *fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            return *fd >= 0 ? 0 : errno;
        }
        if (made == 0 && ::lseek(*fd, 0, SEEK_END) < 0) return errno;
        return made;
    }

    const std::string path_;
    std::mutex lock_;
    // The whole rows in the file. append(), drain() and the constructor keep it in step with the
    // disk, so empty() needs no file access; code that changes the file must change it as well.
    size_t count_ = 0;
};

// Gives the row the form the database holds. Instances may receive objects in different character
// sets, and a query can compare their values only when the text is in one encoding. The pending
// file keeps the row as it came, and insert() converts it on the way out.
IndexRow sharedRowOf(const IndexRow& row) {
    IndexRow shared = row;
    const DcmCharacterSet charset(row.characterSet);
    bool decoded = false;
    for (std::string IndexRow::*field : textFields()) {
        // The path is left alone because it must go on naming the file on disk, byte for byte, and
        // is part of the row's key. The character set is only a label and is set below.
        if (field == &IndexRow::path || field == &IndexRow::characterSet) continue;
        std::string& value = shared.*field;
        if (plainAscii(value)) continue;
        value = charset.decode(value);
        decoded = true;
    }
    // ISO_IR 192 is DICOM's term for UTF-8. A row in which no field needed decoding keeps the
    // label it came with.
    if (decoded) shared.characterSet = "ISO_IR 192";
    return shared;
}

std::string encodePendingRow(const IndexRow& row) {
    // Each value as <length>:<bytes>, so that no byte of a value needs escaping.
    std::string line = "R1 ";
    // "CT" becomes 2:CT and an empty value 0: so that each value can be cut out by its length,
    // even one that holds a colon or a line break.
    auto put = [&line](const std::string& value) {
        line += std::to_string(value.size()) + ":" + value;
    };
    for (std::string IndexRow::*field : textFields()) put(row.*field);
    put(std::to_string(row.size));
    return line + "\n";
}

// Appends the rows it can read to rows and stops at the first that is not whole, with false. used
// then holds the offset just after the last whole row, which is where the constructor of
// PendingRows cuts the file. An empty text is true with no rows.
bool decodePendingRows(const std::string& text, std::vector<IndexRow>* rows, size_t* used) {
    const std::vector<std::string IndexRow::*> fields = textFields();
    size_t at = 0;
    if (used != nullptr) *used = 0;
    while (at < text.size()) {
        if (text.compare(at, 3, "R1 ") != 0) return false;
        size_t p = at + 3;
        std::vector<std::string> values;
        bool whole = true;
        // Runs once more than there are text fields, for the size at the end. With "R1 3:a/b" at
        // the start of the text, p is 3, the colon stands at 4, the value begins at 5, and p moves
        // to 8 for the next length.
        for (size_t i = 0; i <= fields.size() && whole; ++i) {
            const size_t colon = text.find(':', p);
            // At most nine digits are taken for a length, so the sum below stays under
            // 1,000,000,000 and cannot overflow. An empty length is refused as well.
            if (colon == std::string::npos || colon == p || colon - p > 9) {
                whole = false;
                break;
            }
            size_t length = 0;
            for (size_t k = p; k < colon && whole; ++k) {
                if (text[k] < '0' || text[k] > '9') whole = false;
                length = length * 10 + static_cast<size_t>(text[k] - '0');
            }
            // A length that reaches past the end of the text means the value was cut short.
            if (!whole || colon + 1 + length > text.size()) {
                whole = false;
                break;
            }
            values.push_back(text.substr(colon + 1, length));
            p = colon + 1 + length;
        }
        // The line break comes last when a row is written, so a row without it is taken as
        // unfinished even if its values all fit.
        if (!whole || p >= text.size() || text[p] != '\n') return false;  // torn at the end
        IndexRow row;
        for (size_t i = 0; i < fields.size(); ++i) row.*fields[i] = values[i];
        row.size = std::strtoll(values.back().c_str(), nullptr, 10);
        rows->push_back(std::move(row));
        at = p + 1;
        if (used != nullptr) *used = at;
    }
    return true;
}

SharedIndex::SharedIndex(IndexLocation location) : location_(std::move(location)) {}

// Closes only the connection. pending_ belongs to the registry, and other connections to the same
// location may still be using it.
SharedIndex::~SharedIndex() {
    if (conn_ != nullptr) PQfinish(conn_);
    std::fill(password_.begin(), password_.end(), '\0');
}

// Fails only for settings that cannot work: a bad address, a password inside it, or an unreadable
// password file. A database that is down does not make it fail. It has to succeed before rows are
// added or a transaction begins, as those use pending_ without a check.
bool SharedIndex::open(std::string* error) {
    // The address names where the database is and who logs in; the password stays out of
    // the settings file (and so out of every line that names the address).
    char* parseError = nullptr;
    // The parse fills in only what the text itself gives, so a password from the environment does
    // not count as one in the address. The option list must be given back with PQconninfoFree.
    PQconninfoOption* options = PQconninfoParse(location_.database.c_str(), &parseError);
    if (options == nullptr) {
        // (libpq's reason may quote a piece of the text, which could be the password.)
        if (error != nullptr)
            *error =
                "IndexDatabase is not a PostgreSQL address such as "
                "postgresql://user@host:port/dbname";
        PQfreemem(parseError);
        return false;
    }
    bool hasPassword = false;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o)
        if (std::string(o->keyword) == "password" && o->val != nullptr && o->val[0] != '\0')
            hasPassword = true;
    PQconninfoFree(options);
    if (hasPassword) {
        if (error != nullptr)
            *error =
                "IndexDatabase holds a password; it belongs in the file "
                "IndexDatabasePasswordFile names (or in PGPASSFILE)";
        return false;
    }
    if (!location_.passwordFile.empty()) {
        std::ifstream in(location_.passwordFile);
        // Only the first line is the password. A file of no bytes fails the getline and is
        // reported like one that cannot be read.
        if (!in || !std::getline(in, password_)) {
            if (error != nullptr)
                *error = "the password file " + location_.passwordFile + " cannot be read";
            return false;
        }
        // A file written with Windows line ends leaves a carriage return on the line, which would
        // otherwise be sent as part of the password.
        if (!password_.empty() && password_.back() == '\r') password_.pop_back();
    }
    pending_ = &PendingRows::at(location_.pendingPath);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::string reason;
    connect(&reason);  // a database that is down now is tried again at each use
    return true;
}

// Makes sure there is a usable connection, and is called with lock_ held before statements are
// run. On a new connection it also does the schema and the prepared statements; if either fails
// the connection is closed again, so a non-null conn_ has been through both.
bool SharedIndex::connect(std::string* error) {
    // PQstatus tells what libpq last noticed and does not ask the server. A link that broke while
    // idle still passes here and shows only at the next statement, which is why callers turn to
    // lost() after a failure.
    if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) return true;
    if (conn_ != nullptr) {
        PQfinish(conn_);
        conn_ = nullptr;
        inTransaction_ = false;
    }
    const auto now = std::chrono::steady_clock::now();
    // Spares callers a new attempt each time while the database is down. If a connection was
    // refused at 10.0 s, a call at 10.4 s gets the stored message at once and one at 11.0 s tries
    // again. A zero time means no wait, as at the start or after lost().
    if (lastAttempt_ != std::chrono::steady_clock::time_point{} &&
        now - lastAttempt_ < kRetryAfter) {
        if (error != nullptr) *error = lastError_;
        return false;
    }
    lastAttempt_ = now;
    const char* keys[] = {"dbname", "connect_timeout", "application_name", "password", nullptr};
    const char* values[] = {location_.database.c_str(), "5", "keldrin",
                            password_.empty() ? nullptr : password_.c_str(), nullptr};
    // The final 1 lets dbname hold a whole connection address, which libpq expands. Entries after
    // it win over the same ones in the address, so the timeout is 5 seconds whatever that says. A
    // null password leaves libpq to its own sources, such as PGPASSFILE.
    conn_ = PQconnectdbParams(keys, values, 1);
    std::string why;
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
        why = conn_ == nullptr ? "out of memory" : oneLine(PQerrorMessage(conn_));
    } else {
        PQsetNoticeProcessor(conn_, quietNotices, nullptr);
        // The order matters: the server checks a statement against the tables when it is prepared,
        // so on a new database prepare() would fail before the tables are made.
        if (setUpSchema(&why) && prepare(&why)) {
            lastError_.clear();
            return true;
        }
    }
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
    lastError_ = "the index database " + location_.shownDatabase + " cannot be used: " + why;
    if (error != nullptr) *error = lastError_;
    return false;
}

// Does the whole migration in one transaction, so a step that fails leaves tables and recorded
// version as they were. The message is stored before failed() runs, because the ROLLBACK replaces
// what PQerrorMessage returns.
bool SharedIndex::setUpSchema(std::string* error) {
    std::vector<std::vector<std::string>> rows;
    auto failed = [this]() {
        PGresult* r = PQexec(conn_, "ROLLBACK");
        PQclear(r);
        return false;
    };
    if (!run("BEGIN", {}, nullptr, error)) return false;
    // The lock comes before anything is read or made: a second instance waits here until the first
    // ends its transaction, and then reads the version the first one recorded. COMMIT and ROLLBACK
    // both release it.
    if (!run(kSchemaLock, {}, nullptr, error) ||
        !run("CREATE TABLE IF NOT EXISTS keldrin_schema(version integer NOT NULL)", {}, nullptr,
             error) ||
        !run("SELECT COALESCE(MAX(version), 0) FROM keldrin_schema", {}, &rows, error))
        return failed();
    const int version = rows.empty() ? 0 : std::atoi(rows[0][0].c_str());
    // A database already migrated by a newer program is refused rather than written with
    // statements that may not fit its tables.
    if (version > kSchemaVersion) {
        if (error != nullptr)
            *error = "its tables are of version " + std::to_string(version) +
                     ", newer than this Keldrin knows (" + std::to_string(kSchemaVersion) + ")";
        return failed();
    }
    // The recorded version doubles as the index of the next step. An empty database gives 0 and
    // runs kSchemaSteps[0]; one at version 1 skips the loop.
    for (int step = version; step < kSchemaVersion; ++step) {
        // PQexec is used because a step holds several statements, which PQexecParams does not
        // accept. It stops at the first that fails, so the one result speaks for the whole step.
        PGresult* r = PQexec(conn_, kSchemaSteps[step]);
        const bool done = PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!done && error != nullptr) *error = oneLine(PQerrorMessage(conn_));
        PQclear(r);
        if (!done) return failed();
    }
    if (version < kSchemaVersion && (!run("DELETE FROM keldrin_schema", {}, nullptr, error) ||
                                     !run("INSERT INTO keldrin_schema(version) VALUES($1)",
                                          {std::to_string(kSchemaVersion)}, nullptr, error)))
        return failed();
    return run("COMMIT", {}, nullptr, error) || failed();
}

// Prepared statements belong to one session, so they are made anew on every connection. Parameter
// types are left for the server to derive from the columns.
bool SharedIndex::prepare(std::string* error) {
    // The second statement looks for the same SOP Instance UID filed under another patient or
    // study. It leaves out the row with this instance and path, since that is the one the insert
    // is about to replace.
    const std::pair<const char*, std::string> statements[] = {
        {"keldrin_insert", insertSql()},
        {"keldrin_other",
         "SELECT patient_id, study_uid, path FROM instances WHERE sop_instance_uid = $1"
         " AND NOT (instance_name = $2 AND path = $3) AND (patient_id <> $4 OR study_uid <> $5)"
         " LIMIT 1"},
    };
    for (const auto& s : statements) {
        PGresult* r = PQprepare(conn_, s.first, s.second.c_str(), 0, nullptr);
        const bool done = PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!done && error != nullptr) *error = oneLine(PQerrorMessage(conn_));
        PQclear(r);
        if (!done) return false;
    }
    return true;
}

namespace {

// Takes over the result and clears it on both ways out. Rows are added to what the vector already
// holds, and only on success. With rows null the data is dropped and only the outcome counts.
bool takeResult(PGresult* r, pg_conn* conn, std::vector<std::vector<std::string>>* rows,
                std::string* error) {
    const ExecStatusType status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        if (error != nullptr) *error = oneLine(PQerrorMessage(conn));
        PQclear(r);
        return false;
    }
    if (rows != nullptr) {
        const int n = PQntuples(r), fields = PQnfields(r);
        for (int i = 0; i < n; ++i) {
            std::vector<std::string> row;
            row.reserve(static_cast<size_t>(fields));
            // Values are copied with their length before PQclear frees them. libpq gives an SQL
            // NULL as an empty text, so callers cannot tell the two apart.
            for (int f = 0; f < fields; ++f)
                row.emplace_back(PQgetvalue(r, i, f), static_cast<size_t>(PQgetlength(r, i, f)));
            rows->push_back(std::move(row));
        }
    }
    PQclear(r);
    return true;
}

// The pointers lead into params, which must stay alive and unchanged until the statement has been
// sent.
std::vector<const char*> pointersOf(const std::vector<std::string>& params) {
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    return values;
}

}  // namespace

// Runs one statement with its values apart from the SQL text, so quotes in a patient's name need
// no escaping. It neither connects nor handles a broken link: the caller does connect() first and
// lost() after a failure.
bool SharedIndex::run(const std::string& sql, const std::vector<std::string>& params,
                      std::vector<std::vector<std::string>>* rows, std::string* error) {
    const std::vector<const char*> values = pointersOf(params);
    PGresult* r = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0);
    return takeResult(r, conn_, rows, error);
}

bool SharedIndex::runPrepared(const char* name, const std::vector<std::string>& params,
                              std::vector<std::vector<std::string>>* rows, std::string* error) {
    const std::vector<const char*> values = pointersOf(params);
    PGresult* r = PQexecPrepared(conn_, name, static_cast<int>(values.size()), values.data(),
                                 nullptr, nullptr, 0);
    return takeResult(r, conn_, rows, error);
}

// Tells a broken connection from a statement the server refused. False means the link is still
// good and error is left alone. True means the connection has been dropped, with inTransaction_
// cleared too, because the server abandons an open transaction when its session ends.
bool SharedIndex::lost(std::string* error) {
    if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) return false;
    if (error != nullptr)
        *error = "the index database " + location_.shownDatabase + " cannot be reached: " +
                 (error->empty() ? std::string("the connection was lost") : *error);
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
    inTransaction_ = false;
    lastAttempt_ = {};  // the next use tries at once
    return true;
}

bool SharedIndex::read(const std::string& sql, const std::vector<std::string>& params,
                       std::vector<std::vector<std::string>>* rows, std::string* error) {
    // A connection that sat idle while the server restarted fails its next statement: a
    // query (which changes nothing) is then asked once more on a new connection.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!connect(error)) return false;
        // Otherwise a second attempt that succeeds would leave the first one's message behind.
        if (error != nullptr) error->clear();
        if (run(sql, params, rows, error)) return true;
        if (!lost(error) || inTransaction_) return false;
        if (rows != nullptr) rows->clear();
    }
    return false;
}

// Every row goes into the database through here, whether new, waiting or read from disk, so the
// conversion in sharedRowOf() applies to all of them.
bool SharedIndex::insert(const IndexRow& row, std::string* error) {
    return runPrepared("keldrin_insert", rowParams(location_.instanceName, sharedRowOf(row)),
                       nullptr, error);
}

// Writes the waiting rows in one transaction of its own, so it must not be called while another is
// open. Either all of them are committed and the file is emptied, or the file keeps them all. A
// failure may be a broken link, which the caller settles with lost().
bool SharedIndex::drainPending(std::string* error) {
    return pending_->drain(
        [this](const std::vector<IndexRow>& rows, std::string* why) {
            if (!run("BEGIN", {}, nullptr, why)) return false;
            for (const IndexRow& row : rows)
                if (!insert(row, why)) {
                    run("ROLLBACK", {}, nullptr, nullptr);
                    return false;
                }
            return run("COMMIT", {}, nullptr, why);
        },
        error);
}

bool SharedIndex::hasPendingRows() const { return pending_ != nullptr && !pending_->empty(); }

// Lets waiting rows go out without a new row arriving. It does nothing inside an open transaction,
// where the BEGIN of the drain would get in the way, and errors are not reported because the rows
// simply go on waiting.
void SharedIndex::writePendingRows() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (pending_ == nullptr || inTransaction_ || pending_->empty()) return;
    std::string error;
    if (connect(&error) && !drainPending(&error)) lost(&error);
}

bool SharedIndex::syncPendingRows(std::string* error) {
    return pending_ == nullptr || pending_->sync(error);
}

// Reads this instance's notes in index_state: "known" is set by a finished rebuild() or
// reconcile(), "rebuild" by markForRebuild(). If the database cannot be asked the answer is false,
// so an outage alone does not start a rebuild.
bool SharedIndex::needsRebuild() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::vector<std::vector<std::string>> rows;
    if (!connect(nullptr) || !run("SELECT key, value FROM index_state WHERE instance_name = $1",
                                  {location_.instanceName}, &rows, nullptr))
        return false;
    bool known = false, marked = false;
    for (const auto& r : rows) {
        if (r[0] == "known") known = true;
        if (r[0] == "rebuild" && r[1] == "1") marked = true;
    }
    // An instance new to the database reads its trees into it once.
    return !known || marked;
}

// The mark lives in the database and so outlasts this process, until rebuild() removes it. Marking
// twice leaves a single row.
void SharedIndex::markForRebuild() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!connect(nullptr)) return;
    run("INSERT INTO index_state(instance_name, key, value) VALUES($1, 'rebuild', '1')"
        " ON CONFLICT (instance_name, key) DO UPDATE SET value = '1'",
        {location_.instanceName}, nullptr, nullptr);
}

// Files one row, and on success it is either in the database or in the pending file. When other is
// given and the same SOP Instance UID is already filed under another patient or study, that row's
// patient, study and path are put there; otherwise other is not touched.
bool SharedIndex::add(const IndexRow& row, IndexRow* other, std::string* error) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::string why;
    if (!inTransaction_) {
        // Unreachable: the row waits on local disk, in the order it came.
        if (!connect(&why) || !pending_->empty()) {
            // Rows that already wait go first, so that an older version of a row cannot later
            // overwrite this one. If they cannot be written, or the drain leaves some, this row
            // joins the end of the file even though the connection may be good.
            if (conn_ != nullptr && !drainPending(&why)) lost(&why);
            if (conn_ == nullptr || !pending_->empty()) return pending_->append(row, error);
        }
    }
    // The lookup compares against stored values, which are decoded, so it needs the decoded row as
    // well. The original goes to insert() and append(), which expect it as it came.
    const IndexRow shared = sharedRowOf(row);
    if (other != nullptr) {
        std::vector<std::vector<std::string>> rows;
        // A failed lookup is not reported by itself: the insert below decides the outcome.
        if (runPrepared("keldrin_other",
                        {shared.sopInstanceUID, location_.instanceName, shared.path,
                         shared.patientID, shared.studyUID},
                        &rows, &why) &&
            !rows.empty()) {
            other->patientID = rows[0][0];
            other->studyUID = rows[0][1];
            other->path = rows[0][2];
        }
    }
    if (insert(row, &why)) return true;
    // Kept before lost() clears the flag. Inside a transaction the earlier rows went down with the
    // connection, so saving just this one would hide that; the caller gets the error for the group
    // instead.
    const bool inGroup = inTransaction_;
    if (lost(&why) && !inGroup) return pending_->append(row, error);
    if (error != nullptr) *error = why;
    return false;
}

// Opens a group of rows that count together: until commit() or rollback(), add() skips the pending
// file and reports a failure instead of storing the row there.
bool SharedIndex::begin(std::string* error) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!connect(error)) return false;
    // Done before BEGIN, since the drain has a transaction of its own and older rows should come
    // before the group.
    if (!pending_->empty()) {
        std::string why;
        if (!drainPending(&why)) {
            lost(&why);
            if (error != nullptr) *error = why;
            return false;
        }
    }
    if (!run("BEGIN", {}, nullptr, error)) {
        lost(error);
        return false;
    }
    inTransaction_ = true;
    return true;
}

bool SharedIndex::commit(std::string* error) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!inTransaction_) {
        if (error != nullptr) *error = "no transaction";
        return false;
    }
    // Cleared before the COMMIT, so the group is over whatever the outcome and later rows may use
    // the pending file again. If lost() had already ended the group, the check above reports that
    // there is none.
    inTransaction_ = false;
    if (run("COMMIT", {}, nullptr, error)) return true;
    lost(error);
    return false;
}

// May be called with no group open, for instance after the connection was lost. Nothing is sent
// then, as the server has already discarded the work.
void SharedIndex::rollback() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (conn_ != nullptr && inTransaction_) run("ROLLBACK", {}, nullptr, nullptr);
    inTransaction_ = false;
}

// Replaces all rows of this instance with what its files say, in one transaction. Other instances'
// rows are not touched, and queries on other connections see the old rows until the COMMIT. On a
// failure the old rows stay. Rows waiting in the pending file are left there for a later drain.
bool SharedIndex::rebuild(const std::vector<std::string>& roots, const StudyIndex::RowReader& read,
                          const std::function<void(size_t)>& progress,
                          std::vector<std::string>* unreadable, size_t* added, std::string* error) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    *added = 0;
    if (!connect(error)) return false;
    auto failed = [this, error]() {
        // The ROLLBACK gets no error pointer, so it cannot overwrite the reason that lost() and
        // the caller still need.
        run("ROLLBACK", {}, nullptr, nullptr);
        lost(error);
        return false;
    };
    if (!run("BEGIN", {}, nullptr, error) || !run("DELETE FROM instances WHERE instance_name = $1",
                                                  {location_.instanceName}, nullptr, error))
        return failed();
    size_t seen = 0;
    // The null in place of a set of known paths is the difference from reconcile(): the rows have
    // just been deleted, so there are no files to pass over.
    const bool walked = readObjectFiles(roots, read, progress, nullptr, unreadable, &seen, added,
                                        [&](const IndexRow& row) { return insert(row, error); });
    // The mark is removed in the same transaction as the new rows, so a rebuild that fails halfway
    // is still due at the next start.
    if (!walked ||
        !run("DELETE FROM index_state WHERE instance_name = $1 AND key = 'rebuild'",
             {location_.instanceName}, nullptr, error) ||
        !run("INSERT INTO index_state(instance_name, key, value) VALUES($1, 'known', '1')"
             " ON CONFLICT (instance_name, key) DO NOTHING",
             {location_.instanceName}, nullptr, error) ||
        !run("COMMIT", {}, nullptr, error))
        return failed();
    return true;
}

// Brings the rows of this instance in line with its files without reading again those already
// indexed. Say the rows are a, b and c and the walk finds a and d: d is added; b, whose file is
// gone, is dropped; c, whose file still exists outside the roots, stays. The result is added 1 and
// dropped 1.
bool SharedIndex::reconcile(const std::vector<std::string>& roots,
                            const StudyIndex::RowReader& read,
                            const std::function<void(size_t)>& progress,
                            std::vector<std::string>* unreadable, StudyIndex::Reconciled* result,
                            std::string* error) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    *result = StudyIndex::Reconciled{};
    if (!connect(error)) return false;
    // Rows an earlier run left waiting go in first: their files then count as indexed.
    if (!drainPending(error)) {
        lost(error);
        return false;
    }
    auto failed = [this, error]() {
        run("ROLLBACK", {}, nullptr, nullptr);
        lost(error);
        return false;
    };
    std::vector<std::vector<std::string>> rows;
    if (!run("BEGIN", {}, nullptr, error) ||
        !run("SELECT path FROM instances WHERE instance_name = $1", {location_.instanceName}, &rows,
             error))
        return failed();
    std::unordered_set<std::string> indexed;
    for (auto& r : rows) indexed.insert(std::move(r[0]));
    rows.clear();
    const bool walked =
        readObjectFiles(roots, read, progress, &indexed, unreadable, &result->seen, &result->added,
                        [&](const IndexRow& row) { return insert(row, error); });
    if (!walked) return failed();
    // What is left had no file under the roots: its row goes once its file is gone.
    for (const std::string& path : indexed) {
        // A path the walk did not meet is not proof enough: the file may lie outside the roots
        // given, and its row is then kept.
        if (!fileGone(path)) continue;
        if (!run("DELETE FROM instances WHERE instance_name = $1 AND path = $2",
                 {location_.instanceName, path}, nullptr, error))
            return failed();
        ++result->dropped;
    }
    // Makes the instance known, so that needsRebuild() no longer asks for a first read. A
    // "rebuild" mark is not removed here; only rebuild() does that.
    if (!run("INSERT INTO index_state(instance_name, key, value) VALUES($1, 'known', '1')"
             " ON CONFLICT (instance_name, key) DO NOTHING",
             {location_.instanceName}, nullptr, error) ||
        !run("COMMIT", {}, nullptr, error))
        return failed();
    return true;
}

// Answers a query at one level with one row per group and one value per key, in the order of the
// keys. The rows of all instances are searched, so a study spread over two of them is a single
// match.
bool SharedIndex::find(int level, const std::vector<IndexKey>& keys,
                       std::vector<std::vector<std::string>>* matches, std::string* error) {
    std::string columns;
    for (const IndexKey& key : keys) {
        // Each key gets a column even when it cannot be answered, so that values and keys stay
        // paired by position. An attribute not in the table, or one of a deeper level than the
        // query, gives an empty text. MAX picks one value for the group, as GROUP BY requires an
        // aggregate here.
        const Attribute* a = attributeOf(key.tag);
        std::string expression = "''";
        if (a != nullptr && a->level <= level)
            expression = a->column != nullptr ? std::string("MAX(") + a->column + ")"
                                              : a->aggregateIn(Dialect::Postgres);
        columns += (columns.empty() ? "" : ", ") + expression;
    }
    // With no keys the statement still needs a column. The count itself is thrown away by the
    // resize below, which leaves one empty row per match, so the number of matches is kept.
    if (columns.empty()) columns = "COUNT(*)";
    std::vector<std::string> params;
    const std::string where = whereClause(Dialect::Postgres, level, keys, &params);
    // TRUE gives the conditions something to follow and keeps the statement valid when there are
    // none. Ordering by the lowest id lists the groups by their first arrival.
    const std::string sql = "SELECT " + columns + " FROM instances WHERE TRUE" + where +
                            " GROUP BY " + groupColumn(level) + " ORDER BY MIN(id)";
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::vector<std::vector<std::string>> rows;
    if (!read(sql, params, &rows, error)) return false;
    for (auto& row : rows) {
        row.resize(keys.size());
        matches->push_back(std::move(row));
    }
    return true;
}

bool SharedIndex::select(int level, const std::vector<IndexKey>& keys,
                         std::vector<StudyIndex::StoredObject>* objects, std::string* error) {
    // One object per SOP Instance UID: this instance's own copy where it has one.
    std::vector<std::string> params{location_.instanceName};
    // The instance name is already in params as $1, which the ORDER BY below relies on, so it has
    // to be there before the values of the keys are added.
    const std::string where = whereClause(Dialect::Postgres, level, keys, &params);
    // DISTINCT ON keeps the first row of each UID in the inner order: own rows first, then the
    // lowest id. With copies of one object at id 3 elsewhere and id 7 here, 7 is chosen; with 3
    // and 5 both elsewhere, 3 is. The outer query puts the chosen rows back in arrival order.
    const std::string sql =
        "SELECT path, sop_class_uid, sop_instance_uid, modality, transfer_syntax, instance_name"
        " FROM (SELECT DISTINCT ON (sop_instance_uid) path, sop_class_uid, sop_instance_uid,"
        " modality, transfer_syntax, instance_name, id FROM instances WHERE TRUE" +
        where + " ORDER BY sop_instance_uid, (instance_name = $1) DESC, id) AS chosen ORDER BY id";
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::vector<std::vector<std::string>> rows;
    if (!read(sql, params, &rows, error)) return false;
    for (auto& r : rows) {
        StudyIndex::StoredObject o{r[0], r[1], r[2], r[3], r[4], std::string()};
        // Set only for an object another instance holds, whose path is one of that instance's. An
        // empty name means the file is this instance's own.
        if (r[5] != location_.instanceName) o.instanceName = r[5];
        objects->push_back(std::move(o));
    }
    return true;
}

bool SharedIndex::studyRows(std::vector<std::vector<std::string>>* rows, std::string* error) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // One row per study over all instances, the most recently received first. Modalities are
    // joined with a backslash, DICOM's separator for several values, so CT and SR give CT\SR.
    // Objects are counted by distinct UID, so a copy held by a second instance does not count
    // twice.
    if (read("SELECT MAX(patient_name), MAX(patient_id), MAX(study_date),"
             " string_agg(DISTINCT modality, '\\'), MAX(charset), MAX(received_at), study_uid,"
             " MIN(path), COUNT(DISTINCT series_uid), COUNT(DISTINCT sop_instance_uid), MAX(path)"
             " FROM instances GROUP BY study_uid ORDER BY MAX(received_at) DESC, MAX(id) DESC",
             {}, rows, error))
        return true;
    return false;
}

bool SharedIndex::patientIDsUnder(const std::string& root, std::vector<std::string>* out,
                                  std::string* error) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::vector<std::vector<std::string>> rows;
    // Limited to this instance, because paths mean something only where the files are. The slash
    // added to root keeps /data/a from matching /data/ab, and starts_with takes % and _ in a path
    // literally, which LIKE would not.
    if (!read("SELECT DISTINCT patient_id FROM instances WHERE instance_name = $1"
              " AND starts_with(path, $2)",
              {location_.instanceName, root + "/"}, &rows, error))
        return false;
    for (auto& r : rows) out->push_back(std::move(r[0]));
    return true;
}

bool SharedIndex::studyImages(const std::string& studyUID, std::vector<StudyIndex::StudyImage>* out,
                              std::string* error) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Series and instance numbers are IS text: ordered as numbers where they are.
    const char* number = "(CASE WHEN %s ~ '^ *[-+]?[0-9]{1,18} *$' THEN CAST(%s AS bigint) END)";
    char series[160], instance[160];
    // The pattern has two places for the column name. Filled in it takes about 95 characters, well
    // within the 160 of the buffer; a much longer expression would need a larger one.
    std::snprintf(series, sizeof series, number, "series_number", "series_number");
    std::snprintf(instance, sizeof instance, number, "instance_number", "instance_number");
    std::vector<std::vector<std::string>> rows;
    // Ordered by number, image 9 comes before image 10, which as text would be the other way
    // round. The series UID keeps two series of the same number from mixing, and the id settles
    // ties by arrival.
    if (!read(std::string("SELECT series_uid, series_number, series_description, modality,"
                          " instance_number, path FROM instances WHERE study_uid = $1 ORDER BY "
                          "COALESCE(") +
                  series + ", 0), series_uid, COALESCE(" + instance + ", 0), id",
              {studyUID}, &rows, error))
        return false;
    for (auto& r : rows) out->push_back({r[0], r[1], r[2], r[3], r[4], r[5]});
    return true;
}

// Counts the rows of all instances, copies included. It returns 0 for an empty index and also when
// the database cannot be asked.
size_t SharedIndex::rowCount() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::vector<std::vector<std::string>> rows;
    if (!read("SELECT COUNT(*) FROM instances", {}, &rows, nullptr) || rows.empty()) return 0;
    return rows.empty() ? 0 : static_cast<size_t>(std::strtoull(rows[0][0].c_str(), nullptr, 10));
}

// A number that lets a caller notice added or removed rows by comparing it with an earlier one. It
// is -1 when the database cannot be asked, which no successful call returns, as ids and counts are
// not negative.
int64_t SharedIndex::changeStamp() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::vector<std::vector<std::string>> rows;
    if (!read("SELECT COALESCE(MAX(id), 0), COUNT(*) FROM instances", {}, &rows, nullptr) ||
        rows.empty())
        return -1;
    // The highest id moves when a row is added and the count when one is removed. With highest id
    // 5 and 3 rows the stamp is 5000018; removing the row with id 2 makes it 5000017.
    return std::strtoll(rows[0][0].c_str(), nullptr, 10) * 1000003 +
           std::strtoll(rows[0][1].c_str(), nullptr, 10);
}
