// The verification responder: answers a C-ECHO request.
#pragma once

#include "cond.h"
#include "dimseserver.h"
#include "dulstructures.h"
#include "messages.h"
#include "srvcond.h"

class ConditionClass;
class DCM;
class MSGhandler;
class SENDclass;
class ServiceClass;
class SettingsList;
class SynchLog;

class Verify {
  public:
    // The server passes its ServiceClass like to every responder; answering an echo needs
    // nothing from it.
    Verify(SettingsList& settings, ConditionClass& cond, MSGhandler& msg, DCM& dcm, SENDclass& send,
           DimseServer* server, ServiceClass& service);
    Verify(const Verify&) = delete;
    Verify& operator=(const Verify&) = delete;

    // request: the C-ECHO request received by SRV_ReceiveCommand; it is released (and the
    // reference cleared) once the callback has run. response: type 1, prepared by the
    // caller. Calling MSG_Free on the reference afterwards is always safe.
    CONDITION SRV_CEchoResponse(DulAssociationKey** association, DulPresentationContext* context,
                                MsgHeader** request, MsgCEchoResp* response,
                                SrvEchoCallback callback, void* user);

  private:
    SynchLog* log_;
    ConditionClass& cond_;
    MSGhandler& msg_;
    DCM& dcm_;
    SENDclass& send_;
    DimseServer* server_;
};
