/*
 * Sends stored objects on to the configured destinations through a queue on disk. Settings lines
 * become rules; an object gets one row per matching rule, and each rule has a thread that reads
 * its rows in id order and sends them over one association at a time. Changes to the queue are
 * committed in shared batches, while successes are marked in a second database, so that a success
 * needs no commit in the queue. A generation counter and a condition variable wake the senders,
 * and held row ids keep back objects whose files are not yet flushed.
 */
#include "Forwarding.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>

#include "ToolkitContext.h"
#include "condition.h"
#include "decodedcopy.h"
#include "dulcond.h"
#include "dulfsm.h"
#include "dulprotocol.h"
#include "movestore.h"
#include "negotiation.h"
#include "platform.h"
#include "settings.h"
#include "synchlog.h"
#include "uid.h"

namespace {

constexpr const char kToPrefix[] = "ForwardTo.";
constexpr const char kFilterPrefix[] = "ForwardFilter.";
// A refused or failed object is tried this many times before it is marked failed.
constexpr int kMaxAttempts = 5;
// Waits between tries: 1, 2, 4 ... seconds, never more than a minute.
constexpr int kLongestDelaySeconds = 60;
// An association without anything more to send is released after this idle time.
constexpr int kIdleReleaseMilliseconds = 2000;
// The rows of sent objects are removed at the latest when this many are marked.
constexpr size_t kRemoveSentAfter = 4096;
// A sender without anything to send looks at the queue again after this (at once when rows
// are queued).
constexpr int kIdlePollMilliseconds = 1000;
constexpr size_t kRun = 64;  // entries read from the queue at a time
// A stop lets a sender finish the object it is sending for this long before its waits on
// the destination are cut.
constexpr int kStopGraceMilliseconds = 1000;
// The sender threads' nice value, this much above (a priority below) the receiver's.
constexpr int kSenderNice = 10;

// Stored as integers in queue.state, and some of the SQL below writes 0 and 1 out, so the values
// must stay as they are.
enum State { kWaiting = 0, kSent = 1, kFailed = 2 };

bool startsWithCaseBlind(const std::string& text, const char* prefix, size_t length) {
    return text.size() > length && strncasecmp(text.c_str(), prefix, length) == 0;
}

// Splits at commas and drops empty items: "CT,,MR," gives CT and MR. The loop still runs with
// start equal to the size, which handles an empty text or a comma at the end, and stops once start
// has passed it.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    std::string::size_type start = 0;
    while (start <= text.size()) {
        std::string::size_type comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = aeTitleWithoutSpaces(text.substr(start, comma - start));
        if (!item.empty()) items.push_back(item);
        start = comma + 1;
    }
    return items;
}

// An empty list matches nothing here; forwardRuleMatches tests for emptiness first, because there
// an empty list means no restriction.
bool listed(const std::vector<std::string>& list, const std::string& value, bool caseBlind) {
    const std::string wanted = aeTitleWithoutSpaces(value);
    for (const std::string& item : list)
        if (caseBlind ? strcasecmp(item.c_str(), wanted.c_str()) == 0 : item == wanted) return true;
    return false;
}

// Doubles from 1 second with each further try: 1, 2, 3 and 6 tries give 1, 2, 4 and 32, and a
// seventh reaches 64, cut to 60. Leaving the loop at the limit also keeps a long row of failed
// connections from overflowing the int.
int delaySeconds(int tries) {
    int delay = 1;
    for (int i = 1; i < tries && delay < kLongestDelaySeconds; ++i) delay *= 2;
    return std::min(delay, kLongestDelaySeconds);
}

// The conditions pushed since `depth`, as one text, taken off the stack.
std::string takeConditions(ConditionClass& cond, int depth) {
    // The texts are read from the oldest up before anything is popped; popping back to depth
    // leaves conditions pushed earlier in place.
    std::string text;
    for (int i = depth; i < ConditionClass::depth(); ++i) {
        const std::string line = ConditionClass::textAt(i);
        if (!line.empty()) text += (text.empty() ? "" : "; ") + line;
    }
    while (ConditionClass::depth() > depth) cond.COND_TakeCondition(false);
    return text;
}

// The progress of a send: nothing to show for it.
CONDITION sendProgress(MsgCStoreReq*, MsgCStoreResp*, unsigned long, unsigned long, const char*,
                       DimseServer*, DumpMSG*) {
    return SrvNormal;
}

std::string hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
    return text;
}

// A NULL column comes back as a null pointer, from which a std::string must not be built, so it
// becomes an empty text.
std::string column(sqlite3_stmt* statement, int index) {
    const unsigned char* text = sqlite3_column_text(statement, index);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// Owns one prepared statement. When the SQL cannot be prepared, s stays null, and stepping it
// reports misuse rather than a row or completion, so callers that check the step see a failure.
struct Statement {
    sqlite3_stmt* s = nullptr;
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
    ~Statement() { sqlite3_finalize(s); }
    void bind(int i, const std::string& text) {
        sqlite3_bind_text(s, i, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void bind(int i, int64_t value) { sqlite3_bind_int64(s, i, value); }
};

}  // namespace

// ---- settings ----------------------------------------------------------------------

bool parseForwardFilter(const std::string& text, ForwardRule* rule, std::string* error) {
    // Semicolons and spaces both separate terms, so a value cannot contain a space: "modality=CT,
    // MR" falls into "modality=CT," and "MR", and the second is refused as unknown. A repeated
    // term replaces the earlier one. On failure the rule may be partly filled, and forwardRules
    // drops it.
    std::string normal = text;
    std::replace(normal.begin(), normal.end(), ';', ' ');
    std::string::size_type at = 0;
    while (at < normal.size()) {
        const auto start = normal.find_first_not_of(' ', at);
        if (start == std::string::npos) break;
        auto end = normal.find(' ', start);
        if (end == std::string::npos) end = normal.size();
        const std::string term = normal.substr(start, end - start);
        at = end;
        const auto equals = term.find('=');
        const std::string key = term.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : term.substr(equals + 1);
        if (equals == std::string::npos && (strcasecmp(key.c_str(), "anonymized") == 0 ||
                                            strcasecmp(key.c_str(), "anonymised") == 0)) {
            rule->anonymizedOnly = true;
        } else if (equals != std::string::npos && strcasecmp(key.c_str(), "modality") == 0 &&
                   !splitList(value).empty()) {
            rule->modalities = splitList(value);
        } else if (equals != std::string::npos && strcasecmp(key.c_str(), "calling") == 0 &&
                   !splitList(value).empty()) {
            rule->callingTitles = splitList(value);
        } else {
            *error = "unknown term \"" + term +
                     "\" (the terms are anonymized, modality=A,B and calling=AE1,AE2)";
            return false;
        }
    }
    return true;
}

// Filters are gathered in a pass of their own, so that a ForwardFilter line may stand before or
// after its ForwardTo line. A destination with a bad filter is left out altogether, since ignoring
// the filter would forward more than was asked for.
std::vector<ForwardRule> forwardRules(const SettingsList& settings,
                                      std::vector<std::string>* problems) {
    std::vector<ForwardRule> rules;
    std::map<std::string, std::string> filters;
    const size_t toLength = sizeof kToPrefix - 1, filterLength = sizeof kFilterPrefix - 1;
    for (const std::string& line : settings.lines()) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        if (startsWithCaseBlind(line, kFilterPrefix, filterLength) && equals > filterLength)
            filters.emplace(line.substr(filterLength, equals - filterLength),
                            line.substr(equals + 1));
    }
    for (const std::string& line : settings.lines()) {
        const auto equals = line.find('=');
        if (equals == std::string::npos || equals <= toLength ||
            !startsWithCaseBlind(line, kToPrefix, toLength))
            continue;
        ForwardRule rule;
        rule.name = line.substr(toLength, equals - toLength);
        const std::string value = aeTitleWithoutSpaces(line.substr(equals + 1));
        const auto at = value.find('@');
        // Names are compared exactly, although the prefixes ignore case. Only accepted rules are
        // looked at, so a line that follows a rejected one of the same name can still take its
        // place.
        const bool sameName = std::any_of(
            rules.begin(), rules.end(), [&](const ForwardRule& r) { return r.name == rule.name; });
        if (sameName) {
            problems->push_back("ForwardTo." + rule.name + " is set twice; the first is used");
            continue;
        }
        // The text before the first @ is the AE title and needs 1 to 16 characters: in
        // "ARCHIVE@host:104" at is 7, the title is ARCHIVE and host:104 is parsed as the address.
        if (at == std::string::npos || at == 0 || at > 16 ||
            !parseDestinationAddress(value.substr(at + 1), &rule.address)) {
            problems->push_back("ForwardTo." + rule.name + "=" + value +
                                " is not AE@host:port (or AE@tls://host:port); nothing is "
                                "forwarded there");
            continue;
        }
        rule.aeTitle = value.substr(0, at);
        const auto filter = filters.find(rule.name);
        std::string error;
        if (filter != filters.end() && !parseForwardFilter(filter->second, &rule, &error)) {
            problems->push_back("ForwardFilter." + rule.name + ": " + error +
                                "; nothing is forwarded to " + rule.name);
            continue;
        }
        rules.push_back(rule);
    }
    for (const auto& filter : filters)
        if (std::none_of(rules.begin(), rules.end(),
                         [&](const ForwardRule& r) { return r.name == filter.first; }) &&
            std::none_of(problems->begin(), problems->end(), [&](const std::string& p) {
                return p.find("ForwardTo." + filter.first) != std::string::npos ||
                       p.find("ForwardFilter." + filter.first) != std::string::npos;
            }))
            problems->push_back("ForwardFilter." + filter.first + " has no ForwardTo." +
                                filter.first + "; it is not used");
    return rules;
}

// The conditions must all hold, while one matching entry within a list is enough. Modalities
// ignore case; calling AE titles do not.
bool forwardRuleMatches(const ForwardRule& rule, const ForwardedObject& object) {
    if (rule.anonymizedOnly && !object.anonymized) return false;
    if (!rule.modalities.empty() && !listed(rule.modalities, object.modality, true)) return false;
    if (!rule.callingTitles.empty() && !listed(rule.callingTitles, object.callingTitle, false))
        return false;
    return true;
}

// ---- the queue ---------------------------------------------------------------------

std::string ForwardQueue::pathFor(const std::string& baseDir) {
    return baseDir + "/ForwardQueue.sqlite";
}

// The committer is joined before the connections close. Its loop goes on until pending_ is empty,
// so rows handed in through addSoon are still committed while db_ is open.
ForwardQueue::~ForwardQueue() {
    {
        std::lock_guard<std::mutex> guard(changeLock_);
        closing_ = true;
        changed_.notify_all();
    }
    if (committer_.joinable()) committer_.join();
    if (db_ != nullptr) sqlite3_close(db_);
    if (reader_ != nullptr) sqlite3_close(reader_);
    if (marks_ != nullptr) sqlite3_close(marks_);
}

std::string ForwardQueue::marksPathFor(const std::string& queuePath) {
    const auto slash = queuePath.rfind('/');
    return (slash == std::string::npos ? std::string() : queuePath.substr(0, slash + 1)) +
           "ForwardSent.sqlite";
}

bool ForwardQueue::exec(sqlite3* db, const char* sql, std::string* error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    if (error != nullptr) *error = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return false;
}

// Read-only use opens just the reader. Otherwise db_ changes the queue, marks_ records sent
// objects and reader_ serves the queries, which WAL lets run beside a writer. With flushEachCommit
// a commit is on disk when it returns; with synchronous=NORMAL the latest commits can be lost in a
// power failure, though the database stays consistent.
bool ForwardQueue::open(const std::string& path, std::string* error, bool readOnly,
                        bool flushEachCommit) {
    // The queue names the objects' paths (patient IDs among the directories) and UIDs: a new
    // one is made owner-only before SQLite opens it, as the index is (its journal files take
    // the database file's mode). Only a file that did not exist is made, so no descriptor of
    // a file another connection holds is closed (that would drop its locks).
    const std::string marksPath = marksPathFor(path);
    if (!readOnly) {
        for (const std::string& file : {path, marksPath}) {
            int fd = -1;
            if (platform::createPrivateFile(file, false, &fd) == 0) ::close(fd);
        }
    }
    auto connect = [&](const std::string& file, int flags, sqlite3** db) {
        if (sqlite3_open_v2(file.c_str(), db, flags | SQLITE_OPEN_FULLMUTEX, nullptr) !=
            SQLITE_OK) {
            *error = *db != nullptr ? sqlite3_errmsg(*db) : "cannot open";
            return false;
        }
        sqlite3_busy_timeout(*db, 5000);
        return true;
    };
    // The reader sees the marks beside the rows (a queue of an earlier version has none).
    auto attachMarks = [&] {
        // Without the marks file the plain queue is read, and marksAttached_ stays false so that
        // the queries leave out the marks schema.
        struct stat st {};
        if (::stat(marksPath.c_str(), &st) != 0) return true;
        Statement attach(reader_, "ATTACH DATABASE ? AS marks");
        attach.bind(1, marksPath);
        if (sqlite3_step(attach.s) != SQLITE_DONE) {
            *error = sqlite3_errmsg(reader_);
            return false;
        }
        marksAttached_ = true;
        return true;
    };
    if (readOnly) return connect(path, SQLITE_OPEN_READONLY, &reader_) && attachMarks();
    if (!connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &db_)) return false;
    if (!exec(flushEachCommit ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                              : "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;",
              error))
        return false;
    // AUTOINCREMENT keeps the id of a removed row from being given out again; a mark left behind
    // would otherwise hide a new row with the same id. The index serves waiting(), which asks for
    // one destination and state in id order.
    if (!exec("CREATE TABLE IF NOT EXISTS queue(id INTEGER PRIMARY KEY AUTOINCREMENT,"
              " destination TEXT NOT NULL, path TEXT NOT NULL, class TEXT NOT NULL,"
              " instance TEXT NOT NULL, syntax TEXT NOT NULL, state INTEGER NOT NULL DEFAULT 0,"
              " attempts INTEGER NOT NULL DEFAULT 0, error TEXT NOT NULL DEFAULT '',"
              " queued TEXT NOT NULL DEFAULT (datetime('now')));"
              "CREATE INDEX IF NOT EXISTS queue_waiting ON queue(destination, state, id);"
              "CREATE TABLE IF NOT EXISTS last_error(destination TEXT PRIMARY KEY,"
              " error TEXT NOT NULL, at TEXT NOT NULL DEFAULT (datetime('now')));"
              "CREATE TABLE IF NOT EXISTS sent(destination TEXT PRIMARY KEY,"
              " count INTEGER NOT NULL);",
              error))
        return false;
    // A queue that kept the rows of sent objects (as earlier versions did) becomes counts.
    if (!exec("BEGIN IMMEDIATE;"
              "INSERT INTO sent(destination, count) SELECT destination, count(*) FROM queue"
              " WHERE state=1 GROUP BY destination"
              " ON CONFLICT(destination) DO UPDATE SET count=count+excluded.count;"
              "DELETE FROM queue WHERE state=1;"
              "COMMIT;",
              error)) {
        // A script that fails can stop inside its transaction, which must be closed. When it
        // succeeds, a stored count of 5 and three rows in state 1 become a count of 8.
        exec("ROLLBACK", nullptr);
        return false;
    }
    if (!connect(marksPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &marks_) ||
        !exec(marks_,
              flushEachCommit ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                              : "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;",
              error) ||
        !exec(marks_,
              "CREATE TABLE IF NOT EXISTS sent(id INTEGER PRIMARY KEY,"
              " destination TEXT NOT NULL);"
              "CREATE TABLE IF NOT EXISTS counts(destination TEXT PRIMARY KEY,"
              " count INTEGER NOT NULL);",
              error))
        return false;
    // removeSent clears rows that an earlier run marked but had not yet removed. It comes last
    // because it needs the connections and tables made above.
    return connect(path, SQLITE_OPEN_READWRITE, &reader_) && attachMarks() && removeSent();
}

// One change on its way through a batch. The committing thread writes ok and error without the
// lock and done is set under it afterwards, so the result may be read once done is true.
struct ForwardQueue::Change {
    std::function<bool(std::string*)> apply;  // runs inside the batch's transaction
    bool done = false;
    bool ok = false;
    std::string error;
};

// Hands in a change without waiting for it. With wakeCommitter a background thread, started at
// first need, commits it; without, the change stays in pending_ until a wait or a running
// committer takes it.
ForwardQueue::Ticket ForwardQueue::submit(std::function<bool(std::string*)> apply,
                                          bool wakeCommitter) {
    auto ticket = std::make_shared<Change>();
    ticket->apply = std::move(apply);
    std::lock_guard<std::mutex> guard(changeLock_);
    if (db_ == nullptr) {
        ticket->done = true;
        ticket->error = "the queue was opened read-only";
        return ticket;
    }
    pending_.push_back(ticket);
    if (wakeCommitter) {
        if (!committer_.joinable())
            committer_ = std::thread([this] {
                std::unique_lock<std::mutex> guard(changeLock_);
                // The thread leaves when the queue is closing and nothing is pending, so closing
                // does not drop changes already handed in.
                while (!closing_ || !pending_.empty()) {
                    if (committing_ || pending_.empty())
                        changed_.wait(guard);
                    else
                        lead(guard);
                }
            });
        changed_.notify_all();
    }
    return ticket;
}

// With the lock held and no commit running: commits everything handed in so far.
void ForwardQueue::lead(std::unique_lock<std::mutex>& guard) {
    // committing_ keeps other threads from leading while the lock is released for the disk work,
    // so one batch at a time uses db_ and changes handed in meanwhile gather for the next.
    committing_ = true;
    std::vector<Ticket> batch;
    batch.swap(pending_);
    guard.unlock();
    commit(batch);
    guard.lock();
    for (const Ticket& c : batch) c->done = true;
    committing_ = false;
    changed_.notify_all();
}

bool ForwardQueue::wait(const Ticket& ticket, std::string* error) {
    std::unique_lock<std::mutex> guard(changeLock_);
    // The first to come while no commit runs commits everything handed in so far; the
    // others wait for that commit, or for the next when theirs came too late for it.
    while (!ticket->done) {
        // If no commit runs and this ticket is not done, it is still in pending_, so leading
        // serves it.
        if (!committing_ && !pending_.empty())
            lead(guard);
        else
            changed_.wait(guard);
    }
    if (!ticket->ok && error != nullptr) *error = ticket->error;
    return ticket->ok;
}

// apply may run on another thread, yet it may capture the caller's locals by reference, because
// wait returns only once the change has been run or given up.
bool ForwardQueue::change(std::function<bool(std::string*)> apply, std::string* error) {
    return wait(submit(std::move(apply), false), error);
}

// Runs without changeLock_. A change counts as made only when its savepoint is released and the
// whole batch is then committed. In a batch of three whose second change fails, the first and
// third are kept and the second reports its own error.
void ForwardQueue::commit(const std::vector<Ticket>& batch) {
    std::string error;
    bool open = exec("BEGIN IMMEDIATE", &error);
    for (const Ticket& c : batch) {
        if (!open) break;
        // Each change on its own: one that fails is taken back alone.
        if (!exec("SAVEPOINT one", &error)) {
            open = false;
            break;
        }
        c->ok = c->apply(&c->error);
        // ROLLBACK TO leaves the savepoint open, so it is released as well. Some errors make
        // SQLite roll back the whole transaction by itself; autocommit is then on again and the
        // batch is given up.
        if (c->ok ? !exec("RELEASE one", &error)
                  : !exec("ROLLBACK TO one; RELEASE one", &error) || sqlite3_get_autocommit(db_))
            open = false;
    }
    if (open && !exec("COMMIT", &error)) open = false;
    if (open) return;
    // Nothing of the batch is committed.
    if (!sqlite3_get_autocommit(db_)) exec("ROLLBACK", nullptr);
    for (const Ticket& c : batch) {
        // A change that failed with an error of its own keeps it; the others get the error that
        // ended the batch.
        if (c->ok || c->error.empty()) c->error = error.empty() ? "not committed" : error;
        c->ok = false;
    }
}

// Writes one row per destination inside the batch's savepoint, so a failure at the second
// destination takes back the row of the first too. eachRow gets the ids before the commit makes
// the rows visible to other connections.
bool ForwardQueue::insert(const std::vector<std::string>& destinations,
                          const ForwardedObject& object,
                          const std::function<void(int64_t)>& eachRow, std::string* why) {
    Statement insert(db_,
                     "INSERT INTO queue(destination, path, class, instance, syntax) "
                     "VALUES(?,?,?,?,?)");
    for (const std::string& destination : destinations) {
        sqlite3_reset(insert.s);
        insert.bind(1, destination);
        insert.bind(2, object.path);
        insert.bind(3, object.classUID);
        insert.bind(4, object.instanceUID);
        insert.bind(5, object.transferSyntax);
        if (sqlite3_step(insert.s) != SQLITE_DONE) {
            *why = sqlite3_errmsg(db_);
            return false;
        }
        if (eachRow) eachRow(sqlite3_last_insert_rowid(db_));
    }
    return true;
}

bool ForwardQueue::add(const std::vector<std::string>& destinations, const ForwardedObject& object,
                       std::string* error) {
    return change([&](std::string* why) { return insert(destinations, object, nullptr, why); },
                  error);
}

ForwardQueue::Ticket ForwardQueue::addSoon(const std::vector<std::string>& destinations,
                                           const ForwardedObject& object,
                                           std::function<void(int64_t)> eachRow) {
    // The values are captured by copy, since the commit may run after this call has returned.
    return submit([this, destinations, object, eachRow](
                      std::string* why) { return insert(destinations, object, eachRow, why); },
                  true);
}

bool ForwardQueue::remove(const std::vector<int64_t>& ids) {
    return change(
        [&](std::string* why) {
            Statement remove(db_, "DELETE FROM queue WHERE id=?");
            for (const int64_t id : ids) {
                sqlite3_reset(remove.s);
                remove.bind(1, id);
                if (sqlite3_step(remove.s) != SQLITE_DONE) {
                    *why = sqlite3_errmsg(db_);
                    return false;
                }
            }
            return true;
        },
        nullptr);
}

// Gives the oldest waiting rows by id, up to limit. Rows marked as sent are left out although they
// are still in state 0, because markSent writes to the other database. When false is returned,
// entries may hold part of the rows.
bool ForwardQueue::waiting(const std::string& destination, size_t limit,
                           std::vector<Entry>* entries) {
    std::lock_guard<std::mutex> guard(readLock_);
    entries->clear();
    Statement select(reader_, marksAttached_
                                  ? "SELECT id, path, class, instance, syntax, attempts FROM queue "
                                    "WHERE destination=? AND state=0 AND id NOT IN "
                                    "(SELECT id FROM marks.sent) ORDER BY id LIMIT ?"
                                  : "SELECT id, path, class, instance, syntax, attempts FROM queue "
                                    "WHERE destination=? AND state=0 ORDER BY id LIMIT ?");
    select.bind(1, destination);
    select.bind(2, static_cast<int64_t>(limit));
    int step;
    while ((step = sqlite3_step(select.s)) == SQLITE_ROW) {
        Entry entry;
        entry.id = sqlite3_column_int64(select.s, 0);
        entry.path = column(select.s, 1);
        entry.classUID = column(select.s, 2);
        entry.instanceUID = column(select.s, 3);
        entry.transferSyntax = column(select.s, 4);
        entry.attempts = sqlite3_column_int(select.s, 5);
        entries->push_back(entry);
    }
    return step == SQLITE_DONE;
}

// The mark and the count change in one transaction. A repeated id changes neither: the insert is
// ignored, sqlite3_changes gives 0 and the count is left alone. On false the row is still waiting
// in the queue.
bool ForwardQueue::markSent(int64_t id, const std::string& destination) {
    if (marks_ == nullptr) return false;
    std::lock_guard<std::mutex> guard(marksLock_);
    if (!exec(marks_, "BEGIN IMMEDIATE", nullptr)) return false;
    Statement mark(marks_, "INSERT OR IGNORE INTO sent(id, destination) VALUES(?,?)");
    mark.bind(1, id);
    mark.bind(2, destination);
    bool ok = sqlite3_step(mark.s) == SQLITE_DONE;
    const bool marked = ok && sqlite3_changes(marks_) > 0;
    if (marked) {
        Statement count(marks_,
                        "INSERT INTO counts(destination, count) VALUES(?, 1)"
                        " ON CONFLICT(destination) DO UPDATE SET count=count+1");
        count.bind(1, destination);
        ok = sqlite3_step(count.s) == SQLITE_DONE;
    }
    if (ok && exec(marks_, "COMMIT", nullptr)) {
        if (marked) ++sentMarks_;
        return true;
    }
    exec(marks_, "ROLLBACK", nullptr);
    return false;
}

// The ids are read once and the same list serves both deletions, so an object marked meanwhile
// keeps its mark for the next call. removeLock_ is held throughout, but marksLock_ only around
// work on the marks database, so other senders can go on marking while the rows are removed.
bool ForwardQueue::removeSent() {
    if (marks_ == nullptr) return true;
    std::lock_guard<std::mutex> guard(removeLock_);
    std::vector<int64_t> ids;
    {
        std::lock_guard<std::mutex> marks(marksLock_);
        Statement select(marks_, "SELECT id FROM sent");
        while (sqlite3_step(select.s) == SQLITE_ROW)
            ids.push_back(sqlite3_column_int64(select.s, 0));
    }
    if (ids.empty()) {
        sentMarks_ = 0;
        return true;
    }
    // The rows go first, for good; only then their marks (a mark left of a row that is
    // gone does no harm, a row without its mark would be sent again).
    if (!remove(ids)) return false;
    std::lock_guard<std::mutex> marks(marksLock_);
    if (!exec(marks_, "BEGIN IMMEDIATE", nullptr)) return false;
    Statement forget(marks_, "DELETE FROM sent WHERE id=?");
    for (const int64_t id : ids) {
        sqlite3_reset(forget.s);
        forget.bind(1, id);
        if (sqlite3_step(forget.s) != SQLITE_DONE) {
            exec(marks_, "ROLLBACK", nullptr);
            return false;
        }
    }
    if (!exec(marks_, "COMMIT", nullptr)) return false;
    // Marks found in the file can outnumber those counted in this run, so the smaller number is
    // subtracted and the count cannot wrap below zero: at start, 0 counted and 10 found subtract
    // 0.
    sentMarks_ -= std::min(sentMarks_.load(), ids.size());
    return true;
}

// Adds a try and keeps its reason. A failed row goes to state 2, which waiting() does not select,
// so later objects get their turn; otherwise it keeps its place in the order.
bool ForwardQueue::markAttempt(int64_t id, const std::string& error, bool failed) {
    return change(
        [&](std::string* why) {
            Statement update(db_,
                             "UPDATE queue SET attempts=attempts+1, error=?, state=? WHERE id=?");
            update.bind(1, error);
            update.bind(2, static_cast<int64_t>(failed ? kFailed : kWaiting));
            update.bind(3, id);
            if (sqlite3_step(update.s) == SQLITE_DONE) return true;
            *why = sqlite3_errmsg(db_);
            return false;
        },
        nullptr);
}

// REPLACE writes a whole new row, so the time column takes its default, the present time, again;
// updating the error alone would keep the old time.
void ForwardQueue::setLastError(const std::string& destination, const std::string& error) {
    change(
        [&](std::string* why) {
            Statement upsert(db_,
                             "INSERT OR REPLACE INTO last_error(destination, error) VALUES(?,?)");
            upsert.bind(1, destination);
            upsert.bind(2, error);
            if (sqlite3_step(upsert.s) == SQLITE_DONE) return true;
            *why = sqlite3_errmsg(db_);
            return false;
        },
        nullptr);
}

// Adds up each destination from the queue's rows by state, the counts kept in the queue database
// and those in the marks database. A marked row that is not yet removed is left out of the first
// query, or it would show as waiting and as sent.
bool ForwardQueue::counts(std::vector<ForwardCounts>* counts, std::string* error) {
    std::lock_guard<std::mutex> guard(readLock_);
    counts->clear();
    std::map<std::string, ForwardCounts> by;
    {
        Statement select(reader_, marksAttached_
                                      ? "SELECT destination, state, count(*) FROM queue WHERE id "
                                        "NOT IN (SELECT id FROM marks.sent) GROUP BY destination, "
                                        "state"
                                      : "SELECT destination, state, count(*) FROM queue GROUP BY "
                                        "destination, state");
        if (select.s == nullptr) {
            *error = sqlite3_errmsg(reader_);
            return false;
        }
        while (sqlite3_step(select.s) == SQLITE_ROW) {
            ForwardCounts& c = by[column(select.s, 0)];
            const long n = static_cast<long>(sqlite3_column_int64(select.s, 2));
            switch (sqlite3_column_int(select.s, 1)) {
                case kWaiting:
                    c.waiting = n;
                    break;
                case kSent:  // a row an earlier version kept, not yet made a count
                    c.sent += n;
                    break;
                default:
                    c.failed += n;
            }
        }
    }
    {
        // The counts an earlier version kept in the queue (absent from older queues still).
        Statement select(reader_, "SELECT destination, count FROM main.sent");
        while (select.s != nullptr && sqlite3_step(select.s) == SQLITE_ROW)
            by[column(select.s, 0)].sent += static_cast<long>(sqlite3_column_int64(select.s, 1));
    }
    if (marksAttached_) {
        Statement select(reader_, "SELECT destination, count FROM marks.counts");
        while (select.s != nullptr && sqlite3_step(select.s) == SQLITE_ROW)
            by[column(select.s, 0)].sent += static_cast<long>(sqlite3_column_int64(select.s, 1));
    }
    {
        Statement select(reader_, "SELECT destination, error, at FROM last_error");
        while (select.s != nullptr && sqlite3_step(select.s) == SQLITE_ROW)
            by[column(select.s, 0)].lastError = column(select.s, 2) + " " + column(select.s, 1);
    }
    for (auto& [name, c] : by) {
        c.name = name;
        counts->push_back(c);
    }
    return true;
}

// ---- the senders -------------------------------------------------------------------

struct Forwarder::Sender {
    // The rule is set before the sender's thread starts, and that thread alone uses the other
    // fields, except for socketCopy, which stop also reads under socketLock.
    ForwardRule rule;
    // The sender's own toolkit: nothing of it is shared with the servers.
    std::unique_ptr<ToolkitContext> kit;
    DulAssociationKey* association = nullptr;
    DulAssociationParams params{};
    bool paramsUsed = false;
    std::set<std::string> classes;  // the SOP classes the association was asked for
    long sentOnAssociation = 0;
    long failedOnAssociation = 0;
    int connectTries = 0;
    // A descriptor of the association's socket while it is open, through which a stop
    // shuts the connection that a send or a read waits on (its own descriptor, so that it
    // never names another file when the toolkit has closed the socket meanwhile).
    std::mutex socketLock;
    int socketCopy = -1;
};

namespace {

// Guards the map in acquire and stop. The entries are weak, so the map does not keep a forwarder
// alive after its last owner lets go.
std::mutex g_forwardersLock;
std::map<std::string, std::weak_ptr<Forwarder>>& forwarders() {
    static std::map<std::string, std::weak_ptr<Forwarder>> byBaseDir;
    return byBaseDir;
}

}  // namespace

// Callers with the same base directory share one forwarder, which keeps the rules of the call that
// made it. A null network only looks for an existing one. Problems in the settings are logged when
// a new forwarder is about to be made, not again by those who share it.
std::shared_ptr<Forwarder> Forwarder::acquire(SettingsList& settings, const std::string& baseDir,
                                              SynchLog* log, DulNetworkKey** network) {
    std::vector<std::string> problems;
    std::vector<ForwardRule> rules = forwardRules(settings, &problems);
    std::lock_guard<std::mutex> guard(g_forwardersLock);
    if (auto existing = forwarders()[baseDir].lock()) return existing;
    if (network == nullptr) return nullptr;
    for (const std::string& problem : problems) ::logLine(log, "(Forwarder) " + problem);
    if (rules.empty()) return nullptr;
    std::shared_ptr<Forwarder> made(new Forwarder(settings, log, network));
    made->baseDir_ = baseDir;
    std::string error;
    const std::string path = ForwardQueue::pathFor(baseDir);
    if (!made->queue_.open(path, &error, false, settings.flag("SyncBeforeSuccess"))) {
        ::logLine(log, "(Forwarder) The forwarding queue " + path + " cannot be opened (" + error +
                           "); nothing is forwarded");
        return nullptr;
    }
    made->rules_ = rules;
    for (const ForwardRule& rule : rules) {
        auto sender = std::make_unique<Sender>();
        sender->rule = rule;
        made->logLine("(Forwarder) Objects stored are forwarded to " + rule.name + " (" +
                      rule.text() + ")");
        made->senders_.push_back(std::move(sender));
    }
    // One write makes this descriptor readable, and it stays so until it is read, so a single stop
    // can reach the toolkits of several senders; run hands it to each.
    made->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Set before the first thread starts, since each thread lowers it at its end and stop waits
    // for it to reach 0.
    made->running_ = static_cast<int>(made->senders_.size());
    // The threads hold a plain pointer. A shared one would keep the forwarder alive for as long as
    // they run, and the destructor, which stops and joins them, would not be reached.
    for (auto& sender : made->senders_)
        made->threads_.emplace_back([raw = made.get(), s = sender.get()] {
            raw->run(*s);
            std::lock_guard<std::mutex> guard(raw->lock_);
            --raw->running_;
            raw->ended_.notify_all();
        });
    forwarders()[baseDir] = made;
    return made;
}

Forwarder::Forwarder(SettingsList& settings, SynchLog* log, DulNetworkKey** network)
    : settings_(settings), log_(log), network_(network) {}

// The descriptor is closed after stop has joined the threads whose toolkits were given it.
Forwarder::~Forwarder() {
    stop();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Forwarder::stop() {
    {
        std::unique_lock<std::mutex> guard(lock_);
        stopping_ = true;
        wake_.notify_all();
        // A sender ends after the object it is sending, with a release; one that still waits
        // on its destination after a short while (one that does not answer, or a host that
        // swallows the connection) has its waits cut and its connection shut.
        if (!ended_.wait_for(guard, std::chrono::milliseconds(kStopGraceMilliseconds),
                             [&] { return running_ == 0; })) {
            if (wakeFd_ >= 0) {
                const uint64_t one = 1;
                ssize_t written = ::write(wakeFd_, &one, sizeof one);
                (void)written;
            }
            for (auto& sender : senders_) {
                // Under socketLock the sender cannot close or replace the copy between the test
                // and the shutdown. shutdown acts on the connection itself, so it also ends waits
                // on the toolkit's own descriptor.
                std::lock_guard<std::mutex> socket(sender->socketLock);
                if (sender->socketCopy >= 0) ::shutdown(sender->socketCopy, SHUT_RDWR);
            }
        }
    }
    // Joined without lock_, which the threads take on their way out.
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
    threads_.clear();
    std::lock_guard<std::mutex> guard(g_forwardersLock);
    // A new forwarder made for the same directory in the meantime keeps its entry. When the
    // destructor calls this, the entry for this object has already expired, hence the first test.
    const auto it = forwarders().find(baseDir_);
    if (it != forwarders().end() && (it->second.expired() || it->second.lock().get() == this))
        forwarders().erase(it);
}

void Forwarder::logLine(const std::string& text) { ::logLine(log_, text); }

// Returns once the rows are committed, or true at once when no rule wants the object. The
// generation is raised after the commit, so a sender woken by it finds the rows.
bool Forwarder::queue(const ForwardedObject& object, std::string* error) {
    std::vector<std::string> names;
    for (const ForwardRule& rule : rules_)
        if (forwardRuleMatches(rule, object)) names.push_back(rule.name);
    if (names.empty()) return true;
    if (!queue_.add(names, object, error)) return false;
    std::lock_guard<std::mutex> guard(lock_);
    ++generation_;
    wake_.notify_all();
    return true;
}

// Links queueSoon with finishQueueing. The caller must keep it until finishQueueing returns,
// because the commit writes the ids through a plain pointer.
struct Forwarder::SoonRows {
    ForwardQueue::Ticket ticket;
    std::vector<int64_t> ids;  // filled inside the commit
};

// Lets the caller flush the object's file while the rows are being committed. Null means that no
// rule matched and there is nothing to finish. Otherwise finishQueueing must follow, or the ids
// stay held and the senders stop in front of them.
std::shared_ptr<Forwarder::SoonRows> Forwarder::queueSoon(const ForwardedObject& object) {
    std::vector<std::string> names;
    for (const ForwardRule& rule : rules_)
        if (forwardRuleMatches(rule, object)) names.push_back(rule.name);
    if (names.empty()) return nullptr;
    auto rows = std::make_shared<SoonRows>();
    // Held before the commit makes them visible: no sender sends an object whose file may
    // still fail to reach the disk.
    rows->ticket = queue_.addSoon(names, object, [this, raw = rows.get()](int64_t id) {
        // This runs inside the commit and takes lock_, so no thread may wait for a queue change
        // while it holds lock_; the two would wait for each other.
        raw->ids.push_back(id);
        std::lock_guard<std::mutex> guard(lock_);
        held_.insert(id);
    });
    return rows;
}

// Waits for the commit, after which ids is complete, and then ends the hold. The rows of an object
// that was not stored are removed before that. The result says whether the rows were committed,
// whatever stored was.
bool Forwarder::finishQueueing(const std::shared_ptr<SoonRows>& rows, bool stored,
                               std::string* error) {
    const bool queued = queue_.wait(rows->ticket, error);
    if (queued && !stored) queue_.remove(rows->ids);
    std::lock_guard<std::mutex> guard(lock_);
    for (const int64_t id : rows->ids) held_.erase(id);
    ++generation_;
    wake_.notify_all();
    return queued;
}

// Body of one destination's thread. Each pass reads a run of waiting rows, makes sure of an
// association asked for with their classes and sends them in order. A failed send ends the run, so
// that the next pass starts from the queue's present state. Without rows it waits, and after a
// quiet time it releases the association.
void Forwarder::run(Sender& s) {
    // Forwarding is background work: where the processors are busy, receiving (whose
    // senders wait for each answer) goes first.
    const id_t thread = static_cast<id_t>(::syscall(SYS_gettid));
    // getpriority can return -1 as a real nice value, so errno, cleared first, tells an error
    // apart.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, thread);
    // On Linux the thread id limits the change to this thread. A nice value of 0 becomes 10; 12
    // would give 22 and is cut to 19, the lowest priority.
    if (errno == 0 && ::setpriority(PRIO_PROCESS, thread, std::min(19, nice + kSenderNice)) != 0)
        logLine("(Forwarder) " + s.rule.name + ": the sender keeps the receiver's priority (" +
                platform::errorText(errno) + ")");
    s.kit = std::make_unique<ToolkitContext>(settings_, log_, false, nullptr);
    ToolkitContext& kit = *s.kit;
    kit.dulFsm->initializeFSM();  // its network is the listener's, opened elsewhere
    const long timeout = settings_.number("AssociationTimeout");
    if (timeout > 0) kit.dul->setAssociationTimeoutOverride(static_cast<int>(timeout));
    kit.dul->setRequestedWakeFd(wakeFd_);
    auto stopping = [&] {
        std::lock_guard<std::mutex> guard(lock_);
        return stopping_;
    };
    auto publishSocket = [&](int socket) {
        std::lock_guard<std::mutex> guard(s.socketLock);
        if (s.socketCopy >= 0) ::close(s.socketCopy);
        s.socketCopy = socket >= 0 ? ::fcntl(socket, F_DUPFD_CLOEXEC, 0) : -1;
    };
    std::string ownTitle = aeTitleWithoutSpaces(settings_.value("AEtitle"));
    if (ownTitle.empty()) ownTitle = "KELDRIN";

    // Ends the association, if there is one, and resets the sender's state for the next. The
    // conditions raised by the ending are taken off the stack unlogged, so that they do not turn
    // up in a later error text.
    auto endAssociation = [&](bool release) {
        publishSocket(-1);
        if (s.association != nullptr) {
            const int depth = ConditionClass::depth();
            // Sta6 is the DICOM upper layer's state of an established association ready for data.
            // A release can be requested there; otherwise the association is aborted.
            const bool usable = s.association->socket != DUL_NO_SOCKET &&
                                s.association->protocolState == DulState::Sta6;
            if (release && usable)
                kit.dul->DUL_ReleaseAssociation(&s.association);
            else
                kit.dul->DUL_AbortAssociation(&s.association);
            kit.dul->DUL_DropAssociation(&s.association);
            takeConditions(*kit.cond, depth);
            logLine("(Forwarder) Association with " + s.rule.name + " (" + s.rule.text() +
                    ") ended: " + std::to_string(s.sentOnAssociation) + " object(s) sent, " +
                    std::to_string(s.failedOnAssociation) + " failed");
        }
        s.association = nullptr;
        if (s.paramsUsed) kit.dul->DUL_FreeParameterLists(&s.params);
        s.paramsUsed = false;
        s.classes.clear();
        s.sentOnAssociation = s.failedOnAssociation = 0;
    };
    // Waits, unless the forwarder stops first: true when it stops.
    auto pause = [&](std::chrono::milliseconds wait) {
        // New rows do not end this wait: the predicate looks at the stop alone, so a retry delay
        // is not cut short by other objects arriving.
        std::unique_lock<std::mutex> guard(lock_);
        wake_.wait_for(guard, wait, [&] { return stopping_; });
        return stopping_;
    };
    // Waits for rows queued after `seen` (or the stop): true when it stops.
    auto idle = [&](uint64_t seen) {
        // The caller reads seen before it reads the queue, so a row queued in between is not
        // missed: with seen 7 and a generation of 8 by now, the wait ends at once. The time limit
        // brings the loop back to check the quiet time.
        std::unique_lock<std::mutex> guard(lock_);
        wake_.wait_for(guard, std::chrono::milliseconds(kIdlePollMilliseconds),
                       [&] { return stopping_ || generation_ != seen; });
        return stopping_;
    };
    // Requests an association for the classes of the run; an empty text means success, any other
    // is the reason. s.classes takes the classes proposed, accepted or not, and later runs are
    // compared with it.
    auto open = [&](const std::vector<ForwardQueue::Entry>& entries) -> std::string {
        s.params = DulAssociationParams{};
        s.paramsUsed = true;
        dulCopyField(s.params.applicationContextName, "1.2.840.10008.3.1.1.1");
        dulCopyField(s.params.callingAPTitle, ownTitle.c_str());
        dulCopyField(s.params.calledAPTitle, s.rule.aeTitle.c_str());
        s.params.maxPDU = 16384;
        dulCopyField(s.params.callingPresentationAddress, "calling presentation addr");
        dulCopyField(s.params.calledPresentationAddress, s.rule.address.address().c_str());
        dulCopyField(s.params.requesterImplementationClassUID, KELDRIN_IMPLEMENTATION_CLASS_UID);
        dulCopyField(s.params.requesterImplementationVersionName, "VASTRO17APR98");
        const int depth = ConditionClass::depth();
        std::set<std::string> asked;
        // Each class in its stored syntax, so that the stored bytes leave as they are, then
        // in Implicit and Explicit VR Little Endian, in which a compressed object leaves
        // decoded.
        for (const ForwardQueue::Entry& entry : entries) {
            for (const std::string& syntax : syntaxesToPropose(entry.transferSyntax)) {
                // Entries of the same class and syntax share one proposal, so a run of 64 alike
                // images adds its proposals once.
                if (!asked.insert(entry.classUID + "|" + syntax).second) continue;
                // Presentation context ids are the odd numbers from 1 to 255, which is where the
                // 128 comes from. An entry cut off here does not add its class to s.classes, and
                // the send loop stops at an object whose class is missing there.
                if (asked.size() > 120) break;  // room for 128 contexts at most
                CONDITION c = kit.srv1->SRV_RequestServiceClass(entry.classUID.c_str(), RoleDefault,
                                                                &s.params, syntax.c_str());
                if (c != SrvNormal && CONDITION_Severity(c) != SEV_INFORM)
                    return "cannot propose " + entry.classUID + ": " +
                           takeConditions(*kit.cond, depth);
            }
            if (asked.size() > 120) break;
            s.classes.insert(entry.classUID);
        }
        takeConditions(*kit.cond, depth);
        if (kit.dul->DUL_RequestAssociation(network_, &s.params, &s.association) != DulNormal) {
            s.association = nullptr;
            kit.dul->DUL_FreeParameterLists(&s.params);
            s.paramsUsed = false;
            s.classes.clear();
            const std::string why = takeConditions(*kit.cond, depth);
            return why.empty() ? "the association was not accepted" : why;
        }
        publishSocket(s.association->socket);
        return std::string();
    };

    auto idleSince = std::chrono::steady_clock::now();
    std::vector<ForwardQueue::Entry> entries;
    while (true) {
        if (stopping()) break;
        uint64_t seen;
        {
            std::lock_guard<std::mutex> guard(lock_);
            seen = generation_;
        }
        const bool read = queue_.waiting(s.rule.name, kRun, &entries);
        {
            // The run ends before the first row whose object is still being flushed.
            std::lock_guard<std::mutex> guard(lock_);
            // Cutting at the held row instead of skipping it keeps the order: of rows 5, 6 and 7
            // with 6 held, just 5 is sent now.
            entries.erase(
                std::find_if(entries.begin(), entries.end(),
                             [&](const ForwardQueue::Entry& e) { return held_.count(e.id) != 0; }),
                entries.end());
        }
        // A read that failed is treated like an empty queue and tried again after the idle wait.
        if (!read || entries.empty()) {
            // The rows of what was sent go once nothing has been sent for a while (their
            // removal is a commit the receivers' rows would wait behind), or when many are
            // marked.
            const bool quiet = std::chrono::steady_clock::now() - idleSince >=
                               std::chrono::milliseconds(kIdleReleaseMilliseconds);
            if (quiet || queue_.sentMarks() >= kRemoveSentAfter) queue_.removeSent();
            if (s.association != nullptr && quiet) endAssociation(true);
            if (idle(seen)) break;
            continue;
        }
        // A run whose classes the association was not asked for needs a new one.
        if (s.association != nullptr &&
            std::any_of(entries.begin(), entries.end(),
                        [&](const ForwardQueue::Entry& e) { return !s.classes.count(e.classUID); }))
            endAssociation(true);
        if (s.association == nullptr) {
            const std::string why = open(entries);
            if (!why.empty() && stopping()) {
                logLine("(Forwarder) " + s.rule.name + ": stopped while connecting to " +
                        s.rule.text() + "; what waits is sent after the next start");
                break;
            }
            if (!why.empty()) {
                // Counts failed connections in a row. The rows' own attempts are not touched, so a
                // destination that is down does not use up an object's tries.
                ++s.connectTries;
                const int delay = delaySeconds(s.connectTries);
                const std::string error = "cannot reach " + s.rule.text() + ": " + why;
                queue_.setLastError(s.rule.name, error);
                logLine("(Forwarder) " + s.rule.name + ": " + error + "; trying again in " +
                        std::to_string(delay) + " s");
                if (pause(std::chrono::seconds(delay))) break;
                continue;
            }
            s.connectTries = 0;
        }
        bool stop = false;
        for (const ForwardQueue::Entry& entry : entries) {
            if (!s.classes.count(entry.classUID)) break;  // the next association takes it
            if (stopping()) {
                stop = true;
                break;
            }
            // Only ENOENT shows that the file is gone. After another error the send is attempted,
            // and counts as a try if it fails.
            if (::access(entry.path.c_str(), F_OK) != 0 && errno == ENOENT) {
                // Removed from the tree, or never on disk (a power failure before the
                // flush of an object that was not answered): nothing to try again.
                const std::string error = "object " + entry.instanceUID + " not sent (" +
                                          entry.path + " is no longer there)";
                queue_.markAttempt(entry.id, error, true);
                queue_.setLastError(s.rule.name, error);
                ++s.failedOnAssociation;
                logLine("(Forwarder) " + s.rule.name + ": " + error + "; marked failed");
                continue;
            }
            const int depth = ConditionClass::depth();
            uint16_t status = IAP::kNoResponse;
            CONDITION c =
                kit.iap->IAP_SendImage(&s.association, &s.params, entry.path.c_str(), nullptr, 0,
                                       sendProgress, entry.path.c_str(), &status);
            const std::string conditions = takeConditions(*kit.cond, depth);
            // Success and warnings count as sent: the destination has the object.
            if (c == IapNormal && (status == 0x0000 || status == 0x0107 || status == 0x0116 ||
                                   (status & 0xF000) == 0xB000)) {
                // The mask in the test above keeps the first hex digit, so 0xB000 and 0xB007 pass
                // alike while 0xA700 does not.
                queue_.markSent(entry.id, s.rule.name);
                ++s.sentOnAssociation;
                continue;
            }
            // An answer gives its status as the reason, such as "status A700"; without one the
            // toolkit's conditions are used.
            std::string why = c == IapNormal ? "status " + hex4(status) : conditions;
            if (why.empty()) why = "not sent";
            if (c != IapNormal && stopping()) {
                // Cut short by the stop: not a try of the object, which stays waiting.
                logLine("(Forwarder) " + s.rule.name + ": stopped while sending object " +
                        entry.instanceUID + "; it is sent again after the next start");
                endAssociation(false);
                stop = true;
                break;
            }
            // Earlier tries are stored in the row, so they still count after a restart. The fifth
            // try marks the object failed; the first four are followed by waits of 1, 2, 4 and 8
            // seconds.
            const int tries = entry.attempts + 1;
            const bool failed = tries >= kMaxAttempts;
            queue_.markAttempt(entry.id, why, failed);
            const std::string error = "object " + entry.instanceUID + " not sent (" + why + ")";
            queue_.setLastError(s.rule.name, error);
            if (failed) {
                ++s.failedOnAssociation;
                logLine("(Forwarder) " + s.rule.name + ": " + error + "; marked failed after " +
                        std::to_string(tries) + " tries");
            } else {
                logLine("(Forwarder) " + s.rule.name + ": " + error + ", try " +
                        std::to_string(tries) + " of " + std::to_string(kMaxAttempts) +
                        "; trying again in " + std::to_string(delaySeconds(tries)) + " s");
            }
            // A refusal by status can leave the association established; it is then kept for the
            // next try. Otherwise it is aborted and a later pass opens a new one.
            const bool usable = s.association != nullptr &&
                                s.association->socket != DUL_NO_SOCKET &&
                                s.association->protocolState == DulState::Sta6;
            if (!usable) endAssociation(false);
            // Order is kept: the same object is tried again before any after it.
            if (!failed && pause(std::chrono::seconds(delaySeconds(tries)))) stop = true;
            // The list in hand is out of date after a failure, so the rest of the run is dropped
            // and read anew. An object marked failed is no longer selected then, and the next one
            // follows without a wait.
            break;
        }
        if (stop) break;
        // The quiet time is measured from the end of the latest run, whether its objects were sent
        // or not.
        idleSince = std::chrono::steady_clock::now();
    }
    // The association ends while the toolkit that serves it still exists; only then is the toolkit
    // freed.
    endAssociation(true);
    s.kit.reset();
}
