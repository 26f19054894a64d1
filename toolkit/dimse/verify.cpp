/*
 * Answers a C-ECHO request: the application's callback judges the request and fills the response,
 * which then goes back to the peer as a command without a data set. The arguments are checked
 * before the callback runs, so a refused call leaves the request with its caller. The command
 * object built from the response exists just for the send and is closed here.
 */
#include "verify.h"

#include <cstring>

#include "condition.h"
#include "dcm.h"
#include "dulstructures.h"
#include "messagetransfer.h"
#include "send.h"
#include "settings.h"

Verify::Verify(SettingsList& /*settings*/, ConditionClass& cond, MSGhandler& msg, DCM& dcm,
               SENDclass& send, DimseServer* server, ServiceClass& /*service*/)
    : log_(cond.synchLog()), cond_(cond), msg_(msg), dcm_(dcm), send_(send), server_(server) {}

CONDITION Verify::SRV_CEchoResponse(DulAssociationKey** association,
                                    DulPresentationContext* context, MsgHeader** request,
                                    MsgCEchoResp* response, SrvEchoCallback callback, void* user) {
    static const char* kRoutine = "SRV_CEchoResponse";
    if (callback == nullptr)
        return cond_.COND_PushCondition(SrvNoCallback, SRV_Message(SrvNoCallback), kRoutine);
    if (response == nullptr || response->type != MSG_K_C_ECHO_RESP)
        return cond_.COND_PushCondition(SrvIllegalParameter, SRV_Message(SrvIllegalParameter),
                                        "type", "ECHO Response", kRoutine);
    if (request == nullptr || *request == nullptr || (*request)->type != MSG_K_C_ECHO_REQ)
        return cond_.COND_PushCondition(SrvIllegalParameter, SRV_Message(SrvIllegalParameter),
                                        "type", "ECHO Request", kRoutine);

    auto* echo = msgAs<MsgCEchoReq>(*request);
    CONDITION c = callback(echo, response, user, context, server_);
    // The UID comes from the request, so it must be copied before MSG_Free releases that message.
    dulCopyField(response->classUID, echo->classUID);
    msg_.MSG_Free(request);
    // Tested after the release, so a failing callback does not leave the request allocated. No
    // response is sent then.
    if (c != SrvNormal)
        return cond_.COND_PushCondition(SrvCallbackAborted, SRV_Message(SrvCallbackAborted),
                                        "SRV_CEchoRequest");
    if (response->dataSetType != DCM_CMDDATANULL)
        return cond_.COND_PushCondition(SrvIllegalParameter, SRV_Message(SrvIllegalParameter),
                                        "dataSetType", "ECHO Response", kRoutine);

    response->conditionalFields = MSG_K_C_ECHORESP_CLASSUID;
    DcmObject* command = nullptr;
    if (msg_.MSG_BuildCommand(response, &command) != MsgNormal) {
        // A failed build can leave a partly made object behind.
        if (command != nullptr) dcm_.DCM_CloseObject(&command);
        return cond_.COND_PushCondition(SrvObjectBuildFailed, SRV_Message(SrvObjectBuildFailed),
                                        "ECHO Response", kRoutine);
    }
    c = send_.SRV_SendCommand(association, context, &command);
    // Closed before the send result is looked at, so both outcomes release it.
    dcm_.DCM_CloseObject(&command);
    if (c != SrvNormal)
        return cond_.COND_PushCondition(SrvResponseFailed, SRV_Message(SrvResponseFailed),
                                        kRoutine);
    return SrvNormal;
}
