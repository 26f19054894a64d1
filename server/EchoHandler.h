// C-ECHO: answered at once with success.
#pragma once

#include "ServiceHandler.h"

class DimseServer;
class SynchLog;
class Verify;

class EchoHandler : public ServiceHandler {
  public:
    // log may be null; silent leaves out the line per echo.
    EchoHandler(Verify& verify, SynchLog* log, bool silent)
        : verify_(verify), log_(log), silent_(silent) {}
    CONDITION serve(const ServiceCall& call) override;

  private:
    static CONDITION answer(MsgCEchoReq* request, MsgCEchoResp* response, void* user,
                            DulPresentationContext* context, DimseServer* server);
    Verify& verify_;
    SynchLog* log_;
    bool silent_;
};
