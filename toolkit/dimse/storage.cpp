#include "storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "condition.h"
#include "dcm.h"
#include "dcmobjecthandle.h"
#include "dcmtransfer.h"
#include "decodedcopy.h"
#include "dulprotocol.h"
#include "incoming.h"
#include "messagetransfer.h"
#include "platform.h"
#include "send.h"
#include "settings.h"
#include "synchlog.h"
#include "timestamp.h"
#include "uniquefd.h"

namespace {

struct ExpectedSize {
    const char* classUID;
    unsigned long bytes;
};
const ExpectedSize kExpectedSizes[] = {
    {"1.2.840.10008.5.1.4.1.1.1", 8388608},    {"1.2.840.10008.5.1.4.1.1.2", 524288},
    {"1.2.840.10008.5.1.4.1.1.4", 131072},     {"1.2.840.10008.5.1.4.1.1.20", 8192},
    {"1.2.840.10008.5.1.4.1.1.6", 262144},     {"1.2.840.10008.5.1.4.1.1.6.1", 262144},
    {"1.2.840.10008.5.1.4.1.1.3", 1966080},    {"1.2.840.10008.5.1.4.1.1.3.1", 1966080},
    {"1.2.840.10008.5.1.4.1.1.12.1", 2097152}, {"1.2.840.10008.5.1.4.1.1.12.2", 2097152},
};
constexpr unsigned long kDefaultExpectedSize = 262144;

// Data-set PDVs are awaited at most the association's time-out (DUL_ReadPDVs' -1), so
// that a sender that stops in the middle of a data set cannot hold the receiver for ever.
constexpr int kReadMode = 1;
constexpr int kReadTimeout = -1;

// The received data set is written to its file in blocks of about this size.
constexpr size_t kWriteBlock = 256 * 1024;
// Room offered for each fragment to land in place: more than the largest PDU this side
// accepts (16384 bytes unless a setting raises it; a larger one is copied as before).
constexpr size_t kFragmentRoom = 64 * 1024;

// The data set of a DICOM file starts after the preamble, "DICM", the meta group's length
// element and the meta group.
constexpr int64_t kMetaGroupStart = 128 + 4 + 12;

}  // namespace

Storage::Storage(SettingsList& settings, ConditionClass& cond, MSGhandler& msg, DCM& dcm,
                 SENDclass& send, ServiceClass& service, DimseServer* server, DumpMSG& dump)
    : settings_(settings),
      log_(cond.synchLog()),
      cond_(cond),
      msg_(msg),
      dcm_(dcm),
      send_(send),
      service_(service),
      server_(server),
      dump_(dump) {}

unsigned long Storage::expectedSize(const char* classUID) {
    for (const ExpectedSize& e : kExpectedSizes)
        if (classUID != nullptr && std::strcmp(e.classUID, classUID) == 0) return e.bytes;
    return kDefaultExpectedSize;
}

void Storage::setCell(DimseServer* server, IncomingColumn column, const char* text) {
    // The grid is the server's: it passes it as its sink.
    IncomingStudySink* sink = server != nullptr ? server->ownGridSink() : nullptr;
    if (sink != nullptr) sink->setCell(column, text);
}

DulPresentationContext* Storage::findPresentationCtx(DulAssociationParams* params,
                                                     const char* classUID,
                                                     const char* transferSyntax) {
    if (params == nullptr || classUID == nullptr) return nullptr;
    auto find = [&](const char* uid) {
        DulPresentationContext* found = nullptr;
        LIST_ForEach<DulPresentationContext>(
            params->acceptedPresentationContexts, [&](DulPresentationContext* ctx) {
                if (found == nullptr && ctx->result == DUL_PRESENTATION_ACCEPT &&
                    std::strcmp(ctx->abstractSyntax, uid) == 0 &&
                    (transferSyntax == nullptr ||
                     std::strcmp(ctx->acceptedTransferSyntax, transferSyntax) == 0))
                    found = ctx;
            });
        return found;
    };
    DulPresentationContext* ctx = find(classUID);
    if (ctx == nullptr && std::strcmp(classUID, "1.2.840.10008.3.1.2.6.1") == 0)
        ctx = find("1.2.840.10008.3.1.2.5.4");
    return ctx;
}

void Storage::prepareResponse(const MsgCStoreReq* request, MsgCStoreResp* response) {
    std::memset(static_cast<void*>(response), 0, sizeof *response);
    response->type = MSG_K_C_STORE_RESP;
    response->messageIDRespondedTo = request->messageID;
    dulCopyField(response->classUID, request->classUID);
    dulCopyField(response->instanceUID, request->instanceUID);
    response->conditionalFields = MSG_K_C_STORERESP_CLASSUID | MSG_K_C_STORERESP_INSTANCEUID;
    response->dataSetType = DCM_CMDDATANULL;
    response->status = MSG_K_SUCCESS_STATUS;
}

CONDITION Storage::sendResponse(DulAssociationKey** association, DulPresentationContext* context,
                                MsgCStoreResp* response) {
    static const char* kRoutine = "SRV_CStoreResponse";
    DcmObjectHandle command(dcm_);
    if (msg_.MSG_BuildCommand(response, command.out()) != MsgNormal)
        return cond_.COND_PushCondition(SrvObjectBuildFailed, SRV_Message(SrvObjectBuildFailed),
                                        "STORE Request", kRoutine);
    CONDITION c = send_.SRV_SendCommand(association, context, command.out());
    command.reset();
    if (c != SrvNormal)
        return cond_.COND_PushCondition(SrvResponseFailed, SRV_Message(SrvResponseFailed),
                                        kRoutine);
    return SrvNormal;
}

CONDITION Storage::SRV_CStoreRefuse(DulAssociationKey** association,
                                    DulPresentationContext* context, MsgHeader** request,
                                    MsgCStoreResp* response, uint16_t status,
                                    const char* errorComment) {
    if (request == nullptr || *request == nullptr || (*request)->type != MSG_K_C_STORE_REQ ||
        response == nullptr)
        return cond_.COND_PushCondition(SrvIllegalParameter, SRV_Message(SrvIllegalParameter),
                                        "type", "STORE Request", "SRV_CStoreRefuse");
    prepareResponse(msgAs<MsgCStoreReq>(*request), response);
    msg_.MSG_Free(request);
    response->status = status;
    response->conditionalFields |= MSG_K_C_STORERESP_ERRORCOMMENT;
    dulCopyField(response->errorComment, errorComment);
    CONDITION c = service_.SRV_DiscardDataSet(association);
    if (c != SrvNormal) return c;
    return sendResponse(association, context, response);
}

CONDITION Storage::SRV_CStoreResponse(DulAssociationKey** association,
                                      DulPresentationContext* context, MsgHeader** request,
                                      MsgCStoreResp* response, const char* fileName,
                                      SrvStoreCallback callback, const char* userText,
                                      const unsigned char* head, size_t headLength,
                                      DimseServer* receiver) {
    static const char* kRoutine = "SRV_CStoreResponse";
    DimseServer* const server = receiver != nullptr ? receiver : server_;
    if (request == nullptr || *request == nullptr || (*request)->type != MSG_K_C_STORE_REQ ||
        response == nullptr)
        return cond_.COND_PushCondition(SrvIllegalParameter, SRV_Message(SrvIllegalParameter),
                                        "type", "STORE Request", kRoutine);
    auto* store = msgAs<MsgCStoreReq>(*request);

    prepareResponse(store, response);
    uint16_t status = MSG_K_SUCCESS_STATUS;
    failureReason_.clear();
    receivedWhole_ = false;

    auto sendResponse = [&]() { return this->sendResponse(association, context, response); };

    // A file of that name left from an earlier attempt, or a link, is replaced (the entry,
    // never what a link points to).
    UniqueFd fd;
    int createError = ENOENT;
    if (fileName != nullptr && fileName[0] != '\0')
        createError = platform::createFile(fileName, true, fd.out());
    if (!fd.valid()) {
        failureReason_ = std::string("cannot create ") +
                         (fileName != nullptr && fileName[0] != '\0' ? fileName : "(no name)") +
                         ": " + platform::errorText(createError);
        if (fileName != nullptr && fileName[0] != '\0')
            cond_.COND_PushCondition(SrvFileCreateFailed, SRV_Message(SrvFileCreateFailed),
                                     fileName, kRoutine);
        response->conditionalFields |= MSG_K_C_STORERESP_ERRORCOMMENT;
        dulCopyField(response->errorComment, kCannotCreateComment);
        if (createError == EEXIST) logLine(log_, "This file already exists.  ");
        // The peer still waits for an answer: read the data set away and refuse it.
        if (service_.SRV_DiscardDataSet(association) == SrvNormal) {
            response->status = MSG_K_OUT_OF_RESOURCES;
            sendResponse();
        }
        return SrvFileNotCreated;
    }

    setCell(server, IncomingColumn::NumberOfImages, "0");
    setCell(server, IncomingColumn::StartTime, defaultTimeStamp().c_str());
    for (IncomingColumn column :
         {IncomingColumn::EndTime, IncomingColumn::PatientName, IncomingColumn::MedicalRecordNumber,
          IncomingColumn::AccessionNumber, IncomingColumn::Birthdate, IncomingColumn::Sex,
          IncomingColumn::ReferringPhysician})
        setCell(server, column, " ");

    const unsigned long expected = expectedSize(store->classUID);
    const unsigned long step = expected / 10;
    unsigned long threshold = step;
    unsigned long received = 0;
    bool writeFailed = false;
    int writeError = 0;
    // A data set that comes on another context than its command is not this command's.
    int foreignContext = -1;
    auto failWrite = [&]() {
        writeFailed = true;
        writeError = errno != 0 ? errno : EIO;
        status = MSG_K_OUT_OF_RESOURCES;
    };
    // The file is gathered in memory while it fits kWholeFileBytes and then written with one
    // call into space reserved for it: one allocation and large pages in the file system.
    // A larger one is written in blocks of kWriteBlock as it arrives.
    received_.clear();
    bool streaming = false;
    auto append = [&](const void* bytes, size_t length) {
        const size_t at = received_.size();
        received_.resize(at + length);
        if (length > 0) std::memcpy(received_.data() + at, bytes, length);
    };
    auto flush = [&]() {
        if (!writeFailed && !received_.empty() &&
            !platform::writeAll(fd.get(), received_.data(), received_.size()))
            failWrite();
        received_.clear();
    };
    if (head != nullptr && headLength > 0) append(head, headLength);
    // Every failure from here on leaves no file behind: nothing incomplete is ever stored.
    auto abandon = [&](CONDITION c) {
        if (failureReason_.empty()) failureReason_ = "the data set did not arrive whole";
        fd.reset();
        platform::removeFile(fileName);
        msg_.MSG_Free(request);
        return c;
    };

    DulPdv pdv{};
    do {
        // A fragment that fills its PDU alone is received straight behind the bytes so far.
        const size_t before = received_.size();
        const bool offered =
            !writeFailed && foreignContext < 0 && !DUL::DUL_PDVWaiting(association);
        if (offered) {
            received_.resize(before + kFragmentRoom);
            DUL::DUL_ReceiveFragmentInto(association, received_.data() + before, kFragmentRoom);
        }
        CONDITION c = service_.SRVPRV_ReadNextPDV(association, kReadMode, kReadTimeout, &pdv);
        size_t landed = 0;  // bytes of this fragment already in place
        if (offered) {
            DUL::DUL_ReceiveFragmentInto(association, nullptr, 0);
            if (c == SrvNormal && pdv.data == received_.data() + before)
                landed = pdv.fragmentLength;
            received_.resize(before + landed);
        }
        if (c != SrvNormal)
            return abandon(cond_.COND_PushCondition(SrvResponseFailed,
                                                    SRV_Message(SrvResponseFailed), kRoutine));
        if (pdv.pdvType != DUL_DATASETPDV)
            return abandon(cond_.COND_PushCondition(SrvUnexpectedPDVType,
                                                    SRV_Message(SrvUnexpectedPDVType),
                                                    static_cast<int>(pdv.pdvType), kRoutine));
        if (pdv.presentationContextID != context->presentationContextID && foreignContext < 0)
            foreignContext = pdv.presentationContextID;
        if (foreignContext >= 0) {  // read to its end, kept nowhere
            received_.resize(before);
            continue;
        }
        if (!writeFailed) {
            if (landed == 0) append(pdv.data, pdv.fragmentLength);
            if (!streaming && received_.size() > kWholeFileBytes) streaming = true;
            if (streaming && received_.size() >= kWriteBlock) flush();
        }
        received += pdv.fragmentLength;
        if (received > threshold) {
            threshold += step;
            if (callback != nullptr && callback(store, nullptr, received, expected, nullptr,
                                                userText, context, &dcm_, server) != SrvNormal)
                return abandon(cond_.COND_PushCondition(SrvResponseFailed,
                                                        SRV_Message(SrvResponseFailed), kRoutine));
        }
    } while (!pdv.lastFragment);

    if (!streaming && !writeFailed && !received_.empty()) {
        // Reserving the space of a large file first spares the file system its per-block
        // bookkeeping on the write; below a write block the reservation costs more than it
        // saves. Where it cannot reserve, the write alone says whether the file fits.
        if (received_.size() >= kWriteBlock)
            ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(received_.size()));
        receivedWhole_ = platform::writeAll(fd.get(), received_.data(), received_.size());
        if (!receivedWhole_) failWrite();
    } else {
        flush();
    }
    setCell(server, IncomingColumn::NumberOfImages, "1");
    // A file gathered whole is read back from its bytes in memory, through a second
    // descriptor for the values that stay on disk: no second open of the file.
    UniqueFd readBack;
    if (receivedWhole_ && head == nullptr) readBack.reset(::dup(fd.get()));
    if (fd.close() != 0 && !writeFailed) failWrite();  // a delayed write error shows up here
    response->status = status;

    if (foreignContext >= 0) {
        failureReason_ = "the data set came on presentation context " +
                         std::to_string(foreignContext) + ", the command on " +
                         std::to_string(context->presentationContextID);
        response->status = MSG_K_DATASET_DOES_NOT_MATCH;
        response->conditionalFields |= MSG_K_C_STORERESP_ERRORCOMMENT;
        dulCopyField(response->errorComment, "Data set on another presentation context");
        platform::removeFile(fileName);
        msg_.MSG_Free(request);
        sendResponse();
        return SrvFileNotCreated;
    }
    if (writeFailed) {
        // Refuse the incomplete data set and remove what was written of it.
        failureReason_ =
            std::string("cannot write ") + fileName + ": " + platform::errorText(writeError);
        response->conditionalFields |= MSG_K_C_STORERESP_ERRORCOMMENT;
        dulCopyField(response->errorComment,
                     ("Unable to write local file: " + platform::errorText(writeError)).c_str());
        platform::removeFile(fileName);
        msg_.MSG_Free(request);
        sendResponse();
        return SrvFileNotCreated;
    }

    DcmObjectHandle object(dcm_);
    const uint32_t readOptions =
        DcmOptions::ImplicitLittleEndian | DcmOptions::NormaliseText | DcmOptions::AcceptOddLengths;
    const CONDITION opened =
        head != nullptr ? dcm_.DCM_OpenStoredFile(fileName, readOptions, object.out())
        : readBack.valid()
            ? dcm_.DCM_OpenFileInMemory(fileName, readBack.release(), received_.data(),
                                        received_.size(), readOptions, object.out())
            : dcm_.DCM_OpenFile(fileName, readOptions, object.out());
    if (opened != DCM_NORMAL) {
        // The sender still waits for an answer: refuse the unreadable data set.
        failureReason_ = "the data set cannot be read as a DICOM object";
        platform::removeFile(fileName);
        msg_.MSG_Free(request);
        response->status = MSG_K_CANNOT_UNDERSTAND;
        response->conditionalFields |= MSG_K_C_STORERESP_ERRORCOMMENT;
        dulCopyField(response->errorComment, kUnreadableComment);
        sendResponse();
        return SrvFileNotCreated;
    }
    // The callback may file the object (move it away from fileName) before the answer.
    CONDITION c = callback == nullptr ? SrvNormal
                                      : callback(store, response, received, expected, object.out(),
                                                 userText, context, &dcm_, server);
    object.reset();
    if (c != SrvNormal) {
        failureReason_ = "refused by the storage callback";
        return abandon(
            cond_.COND_PushCondition(SrvResponseFailed, SRV_Message(SrvResponseFailed), kRoutine));
    }

    msg_.MSG_Free(request);
    return sendResponse();
}

CONDITION Storage::SRV_CStoreRequest(DulAssociationKey** association, DulAssociationParams* params,
                                     MsgCStoreReq* request, MsgCStoreResp* responseCopy,
                                     SrvStoreRequestCallback callback, const char* userText) {
    static const char* kRoutine = "SRV_CStoreRequest";
    if (callback == nullptr)
        return cond_.COND_PushCondition(SrvNoCallback, SRV_Message(SrvNoCallback), kRoutine);
    if (request == nullptr || request->type != MSG_K_C_STORE_REQ)
        return cond_.COND_PushCondition(SrvIllegalParameter, SRV_Message(SrvIllegalParameter),
                                        "type", "STORE Request", kRoutine);
    if (request->dataSetType == DCM_CMDDATANULL)
        return cond_.COND_PushCondition(SrvIllegalParameter, SRV_Message(SrvIllegalParameter),
                                        "dataSetType", "STORE Request", kRoutine);

    DulPresentationContext* ctx =
        findPresentationCtx(params, request->classUID, DCM_IMPLICIT_LITTLE_ENDIAN);
    if (ctx == nullptr) ctx = findPresentationCtx(params, request->classUID);
    if (ctx == nullptr)
        return cond_.COND_PushCondition(SrvNoServiceInAssociation,
                                        SRV_Message(SrvNoServiceInAssociation), request->classUID);

    DcmObjectHandle command(dcm_);
    if (msg_.MSG_BuildCommand(request, command.out()) != MsgNormal)
        return cond_.COND_PushCondition(SrvObjectBuildFailed, SRV_Message(SrvObjectBuildFailed),
                                        "STORE Request", kRoutine);

    auto requestFailed = [&]() {
        return cond_.COND_PushCondition(SrvRequestFailed, SRV_Message(SrvRequestFailed), kRoutine);
    };
    DcmObjectHandle opened(dcm_);
    DcmObject** dataSet = &request->dataSet;
    int64_t rawOffset = -1;  // where the stored data set starts in the file, when sent as is
    const char* fileSyntax = DCM_IMPLICIT_LITTLE_ENDIAN;  // of the bytes sent as they are
    // A context of the class accepted with an uncompressed syntax a decoded copy can take.
    auto uncompressedContext = [](DulAssociationParams* p, const char* classUID) {
        DulPresentationContext* found =
            findPresentationCtx(p, classUID, DCM_IMPLICIT_LITTLE_ENDIAN);
        return found != nullptr ? found
                                : findPresentationCtx(p, classUID, DCM_EXPLICIT_LITTLE_ENDIAN);
    };
    if (request->dataSet == nullptr) {
        // A stored file in either form; the data set leaves without the file's meta group.
        if (request->fileName == nullptr ||
            dcm_.DCM_OpenStoredFile(request->fileName, DcmOptions::ImplicitLittleEndian,
                                    opened.out()) != DCM_NORMAL)
            return requestFailed();
        // The transfer syntax the file holds its data set in (none: a bare data set).
        char stored[MSG_LEN_UID] = {};
        if (opened.get()->hasPreamble) {
            DcmElement e{};
            e.tag = 0x00020010;
            e.vr = DCM_UI;
            e.length = sizeof stored - 1;
            e.value = stored;
            if (dcm_.DCM_ParseObject(opened.out(), &e, 1, nullptr, 0, nullptr) != DCM_NORMAL)
                cond_.COND_TakeCondition(false);
        }
        dcm_.DCM_RemoveGroup(opened.out(), 0x0002);
        dataSet = opened.out();
        const DcmTransferSyntax* syntax = dcmFindTransferSyntax(stored);
        if (stored[0] != '\0' && std::strcmp(stored, DCM_IMPLICIT_LITTLE_ENDIAN) != 0) {
            // Sent in its own transfer syntax where the destination took it; a compressed
            // or deflated one cannot be sent any other way.
            DulPresentationContext* own = findPresentationCtx(params, request->classUID, stored);
            if (own != nullptr && opened.get()->metaGroupLength >= 0) {
                ctx = own;
                fileSyntax = own->acceptedTransferSyntax;
                rawOffset = opened.get()->metaGroupLength + kMetaGroupStart;
            } else if (DulPresentationContext* plain =
                           syntax != nullptr && syntax->encapsulated
                               ? uncompressedContext(params, request->classUID)
                               : nullptr) {
                // A decoded copy, in the uncompressed syntax the destination took.
                ctx = plain;
                std::string reason;
                if (!decodePixelDataInPlace(dcm_, cond_, opened.out(), stored, &reason)) {
                    cond_.COND_PushCondition(SrvRequestFailed, "SRV %s cannot be sent decoded: %s",
                                             request->fileName, reason.c_str());
                    return requestFailed();
                }
            } else if (syntax == nullptr || syntax->encapsulated || syntax->deflated ||
                       std::strcmp(ctx->acceptedTransferSyntax, DCM_IMPLICIT_LITTLE_ENDIAN) != 0) {
                cond_.COND_PushCondition(SrvUnsupportedTransferSyntax,
                                         SRV_Message(SrvUnsupportedTransferSyntax), stored,
                                         request->classUID, kRoutine);
                return requestFailed();
            }
        }
        // A data set stored as Implicit VR Little Endian (a bare data set, or a DICOM file
        // of that transfer syntax) leaves as the bytes that were received.
        if (rawOffset < 0 && !opened.get()->hasPreamble)
            rawOffset = 0;
        else if (rawOffset < 0 &&
                 opened.get()->transferSyntax == DcmOptions::ImplicitLittleEndian &&
                 opened.get()->metaGroupLength >= 0)
            rawOffset = opened.get()->metaGroupLength + kMetaGroupStart;
        if (rawOffset >= 0 && std::strcmp(ctx->acceptedTransferSyntax, fileSyntax) != 0)
            rawOffset = -1;
    }
    uint32_t size = 0;
    struct stat info {};
    if (rawOffset >= 0 && ::stat(request->fileName, &info) == 0 && info.st_size > rawOffset)
        size = static_cast<uint32_t>(info.st_size - rawOffset);
    else if (rawOffset >= 0)
        rawOffset = -1;
    if (rawOffset < 0 && dcm_.DCM_GetObjectSize(dataSet, &size) != DCM_NORMAL)
        return requestFailed();

    CONDITION c = send_.SRV_SendCommand(association, ctx, command.out());
    command.reset();
    if (c == SrvNormal) {
        callback(request, nullptr, 0, size, userText, server_, &dump_);
        c = rawOffset >= 0 ? send_.SRV_SendFileDataSet(association, ctx, request->fileName,
                                                       static_cast<uint64_t>(rawOffset), fileSyntax)
                           : send_.SRV_SendDataSet(association, ctx, dataSet, nullptr, nullptr);
    }
    opened.reset();
    if (c != SrvNormal) return requestFailed();

    uint8_t contextID = 0;
    uint16_t commandField = 0;
    MsgType type = MSG_K_NONE;
    MsgHeader* answer = nullptr;
    // A destination that never answers fails this request after the association's time-out.
    for (;;) {
        if (service_.SRV_ReceiveCommand(association, params, kReadMode, kReadTimeout, &contextID,
                                        &commandField, &type, &answer) != SrvNormal)
            return requestFailed();
        if (type != MSG_K_C_CANCEL_REQ) break;
        // The response to this request still follows the cancel.
        cancelSeen_ = true;
        msg_.MSG_Free(&answer);
    }
    if (type != MSG_K_C_STORE_RESP) {
        msg_.MSG_Free(&answer);
        return cond_.COND_PushCondition(SrvUnexpectedCommand, SRV_Message(SrvUnexpectedCommand),
                                        commandField, kRoutine);
    }
    auto* storeResponse = msgAs<MsgCStoreResp>(answer);
    if (responseCopy != nullptr) *responseCopy = *storeResponse;
    c = callback(request, storeResponse, size, size, userText, server_, &dump_);
    msg_.MSG_Free(&answer);
    if (c != SrvNormal)
        return cond_.COND_PushCondition(SrvCallbackAborted, SRV_Message(SrvCallbackAborted),
                                        kRoutine);
    return SrvNormal;
}
