/*
 * Answers a C-MOVE or C-GET request by calling a callback repeatedly and sending one response
 * after each call. Both entry points check their arguments and hand a request in the C-MOVE layout
 * to retrieveCycles, which receives the identifier, polls for a cancel before each callback and
 * stops at the first status that is not pending. One response record serves all cycles, so what a
 * cycle leaves in it is still there in the next unless it is reset. The entry points, not
 * retrieveCycles, release the request.
 */
#include "move.h"

#include "condition.h"
#include "dcm.h"
#include "dulprotocol.h"
#include "messagetransfer.h"
#include "synchlog.h"

// dul and iap are kept only to be passed on to the callback. Both are held by reference and must
// outlive this object.
MoveClass::MoveClass(SettingsList& settings, ConditionClass& cond, MSGhandler& msg, DCM& dcm,
                     SENDclass& send, DimseServer* server, DUL& dul, ServiceClass& service,
                     IAP& iap)
    : QueryResponder(settings, cond, dcm, msg, send, service, server), dul_(dul), iap_(iap) {}

CONDITION MoveClass::SRV_CMoveResponse(DulAssociationKey** association,
                                       DulPresentationContext* context, MsgHeader** request,
                                       MsgCMoveResp* response, SrvMoveCallback callback, void* user,
                                       const char* directory) {
    static const char* kRoutine = "SRV_CMoveResponse";
    // The identifier is closed first, while the record that holds its pointer still exists. The
    // type test keeps a record of another kind from being read as a C-MOVE request.
    auto release = [&]() {
        if (request != nullptr && *request != nullptr && (*request)->type == MSG_K_C_MOVE_REQ) {
            auto* move = msgAs<MsgCMoveReq>(*request);
            if (move->identifier != nullptr) dcm_.DCM_CloseObject(&move->identifier);
        }
        msg_.MSG_Free(request);
    };
    if (callback == nullptr) {
        release();
        return cond_.COND_PushCondition(SrvNoCallback, SRV_Message(SrvNoCallback), kRoutine);
    }
    // retrieveCycles uses both records without testing their types again, so a mismatch has to
    // stop here.
    if (response == nullptr || response->type != MSG_K_C_MOVE_RESP || request == nullptr ||
        *request == nullptr || (*request)->type != MSG_K_C_MOVE_REQ) {
        release();
        return cond_.COND_PushCondition(SrvIllegalParameter, SRV_Message(SrvIllegalParameter),
                                        "type", "MOVE Request", kRoutine);
    }
    CONDITION result =
        retrieveCycles(association, context, msgAs<MsgCMoveReq>(*request), MSG_K_C_MOVE_RESP,
                       response, callback, user, directory, kRoutine);
    release();
    return result;
}

CONDITION MoveClass::SRV_CGetResponse(DulAssociationKey** association,
                                      DulPresentationContext* context, MsgHeader** request,
                                      MsgCGetResp* response, SrvMoveCallback callback, void* user,
                                      const char* directory) {
    static const char* kRoutine = "SRV_CGetResponse";
    // The request in the C-MOVE layout the callback takes (no move destination).
    MsgCMoveReq get{};
    // The identifier hangs on the C-GET request until the hand-over below and on the local copy
    // afterwards, so both places are looked at.
    auto release = [&]() {
        if (get.identifier != nullptr) dcm_.DCM_CloseObject(&get.identifier);
        if (request != nullptr && *request != nullptr && (*request)->type == MSG_K_C_GET_REQ) {
            auto* r = msgAs<MsgCGetReq>(*request);
            if (r->identifier != nullptr) dcm_.DCM_CloseObject(&r->identifier);
        }
        msg_.MSG_Free(request);
    };
    if (callback == nullptr) {
        release();
        return cond_.COND_PushCondition(SrvNoCallback, SRV_Message(SrvNoCallback), kRoutine);
    }
    if (response == nullptr || response->type != MSG_K_C_GET_RESP || request == nullptr ||
        *request == nullptr || (*request)->type != MSG_K_C_GET_REQ) {
        release();
        return cond_.COND_PushCondition(SrvIllegalParameter, SRV_Message(SrvIllegalParameter),
                                        "type", "GET Request", kRoutine);
    }
    auto* r = msgAs<MsgCGetReq>(*request);
    // Fields not copied here, such as the move destination, stay zero from the initialiser. The
    // type says C-MOVE for the callback's sake; the real response type goes to retrieveCycles
    // separately.
    get.type = MSG_K_C_MOVE_REQ;
    get.messageID = r->messageID;
    get.dataSetType = r->dataSetType;
    get.priority = r->priority;
    get.identifier = r->identifier;
    // Ownership moves to the copy. With both pointers set, release would close the same identifier
    // twice.
    r->identifier = nullptr;
    dulCopyField(get.classUID, r->classUID);
    CONDITION result = retrieveCycles(association, context, &get, MSG_K_C_GET_RESP, response,
                                      callback, user, directory, kRoutine);
    release();
    return result;
}

// The response type decides how a status is classed and which condition text is used; the cycles
// are otherwise the same for both services. Example: a callback that reports pending in cycles 1
// and 2 and success in cycle 3 causes three responses and SrvNormal. If a cancel is found before
// cycle 3, the third response carries the cancel status and the result is SrvOperationCancelled.
CONDITION MoveClass::retrieveCycles(DulAssociationKey** association,
                                    DulPresentationContext* context, MsgCMoveReq* move,
                                    MsgType responseType, MsgCMoveResp* response,
                                    SrvMoveCallback callback, void* user, const char* directory,
                                    const char* kRoutine) {
    // Each return below passes through here, so the data set created for the response is closed
    // whichever step fails.
    auto finish = [&](CONDITION result) {
        if (response->dataSet != nullptr) dcm_.DCM_CloseObject(&response->dataSet);
        return result;
    };
    response->messageIDRespondedTo = move->messageID;
    dulCopyField(response->classUID, move->classUID);
    if (dcm_.DCM_CreateObject(&response->dataSet, 0) != DCM_NORMAL)
        return finish(
            cond_.COND_PushCondition(SrvResponseFailed, SRV_Message(SrvResponseFailed), kRoutine));

    char level[SRV_LEN_QUERYLEVEL];
    uint16_t refusal = 0;
    CONDITION c = receiveIdentifier(association, nullptr, directory, &move->identifier, level,
                                    kRoutine, &refusal);
    if (c != SrvNormal) {
        // A non-zero refusal is a status the peer can still be told, so one final response without
        // a data set goes out. With zero, the call ends without a response. The caller gets the
        // receive error in both cases.
        if (refusal != 0) {
            response->status = refusal;
            response->dataSetType = DCM_CMDDATANULL;
            response->conditionalFields = MSG_K_C_MOVERESP_CLASSUID;
            sendResponse(association, context, response, nullptr, kRoutine);
        }
        return finish(c);
    }

    response->remainingSubOperations = 0;
    response->completedSubOperations = 0;
    response->failedSubOperations = 0;
    response->warningSubOperations = 0;
    response->conditionalFields = MSG_K_C_MOVERESP_CLASSUID;

    // Later normal cycles do not reset this, so a suspicious response in cycle 2 is still reported
    // after a success in cycle 5, unless a cancel or an abort replaces it.
    CONDITION result = SrvNormal;
    int cycle = 0;
    bool last = false;
    while (!last) {
        CONDITION cycleResult = SrvNormal;
        if (cancelArrived(association, context)) {
            result = cond_.COND_PushCondition(SrvOperationCancelled, "%s",
                                              SRV_Message(SrvOperationCancelled));
            response->status = MSG_K_CANCEL_STATUS;
            // Cycle number 0 tells the callback that the operation was cancelled; ordinary cycles
            // count from 1. Its return value is ignored, and cycleResult stays normal so that the
            // cancel status takes the ordinary path below.
            callback(move, response, 0, context->abstractSyntax, level, user, server_, &cond_,
                     &dcm_, &dul_, &iap_);
            // The callback had write access to the response, so the status and message ID are set
            // again before it is sent.
            response->status = MSG_K_CANCEL_STATUS;
            response->messageIDRespondedTo = move->messageID;
        } else {
            ++cycle;
            response->dataSetType = DCM_CMDDATANULL;
            // Overwrites the status of the previous cycle, so that an old pending or success value
            // cannot pass for this cycle's answer.
            response->status = 0xFFFF;
            cycleResult = callback(move, response, cycle, context->abstractSyntax, level, user,
                                   server_, &cond_, &dcm_, &dul_, &iap_);
        }

        if (cycleResult == SrvNormal) {
            MsgStatusClass kind = MSG_K_CLASS_SUCCESS;
            // The callback must leave a status that is known for this response type; any other
            // ends the cycles before a response is sent.
            if (!statusClass(response->status, responseType, &kind))
                return finish(cond_.COND_PushCondition(SrvResponseFailed,
                                                       SRV_Message(SrvResponseFailed), kRoutine));
            const bool pending = kind == MSG_K_CLASS_PENDING;
            if (!pending) last = true;
            if (pending && response->dataSetType != DCM_CMDDATANULL) {
                if (ServiceClass::debug())
                    logLine(log_,
                            "(MoveClass::SRV_CMoveResponse) In SRV_CMoveResponse, the response "
                            "message returned by your callback has a status of pending and data "
                            "set that is not null.");
                // Only the result is marked: the response is still sent with its data set, and the
                // cycles go on.
                result = cond_.COND_PushCondition(
                    SrvSuspiciousResponse, SRV_Message(SrvSuspiciousResponse),
                    responseType == MSG_K_C_GET_RESP ? "C-GET" : "C-MOVE", "pending", "not null",
                    kRoutine);
            }
        } else {
            // The callback gave up: this is the last response, and it must say so.
            MsgStatusClass kind = MSG_K_CLASS_SUCCESS;
            // A final status chosen by the callback is kept. A pending or unknown one is replaced
            // by a failure status, since the peer would otherwise wait for further responses.
            if (!statusClass(response->status, responseType, &kind) ||
                kind == MSG_K_CLASS_PENDING) {
                response->status = failureStatus(response->status, responseType);
                response->dataSetType = DCM_CMDDATANULL;
            }
            result = cond_.COND_PushCondition(SrvCallbackAborted, SRV_Message(SrvCallbackAborted),
                                              kRoutine);
            last = true;
        }

        // The callback may have rewritten the flags or the UID, so the class UID is put back for
        // each response, while other flags it set are kept.
        response->conditionalFields |= MSG_K_C_MOVERESP_CLASSUID;
        dulCopyField(response->classUID, move->classUID);
        // dataSetType alone decides whether a data set goes along; the object exists in either
        // case.
        c = sendResponse(association, context, response,
                         response->dataSetType != DCM_CMDDATANULL ? &response->dataSet : nullptr,
                         kRoutine);
        if (c != SrvNormal) return finish(c);
    }
    return finish(result);
}
