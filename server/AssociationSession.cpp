/*
 * Takes a DICOM association from the incoming request to its end. receiveRequest waits for a
 * request, negotiate checks and answers it, serve runs the command loop and finish closes up;
 * where another session is to do the serving, it calls takeOver and then serveHandedOver instead.
 * The steps share state_: process says whether the request is still to be negotiated, drop that no
 * proper answer could be built, and lastCondition how the step ended for the caller. Errors travel
 * as conditions on the toolkit's stack, which is reported or cleared before the next association.
 * The commands themselves are carried out by handlers that the dispatch table picks by message
 * type.
 */
#include "AssociationSession.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "AssociationRecord.h"
#include "CommitmentService.h"
#include "IndexKeeper.h"
#include "MoveDestination.h"
#include "ServerOptions.h"
#include "ServiceHandler.h"
#include "SimpleStoragePlacement.h"
#include "StorageCommitment.h"
#include "StoragePeers.h"
#include "StoreHandler.h"
#include "ToolkitContext.h"
#include "condition.h"
#include "dcm.h"
#include "dcmtransfer.h"
#include "dulcond.h"
#include "dulfsm.h"
#include "dulkeys.h"
#include "dulprotocol.h"
#include "dump.h"
#include "incoming.h"
#include "messagetransfer.h"
#include "negotiation.h"
#include "platform.h"
#include "settings.h"
#include "synchlog.h"
#include "timestamp.h"
#include "uid.h"

namespace {

// The peer's own IP address (never a name from the resolver, which the peer may control).
std::string peerAddress(DulAssociationKey* association) {
    // An empty string means that there is no connection to ask, or that the socket no longer knows
    // its peer.
    if (association == nullptr || association->socket == DUL_NO_SOCKET) return std::string();
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(association->socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::string();
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        // An IPv4 peer that reaches an IPv6 socket appears as a mapped address. The last four of
        // its 16 bytes, from offset 12, are printed in dotted form, so that it compares equal to
        // an IPv4 address in QueryRetrievePeers.
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr))
            inet_ntop(AF_INET, a6.sin6_addr.s6_addr + 12, text, sizeof text);
        else
            inet_ntop(AF_INET6, &a6.sin6_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text,
                  sizeof text);
    }
    // The buffer starts zeroed, so another address family or a failed conversion also gives an
    // empty string.
    return text;
}

// The DICOM application context name; checkAssociation compares the whole string and rejects a
// request that carries another one.
constexpr const char* kApplicationContextName = "1.2.840.10008.3.1.1.1";

// The classes this server accepts besides the storage classes (whose one list is
// placement's, which also names their directories): verification, and the Query/Retrieve
// FIND, MOVE and GET classes of the three information models.
const char* const kServiceClasses[] = {
    "1.2.840.10008.1.1",           "1.2.840.10008.5.1.4.1.2.1.1", "1.2.840.10008.5.1.4.1.2.1.2",
    "1.2.840.10008.5.1.4.1.2.1.3", "1.2.840.10008.5.1.4.1.2.2.1", "1.2.840.10008.5.1.4.1.2.2.2",
    "1.2.840.10008.5.1.4.1.2.2.3", "1.2.840.10008.5.1.4.1.2.3.1", "1.2.840.10008.5.1.4.1.2.3.2",
    "1.2.840.10008.5.1.4.1.2.3.3",
};

// 24 is the length of the prefix with its final dot. The FIND, MOVE and GET classes of the three
// models continue after it, while the storage classes branch off one component earlier.
bool isQueryRetrieveClass(const char* uid) {
    return std::strncmp(uid, "1.2.840.10008.5.1.4.1.2.", 24) == 0;
}

// Storage commitment is not covered here, since it depends on an option;
// decidePresentationContexts tests it separately.
bool supportedClass(const char* uid) {
    if (placement::classDirectoryName(uid) != nullptr) return true;  // a storage class
    for (const char* supported : kServiceClasses) {
        if (std::strcmp(uid, supported) == 0) return true;
    }
    return false;
}

}  // namespace

// The session starts without an association; one comes from receiveRequest or takeOver. grid may
// be null, and endAssociation tests it before use.
AssociationSession::AssociationSession(ToolkitContext& kit, SettingsList& settings,
                                       const ServerLinks& links, const ServerOptions& options,
                                       IncomingStudySink* grid, AssociationRecord& record,
                                       IndexKeeper& index, StoreHandler& store,
                                       CommitmentService& commitments, ServiceDispatch& dispatch)
    : kit_(kit),
      settings_(settings),
      links_(links),
      options_(options),
      grid_(grid),
      record_(record),
      index_(index),
      store_(store),
      commitments_(commitments),
      dispatch_(dispatch),
      answers_(kit, links.log),
      dump_(*kit.uid, *kit.cond, links.log) {}

// The association goes before the network it came through. A session that took over an association
// must have cleared state_.network by now, as serveHandedOver does; otherwise this would drop the
// network the listener is still using.
AssociationSession::~AssociationSession() {
    if (state_.association != nullptr) kit_.dul->DUL_DropAssociation(&state_.association);
    kit_.dul->DUL_FreeParameterLists(&state_.params);
    if (state_.network != nullptr) kit_.dul->DUL_DropNetwork(&state_.network);
}

void AssociationSession::Log(const std::string& line) const { logLine(links_.log, line); }

void AssociationSession::reportConditions() { kit_.cond->COND_ReportConditions(); }

// Waits without limit for a connection and its request, and sorts the outcome. A stop is returned
// to the caller as it is, a failed listening socket is also kept in lastCondition, and trouble
// with a single peer clears process but leaves lastCondition at APP_NORMAL, so that it does not
// look like a failure of the server.
CONDITION AssociationSession::receiveRequest() {
    state_.drop = false;
    // This overwrites the context list pointers without freeing them. The lists of the previous
    // association must have been released by DUL_FreeParameterLists, or moved away by takeOver,
    // before this runs.
    std::memset(&state_.params, 0, sizeof state_.params);
    state_.params.maxPDU = options_.maxPDU;
    // The same block is used for the answer later, so the acceptor's own identity is filled in
    // before the request is read into it.
    dulCopyField(state_.params.acceptorImplementationClassUID, KELDRIN_IMPLEMENTATION_CLASS_UID);
    dulCopyField(state_.params.acceptorImplementationVersionName,
                 serveroptions::kImplementationVersionName);

    const CONDITION cond = kit_.dul->DUL_ReceiveAssociationRQ(&state_.network, WaitUnbounded,
                                                              &state_.params, &state_.association);
    // A stop is not an error: the stack is cleared without a report. process and lastCondition
    // keep their old values here, so the caller has to look at the returned condition.
    if (cond == DulStopped) {
        dropAssociation();
        kit_.cond->COND_TakeCondition(true);
        return cond;
    }
    state_.process = true;
    if (cond != DulNormal) {
        reportConditions();
        state_.process = false;
        if (cond == DulUnsupportedProtocol) {
            state_.lastCondition = APP_NORMAL;
        } else if (state_.network == nullptr ||
                   (state_.network->listenSocket == DUL_NO_SOCKET &&
                    state_.network->tlsListenSocket == DUL_NO_SOCKET)) {
            // The listening socket itself failed: the listener thread sets the network
            // up anew.
            Log("(SimpleStorage::ProcessThread): The listening socket failed; the network "
                "is set up again");
            // The one branch that keeps the failure in lastCondition; the other failures of a
            // request put APP_NORMAL there.
            state_.lastCondition = cond;
        } else {
            // Whatever a peer sends ends only its own connection; peers waiting behind it
            // are served next.
            Log("(SimpleStorage::ProcessThread): Association request refused or not "
                "received; connection closed");
            if (state_.association == nullptr || state_.association->socket == DUL_NO_SOCKET) {
                // No connection to blame (too many open files, for example): do not spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            state_.lastCondition = APP_NORMAL;
        }
    } else if (state_.params.applicationContextName[0] == '\0') {
        // Closed, aborted, silent or another PDU before any A-ASSOCIATE-RQ; what the upper
        // layer found (an unrecognised PDU, say) is on the stack.
        if (ConditionClass::depth() > 0) reportConditions();
        Log("(SimpleStorage::ProcessThread): Connection ended before an association "
            "request; dropped");
        state_.process = false;
        state_.lastCondition = APP_NORMAL;
    }
    return cond;
}

// Returns true once the acknowledgement has been sent and serve may run. The parameters are
// checked first, then the peer, then the contexts, because a rejection has to go out in place of
// an acknowledgement, not after it. With process already cleared, nothing is sent and the result
// is false.
bool AssociationSession::negotiate() {
    if (state_.process) {
        state_.lastCondition = checkAssociation();
        // Error severity means a failed check, for which checkAssociation has filled
        // state_.reject. Another severity short of success is reported and the negotiation goes
        // on.
        if (CONDITION_Severity(state_.lastCondition) == SEV_ERROR) {
            state_.process = false;
            Log("(SimpleStorage::ProcessThread): Incorrect Association Request");
            reportConditions();
            // The numbers are the reasons that checkAssociation stores. Its remaining one, 1 for a
            // missing implementation class UID, gets the general text.
            logRefused(state_.reject.reason == 2   ? "application context not supported"
                       : state_.reject.reason == 3 ? "calling AE title not recognised"
                       : state_.reject.reason == 7 ? "called AE title not recognised"
                                                   : "incorrect association request");
            if (kit_.dul->DUL_RejectAssociationRQ(&state_.association, &state_.reject) !=
                DulNormal) {
                Log("(SimpleStorage::ProcessThread): Unable to cleanly reject Association");
                reportConditions();
            }
            // The rejection ends this association only.
            state_.lastCondition = APP_NORMAL;
        } else if (CONDITION_Severity(state_.lastCondition) != SEV_SUCC) {
            reportConditions();
        }
    }

    // process is tested again because a rejection above clears it; a second rejection must not
    // follow on the same association.
    if (state_.process) {
        std::string why;
        if (!storagePeerAllowed(&why)) {
            // One line; the peer learns it from the A-ASSOCIATE-RJ (rejected-permanent,
            // service user, calling AE title not recognised).
            state_.process = false;
            Log("(SimpleStorage::ProcessThread): Association from \"" +
                aeTitleWithoutSpaces(state_.params.callingAPTitle) + "\" at " +
                storagePeerAddress() + " refused: " + why);
            logRefused(why);
            state_.reject = {DUL_REJECT_PERMANENT, 1, 3};
            if (kit_.dul->DUL_RejectAssociationRQ(&state_.association, &state_.reject) != DulNormal)
                reportConditions();
        }
    }

    if (!state_.process) return false;
    if (options_.debug) {
        Log("(SimpleStorage::ProcessThread): Application is about to accept an "
            "association.  ");
        Log("(SimpleStorage::ProcessThread): The association parameters follow, which are "
            "before the app has decided which presentation contexts to accept.");
        dump_.DUL_DumpParams(&state_.params);
    }
    // Builds the list of answers that the acknowledgement carries, so it has to come before that
    // call.
    decidePresentationContexts();
    if (options_.debug) {
        Log("(SimpleStorage::ProcessThread): Supported classes: " +
            std::to_string(state_.acceptedCount));
        Log("(SimpleStorage::ProcessThread): Application has now decided which "
            "presentation contexts to accept.");
        Log("(SimpleStorage::ProcessThread): Association parameters now look like this.");
        dump_.DUL_DumpParams(&state_.params);
    }
    // drop is set when the refusal of a context could not be recorded. The answer would then be
    // incomplete, so the connection is closed without one.
    if (state_.drop) {
        dropAssociation();
        reportConditions();
        return false;
    }
    // On failure the association object stays in state_; finish or the destructor drops it.
    if (kit_.dul->DUL_AcknowledgeAssociationRQ(&state_.association, &state_.params) != DulNormal) {
        // The A-ASSOCIATE-AC could not be sent: the peer is gone; only this
        // association ends.
        reportConditions();
        Log("(SimpleStorage::ProcessThread): Unable to acknowledge the association; "
            "dropped");
        return false;
    }
    if (options_.debug) dump_.DUL_DumpParams(&state_.params);
    state_.lastCondition = APP_NORMAL;
    return true;
}

// The record starts before the loop, so that its duration covers the service and endAssociation
// finds it active. The loop's result is not needed here, because the loop has already reported or
// aborted what went wrong.
void AssociationSession::serve() {
    startRecord();
    serviceRequests(&state_.network, &state_.association, &state_.params);
}

// Pointers are moved, not duplicated, so that one session alone frees them. Without the null
// assignments the other session's destructor would drop the association and free the context lists
// while they are in use here. Call it on a session that holds no association, since the old
// pointers are overwritten without being freed.
void AssociationSession::takeOver(AssociationSession& from) {
    // The association and its contexts move here.
    state_.association = from.state_.association;
    from.state_.association = nullptr;
    state_.params = from.state_.params;
    from.state_.params.requestedPresentationContexts = nullptr;
    from.state_.params.acceptedPresentationContexts = nullptr;
    state_.network = from.state_.network;  // for sub-associations; the network outlives the slots
}

// Readies the toolkit objects in kit_: the state machine of the upper layer, then the same debug
// option for the three layers that have a switch of their own.
void AssociationSession::prepareThread() {
    kit_.dulFsm->initializeFSM();
    kit_.dcm->setVerbose(options_.debug);
    kit_.dul->DUL_SetDebug(options_.debug);
    kit_.srv1->SRV_Debug(options_.debug);
}

// Takes the closing steps of finish, but also clears the network pointer, so that the destructor
// leaves the listener's network alone. The association is dropped before the conditions are looked
// at, so that whatever the drop may push is dealt with too.
void AssociationSession::serveHandedOver() {
    serve();
    dropAssociation();
    kit_.dul->DUL_FreeParameterLists(&state_.params);
    state_.network = nullptr;  // the listener's
    endAssociationConditions();
    endAssociation();
}

// state_.network is kept, so receiveRequest can wait on it again. Freeing the lists here is what
// allows receiveRequest to clear the whole parameter block.
void AssociationSession::finish() {
    dropAssociation();
    kit_.dul->DUL_FreeParameterLists(&state_.params);
    endAssociationConditions();
    endAssociation();
}

// With the summary off the record stays inactive, and endAssociation writes its fixed lines
// instead.
void AssociationSession::startRecord() {
    if (!options_.associationSummary) return;
    record_.start(aeTitleWithoutSpaces(state_.params.callingAPTitle), storagePeerAddress());
    store_.startAssociation();
}

// Both callers log before they send the rejection, while state_.association still gives the peer's
// address.
void AssociationSession::logRefused(const std::string& why) {
    if (!options_.associationSummary) return;
    Log(AssociationRecord::refusedLine(defaultTimeStamp(),
                                       aeTitleWithoutSpaces(state_.params.callingAPTitle),
                                       storagePeerAddress(), why));
}

// The index is flushed first, so that images are announced after it has been brought up to date.
// Then there are three endings: with the summary off, the fixed lines and AssociationEnded; with
// an active record, the summary line and AssociationRecorded; with the summary on but no record
// started, as after a refusal, AssociationEnded alone.
void AssociationSession::endAssociation() {
    index_.flush();
    if (!options_.associationSummary) {
        Log("  Finished Writing Files!!!!");
        Log("All images are now available for viewing.");
        Log(" ");
    } else if (record_.active()) {
        // Whatever failed is said; "available" only when every object was stored.
        if (record_.stored() > 0 && record_.failed() == 0)
            Log("All images are now available for viewing.");
        AssociationOutcome outcome;
        outcome.stored = record_.stored();
        outcome.failed = record_.failed();
        outcome.firstFailure = record_.firstFailure();
        outcome.callingAE = record_.callingAE();
        // The list is empty when nothing was stored, and front() on an empty vector is undefined.
        if (!record_.patients().empty()) outcome.patient = record_.patients().front();
        outcome.endTime = defaultTimeStamp();
        // The line takes its time from the outcome, so that the log and the sink show the same
        // moment.
        Log(record_.endLine(outcome.endTime));
        if (grid_ != nullptr) grid_->AssociationRecorded(outcome);
        return;
    }
    if (grid_ != nullptr) grid_->AssociationEnded();
}

// The service layer and the upper layer have separate codes for a release and for an abort, and
// either may be on the stack, hence four values.
bool AssociationSession::expectedEndCondition(CONDITION condition) {
    return condition == SrvPeerRequestedRelease || condition == SrvPeerAborted ||
           condition == DulPeerAborted || condition == DulPeerRequestedRelease;
}

// A single unexpected condition is enough to report the stack, the expected ones with it. That
// path returns without taking anything off, so it relies on the report to empty the stack.
void AssociationSession::endAssociationConditions() {
    // What is left belongs to the association just ended: the way it ended (a release, the
    // peer's abort) is dropped, anything else is reported now, so that the next
    // association starts with an empty stack.
    for (int i = 0; i < ConditionClass::depth(); ++i) {
        if (!expectedEndCondition(ConditionClass::conditionAt(i))) {
            reportConditions();
            return;
        }
    }
    kit_.cond->COND_TakeCondition(true);
}

// The toolkit gets the address of the pointer and is relied on to clear it; a later call, or the
// destructor, then finds null and does nothing.
void AssociationSession::dropAssociation() {
    if (state_.association != nullptr) kit_.dul->DUL_DropAssociation(&state_.association);
}

// The four checks run on after a failure, so the condition stack names each fault found, while
// state_.reject keeps the last one: a request with a wrong application context (reason 2) and a
// wrong called title (reason 7) is rejected with 7.
CONDITION AssociationSession::checkAssociation() {
    bool failed = false;
    if (std::strcmp(state_.params.applicationContextName, kApplicationContextName) != 0) {
        // The three values are result, source and reason; source 1 is the service user.
        state_.reject = {DUL_REJECT_PERMANENT, 1, 2};
        kit_.cond->COND_PushCondition(
            APP_ILLEGALSERVICEPARAMETER, "APP Illegal service parameter (name %s, value %s)",
            "Application Context Name", state_.params.applicationContextName);
        failed = true;
    }
    if (state_.params.requesterImplementationClassUID[0] == '\0') {
        // Reason 1 is "no reason given": the standard has no reason of its own for a missing
        // implementation class UID.
        state_.reject = {DUL_REJECT_PERMANENT, 1, 1};
        kit_.cond->COND_PushCondition(APP_MISSINGSERVICEPARAMETER,
                                      "APP The %s parameter is missing",
                                      "Requestor's ImplementationClassUID");
        failed = true;
    }
    if (aeTitleWithoutSpaces(state_.params.callingAPTitle).empty()) {
        // A title of spaces names nobody.
        state_.reject = {DUL_REJECT_PERMANENT, 1, 3};
        kit_.cond->COND_PushCondition(APP_ILLEGALSERVICEPARAMETER,
                                      "APP Illegal service parameter (name %s, value %s)",
                                      "Calling AE Title", state_.params.callingAPTitle);
        failed = true;
    }
    // A blank configured title switches the check off, since otherwise it would turn away every
    // caller that names a title. Both titles go through aeTitleWithoutSpaces because the one in
    // the request is padded to 16 characters.
    if (options_.checkCalledAETitle && !aeTitleWithoutSpaces(options_.aeTitle).empty() &&
        aeTitleWithoutSpaces(state_.params.calledAPTitle) !=
            aeTitleWithoutSpaces(options_.aeTitle)) {
        state_.reject = {DUL_REJECT_PERMANENT, 1, 7};
        Log("(SimpleStorage::ProcessThread): Called AE title \"" +
            std::string(state_.params.calledAPTitle) + "\" from \"" + state_.params.callingAPTitle +
            "\" at " + state_.params.callingPresentationAddress +
            " is not this receiver's AE title \"" + aeTitleWithoutSpaces(options_.aeTitle) + "\"");
        kit_.cond->COND_PushCondition(APP_ILLEGALSERVICEPARAMETER,
                                      "APP Illegal service parameter (name %s, value %s)",
                                      "Called AE Title", state_.params.calledAPTitle);
        failed = true;
    }
    if (!failed) return APP_NORMAL;
    // Error severity: a failed check rejects the association with the parameters above.
    return kit_.cond->COND_PushCondition(APP_PARAMETERFAILURE,
                                         "APP One or more service parameters were incorrect");
}

// Puts each requested context through the same tests: an unusable ID, a query/retrieve class
// withheld from this peer, a class served here, and last an unknown class. The order matters. A
// repeated ID has to be refused before its class is considered, and the peer test must come before
// supportedClass, which would accept the query/retrieve classes for anyone.
void AssociationSession::decidePresentationContexts() {
    state_.acceptedCount = 0;
    // Stored query/retrieve hands out patient data: only the listed peers get its contexts.
    std::string refusal;
    const bool queryAllowed = queryRetrieveAllowed(&refusal);
    bool refusalLogged = false;
    // The ID is a single byte, so 256 entries cover whatever a peer can send.
    bool seen[256] = {};  // context IDs met so far
    LIST_ForEach<DulPresentationContext>(
        state_.params.requestedPresentationContexts, [&](DulPresentationContext* requested) {
            // The first choice suits classes that this server provides: SCU or both becomes SCU,
            // anything else the default. The next test may replace it, so a proposal of both stays
            // both for a storage class and becomes SCU for a query class.
            state_.role =
                (requested->proposedSCRole == RoleSCU || requested->proposedSCRole == RoleBoth)
                    ? RoleSCU
                    : RoleDefault;
            // A requester that retrieves with C-GET takes the objects as the SCP of their
            // storage classes: the role it proposes for a storage class is accepted as it is.
            if ((requested->proposedSCRole == RoleSCP || requested->proposedSCRole == RoleBoth) &&
                placement::classDirectoryName(requested->abstractSyntax) != nullptr)
                state_.role = requested->proposedSCRole;
            // A context ID is odd and names one context: an even one, and each repeat of
            // one, is refused for that context alone (result 1); the first keeps its answer.
            const uint8_t id = requested->presentationContextID;
            // An ID is marked whether or not it is acceptable. With IDs 1, 3, 3 the first two are
            // judged by their class and the third is refused; with 2, 2 the first is refused as
            // even and the second as a repeat.
            const bool repeated = seen[id];
            seen[id] = true;
            if (repeated || id % 2 == 0) {
                Log("(SimpleStorage::ProcessThread): Refused presentation context " +
                    std::to_string(id) + " from " +
                    aeTitleWithoutSpaces(state_.params.callingAPTitle) + ": " +
                    (repeated ? "its ID names an earlier context of the request already"
                              : "its ID is even (context IDs are odd)"));
                if (kit_.srv1->SRV_RejectServiceClass(requested, DUL_PRESENTATION_USER_REJECT,
                                                      &state_.params) != SrvNormal)
                    state_.drop = true;
            } else if (!queryAllowed && isQueryRetrieveClass(requested->abstractSyntax)) {
                // One line per request is enough, as a peer often proposes several of these
                // classes; the refusal itself is still made for each context.
                if (!refusalLogged)
                    Log("(SimpleStorage::ProcessThread): Query/Retrieve refused to \"" +
                        aeTitleWithoutSpaces(state_.params.callingAPTitle) + "\": " + refusal);
                refusalLogged = true;
                if (kit_.srv1->SRV_RejectServiceClass(requested, DUL_PRESENTATION_USER_REJECT,
                                                      &state_.params) != SrvNormal)
                    state_.drop = true;
            } else if (supportedClass(requested->abstractSyntax) ||
                       (options_.storageCommitment &&
                        std::strcmp(requested->abstractSyntax, commitment::kPushModelClass) == 0)) {
                if (kit_.srv1->SRV_AcceptServiceClass(requested, state_.role, &state_.params) ==
                    SrvNormal) {
                    ++state_.acceptedCount;
                    // Has to follow the acceptance at once, because it looks for the new answer at
                    // the end of the accepted list.
                    answerExtendedNegotiation(requested);
                } else {
                    Log(std::string(
                            "(SimpleStorage::ProcessThread): SRV Facility rejected SOP Class: ") +
                        requested->abstractSyntax);
                    reportConditions();
                    explainRefusal(requested, true);
                }
            } else {
                Log(std::string("(SimpleStorage::ProcessThread): Simple server rejects SOP Class "
                                "with UID: ") +
                    requested->abstractSyntax);
                dump_.dumpUIDDescription(requested->abstractSyntax);
                explainRefusal(requested, false);
                // A class this receiver does not serve: "abstract syntax not supported"
                // (result 3); result 1 stays for the peers that are refused a class it has.
                if (kit_.srv1->SRV_RejectServiceClass(requested,
                                                      DUL_PRESENTATION_ABSTRACT_SYNTAX_UNSUPPORTED,
                                                      &state_.params) != SrvNormal) {
                    state_.drop = true;
                }
            }
        });
}

void AssociationSession::answerExtendedNegotiation(const DulPresentationContext* requested) {
    // Only C-FIND of the three query/retrieve models, only from the index, and only when
    // the settings allow it: byte 0 relational queries, byte 2 fuzzy semantic matching of
    // person names; date-time matching (byte 1) and time zones (byte 3) are answered "no".
    const char* uid = requested->abstractSyntax;
    const size_t n = std::strlen(uid);
    // Within the query/retrieve classes the last component names the operation: .1 is FIND, .2
    // MOVE and .3 GET. The length test keeps uid + n - 2 from pointing before the start of the
    // string.
    if (!options_.queryExtendedNegotiation || !options_.storedQueryRetrieve ||
        requested->proposedExtendedLength == 0 || !isQueryRetrieveClass(uid) || n < 2 ||
        std::strcmp(uid + n - 2, ".1") != 0)
        return;
    // The answer just made is expected at the end of the list. Its ID and result are compared, so
    // that an entry of another context is left untouched.
    DulPresentationContext* accepted =
        static_cast<DulPresentationContext*>(LIST_Last(state_.params.acceptedPresentationContexts));
    if (accepted == nullptr ||
        accepted->presentationContextID != requested->presentationContextID ||
        accepted->result != DUL_PRESENTATION_ACCEPT)
        return;
    // The answer is no longer than the proposal and at most four bytes: one proposed byte gets the
    // relational answer alone, six get four.
    const uint8_t length = std::min<uint8_t>(requested->proposedExtendedLength, 4);
    std::memset(accepted->acceptedExtended, 0, sizeof accepted->acceptedExtended);
    // A value other than 1 counts as "not asked for". The bytes not set here stay 0 from the
    // memset, which is the "no" for date-time matching and time zones.
    accepted->acceptedExtended[0] = requested->proposedExtended[0] == 1 ? 1 : 0;
    // Names are folded in the local index only: with a shared one (IndexDatabase) fuzzy
    // matching is answered "no".
    if (length > 2 && settings_.value("IndexDatabase").empty())
        accepted->acceptedExtended[2] = requested->proposedExtended[2] == 1 ? 1 : 0;
    accepted->acceptedExtendedLength = length;
    Log(std::string("(SimpleStorage::ProcessThread): Extended negotiation for ") + uid +
        ": relational queries " + (accepted->acceptedExtended[0] ? "accepted" : "not accepted") +
        ", fuzzy semantic matching " +
        (accepted->acceptedExtended[2] ? "accepted" : "not accepted"));
}

// Writes one line that tells an administrator why a context was refused and whether a setting
// would change it; the negotiation itself is not touched. classSupported tells apart a class that
// this receiver does not take from one whose acceptance failed, where the proposed transfer
// syntaxes are compared with the accepted ones.
void AssociationSession::explainRefusal(const DulPresentationContext* requested,
                                        bool classSupported) {
    UidRecord record{};
    std::string className = "unknown SOP class";
    if (kit_.uid->UID_Lookup(requested->abstractSyntax, &record) == UID_NORMAL) {
        className = record.description;
    } else {
        // The line below says "unknown SOP class" instead; the lookup's condition must not show up
        // as an error of the association.
        kit_.cond->COND_TakeCondition(false);
    }
    std::string proposed;
    std::string storable;  // the first proposed syntax this receiver can store
    if (requested->proposedTransferSyntaxes != nullptr) {
        for (LstNode* node = requested->proposedTransferSyntaxes->head; node != nullptr;
             node = node->next) {
            const char* uid = static_cast<DulTransferSyntaxItem*>(node)->transferSyntax;
            proposed += (proposed.empty() ? "" : ", ") + dcmTransferSyntaxText(uid);
            if (storable.empty() && dcmFindTransferSyntax(uid) != nullptr) storable = uid;
        }
    }
    std::string accepted;
    for (const std::string& uid : kit_.srv1->acceptableTransferSyntaxes(requested->abstractSyntax))
        accepted += (accepted.empty() ? "" : ", ") + dcmTransferSyntaxText(uid.c_str());

    std::string why;
    // Each later text relies on the earlier cases being ruled out. If a class follows the
    // configured list and the peer proposes just a syntax that is known here but not listed, the
    // last case applies and names that syntax as the one to add.
    if (!classSupported) {
        why = "this receiver does not take that SOP class; no setting accepts it";
    } else if (kit_.srv1->acceptableTransferSyntaxes(requested->abstractSyntax) !=
               options_.transferSyntaxes) {
        // A list that differs from the configured one means that the class has syntaxes of its
        // own, so a change of TransferSyntaxes would not help.
        why = "accepted here in " + accepted + " only; no setting changes that";
    } else if (storable.empty()) {
        why =
            "this receiver cannot store the proposed transfer syntaxes, so no setting "
            "accepts it";
    } else {
        why = "accepted here: " + accepted + "; it would be accepted with " + storable +
              " in TransferSyntaxes";
        // A file without the Part 10 header does not say which transfer syntax it is in, so for
        // any syntax but implicit little endian the second setting is named as well.
        if (storable != DCM_IMPLICIT_LITTLE_ENDIAN && !options_.writePart10)
            why += " and WritePart10=TRUE";
    }
    Log("(SimpleStorage::ProcessThread): Refused presentation context " +
        std::to_string(requested->presentationContextID) + " from " +
        aeTitleWithoutSpaces(state_.params.callingAPTitle) + ": " + className + " (" +
        requested->abstractSyntax + ") proposed in " + (proposed.empty() ? "nothing" : proposed) +
        "; " + why);
}

// Matching and the wording of the reason are left to storagePeerListed. It gets the calling title,
// the address and the common name kept with the association; the last two are empty when there is
// no association.
bool AssociationSession::storagePeerAllowed(std::string* reason) const {
    const std::string list = settings_.value("StoragePeers");
    if (list.empty()) return true;  // everyone, as without the setting
    const std::string commonName =
        state_.association != nullptr ? state_.association->peerCommonName : "";
    return storagePeerListed(list, state_.params.callingAPTitle, storagePeerAddress(), commonName,
                             reason);
}

// Reads the address stored with the association, so it does not depend on the socket still being
// open, whereas peerAddress asks the socket itself.
std::string AssociationSession::storagePeerAddress() const {
    return state_.association != nullptr ? state_.association->peerAddress : std::string();
}

// With stored query/retrieve off there is nothing to restrict here and the classes stay
// acceptable. With it on, an empty QueryRetrievePeers admits nobody, the opposite of an empty
// StoragePeers.
bool AssociationSession::queryRetrieveAllowed(std::string* reason) const {
    if (!options_.storedQueryRetrieve) return true;
    const std::string calling = aeTitleWithoutSpaces(state_.params.callingAPTitle);
    const std::string address = peerAddress(state_.association);
    // Entries are separated by commas and read TITLE or TITLE@address. "WS1,WS2@a" admits WS1 from
    // anywhere and WS2 from address a. A title may appear several times with different addresses;
    // one match is enough.
    std::stringstream entries(settings_.value("QueryRetrievePeers"));
    std::string entry;
    bool listed = false;
    while (std::getline(entries, entry, ',')) {
        entry = aeTitleWithoutSpaces(entry);
        const auto at = entry.find('@');
        const std::string title = at == std::string::npos ? entry : entry.substr(0, at);
        // An entry without a title, such as the gap between two commas, is passed over and cannot
        // match a blank calling title.
        if (title.empty() || title != calling) continue;
        // Remembered so that the reason can tell a known title at the wrong address from a title
        // that is not listed.
        listed = true;
        if (at == std::string::npos || entry.substr(at + 1) == address) return true;
    }
    if (listed)
        *reason = "listed in QueryRetrievePeers, but not from address " + address;
    else if (settings_.value("QueryRetrievePeers").empty())
        *reason = "QueryRetrievePeers lists no peer";
    else
        *reason = "not in QueryRetrievePeers";
    return false;
}

// The whole stack is searched, since the cause may lie below the condition that the receive call
// returned. A condition of the upper layer counts, as do four of the service layer; the caller
// then aborts instead of answering.
bool AssociationSession::receptionBrokeAssociation() const {
    for (int i = 0; i < ConditionClass::depth(); ++i) {
        CONDITION c = ConditionClass::conditionAt(i);
        if (CONDITION_Facility(c) == FAC_DUL || c == SrvReadPDVFailed || c == SrvUnexpectedPCID ||
            c == SrvOutOfOrder || c == SrvObjectTooLarge) {
            return true;
        }
    }
    return false;
}

// Serves one command per round. The loop ends when goOn is cleared, by a release, an abort or an
// unusable association, or when a handler's result has error severity; in the latter case the code
// after the loop sends the abort.
CONDITION AssociationSession::serviceRequests(DulNetworkKey** network,
                                              DulAssociationKey** association,
                                              DulAssociationParams* params) {
    CONDITION result = SrvNormal;
    // The association's files are made, moved and flushed through directory handles kept
    // while it lasts: one path walk per directory, not several per object.
    const platform::KeptDirectories::Use keptDirectories(store_.keptDirectories());
    bool goOn = true;
    while (goOn && CONDITION_Severity(result) != SEV_ERROR) {
        // These are declared inside the loop so that each round starts blank and cannot act on the
        // ID or message of the command before.
        uint8_t contextID = 0;
        MsgType messageType = MSG_K_NONE;
        MsgHeader* message = nullptr;
        SrvRefusedCommand refused;
        // A storage commitment report is due once the requester stays silent a moment.
        const bool reportDue = commitments_.reportDue();
        // A due report shortens the wait to kGraceSeconds. SrvReadTimeout therefore has two
        // meanings, which reportDue tells apart: time to send the reports, or a peer that has been
        // idle for the full timeout.
        CONDITION cond = kit_.service->SRV_ReceiveCommand(
            association, params, WaitBounded,
            reportDue ? CommitmentService::kGraceSeconds : options_.associationTimeout, &contextID,
            nullptr, &messageType, &message, &refused);
        // Has to stand before the plain timeout branch, which aborts. Here the peer is merely
        // quiet, so the timeout is cleared, the reports go out on this association, and the loop
        // continues if it is still usable afterwards.
        if (cond == SrvReadTimeout && reportDue) {
            kit_.cond->COND_TakeCondition(true);
            commitments_.sendDueReports(association, params);
            goOn = associationUsable(*association);
        } else if (cond == SrvPeerRequestedRelease) {
            goOn = false;
            result = cond;
            // Once the release is answered, the index holds every object of the association.
            index_.flush();
            kit_.dul->DUL_AcknowledgeRelease(association);
        } else if (cond == SrvPeerAborted) {
            goOn = false;
            result = cond;
        } else if (cond == SrvReadTimeout) {
            // The flag, when there is one, changes just the log text; the association is aborted
            // either way.
            if (reclaimed_ != nullptr && reclaimed_->load())
                Log("(SimpleStorage::serviceRequests): Idle association released to make room "
                    "for another; association aborted");
            else
                Log("(SimpleStorage::serviceRequests): No command for " +
                    std::to_string(options_.associationTimeout) + " seconds; association aborted");
            kit_.cond->COND_TakeCondition(true);
            kit_.abortAssociation(association);
            goOn = false;
            // The abort has been sent; a normal result keeps the check after the loop from sending
            // another.
            result = SrvNormal;
        } else if (cond != SrvNormal) {
            // A command that arrived whole but was refused is answered (or, when it cannot
            // be, aborted); a failure of the transport or of the PDU stream, or a command
            // that cannot even be read, ends the association with an A-ABORT.
            const bool transportFailed = receptionBrokeAssociation();
            // Must follow receptionBrokeAssociation, which needs the stack as the receive call
            // left it.
            reportConditions();
            // The receive failure is not carried into the loop condition: goOn alone decides here,
            // because a refused command that could be answered need not end the association.
            result = 0;
            if (!transportFailed && associationUsable(*association) &&
                refused.reason != SrvRefusal::None) {
                goOn = answers_.answerRefusedCommand(association, params, refused);
            } else {
                if (associationUsable(*association))
                    Log("(SimpleStorage::serviceRequests): Command cannot be read; association "
                        "aborted");
                else
                    Log("(SimpleStorage::serviceRequests): Association no longer usable; "
                        "association aborted");
                kit_.abortAssociation(association);
                goOn = false;
            }
        } else {
            // The search goes on after a match, so that a second context with the same ID is
            // noticed and logged; the first match is the one served.
            bool found = false;
            for (LstNode* node = params->acceptedPresentationContexts != nullptr
                                     ? params->acceptedPresentationContexts->head
                                     : nullptr;
                 node != nullptr; node = node->next) {
                auto* ctx = static_cast<DulPresentationContext*>(node);
                if (ctx->presentationContextID != contextID) continue;
                if (found) {
                    Log("(SimpleStorage::serviceRequests): Context ID Repeat in serviceRequests (" +
                        std::to_string(contextID) + ")");
                    continue;
                }
                found = true;
                // Comes before the handler. Aborted ends the loop; Answered means that the peer
                // already has its response, and a handler would send a second one.
                CommandAnswers::DataSetCheck check =
                    answers_.checkAnnouncedDataSet(association, ctx, messageType, message);
                if (check == CommandAnswers::DataSetCheck::Aborted) {
                    goOn = false;
                    break;
                }
                if (check == CommandAnswers::DataSetCheck::Answered) continue;
                result =
                    serviceThisCommand(network, association, ctx, messageType, &message, params);
                // A cancelled operation is not treated as a failure, so its conditions are cleared
                // without a report.
                if (result == SrvOperationCancelled) {
                    Log("(SimpleStorage::serviceRequests): Operation cancelled.");
                    kit_.cond->COND_TakeCondition(true);
                } else if (result != SrvNormal) {
                    reportConditions();
                }
                // With debugging on, what a successful command left on the stack is shown as well.
                if (options_.debug) reportConditions();
            }
            if (!found) {
                Log("(SimpleStorage::serviceRequests): In serviceRequests, context ID " +
                    std::to_string(contextID) + " not found");
                // Naming a context that was not accepted breaks the protocol, so this abort gives
                // the provider as its source and an invalid parameter as its reason, unlike the
                // other aborts in this loop, which use the defaults.
                kit_.abortAssociation(association, DUL_ABORT_PROVIDER, DUL_ABORT_INVALID_PARAMETER);
                goOn = false;
            } else if (!associationUsable(*association)) {
                // A responder that failed on the network leaves nothing more to read.
                goOn = false;
            }
        }
        // Handlers get the address of this pointer, so one that frees the message itself must set
        // it to null.
        if (message != nullptr) kit_.msg->MSG_Free(&message);
    }
    // A responder that failed may have left the peer waiting or the stream in the middle
    // of a message: the peer learns of the end through an A-ABORT, not a bare close.
    // (A peer that asked for release in the middle of a data set is aborted likewise.)
    if (CONDITION_Severity(result) == SEV_ERROR && *association != nullptr &&
        (*association)->socket != DUL_NO_SOCKET)
        kit_.abortAssociation(association);
    // Stands after the loop and the possible abort, so it runs whichever way the association
    // ended, with no more commands to come.
    commitments_.afterAssociation();
    return result;
}

// Picks the handler by message type and passes its result back unchanged; serviceRequests decides
// from it whether to report and whether to go on.
CONDITION AssociationSession::serviceThisCommand(DulNetworkKey** network,
                                                 DulAssociationKey** association,
                                                 DulPresentationContext* context,
                                                 MsgType messageType, MsgHeader** message,
                                                 DulAssociationParams* params) {
    if (!options_.silent) kit_.dumpMsg->DumpMessage(*message);
    ServiceHandler* handler = dispatch_.handlerFor(messageType);
    if (handler == nullptr) {
        Log("(SimpleStorage::serviceThisCommand): Unimplemented message type: " +
            std::to_string(static_cast<int>(messageType)));
        return 1;
    }
    // The braces build the handler's argument by position, so their order has to match the fields
    // of the type that serve takes.
    return handler->serve({network, association, context, message, params});
}
