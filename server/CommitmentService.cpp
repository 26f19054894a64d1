// Storage commitment as the SCP: the N-ACTION is answered at once, once the request is kept
// on disk; each instance it names is looked up in the index and the tree, and the result
// goes to the requester in an N-EVENT-REPORT, on the same association when the requester
// keeps it open, otherwise on a new one.
#include "CommitmentService.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "Anonymization.h"
#include "CommitmentHandlers.h"
#include "CommitmentSender.h"
#include "Deidentification.h"
#include "IndexKeeper.h"
#include "MoveDestination.h"
#include "ServerOptions.h"
#include "StudyIndex.h"
#include "ToolkitContext.h"
#include "condition.h"
#include "dcm.h"
#include "dulprotocol.h"
#include "messages.h"
#include "messagetransfer.h"
#include "platform.h"
#include "send.h"
#include "settings.h"
#include "srvcond.h"
#include "synchlog.h"

namespace {

// Status codes of the N-ACTION response.
constexpr uint16_t kProcessingFailure = 0x0110;
// These answer the request as a whole, following the order of the tests in request(): class,
// instance, action, action information. The failures of single instances are set in checkItems()
// and travel in the report.
constexpr uint16_t kNoSuchSOPClass = 0x0118;
constexpr uint16_t kNoSuchObjectInstance = 0x0112;
constexpr uint16_t kNoSuchAction = 0x0123;
constexpr uint16_t kMissingAttribute = 0x0120;

}  // namespace

// The association is passed on by address, as the response goes out on it and a failure below may
// change it.
CONDITION CommitmentHandler::serve(const ServiceCall& call) {
    return commitments_.request(call.association, call.context, call.message, call.params);
}

CONDITION CommitmentEventHandler::serve(const ServiceCall& call) {
    return commitments_.refuseEventReport(call.association, call.context, call.message,
                                          call.params);
}

// Needs the message alone: a response is not answered, only matched with the report it belongs to.
CONDITION CommitmentReplyHandler::serve(const ServiceCall& call) {
    return commitments_.reply(call.message);
}

CommitmentService::CommitmentService(ToolkitContext& kit, SettingsList& settings,
                                     const ServerLinks& links, const ServerOptions& options,
                                     IndexKeeper& index, bool listener, DimseServer* server)
    : kit_(kit), settings_(settings), links_(links), options_(options), index_(index) {
    // pending_ and sender_ stay null when the option is off. The sending methods test sender_, but
    // request() and reply() use pending_ untested, so they may be served only with the option on.
    if (!options_.storageCommitment) return;
    // The requester's UIDs are kept sealed under a key of this receiver's own: an
    // anonymising receiver keeps the real UIDs out of its directories, yet its report must
    // name them.
    platform::makePrivateDirectory(options_.baseDir + "/Receiver");
    std::string key;
    bool created = false;
    const std::string keyFile = options_.baseDir + "/Receiver/" + kKeyFile;
    const std::string failure =
        anonymization::Deidentifier::loadOrCreateSecret(keyFile, &key, &created);
    if (!failure.empty()) {
        // The key is cleared so that nothing half read is used. Only the listener logs the
        // failure, or the server of each association would repeat it.
        key.clear();
        if (listener)
            log("(SimpleStorage::commitment) " + failure +
                "; storage commitment requests are refused while anonymising");
    }
    keyMissing_ = key.empty();
    // The same directory and key as the sender's store, so that the sender can read what an
    // association's server saved here.
    pending_ =
        std::make_unique<commitment::PendingStore>(options_.baseDir + "/Receiver/Commitments", key);
    if (listener) {
        commitment::Sender::Options sending;
        sending.baseDir = options_.baseDir;
        sending.aeTitle = aeTitleWithoutSpaces(options_.aeTitle);
        sending.maxPDU = options_.maxPDU;
        sending.retryHours = static_cast<int>(settings_.number("CommitmentRetryHours"));
        // Caps each step at 10 s: an association time-out of 30 becomes 10, one of 5 stays 5.
        sending.timeoutSeconds = std::min(options_.associationTimeout, 10);
        sending.key = key;
        // The mapper captures this and is called from the sender's thread, so this object must
        // outlive that thread.
        sender_ = std::make_unique<commitment::Sender>(
            settings_, links_.log, server, sending,
            [this](const std::string& uid) { return filedInstanceUID(uid); });
    }
    if (listener && index_.index() == nullptr)
        log("(SimpleStorage::commitment) StorageCommitment needs the index (StudyIndex=TRUE or "
            "QueryRetrieve=Stored): without it every commitment fails with 0x0110");
}

// Stops and joins the thread first, while the members its mapper reads through this object still
// exist.
CommitmentService::~CommitmentService() { sender_.reset(); }

void CommitmentService::log(const std::string& line) const { logLine(links_.log, line); }

// Only the listener's instance has a sender; on the others this and stopSending() do nothing.
void CommitmentService::startSending(DulNetworkKey* network) {
    if (sender_) sender_->start(network);
}

void CommitmentService::stopSending() {
    if (sender_) sender_->stop();
}

std::string CommitmentService::filedInstanceUID(const std::string& instanceUID) const {
    // The de-identification profile files an object under the UID its secret maps the
    // sender's to: computed again here, never looked up in anything kept.
    Anonymization* anonymization = links_.anonymization;
    // The mapping applies only if anonymisation is present, automatic and using the profile;
    // otherwise the requester's UID is looked up as it stands. The sender's thread comes through
    // here too.
    if (anonymization != nullptr && anonymization->automatic() && anonymization->profile())
        return anonymization->replacementUid(instanceUID);
    return instanceUID;
}

// Flushes first and looks second: a row still in the queue would make a stored instance seem
// missing. The sender's own check calls checkItems() without this step.
void CommitmentService::check(commitment::Request* request) {
    // The rows of objects this server filed may still wait in its writer's queue.
    index_.flush();
    std::string error;
    commitment::checkItems(
        index_.index(), [this](const std::string& uid) { return filedInstanceUID(uid); }, request,
        &error);
    if (!error.empty()) log("(SimpleStorage::commitment) The index cannot be read: " + error);
}

CONDITION CommitmentService::request(DulAssociationKey** association,
                                     DulPresentationContext* context, MsgHeader** message,
                                     DulAssociationParams* params) {
    auto* request = msgAs<MsgNActionReq>(*message);
    DcmObject* information = nullptr;
    const std::string requester = aeTitleWithoutSpaces(params->callingAPTitle);
    const std::string where = std::string(params->callingPresentationAddress);
    // Read before any test, even for a request that will be refused: the data set follows the
    // command on the association and would otherwise stand in front of the next command.
    if (kit_.service->SRV_ReceiveDataSet(association, params, WaitBounded,
                                         options_.associationTimeout, options_.incomingDir.c_str(),
                                         &information) != SrvNormal) {
        log("(SimpleStorage::commitment) The action information of the storage commitment "
            "request from " +
            requester + " could not be read");
        return kit_.cond->COND_PushCondition(SrvResponseFailed, SRV_Message(SrvResponseFailed),
                                             "commitmentRequest");
    }

    commitment::Request pending;
    pending.requester = requester;
    pending.address = where;
    // The sender's retry limit counts from this moment, not from its first attempt.
    pending.received = static_cast<long long>(std::time(nullptr));
    uint16_t status = MSG_K_SUCCESS_STATUS;
    std::string why;
    // The tests run from the general to the particular and the first to fail sets the status. The
    // action information is parsed only once class, instance and action type are right.
    if (std::strcmp(request->requestedClassUID, commitment::kPushModelClass) != 0) {
        status = kNoSuchSOPClass;
        why = "not the Storage Commitment Push Model class";
    } else if (std::strcmp(request->requestedInstanceUID, commitment::kPushModelInstance) != 0) {
        status = kNoSuchObjectInstance;
        why = "not the Storage Commitment Push Model instance";
    } else if (request->actionTypeID != commitment::kRequestStorageCommitment) {
        status = kNoSuchAction;
        why = "action type " + std::to_string(request->actionTypeID);
    } else if (!(why = commitment::parseActionInformation(*kit_.dcm, &information, &pending))
                    .empty()) {
        // The parse result was assigned to why inside the condition: a reason leads here, while ""
        // goes on to the next tests and leaves why empty.
        status = kMissingAttribute;
    } else if (keyMissing_ && links_.anonymization != nullptr &&
               links_.anonymization->automatic()) {
        // Only an automatically anonymising receiver refuses for want of a key; any other goes on
        // to keep the request.
        status = kProcessingFailure;
        why = "its UIDs cannot be kept sealed";
    } else {
        // Claimed before it exists, so that the sender leaves it to this association.
        pending.file = pending_->fileFor(pending);
        // The claim stays held after this method returns. reply() gives it up once the report is
        // answered, and afterAssociation() does so for requests still in its two lists.
        commitment::claim(pending.file);
        if (!(why = pending_->save(&pending)).empty()) {
            // Only a request kept on disk may be answered with success.
            commitment::release(pending.file);
            // The claim was given up just before, since no file is left for anyone to send.
            status = kProcessingFailure;
            why = "it cannot be kept: " + why;
        }
    }
    // Closed on the accepted and the refused path alike; what the report needs is in pending by
    // now.
    if (information != nullptr) kit_.dcm->DCM_CloseObject(&information);

    MsgNActionResp response{};
    response.type = MSG_K_N_ACTION_RESP;
    // The flags say which optional fields the command carries. The error comment is added to them
    // only for a refusal.
    response.conditionalFields = MSG_K_N_ACTIONRESP_ACTIONTYPEID | MSG_K_N_ACTIONRESP_CLASSUID |
                                 MSG_K_N_ACTIONRESP_INSTANCEUID;
    response.messageIDRespondedTo = request->messageID;
    response.dataSetType = DCM_CMDDATANULL;
    response.status = status;
    response.actionTypeID = request->actionTypeID;
    dulCopyField(response.classUID, request->requestedClassUID);
    dulCopyField(response.instanceUID, request->requestedInstanceUID);
    if (status != MSG_K_SUCCESS_STATUS) {
        response.conditionalFields |= MSG_K_N_ACTIONRESP_ERRORCOMMENT;
        // Cut to leave one place for the terminating null, as a reason may be longer than the
        // field.
        dulCopyField(response.errorComment, why.substr(0, MSG_LEN_COMMENT - 1).c_str());
    }
    DcmObject* command = nullptr;
    CONDITION c = kit_.msg->MSG_BuildCommand(&response, &command);
    // A failed build skips the send and leaves its code in c, which the test at the end turns into
    // a failed response.
    if (c == MsgNormal) c = kit_.send->SRV_SendCommand(association, context, &command);
    if (command != nullptr) kit_.dcm->DCM_CloseObject(&command);

    if (status != MSG_K_SUCCESS_STATUS) {
        log("(SimpleStorage::commitment) Storage commitment request from " + requester + " at " +
            where + " refused with status 0x" +
            [status] {
                char text[8];
                // Four hex digits and the null take 5 of the 8 bytes: 0x0110 is written as "0110".
                std::snprintf(text, sizeof text, "%04x", status);
                return std::string(text);
            }() +
            ": " + why);
    } else {
        log("(SimpleStorage::commitment) Storage commitment request from " + requester + " at " +
            where + ": " + std::to_string(pending.items.size()) + " instance(s)");
        // Only queued here, after the response: the requester must have its N-ACTION answer before
        // the report arrives. It is queued even if the response failed, so that afterAssociation()
        // finds the request and lets the sender have it.
        reportsDue_.push_back({context->presentationContextID, pending});
    }
    if (c != SrvNormal) {
        // The request stays kept: its report goes on a new association.
        return kit_.cond->COND_PushCondition(SrvResponseFailed, SRV_Message(SrvResponseFailed),
                                             "commitmentRequest");
    }
    return SrvNormal;
}

bool CommitmentService::sendReport(DulAssociationKey** association, DulPresentationContext* context,
                                   commitment::Request* request, uint16_t* messageID) {
    // Checked at the moment of sending, not on receipt, so objects stored on this association
    // after the N-ACTION count too. The results are written into request, where the report and the
    // log line read them.
    check(request);
    *messageID = nextMessageID_++;
    std::string error;
    if (commitment::sendReport(kit_, association, context, *request, *messageID, &error))
        return true;
    log("(SimpleStorage::commitment) " + error);
    return false;
}

// The counts come from the item results, so this makes sense only after sendReport() has checked
// the request.
void CommitmentService::logReport(const commitment::Request& request, const std::string& how) {
    const size_t committed = request.committed();
    log("(SimpleStorage::commitment) Storage commitment report to " + request.requester + " " +
        how + ": " + std::to_string(request.items.size()) + " instance(s), " +
        std::to_string(committed) + " committed, " +
        std::to_string(request.items.size() - committed) + " failed");
}

void CommitmentService::sendDueReports(DulAssociationKey** association,
                                       DulAssociationParams* params) {
    std::vector<DueReport> due;
    // The queue is emptied before the loop, so a report is taken up by one call only and the loop
    // runs over a list nothing else changes.
    due.swap(reportsDue_);
    for (DueReport& report : due) {
        // The queue holds the context's ID, not a pointer, and the context is found again in the
        // parameters of the association.
        DulPresentationContext* context = contextWithID(params, report.contextID);
        uint16_t messageID = 0;
        if (context == nullptr || !associationUsable(*association) ||
            !sendReport(association, context, &report.request, &messageID)) {
            kit_.cond->COND_ReportConditions();
            log("(SimpleStorage::commitment) The storage commitment report to " +
                report.request.requester +
                " could not be sent on its association; it goes on a new association");
            continue;
        }
        logReport(report.request, "on the same association");
        // Recorded with its message ID, by which reply() recognises the response. The file stays
        // on disk and claimed until then, so an unanswered report is not lost.
        reportsSent_.push_back({messageID, report.request});
    }
}

// Finds the report by the message ID the response names, so responses may arrive in another order
// than the reports went out.
CONDITION CommitmentService::reply(MsgHeader** message) {
    auto* reply = msgAs<MsgNEventReportResp>(*message);
    for (auto it = reportsSent_.begin(); it != reportsSent_.end(); ++it) {
        if (it->first != reply->messageIDRespondedTo) continue;
        if (reply->status != MSG_K_SUCCESS_STATUS)
            log("(SimpleStorage::commitment) " + it->second.requester +
                " answered the storage commitment report with status 0x" + [reply] {
                    char text[8];
                    std::snprintf(text, sizeof text, "%04x", reply->status);
                    return std::string(text);
                }());
        // The requester has the report (whatever it thought of it): nothing is left to send.
        pending_->remove(it->second);
        // Let go only after the file is removed; in the other order the sender could claim it in
        // between and send the report a second time.
        commitment::release(it->second.file);
        // Comes last, as erasing ends the life of the entry that the lines above read, and the
        // loop is left at once because its iterator is no longer valid.
        reportsSent_.erase(it);
        return SrvNormal;
    }
    // A second response to the same report ends here too, its entry being gone. SrvNormal is
    // returned, so this does not count as a failure.
    log("(SimpleStorage::commitment) N-EVENT-REPORT response (message ID " +
        std::to_string(reply->messageIDRespondedTo) + ") to no report sent; ignored");
    return SrvNormal;
}

CONDITION CommitmentService::refuseEventReport(DulAssociationKey** association,
                                               DulPresentationContext* context, MsgHeader** message,
                                               const DulAssociationParams* params) {
    auto* request = msgAs<MsgNEventReportReq>(*message);
    // The data set is read away before the answer, or its bytes would be taken for the next
    // command. If that fails no response is tried.
    if (request->dataSetType != DCM_CMDDATANULL &&
        kit_.service->SRV_DiscardDataSet(association) != SrvNormal)
        return kit_.cond->COND_PushCondition(SrvResponseFailed, SRV_Message(SrvResponseFailed),
                                             "refuseEventReport");
    MsgNEventReportResp response{};
    response.type = MSG_K_N_EVENT_REPORT_RESP;
    response.messageIDRespondedTo = request->messageID;
    response.dataSetType = DCM_CMDDATANULL;
    // The message ID, event type and UIDs are copied from the request, so that the requester can
    // tell what was refused.
    response.status = MSG_K_UNRECOGNIZED_OPERATION;
    response.conditionalFields = MSG_K_N_EVENTREPORTRESP_EVENTTYPEID;
    response.eventTypeID = request->eventTypeID;
    dulCopyField(response.classUID, request->classUID);
    dulCopyField(response.instanceUID, request->instanceUID);
    DcmObject* command = nullptr;
    CONDITION c = kit_.msg->MSG_BuildCommand(&response, &command);
    if (c == MsgNormal) c = kit_.send->SRV_SendCommand(association, context, &command);
    if (command != nullptr) kit_.dcm->DCM_CloseObject(&command);
    log("(SimpleStorage::commitment) N-EVENT-REPORT request from " +
        aeTitleWithoutSpaces(params->callingAPTitle) +
        " answered with 0x0211: this receiver sends storage commitment reports, it takes none");
    if (c != SrvNormal)
        return kit_.cond->COND_PushCondition(SrvResponseFailed, SRV_Message(SrvResponseFailed),
                                             "refuseEventReport");
    return SrvNormal;
}

// To be called once the association is over. Requests not yet reported and reports not answered
// are treated alike: their files are still on disk, and giving up the claims wakes the sender,
// which then loads and checks them anew.
void CommitmentService::afterAssociation() {
    for (const DueReport& report : reportsDue_)
        log("(SimpleStorage::commitment) " + report.request.requester +
            " ended the association before its storage commitment report; it goes on a new "
            "association");
    for (const auto& sent : reportsSent_)
        log("(SimpleStorage::commitment) " + sent.second.requester +
            " did not answer the storage commitment report; it is sent again on a new "
            "association");
    // Left to the sender, which sends them on a new association.
    for (const DueReport& report : reportsDue_) commitment::release(report.request.file);
    // From here on the sender may claim, send and remove the file at any moment, so this object
    // must not touch it again.
    for (const auto& sent : reportsSent_) commitment::release(sent.second.file);
    // Cleared after the releases, which need the file names. Entries left behind would release the
    // same files again at the next call, perhaps while the sender holds them.
    reportsDue_.clear();
    reportsSent_.clear();
}
