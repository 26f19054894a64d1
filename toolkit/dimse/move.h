// The C-MOVE and C-GET responder: receives the identifier, checks its query level, and sends one
// response per cycle of the move callback (which performs the sub-operations), watching
// for a C-CANCEL between cycles.
#pragma once

#include "query.h"

class DUL;
class IAP;

class MoveClass : public QueryResponder {
  public:
    MoveClass(SettingsList& settings, ConditionClass& cond, MSGhandler& msg, DCM& dcm,
              SENDclass& send, DimseServer* server, DUL& dul, ServiceClass& service, IAP& iap);

    // request: the C-MOVE request from SRV_ReceiveCommand; released here in every case,
    // with its identifier (the reference is cleared). response: type 7, prepared by the
    // caller; its data set is created here and closed before the return. user goes to the
    // callback unchanged. Results as for C-FIND (SrvSuspiciousResponse here for a pending
    // status that carries a data set).
    CONDITION SRV_CMoveResponse(DulAssociationKey** association, DulPresentationContext* context,
                                MsgHeader** request, MsgCMoveResp* response,
                                SrvMoveCallback callback, void* user, const char* directory);
    // The C-GET responder, the same cycles for a C-GET request (type 4) and its response
    // (type 5): the callback receives the request in the C-MOVE layout with an empty move
    // destination, and performs the sub-operations on the association itself.
    CONDITION SRV_CGetResponse(DulAssociationKey** association, DulPresentationContext* context,
                               MsgHeader** request, MsgCGetResp* response, SrvMoveCallback callback,
                               void* user, const char* directory);

  private:
    // Receives the identifier and runs the response cycles; the request stays the caller's.
    CONDITION retrieveCycles(DulAssociationKey** association, DulPresentationContext* context,
                             MsgCMoveReq* move, MsgType responseType, MsgCMoveResp* response,
                             SrvMoveCallback callback, void* user, const char* directory,
                             const char* routine);
    DUL& dul_;
    IAP& iap_;
};
