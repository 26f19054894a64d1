// Sends one stored image to a peer as a C-STORE request: the sub-operation of a C-MOVE.
#pragma once

#include <cstdint>

#include "cond.h"
#include "dimseserver.h"
#include "dulstructures.h"
#include "messages.h"
#include "movestorecond.h"

class ConditionClass;
class DCM;
class SettingsList;
class SRV1;
class Storage;
class SynchLog;

class IAP {
  public:
    // The status reported when the destination sent no C-STORE response.
    static constexpr uint16_t kNoResponse = 0xFFFF;

    IAP(SettingsList& settings, ConditionClass& cond, Storage& storage, DCM& dcm, SRV1& srv1);
    IAP(const IAP&) = delete;
    IAP& operator=(const IAP&) = delete;

    // Opens fileName and sends it over the association (on the accepted context of its
    // SOP class) and waits, at most the association's time-out, for the response.
    // moveOriginatorAETitle may be null (then no move originator fields are sent).
    // destinationStatus, when given, receives the status of the destination's response
    // (kNoResponse when none came).
    // Results: IapNormal, also for an empty or missing file name (nothing is sent);
    // IapObjectAccessFailed when the file cannot be opened as an object or lacks its SOP
    // Class or Instance UID; IapSendFailed when the request could not be sent or answered.
    CONDITION IAP_SendImage(DulAssociationKey** association, DulAssociationParams* params,
                            const char* fileName, const char* moveOriginatorAETitle,
                            uint16_t moveOriginatorMessageID, SrvStoreRequestCallback callback,
                            const char* userText, uint16_t* destinationStatus = nullptr);

  private:
    ConditionClass& cond_;
    Storage& storage_;
    DCM& dcm_;
    SRV1& srv1_;
    MsgCStoreReq request_{};  // refilled for every image
};
