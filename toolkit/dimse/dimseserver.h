// The storage server as the DIMSE responders see it, and the callbacks through which they
// hand it the application's part of the work. The responders never look inside the server:
// they give it back to the callbacks unchanged.
#pragma once

#include "cond.h"
#include "dulstructures.h"
#include "messages.h"

class ConditionClass;
class DCM;
class DUL;
class DumpMSG;
class IAP;
struct DcmObject;

// Implemented by the storage server (SimpleStorage). The grid of the study being received
// is the sink the server names (for a server serving one of several associations at
// once, its row of the grid).
class IncomingStudySink;
class DimseServer {
  public:
    virtual ~DimseServer() = default;
    // The grid row the server shows its association in (null: none); the responders write
    // its cells only through this.
    virtual IncomingStudySink* ownGridSink() const { return nullptr; }
};

// C-ECHO: fills the response (messageIDRespondedTo, dataSetType 0x0101, status, classUID).
using SrvEchoCallback = CONDITION (*)(MsgCEchoReq* request, MsgCEchoResp* response, void* user,
                                      DulPresentationContext* context, DimseServer* server);

// C-STORE reception. While the data set arrives: response and object null (progress, each
// time the bytes received pass another tenth of the expected size). Once at the end: the
// response and the received file opened as an object (*object); the callback may set the
// response's status.
using SrvStoreCallback = CONDITION (*)(MsgCStoreReq* request, MsgCStoreResp* response,
                                       unsigned long bytesReceived, unsigned long expectedSize,
                                       DcmObject** object, const char* userText,
                                       DulPresentationContext* context, DCM* dcm,
                                       DimseServer* server);

// C-STORE sending: once before the data set goes (no response, bytes 0) and once after the
// peer's response arrived (bytes and total both the size).
using SrvStoreRequestCallback = CONDITION (*)(MsgCStoreReq* request, MsgCStoreResp* response,
                                              unsigned long bytesSent, unsigned long totalSize,
                                              const char* userText, DimseServer* server,
                                              DumpMSG* dump);

// C-FIND, once per response cycle. cycle counts 1, 2, 3 ... (0 for the cycle that reports a
// cancel, whose response arrives with status 0xFE00). Each cycle sets the response's status:
// pending (0xFF00, 0xFF01) with the match in response->identifier and a dataSetType other
// than 0x0101, or success or a failure status with dataSetType 0x0101 to end the exchange.
// A result other than normal ends the exchange with a failure status.
using SrvFindCallback = CONDITION (*)(MsgCFindReq* request, MsgCFindResp* response, int cycle,
                                      const char* sopClass, const char* queryLevel,
                                      DulAssociationParams* params, DimseServer* server, DCM* dcm,
                                      ConditionClass* cond);

// C-MOVE, once per response cycle (cycle numbers as for C-FIND). Each cycle performs
// sub-operations and sets the status and the sub-operation counts with their bits
// (0x10 to 0x80); the last one may put a data set into response->dataSet (created empty
// by the responder) with a dataSetType other than 0x0101. user is the value given to the
// responder.
using SrvMoveCallback = CONDITION (*)(MsgCMoveReq* request, MsgCMoveResp* response, int cycle,
                                      const char* sopClass, const char* queryLevel, void* user,
                                      DimseServer* server, ConditionClass* cond, DCM* dcm, DUL* dul,
                                      IAP* iap);
