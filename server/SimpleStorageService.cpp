// Request servicing and the placement of received files.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "IndexWriter.h"
#include "MoveDestination.h"
#include "PreviewFiles.h"
#include "PreviewWorker.h"
#include "SimpleStorage.h"
#include "SimpleStoragePlacement.h"
#include "StudyIndex.h"
#include "condition.h"
#include "dcm.h"
#include "dcmcharset.h"
#include "dcmdict.h"
#include "dcmtransfer.h"
#include "dulcond.h"
#include "dulkeys.h"
#include "dulprotocol.h"
#include "dump.h"
#include "find.h"
#include "incoming.h"
#include "messages.h"
#include "messagetransfer.h"
#include "move.h"
#include "movestore.h"
#include "negotiation.h"
#include "platform.h"
#include "send.h"
#include "settings.h"
#include "storage.h"
#include "synchlog.h"
#include "thr.h"
#include "timestamp.h"
#include "uid.h"
#include "verify.h"

namespace {

// Reads a decimal number from the start of the element's text and ignores what follows it, so a
// text such as "512 " gives 512. An empty text, or one that does not begin with a number, gives
// defaultValue. The result is not checked against a range.
long integerValue(const DcmDumpList& list, const char* name, long defaultValue) {
    std::string text = list.value(name);
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    // strtol() returns 0 both for "0" and for text without digits; an end pointer still at the
    // start tells the two apart.
    if (text.empty() || end == text.c_str()) return defaultValue;
    return value;
}

// One mutex for the whole process, made on first use. storeProgressCallback() holds it while an
// object is filed, so the SimpleStorage objects of different associations take turns.
std::mutex& filingLock() {
    static std::mutex lock;
    return lock;
}

// Holds an incoming file name for the association receiving into it.
class IncomingFileClaim {
  public:
    // Blocks, without a time limit, until no other claim holds the same path, then records it.
    // Claims on different paths do not hold each other up. A thread that claims a path it already
    // holds would wait for itself for good.
    explicit IncomingFileClaim(const std::string& path) : path_(path) {
        std::unique_lock<std::mutex> guard(lock());
        // wait() gives up the mutex while sleeping and tests the set again on waking, so a wake-up
        // caused by another path's release simply leads back to sleep.
        released().wait(guard, [this] { return claimed().count(path_) == 0; });
        claimed().insert(path_);
    }
    ~IncomingFileClaim() {
        {
            // The inner scope gives the mutex back before the notification, so the threads woken
            // do not at once block on it.
            std::lock_guard<std::mutex> guard(lock());
            claimed().erase(path_);
        }
        // Waiters for different paths share one condition variable. Waking a single one could pick
        // a thread whose path is still claimed and leave the right one asleep.
        released().notify_all();
    }
    // The destructor erases the path, so a copy going out of scope would release the name while
    // the first claim still relied on it.
    IncomingFileClaim(const IncomingFileClaim&) = delete;
    IncomingFileClaim& operator=(const IncomingFileClaim&) = delete;

  private:
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::condition_variable& released() {
        static std::condition_variable c;
        return c;
    }
    static std::set<std::string>& claimed() {
        static std::set<std::string> s;
        return s;
    }
    // An own copy of the path: the destructor erases exactly the name that was inserted, whatever
    // happens to the caller's string.
    std::string path_;
};

}  // namespace

// The order follows the references handed to the constructors: dumpMsg_ needs msg_, verify_ and
// storage_ need send_ and service_, iap_ needs storage_ and srv1_, and move_ needs iap_. cond_,
// thr_, dcm_, dul_ and dictionary_ are dereferenced here and must exist beforehand.
void SimpleStorage::buildServiceObjects() {
    msg_ = std::make_unique<MSGhandler>(settings_, *cond_, *thr_, *dcm_);
    dumpMsg_ = std::make_unique<DumpMSG>(settings_, *cond_, *dictionary_, *dcm_, *msg_, debug_);
    srv1_ = std::make_unique<SRV1>(settings_, *cond_, *dul_, *thr_);
    send_ = std::make_unique<SENDclass>(settings_, *cond_, *dcm_, *dul_);
    service_ = std::make_unique<ServiceClass>(settings_, *cond_, *dul_, *msg_, *thr_, *dcm_);
    verify_ = std::make_unique<Verify>(settings_, *cond_, *msg_, *dcm_, *send_, this, *service_);
    storage_ = std::make_unique<Storage>(settings_, *cond_, *msg_, *dcm_, *send_, *service_, this,
                                         *dumpMsg_);
    iap_ = std::make_unique<IAP>(settings_, *cond_, *storage_, *dcm_, *srv1_);
    move_ = std::make_unique<MoveClass>(settings_, *cond_, *msg_, *dcm_, *send_, this, *dul_,
                                        *service_, *iap_);
    find_ = std::make_unique<FINDclass>(settings_, *cond_, *dcm_, *msg_, *send_, *service_, this);
    // A source set before this call is kept; the example answers are the fallback.
    if (!source_) source_ = makeExampleAnswers();
}

// Exactly the reverse of buildServiceObjects(), so that no object outlives one it was given a
// reference to. source_ stays, and a later build finds it again.
void SimpleStorage::destroyServiceObjects() {
    find_.reset();
    move_.reset();
    iap_.reset();
    storage_.reset();
    verify_.reset();
    service_.reset();
    send_.reset();
    srv1_.reset();
    dumpMsg_.reset();
    msg_.reset();
}

// Looks through the condition stack without taking anything off, so it has to be asked while the
// conditions of the failed reception are still there. serviceRequests() therefore calls it ahead
// of reportConditions().
bool SimpleStorage::receptionBrokeAssociation() const {
    for (int i = 0; i < ConditionClass::depth(); ++i) {
        CONDITION c = ConditionClass::conditionAt(i);
        // Any condition of the DUL facility counts, as do the four service conditions listed,
        // after which the position in the incoming stream can no longer be relied on for another
        // command.
        if (CONDITION_Facility(c) == FAC_DUL || c == SrvReadPDVFailed || c == SrvUnexpectedPCID ||
            c == SrvOutOfOrder || c == SrvObjectTooLarge) {
            return true;
        }
    }
    return false;
}

bool SimpleStorage::associationUsable(DulAssociationKey* association) const {
    // Data transfer (state 6) on an open transport; anything else cannot carry commands.
    return association != nullptr && association->socket != DUL_NO_SOCKET &&
           association->protocolState == DulState::Sta6;
}

// Does nothing for a null association, so callers need not test for one. The abort is sent first
// and the association dropped afterwards, since sending needs the association.
void SimpleStorage::abortAssociation(DulAssociationKey** association, uint8_t source,
                                     uint8_t reason) {
    if (*association == nullptr) return;
    // The depth before the abort marks which conditions belong to it. With 2 on the stack before
    // and 4 after, two are taken off and the earlier 2 stay to be reported.
    const int depth = ConditionClass::depth();
    dul_->DUL_AbortAssociation(association, source, reason);
    // A peer that is already gone cannot take the abort; that is no news worth reporting.
    while (ConditionClass::depth() > depth) cond_->COND_TakeCondition(false);
    dul_->DUL_DropAssociation(association);
}

// Services one command per pass until the peer releases or aborts, the wait times out, a command
// cannot be answered, or a responder returns an error. A release or an abort by the peer is passed
// on as the result, while a timeout ends with SrvNormal.
CONDITION SimpleStorage::serviceRequests(DulNetworkKey** network, DulAssociationKey** association,
                                         DulAssociationParams* params) {
    CONDITION result = SrvNormal;
    bool goOn = true;
    while (goOn && CONDITION_Severity(result) != SEV_ERROR) {
        uint8_t contextID = 0;
        MsgType messageType = MSG_K_NONE;
        MsgHeader* message = nullptr;
        // Filled by SRV_ReceiveCommand() when it refuses a command. A reason other than None is
        // what allows an answer below instead of an abort.
        SrvRefusedCommand refused;
        CONDITION cond =
            service_->SRV_ReceiveCommand(association, params, WaitBounded, associationTimeout_,
                                         &contextID, nullptr, &messageType, &message, &refused);
        if (cond == SrvPeerRequestedRelease) {
            goOn = false;
            result = cond;
            // Once the release is answered, the index holds every object of the association.
            if (indexWriter_) indexWriter_->flush();
            dul_->DUL_AcknowledgeRelease(association);
        } else if (cond == SrvPeerAborted) {
            goOn = false;
            result = cond;
        } else if (cond == SrvReadTimeout) {
            Log("(SimpleStorage::serviceRequests): No command for " +
                std::to_string(associationTimeout_) + " seconds; association aborted");
            cond_->COND_TakeCondition(true);
            abortAssociation(association);
            goOn = false;
            // The timeout has been dealt with here, so it is not handed to the caller as an error.
            result = SrvNormal;
        } else if (cond != SrvNormal) {
            // A command that arrived whole but was refused is answered (or, when it cannot
            // be, aborted); a failure of the transport or of the PDU stream, or a command
            // that cannot even be read, ends the association with an A-ABORT.
            const bool transportFailed = receptionBrokeAssociation();
            reportConditions();
            result = 0;
            if (!transportFailed && associationUsable(*association) &&
                refused.reason != SrvRefusal::None) {
                // The return value decides whether the association stays open for the next
                // command.
                goOn = answerRefusedCommand(association, params, refused);
            } else {
                if (associationUsable(*association))
                    Log("(SimpleStorage::serviceRequests): Command cannot be read; association "
                        "aborted");
                else
                    Log("(SimpleStorage::serviceRequests): Association no longer usable; "
                        "association aborted");
                abortAssociation(association);
                goOn = false;
            }
        } else {
            // Finds the accepted presentation context the command arrived on. A missing list is
            // treated like an empty one, and both end in the abort for an unknown context ID.
            bool found = false;
            for (LstNode* node = params->acceptedPresentationContexts != nullptr
                                     ? params->acceptedPresentationContexts->head
                                     : nullptr;
                 node != nullptr; node = node->next) {
                auto* ctx = static_cast<DulPresentationContext*>(node);
                if (ctx->presentationContextID != contextID) continue;
                // The first match services the command. A second entry with the same ID is just
                // logged, as going on with it would service the same command twice.
                if (found) {
                    Log("(SimpleStorage::serviceRequests): Context ID Repeat in serviceRequests (" +
                        std::to_string(contextID) + ")");
                    continue;
                }
                found = true;
                // Comes before the responder, which should not start on a message whose data set
                // does not fit. Aborted ends the association; Answered means the peer has its
                // reply, so the command is skipped and the outer loop can read the next one.
                DataSetCheck check = checkAnnouncedDataSet(association, ctx, messageType, message);
                if (check == DataSetCheck::Aborted) {
                    goOn = false;
                    break;
                }
                if (check == DataSetCheck::Answered) continue;
                result =
                    serviceThisCommand(network, association, ctx, messageType, &message, params);
                // storeRequest() also returns this value in place of SrvFileNotCreated. The
                // condition is taken off here rather than reported like the other failures.
                if (result == SrvOperationCancelled) {
                    Log("(SimpleStorage::serviceRequests): Operation cancelled.");
                    cond_->COND_TakeCondition(true);
                } else if (result != SrvNormal) {
                    reportConditions();
                }
                if (debug_) reportConditions();
            }
            if (!found) {
                Log("(SimpleStorage::serviceRequests): In serviceRequests, context ID " +
                    std::to_string(contextID) + " not found");
                // Without the context there is no agreed syntax for a reply, so the association
                // ends with a provider abort that names an invalid parameter.
                abortAssociation(association, DUL_ABORT_PROVIDER, DUL_ABORT_INVALID_PARAMETER);
                goOn = false;
            } else if (!associationUsable(*association)) {
                // A responder that failed on the network leaves nothing more to read.
                goOn = false;
            }
        }
        // Reached by all branches, so a message is freed once per pass. The responders are given
        // the pointer's address, which is why it is tested again here.
        if (message != nullptr) msg_->MSG_Free(&message);
    }
    // A responder that failed may have left the peer waiting or the stream in the middle
    // of a message: the peer learns of the end through an A-ABORT, not a bare close.
    // (A peer that asked for release in the middle of a data set is aborted likewise.)
    if (CONDITION_Severity(result) == SEV_ERROR && *association != nullptr &&
        (*association)->socket != DUL_NO_SOCKET)
        abortAssociation(association);
    return result;
}

// Hands the command to the responder for its type and returns that responder's condition, from
// which serviceRequests() decides whether to go on. The message remains the caller's to free.
CONDITION SimpleStorage::serviceThisCommand(DulNetworkKey** network,
                                            DulAssociationKey** association,
                                            DulPresentationContext* context, MsgType messageType,
                                            MsgHeader** message, DulAssociationParams* params) {
    if (!silent_) dumpMsg_->DumpMessage(*message);
    switch (messageType) {
        case MSG_K_C_ECHO_REQ:
            return echoRequest(association, context, message);
        case MSG_K_C_FIND_REQ:
            return findRequest(association, context, message, params);
        case MSG_K_C_MOVE_REQ:
            return moveRequest(network, association, context, message, params);
        case MSG_K_C_STORE_REQ: {
            MsgCStoreResp response{};
            return storeRequest(association, context, message, &response);
        }
        // Commands are read one after another, each request being serviced before this loop reads
        // the next. A cancel that arrives here has no running request left to stop, and it gets no
        // response.
        case MSG_K_C_CANCEL_REQ:
            return SrvNormal;
        default:
            Log("(SimpleStorage::serviceThisCommand): Unimplemented message type: " +
                std::to_string(static_cast<int>(messageType)));
            return 1;
    }
}

// Prepares the fixed part of the response. SRV_CEchoResponse() is given echoCallback() to fill in
// what depends on the request.
CONDITION SimpleStorage::echoRequest(DulAssociationKey** association,
                                     DulPresentationContext* context, MsgHeader** message) {
    MsgCEchoResp response{};
    response.type = MSG_K_C_ECHO_RESP;
    response.dataSetType = 0x0101;
    return verify_->SRV_CEchoResponse(association, context, message, &response, echoCallback,
                                      nullptr);
}

// A static function, so the object arrives as the DimseServer pointer. The cast holds because
// buildServiceObjects() passes this object as the server to verify_.
CONDITION SimpleStorage::echoCallback(MsgCEchoReq* request, MsgCEchoResp* response, void*,
                                      DulPresentationContext*, DimseServer* server) {
    auto* self = static_cast<SimpleStorage*>(server);
    if (!self->silent_)
        self->Log("(SimpleStorage::echoCallback) Echo Request Received/Acknowledged");
    response->dataSetType = 0x0101;
    // The peer matches a response to its request by this ID, so it has to be copied from the
    // request.
    response->messageIDRespondedTo = request->messageID;
    response->status = MSG_K_SUCCESS_STATUS;
    dulCopyField(response->classUID, request->classUID);
    return SrvNormal;
}

CONDITION SimpleStorage::storeProgressCallback(MsgCStoreReq*, MsgCStoreResp* response,
                                               unsigned long bytesReceived,
                                               unsigned long expectedSize, DcmObject** object,
                                               const char*, DulPresentationContext*, DCM* dcm,
                                               DimseServer* server) {
    auto* self = static_cast<SimpleStorage*>(server);
    if (!self->silent_) {
        self->Log("   " + std::to_string(bytesReceived) + " bytes received of " +
                  std::to_string(expectedSize) + " estimated");
    }
    if (object != nullptr && *object != nullptr) {
        logLines(self->log_,
                 {" ", " Finished Receiving Image Data, Processing Incoming File Locally", " "});
        // The dump shows the object as received: while anonymising it goes to the ".txt"
        // file alone (which is anonymised with the object), never to the log.
        const bool verbose = dcm->verbose();
        if (self->anonymizing()) dcm->setVerbose(false);
        dcm->DCM_DumpElements(object, 0, 1, 0);
        dcm->setVerbose(verbose);
        // Placement and the index take the whole values, not the dump's shortened text.
        if (dcm->DCM_ElementValues(object, &self->values_) != DCM_NORMAL)
            self->cond_->COND_TakeCondition(false);
        if ((*object)->oddLengthElements > 0) {
            self->Log("(SimpleStorage::storeRequest): Object " + self->instanceUID_ + " from " +
                      self->params_.callingAPTitle + " has " +
                      std::to_string((*object)->oddLengthElements) +
                      " value(s) of odd length; stored as received");
        }
        // Where the pixel values lie, for the previews (same bytes once the file moved).
        self->locatePixelData(*dcm, object);
        // The answer leaves after this returns: the object is filed first.
        {
            // Placement, its duplicate check, anonymisation and the index are shared by
            // every association served at once: one object is filed at a time.
            std::lock_guard<std::mutex> filing(filingLock());
            self->filing_ = self->fileReceivedObject();
        }
        if (response != nullptr) {
            response->status = self->filing_.status;
            if (!self->filing_.filed) {
                response->conditionalFields |= MSG_K_C_STORERESP_ERRORCOMMENT;
                dulCopyField(
                    response->errorComment,
                    placement::cutAtCharacter(self->filing_.reason, MSG_LEN_COMMENT - 1).c_str());
            }
        }
    } else if (response != nullptr) {
        response->status = MSG_K_SUCCESS_STATUS;
    }
    return SrvNormal;
}

// Records where the pixel values lie. A defined length gives a usable offset and length; an
// undefined one marks the data as encapsulated and leaves the location unknown. A duplicated
// descriptor in pixelCopyFd_ belongs to this object until storeRequest() closes it or hands it to
// the preview worker.
void SimpleStorage::locatePixelData(DCM& dcm, DcmObject** object) {
    DcmPixelDataLocation at{};
    // Cleared first, since an object without pixel data would otherwise keep the values of the
    // object before it.
    pixelDataKnown_ = false;
    pixelDataEncapsulated_ = false;
    if (dcm.DCM_GetPixelDataLocation(object, &at) == DCM_NORMAL) {
        pixelDataEncapsulated_ = at.length == DCM_UNDEFINED_LENGTH;
        if (at.length != DCM_UNDEFINED_LENGTH && at.fileOffset >= 0) {
            // The inflated copy goes when the object is closed: keep it open.
            if (at.copyFd >= 0) pixelCopyFd_ = ::fcntl(at.copyFd, F_DUPFD_CLOEXEC, 0);
            // The location counts as known if the values lie in the received file itself, or if
            // the inflated copy's descriptor could be duplicated. A failed duplication leaves the
            // preview without a location.
            pixelDataKnown_ = at.copyFd < 0 || pixelCopyFd_ >= 0;
            pixelDataOffset_ = static_cast<uint64_t>(at.fileOffset);
            pixelDataLength_ = at.length;
        }
    } else {
        // An object may have no pixel data at all, so the condition is dropped without a report.
        cond_->COND_TakeCondition(false);
    }
}

void SimpleStorage::setCell(IncomingColumn column, const std::string& text) {
    // An object without an owner has no grid row to update, and the text is ignored.
    if (owner_ != nullptr) owner_->setCell(column, text);
}

bool SimpleStorage::createClassDirectory(const std::string& path) {
    // The incoming area holds objects as received (before any anonymisation): owner-only.
    if (platform::makePrivateDirectory(path) != 0) {
        cond_->COND_PushCondition(APP_ERROR, "APP Unable to create directory: %s", path.c_str());
        cond_->COND_PushCondition(APP_ERROR,
                                  "APP Check that the path up to the last directory exists.");
        cond_->COND_PushCondition(
            APP_ERROR, "APP This application only tries to create the last directory in %s",
            path.c_str());
    }
    return true;
}

void SimpleStorage::logStoreFailure(const std::string& instanceUID, const std::string& reason) {
    Log("(SimpleStorage::storeRequest): Object " + instanceUID + " from " + params_.callingAPTitle +
        " not stored: " + reason);
}

CONDITION SimpleStorage::storeRequest(DulAssociationKey** association,
                                      DulPresentationContext* context, MsgHeader** message,
                                      MsgCStoreResp* response) {
    auto* request = msgAs<MsgCStoreReq>(*message);
    const std::string classUID = request->classUID;
    classUID_ = classUID;
    transferSyntax_ = context != nullptr ? context->acceptedTransferSyntax : "";
    instanceUID_ = request->instanceUID;
    // The instance UID names the files: one that cannot is refused before anything is
    // written.
    std::string comment;
    if (uint16_t status = placement::affectedInstanceUIDStatus(instanceUID_, &comment)) {
        CONDITION c = storage_->SRV_CStoreRefuse(association, context, message, response, status,
                                                 comment.c_str());
        logStoreFailure(instanceUID_, comment);
        return c;
    }
    instanceUID_ = placement::unpaddedUID(instanceUID_);
    const char* directoryName = placement::classDirectoryName(classUID);
    const placement::ReceivedNames names = placement::receivedFileNames(instanceUID_);
    fileName_ = names.fileName;
    textName_ = names.textName;
    const std::string incomingRoot = baseDir_ + "/" + incomingDir_;
    if (directoryName != nullptr) {
        classDirectory_ = incomingRoot + "/" + directoryName;
    } else {
        // Not reachable through the acceptance policy; the file still stays inside BaseDir.
        classDirectory_ = incomingRoot;
        Log("(SimpleStorage::storeRequest) could not map SOP Class to a directory name");
        Log("(SimpleStorage::storeRequest) SOP Class: " + classUID);
    }
    // The incoming area is made again when it was removed while running; while it is
    // there, one look is all it costs.
    if (!platform::isDirectory(classDirectory_)) {
        platform::makePrivateDirectory(incomingRoot);
        if (directoryName != nullptr) createClassDirectory(classDirectory_);
    }
    filePath_ = classDirectory_ + "/" + fileName_;
    pixelDataKnown_ = false;
    filing_ = FilingOutcome{};

    setCell(IncomingColumn::State, "Receiving");
    setCell(IncomingColumn::NumberOfImages, "0");
    setCell(IncomingColumn::Modality, directoryName != nullptr ? directoryName : "");
    setCell(IncomingColumn::StartTime, defaultTimeStamp());
    setCell(IncomingColumn::EndTime, " ");

    // The filed object is a Part-10 file when asked: its meta group goes in front of the
    // data set, which follows exactly as it arrives.
    std::vector<unsigned char> head;
    if (writePart10_) {
        DcmFileMeta meta;
        meta.mediaStorageSOPClassUID = classUID;
        meta.mediaStorageSOPInstanceUID = request->instanceUID;
        meta.transferSyntaxUID = context->acceptedTransferSyntax;
        meta.implementationClassUID = KELDRIN_IMPLEMENTATION_CLASS_UID;
        meta.implementationVersionName = kImplementationVersionName;
        meta.sourceApplicationEntityTitle = aeTitleWithoutSpaces(params_.callingAPTitle);
        head = dcmFileMetaBytes(meta);
    }
    const DcmTransferSyntax* syntax = dcmFindTransferSyntax(context->acceptedTransferSyntax);

    dcm_->clearDumpList();
    values_.clear();
    // Two associations receiving the same SOP Instance UID would write the same incoming
    // file: the second waits until the first is filed.
    IncomingFileClaim claim(filePath_);
    CONDITION cond = storage_->SRV_CStoreResponse(
        association, context, message, response, filePath_.c_str(), storeProgressCallback,
        "callback string", head.empty() ? nullptr : head.data(), head.size());
    setCell(IncomingColumn::EndTime, defaultTimeStamp());
    setCell(IncomingColumn::State, "Idle");
    dcm_->clearDumpList();

    if (!filing_.filed) {
        if (pixelCopyFd_ >= 0) ::close(pixelCopyFd_);
        pixelCopyFd_ = -1;
        // Either the responder stored nothing and left no file (the data set was refused,
        // could not be written, or did not arrive), or filing failed and the file stays
        // in the incoming area; the sender was told unless the association broke.
        logStoreFailure(instanceUID_,
                        filing_.reason.empty() ? storage_->failureReason() : filing_.reason);
        if (filing_.refused) {
            placement::removeFile(filePath_);
            placement::removeFile(classDirectory_ + "/" + textName_);
        }
        return cond == SrvFileNotCreated ? SrvOperationCancelled : cond;
    }
    if (filing_.newFile && syntax != nullptr && syntax->encapsulated) {
        Log("(SimpleStorage::storeRequest) No preview for " + fileName_ +
            ": its pixel data are compressed, " + dcmTransferSyntaxText(syntax->uid));
    } else if (filing_.newFile && syntax != nullptr && syntax->deflated && pixelCopyFd_ < 0) {
        Log("(SimpleStorage::storeRequest) No preview for " + fileName_ +
            ": its data set is stored deflated and no pixel data were found in it");
    } else if (filing_.newFile && pixelDataEncapsulated_) {
        Log("(SimpleStorage::storeRequest) No preview for " + fileName_ +
            ": its pixel data are encapsulated");
    } else if (filing_.newFile || filing_.duplicate) {
        PreviewSource preview;
        preview.filePath = filing_.storedPath;
        preview.modality = modality_;
        preview.rows = rows_;
        preview.columns = columns_;
        preview.bitsAllocated = bitsAllocated_;
        preview.pixelRepresentation = pixelRepresentation_;
        preview.samplesPerPixel = samplesPerPixel_;
        preview.planarConfiguration = planarConfiguration_;
        if (pixelDataKnown_)
            preview.pixelData = PixelDataLocation{pixelDataOffset_, pixelDataLength_};
        // A deflated object's values are read from its inflated copy.
        if (pixelCopyFd_ >= 0) preview.pixelFile = "/proc/self/fd/" + std::to_string(pixelCopyFd_);
        // The received bytes are the stored file unless anonymisation rewrote it.
        ByteBuffer* received =
            anonymized_ || pixelCopyFd_ >= 0 ? nullptr : storage_->receivedFile();
        if (received != nullptr) {
            preview.fileBytes = received->data();
            preview.fileSize = received->size();
        }
        // A duplicate gets its previews again when they are missing (its first copy's were
        // lost in a crash, or removed). The stored copy may be in another form than the
        // received one: without the received bytes, its pixel values are its last bytes.
        bool wanted = filing_.newFile;
        if (!wanted && previewFilesMissing(settings_, preview)) {
            wanted = true;
            if (received == nullptr && pixelCopyFd_ < 0) preview.pixelData.reset();
            Log("(SimpleStorage::storeRequest) The previews of " + filing_.storedPath +
                " are missing; they are written again");
        }
        if (!wanted) {
            // Nothing to write.
        } else if (previews_ && previewValues(settings_, preview) >= kBackgroundPreviewValues) {
            // Written while the next object arrives; the worker closes the copy after.
            previews_->submit(preview, pixelCopyFd_, received);
            pixelCopyFd_ = -1;
        } else {
            writePreviewFiles(settings_, preview);
        }
    }
    if (pixelCopyFd_ >= 0) ::close(pixelCopyFd_);
    pixelCopyFd_ = -1;
    return cond;
}

FilingOutcome SimpleStorage::fileReceivedObject() {
    FilingOutcome outcome;
    DcmDumpList& list = dcm_->dumpList();
    list.append("OriginalDirectory", classDirectory_);
    list.append("FileName", fileName_);
    list.append("TextName", textName_);
    // The data set must be the object the command announced.
    if (uint16_t status =
            placement::dataSetUIDStatus(classUID_, instanceUID_, list.value("00080016"),
                                        list.value("00080018"), &outcome.reason)) {
        outcome.status = status;
        outcome.refused = true;
        dcm_->clearDumpList();
        return outcome;
    }

    // Anonymised before anything is shown or filed, so that both use the anonymous values.
    const DcmDumpList received =
        settings_.handle("Anonymization") != nullptr ? list : DcmDumpList();
    const std::string notAnonymized = anonymizeReceivedObject();
    if (!notAnonymized.empty()) {
        dcm_->clearDumpList();
        values_.clear();
        outcome.reason = notAnonymized;
        outcome.storedPath = notAnonymizedDirectory();
        return outcome;
    }
    if (anonymized_) {
        // What the anonymiser replaced in the list replaces the whole value as well.
        for (const std::string& line : list.lines()) {
            const auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::string name = line.substr(0, eq);
            std::string before;
            if (!received.lookup(name, &before) || before != line.substr(eq + 1))
                values_.setValue(name, line.substr(eq + 1));
        }
    }

    modality_ = list.value("00080060");
    rows_ = integerValue(list, "00280010", 256);
    columns_ = integerValue(list, "00280011", 256);
    bitsAllocated_ = integerValue(list, "00280100", 16);
    pixelRepresentation_ = integerValue(list, "00280103", -1);
    samplesPerPixel_ = integerValue(list, "00280002", 1);
    planarConfiguration_ = integerValue(list, "00280006", 0);
    // The grid shows the names in Unicode, read per the object's character sets.
    const DcmCharacterSet charset(list.value("00080005"));
    setCell(IncomingColumn::PatientName, charset.decode(list.value("00100010")));
    setCell(IncomingColumn::MedicalRecordNumber, charset.decode(list.value("00100020")));
    setCell(IncomingColumn::AccessionNumber, charset.decode(list.value("00080050")));
    setCell(IncomingColumn::Birthdate, list.value("00100030"));
    setCell(IncomingColumn::Sex, list.value("00100040"));
    setCell(IncomingColumn::ReferringPhysician, charset.decode(list.value("00080090")));

    const std::string failure = buildTargetDirectory();
    IndexRow row;
    if (index_) row = indexRowFromValues();
    dcm_->clearDumpList();
    values_.clear();
    if (!failure.empty()) {
        outcome.reason = failure;
        return outcome;
    }

    if (syncBeforeSuccess_) {
        outcome.reason = syncNewDirectories();
        if (!outcome.reason.empty()) return outcome;
    }
    placement::MoveOutcome moved = moveToTargetDirectory();
    if (moved.kind == placement::MoveOutcome::Failed && !knownDirectories_.empty()) {
        // A directory taken for made may have gone: make the levels again and retry once.
        knownDirectories_.clear();
        int error = 0;
        for (std::string::size_type at = baseDir_.size() + 1; error == 0 && at != std::string::npos;
             at = targetDirectory_.find('/', at + 1))
            error = platform::makeDirectory(targetDirectory_.substr(0, at));
        if (error == 0) error = platform::makeDirectory(targetDirectory_);
        if (error != 0) {
            outcome.reason =
                "cannot create directory " + targetDirectory_ + ": " + platform::errorText(error);
            return outcome;
        }
        if (syncBeforeSuccess_) {
            // Every level may have been made again.
            newLevels_.clear();
            for (std::string::size_type at = baseDir_.size() + 1; at != std::string::npos;
                 at = targetDirectory_.find('/', at + 1))
                newLevels_.push_back(targetDirectory_.substr(0, at));
            newLevels_.push_back(targetDirectory_);
            outcome.reason = syncNewDirectories();
            if (!outcome.reason.empty()) return outcome;
        }
        placement::writeViewerNote(targetDirectory_);
        moved = moveToTargetDirectory();
    }
    switch (moved.kind) {
        case placement::MoveOutcome::Failed:
            outcome.reason = moved.reason;
            return outcome;
        case placement::MoveOutcome::Conflict:
            Log("(SimpleStorage::storeRequest): Object " + instanceUID_ + " from " +
                params_.callingAPTitle + " differs from the one stored as " + targetDirectory_ +
                "/" + fileName_ + "; the stored one is kept, the new one is kept as " +
                moved.storedPath);
            break;
        case placement::MoveOutcome::KeptConflict:
            Log("(SimpleStorage::storeRequest): Object " + instanceUID_ + " from " +
                params_.callingAPTitle + " differs from the one stored as " + targetDirectory_ +
                "/" + fileName_ + " and is the same as the copy kept as " + moved.storedPath +
                "; it is not kept again");
            break;
        case placement::MoveOutcome::Moved:
            if (!moved.textFailure.empty()) {
                Log("(SimpleStorage::storeRequest): The text file " + textName_ +
                    " stays in the incoming area: " + moved.textFailure);
            }
            outcome.newFile = true;
            break;
        case placement::MoveOutcome::Duplicate:
            outcome.duplicate = true;
            break;
    }
    outcome.filed = true;
    outcome.status = MSG_K_SUCCESS_STATUS;
    outcome.storedPath = moved.storedPath;
    if (index_)
        indexFiledObject(
            row, moved.storedPath.empty() ? targetDirectory_ + "/" + fileName_ : moved.storedPath,
            transferSyntax_.c_str());
    return outcome;
}

std::string SimpleStorage::imageRoot() const { return baseDir_ + "/" + imagesDir_; }

std::string SimpleStorage::buildTargetDirectory() {
    const std::string images = imageRoot();
    const std::string anonymized = baseDir_ + "/AnonymizedDicomImages";
    std::string failure;
    // Directories made (or found) for an earlier object are not made again: the cache is
    // emptied when filing fails, so that a directory removed meanwhile is made anew.
    newLevels_.clear();
    auto makeLevel = [this, &failure](const std::string& path) {
        if (knownDirectories_.count(path) != 0) return;
        // Made now (or first seen since the start): SyncBeforeSuccess flushes it.
        newLevels_.push_back(path);
        const int error = platform::makeDirectory(path);
        if (error == 0) {
            knownDirectories_.insert(path);
        } else if (failure.empty()) {
            failure = "cannot create directory " + path + ": " + platform::errorText(error);
        }
    };
    // Both trees are made; the one the object goes to must be there.
    const std::string root = anonymized_ ? anonymized : images;
    const std::string other = anonymized_ ? images : anonymized;
    if (knownDirectories_.count(other) == 0 && platform::makeDirectory(other) == 0)
        knownDirectories_.insert(other);
    makeLevel(root);
    // The whole values; with Utf8FileNames the names on disk are the values read per the
    // object's Specific Character Set, in UTF-8.
    const DcmDumpList& list = values_;
    const DcmCharacterSet charset(utf8FileNames_ ? list.value("00080005") : std::string());
    const bool decode = utf8FileNames_;
    targetDirectory_ = placement::buildTargetPath(
        root, settings_.value("DirectoryStructure"),
        [&list, &charset, decode](const std::string& name) {
            const std::string value = list.value(name);
            return decode ? charset.decode(value) : value;
        },
        makeLevel);
    if (failure.empty()) placement::writeViewerNote(targetDirectory_);
    return failure;
}

std::string SimpleStorage::syncNewDirectories() {
    std::string failed;
    const int error = placement::syncNewDirectories(newLevels_, &failed);
    newLevels_.clear();
    if (error == 0) return std::string();
    knownDirectories_.clear();  // made again, and flushed, for the next object
    return "cannot flush directory " + failed + ": " + platform::errorText(error);
}

// Works from members alone, so fileReceivedObject() can repeat the move after making the
// directories again. Conflicting objects go to a directory directly under baseDir_, outside both
// image trees.
placement::MoveOutcome SimpleStorage::moveToTargetDirectory() {
    return placement::moveToTargetDirectory(classDirectory_, targetDirectory_, fileName_, textName_,
                                            baseDir_ + "/Conflicts", syncBeforeSuccess_);
}
