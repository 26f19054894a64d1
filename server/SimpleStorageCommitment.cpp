// Storage commitment as the SCP: the N-ACTION is answered at once, once the request is kept
// on disk; each instance it names is looked up in the index and the tree, and the result
// goes to the requester in an N-EVENT-REPORT, on the same association when the requester
// keeps it open, otherwise on a new one.
#include <sys/stat.h>

#include <cstring>
#include <ctime>

#include "Anonymization.h"
#include "CommitmentHandlers.h"
#include "IndexWriter.h"
#include "MoveDestination.h"
#include "SimpleStorage.h"
#include "StudyIndex.h"
#include "condition.h"
#include "dcm.h"
#include "dulprotocol.h"
#include "messages.h"
#include "messagetransfer.h"
#include "send.h"
#include "settings.h"
#include "srvcond.h"
#include "synchlog.h"

namespace {

// Status codes of the N-ACTION response.
constexpr uint16_t kProcessingFailure = 0x0110;
constexpr uint16_t kNoSuchSOPClass = 0x0118;
constexpr uint16_t kNoSuchObjectInstance = 0x0112;
constexpr uint16_t kNoSuchAction = 0x0123;
constexpr uint16_t kMissingAttribute = 0x0120;

// Tells whether a UID can be used as an exact index key. It needs 1 to 64 characters, each a digit
// or a dot, so "1.2.840" passes, while "1.2.*", a UID with a trailing space and one of 65 digits
// are refused.
bool plainUid(const std::string& uid) {
    if (uid.empty() || uid.size() > 64) return false;
    for (char c : uid)
        if (c != '.' && (c < '0' || c > '9')) return false;
    return true;
}

// Finds the accepted presentation context with this ID by walking the association's list. Null
// means that there are no parameters, no list or no such ID. The context found still belongs to
// the list, so it must not be kept beyond the association; a due report therefore holds the ID and
// is resolved here when it is sent.
DulPresentationContext* acceptedContext(DulAssociationParams* params, uint8_t id) {
    if (params == nullptr || params->acceptedPresentationContexts == nullptr) return nullptr;
    for (LstNode* node = params->acceptedPresentationContexts->head; node != nullptr;
         node = node->next) {
        auto* context = static_cast<DulPresentationContext*>(node);
        if (context->presentationContextID == id) return context;
    }
    return nullptr;
}

}  // namespace

CONDITION CommitmentHandler::serve(const ServiceCall& call) {
    return server_.commitmentRequest(call.association, call.context, call.message, call.params);
}

// The reply is matched by the message ID it carries, so neither the association nor the context is
// passed on.
CONDITION CommitmentReplyHandler::serve(const ServiceCall& call) {
    return server_.commitmentReply(call.message);
}

// Runs after openIndex, since the warning below looks at whether an index was opened. With the
// setting off no store is made here, and commitmentRequest and commitmentReply use commitments_
// without testing it, so they rely on the setting being on.
void SimpleStorage::openCommitments() {
    options_.storageCommitment = settings_.flag("StorageCommitment");
    if (!options_.storageCommitment) return;
    commitments_ = std::make_unique<commitment::PendingStore>(
        options_.baseDir + "/Receiver/Commitments", std::string());
    // Row 0 is the listener's server; testing for it keeps the slots from repeating the same
    // warning.
    if (slotRow_ == 0 && !indexing_.index)
        Log("(SimpleStorage::commitment) StorageCommitment needs the index (StudyIndex=TRUE or "
            "QueryRetrieve=Stored): without it every commitment fails with 0x0110");
}

std::string SimpleStorage::filedInstanceUID(const std::string& instanceUID) const {
    return instanceUID;
}

// Decides the outcome of the items in place: failure becomes 0 for a committed instance, otherwise
// the reason that goes into the report. sendCommitmentReport calls it just before it builds the
// report, so the answer describes the index and the disk at that moment, not at the time of the
// request.
void SimpleStorage::checkCommitment(commitment::Request* request) {
    // The rows of objects this server filed may still wait in its writer's queue.
    if (indexing_.writer) indexing_.writer->flush();
    for (commitment::Item& item : request->items) {
        // Without an index nothing can be said about an instance, so it is a processing failure
        // and not "no such instance", which would claim that the object is absent.
        if (!indexing_.index) {
            item.failure = commitment::kProcessingFailure;
            continue;
        }
        if (!plainUid(item.instanceUID) || !plainUid(item.classUID)) {
            // Never a query pattern: only a plain UID names an instance.
            item.failure = commitment::kNoSuchObjectInstance;
            continue;
        }
        std::vector<StudyIndex::StoredObject> objects;
        std::string error;
        const std::vector<IndexKey> keys = {{0x00080018, "UI", filedInstanceUID(item.instanceUID)}};
        if (!indexing_.index->select("IMAGE", keys, &objects, &error)) {
            Log("(SimpleStorage::commitment) The index cannot be read: " + error);
            item.failure = commitment::kProcessingFailure;
            continue;
        }
        // The answer that stands if the index has no row for the UID, or if no row's path leads to
        // a regular file.
        item.failure = commitment::kNoSuchObjectInstance;
        for (const StudyIndex::StoredObject& object : objects) {
            struct stat info {};
            // A row alone does not commit an instance: its file must still exist. A row whose file
            // is gone is passed over and leaves the result reached so far as it is.
            if (::stat(object.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
            // One row with the right class is enough. With two rows for the UID, the first of
            // another class and the second of the requested one, failure goes from
            // kNoSuchObjectInstance to kClassInstanceConflict and then to 0. If both classes
            // differ, the conflict stays.
            if (object.sopClassUID == item.classUID) {
                item.failure = 0;
                break;
            }
            item.failure = commitment::kClassInstanceConflict;
        }
    }
}

// Reads the action information, checks and keeps the request, answers it, and queues the report
// for sendDueCommitmentReports. A refused request is still answered, with an error status, and
// returns SrvNormal if that answer was sent; an error is returned when the data set cannot be read
// or the response cannot be built or sent.
CONDITION SimpleStorage::commitmentRequest(DulAssociationKey** association,
                                           DulPresentationContext* context, MsgHeader** message,
                                           DulAssociationParams* params) {
    auto* request = msgAs<MsgNActionReq>(*message);
    DcmObject* information = nullptr;
    const std::string requester = aeTitleWithoutSpaces(params->callingAPTitle);
    const std::string where = std::string(params->callingPresentationAddress);
    // The data set follows the command on the association, so it is read before anything is
    // judged. Refusing first would leave its bytes to be met where the next command is expected.
    if (kit_.service->SRV_ReceiveDataSet(association, params, WaitBounded,
                                         options_.associationTimeout, options_.incomingDir.c_str(),
                                         &information) != SrvNormal) {
        Log("(SimpleStorage::commitment) The action information of the storage commitment "
            "request from " +
            requester + " could not be read");
        return kit_.cond->COND_PushCondition(SrvResponseFailed, SRV_Message(SrvResponseFailed),
                                             "commitmentRequest");
    }

    commitment::Request pending;
    pending.requester = requester;
    pending.address = where;
    pending.received = static_cast<long long>(std::time(nullptr));
    uint16_t status = MSG_K_SUCCESS_STATUS;
    std::string why;
    // The first check that fails sets the status. Parsing is tried only after class, instance and
    // action type have matched, and saving only after parsing succeeded, so a request refused by
    // an earlier check is never written to disk. The last two steps return their error text, and
    // an empty why means success.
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
        status = kMissingAttribute;
    } else if (!(why = commitments_->save(&pending)).empty()) {
        // Only a request kept on disk may be answered with success.
        status = kProcessingFailure;
        why = "it cannot be kept: " + why;
    }
    // Closed for accepted and refused requests alike. From here on pending carries what was read
    // from the data set.
    if (information != nullptr) kit_.dcm->DCM_CloseObject(&information);

    MsgNActionResp response{};
    response.type = MSG_K_N_ACTION_RESP;
    // The mask names the optional fields that are filled in; the error comment's bit is added
    // below only for a refusal.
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
        // The comment is cut to leave room for the terminating null. The log line further down
        // still gets the whole text.
        dulCopyField(response.errorComment, why.substr(0, MSG_LEN_COMMENT - 1).c_str());
    }
    DcmObject* command = nullptr;
    CONDITION c = kit_.msg->MSG_BuildCommand(&response, &command);
    if (c == MsgNormal) c = kit_.send->SRV_SendCommand(association, context, &command);
    if (command != nullptr) kit_.dcm->DCM_CloseObject(&command);

    if (status != MSG_K_SUCCESS_STATUS) {
        Log("(SimpleStorage::commitment) Storage commitment request from " + requester + " at " +
            where + " refused with status 0x" +
            [status] {
                // A 16-bit status takes at most four hex digits, so 0x0110 gives "0110" and fits
                // with its terminating null.
                char text[8];
                std::snprintf(text, sizeof text, "%04x", status);
                return std::string(text);
            }() +
            ": " + why);
    } else {
        Log("(SimpleStorage::commitment) Storage commitment request from " + requester + " at " +
            where + ": " + std::to_string(pending.items.size()) + " instance(s)");
        // Queued after the attempt to answer, so the report cannot overtake the response. The copy
        // is taken after save, which was given pending by pointer and may have filled it in; the
        // same copy is later handed to commitments_->remove.
        reportsDue_.push_back({context->presentationContextID, pending});
    }
    if (c != SrvNormal) {
        // The request stays kept: its report goes on a new association.
        return kit_.cond->COND_PushCondition(SrvResponseFailed, SRV_Message(SrvResponseFailed),
                                             "commitmentRequest");
    }
    return SrvNormal;
}

// Returns true only when both the command and its data set were sent. The message ID is handed
// back in either case, but the caller uses it only after success, to wait for the reply.
bool SimpleStorage::sendCommitmentReport(DulAssociationKey** association,
                                         DulPresentationContext* context,
                                         commitment::Request* request, uint16_t* messageID) {
    checkCommitment(request);
    MsgNEventReportReq report{};
    report.type = MSG_K_N_EVENT_REPORT_REQ;
    report.messageID = nextMessageID_++;
    report.dataSetType = DCM_CMDDATAOTHER;
    // With 3 of 3 instances committed the event is kAllCommitted; with 2 of 3 it is kSomeFailed.
    // This needs the results of checkCommitment, so the check has to come first.
    report.eventTypeID = request->committed() == request->items.size() ? commitment::kAllCommitted
                                                                       : commitment::kSomeFailed;
    dulCopyField(report.classUID, commitment::kPushModelClass);
    dulCopyField(report.instanceUID, commitment::kPushModelInstance);
    DcmObject* information = nullptr;
    const std::string failure =
        commitment::buildEventInformation(*kit_.dcm, *request, &information);
    DcmObject* command = nullptr;
    // If the event information could not be built, no command is sent either: the command
    // announces a data set, and the peer would wait for one that never comes.
    CONDITION c = failure.empty() ? kit_.msg->MSG_BuildCommand(&report, &command) : APP_FAILURE;
    if (c == MsgNormal) c = kit_.send->SRV_SendCommand(association, context, &command);
    if (c == SrvNormal)
        c = kit_.send->SRV_SendDataSet(association, context, &information, nullptr, nullptr);
    if (command != nullptr) kit_.dcm->DCM_CloseObject(&command);
    if (information != nullptr) kit_.dcm->DCM_CloseObject(&information);
    if (!failure.empty()) Log("(SimpleStorage::commitment) The report cannot be made: " + failure);
    *messageID = report.messageID;
    return c == SrvNormal;
}

// The counts come from the item results, so the request must have been through checkCommitment.
// Five items with four committed are logged as 5 instance(s), 4 committed, 1 failed.
void SimpleStorage::logCommitmentReport(const commitment::Request& request,
                                        const std::string& how) {
    const size_t committed = request.committed();
    Log("(SimpleStorage::commitment) Storage commitment report to " + request.requester + " " +
        how + ": " + std::to_string(request.items.size()) + " instance(s), " +
        std::to_string(committed) + " committed, " +
        std::to_string(request.items.size() - committed) + " failed");
}

void SimpleStorage::sendDueCommitmentReports(DulAssociationKey** association,
                                             DulAssociationParams* params) {
    std::vector<DueReport> due;
    // The queue is emptied before anything is sent, so this call tries a report once. One that
    // fails is not queued again here; its request stays on disk because remove is not called for
    // it.
    due.swap(reportsDue_);
    for (DueReport& report : due) {
        DulPresentationContext* context = acceptedContext(params, report.contextID);
        uint16_t messageID = 0;
        // The tests run from left to right: nothing is checked or sent without an accepted context
        // and a usable association.
        if (context == nullptr || !associationUsable(*association) ||
            !sendCommitmentReport(association, context, &report.request, &messageID)) {
            reportConditions();
            Log("(SimpleStorage::commitment) The storage commitment report to " +
                report.request.requester +
                " could not be sent on its association; it goes on a new association");
            continue;
        }
        logCommitmentReport(report.request, "on the same association");
        // Sent is not yet done: the request stays on disk until commitmentReply finds the answer
        // with this message ID.
        reportsSent_.push_back({messageID, report.request});
    }
}

// Matches the answer to a sent report by message ID and drops the kept request. An error status is
// logged but ends the matter just as success does.
CONDITION SimpleStorage::commitmentReply(MsgHeader** message) {
    auto* reply = msgAs<MsgNEventReportResp>(*message);
    for (auto it = reportsSent_.begin(); it != reportsSent_.end(); ++it) {
        if (it->first != reply->messageIDRespondedTo) continue;
        if (reply->status != MSG_K_SUCCESS_STATUS)
            Log("(SimpleStorage::commitment) " + it->second.requester +
                " answered the storage commitment report with status 0x" + [reply] {
                    char text[8];
                    std::snprintf(text, sizeof text, "%04x", reply->status);
                    return std::string(text);
                }());
        // The requester has the report (whatever it thought of it): nothing is left to send.
        commitments_->remove(it->second);
        // The erase comes after the remove, which still reads the entry, and the return follows at
        // once because the iterator is no longer valid.
        reportsSent_.erase(it);
        return SrvNormal;
    }
    Log("(SimpleStorage::commitment) N-EVENT-REPORT response (message ID " +
        std::to_string(reply->messageIDRespondedTo) + ") to no report sent; ignored");
    return SrvNormal;
}

// Clears only the lists in memory; the requests stay in the store. The context and message IDs in
// these lists belong to the association that ended and must not be applied to the next one.
void SimpleStorage::commitmentsAfterAssociation() {
    for (const DueReport& report : reportsDue_)
        Log("(SimpleStorage::commitment) " + report.request.requester +
            " ended the association before its storage commitment report; it goes on a new "
            "association");
    for (const auto& sent : reportsSent_)
        Log("(SimpleStorage::commitment) " + sent.second.requester +
            " did not answer the storage commitment report; it is sent again on a new "
            "association");
    reportsDue_.clear();
    reportsSent_.clear();
}
