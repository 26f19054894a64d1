#include "StudyIndex.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <new>
#include <system_error>
#include <unordered_set>

#include "IndexQuery.h"
#include "SharedIndex.h"
#include "dcmcharset.h"
#include "platform.h"
#include "receivednames.h"
#include "searchform.h"
#include "settings.h"

using namespace indexquery;

namespace {

// Connections of this process to any index.
std::atomic<int>& openConnections() {
    static std::atomic<int> count{0};
    return count;
}

// The result of an SQL function of (value, charset): shape() of the value read in the
// character set its object named. (Nothing may be thrown through SQLite's frames.)
template <typename Shape>
void decodedResult(sqlite3_context* context, sqlite3_value** argv, Shape shape) {
    auto text = [](sqlite3_value* v) {
        const unsigned char* t = sqlite3_value_text(v);
        return t == nullptr ? std::string()
                            : std::string(reinterpret_cast<const char*>(t),
                                          static_cast<size_t>(sqlite3_value_bytes(v)));
    };
    try {
        const std::string result = shape(DcmCharacterSet(text(argv[1])).decode(text(argv[0])));
        sqlite3_result_text(context, result.data(), static_cast<int>(result.size()),
                            SQLITE_TRANSIENT);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(context);
    }
}

// decoded(value, charset): a stored text value in UTF-8, read in the character set its
// object named, so that names match whatever set the object and the query were written in.
void decodedFunction(sqlite3_context* context, int, sqlite3_value** argv) {
    decodedResult(context, argv, [](std::string decoded) { return decoded; });
}

// folded(value, charset): the decoded value as it is compared with fuzzy semantic matching,
// letter case and accents set aside ("^" and runs of spaces alike).
void foldedFunction(sqlite3_context* context, int, sqlite3_value** argv) {
    decodedResult(context, argv, [](const std::string& decoded) { return searchForm(decoded); });
}

// Owns a prepared statement for one scope, or borrows one from a slot. Copying is disabled because
// two owners would finalize the same handle. Callers test ok() before they bind or step.
class Statement {
  public:
    Statement(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    // A statement kept in *slot from one use to the next: prepared on the first, reset after
    // each.
    Statement(sqlite3* db, const char* sql, sqlite3_stmt** slot) : slot_(slot) {
        if (*slot == nullptr && sqlite3_prepare_v2(db, sql, -1, slot, nullptr) != SQLITE_OK)
            *slot = nullptr;
        stmt_ = *slot;
    }
    // sqlite3_finalize() accepts null, so the first branch needs no test. A kept statement is
    // reset so that its read ends here and does not stay open until the next use.
    ~Statement() {
        if (slot_ == nullptr)
            sqlite3_finalize(stmt_);
        else if (stmt_ != nullptr)
            reset();
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return stmt_ != nullptr; }
    void bind(int index, const std::string& text) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the string may go away before step(). An
        // empty string is stored as empty text, not as NULL.
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
    }
    void bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
    void bindAll(const std::vector<std::string>& params, int first = 1) {
        for (size_t i = 0; i < params.size(); ++i) bind(first + static_cast<int>(i), params[i]);
    }
    int step() { return sqlite3_step(stmt_); }
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    std::string text(int column) {
        // The text is fetched before its size because the call may convert the value: the counts
        // in find() are integers and come back as decimal text. NULL becomes an empty string.
        const unsigned char* t = sqlite3_column_text(stmt_, column);
        return t == nullptr ? std::string()
                            : std::string(reinterpret_cast<const char*>(t),
                                          static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
    }
    int64_t integer(int column) { return sqlite3_column_int64(stmt_, column); }

  private:
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3_stmt** slot_ = nullptr;
};

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS instances("
    " path TEXT PRIMARY KEY,"
    " patient_id TEXT, patient_name TEXT, birth_date TEXT, sex TEXT,"
    " study_uid TEXT, study_date TEXT, study_time TEXT, accession TEXT,"
    " study_description TEXT, referring_physician TEXT,"
    " series_uid TEXT, modality TEXT, series_number TEXT, series_description TEXT,"
    " sop_class_uid TEXT, sop_instance_uid TEXT, instance_number TEXT,"
    " size INTEGER, received_at TEXT, calling_ae TEXT, transfer_syntax TEXT, charset TEXT,"
    " study_id TEXT, patient_name_text TEXT, referring_physician_text TEXT);"
    "CREATE INDEX IF NOT EXISTS instances_patient ON instances(patient_id);"
    "CREATE INDEX IF NOT EXISTS instances_study ON instances(study_uid);"
    "CREATE INDEX IF NOT EXISTS instances_series ON instances(series_uid);"
    "CREATE INDEX IF NOT EXISTS instances_instance ON instances(sop_instance_uid);"
    "CREATE INDEX IF NOT EXISTS instances_study_date ON instances(study_date);"
    "CREATE INDEX IF NOT EXISTS instances_patient_name ON instances(patient_name);"
    "CREATE INDEX IF NOT EXISTS instances_accession ON instances(accession);"
    "CREATE TABLE IF NOT EXISTS state(key TEXT PRIMARY KEY, value TEXT);";

const char* const kInsert =
    "INSERT OR REPLACE INTO instances(path, patient_id, patient_name, birth_date, sex,"
    " study_uid, study_date, study_time, accession, study_description, referring_physician,"
    " series_uid, modality, series_number, series_description, sop_class_uid,"
    " sop_instance_uid, instance_number, size, received_at, calling_ae, transfer_syntax,"
    " charset, study_id, patient_name_text, referring_physician_text)"
    " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

void bindRow(Statement& s, const IndexRow& r) {
    const std::string* texts[] = {&r.path,
                                  &r.patientID,
                                  &r.patientName,
                                  &r.birthDate,
                                  &r.sex,
                                  &r.studyUID,
                                  &r.studyDate,
                                  &r.studyTime,
                                  &r.accession,
                                  &r.studyDescription,
                                  &r.referringPhysician,
                                  &r.seriesUID,
                                  &r.modality,
                                  &r.seriesNumber,
                                  &r.seriesDescription,
                                  &r.sopClassUID,
                                  &r.sopInstanceUID,
                                  &r.instanceNumber};
    int i = 1;
    for (const std::string* t : texts) s.bind(i++, *t);
    s.bind(i++, r.size);
    s.bind(i++, r.receivedAt);
    s.bind(i++, r.callingAETitle);
    s.bind(i++, r.transferSyntax);
    s.bind(i++, r.characterSet);
    s.bind(i++, r.studyID);
    // The names also decoded into UTF-8 from the object's set, as queries match them.
    const DcmCharacterSet charset(r.characterSet);
    s.bind(i++, charset.decode(r.patientName));
    s.bind(i++, charset.decode(r.referringPhysician));
}

}  // namespace

StudyIndex::StudyIndex() = default;

StudyIndex::~StudyIndex() {
    sqlite3_finalize(findOther_);
    sqlite3_finalize(insert_);
    if (db_ != nullptr) {
        sqlite3_close(db_);
        openConnections().fetch_sub(1);
    }
}

std::string StudyIndex::pathFor(const std::string& baseDir) {
    return baseDir + "/Receiver/index.sqlite";
}

std::string StudyIndex::sharedPathFor(const std::string& baseDir) {
    return baseDir + "/Receiver/index-shared";
}

IndexLocation StudyIndex::locationFor(const SettingsList& settings, const std::string& baseDir) {
    IndexLocation location;
    location.database = settings.value("IndexDatabase");
    location.path = location.database.empty() ? pathFor(baseDir) : sharedPathFor(baseDir);
    location.shownDatabase = withoutPassword(location.database);
    location.passwordFile = settings.value("IndexDatabasePasswordFile");
    location.instanceName = settings.value("InstanceName");
    if (location.instanceName.empty()) {
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
            std::snprintf(host, sizeof host, "localhost");
        std::string title = settings.value("AEtitle");
        title.erase(std::remove(title.begin(), title.end(), ' '), title.end());
        location.instanceName = std::string(host) + "-" + title;
    }
    location.pendingPath = baseDir + "/Receiver/index-pending.rows";
    return location;
}

std::string StudyIndex::withoutPassword(const std::string& database) {
    std::string shown = database;
    // URI form: scheme://user:password@host/... A password may hold '@', '/' or '?' as
    // typed: what stands from the first ':' before the first '@' up to the last '@' goes
    // (more than the password where a parameter holds an '@' too, never less).
    const auto scheme = shown.find("://");
    if (scheme != std::string::npos) {
        const auto start = scheme + 3;
        const auto colon = shown.find(':', start);
        const auto firstAt = shown.find('@', start);
        if (colon != std::string::npos && firstAt != std::string::npos && colon < firstAt)
            shown.erase(colon, shown.rfind('@') - colon);
    }
    // password=... as a URI parameter or a keyword (its value quoted or up to a separator).
    for (auto at = shown.find("password"); at != std::string::npos;
         at = shown.find("password", at)) {
        const bool starts =
            at == 0 || std::string("?& \t").find(shown[at - 1]) != std::string::npos;
        auto p = at + 8;
        while (p < shown.size() && shown[p] == ' ') ++p;
        if (!starts || p >= shown.size() || shown[p] != '=') {
            at += 8;
            continue;
        }
        ++p;
        while (p < shown.size() && shown[p] == ' ') ++p;
        auto end = p;
        if (end < shown.size() && shown[end] == '\'') {
            for (++end; end < shown.size() && shown[end] != '\''; ++end)
                if (shown[end] == '\\') ++end;
            if (end < shown.size()) ++end;
        } else {
            while (end < shown.size() && std::string("& \t").find(shown[end]) == std::string::npos)
                ++end;
        }
        shown.replace(p, end - p, "(hidden)");
        at = p;
    }
    return shown;
}

bool StudyIndex::open(const IndexLocation& location, std::string* error) {
    if (!location.shared()) return open(location.path, error);
    created_ = false;
    damaged_ = false;
    auto shared = std::make_unique<SharedIndex>(location);
    if (!shared->open(error)) return false;
    shared_ = std::move(shared);
    return true;
}

bool StudyIndex::hasPendingRows() const { return shared_ && shared_->hasPendingRows(); }

void StudyIndex::writePendingRows() {
    if (shared_) shared_->writePendingRows();
}

bool StudyIndex::exec(const char* sql, std::string* error) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    if (error != nullptr) *error = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
}

bool StudyIndex::open(const std::string& path, std::string* error) {
    struct stat info {};
    created_ = ::stat(path.c_str(), &info) != 0;
    damaged_ = false;
    // The index holds patients' names and IDs: owner-only, made so before SQLite opens it
    // (its journal files take the database file's mode).
    if (created_) {
        int fd = -1;
        if (platform::createPrivateFile(path, false, &fd) == 0) ::close(fd);
    } else if (openConnections().load() == 0) {
        // Only while this process holds no connection: closing any descriptor of a file
        // drops every lock the process holds on it (POSIX record locks), SQLite's own among
        // them, and another connection could then take its shared memory for unused.
        for (const char* suffix : {"", "-wal", "-shm"})
            if (platform::pathExists(path + suffix)) platform::makeOwnerOnly(path + suffix);
    }
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        if (error != nullptr) *error = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_create_function_v2(db_, "decoded", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                               decodedFunction, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(db_, "folded", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                               foldedFunction, nullptr, nullptr, nullptr);
    if (!exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", error) ||
        !exec(kSchema, error)) {
        const int code = sqlite3_errcode(db_);
        damaged_ = code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    // An index written before Study ID was kept gets the column, and is read from the
    // trees again at this start so that every row has it.
    bool hasStudyID = false;
    bool hasDecodedNames = false;
    {
        Statement columns(db_, "PRAGMA table_info(instances)");
        while (columns.ok() && columns.step() == SQLITE_ROW) {
            if (columns.text(1) == "study_id") hasStudyID = true;
            if (columns.text(1) == "patient_name_text") hasDecodedNames = true;
        }
    }
    // An index written before the names were kept decoded gets the columns, filled from the
    // rows it has (no rebuild needed).
    if (!hasDecodedNames &&
        !exec("BEGIN;"
              "ALTER TABLE instances ADD COLUMN patient_name_text TEXT;"
              "ALTER TABLE instances ADD COLUMN referring_physician_text TEXT;"
              "UPDATE instances SET patient_name_text = decoded(patient_name, charset),"
              " referring_physician_text = decoded(referring_physician, charset);"
              "COMMIT;",
              error)) {
        exec("ROLLBACK", nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    if (!hasStudyID) {
        if (!exec("ALTER TABLE instances ADD COLUMN study_id TEXT;"
                  "INSERT OR REPLACE INTO state(key, value) VALUES('rebuild', '1');",
                  error)) {
            sqlite3_close(db_);
            db_ = nullptr;
            return false;
        }
    }
    openConnections().fetch_add(1);
    return true;
}

bool StudyIndex::check(std::string* error) {
    if (shared_) return true;  // the database server keeps its own files sound
    if (db_ == nullptr) {
        if (error != nullptr) *error = "the index is not open";
        return false;
    }
    Statement s(db_, "PRAGMA quick_check(1)");
    const int rc = s.ok() ? s.step() : SQLITE_ERROR;
    if (rc == SQLITE_ROW && s.text(0) == "ok") return true;
    const int code = sqlite3_errcode(db_);
    damaged_ = rc == SQLITE_ROW || code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
    if (error != nullptr) *error = rc == SQLITE_ROW ? s.text(0) : sqlite3_errmsg(db_);
    return false;
}

std::string StudyIndex::setAside(const std::string& path, std::string* error) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    for (int n = 0; n < 100; ++n) {
        std::string aside = path + ".damaged-" + stamp;
        if (n > 0) aside += "-" + std::to_string(n);
        const int moved = platform::moveFile(path, aside, false, false);
        if (moved == EEXIST) continue;
        if (moved != 0) {
            if (error != nullptr) *error = platform::errorText(moved);
            return std::string();
        }
        // The log and shared memory of the damaged file belong to it, not to the new one.
        for (const char* suffix : {"-wal", "-shm"}) {
            if (::access((path + suffix).c_str(), F_OK) == 0 &&
                platform::moveFile(path + suffix, aside + suffix, true, false) != 0)
                platform::removeFile(path + suffix);
        }
        return aside;
    }
    if (error != nullptr) *error = "every name for the damaged copy is taken";
    return std::string();
}

std::string StudyIndex::cleanStopMarkPath(const std::string& path) { return path + ".clean-stop"; }

bool StudyIndex::takeCleanStopMark(const std::string& path) {
    // Removing a name needs no free space, so that a full disk cannot keep a stale mark.
    return ::unlink(cleanStopMarkPath(path).c_str()) == 0;
}

bool StudyIndex::setCleanStopMark(const std::string& path, std::string* error) {
    if (shared_ && !shared_->syncPendingRows(error)) return false;
    if (db_ == nullptr && !shared_) {
        if (error != nullptr) *error = "the index is not open";
        return false;
    }
    // A full checkpoint flushes the write-ahead log, writes every committed row into the
    // database file and flushes that (with synchronous=NORMAL); should a reader keep it
    // from ending, the rows are still in the flushed log. (No descriptor of the database's
    // files is opened here: closing it would drop SQLite's locks.)
    if (!shared_ && !exec("PRAGMA wal_checkpoint(FULL)", error)) return false;
    const std::string mark = cleanStopMarkPath(path);
    int fd = -1;
    int failed = platform::createPrivateFile(mark, true, &fd);
    if (failed == 0) {
        failed = platform::syncFile(fd);
        if (::close(fd) != 0 && failed == 0) failed = errno;
    }
    if (failed == 0) failed = platform::syncDirectoryOf(mark);
    if (failed != 0) {
        ::unlink(mark.c_str());
        if (error != nullptr) *error = "cannot write " + mark + ": " + platform::errorText(failed);
        return false;
    }
    return true;
}

bool StudyIndex::needsRebuild() {
    if (shared_) return shared_->needsRebuild();
    if (created_) return true;
    Statement s(db_, "SELECT value FROM state WHERE key = 'rebuild'");
    return s.ok() && s.step() == SQLITE_ROW && s.text(0) == "1";
}

void StudyIndex::markForRebuild() {
    if (shared_) {
        shared_->markForRebuild();
        return;
    }
    if (db_ != nullptr)
        exec("INSERT OR REPLACE INTO state(key, value) VALUES('rebuild', '1')", nullptr);
}

bool StudyIndex::add(const IndexRow& row, IndexRow* other, std::string* error) {
    if (shared_) return shared_->add(row, other, error);
    if (db_ == nullptr) {
        if (error != nullptr) *error = "the index is not open";
        return false;
    }
    if (other != nullptr) {
        Statement q(db_,
                    "SELECT patient_id, study_uid, path FROM instances WHERE sop_instance_uid = ?"
                    " AND path <> ? AND (patient_id <> ? OR study_uid <> ?) LIMIT 1",
                    &findOther_);
        if (q.ok()) {
            q.bind(1, row.sopInstanceUID);
            q.bind(2, row.path);
            q.bind(3, row.patientID);
            q.bind(4, row.studyUID);
            if (q.step() == SQLITE_ROW) {
                other->patientID = q.text(0);
                other->studyUID = q.text(1);
                other->path = q.text(2);
            }
        }
    }
    Statement s(db_, kInsert, &insert_);
    if (!s.ok()) {
        if (error != nullptr) *error = sqlite3_errmsg(db_);
        return false;
    }
    bindRow(s, row);
    if (s.step() != SQLITE_DONE) {
        if (error != nullptr) *error = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

bool StudyIndex::begin(std::string* error) {
    return shared_ ? shared_->begin(error) : exec("BEGIN IMMEDIATE", error);
}

bool StudyIndex::commit(std::string* error) {
    return shared_ ? shared_->commit(error) : exec("COMMIT", error);
}

void StudyIndex::rollback() {
    if (shared_) {
        shared_->rollback();
        return;
    }
    // A failed statement may have ended the transaction already.
    if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) exec("ROLLBACK", nullptr);
}

bool StudyIndex::rebuild(const std::vector<std::string>& roots, const RowReader& read,
                         const std::function<void(size_t)>& progress,
                         std::vector<std::string>* unreadable, size_t* added, std::string* error) {
    if (shared_) return shared_->rebuild(roots, read, progress, unreadable, added, error);
    *added = 0;
    if (!exec("BEGIN IMMEDIATE; DELETE FROM instances;", error)) return false;
    Statement s(db_, kInsert);
    if (!s.ok()) {
        if (error != nullptr) *error = sqlite3_errmsg(db_);
        exec("ROLLBACK", nullptr);
        return false;
    }
    size_t seen = 0;
    const bool walked = readObjectFiles(roots, read, progress, nullptr, unreadable, &seen, added,
                                        [&](const IndexRow& row) {
                                            s.reset();
                                            bindRow(s, row);
                                            return s.step() == SQLITE_DONE;
                                        });
    if (!walked) {
        if (error != nullptr) *error = sqlite3_errmsg(db_);
        exec("ROLLBACK", nullptr);
        return false;
    }
    if (!exec("DELETE FROM state WHERE key = 'rebuild'; COMMIT;", error)) {
        exec("ROLLBACK", nullptr);
        return false;
    }
    created_ = false;
    return true;
}

bool StudyIndex::reconcile(const std::vector<std::string>& roots, const RowReader& read,
                           const std::function<void(size_t)>& progress,
                           std::vector<std::string>* unreadable, Reconciled* result,
                           std::string* error) {
    if (shared_) return shared_->reconcile(roots, read, progress, unreadable, result, error);
    *result = Reconciled{};
    auto failed = [this, error]() {
        if (error != nullptr) *error = sqlite3_errmsg(db_);
        exec("ROLLBACK", nullptr);
        return false;
    };
    if (!exec("BEGIN IMMEDIATE", error)) return false;
    std::unordered_set<std::string> indexed;
    {
        Statement paths(db_, "SELECT path FROM instances");
        if (!paths.ok()) return failed();
        int rc;
        while ((rc = paths.step()) == SQLITE_ROW) indexed.insert(paths.text(0));
        if (rc != SQLITE_DONE) return failed();
    }
    Statement insert(db_, kInsert);
    if (!insert.ok()) return failed();
    const bool walked = readObjectFiles(roots, read, progress, &indexed, unreadable, &result->seen,
                                        &result->added, [&](const IndexRow& row) {
                                            insert.reset();
                                            bindRow(insert, row);
                                            return insert.step() == SQLITE_DONE;
                                        });
    if (!walked) return failed();
    // What is left had no file under the roots: its row goes once its file is gone.
    Statement drop(db_, "DELETE FROM instances WHERE path = ?");
    if (!drop.ok()) return failed();
    for (const std::string& path : indexed) {
        if (!fileGone(path)) continue;
        drop.reset();
        drop.bind(1, path);
        if (drop.step() != SQLITE_DONE) return failed();
        ++result->dropped;
    }
    if (!exec("COMMIT", error)) {
        exec("ROLLBACK", nullptr);
        return false;
    }
    return true;
}

bool StudyIndex::find(const std::string& levelText, const std::vector<IndexKey>& keys,
                      std::vector<std::vector<std::string>>* matches, std::string* error,
                      const IndexFindOptions& options) {
    const int level = levelOf(levelText);
    if (shared_ && level >= 0) {
        const size_t before = matches->size();
        if (!shared_->find(level, keys, matches, error)) return false;
        for (size_t i = before; i < matches->size(); ++i) settleValues(keys, &(*matches)[i]);
        if (options.mixedCharacterSets != nullptr)
            options.mixedCharacterSets->resize(options.mixedCharacterSets->size() +
                                               matches->size() - before);
        return true;
    }
    if (db_ == nullptr || level < 0) {
        if (error != nullptr) *error = db_ == nullptr ? "the index is not open" : "no such level";
        return false;
    }
    std::string columns;
    for (const IndexKey& key : keys) {
        const Attribute* a = attributeOf(key.tag);
        std::string expression = "''";
        const bool text =
            key.vr == "PN" || key.vr == "LO" || key.vr == "SH" || key.vr == "ST" || key.vr == "LT";
        if (a != nullptr && a->level <= level && a->column != nullptr)
            expression = !options.decodedText || !text ? std::string("MAX(") + a->column + ")"
                         : decodedColumn(a->column) != nullptr
                             ? std::string("MAX(") + decodedColumn(a->column) + ")"
                             : std::string("MAX(decoded(") + a->column + ", charset))";
        else if (a != nullptr && a->level <= level)
            expression = a->aggregate;
        columns += (columns.empty() ? "" : ", ") + expression;
    }
    // Last: whether the match's rows name more than one character set.
    columns += std::string(columns.empty() ? "" : ", ") + "COUNT(DISTINCT charset) > 1";
    std::vector<std::string> params;
    const std::string where = whereClause(Dialect::Sqlite, level, keys, &params, options.fuzzy);
    const std::string sql = "SELECT " + columns + " FROM instances WHERE 1" + where + " GROUP BY " +
                            groupColumn(level) + " ORDER BY MIN(rowid)";
    Statement s(db_, sql);
    if (!s.ok()) {
        if (error != nullptr) *error = sqlite3_errmsg(db_);
        return false;
    }
    s.bindAll(params);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        std::vector<std::string> values;
        for (size_t i = 0; i < keys.size(); ++i) values.push_back(s.text(static_cast<int>(i)));
        settleValues(keys, &values);
        matches->push_back(std::move(values));
        if (options.mixedCharacterSets != nullptr)
            options.mixedCharacterSets->push_back(s.integer(static_cast<int>(keys.size())) != 0);
    }
    if (rc != SQLITE_DONE) {
        if (error != nullptr) *error = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

bool StudyIndex::select(const std::string& levelText, const std::vector<IndexKey>& keys,
                        std::vector<StoredObject>* objects, std::string* error) {
    const int level = levelOf(levelText);
    if (shared_ && level >= 0) return shared_->select(level, keys, objects, error);
    if (db_ == nullptr || level < 0) {
        if (error != nullptr) *error = db_ == nullptr ? "the index is not open" : "no such level";
        return false;
    }
    std::vector<std::string> params;
    const std::string where = whereClause(Dialect::Sqlite, level, keys, &params);
    Statement s(db_,
                "SELECT MIN(path), MAX(sop_class_uid), sop_instance_uid, MAX(modality),"
                " MAX(transfer_syntax) FROM instances WHERE 1" +
                    where + " GROUP BY sop_instance_uid ORDER BY MIN(rowid)");
    if (!s.ok()) {
        if (error != nullptr) *error = sqlite3_errmsg(db_);
        return false;
    }
    s.bindAll(params);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW)
        objects->push_back({s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), std::string()});
    if (rc != SQLITE_DONE) {
        if (error != nullptr) *error = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

bool StudyIndex::patientIDsUnder(const std::string& root, std::vector<std::string>* out,
                                 std::string* error) {
    if (shared_) return shared_->patientIDsUnder(root, out, error);
    if (db_ == nullptr) {
        if (error != nullptr) *error = "the index is not open";
        return false;
    }
    // Compared as bytes (a text's substr counts characters).
    Statement s(db_,
                "SELECT DISTINCT patient_id FROM instances"
                " WHERE substr(CAST(path AS BLOB), 1, ?2) = CAST(?1 AS BLOB)");
    if (!s.ok()) {
        if (error != nullptr) *error = sqlite3_errmsg(db_);
        return false;
    }
    const std::string prefix = root + "/";
    s.bind(1, prefix);
    s.bind(2, static_cast<int64_t>(prefix.size()));
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) out->push_back(s.text(0));
    if (rc != SQLITE_DONE) {
        if (error != nullptr) *error = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

namespace {

// One study of the list from its columns (as studies() selects them); false when the
// filter leaves it out.
bool takeStudy(const std::vector<std::string>& c, const std::string& wanted, StudySummary* study) {
    study->patientName = c[0];
    study->patientID = c[1];
    study->studyDate = c[2];
    study->modalities = c[3];
    study->characterSet = c[4];
    study->lastReceived = c[5];
    study->studyUID = c[6];
    // The directory that holds all of the study's files.
    std::filesystem::path first = std::filesystem::path(c[7]).parent_path();
    const std::filesystem::path last = std::filesystem::path(c[10]).parent_path();
    while (!first.empty() && first != first.root_path() &&
           std::mismatch(first.begin(), first.end(), last.begin(), last.end()).first != first.end())
        first = first.parent_path();
    study->directory = first.string();
    study->series = std::atoi(c[8].c_str());
    study->images = std::atoi(c[9].c_str());
    if (wanted.empty()) return true;
    // Names and IDs as a person reads them: decoded, case and accents folded, "^" and
    // spaces alike.
    const DcmCharacterSet charset(study->characterSet);
    bool found = false;
    for (const std::string& value :
         {charset.decode(study->patientName), charset.decode(study->patientID), study->studyDate,
          study->modalities})
        found = found || searchForm(value).find(wanted) != std::string::npos;
    return found;
}

}  // namespace

bool StudyIndex::studies(const std::string& filter, std::vector<StudySummary>* out,
                         std::string* error) {
    // The filter is matched on the search forms of the decoded values.
    const std::string wanted = searchForm(filter);
    if (shared_) {
        std::vector<std::vector<std::string>> rows;
        if (!shared_->studyRows(&rows, error)) return false;
        for (const std::vector<std::string>& row : rows) {
            StudySummary study;
            if (takeStudy(row, wanted, &study)) out->push_back(std::move(study));
        }
        return true;
    }
    if (db_ == nullptr) {
        if (error != nullptr) *error = "the index is not open";
        return false;
    }
    Statement s(db_,
                "SELECT MAX(patient_name), MAX(patient_id), MAX(study_date),"
                " REPLACE(GROUP_CONCAT(DISTINCT modality), ',', '\\'), MAX(charset),"
                " MAX(received_at), study_uid, MIN(path), COUNT(DISTINCT series_uid),"
                " COUNT(DISTINCT sop_instance_uid), MAX(path)"
                " FROM instances GROUP BY study_uid"
                " ORDER BY MAX(received_at) DESC, MAX(rowid) DESC");
    if (!s.ok()) {
        if (error != nullptr) *error = sqlite3_errmsg(db_);
        return false;
    }
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        std::vector<std::string> columns;
        for (int i = 0; i < 11; ++i) columns.push_back(s.text(i));
        StudySummary study;
        if (takeStudy(columns, wanted, &study)) out->push_back(std::move(study));
    }
    if (rc != SQLITE_DONE) {
        if (error != nullptr) *error = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

bool StudyIndex::studyImages(const std::string& studyUID, std::vector<StudyImage>* out,
                             std::string* error) {
    if (shared_) return shared_->studyImages(studyUID, out, error);
    if (db_ == nullptr) {
        if (error != nullptr) *error = "the index is not open";
        return false;
    }
    // Series numbers and instance numbers are IS text: ordered as numbers where they are.
    Statement s(
        db_,
        "SELECT series_uid, series_number, series_description, modality, instance_number,"
        " path FROM instances WHERE study_uid = ?1 ORDER BY"
        " CAST(series_number AS INTEGER), series_uid, CAST(instance_number AS INTEGER), rowid");
    if (!s.ok()) {
        if (error != nullptr) *error = sqlite3_errmsg(db_);
        return false;
    }
    s.bind(1, studyUID);
    while (s.step() == SQLITE_ROW)
        out->push_back({s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5)});
    return true;
}

size_t StudyIndex::rowCount() {
    if (shared_) return shared_->rowCount();
    if (db_ == nullptr) return 0;
    Statement s(db_, "SELECT COUNT(*) FROM instances");
    return s.ok() && s.step() == SQLITE_ROW ? static_cast<size_t>(s.integer(0)) : 0;
}

int64_t StudyIndex::changeStamp() {
    if (shared_) return shared_->changeStamp();
    if (db_ == nullptr) return -1;
    Statement s(db_, "PRAGMA data_version");
    const int64_t version = s.ok() && s.step() == SQLITE_ROW ? s.integer(0) : 0;
    return version * 1000003 + sqlite3_total_changes(db_);
}
