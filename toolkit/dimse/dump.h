// Readable accounts of DIMSE message records in the shared log, one line per field.
#pragma once

#include <cstdint>
#include <string>

#include "cond.h"
#include "messages.h"

// Declares a dumper that accepts a message record either through DumpMessage, which takes the
// common MsgHeader, or through the method for the record's own type. The helpers for single fields
// take a MsgHeader as well, because several N-service responses carry the same field in different
// record types. The object holds references to the services it is given, so these must outlive it,
// and copying is disabled.
class ConditionClass;
class DCM;
class DCMdictionary;
class MSGhandler;
class SettingsList;
class SynchLog;
struct DcmObject;

class DumpMSG {
  public:
    // dump: the server's debug setting; most lines are written only when it is on.
    DumpMSG(SettingsList& settings, ConditionClass& cond, DCMdictionary& dictionary, DCM& dcm,
            MSGhandler& msg, bool dump);
    DumpMSG(const DumpMSG&) = delete;
    DumpMSG& operator=(const DumpMSG&) = delete;

    // Dumps a record of any type; C-CANCEL requests and referenced items give no lines.
    void DumpMessage(MsgHeader* message);

    void DumpCEchoRequest(MsgCEchoReq* m);
    void DumpCEchoResponse(MsgCEchoResp* m);
    void DumpCStoreRequest(MsgCStoreReq* m);
    void DumpCStoreResponse(MsgCStoreResp* m);
    void DumpCFindRequest(MsgCFindReq* m);
    void DumpCFindResponse(MsgCFindResp* m);
    void DumpCMoveRequest(MsgCMoveReq* m);
    void DumpCMoveResponse(MsgCMoveResp* m);
    void DumpCGetRequest(MsgCGetReq* m);
    void DumpCGetResponse(MsgCGetResp* m);
    void DumpNEventReportRequest(MsgNEventReportReq* m);
    void DumpNEventReportResponse(MsgNEventReportResp* m);
    void DumpNGetRequest(MsgNGetReq* m);
    void DumpNGetResponse(MsgNGetResp* m);
    void DumpNSetRequest(MsgNSetReq* m);
    void DumpNSetResponse(MsgNSetResp* m);
    void DumpNActionRequest(MsgNActionReq* m);
    void DumpNActionResponse(MsgNActionResp* m);
    void DumpNCreateRequest(MsgNCreateReq* m);
    void DumpNCreateResponse(MsgNCreateResp* m);
    void DumpNDeleteRequest(MsgNDeleteReq* m);
    void DumpNDeleteResponse(MsgNDeleteResp* m);

    // The type is needed beside the code because one code reads differently per service: in the
    // table of messages.cpp 0xB000 is a coercion warning for C-STORE but reports failed
    // sub-operations for C-MOVE.
    void dumpStatus(uint16_t status, MsgType type);
    // Lists the conditional fields of an N-service response.
    void dumpErrorStatusInformation(MsgHeader* m);
    void dumpEventID(MsgHeader* m);
    void dumpEventReply(MsgHeader* m);
    void dumpActionTypeID(MsgHeader* m);
    void dumpActionReply(MsgHeader* m);
    void dumpRequestedClassUID(MsgHeader* m);
    void dumpRequestedInstanceUID(MsgHeader* m);
    void dumpErrorComment(MsgHeader* m);
    void dumpErrorID(MsgHeader* m);
    void dumpAttributeIdentifierList(MsgHeader* m);

    void setDump(bool dump) { dump_ = dump; }

  private:
    // messages.cpp reads C-MOVE and C-GET responses through the same MsgCMoveResp layout, so one
    // routine can serve both, with the differing names and labels passed in.
    void dumpRetrieveResponse(MsgCMoveResp* m, const char* member, const char* heading,
                              const char* statusLabel, const char* classLabel, bool dataSetByType);
    void invalid(const char* routine, const char* what);
    void log(const std::string& line) const;
    void dataSet(DcmObject** object);

    SynchLog* log_;
    ConditionClass& cond_;
    DCMdictionary& dictionary_;
    DCM& dcm_;
    MSGhandler& msg_;
    bool dump_;
};
