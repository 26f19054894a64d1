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

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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
    bool markSent(int64_t id);
    // A failed try: `failed` marks the entry failed for good.
    bool markAttempt(int64_t id, const std::string& error, bool failed);
    void setLastError(const std::string& destination, const std::string& error);
    bool counts(std::vector<ForwardCounts>* counts, std::string* error);

  private:
    bool exec(const char* sql, std::string* error);
    std::mutex lock_;
    sqlite3* db_ = nullptr;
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
    // Ends the senders (each after the object it is sending), before the network goes.
    // What is still waiting stays in the queue for the next start.
    void stop();
    ~Forwarder();
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    // Queues the object for every matching destination; true once that is on disk (or no
    // destination wants it). False with the reason otherwise.
    bool queue(const ForwardedObject& object, std::string* error);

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
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
