/*
 * Answers C-FIND, C-MOVE and C-GET through callbacks that build one response per call. The first
 * call, with count 1, checks the request and fills matches_ or retrieve_; later calls use that
 * state up, one match, image or relayed batch at a time, until a final response is due. C-MOVE
 * sends over a second association that it opens itself, C-GET over the requester's own, and both
 * share the choice of objects, the sending and the final status. Since this state belongs to the
 * service object, one request must end before the next begins.
 */
#include "QueryRetrieveService.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>
#include <thread>

#include "AssociationRecord.h"
#include "MoveDestination.h"
#include "MoveRelay.h"
#include "QueryRetrieveHandlers.h"
#include "ServerConditions.h"
#include "ServerOptions.h"
#include "ToolkitContext.h"
#include "condition.h"
#include "dcm.h"
#include "decodedcopy.h"
#include "dulcond.h"
#include "dulprotocol.h"
#include "dump.h"
#include "find.h"
#include "move.h"
#include "movestore.h"
#include "negotiation.h"
#include "storage.h"
#include "synchlog.h"
#include "uid.h"

namespace {

constexpr uint32_t TAG_FAILEDSOPINSTANCEUIDLIST = 0x00080058;
constexpr uint16_t kMoveDestinationUnknown = 0xA801;
constexpr uint16_t kIdentifierDoesNotMatch = 0xA900;
constexpr uint16_t kSubOperationsFailed = 0xB000;
// Marks the four sub-operation counters as present in a response. The callbacks set
// conditionalFields to 0 at each cycle, so a step that changes the counters has to add these flags
// again.
constexpr uint32_t kAllCounts =
    MSG_K_C_MOVE_REMAINING | MSG_K_C_MOVE_COMPLETED | MSG_K_C_MOVE_FAILED | MSG_K_C_MOVE_WARNING;

// Four upper-case digits with leading zeros, as status codes are usually written: 0x0110 gives
// "0110". A 16-bit value needs at most five of the eight bytes, the terminator included.
std::string hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
    return text;
}

}  // namespace

QueryRetrieveService::QueryRetrieveService(ToolkitContext& kit, SettingsList& settings,
                                           const ServerLinks& links, const ServerOptions& options,
                                           AssociationRecord& record)
    : kit_(kit),
      settings_(settings),
      links_(links),
      options_(options),
      record_(record),
      source_(makeExampleAnswers()) {}

// Aborts rather than releases a sub-association that is still open, so that destruction does not
// start a release exchange with the destination.
QueryRetrieveService::~QueryRetrieveService() { endSubAssociation(false); }

// The callbacks are static and receive the server instead of the service. The cast is not checked
// at run time: the server handed to them must be a QueryRetrieveTarget with its service set.
QueryRetrieveService& QueryRetrieveService::of(DimseServer* server) {
    return *static_cast<QueryRetrieveTarget*>(server)->service;
}

void QueryRetrieveService::reportConditions() { kit_.cond->COND_ReportConditions(); }

void QueryRetrieveService::Log(const std::string& line) const { logLine(links_.log, line); }

CONDITION FindHandler::serve(const ServiceCall& call) {
    return service_.findRequest(call.association, call.context, call.message, call.params);
}

// Unlike the other handlers this one passes the network on, because a move opens a further
// association to its destination.
CONDITION MoveHandler::serve(const ServiceCall& call) {
    return service_.moveRequest(call.network, call.association, call.context, call.message,
                                call.params);
}

CONDITION GetHandler::serve(const ServiceCall& call) {
    return service_.getRequest(call.association, call.context, call.message, call.params);
}

CONDITION CancelHandler::serve(const ServiceCall&) { return SrvNormal; }

// Gathers what a source needs to judge and answer a request. Null strings become empty ones. The
// identifier is passed on as a pointer to the request's own, so the result must not be used after
// the request is gone.
QueryRequest QueryRetrieveService::queryRequest(DcmObject** identifier, const char* sopClass,
                                                const char* queryLevel,
                                                const DulAssociationParams* params) const {
    QueryRequest query;
    query.sopClass = sopClass != nullptr ? sopClass : "";
    query.level = queryLevel != nullptr ? queryLevel : "";
    query.identifier = identifier;
    query.dcm = kit_.dcm.get();
    if (params != nullptr) {
        query.calledAETitle = params->calledAPTitle;
        query.callingAETitle = params->callingAPTitle;
        // The options come from the accepted presentation context of the query's own SOP class;
        // contexts of other classes and rejected ones are passed over. If several contexts
        // qualify, the last one that carries an option byte decides it.
        LIST_ForEach<DulPresentationContext>(
            params->acceptedPresentationContexts, [&](DulPresentationContext* context) {
                if (query.sopClass != context->abstractSyntax ||
                    context->result != DUL_PRESENTATION_ACCEPT)
                    return;
                // In the extended negotiation of the query/retrieve classes the first byte stands
                // for relational queries and the third for fuzzy matching of names. Each is read
                // only when the accepted length reaches it: a length of 1 sets relational and
                // leaves fuzzy at its default.
                if (context->acceptedExtendedLength > 0)
                    query.relational = context->acceptedExtended[0] == 1;
                if (context->acceptedExtendedLength > 2)
                    query.fuzzy = context->acceptedExtended[2] == 1;
            });
    }
    return query;
}

// Decides whether the association goes on after a request. An error on an association that is
// still usable is reported and turned into SrvNormal, so that one failed request does not end it.
// An error on a dead association is returned to the caller, as is a result that is no error.
CONDITION QueryRetrieveService::requestAnswered(DulAssociationKey** association, CONDITION result) {
    if (CONDITION_Severity(result) != SEV_ERROR || !associationUsable(*association)) return result;
    reportConditions();
    return SrvNormal;
}

// ---- C-FIND -------------------------------------------------------------------------

CONDITION QueryRetrieveService::findRequest(DulAssociationKey** association,
                                            DulPresentationContext* context, MsgHeader** message,
                                            DulAssociationParams* params) {
    if (record_.active()) record_.noteQuery();
    MsgCFindResp response{};
    response.type = MSG_K_C_FIND_RESP;
    const std::string spill = options_.baseDir + "/" + options_.incomingDir;
    CONDITION c = kit_.find->SRV_CFindResponse(association, context, message, &response,
                                               findCallback, params, spill.c_str());
    // The matches are needed just for the callbacks of this exchange. Clearing them here also
    // covers an exchange that ended before its last match was sent.
    matches_.clear();
    return requestAnswered(association, c);
}

// Builds the response numbered count: response n carries match n - 1, and the first count past the
// end gives the final success without an identifier. Four matches thus give pending responses for
// counts 1 to 4 and success for count 5; a query without matches gets success at count 1.
CONDITION QueryRetrieveService::findCallback(MsgCFindReq* request, MsgCFindResp* response,
                                             int count, const char* sopClass,
                                             const char* queryLevel, DulAssociationParams* params,
                                             DimseServer* server, DCM* dcm, ConditionClass* cond) {
    auto* self = &of(server);
    self->Log("(SimpleStorage::findCallback) Find callback");
    self->Log(std::string("(SimpleStorage::findCallback) SOP Class:      ") + sopClass);
    self->Log(std::string("(SimpleStorage::findCallback) Query Level:    ") + queryLevel);
    self->Log("(SimpleStorage::findCallback) Response Count: " + std::to_string(count));
    // A cancel arrives as the status already set in the response. It is left as it is, so the
    // response goes out as cancelled, and the remaining matches are dropped.
    if (response->status == MSG_K_CANCEL_STATUS) {
        self->Log("(SimpleStorage::findCallback) Query cancelled");
        self->matches_.clear();
        return SrvNormal;
    }
    if (count == 1) {
        dcm->DCM_DumpElements(&request->identifier, 0, 0, 0);
        dcm->clearDumpList();
        self->matches_.clear();
        const QueryRequest query =
            self->queryRequest(&request->identifier, sopClass, queryLevel, params);
        // An empty text means that the source accepts the query. A refusal is a complete answer,
        // with status 0xA900 and the reason as error comment, so the callback returns SrvNormal
        // and no error is pushed.
        const std::string refusal = self->source_->findRefusal(query);
        if (!refusal.empty()) {
            self->Log("(SimpleStorage::findCallback) Query refused (" + refusal + ")");
            response->status = kIdentifierDoesNotMatch;
            response->dataSetType = DCM_CMDDATANULL;
            dulCopyField(response->errorComment, refusal.c_str());
            response->conditionalFields |= MSG_K_C_FINDRESP_ERRORCOMMENT;
            return SrvNormal;
        }
        bool answered = false;
        // Running out of memory is treated like a source that could not answer: the matches
        // gathered so far are discarded, so a partial list is not sent as if it were the whole
        // result.
        try {
            answered = self->source_->findMatches(query, &self->matches_);
        } catch (const std::bad_alloc&) {
            answered = false;
        }
        if (!answered) {
            self->matches_.clear();
            return cond->COND_PushCondition(APP_FAILURE, "APP The query could not be answered");
        }
    }

    response->status = MSG_K_PENDING_STATUS;
    response->dataSetType = DCM_CMDDATAIDENTIFIER;
    if (count < 1 || static_cast<size_t>(count) > self->matches_.size()) {
        // Every match has been answered: the query is complete.
        response->status = MSG_K_SUCCESS_STATUS;
        response->dataSetType = DCM_CMDDATANULL;
        return SrvNormal;
    }
    // Each element borrows the text held in matches_, and the const_cast is there because the
    // value pointer of DcmElement is not const. matches_ must therefore stay unchanged while the
    // identifier is built.
    for (const QueryValue& value : self->matches_[static_cast<size_t>(count) - 1]) {
        DcmElement e{};
        e.tag = value.tag;
        e.vr = value.vr;
        e.vm = 1;
        e.length = static_cast<uint32_t>(value.value.size());
        e.value = const_cast<char*>(value.value.c_str());
        if (value.vr == DCM_SQ) {
            // A sequence return key comes back as an empty sequence (zero-length): the index
            // holds no sequences.
            e.length = 0;
            e.value = nullptr;
        }
        // A value that cannot be added is reported and left out; the match is still answered with
        // its other values.
        if (dcm->DCM_ModifyElement(&response->identifier, &e, 1, nullptr, 0, nullptr) !=
            DCM_NORMAL) {
            cond->COND_ReportConditions();
            dcm->DCM_DumpElements(&response->identifier, 0, 0, 0);
            dcm->clearDumpList();
        }
    }
    return SrvNormal;
}

// ---- C-MOVE -------------------------------------------------------------------------

CONDITION QueryRetrieveService::moveRequest(DulNetworkKey** network,
                                            DulAssociationKey** association,
                                            DulPresentationContext* context, MsgHeader** message,
                                            DulAssociationParams* params) {
    if (record_.active()) record_.noteRetrieve();
    MsgCMoveResp response{};
    response.type = MSG_K_C_MOVE_RESP;
    response.dataSetType = DCM_CMDDATANULL;
    // Lives on this stack frame and reaches the callback as an untyped pointer, so it is valid
    // just for the duration of SRV_CMoveResponse. The cast in moveCallback has to name the same
    // type.
    MoveContext move{network, params};
    const std::string spill = options_.baseDir + "/" + options_.incomingDir;
    CONDITION c = kit_.move->SRV_CMoveResponse(association, context, message, &response,
                                               moveCallback, &move, spill.c_str());
    // However the exchange ended, nothing of this retrieve stays open.
    endSubAssociation(true);
    retrieve_.images.clear();
    retrieve_.failed.clear();
    return requestAnswered(association, c);
}

CONDITION QueryRetrieveService::moveCallback(MsgCMoveReq* request, MsgCMoveResp* response,
                                             int count, const char* sopClass,
                                             const char* queryLevel, void* user,
                                             DimseServer* server, ConditionClass*, DCM*, DUL*,
                                             IAP*) {
    auto* self = &of(server);
    return self->moveCycle(request, response, count, sopClass, queryLevel,
                           *static_cast<MoveContext*>(user));
}

// Performs one step of a move and fills the response for it. The first call also does the setup
// and then goes straight on to its first image or batch. With three objects to be sent from here,
// counts 1 to 3 each send one and stay pending, and count 4 finds the queue empty and gives the
// final response.
CONDITION QueryRetrieveService::moveCycle(MsgCMoveReq* request, MsgCMoveResp* response, int count,
                                          const char* sopClass, const char* queryLevel,
                                          const MoveContext& move) {
    // The same response serves all cycles: its flags and data set type start afresh here, while
    // the sub-operation counters are kept because they accumulate over the retrieve.
    response->conditionalFields = 0;
    response->dataSetType = DCM_CMDDATANULL;
    const bool cancelled = response->status == MSG_K_CANCEL_STATUS;
    if (cancelled) {
        Log("(SimpleStorage::moveCallback) Move cancelled");
        // With the queue empty, neither the relay nor the send below applies, and control reaches
        // finishRetrieve.
        retrieve_.images.clear();
    } else {
        response->status = MSG_K_PENDING_STATUS;
    }

    // A retrieve refused at its start is answered with the status startRetrieve set.
    if (count == 1 && !startRetrieve(request, response, sopClass, queryLevel, move))
        return SrvNormal;

    // An owner address on the front entry means that another instance has to send it. The relay
    // takes the entries of that address out of the whole queue, so a single response can account
    // for many objects.
    if (!retrieve_.images.empty() && !retrieve_.images.front().ownerAddress.empty()) {
        relayToOwner(request, response, move);
        return SrvNormal;
    }
    if (!retrieve_.images.empty()) {
        sendNextImage(request, response, &retrieve_.subAssociation, &retrieve_.subParams,
                      move.params->callingAPTitle);
        // A destination that stopped answering takes no more of our time.
        if (retrieve_.subAssociation != nullptr && !associationUsable(retrieve_.subAssociation))
            endSubAssociation(false);
        return SrvNormal;
    }

    // Every image has been sent (or the retrieve was cancelled): the final response.
    finishRetrieve(response, cancelled);
    endSubAssociation(true);
    return SrvNormal;
}

// The objects of the retrieve that another instance of a shared index filed where this one
// cannot read them: that instance is asked, in one C-MOVE, to send them all to the same
// destination, and its counts become theirs.
void QueryRetrieveService::relayToOwner(MsgCMoveReq* request, MsgCMoveResp* response,
                                        const MoveContext& move) {
    // Copies, not references: the loop below erases the entry they come from.
    const std::string owner = retrieve_.images.front().owner;
    const std::string address = retrieve_.images.front().ownerAddress;
    std::vector<std::string> uids;
    // Collects the objects of this owner and leaves the rest in order. If the first and third of
    // three entries have this address, both are relayed and the second stays for a later cycle.
    // erase returns the next position, so the iterator advances by hand only when an entry is
    // kept.
    for (auto it = retrieve_.images.begin(); it != retrieve_.images.end();) {
        if (it->ownerAddress == address) {
            uids.push_back(it->instanceUID);
            it = retrieve_.images.erase(it);
        } else {
            ++it;
        }
    }
    // Without a configured title the server uses the one the requester called it by.
    std::string ownTitle = aeTitleWithoutSpaces(options_.aeTitle);
    if (ownTitle.empty()) ownTitle = aeTitleWithoutSpaces(move.params->calledAPTitle);
    Log("(SimpleStorage::moveCallback) Asking instance " + owner + " at " + address + " to send " +
        std::to_string(uids.size()) + " objects to " + request->moveDestination);
    const RelayOutcome outcome =
        relayMove(kit_, move.network, ownTitle, address,
                  aeTitleWithoutSpaces(request->moveDestination), uids, options_.maxPDU);
    if (!outcome.problem.empty())
        Log("(SimpleStorage::moveCallback) Instance " + owner + " could not be asked (" +
            outcome.problem + "); its " + std::to_string(uids.size()) + " sub-operations fail");
    // Added rather than assigned, since images sent or relayed in earlier cycles are already in
    // these counters.
    response->completedSubOperations += outcome.completed;
    response->failedSubOperations += outcome.failed;
    response->warningSubOperations += outcome.warning;
    for (const std::string& uid : outcome.failedUIDs) retrieve_.failed.push_back(uid);
    // The remaining count was capped at 65535 when the retrieve began and may be lower than the
    // number relayed. Taking the smaller of the two keeps the subtraction from wrapping: 10
    // remaining less 4 relayed leaves 6, and 5 remaining less 8 relayed leaves 0.
    const size_t done = std::min<size_t>(uids.size(), response->remainingSubOperations);
    response->remainingSubOperations =
        static_cast<uint16_t>(response->remainingSubOperations - done);
    response->conditionalFields |= kAllCounts;
}

// Sets the final status and, after failures, attaches their UID list. A retrieve that had warnings
// but no failures gets 0xB000 without a list. The callers have already set the data set type to
// none, so if the list cannot be added the response still goes out with its status and counts.
void QueryRetrieveService::finishRetrieve(MsgCMoveResp* response, bool cancelled) {
    if (cancelled) {
        response->status = MSG_K_CANCEL_STATUS;
        retrieve_.failed.clear();
    } else {
        // 0xB000 when any sub-operation failed or ended with a warning; the Failed SOP
        // Instance UID List names the failed ones only.
        response->status = retrieve_.failed.empty() && response->warningSubOperations == 0
                               ? MSG_K_SUCCESS_STATUS
                               : kSubOperationsFailed;
        if (!retrieve_.failed.empty()) {
            std::string list;
            // DICOM separates multiple values by a backslash. The UIDs 1.2.3 and 1.2.4 become one
            // text of 11 characters with a multiplicity of 2.
            for (const std::string& uid : retrieve_.failed)
                list += (list.empty() ? "" : "\\") + uid;
            DcmElement e{};
            e.tag = TAG_FAILEDSOPINSTANCEUIDLIST;
            e.vr = DCM_UI;
            e.vm = static_cast<uint32_t>(retrieve_.failed.size());
            e.length = static_cast<uint32_t>(list.size());
            e.value = const_cast<char*>(list.c_str());
            if (kit_.dcm->DCM_ModifyElement(&response->dataSet, &e, 1, nullptr, 0, nullptr) ==
                DCM_NORMAL)
                response->dataSetType = DCM_CMDDATAFAILEDLIST;
            else
                reportConditions();
        }
    }
    response->conditionalFields |= kAllCounts;
}

// Prepares a move: ends what an earlier one left, looks up the destination, chooses the objects
// and opens the association. False means that the response already holds its refusal status. A
// destination that cannot be reached is no refusal: the result is still true, and the
// sub-operations then fail one by one.
bool QueryRetrieveService::startRetrieve(MsgCMoveReq* request, MsgCMoveResp* response,
                                         const char* sopClass, const char* queryLevel,
                                         const MoveContext& move) {
    // Has to come before openSubAssociation, which overwrites the parameters whose lists are freed
    // here.
    endSubAssociation(false);
    retrieve_.images.clear();
    retrieve_.failed.clear();

    Log("(SimpleStorage::moveCallback) Move callback");
    Log(std::string("(SimpleStorage::moveCallback) SOP Class:      ") + sopClass);
    Log(std::string("(SimpleStorage::moveCallback) Query Level:    ") + queryLevel);
    Log(std::string("(SimpleStorage::moveCallback) AE Destination: ") + request->moveDestination);
    Log("(SimpleStorage::moveCallback) Response Count: 1");

    // Only the destinations of the settings are ever connected to.
    const std::string destination = aeTitleWithoutSpaces(request->moveDestination);
    MoveDestination where;
    // The requester gets 0xA801 both for a missing setting and for a malformed one; the log tells
    // them apart.
    switch (findMoveDestination(settings_, destination, &where)) {
        case MoveDestinationLookup::Unknown:
            Log("(SimpleStorage::moveCallback) Move destination \"" + destination +
                "\" is not configured (no setting MoveDestination." + destination +
                "); nothing sent");
            response->status = kMoveDestinationUnknown;
            return false;
        case MoveDestinationLookup::Invalid:
            Log("(SimpleStorage::moveCallback) The setting MoveDestination." + destination +
                " is not <host>:<port>; nothing sent");
            response->status = kMoveDestinationUnknown;
            return false;
        case MoveDestinationLookup::Found:
            break;
    }

    const QueryRequest query =
        queryRequest(&request->identifier, sopClass, queryLevel, move.params);
    // The objects must be known before the association is opened, because the contexts it proposes
    // are derived from them.
    if (!chooseObjects(query, response, "moveCallback")) return false;

    std::string ownTitle = aeTitleWithoutSpaces(options_.aeTitle);
    if (ownTitle.empty()) ownTitle = aeTitleWithoutSpaces(move.params->calledAPTitle);
    openSubAssociation(move.network, ownTitle, destination, where.address());
    return true;
}

// Shared by C-MOVE and C-GET: lets the source accept or refuse the keys, then fills
// retrieve_.images. A refusal and a failed search get different statuses. An empty result is
// neither: it returns true with nothing remaining, and the cycle goes on to the final response.
bool QueryRetrieveService::chooseObjects(const QueryRequest& query, MsgCMoveResp* response,
                                         const char* caller) {
    const std::string prefix = std::string("(SimpleStorage::") + caller + ") ";
    // Only unique keys select what leaves: anything else is refused before anything is sent.
    const std::string refusal = source_->retrieveRefusal(query);
    if (!refusal.empty()) {
        Log(prefix + "Retrieve refused (" + refusal + "); nothing sent");
        response->status = kIdentifierDoesNotMatch;
        dulCopyField(response->errorComment, refusal.c_str());
        response->conditionalFields |= MSG_K_C_MOVERESP_ERRORCOMMENT;
        return false;
    }
    if (!findMoveClasses(query, &retrieve_.images)) {
        response->status = MSG_K_CANNOT_UNDERSTAND;
        return false;
    }
    for (const RetrieveEntry& entry : retrieve_.images) Log(prefix + entry.kind);
    // The counter in the response has 16 bits. For 70000 objects it starts at 65535 while the
    // queue still holds all of them, which is why later steps check it before counting down.
    response->remainingSubOperations =
        static_cast<uint16_t>(std::min<size_t>(retrieve_.images.size(), 0xFFFF));
    return true;
}

// The source fills a local list, so entries it found before reporting failure do not reach images.
// Memory can also run out while the list is being copied, so the handler empties images.
bool QueryRetrieveService::findMoveClasses(const QueryRequest& query,
                                           std::deque<RetrieveEntry>* images) {
    try {
        std::vector<RetrieveEntry> entries;
        if (!source_->retrieveEntries(query, &entries)) {
            Log("(SimpleStorage::fakeDBQuery) The objects to send could not be found");
            return false;
        }
        images->assign(entries.begin(), entries.end());
    } catch (const std::bad_alloc&) {
        // The retrieve fails; the receiver goes on.
        Log("(SimpleStorage::fakeDBQuery) malloc error in findMoveClasses");
        images->clear();
        return false;
    }
    return true;
}

// Leaves its result in retrieve_.subAssociation, which stays null when no association came about.
// Nothing is returned, since the callers go on in either case and sendNextImage counts an image
// without an association as failed.
void QueryRetrieveService::openSubAssociation(DulNetworkKey** network, const std::string& ownTitle,
                                              const std::string& destinationTitle,
                                              const std::string& address) {
    DulAssociationParams& p = retrieve_.subParams;
    p = DulAssociationParams{};
    // Set before the first context is added, so that endSubAssociation frees the lists even when
    // this method gives up halfway.
    retrieve_.subParamsUsed = true;
    // The DICOM application context name, the same for every DICOM association.
    dulCopyField(p.applicationContextName, "1.2.840.10008.3.1.1.1");
    dulCopyField(p.callingAPTitle, ownTitle.c_str());
    dulCopyField(p.calledAPTitle, destinationTitle.c_str());
    p.maxPDU = options_.maxPDU;
    dulCopyField(p.callingPresentationAddress, "calling presentation addr");
    dulCopyField(p.calledPresentationAddress, address.c_str());
    dulCopyField(p.requesterImplementationClassUID, KELDRIN_IMPLEMENTATION_CLASS_UID);
    dulCopyField(p.requesterImplementationVersionName, serveroptions::kImplementationVersionName);
    // Each class in the transfer syntax an object of it is stored in, so that the stored
    // bytes can leave as they are, then in Implicit and Explicit VR Little Endian, in which
    // a compressed object leaves decoded. (Implicit before Explicit: gdcmscu, offered
    // Explicit VR Little Endian on the first context of a class, fails on what it then
    // receives.)
    for (const RetrieveEntry& entry : retrieve_.images) {
        for (const std::string& syntax : syntaxesToPropose(entry.transferSyntax)) {
            CONDITION c = kit_.srv1->SRV_RequestServiceClass(entry.classUID.c_str(), RoleDefault,
                                                             &p, syntax.c_str());
            if (c == SrvNormal) continue;
            // An informational result does not stand in the way of the association: its condition
            // is taken off the stack and the next syntax is proposed. An error ends the attempt
            // before any connection is made.
            if (CONDITION_Severity(c) == SEV_INFORM) {
                kit_.cond->COND_TakeCondition(false);
                continue;
            }
            reportConditions();
            Log("(SimpleStorage::moveCallback) No association with " + destinationTitle +
                "; its sub-operations fail");
            return;
        }
    }
    // A requester may open the port it receives on only after it sent its C-MOVE (gdcmscu
    // does): a refused connection is tried again a few times within about a second.
    constexpr int kAttempts = 5;
    for (int attempt = 1;; ++attempt) {
        // Conditions above this depth were pushed by the current attempt. That lets the code below
        // examine the first of them and remove them before a retry, without touching older ones.
        const int depth = ConditionClass::depth();
        if (kit_.dul->DUL_RequestAssociation(network, &p, &retrieve_.subAssociation) == DulNormal)
            return;
        retrieve_.subAssociation = nullptr;
        // Waiting helps just when nothing listens on the port yet. Another failure, such as a
        // rejected association, leaves the loop at once.
        const bool refused = ConditionClass::depth() > depth &&
                             ConditionClass::conditionAt(depth) == DulTcpInitError &&
                             ConditionClass::textAt(depth).find("refused") != std::string::npos;
        // Leaves the conditions of the last attempt on the stack for reportConditions below. Five
        // attempts have four pauses of 250 ms between them, one second in all.
        if (!refused || attempt == kAttempts) break;
        while (ConditionClass::depth() > depth) kit_.cond->COND_TakeCondition(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    reportConditions();
    Log("(SimpleStorage::moveCallback) No association with " + destinationTitle + " at " + address +
        "; its sub-operations fail");
}

// Sends the front image and records its outcome. C-MOVE passes the sub-association and the
// requester's title as originator; C-GET passes the requester's association and no originator.
// Each call raises exactly one of the completed, warning and failed counters, whatever happens to
// the image.
void QueryRetrieveService::sendNextImage(MsgCMoveReq* request, MsgCMoveResp* response,
                                         DulAssociationKey** target,
                                         DulAssociationParams* targetParams,
                                         const char* originator) {
    // Copied because the entry is removed before its file is sent; its UID is still needed for the
    // failed list.
    const RetrieveEntry entry = retrieve_.images.front();
    retrieve_.images.pop_front();
    Log("(SimpleStorage::moveCallback) " + entry.kind + ": " + entry.classUID);

    // Both start as failures. Without an association nothing below changes them, and a send that
    // returns normally but without an answer is not mistaken for a confirmed store.
    CONDITION c = APP_FAILURE;
    uint16_t status = IAP::kNoResponse;
    if (*target != nullptr) {
        c = kit_.iap->IAP_SendImage(target, targetParams, entry.fileName.c_str(), originator,
                                    request->messageID, sendCallback, entry.fileName.c_str(),
                                    &status);
    } else {
        kit_.cond->COND_PushCondition(APP_FAILURE, "APP No association to send %s on",
                                      entry.instanceUID.c_str());
    }

    // Completed only when the destination confirmed the store; a warning when it stored
    // with a warning status; anything else (no file, nothing sent, no answer, a refusal)
    // failed.
    MsgStatusDescription row{};
    bool warning = false;
    // The class of the status decides between warning and failure. For a store, 0xB000 belongs to
    // the warning class and 0xA700 to the failures. A status that the lookup does not know counts
    // as a failure, and the condition the lookup pushed is removed.
    if (c == IapNormal && status != MSG_K_SUCCESS_STATUS) {
        if (kit_.msg->MSG_StatusLookup(status, MSG_K_C_STORE_RESP, &row) == MsgNormal)
            warning = row.statusClass == MSG_K_CLASS_WARNING;
        else
            kit_.cond->COND_TakeCondition(false);
        if (!warning)
            Log("(SimpleStorage::moveCallback) The destination answered status " + hex4(status) +
                " for " + entry.instanceUID);
    }
    if (c == IapNormal && status == MSG_K_SUCCESS_STATUS) {
        ++response->completedSubOperations;
    } else if (warning) {
        ++response->warningSubOperations;
    } else {
        reportConditions();
        ++response->failedSubOperations;
        retrieve_.failed.push_back(entry.instanceUID);
    }
    // Stops at 0 instead of wrapping to 65535 when the queue held more images than the counter
    // could show.
    if (response->remainingSubOperations > 0) --response->remainingSubOperations;
    response->conditionalFields |= kAllCounts;
}

// ---- C-GET --------------------------------------------------------------------------

CONDITION QueryRetrieveService::getRequest(DulAssociationKey** association,
                                           DulPresentationContext* context, MsgHeader** message,
                                           DulAssociationParams* params) {
    MsgCGetResp response{};
    response.type = MSG_K_C_GET_RESP;
    response.dataSetType = DCM_CMDDATANULL;
    // Holds the requester's own association, over which the objects travel back. As in a move it
    // lives on this stack frame, and getCallback casts it back to the same type.
    GetContext get{association, params};
    const std::string spill = options_.baseDir + "/" + options_.incomingDir;
    CONDITION c = kit_.move->SRV_CGetResponse(association, context, message, &response, getCallback,
                                              &get, spill.c_str());
    retrieve_.images.clear();
    retrieve_.failed.clear();
    // Discards a cancel that was noted too late to be used, so that it does not stop the next
    // retrieve.
    kit_.storage->takeCancel();
    return requestAnswered(association, c);
}

CONDITION QueryRetrieveService::getCallback(MsgCMoveReq* request, MsgCMoveResp* response, int count,
                                            const char* sopClass, const char* queryLevel,
                                            void* user, DimseServer* server, ConditionClass*, DCM*,
                                            DUL*, IAP*) {
    auto* self = &of(server);
    return self->getCycle(request, response, count, sopClass, queryLevel,
                          *static_cast<GetContext*>(user));
}

// Performs one step of a get, in the manner of moveCycle but without relay or second association.
// Two objects give two pending responses and then the final one. A cancel or a lost association
// shortens this: the final response is then built in the same call that noticed it.
CONDITION QueryRetrieveService::getCycle(MsgCMoveReq* request, MsgCMoveResp* response, int count,
                                         const char* sopClass, const char* queryLevel,
                                         const GetContext& get) {
    response->conditionalFields = 0;
    response->dataSetType = DCM_CMDDATANULL;
    bool cancelled = response->status == MSG_K_CANCEL_STATUS;
    if (!cancelled) response->status = MSG_K_PENDING_STATUS;

    if (count == 1 && !startGet(request, response, sopClass, queryLevel, get)) return SrvNormal;

    if (!cancelled && !retrieve_.images.empty()) {
        // A reference to the front of the queue, which becomes invalid once the entry is popped.
        // It is therefore not used after pop_front below or after sendNextImage.
        const RetrieveEntry& next = retrieve_.images.front();
        // The requester takes the objects as the SCP of their class, which it must have
        // proposed and been accepted for.
        const DulPresentationContext* storeContext =
            Storage::findPresentationCtx(get.params, next.classUID.c_str());
        if (storeContext == nullptr ||
            (storeContext->acceptedSCRole != RoleSCP && storeContext->acceptedSCRole != RoleBoth)) {
            Log("(SimpleStorage::getCallback) " + next.instanceUID + " not sent: no context of " +
                next.classUID + " with the SCP role for the requester was negotiated");
            // The same accounting as in sendNextImage for an image that is never offered: it
            // counts as failed, its UID is listed, and the remaining count goes down by one.
            ++response->failedSubOperations;
            retrieve_.failed.push_back(next.instanceUID);
            retrieve_.images.pop_front();
            if (response->remainingSubOperations > 0) --response->remainingSubOperations;
            response->conditionalFields |= kAllCounts;
        } else {
            sendNextImage(request, response, get.association, get.params, nullptr);
        }
        // A C-CANCEL that came while a sub-operation waited for its answer.
        if (kit_.storage->takeCancel()) {
            Log("(SimpleStorage::getCallback) Get cancelled");
            cancelled = true;
        } else if (!associationUsable(*get.association)) {
            // There is nobody left to send to. Emptying the queue leads to the final response
            // below instead of a further cycle.
            retrieve_.images.clear();
        } else {
            return SrvNormal;  // a pending response with the counts so far
        }
    }
    if (cancelled) {
        // True for a cancel that came in with the response. One taken from the storage service
        // during this call was logged above and has left the status at pending, so it is not
        // logged twice.
        if (response->status == MSG_K_CANCEL_STATUS)
            Log("(SimpleStorage::getCallback) Get cancelled");
        retrieve_.images.clear();
    }
    if (!retrieve_.images.empty()) return SrvNormal;
    // Every image has been sent (or the retrieve was cancelled): the final response.
    finishRetrieve(response, cancelled);
    return SrvNormal;
}

// Needs no destination and opens nothing, since the objects go back over the requester's
// association. False means, as in startRetrieve, that the refusal status is already set.
bool QueryRetrieveService::startGet(MsgCMoveReq* request, MsgCMoveResp* response,
                                    const char* sopClass, const char* queryLevel,
                                    const GetContext& get) {
    retrieve_.images.clear();
    retrieve_.failed.clear();
    // Done before the first image is sent, so that a cancel meant for an earlier request is not
    // applied to this one.
    kit_.storage->takeCancel();
    Log("(SimpleStorage::getCallback) Get callback");
    Log(std::string("(SimpleStorage::getCallback) SOP Class:      ") + sopClass);
    Log(std::string("(SimpleStorage::getCallback) Query Level:    ") + queryLevel);

    const QueryRequest query = queryRequest(&request->identifier, sopClass, queryLevel, get.params);
    return chooseObjects(query, response, "getCallback");
}

// Ends the association to a move destination and frees its parameters. A release is tried when
// asked for and the association still works; otherwise it is aborted. Calling this with nothing
// open has no effect, so it can be used both as cleanup before a move and as its end.
void QueryRetrieveService::endSubAssociation(bool release) {
    if (retrieve_.subAssociation != nullptr) {
        // Conditions that the ending pushes are removed down to this depth, while older ones stay
        // for requestAnswered to report.
        const int depth = ConditionClass::depth();
        if (release && associationUsable(retrieve_.subAssociation)) {
            if (CONDITION_Severity(kit_.dul->DUL_ReleaseAssociation(&retrieve_.subAssociation)) ==
                SEV_ERROR)
                reportConditions();
        } else {
            kit_.dul->DUL_AbortAssociation(&retrieve_.subAssociation);
        }
        kit_.dul->DUL_DropAssociation(&retrieve_.subAssociation);
        while (ConditionClass::depth() > depth) kit_.cond->COND_TakeCondition(false);
    }
    // Tested apart from the association, because the parameters are also filled when the
    // connection failed and no association exists.
    if (retrieve_.subParamsUsed) {
        kit_.dul->DUL_FreeParameterLists(&retrieve_.subParams);
        retrieve_.subParamsUsed = false;
    }
}

// Reports the progress of one image; userText is the file name that sendNextImage passed. The
// response may be null, and it is dumped only when both it and a dumper are given. The result is
// SrvNormal in each case, so this callback does not stop a transfer.
CONDITION QueryRetrieveService::sendCallback(MsgCStoreReq*, MsgCStoreResp* response,
                                             unsigned long bytesSent, unsigned long totalSize,
                                             const char* userText, DimseServer* server,
                                             DumpMSG* dump) {
    auto* self = &of(server);
    if (bytesSent == 0) self->Log("(SimpleStorage::sendCallback) Initial call to sendCallback");
    self->Log("(SimpleStorage::sendCallback) " + std::to_string(bytesSent) +
              " bytes transmitted of " + std::to_string(totalSize) + " (" +
              (userText != nullptr ? userText : "") + ")");
    if (response != nullptr && dump != nullptr) dump->DumpMessage(response);
    return SrvNormal;
}
