// The C-FIND responder: receives the identifier, checks its query level, and sends one
// response per cycle of the find callback, watching for a C-CANCEL between cycles.
#pragma once

#include "query.h"

class FINDclass : public QueryResponder {
  public:
    FINDclass(SettingsList& settings, ConditionClass& cond, DCM& dcm, MSGhandler& msg,
              SENDclass& send, ServiceClass& service, DimseServer* server);

    // request: the C-FIND request from SRV_ReceiveCommand; released here in every case (the
    // reference is cleared). response: type 3, prepared by the caller; its identifier is
    // closed before the return. directory: where a large identifier is spilled.
    // Results: SrvNormal; SrvOperationCancelled (the peer cancelled, answered 0xFE00);
    // SrvSuspiciousResponse (warning: a pending status without data set or a final one
    // with a data set was sent); SrvCallbackAborted (the callback gave up; answered with a
    // failure status); errors when the request could not be answered as a whole. Requests
    // refused before the first cycle (no or an illegal query level, an unreadable
    // identifier) are still answered with a failure status whenever the association can
    // carry it.
    CONDITION SRV_CFindResponse(DulAssociationKey** association, DulPresentationContext* context,
                                MsgHeader** request, MsgCFindResp* response,
                                SrvFindCallback callback, DulAssociationParams* params,
                                const char* directory);
};
