/*
 * Deals with DICOM commands that cannot simply go to their handler: it sends a failure response
 * without a data set, or aborts the association when no answer is possible. Commands refused at
 * reception enter through answerRefusedCommand; commands that were parsed pass
 * checkAnnouncedDataSet, which uses describeRequest to put them in the same SrvRefusedCommand
 * form. Both paths send through answer and sendFailureResponse. An announced data set must be read
 * away before the association goes on, or its data would stand where the next command is expected.
 * The results tell the caller whether the association survived: false or Aborted means it has
 * already been aborted here.
 */
#include "CommandAnswers.h"

#include <cstdio>
#include <cstring>

#include "ToolkitContext.h"
#include "condition.h"
#include "dcm.h"
#include "dulprotocol.h"
#include "messages.h"
#include "messagetransfer.h"
#include "send.h"
#include "synchlog.h"

namespace {

// The mask keeps the value to four digits, so text always has room: 0x0001 gives "0001", without a
// prefix.
std::string hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value & 0xffffu);
    return text;
}

// A response or a C-CANCEL expects no answer.
bool expectsAnswer(uint16_t command) {
    // Responses have the top bit set, as in 0x8001 for C-STORE. C-CANCEL is 0x0FFF with that bit
    // clear, so it needs its own test.
    return (command & 0x8000) == 0 && command != DCM_CANCEL_REQUEST;
}

}  // namespace

// Builds the response from elements that point into local buffers, then sends it. It returns
// SrvNormal on success, otherwise the condition of the first step that failed. It never aborts;
// that is left to answer.
CONDITION CommandAnswers::sendFailureResponse(DulAssociationKey** association,
                                              const DulPresentationContext& context,
                                              const SrvRefusedCommand& request, uint16_t status,
                                              const char* comment) {
    // Commands always travel in Implicit VR Little Endian, whatever the context's data
    // sets use (and a refused context has none).
    DulPresentationContext on = context;
    // Only the copy is changed, so the association's own context keeps the transfer syntax
    // negotiated for its data sets.
    dulCopyField(on.acceptedTransferSyntax, "1.2.840.10008.1.2");

    // A response's command field is the request's with the top bit set: C-FIND 0x0020 becomes
    // 0x8020.
    uint16_t command = static_cast<uint16_t>(request.commandField | 0x8000);
    uint16_t respondedTo = request.messageID;
    uint16_t noDataSet = DCM_CMDDATANULL;
    // The elements hold pointers to these buffers and to the values above, not copies, so all of
    // them must stay in scope while the object is built.
    char commentText[MSG_LEN_COMMENT] = {};
    dulCopyField(commentText, comment);
    char classUID[MSG_LEN_UID] = {};
    char instanceUID[MSG_LEN_UID] = {};
    dulCopyField(classUID, request.classUID);
    dulCopyField(instanceUID, request.instanceUID);

    // Seven is the exact maximum: four elements that are always added, plus class UID, comment and
    // instance UID. The lambda does not check the bound, so another element needs a larger array.
    // They are added in ascending tag order.
    DcmElement elements[7];
    int count = 0;
    auto add = [&](uint32_t tag, DcmVR vr, void* value, uint32_t length) {
        DcmElement& e = elements[count++];
        e = DcmElement{};
        e.tag = tag;
        e.vr = vr;
        e.vm = 1;
        e.length = length;
        e.value = value;
    };
    if (classUID[0] != '\0') add(0x00000002, DCM_UI, classUID, sizeof classUID);
    add(0x00000100, DCM_US, &command, sizeof command);
    add(0x00000120, DCM_US, &respondedTo, sizeof respondedTo);
    add(0x00000800, DCM_US, &noDataSet, sizeof noDataSet);
    add(0x00000900, DCM_US, &status, sizeof status);
    // A C-ECHO response has no error comment; the others named here do.
    if (request.commandField != DCM_ECHO_REQUEST)
        add(0x00000902, DCM_LO, commentText, sizeof commentText);
    if (request.commandField == DCM_STORE_REQUEST && instanceUID[0] != '\0')
        add(0x00001000, DCM_UI, instanceUID, sizeof instanceUID);

    DcmObject* object = nullptr;
    CONDITION c = kit_.dcm->DCM_CreateObject(&object, 0);
    // Each step runs only if the one before succeeded, so c keeps the first failure.
    if (c == DCM_NORMAL)
        c = kit_.dcm->DCM_ModifyElement(&object, elements, count, nullptr, 0, nullptr);
    if (c == DCM_NORMAL) c = kit_.send->SRV_SendCommand(association, &on, &object);
    // Closed on failure as well as success, and without touching c, so the outcome of the sending
    // is what gets returned.
    if (object != nullptr) kit_.dcm->DCM_CloseObject(&object);
    // The object calls and the sending call report success with different codes; both become
    // SrvNormal, the one value answer tests for.
    return c == DCM_NORMAL || c == SrvNormal ? SrvNormal : c;
}

// The order of checks matters: first a context to answer on, then a message ID to answer to, then
// the data set is read away, and only then is the answer sent. True means the command loop can go
// on.
bool CommandAnswers::answerRefusedCommand(DulAssociationKey** association,
                                          DulAssociationParams* params,
                                          const SrvRefusedCommand& refused) {
    const std::string what = "(SimpleStorage::serviceRequests): Command " +
                             hex4(refused.commandField) + " on presentation context " +
                             std::to_string(refused.contextID);
    DulPresentationContext* context = contextWithID(params, refused.contextID);
    if (context == nullptr) {
        // No context to answer on: a PDU parameter the upper layer has no use for.
        Log(what + ", which was never proposed; association aborted");
        kit_.abortAssociation(association, DUL_ABORT_PROVIDER, DUL_ABORT_INVALID_PARAMETER);
        return false;
    }
    if (expectsAnswer(refused.commandField) && !refused.hasMessageID) {
        Log(what + " has no message ID to answer; association aborted");
        kit_.abortAssociation(association);
        return false;
    }
    // This comes before the test for commands without an answer, because an ignored response or
    // C-CANCEL may also have announced a data set.
    if (refused.dataSetType != DCM_CMDDATANULL &&
        kit_.service->SRV_DiscardDataSet(association) != SrvNormal) {
        Log(what + ": its data set did not follow; association aborted");
        kit_.abortAssociation(association);
        return false;
    }
    if (!expectsAnswer(refused.commandField)) {
        Log(what + " expects no answer; ignored");
        return true;
    }

    // These defaults stand for any reason the switch does not name. NotPermitted keeps this status
    // and replaces only the comment.
    uint16_t status = MSG_K_UNRECOGNIZED_OPERATION;
    const char* comment = "Unknown command";
    switch (refused.reason) {
        case SrvRefusal::RefusedContext:
            status = MSG_K_SOP_CLASS_NOT_SUPPORTED;
            comment = "Presentation context not accepted";
            break;
        case SrvRefusal::NotPermitted:
            comment = "Command not permitted on this presentation context";
            break;
        case SrvRefusal::ParseFailed:
            status = MSG_K_CANNOT_UNDERSTAND;
            comment = "Command elements cannot be understood";
            break;
        default:
            break;
    }
    return answer(association, *context, refused, status, comment, what);
}

// Shared last step of both paths: true once the response is sent, false after a failed sending,
// when the association has been aborted.
bool CommandAnswers::answer(DulAssociationKey** association, const DulPresentationContext& context,
                            const SrvRefusedCommand& request, uint16_t status, const char* comment,
                            const std::string& what) {
    if (sendFailureResponse(association, context, request, status, comment) != SrvNormal) {
        kit_.cond->COND_ReportConditions();
        Log(what + ": the answer could not be sent; association aborted");
        kit_.abortAssociation(association);
        return false;
    }
    Log(what + " (message ID " + std::to_string(request.messageID) + ") answered with status 0x" +
        hex4(status) + ": " + comment);
    return true;
}

// The message must really be of the given type, since the type alone decides which struct it is
// read as.
SrvRefusedCommand CommandAnswers::describeRequest(uint8_t contextID, MsgType type,
                                                  MsgHeader* message) {
    SrvRefusedCommand r;
    r.contextID = contextID;
    r.hasMessageID = true;
    uint16_t command = 0;
    msgCommandField(type, &command);
    r.commandField = command;
    // Serves the request structs that share these three member names; N-ACTION and C-CANCEL name
    // theirs differently and are read out by hand.
    auto take = [&](auto* request) {
        r.messageID = request->messageID;
        r.dataSetType = request->dataSetType;
        dulCopyField(r.classUID, request->classUID);
    };
    switch (type) {
        case MSG_K_C_ECHO_REQ:
            take(msgAs<MsgCEchoReq>(message));
            break;
        case MSG_K_C_FIND_REQ:
        // C-GET is read through the C-FIND struct, so a change to MsgCFindReq affects both.
        case MSG_K_C_GET_REQ:
            take(msgAs<MsgCFindReq>(message));
            break;
        case MSG_K_C_MOVE_REQ:
            take(msgAs<MsgCMoveReq>(message));
            break;
        case MSG_K_C_STORE_REQ:
            take(msgAs<MsgCStoreReq>(message));
            dulCopyField(r.instanceUID, msgAs<MsgCStoreReq>(message)->instanceUID);
            break;
        case MSG_K_N_ACTION_REQ:
            r.messageID = msgAs<MsgNActionReq>(message)->messageID;
            r.dataSetType = msgAs<MsgNActionReq>(message)->dataSetType;
            dulCopyField(r.classUID, msgAs<MsgNActionReq>(message)->requestedClassUID);
            dulCopyField(r.instanceUID, msgAs<MsgNActionReq>(message)->requestedInstanceUID);
            break;
        case MSG_K_C_CANCEL_REQ:
            // This is the ID of the request to be cancelled, not one of the C-CANCEL's own.
            r.messageID = msgAs<MsgCCancelReq>(message)->messageIDRespondedTo;
            r.dataSetType = msgAs<MsgCCancelReq>(message)->dataSetType;
            break;
        default:
            // For any other type nothing is read from the message, and checkAnnouncedDataSet lets
            // it pass unchecked.
            r.hasMessageID = false;
            break;
    }
    return r;
}

// Compares what a parsed command announced with what its type needs, before it is served. Serve
// means go on to the handler, Answered means a failure response was sent and the command is done
// with, Aborted means the association is gone.
CommandAnswers::DataSetCheck CommandAnswers::checkAnnouncedDataSet(DulAssociationKey** association,
                                                                   DulPresentationContext* context,
                                                                   MsgType type,
                                                                   MsgHeader* message) {
    const SrvRefusedCommand request =
        describeRequest(context->presentationContextID, type, message);
    if (!request.hasMessageID) return DataSetCheck::Serve;
    // Of the types describeRequest knows, this leaves C-ECHO and C-CANCEL as those that take no
    // data set.
    const bool needsDataSet = type == MSG_K_C_STORE_REQ || type == MSG_K_C_FIND_REQ ||
                              type == MSG_K_C_MOVE_REQ || type == MSG_K_C_GET_REQ ||
                              type == MSG_K_N_ACTION_REQ;
    const std::string what = "(SimpleStorage::serviceRequests): Command " +
                             hex4(request.commandField) + " on presentation context " +
                             std::to_string(request.contextID);
    if (needsDataSet && request.dataSetType == DCM_CMDDATANULL) {
        // Taking the next command for its data set would lose that command.
        return answer(association, *context, request, MSG_K_CANNOT_UNDERSTAND,
                      "Request without its data set", what)
                   ? DataSetCheck::Answered
                   : DataSetCheck::Aborted;
    }
    // For example, a C-ECHO that announces a data set has it discarded here and is still served.
    if (!needsDataSet && request.dataSetType != DCM_CMDDATANULL) {
        // A data set this request does not take is read away; the request is served.
        if (kit_.service->SRV_DiscardDataSet(association) != SrvNormal) {
            Log(what + ": the data set it announced did not follow; association aborted");
            kit_.abortAssociation(association);
            return DataSetCheck::Aborted;
        }
        Log(what + " announced a data set it does not take; read away");
    }
    // A data set that was both needed and announced is still unread at this point; it is left for
    // whoever serves the command.
    return DataSetCheck::Serve;
}

void CommandAnswers::Log(const std::string& text) { logLine(log_, text); }
