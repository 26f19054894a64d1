/*
 * Delivers storage commitment reports from a background thread, on a new association for each
 * attempt. start() launches run(), which loads the pending requests, passes over those not yet due
 * or claimed elsewhere, and hands the others to deliver(). There the address is looked up,
 * checkItems() judges the instances afresh, sendOnNewAssociation() does the exchange, and the file
 * is then removed or saved with a later retry time. A process-wide set of claimed files, with its
 * lock, release counter and signal, keeps two servers off one file and wakes the thread.
 */
#include "CommitmentSender.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>

#include "MoveDestination.h"
#include "StudyIndex.h"
#include "ToolkitContext.h"
#include "condition.h"
#include "dcm.h"
#include "dulcond.h"
#include "dulfsm.h"
#include "dulprotocol.h"
#include "messages.h"
#include "messagetransfer.h"
#include "negotiation.h"
#include "send.h"
#include "settings.h"
#include "synchlog.h"
#include "uid.h"

namespace commitment {

namespace {

// Accepts 1 to 64 characters, digits and dots alone: "1.2.840" passes, "1.2.*" does not. Where the
// dots stand is not checked.
bool plainUid(const std::string& uid) {
    if (uid.empty() || uid.size() > 64) return false;
    for (char c : uid)
        if (c != '.' && (c < '0' || c > '9')) return false;
    return true;
}

// This lock, the set, the counter and the signal are function-local statics, built at first use,
// so that the whole process shares one of each. claimed() and releases() may be touched only while
// the lock is held.
std::mutex& claimLock() {
    static std::mutex lock;
    return lock;
}
std::set<std::string>& claimed() {
    static std::set<std::string> files;
    return files;
}
// Releases so far (under claimLock) and their signal: a pending file let go by the server of
// the association that made it is what the sender waits for, rather than looking every second.
unsigned long long& releases() {
    static unsigned long long count = 0;
    return count;
}
std::condition_variable& released() {
    static std::condition_variable signal;
    return signal;
}

long long now() { return static_cast<long long>(std::time(nullptr)); }

// Pops conditions until the stack is back at depth, a value the caller noted before its own work,
// so that conditions pushed earlier stay.
void takeConditions(ConditionClass& cond, int depth) {
    while (ConditionClass::depth() > depth) cond.COND_TakeCondition(false);
}

}  // namespace

bool claim(const std::string& file) {
    std::lock_guard<std::mutex> guard(claimLock());
    // insert() reports false for a file already in the set, so a second claimant is turned away at
    // once and never waits.
    return claimed().insert(file).second;
}

void release(const std::string& file) {
    {
        std::lock_guard<std::mutex> guard(claimLock());
        claimed().erase(file);
        // Counted under the lock, so that a sender which noted the count before its look can tell
        // that a file was let go meanwhile, even though it was not waiting when the signal came.
        ++releases();
    }
    released().notify_all();
}

void checkItems(StudyIndex* index, const UidMapper& filedUid, Request* request,
                std::string* error) {
    for (Item& item : request->items) {
        // Without an index nothing can be proved either way, so the item gets a processing
        // failure, not "no such instance".
        if (index == nullptr) {
            item.failure = kProcessingFailure;
            continue;
        }
        if (!plainUid(item.instanceUID) || !plainUid(item.classUID)) {
            // Never a query pattern: only a plain UID names an instance.
            item.failure = kNoSuchObjectInstance;
            continue;
        }
        std::vector<StudyIndex::StoredObject> objects;
        // An empty filedUid means UIDs are filed as received. A mapper may also return "", which
        // is then reported as no such instance without a query.
        const std::string uid = filedUid ? filedUid(item.instanceUID) : item.instanceUID;
        const std::vector<IndexKey> keys = {{0x00080018, "UI", uid}};
        if (uid.empty() || !index->select("IMAGE", keys, &objects, error)) {
            item.failure = uid.empty() ? kNoSuchObjectInstance : kProcessingFailure;
            continue;
        }
        // The default when no row has a file behind it. The loop can only improve on it: a file of
        // another class makes it a conflict, a file of the right class makes it 0 and ends the
        // search.
        item.failure = kNoSuchObjectInstance;
        for (const StudyIndex::StoredObject& object : objects) {
            struct stat info {};
            // A row alone commits nothing: its file must still exist as a regular file, or the row
            // is passed over.
            if (::stat(object.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
            if (object.sopClassUID == item.classUID) {
                item.failure = 0;
                break;
            }
            // Kept only if no later row matches: with one row of another class and then one of the
            // requested class, the item still ends at 0.
            item.failure = kClassInstanceConflict;
        }
    }
}

bool sendReport(ToolkitContext& kit, DulAssociationKey** association,
                DulPresentationContext* context, const Request& request, uint16_t messageID,
                std::string* error) {
    MsgNEventReportReq report{};
    report.type = MSG_K_N_EVENT_REPORT_REQ;
    report.messageID = messageID;
    report.dataSetType = DCM_CMDDATAOTHER;
    // One failed item is enough for the other event type: 2 committed of 3 gives kSomeFailed.
    report.eventTypeID = request.committed() == request.items.size() ? kAllCommitted : kSomeFailed;
    dulCopyField(report.classUID, kPushModelClass);
    dulCopyField(report.instanceUID, kPushModelInstance);
    DcmObject* information = nullptr;
    *error = buildEventInformation(*kit.dcm, request, &information);
    DcmObject* command = nullptr;
    // The chain stops at the first failure, so the data set never goes out without its command.
    // The order is the protocol's: command first, then data set.
    bool sent = error->empty() && kit.msg->MSG_BuildCommand(&report, &command) == MsgNormal &&
                kit.send->SRV_SendCommand(association, context, &command) == SrvNormal &&
                kit.send->SRV_SendDataSet(association, context, &information, nullptr, nullptr) ==
                    SrvNormal;
    // Reached on success and failure alike, so whichever objects are still held are closed on
    // every path.
    if (command != nullptr) kit.dcm->DCM_CloseObject(&command);
    if (information != nullptr) kit.dcm->DCM_CloseObject(&information);
    // A reason given by buildEventInformation is kept; the general text only fills an empty one.
    if (!sent && error->empty()) *error = "the report could not be sent";
    return sent;
}

// options is moved from here, so store_ must be built from the member options_. That relies on
// options_ being declared before store_ in the class.
Sender::Sender(SettingsList& settings, SynchLog* log, DimseServer* server, Options options,
               UidMapper filedUid)
    : settings_(settings),
      log_(log),
      server_(server),
      options_(std::move(options)),
      filedUid_(std::move(filedUid)),
      store_(options_.baseDir + "/Receiver/Commitments", options_.key) {}

Sender::~Sender() { stop(); }

void Sender::start(DulNetworkKey* network) {
    // A second start while the thread exists does nothing. network_ is set before the thread is
    // created, since the thread reads it without a lock.
    if (thread_.joinable() || network == nullptr) return;
    network_ = network;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

void Sender::stop() {
    // Set before the lock is taken: the sender then either sees the flag in its next test or is
    // already waiting and gets the signal. Without the lock the signal could fall between its test
    // and its wait and be lost.
    stopping_ = true;
    {
        // The sender looks at stopping_ under this lock before it waits.
        std::lock_guard<std::mutex> guard(claimLock());
    }
    released().notify_all();
    // Waits for a delivery in progress to finish. The joinable test lets stop() be called twice,
    // as when the destructor follows an explicit stop.
    if (thread_.joinable()) thread_.join();
}

// Doubles from 5 s: 1 failure gives 5, 2 give 10, 10 give 2560, and 11 would give 5120 but are cut
// to 3600. The loop ends once 3600 is reached, so a large count cannot overflow.
long long Sender::retryDelay(int attempts) {
    long long delay = 5;
    for (int i = 1; i < attempts && delay < 3600; ++i) delay *= 2;
    return std::min(delay, 3600LL);
}

void Sender::log(const std::string& line) const { logLine(log_, line); }

void Sender::run() {
    // The thread's own toolkit objects: the association it requests is its alone.
    kit_ = std::make_unique<ToolkitContext>(settings_, log_, false, server_);
    kit_->dulFsm->initializeFSM();  // its network is the listener's, opened elsewhere
    // Each step bounded by its own time-out, not the listener's (so a stop never waits
    // long for a requester that swallows the connection attempt).
    kit_->dul->setRequestedAssociationTimeout(options_.timeoutSeconds);
    std::string error;
    index_ = std::make_unique<StudyIndex>();
    // An index that does not open is dropped, and checkItems() then gets null and fails the items
    // with kProcessingFailure.
    if (!index_->open(StudyIndex::locationFor(settings_, options_.baseDir), &error)) index_.reset();
    auto lastLook = std::chrono::steady_clock::time_point();
    while (!stopping_) {
        unsigned long long seen = 0;
        {
            // At most one look a second, however often files are let go (many associations
            // ending at once, with many reports waiting for a requester that is down).
            std::unique_lock<std::mutex> guard(claimLock());
            // The predicate looks at stopping_ alone, so a release does not cut this pause short;
            // only a stop does.
            released().wait_until(guard, lastLook + std::chrono::seconds(1),
                                  [this] { return stopping_.load(); });
            if (stopping_) break;
            // Noted before the directory is read: a file let go during the look changes the count,
            // and the wait at the end of the loop returns at once.
            seen = releases();
        }
        lastLook = std::chrono::steady_clock::now();
        // The earliest retry still to come (0: none).
        long long due = 0;
        std::vector<std::string> unreadable;
        for (Request& request : store_.load(&unreadable)) {
            if (request.nextAttempt > now()) {
                if (due == 0 || request.nextAttempt < due) due = request.nextAttempt;
                continue;
            }
            // A file another server holds is looked at again when it lets it go.
            if (!claim(request.file)) continue;
            const std::string file = request.file;
            deliver(request);
            release(file);  // a retry it scheduled is found by the next look
            if (stopping_) break;
        }
        for (const std::string& file : unreadable) {
            if (!claim(file)) continue;
            log("(SimpleStorage::commitment) The pending storage commitment " + file +
                " cannot be read; it is set aside as " + file + ".unreadable");
            std::rename(file.c_str(), (file + ".unreadable").c_str());
            release(file);
        }
        // Nothing to do until a file is let go, a retry is due or the stop; a long look at
        // the directory all the same (for a clock set back, say).
        constexpr long long kLongestWait = 600;
        // A retry due in 20 s gives a wait of 20, none due gives 600. If the time passed during
        // the look the difference is 0 or less, and the wait below is raised to 1 s.
        const long long wait = due == 0 ? kLongestWait : std::min(kLongestWait, due - now());
        std::unique_lock<std::mutex> guard(claimLock());
        released().wait_for(guard, std::chrono::seconds(std::max(1LL, wait)),
                            [&] { return stopping_.load() || releases() != seen; });
    }
    // Destroyed on the thread that created and used them, before stop() returns from its join.
    index_.reset();
    kit_.reset();
}

// Works on its own copy: the attempt count and next time reach later looks only through
// store_.save().
void Sender::deliver(Request request) {
    MoveDestination destination;
    MoveDestinationLookup found =
        findDestination(settings_, "CommitmentDestination.", request.requester, &destination);
    // Only an unknown requester falls back to MoveDestination. Any other result but Found stands,
    // and ends in the removal below.
    if (found == MoveDestinationLookup::Unknown)
        found = findMoveDestination(settings_, request.requester, &destination);
    if (found != MoveDestinationLookup::Found) {
        // Nobody to send it to: it would wait for ever.
        log("(SimpleStorage::commitment) No CommitmentDestination." + request.requester +
            " or MoveDestination." + request.requester +
            " names where the storage commitment report goes; it is not sent");
        store_.remove(request);
        return;
    }
    std::string error;
    // Judged again at each attempt, so an instance that arrived since the last one now counts as
    // committed.
    checkItems(index_.get(), filedUid_, &request, &error);
    if (!error.empty()) log("(SimpleStorage::commitment) The index cannot be read: " + error);
    const std::string why = sendOnNewAssociation(request, destination.address());
    if (why.empty()) {
        const size_t committed = request.committed();
        log("(SimpleStorage::commitment) Storage commitment report to " + request.requester +
            " on a new association to " + destination.address() + ": " +
            std::to_string(request.items.size()) + " instance(s), " + std::to_string(committed) +
            " committed, " + std::to_string(request.items.size() - committed) + " failed");
        store_.remove(request);
        return;
    }
    ++request.attempts;
    // Tested after a failed attempt and measured from the receipt of the request, so even one
    // found long after its limit (24 hours are 86400 s) gets one try.
    if (now() - request.received >= static_cast<long long>(options_.retryHours) * 3600) {
        log("(SimpleStorage::commitment) The storage commitment report to " + request.requester +
            " at " + destination.address() + " could not be sent (" + why + ") after " +
            std::to_string(request.attempts) + " attempt(s) in " +
            std::to_string(options_.retryHours) + " hour(s); given up");
        store_.remove(request);
        return;
    }
    const long long delay = retryDelay(request.attempts);
    request.nextAttempt = now() + delay;
    const std::string saved = store_.save(&request);
    log("(SimpleStorage::commitment) The storage commitment report to " + request.requester +
        " at " + destination.address() + " could not be sent (" + why + "); attempt " +
        std::to_string(request.attempts) + ", the next in " + std::to_string(delay) + " s" +
        (saved.empty() ? "" : " (not kept: " + saved + ")"));
}

// Runs one whole exchange: propose, send the report, wait for a single response, close. The
// returned text decides whether deliver() removes the request or schedules a retry.
std::string Sender::sendOnNewAssociation(const Request& request, const std::string& address) {
    ToolkitContext& kit = *kit_;
    const int depth = ConditionClass::depth();
    DulAssociationParams p{};
    dulCopyField(p.applicationContextName, "1.2.840.10008.3.1.1.1");
    dulCopyField(p.callingAPTitle, options_.aeTitle.c_str());
    dulCopyField(p.calledAPTitle, request.requester.c_str());
    p.maxPDU = options_.maxPDU;
    dulCopyField(p.callingPresentationAddress, "calling presentation addr");
    dulCopyField(p.calledPresentationAddress, address.c_str());
    dulCopyField(p.requesterImplementationClassUID, KELDRIN_IMPLEMENTATION_CLASS_UID);
    dulCopyField(p.requesterImplementationVersionName, "VASTRO17APR98");
    std::string why;
    DulAssociationKey* association = nullptr;
    // Keldrin proposes itself as the SCP of the class: the role that sends N-EVENT-REPORT.
    if (kit.srv1->SRV_RequestServiceClass(kPushModelClass, RoleSCP, &p, "") != SrvNormal) {
        why = "the association could not be proposed";
    } else if (kit.dul->DUL_RequestAssociation(&network_, &p, &association) != DulNormal) {
        why = "no association";
        // The upper layer's innermost reason (refused connection, rejection) says most.
        if (ConditionClass::depth() > depth) why = ConditionClass::textAt(depth);
        // Set to null after the drop, so that the blocks below skip both the exchange and the
        // closing.
        if (association != nullptr) kit.dul->DUL_DropAssociation(&association);
        association = nullptr;
    }
    DulPresentationContext* context = nullptr;
    if (association != nullptr && p.acceptedPresentationContexts != nullptr) {
        for (LstNode* node = p.acceptedPresentationContexts->head; node != nullptr;
             node = node->next) {
            auto* c = static_cast<DulPresentationContext*>(node);
            if (c->result == 0 && std::strcmp(c->abstractSyntax, kPushModelClass) == 0) context = c;
        }
        if (context == nullptr) why = "the storage commitment context was refused";
    }
    if (context != nullptr) {
        const uint16_t messageID = nextMessageID_++;
        std::string error;
        if (!sendReport(kit, &association, context, request, messageID, &error)) {
            why = error;
        } else {
            uint8_t contextID = 0;
            MsgType type = MSG_K_NONE;
            MsgHeader* message = nullptr;
            // Just one command is awaited; anything but the response to this report counts as a
            // failed attempt.
            CONDITION c = kit.service->SRV_ReceiveCommand(&association, &p, WaitBounded,
                                                          options_.timeoutSeconds, &contextID,
                                                          nullptr, &type, &message);
            if (c != SrvNormal || type != MSG_K_N_EVENT_REPORT_RESP) {
                why = "no N-EVENT-REPORT response";
            } else if (msgAs<MsgNEventReportResp>(message)->messageIDRespondedTo != messageID) {
                why = "a response to another message";
            } else if (msgAs<MsgNEventReportResp>(message)->status != MSG_K_SUCCESS_STATUS) {
                // The requester has the report, whatever it thought of it.
                log("(SimpleStorage::commitment) " + request.requester +
                    " answered the storage commitment report with status " +
                    std::to_string(msgAs<MsgNEventReportResp>(message)->status));
            }
            if (message != nullptr) kit.msg->MSG_Free(&message);
        }
    }
    if (association != nullptr) {
        // An answered report, or a refused context on which nothing was sent, ends in an orderly
        // release. After a failed exchange the peer's state is unknown, so the association is
        // aborted.
        if (why.empty() || context == nullptr)
            kit.dul->DUL_ReleaseAssociation(&association);
        else
            kit.dul->DUL_AbortAssociation(&association);
        kit.dul->DUL_DropAssociation(&association);
    }
    kit.dul->DUL_FreeParameterLists(&p);
    // Comes last, once the reason has been copied into why; otherwise conditions would pile up
    // over the thread's many attempts.
    takeConditions(*kit.cond, depth);
    return why;
}

}  // namespace commitment
