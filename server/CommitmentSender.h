// Storage commitment reports on new associations: a thread of the listener's server that
// sends each pending report whose requester has ended its association, to the address the
// settings give its AE title (CommitmentDestination.<AE>, else MoveDestination.<AE>),
// proposing the commitment class with Keldrin as SCP (SCP/SCU role selection). A requester
// that cannot be reached is tried again with growing delays for CommitmentRetryHours.
// Also the pieces shared with the same-association report: the check of the instances and
// the sending of the N-EVENT-REPORT-RQ.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "StorageCommitment.h"
#include "dulstructures.h"

class DimseServer;
class SettingsList;
class StudyIndex;
class SynchLog;
struct ToolkitContext;

namespace commitment {

// Maps a UID the requester named to the one the object was filed under.
using UidMapper = std::function<std::string(const std::string&)>;

// Sets each item's failure (0 when committed) from the index and the tree; a null index
// fails every item with 0x0110. *error receives why the index could not be read.
void checkItems(StudyIndex* index, const UidMapper& filedUid, Request* request, std::string* error);

// Sends the N-EVENT-REPORT-RQ with its event information on the context; false when it
// could not be sent.
bool sendReport(ToolkitContext& kit, DulAssociationKey** association,
                DulPresentationContext* context, const Request& request, uint16_t messageID,
                std::string* error);

// The process-wide claims on pending files: a file claimed by one association's server or
// by the sender is left alone by the others.
bool claim(const std::string& file);
void release(const std::string& file);

class Sender {
  public:
    struct Options {
        std::string baseDir;
        std::string aeTitle;
        uint32_t maxPDU = 16384;
        int retryHours = 24;
        int timeoutSeconds = 10;  // for each step of the association
        std::string key;          // of the pending store
    };
    Sender(SettingsList& settings, SynchLog* log, DimseServer* server, Options options,
           UidMapper filedUid);
    ~Sender();  // stops the thread
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    // Sends on the listener's network (which outlives the thread: stop first).
    void start(DulNetworkKey* network);
    void stop();
    // Seconds before attempt n + 1 after n failed ones (n >= 1).
    static long long retryDelay(int attempts);

  private:
    void run();
    void deliver(Request request);
    // "" when sent and answered; otherwise why not.
    std::string sendOnNewAssociation(const Request& request, const std::string& address);
    void log(const std::string& line) const;

    SettingsList& settings_;
    SynchLog* log_;
    DimseServer* server_;
    Options options_;
    UidMapper filedUid_;
    PendingStore store_;
    std::unique_ptr<ToolkitContext> kit_;
    std::unique_ptr<StudyIndex> index_;
    DulNetworkKey* network_ = nullptr;  // the listener's
    uint16_t nextMessageID_ = 1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

}  // namespace commitment
