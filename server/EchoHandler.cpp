/*
 * Acknowledges a C-ECHO by passing a prepared response and a static callback to the verification
 * service; the handler itself travels as the user pointer, so that the callback can reach the log
 * and complete the response.
 */
#include "EchoHandler.h"

#include "dulstructures.h"
#include "srvcond.h"
#include "synchlog.h"
#include "verify.h"

CONDITION EchoHandler::serve(const ServiceCall& call) {
    MsgCEchoResp response{};
    response.type = MSG_K_C_ECHO_RESP;
    // 0x0101 is DICOM's mark for a message without a data set.
    response.dataSetType = 0x0101;
    return verify_.SRV_CEchoResponse(call.association, call.context, call.message, &response,
                                     answer, this);
}

CONDITION EchoHandler::answer(MsgCEchoReq* request, MsgCEchoResp* response, void* user,
                              DulPresentationContext*, DimseServer*) {
    const auto* self = static_cast<const EchoHandler*>(user);
    if (!self->silent_)
        logLine(self->log_, "(SimpleStorage::echoCallback) Echo Request Received/Acknowledged");
    response->dataSetType = 0x0101;
    response->messageIDRespondedTo = request->messageID;
    response->status = MSG_K_SUCCESS_STATUS;
    dulCopyField(response->classUID, request->classUID);
    return SrvNormal;
}
