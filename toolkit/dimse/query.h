// What the query and retrieve responders share: the identifier that follows the request
// with its query level, the cancel poll between response cycles, and the sending of one
// response with its data set.
#pragma once

#include <cstdint>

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
struct DcmObject;

// Query/Retrieve Level (0008,0052) buffer: 47 characters and the terminator.
constexpr int SRV_LEN_QUERYLEVEL = 48;

// Status of a response that refuses a query or retrieve before its first cycle.
constexpr uint16_t SRV_K_IDENTIFIER_MISMATCH = 0xA900;

class QueryResponder {
  public:
    QueryResponder(const QueryResponder&) = delete;
    QueryResponder& operator=(const QueryResponder&) = delete;

    // True for "PATIENT", "STUDY", "SERIES" and "IMAGE" (exact, upper case).
    static bool isQueryLevel(const char* level);

  protected:
    QueryResponder(SettingsList& settings, ConditionClass& cond, DCM& dcm, MSGhandler& msg,
                   SENDclass& send, ServiceClass& service, DimseServer* server);

    // Receives the identifier into *identifier and reads its level into level (one
    // trailing space dropped). On failure the conditions are pushed (the last one "SRV
    // Response failed in <routine>") and *refusal holds the status the peer should be
    // answered with: 0xA900 for a missing or illegal level, 0xC000 for an identifier
    // that could not be read on an association that still carries data, 0 when nothing
    // can be answered any more.
    CONDITION receiveIdentifier(DulAssociationKey** association, DulAssociationParams* params,
                                const char* directory, DcmObject** identifier, char* level,
                                const char* routine, uint16_t* refusal);
    // Looks once, without waiting, for a C-CANCEL on the context. True when one came, or
    // when another command came (it stays queued and is served after this operation).
    bool cancelArrived(DulAssociationKey** association, DulPresentationContext* context);
    // Builds and sends the response command, then the data set when one is given.
    CONDITION sendResponse(DulAssociationKey** association, DulPresentationContext* context,
                           MsgHeader* response, DcmObject** dataSet, const char* routine);
    // The status's class in the status table for the response type; false (nothing
    // pushed) when the table does not know it.
    bool statusClass(uint16_t status, MsgType type, MsgStatusClass* statusClass);
    // Failure status for a callback that gave up: its own when it set a failure or
    // refusal, 0xC000 (unable to process) otherwise.
    uint16_t failureStatus(uint16_t status, MsgType type);

    SynchLog* log_;
    ConditionClass& cond_;
    DCM& dcm_;
    MSGhandler& msg_;
    SENDclass& send_;
    ServiceClass& service_;
    DimseServer* server_;
};
