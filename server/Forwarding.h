// Forwarding: every object answered as stored is passed on to the destinations of the
// settings, through a queue kept on disk beside the index.
//   ForwardTo.<name>=<AE title>@<host>:<port>      (or @tls://<host>:<port>)
//   ForwardFilter.<name>=<terms>                    (optional; every term must hold)
// Terms, separated by spaces or ';': "anonymized" (only objects filed anonymised),
// "modality=CT,MR" (one of these modalities), "calling=CT1,CT2" (received from one of these
// calling AE titles). Without a ForwardTo line nothing is queued or sent.
//
// The queue row of an object is committed before its C-STORE is answered; it is marked
// sent once the destination has answered. A crash between the two sends that single
// object again after the restart; nothing queued is lost.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MoveDestination.h"

class SettingsList;
class SynchLog;
struct DulNetworkKey;
struct sqlite3;

struct ForwardRule {
    std::string name;     // after "ForwardTo."
    std::string aeTitle;  // the destination's called AE title
    MoveDestination address;
    bool anonymizedOnly = false;
    std::vector<std::string> modalities;     // empty: any
    std::vector<std::string> callingTitles;  // empty: any
    std::string text() const { return aeTitle + "@" + address.address(); }
};

// What the filters and the sender need of one filed object.
struct ForwardedObject {
    std::string path;  // the stored file
    std::string classUID;
    std::string instanceUID;
    std::string transferSyntax;
    std::string modality;
    std::string callingTitle;
    bool anonymized = false;
};

// The rules of the settings; a line that cannot be read is left out with its reason in
// `problems`.
std::vector<ForwardRule> forwardRules(const SettingsList& settings,
                                      std::vector<std::string>* problems);
// Reads a ForwardFilter value into the rule: false with the reason for an unknown term.
bool parseForwardFilter(const std::string& text, ForwardRule* rule, std::string* error);
bool forwardRuleMatches(const ForwardRule& rule, const ForwardedObject& object);

// Per destination, as `keldrin --queue` and the window show it.
struct ForwardCounts {
    std::string name;
    long waiting = 0;
    long sent = 0;
    long failed = 0;
    std::string lastError;
};

// The queue database (one per BaseDir). Thread-safe.
//
// Changes go through one writer at a time: what other threads hand in while a commit runs
// is committed together by the next one (group commit), so that associations filing at the
// same moment and the senders marking what they sent share one flush; each call returns
// once its own change is committed. Reads use a connection of their own, which sees only
// committed rows. The row of a sent object is removed; the destination's sent count (kept
// as a number) grows in the same transaction.
class ForwardQueue {
  public:
    struct Entry {
        int64_t id = 0;
        std::string path, classUID, instanceUID, transferSyntax;
        int attempts = 0;
    };
    static std::string pathFor(const std::string& baseDir);

    ForwardQueue() = default;
    ~ForwardQueue();
    ForwardQueue(const ForwardQueue&) = delete;
    ForwardQueue& operator=(const ForwardQueue&) = delete;

    // `flushEachCommit` (SyncBeforeSuccess): every commit is on disk before it returns, so
    // that the queue outlives a power failure as the flushed files do; otherwise a commit
    // outlives the end of the process (kill -9), not that of the system.
    bool open(const std::string& path, std::string* error, bool readOnly = false,
              bool flushEachCommit = true);
    // One row per destination, in one durable transaction.
    bool add(const std::vector<std::string>& destinations, const ForwardedObject& object,
             std::string* error);
    // The oldest waiting entries of a destination, in the order they were queued.
    bool waiting(const std::string& destination, size_t limit, std::vector<Entry>* entries);
    // The destination has the object: marked sent (its sent count grows), in a database of
    // its own (ForwardSent.sqlite beside the queue), so that a sender's flushed mark never
    // holds up the rows receivers are committing; waiting() no longer returns it.
    bool markSent(int64_t id, const std::string& destination);
    // Removes the rows of the objects marked sent (then their marks).
    bool removeSent();
    // Objects marked sent by this connection whose rows have not been removed yet.
    size_t sentMarks() const { return sentMarks_; }
    static std::string marksPathFor(const std::string& queuePath);
    // A failed try: `failed` marks the entry failed for good.
    bool markAttempt(int64_t id, const std::string& error, bool failed);
    void setLastError(const std::string& destination, const std::string& error);
    bool counts(std::vector<ForwardCounts>* counts, std::string* error);

    // Adds the rows without waiting for their commit, which a thread of the queue leads
    // while the caller goes on (flushing the object's file); `wait` then waits for it.
    // `eachRow` gets the id of each row inside the transaction, before any reader can see
    // the row.
    struct Change;
    using Ticket = std::shared_ptr<Change>;
    Ticket addSoon(const std::vector<std::string>& destinations, const ForwardedObject& object,
                   std::function<void(int64_t)> eachRow);
    bool wait(const Ticket& ticket, std::string* error);
    // Removes rows (of an object that was not stored after all).
    bool remove(const std::vector<int64_t>& ids);

  private:
    Ticket submit(std::function<bool(std::string*)> apply, bool wakeCommitter);
    bool change(std::function<bool(std::string*)> apply, std::string* error);
    void lead(std::unique_lock<std::mutex>& guard);
    void commit(const std::vector<Ticket>& batch);
    bool insert(const std::vector<std::string>& destinations, const ForwardedObject& object,
                const std::function<void(int64_t)>& eachRow, std::string* why);
    static bool exec(sqlite3* db, const char* sql, std::string* error);
    bool exec(const char* sql, std::string* error) { return exec(db_, sql, error); }

    sqlite3* db_ = nullptr;      // the writer's (none when opened read-only)
    sqlite3* reader_ = nullptr;  // for waiting() and counts(); the marks attached
    sqlite3* marks_ = nullptr;   // the sent marks and counts (none when opened read-only)
    bool marksAttached_ = false;
    std::atomic<size_t> sentMarks_{0};
    std::mutex marksLock_;
    std::mutex removeLock_;
    std::mutex readLock_;
    std::mutex changeLock_;            // guards what follows
    std::condition_variable changed_;  // a change came, or a commit ended
    std::vector<Ticket> pending_;      // for the next commit
    bool committing_ = false;
    bool closing_ = false;
    std::thread committer_;  // started by the first addSoon
};

// The sender threads of one BaseDir's destinations, shared by every server of the
// process that files there.
class Forwarder {
  public:
    // The forwarder of the BaseDir; with a network (the listener's, on which the senders
    // request their associations: the toolkit has one network per process), made when there
    // is none yet. Null when the settings name no destination (or the queue cannot be
    // opened, which is logged).
    static std::shared_ptr<Forwarder> acquire(SettingsList& settings, const std::string& baseDir,
                                              SynchLog* log, DulNetworkKey** network);
    // Ends the senders (each after the object it is sending), before the network goes; one
    // that still waits on its destination a second later has that wait cut (a destination
    // that does not answer cannot hold the stop for AssociationTimeout). What is still
    // waiting stays in the queue for the next start.
    void stop();
    ~Forwarder();
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    // Queues the object for every matching destination; true once that is on disk (or no
    // destination wants it). False with the reason otherwise.
    bool queue(const ForwardedObject& object, std::string* error);
    // The same in two steps, so that the rows are committed while the object's file is
    // flushed: `queueSoon` hands them in, `finishQueueing` waits for their commit once the
    // flush has ended, and removes them again when it failed (`stored` false). No sender
    // takes the rows before that. Null from queueSoon: no destination wants the object.
    struct SoonRows;
    std::shared_ptr<SoonRows> queueSoon(const ForwardedObject& object);
    bool finishQueueing(const std::shared_ptr<SoonRows>& rows, bool stored, std::string* error);

  private:
    struct Sender;
    Forwarder(SettingsList& settings, SynchLog* log, DulNetworkKey** network);
    void run(Sender& sender);
    void logLine(const std::string& text);

    SettingsList& settings_;
    SynchLog* log_;
    DulNetworkKey** network_;
    std::string baseDir_;
    ForwardQueue queue_;
    std::vector<ForwardRule> rules_;
    std::vector<std::unique_ptr<Sender>> senders_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable ended_;
    bool stopping_ = false;
    uint64_t generation_ = 0;  // grows when rows are there for the senders
    std::set<int64_t> held_;   // rows whose object's flush has not ended yet
    int running_ = 0;          // sender threads not yet ended
    int wakeFd_ = -1;          // readable once a stop cuts the senders' waits on their destinations
    std::vector<std::thread> threads_;
};
