// The storage responder (a C-STORE data set received straight into a file, answered with
// its status) and the C-STORE requester used for the retrieve sub-operations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bytebuffer.h"
#include "cond.h"
#include "dimseserver.h"
#include "dulstructures.h"
#include "incomingcolumn.h"
#include "messages.h"
#include "srvcond.h"

class ConditionClass;
class DCM;
class DumpMSG;
class MSGhandler;
class SENDclass;
class ServiceClass;
class SettingsList;
class SynchLog;

// The received file could not be created (or was not stored completely): returned, not
// pushed, by SRV_CStoreResponse. The upper layer's facility, number 62, severity 2.
constexpr CONDITION SrvFileNotCreated = 0x3E0012;

class Storage {
  public:
    static constexpr const char* kCannotCreateComment =
        "Storage Service unable to create local file";
    static constexpr const char* kUnreadableComment = "Received data set could not be read";

    Storage(SettingsList& settings, ConditionClass& cond, MSGhandler& msg, DCM& dcm,
            SENDclass& send, ServiceClass& service, DimseServer* server, DumpMSG& dump);
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // Receives the data set of a C-STORE request into fileName and answers it.
    // request: the C-STORE request from SRV_ReceiveCommand; released here except when the
    // file cannot be created (MSG_Free on the reference afterwards is always safe).
    // Results:
    // SrvNormal: received; answered with the status (and error comment) the callback's
    //   final call set: the callback files the object before the answer leaves.
    // SrvFileNotCreated: nothing stored and no file left; the data set was read and the
    //   sender answered with a failure status: 0xA700 when the file could not be created
    //   (error comment "Storage Service unable to create local file") or not written
    //   completely (error comment naming the cause), 0xC000 when the data set could not
    //   be read as an object (error comment "Received data set could not be read").
    // Anything else (error severity): reception failed (abort, release, time-out of the
    //   association, a command PDV inside the data set); no response, no file left.
    // head: bytes written before the data set (the preamble and meta group of a Part-10
    //   file, see dcmFileMetaBytes); the data set follows exactly as it arrived. With a head
    //   the file is read back in either form (DCM_OpenStoredFile), without one as a bare
    //   Implicit VR Little Endian data set.
    // receiver: the server the callback is handed, and whose grid row (ownGridSink) shows
    //   the reception; the server the responder was built with when null.
    CONDITION SRV_CStoreResponse(DulAssociationKey** association, DulPresentationContext* context,
                                 MsgHeader** request, MsgCStoreResp* response, const char* fileName,
                                 SrvStoreCallback callback, const char* userText,
                                 const unsigned char* head = nullptr, size_t headLength = 0,
                                 DimseServer* receiver = nullptr);

    // Answers a C-STORE request whose data set is not wanted: reads the data set away and
    // sends the response with the status and error comment given. The request is released.
    // SrvNormal when the response left; an error condition when reception failed.
    CONDITION SRV_CStoreRefuse(DulAssociationKey** association, DulPresentationContext* context,
                               MsgHeader** request, MsgCStoreResp* response, uint16_t status,
                               const char* errorComment);

    // Sends a C-STORE request (request->dataSet, or the file request->fileName) on the
    // accepted context of its class and waits for the response; a copy of the response
    // goes to *responseCopy when given.
    CONDITION SRV_CStoreRequest(DulAssociationKey** association, DulAssociationParams* params,
                                MsgCStoreReq* request, MsgCStoreResp* responseCopy,
                                SrvStoreRequestCallback callback, const char* userText);
    // A C-CANCEL-RQ that came while SRV_CStoreRequest waited for its response (a C-GET's
    // sub-operations run on the association the requester cancels on): true once after it
    // came, then false until the next one.
    bool takeCancel() {
        const bool seen = cancelSeen_;
        cancelSeen_ = false;
        return seen;
    }

    // First accepted context of the class (with the detached-interpretation fallback).
    // With transferSyntax, only a context accepted with that transfer syntax.
    static DulPresentationContext* findPresentationCtx(DulAssociationParams* params,
                                                       const char* classUID,
                                                       const char* transferSyntax = nullptr);
    // Expected size of an incoming data set of the class, for progress reports.
    static unsigned long expectedSize(const char* classUID);

    // Why the last SRV_CStoreResponse stored nothing ("" when it did), for the log.
    const std::string& failureReason() const { return failureReason_; }

    // A received file of at most this size is gathered in memory and written with one call.
    static constexpr size_t kWholeFileBytes = 4u << 20;
    // The bytes of the file the last SRV_CStoreResponse wrote (head and data set), when it
    // was small enough to be gathered whole; nullptr otherwise. The caller may take the
    // bytes (swap them out); the next request starts from an empty buffer either way.
    ByteBuffer* receivedFile() { return receivedWhole_ ? &received_ : nullptr; }

  private:
    bool cancelSeen_ = false;
    void setCell(DimseServer* server, IncomingColumn column, const char* text);
    // The response to a C-STORE request: IDs and UIDs from the request, status 0x0000.
    void prepareResponse(const MsgCStoreReq* request, MsgCStoreResp* response);
    // Builds and sends the response as it stands.
    CONDITION sendResponse(DulAssociationKey** association, DulPresentationContext* context,
                           MsgCStoreResp* response);

    SettingsList& settings_;
    SynchLog* log_;
    ConditionClass& cond_;
    MSGhandler& msg_;
    DCM& dcm_;
    SENDclass& send_;
    ServiceClass& service_;
    DimseServer* server_;
    DumpMSG& dump_;
    std::string failureReason_;
    // The file being received: all of it while it fits kWholeFileBytes, afterwards the part
    // not yet written. Its memory is kept from one object to the next.
    ByteBuffer received_;
    bool receivedWhole_ = false;
};
