/*
 * Answers one C-FIND request on an association. It checks both records, lets an inherited helper
 * receive the identifier and query level, then asks the application callback for one answer per
 * cycle and sends what the callback left in the response record. The loop ends on a final status,
 * a callback failure, a cancel from the peer or an error. Request and response identifier live
 * through the whole loop and are released together on the way out.
 */
#include "find.h"

#include <cstring>

#include "condition.h"
#include "dcm.h"
#include "dulprotocol.h"
#include "messagetransfer.h"
#include "synchlog.h"

namespace {

constexpr uint32_t TAG_QUERYLEVEL = 0x00080052;

}  // namespace

FINDclass::FINDclass(SettingsList& settings, ConditionClass& cond, DCM& dcm, MSGhandler& msg,
                     SENDclass& send, ServiceClass& service, DimseServer* server)
    : QueryResponder(settings, cond, dcm, msg, send, service, server) {}

// The callback fills response in place, and its status and dataSetType are read back after the
// call. A warning from one cycle stays in result while later cycles run, so SrvSuspiciousResponse
// can be returned although the final response was a plain success.
CONDITION FINDclass::SRV_CFindResponse(DulAssociationKey** association,
                                       DulPresentationContext* context, MsgHeader** request,
                                       MsgCFindResp* response, SrvFindCallback callback,
                                       DulAssociationParams* params, const char* directory) {
    static const char* kRoutine = "SRV_CFindResponse";
    if (callback == nullptr) {
        // MSG_Free accepts a null request or a null record, so it can run before the arguments are
        // checked.
        msg_.MSG_Free(request);
        return cond_.COND_PushCondition(SrvNoCallback, SRV_Message(SrvNoCallback), kRoutine);
    }
    if (response == nullptr || response->type != MSG_K_C_FIND_RESP || request == nullptr ||
        *request == nullptr || (*request)->type != MSG_K_C_FIND_REQ) {
        msg_.MSG_Free(request);
        return cond_.COND_PushCondition(SrvIllegalParameter, SRV_Message(SrvIllegalParameter),
                                        "type", "FIND Request", kRoutine);
    }
    auto* find = msgAs<MsgCFindReq>(*request);
    // The exits below go through here. It frees the record find points into, so find must not be
    // used once finish has run.
    auto finish = [&](CONDITION result) {
        msg_.MSG_Free(request);
        if (response->identifier != nullptr) dcm_.DCM_CloseObject(&response->identifier);
        return result;
    };
    response->messageIDRespondedTo = find->messageID;
    dulCopyField(response->classUID, find->classUID);

    char level[SRV_LEN_QUERYLEVEL];
    uint16_t refusal = 0;
    CONDITION c = receiveIdentifier(association, params, directory, &find->identifier, level,
                                    kRoutine, &refusal);
    if (c != SrvNormal) {
        if (refusal != 0) {
            // The requester still waits for an answer: refuse the request as a whole.
            response->status = refusal;
            response->dataSetType = DCM_CMDDATANULL;
            response->conditionalFields = MSG_K_C_FINDRESP_CLASSUID;
            sendResponse(association, context, response, nullptr, kRoutine);
        }
        return finish(c);
    }

    response->conditionalFields = MSG_K_C_FINDRESP_CLASSUID;
    if (dcm_.DCM_CreateObject(&response->identifier, 0) != DCM_NORMAL)
        return finish(
            cond_.COND_PushCondition(SrvResponseFailed, SRV_Message(SrvResponseFailed), kRoutine));
    // The level goes into the identifier before the first cycle, so the callback starts from an
    // object that already holds it. The length leaves out the terminator: IMAGE gives 5.
    DcmElement levelElement{};
    levelElement.tag = TAG_QUERYLEVEL;
    levelElement.vr = DCM_CS;
    levelElement.vm = 1;
    levelElement.length = static_cast<uint32_t>(std::strlen(level));
    levelElement.value = level;
    if (dcm_.DCM_AddElement(&response->identifier, &levelElement) != DCM_NORMAL)
        return finish(
            cond_.COND_PushCondition(SrvResponseFailed, SRV_Message(SrvResponseFailed), kRoutine));

    CONDITION result = SrvNormal;
    int cycle = 0;
    bool last = false;
    while (!last) {
        CONDITION cycleResult = SrvNormal;
        // Tested before the callback runs, so a cancel that arrives while the callback works takes
        // effect at the start of the next cycle.
        if (cancelArrived(association, context)) {
            result = cond_.COND_PushCondition(SrvOperationCancelled, "%s",
                                              SRV_Message(SrvOperationCancelled));
            response->status = MSG_K_CANCEL_STATUS;
            // Cycle 0 marks the cancel; normal cycles count from 1. The return value is ignored
            // and the response fields are set again afterwards, because the callback may have
            // changed them.
            callback(find, response, 0, context->abstractSyntax, level, params, server_, &dcm_,
                     &cond_);
            response->status = MSG_K_CANCEL_STATUS;
            response->messageIDRespondedTo = find->messageID;
            response->dataSetType = DCM_CMDDATANULL;
        } else {
            ++cycle;
            response->dataSetType = DCM_CMDDATANULL;
            // Matches no C-FIND row of the status table, so a pending status from the previous
            // cycle cannot stand in for one the callback did not set.
            response->status = 0xFFFF;
            cycleResult = callback(find, response, cycle, context->abstractSyntax, level, params,
                                   server_, &dcm_, &cond_);
        }

        if (cycleResult == SrvNormal) {
            MsgStatusClass kind = MSG_K_CLASS_SUCCESS;
            if (!statusClass(response->status, MSG_K_C_FIND_RESP, &kind))
                return finish(cond_.COND_PushCondition(SrvResponseFailed,
                                                       SRV_Message(SrvResponseFailed), kRoutine));
            const bool pending = kind == MSG_K_CLASS_PENDING;
            if (!pending) last = true;
            const bool hasData = response->dataSetType != DCM_CMDDATANULL;
            // Pending goes with a data set, a final status goes without. A status of 0xFF00 with
            // DCM_CMDDATANULL is recorded as a warning, but the response is still sent and the
            // loop goes on.
            if (pending != hasData) {
                if (ServiceClass::debug())
                    logLine(log_,
                            std::string("(FINDclass::SRV_CFindResponse) ") +
                                (pending ? "In SRV_CFindResponse, the response message returned "
                                           "by your callback has a status of pending and a null "
                                           "data set.\n"
                                         : "In SRV_CFindResponse, the response message returned "
                                           "by your callback has a status of other than pending "
                                           "and a data set that is not null.\n"));
                result = cond_.COND_PushCondition(
                    SrvSuspiciousResponse, SRV_Message(SrvSuspiciousResponse), "C-FIND",
                    pending ? "pending" : "not pending", pending ? "null" : "not null", kRoutine);
            }
        } else {
            // A callback that gives up ends the exchange with a failure, never with a
            // pending status that would leave the requester waiting.
            response->dataSetType = DCM_CMDDATANULL;
            response->status = failureStatus(response->status, MSG_K_C_FIND_RESP);
            result = cond_.COND_PushCondition(SrvCallbackAborted, SRV_Message(SrvCallbackAborted),
                                              kRoutine);
            last = true;
        }

        // Or-ed in, so that an error comment bit set by the callback survives.
        response->conditionalFields |= MSG_K_C_FINDRESP_CLASSUID;
        dulCopyField(response->classUID, find->classUID);
        c = sendResponse(association, context, response,
                         response->dataSetType != DCM_CMDDATANULL ? &response->identifier : nullptr,
                         kRoutine);
        if (c != SrvNormal) return finish(c);
    }
    return finish(result);
}
