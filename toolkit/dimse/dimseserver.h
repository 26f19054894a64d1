// The storage server as the DIMSE responders see it, and the callbacks through which they
// hand it the application's part of the work. The responders never look inside the server:
// they give it back to the callbacks unchanged.
#pragma once

#include "cond.h"
#include "dulstructures.h"
#include "messages.h"

class DCM;
class DumpMSG;
struct DcmObject;

// Implemented by the storage server (SimpleStorage). The grid of the study being received
// is reached separately, through the settings list (SettingsList::incomingStudySink).
class DimseServer {
  public:
    virtual ~DimseServer() = default;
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
