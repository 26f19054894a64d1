/*
 * Carries the steps that query and retrieve responders share. The identifier is received through
 * the ServiceClass and its query level is checked. Between responses the association is polled for
 * a cancel, and a response goes out as a command built by MSGhandler, followed by its data set if
 * there is one. Failures are reported on the condition stack, and the refusal status for the peer
 * is handed back separately. Where a failed lookup or poll is an ordinary answer, the stack is
 * taken back to its former depth.
 */
#include "query.h"

#include <cstring>

#include "condition.h"
#include "dcm.h"
#include "dulkeys.h"
#include "messagetransfer.h"
#include "send.h"
#include "settings.h"

namespace {

constexpr uint32_t TAG_QUERYLEVEL = 0x00080052;

// The identifier's PDVs are awaited at most the association's time-out, like a C-STORE's
// data set: a requester that stops sending cannot hold the receiver.
constexpr int kReadMode = 1;
constexpr int kReadTimeout = -1;

// Sta6 is the upper layer's data-transfer state. In another state, or with the socket gone, a
// refusal could not be delivered.
bool carriesData(DulAssociationKey* association) {
    return association != nullptr && association->socket != DUL_NO_SOCKET &&
           association->protocolState == DulState::Sta6;
}

}  // namespace

QueryResponder::QueryResponder(SettingsList& /*settings*/, ConditionClass& cond, DCM& dcm,
                               MSGhandler& msg, SENDclass& send, ServiceClass& service,
                               DimseServer* server)
    : log_(cond.synchLog()),
      cond_(cond),
      dcm_(dcm),
      msg_(msg),
      send_(send),
      service_(service),
      server_(server) {}

bool QueryResponder::isQueryLevel(const char* level) {
    for (const char* known : {"PATIENT", "STUDY", "SERIES", "IMAGE"})
        if (std::strcmp(level, known) == 0) return true;
    return false;
}

// When the level is refused, the identifier already received stays in *identifier, so closing it
// is left to the caller.
CONDITION QueryResponder::receiveIdentifier(DulAssociationKey** association,
                                            DulAssociationParams* params, const char* directory,
                                            DcmObject** identifier, char* level,
                                            const char* routine, uint16_t* refusal) {
    *refusal = 0;
    level[0] = '\0';
    auto responseFailed = [&]() {
        return cond_.COND_PushCondition(SrvResponseFailed, SRV_Message(SrvResponseFailed), routine);
    };
    if (service_.SRV_ReceiveDataSet(association, params, kReadMode, kReadTimeout, directory,
                                    identifier) != SrvNormal) {
        // The refusal stays 0 on an association that no longer carries data, which tells the
        // caller not to attempt a response.
        if (carriesData(*association)) *refusal = MSG_K_CANNOT_UNDERSTAND;
        return responseFailed();
    }

    DcmElement e{};
    e.tag = TAG_QUERYLEVEL;
    e.vr = DCM_CS;
    // One byte of the buffer is kept back for the terminator written after the read.
    e.length = SRV_LEN_QUERYLEVEL - 1;
    e.value = level;
    uint32_t got = 0;
    CONDITION c = dcm_.DCM_GetElementValue(identifier, &e, &got, nullptr);
    // DCM_GETINCOMPLETE passes this test because the element is present but too long for the
    // buffer. It is refused further down as an illegal level, with the truncated text in the
    // condition.
    if (c != DCM_NORMAL && c != DCM_GETINCOMPLETE) {
        *refusal = SRV_K_IDENTIFIER_MISMATCH;
        cond_.COND_PushCondition(SrvQueryLevelAttributeMissing,
                                 SRV_Message(SrvQueryLevelAttributeMissing), routine);
        return responseFailed();
    }
    // The length is used as an index for the terminator, so it is capped at 47 to stay inside
    // level.
    if (got > SRV_LEN_QUERYLEVEL - 1) got = SRV_LEN_QUERYLEVEL - 1;
    level[got] = '\0';
    // DICOM pads odd-length text to an even length: "STUDY " arrives with 6 characters and becomes
    // "STUDY", while "SERIES" needs no change.
    if (got > 0 && level[got - 1] == ' ') level[got - 1] = '\0';
    if (c == DCM_GETINCOMPLETE || !isQueryLevel(level)) {
        *refusal = SRV_K_IDENTIFIER_MISMATCH;
        cond_.COND_PushCondition(SrvIllegalQueryLevel, SRV_Message(SrvIllegalQueryLevel), level,
                                 routine);
        return responseFailed();
    }
    return SrvNormal;
}

bool QueryResponder::cancelArrived(DulAssociationKey** association,
                                   DulPresentationContext* context) {
    uint16_t command = 0;
    MsgType type = MSG_K_NONE;
    MsgHeader* cancel = nullptr;
    // The depth is noted before the poll so that conditions pushed earlier by the caller survive
    // the clean-up.
    const int depth = ConditionClass::depth();
    CONDITION c = service_.SRV_PollCancel(association, 1, 0, context->presentationContextID,
                                          &command, &type, &cancel);
    // Only the arrival matters here, so the header is released before the result is looked at.
    if (cancel != nullptr) msg_.MSG_Free(&cancel);
    if (c == SrvNormal) return true;
    // Nothing there (or a reception failure that the next send will meet as well).
    while (ConditionClass::depth() > depth) cond_.COND_TakeCondition(false);
    return false;
}

CONDITION QueryResponder::sendResponse(DulAssociationKey** association,
                                       DulPresentationContext* context, MsgHeader* response,
                                       DcmObject** dataSet, const char* routine) {
    DcmObject* command = nullptr;
    if (msg_.MSG_BuildCommand(response, &command) != MsgNormal) {
        if (command != nullptr) dcm_.DCM_CloseObject(&command);
        return cond_.COND_PushCondition(SrvResponseFailed, SRV_Message(SrvResponseFailed), routine);
    }
    CONDITION c = send_.SRV_SendCommand(association, context, &command);
    // The command is closed whether or not it was sent. The data set is not closed here and
    // remains the caller's.
    dcm_.DCM_CloseObject(&command);
    // A data set follows only a command that went out, since the peer reads it as belonging to
    // that command.
    if (c == SrvNormal && dataSet != nullptr)
        c = send_.SRV_SendDataSet(association, context, dataSet, nullptr, nullptr);
    if (c != SrvNormal)
        return cond_.COND_PushCondition(SrvResponseFailed, SRV_Message(SrvResponseFailed), routine);
    return SrvNormal;
}

bool QueryResponder::statusClass(uint16_t status, MsgType type, MsgStatusClass* statusClass) {
    MsgStatusDescription row{};
    const int depth = ConditionClass::depth();
    // An unknown status leaves the caller's statusClass untouched.
    if (msg_.MSG_StatusLookup(status, type, &row) != MsgNormal) {
        while (ConditionClass::depth() > depth) cond_.COND_TakeCondition(false);
        return false;
    }
    *statusClass = row.statusClass;
    return true;
}

// A callback that gave up but left a success or pending status gets 0xC000 instead, so the peer is
// not told that the operation went well. A status missing from the table is replaced in the same
// way.
uint16_t QueryResponder::failureStatus(uint16_t status, MsgType type) {
    MsgStatusClass kind = MSG_K_CLASS_SUCCESS;
    if (statusClass(status, type, &kind) &&
        (kind == MSG_K_CLASS_FAILURE || kind == MSG_K_CLASS_REFUSED))
        return status;
    return MSG_K_CANNOT_UNDERSTAND;
}
