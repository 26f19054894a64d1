/*
 * Sends one stored file as a C-STORE request and reports the status the destination answered with.
 * The file is opened only to read its two UIDs and closed again; the storage requester then gets
 * the file name and sends the contents itself. The request record is a member that is refilled for
 * each image, so one IAP object must not send two images at the same time.
 */
#include "movestore.h"

#include <cstring>

#include "condition.h"
#include "dcm.h"
#include "negotiation.h"
#include "storage.h"

namespace {

constexpr uint32_t TAG_SOPCLASSUID = 0x00080016;
constexpr uint32_t TAG_SOPINSTANCEUID = 0x00080018;

}  // namespace

// The settings are not read. The other objects are held by reference and must outlive this one.
IAP::IAP(SettingsList& /*settings*/, ConditionClass& cond, Storage& storage, DCM& dcm, SRV1& srv1)
    : cond_(cond), storage_(storage), dcm_(dcm), srv1_(srv1) {}

CONDITION IAP::IAP_SendImage(DulAssociationKey** association, DulAssociationParams* params,
                             const char* fileName, const char* moveOriginatorAETitle,
                             uint16_t moveOriginatorMessageID, SrvStoreRequestCallback callback,
                             const char* userText, uint16_t* destinationStatus) {
    static const char* kRoutine = "IAP_SendImage";
    // Set before the first return, so the caller reads kNoResponse on each path that gets no
    // answer.
    if (destinationStatus != nullptr) *destinationStatus = kNoResponse;
    if (fileName == nullptr || fileName[0] == '\0') return IapNormal;

    // A stored object is a bare data set or a DICOM file; only its data set is sent.
    DcmObject* object = nullptr;
    if (dcm_.DCM_OpenStoredFile(fileName, DcmOptions::ImplicitLittleEndian, &object) != DCM_NORMAL)
        return cond_.COND_PushCondition(IapObjectAccessFailed, IAP_Message(IapObjectAccessFailed),
                                        kRoutine);

    // Removes what the previous image left, and supplies the zero bytes that end the UIDs read
    // below.
    std::memset(static_cast<void*>(&request_), 0, sizeof request_);
    DcmElement uids[2]{};
    uids[0].tag = TAG_SOPCLASSUID;
    uids[0].vr = DCM_UI;
    // One byte less than the field, so that a UID of full length still ends with a zero.
    uids[0].length = sizeof request_.classUID - 1;
    uids[0].value = request_.classUID;
    uids[1].tag = TAG_SOPINSTANCEUID;
    uids[1].vr = DCM_UI;
    uids[1].length = sizeof request_.instanceUID - 1;
    uids[1].value = request_.instanceUID;
    // Both UIDs are passed as required elements, with no optional ones, so an object lacking
    // either is not sent.
    if (dcm_.DCM_ParseObject(&object, uids, 2, nullptr, 0, nullptr) != DCM_NORMAL) {
        dcm_.DCM_CloseObject(&object);
        return cond_.COND_PushCondition(IapObjectAccessFailed, IAP_Message(IapObjectAccessFailed),
                                        kRoutine);
    }

    request_.type = MSG_K_C_STORE_REQ;
    request_.messageID = srv1_.SRV_MessageIDOut();
    request_.dataSetType = DCM_CMDDATAOTHER;
    request_.priority = DCM_PRIORITYMEDIUM;
    // The file is sent by the requester: as the stored bytes where it can, without its
    // meta group in any case.
    dcm_.DCM_CloseObject(&object);
    request_.dataSet = nullptr;
    request_.fileName = fileName;
    request_.conditionalFields = 0;
    if (moveOriginatorAETitle != nullptr) {
        dulCopyField(request_.moveOriginatorAETitle, moveOriginatorAETitle);
        request_.moveOriginatorMessageID = moveOriginatorMessageID;
        request_.conditionalFields |= MSG_K_C_STORE_MOVEMESSAGEID | MSG_K_C_STORE_MOVEAETITLE;
    }

    MsgCStoreResp response{};
    response.status = kNoResponse;
    CONDITION c =
        storage_.SRV_CStoreRequest(association, params, &request_, &response, callback, userText);
    // The name belongs to the caller and may be gone after the return, so the member must not keep
    // pointing to it.
    request_.fileName = nullptr;
    if (c != SrvNormal)
        return cond_.COND_PushCondition(IapSendFailed, IAP_Message(IapSendFailed), kRoutine);
    // IapNormal means only that a response came. A destination that refused the image shows in
    // this status.
    if (destinationStatus != nullptr) *destinationStatus = response.status;
    return IapNormal;
}
