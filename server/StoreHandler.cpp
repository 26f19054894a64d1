#include "StoreHandler.h"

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

#include "AssociationRecord.h"
#include "CompressedPreview.h"
#include "DurableFiling.h"
#include "Forwarding.h"
#include "IndexKeeper.h"
#include "MoveDestination.h"
#include "PreviewFiles.h"
#include "PreviewWorker.h"
#include "ServerConditions.h"
#include "ServerOptions.h"
#include "SimpleStoragePlacement.h"
#include "StudyIndex.h"
#include "ToolkitContext.h"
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
#include "receivednames.h"
#include "send.h"
#include "settings.h"
#include "storage.h"
#include "synchlog.h"
#include "thr.h"
#include "timestamp.h"
#include "uid.h"
#include "verify.h"

namespace {

long integerValue(const DcmDumpList& list, const char* name, long defaultValue) {
    std::string text = list.value(name);
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || end == text.c_str()) return defaultValue;
    return value;
}

std::mutex& filingLock() {
    static std::mutex lock;
    return lock;
}

// Holds an incoming file name for the association receiving into it.
class IncomingFileClaim {
  public:
    explicit IncomingFileClaim(const std::string& path) : path_(path) {
        std::unique_lock<std::mutex> guard(lock());
        released().wait(guard, [this] { return claimed().count(path_) == 0; });
        claimed().insert(path_);
    }
    ~IncomingFileClaim() {
        {
            std::lock_guard<std::mutex> guard(lock());
            claimed().erase(path_);
        }
        released().notify_all();
    }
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
    std::string path_;
};

// The grid row of an association as the storage responder writes it with
// AssociationSummary: the count and start time of each object stay out (the handler writes
// the association's).
class RecordRowSink : public IncomingStudySink {
  public:
    explicit RecordRowSink(IncomingStudySink& row) : row_(row) {}
    void SetIncomingStudyCell(int column, const std::string& text) override {
        if (kept(column)) row_.SetIncomingStudyCell(column, text);
    }
    void SetIncomingStudyRowCell(int row, int column, const std::string& text) override {
        if (kept(column)) row_.SetIncomingStudyRowCell(row, column, text);
    }
    void ShowIncomingRowPreview(int row, const std::string& path) override {
        row_.ShowIncomingRowPreview(row, path);
    }
    void AssociationEnded() override { row_.AssociationEnded(); }
    void AssociationRecorded(const AssociationOutcome& outcome) override {
        row_.AssociationRecorded(outcome);
    }

  private:
    static bool kept(int column) {
        return column != static_cast<int>(IncomingColumn::NumberOfImages) &&
               column != static_cast<int>(IncomingColumn::StartTime);
    }
    IncomingStudySink& row_;
};

}  // namespace

StoreHandler::StoreHandler(ToolkitContext& kit, SettingsList& settings, const ServerLinks& links,
                           const ServerOptions& options, IncomingStudySink* grid,
                           IndexKeeper& index, AssociationRecord& record)
    : kit_(kit),
      settings_(settings),
      links_(links),
      options_(options),
      grid_(grid),
      index_(index),
      record_(record),
      anonymization_(kit, links.anonymization, options) {
    if (grid_ != nullptr) rowRecord_ = std::make_unique<RecordRowSink>(*grid_);
    if (settings_.flag("PreviewsInBackground"))
        previews_ = std::make_unique<PreviewWorker>(settings_, links_.log);
}

StoreHandler::~StoreHandler() {
    previews_.reset();   // writes what is still queued
    forwarder_.reset();  // the last server of the BaseDir stops the senders
}

IncomingStudySink* StoreHandler::ownGridSink() const {
    return options_.associationSummary && grid_ != nullptr ? rowRecord_.get() : grid_;
}

void StoreHandler::forwardTo(std::shared_ptr<Forwarder> forwarder) {
    forwarder_ = std::move(forwarder);
}

void StoreHandler::drainPreviews() {
    if (previews_) previews_->drain();
}

void StoreHandler::log(const std::string& line) const { logLine(links_.log, line); }

CONDITION StoreHandler::serve(const ServiceCall& call) {
    association_ = call.params;
    MsgCStoreResp response{};
    return storeRequest(call.association, call.context, call.message, &response);
}

CONDITION StoreHandler::storeProgressCallback(MsgCStoreReq*, MsgCStoreResp* response,
                                              unsigned long bytesReceived,
                                              unsigned long expectedSize, DcmObject** object,
                                              const char*, DulPresentationContext*, DCM* dcm,
                                              DimseServer* server) {
    auto* self = static_cast<StoreHandler*>(server);
    // With AssociationSummary the progress and the per-object lines are debugging lines.
    const bool perObjectLines = !self->options_.associationSummary || self->options_.debug;
    if (!self->options_.silent && perObjectLines) {
        self->log("   " + std::to_string(bytesReceived) + " bytes received of " +
                  std::to_string(expectedSize) + " estimated");
    }
    if (object != nullptr && *object != nullptr) {
        if (perObjectLines)
            logLines(
                self->links_.log,
                {" ", " Finished Receiving Image Data, Processing Incoming File Locally", " "});
        // The dump shows the object as received: while anonymising it goes to the ".txt"
        // file alone (which is anonymised with the object), never to the log.
        const bool verbose = dcm->verbose();
        if (self->anonymization_.active()) dcm->setVerbose(false);
        dcm->DCM_DumpElements(object, 0, 1, 0);
        dcm->setVerbose(verbose);
        // Placement and the index take the whole values, not the dump's shortened text.
        if (dcm->DCM_ElementValues(object, &self->received_.values) != DCM_NORMAL)
            self->kit_.cond->COND_TakeCondition(false);
        if ((*object)->oddLengthElements > 0) {
            self->log("(SimpleStorage::storeRequest): Object " + self->received_.instanceUID +
                      " from " + self->association_->callingAPTitle + " has " +
                      std::to_string((*object)->oddLengthElements) +
                      " value(s) of odd length; stored as received");
        }
        // Where the pixel values lie, for the previews (same bytes once the file moved).
        self->received_.locatePixelData(*dcm, object, *self->kit_.cond);
        // The answer leaves after this returns: the object is filed first.
        {
            // Placement, its duplicate check, anonymisation and the index are shared by
            // every association served at once: one object is filed at a time.
            std::lock_guard<std::mutex> filing(filingLock());
            self->received_.filing = self->fileReceivedObject();
        }
        // The flushes wait for the disk outside the lock: associations filing at once
        // share them, and each answer still waits for its own object.
        // The queue rows of an object being flushed are committed meanwhile (the two
        // flushes overlap); the answer waits for both.
        std::shared_ptr<Forwarder::SoonRows> forwarding;
        if (self->received_.filing.filed && self->received_.filing.flushPending && self->forwarder_)
            forwarding = self->forwarder_->queueSoon(self->forwardedObject());
        if (self->received_.filing.flushPending || !self->received_.filing.newLevels.empty())
            self->flushFiledObject();
        if (forwarding) {
            std::string error;
            const bool queued =
                self->forwarder_->finishQueueing(forwarding, self->received_.filing.filed, &error);
            if (!queued && self->received_.filing.filed) self->queueingFailed(error);
        } else if (self->received_.filing.filed && self->forwarder_) {
            self->queueForForwarding();
        }
        if (response != nullptr) {
            response->status = self->received_.filing.status;
            if (!self->received_.filing.filed) {
                response->conditionalFields |= MSG_K_C_STORERESP_ERRORCOMMENT;
                dulCopyField(
                    response->errorComment,
                    placement::cutAtCharacter(self->received_.filing.reason, MSG_LEN_COMMENT - 1)
                        .c_str());
            }
        }
    } else if (response != nullptr) {
        response->status = MSG_K_SUCCESS_STATUS;
    }
    return SrvNormal;
}

void StoreHandler::setCell(IncomingColumn column, const std::string& text) {
    if (grid_ != nullptr) grid_->setCell(column, text);
}

bool StoreHandler::createClassDirectory(const std::string& path) {
    // The incoming area holds objects as received (before any anonymisation): owner-only.
    if (platform::makePrivateDirectory(path) != 0) {
        kit_.cond->COND_PushCondition(APP_ERROR, "APP Unable to create directory: %s",
                                      path.c_str());
        kit_.cond->COND_PushCondition(APP_ERROR,
                                      "APP Check that the path up to the last directory exists.");
        kit_.cond->COND_PushCondition(
            APP_ERROR, "APP This application only tries to create the last directory in %s",
            path.c_str());
    }
    return true;
}

void StoreHandler::showRecordCount() {
    if (!record_.active()) return;
    // The objects stored in this association, and those that failed.
    std::string count = std::to_string(record_.stored());
    if (record_.failed() > 0) count += " (" + std::to_string(record_.failed()) + " failed)";
    setCell(IncomingColumn::NumberOfImages, count);
}

void StoreHandler::logStoreFailure(const std::string& instanceUID, const std::string& reason) {
    if (record_.active()) record_.noteFailed(reason);
    log("(SimpleStorage::storeRequest): Object " + instanceUID + " from " +
        association_->callingAPTitle + " not stored: " + reason);
}

CONDITION StoreHandler::storeRequest(DulAssociationKey** association,
                                     DulPresentationContext* context, MsgHeader** message,
                                     MsgCStoreResp* response) {
    auto* request = msgAs<MsgCStoreReq>(*message);
    const std::string classUID = request->classUID;
    received_.classUID = classUID;
    received_.transferSyntax = context != nullptr ? context->acceptedTransferSyntax : "";
    received_.instanceUID = request->instanceUID;
    // The instance UID names the files: one that cannot is refused before anything is
    // written.
    std::string comment;
    if (uint16_t status = placement::affectedInstanceUIDStatus(received_.instanceUID, &comment)) {
        CONDITION c = kit_.storage->SRV_CStoreRefuse(association, context, message, response,
                                                     status, comment.c_str());
        logStoreFailure(received_.instanceUID, comment);
        return c;
    }
    received_.instanceUID = placement::unpaddedUID(received_.instanceUID);
    const char* directoryName = placement::classDirectoryName(classUID);
    const placement::ReceivedNames names = placement::receivedFileNames(received_.instanceUID);
    received_.fileName = names.fileName;
    received_.textName = names.textName;
    const std::string incomingRoot = options_.baseDir + "/" + options_.incomingDir;
    if (directoryName != nullptr) {
        received_.classDirectory = incomingRoot + "/" + directoryName;
    } else {
        // Not reachable through the acceptance policy; the file still stays inside BaseDir.
        received_.classDirectory = incomingRoot;
        log("(SimpleStorage::storeRequest) could not map SOP Class to a directory name");
        log("(SimpleStorage::storeRequest) SOP Class: " + classUID);
    }
    // The incoming area is made again when it was removed while running; while it is
    // there, one look is all it costs (it still names the directory kept for it).
    if (!tree_.directories.stillThere(received_.classDirectory)) {
        if (!platform::isDirectory(received_.classDirectory)) {
            platform::makePrivateDirectory(incomingRoot);
            if (directoryName != nullptr) createClassDirectory(received_.classDirectory);
        }
        tree_.directories.keep(received_.classDirectory);
    }
    received_.filePath = received_.classDirectory + "/" + received_.fileName;
    received_.pixelDataKnown = false;
    received_.filing = FilingOutcome{};

    setCell(IncomingColumn::State, "Receiving");
    if (!options_.associationSummary) {
        setCell(IncomingColumn::NumberOfImages, "0");
        setCell(IncomingColumn::StartTime, defaultTimeStamp());
    } else if (recordFirstStart_.empty()) {
        // The row is the association's: its start is that of the first object.
        recordFirstStart_ = defaultTimeStamp();
        setCell(IncomingColumn::StartTime, recordFirstStart_);
    }
    setCell(IncomingColumn::Modality, directoryName != nullptr ? directoryName : "");
    setCell(IncomingColumn::EndTime, " ");

    // The filed object is a Part-10 file when asked: its meta group goes in front of the
    // data set, which follows exactly as it arrives.
    std::vector<unsigned char> head;
    if (options_.writePart10) {
        DcmFileMeta meta;
        meta.mediaStorageSOPClassUID = classUID;
        meta.mediaStorageSOPInstanceUID = request->instanceUID;
        meta.transferSyntaxUID = context->acceptedTransferSyntax;
        meta.implementationClassUID = KELDRIN_IMPLEMENTATION_CLASS_UID;
        meta.implementationVersionName = serveroptions::kImplementationVersionName;
        meta.sourceApplicationEntityTitle = aeTitleWithoutSpaces(association_->callingAPTitle);
        head = dcmFileMetaBytes(meta);
    }
    const DcmTransferSyntax* syntax = dcmFindTransferSyntax(context->acceptedTransferSyntax);

    kit_.dcm->clearDumpList();
    received_.values.clear();
    // Two associations receiving the same SOP Instance UID would write the same incoming
    // file: the second waits until the first is filed.
    IncomingFileClaim claim(received_.filePath);
    CONDITION cond = kit_.storage->SRV_CStoreResponse(
        association, context, message, response, received_.filePath.c_str(), storeProgressCallback,
        "callback string", head.empty() ? nullptr : head.data(), head.size(), this);
    setCell(IncomingColumn::EndTime, defaultTimeStamp());
    setCell(IncomingColumn::State, "Idle");
    kit_.dcm->clearDumpList();
    if (record_.active() && received_.filing.filed) {
        record_.noteStored(received_.filing.conflict    ? AssociationRecord::Filed::Conflict
                           : received_.filing.duplicate ? AssociationRecord::Filed::Duplicate
                                                        : AssociationRecord::Filed::New,
                           received_.patientName, received_.studyUID, received_.targetDirectory);
    }

    if (!received_.filing.filed) {
        if (received_.pixelCopyFd >= 0) ::close(received_.pixelCopyFd);
        received_.pixelCopyFd = -1;
        // Either the responder stored nothing and left no file (the data set was refused,
        // could not be written, or did not arrive), or filing failed and the file stays
        // in the incoming area; the sender was told unless the association broke.
        logStoreFailure(received_.instanceUID, received_.filing.reason.empty()
                                                   ? kit_.storage->failureReason()
                                                   : received_.filing.reason);
        if (received_.filing.refused) {
            placement::removeFile(received_.filePath);
            placement::removeFile(received_.classDirectory + "/" + received_.textName);
        }
        showRecordCount();
        return cond == SrvFileNotCreated ? SrvOperationCancelled : cond;
    }
    showRecordCount();
    if (grid_ != nullptr) grid_->ShowIncomingPreview(received_.filing.storedPath);
    const bool decodable = syntax != nullptr && syntax->encapsulated &&
                           received_.pixelDataEncapsulated && previewDecodable(syntax->uid);
    if (received_.filing.newFile && syntax != nullptr && syntax->encapsulated && !decodable) {
        log("(SimpleStorage::storeRequest) No preview for " + received_.fileName +
            ": its pixel data are compressed, " + dcmTransferSyntaxText(syntax->uid));
    } else if (received_.filing.newFile && syntax != nullptr && syntax->deflated &&
               received_.pixelCopyFd < 0) {
        log("(SimpleStorage::storeRequest) No preview for " + received_.fileName +
            ": its data set is stored deflated and no pixel data were found in it");
    } else if (received_.filing.newFile && received_.pixelDataEncapsulated && !decodable) {
        log("(SimpleStorage::storeRequest) No preview for " + received_.fileName +
            ": its pixel data are encapsulated");
    } else if (received_.filing.newFile || received_.filing.duplicate) {
        PreviewSource preview;
        preview.filePath = received_.filing.storedPath;
        preview.modality = received_.modality;
        preview.rows = received_.rows;
        preview.columns = received_.columns;
        preview.bitsAllocated = received_.bitsAllocated;
        preview.pixelRepresentation = received_.pixelRepresentation;
        preview.samplesPerPixel = received_.samplesPerPixel;
        preview.planarConfiguration = received_.planarConfiguration;
        if (received_.pixelDataKnown)
            preview.pixelData =
                PixelDataLocation{received_.pixelDataOffset, received_.pixelDataLength};
        if (decodable) {
            preview.compressedSyntax = syntax->uid;
            preview.photometric = received_.photometric;
            preview.bitsStored = received_.bitsStored;
            preview.numberOfFrames = received_.numberOfFrames;
        }
        // A deflated object's values are read from its inflated copy.
        if (received_.pixelCopyFd >= 0)
            preview.pixelFile = "/proc/self/fd/" + std::to_string(received_.pixelCopyFd);
        // The received bytes are the stored file unless anonymisation rewrote it.
        ByteBuffer* received = received_.anonymized || received_.pixelCopyFd >= 0
                                   ? nullptr
                                   : kit_.storage->receivedFile();
        if (received != nullptr) {
            preview.fileBytes = received->data();
            preview.fileSize = received->size();
        }
        // A duplicate gets its previews again when they are missing (its first copy's were
        // lost in a crash, or removed). The stored copy may be in another form than the
        // received one: without the received bytes, its pixel values are its last bytes.
        bool wanted = received_.filing.newFile;
        if (!wanted && previewFilesMissing(settings_, preview)) {
            wanted = true;
            if (received == nullptr && received_.pixelCopyFd < 0) preview.pixelData.reset();
            log("(SimpleStorage::storeRequest) The previews of " + received_.filing.storedPath +
                " are missing; they are written again");
        }
        if (!wanted) {
            // Nothing to write.
        } else if (previews_ &&
                   (decodable || previewValues(settings_, preview) >= kBackgroundPreviewValues)) {
            // Decoding takes longer than handing the file to the worker.
            // Written while the next object arrives; the worker closes the copy after.
            previews_->submit(preview, received_.pixelCopyFd, received);
            received_.pixelCopyFd = -1;
        } else {
            writePreviewFiles(settings_, links_.log, preview);
        }
    }
    if (received_.pixelCopyFd >= 0) ::close(received_.pixelCopyFd);
    received_.pixelCopyFd = -1;
    return cond;
}

FilingOutcome StoreHandler::fileReceivedObject() {
    FilingOutcome outcome;
    DcmDumpList& list = kit_.dcm->dumpList();
    list.append("OriginalDirectory", received_.classDirectory);
    list.append("FileName", received_.fileName);
    list.append("TextName", received_.textName);
    // The data set must be the object the command announced.
    if (uint16_t status = placement::dataSetUIDStatus(received_.classUID, received_.instanceUID,
                                                      list.value("00080016"),
                                                      list.value("00080018"), &outcome.reason)) {
        outcome.status = status;
        outcome.refused = true;
        kit_.dcm->clearDumpList();
        return outcome;
    }

    // Anonymised before anything is shown or filed, so that both use the anonymous values.
    const DcmDumpList received = links_.anonymization != nullptr ? list : DcmDumpList();
    const std::string notAnonymized = anonymization_.anonymize(&received_);
    if (!notAnonymized.empty()) {
        kit_.dcm->clearDumpList();
        received_.values.clear();
        outcome.reason = notAnonymized;
        outcome.storedPath = anonymization_.notAnonymizedDirectory();
        return outcome;
    }
    if (received_.anonymized) {
        // What the anonymiser replaced in the list replaces the whole value as well.
        for (const std::string& line : list.lines()) {
            const auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::string name = line.substr(0, eq);
            std::string before;
            if (!received.lookup(name, &before) || before != line.substr(eq + 1))
                received_.values.setValue(name, line.substr(eq + 1));
        }
    }

    received_.modality = list.value("00080060");
    received_.rows = integerValue(list, "00280010", 256);
    received_.columns = integerValue(list, "00280011", 256);
    received_.bitsAllocated = integerValue(list, "00280100", 16);
    received_.pixelRepresentation = integerValue(list, "00280103", -1);
    received_.samplesPerPixel = integerValue(list, "00280002", 1);
    received_.planarConfiguration = integerValue(list, "00280006", 0);
    received_.photometric = list.value("00280004");
    while (!received_.photometric.empty() && received_.photometric.back() == ' ')
        received_.photometric.pop_back();
    received_.bitsStored = integerValue(list, "00280101", 0);
    received_.numberOfFrames = integerValue(list, "00280008", 1);
    // The grid shows the names in Unicode, read per the object's character sets.
    const DcmCharacterSet charset(list.value("00080005"));
    received_.patientName = charset.decode(list.value("00100010"));
    received_.studyUID = placement::unpaddedUID(list.value("0020000D"));
    setCell(IncomingColumn::PatientName, received_.patientName);
    setCell(IncomingColumn::MedicalRecordNumber, charset.decode(list.value("00100020")));
    setCell(IncomingColumn::AccessionNumber, charset.decode(list.value("00080050")));
    setCell(IncomingColumn::Birthdate, list.value("00100030"));
    setCell(IncomingColumn::Sex, list.value("00100040"));
    setCell(IncomingColumn::ReferringPhysician, charset.decode(list.value("00080090")));

    const std::string failure = buildTargetDirectory();
    IndexRow row;
    if (index_.index() != nullptr) row = IndexKeeper::rowFromValues(received_.values);
    kit_.dcm->clearDumpList();
    received_.values.clear();
    if (!failure.empty()) {
        outcome.reason = failure;
        return outcome;
    }

    placement::MoveOutcome moved = moveToTargetDirectory();
    if (moved.kind == placement::MoveOutcome::Failed && !tree_.known.empty()) {
        // A directory taken for made may have gone: make the levels again and retry once.
        tree_.known.clear();
        tree_.directories.forget(received_.targetDirectory);
        int error = 0;
        for (std::string::size_type at = options_.baseDir.size() + 1;
             error == 0 && at != std::string::npos;
             at = received_.targetDirectory.find('/', at + 1))
            error = platform::makeDirectory(received_.targetDirectory.substr(0, at));
        if (error == 0) error = platform::makeDirectory(received_.targetDirectory);
        if (error != 0) {
            outcome.reason = "cannot create directory " + received_.targetDirectory + ": " +
                             platform::errorText(error);
            return outcome;
        }
        if (options_.syncBeforeSuccess) {
            // Every level may have been made again.
            tree_.newLevels.clear();
            for (std::string::size_type at = options_.baseDir.size() + 1; at != std::string::npos;
                 at = received_.targetDirectory.find('/', at + 1))
                tree_.newLevels.push_back(received_.targetDirectory.substr(0, at));
            tree_.newLevels.push_back(received_.targetDirectory);
        }
        placement::writeViewerNote(received_.targetDirectory);
        moved = moveToTargetDirectory();
    }
    switch (moved.kind) {
        case placement::MoveOutcome::Failed:
            // Its levels are not flushed: they count as new for the next object again.
            for (const std::string& level : tree_.newLevels) tree_.known.erase(level);
            outcome.reason = moved.reason;
            return outcome;
        case placement::MoveOutcome::Conflict:
            outcome.conflict = true;
            log("(SimpleStorage::storeRequest): Object " + received_.instanceUID + " from " +
                association_->callingAPTitle + " differs from the one stored as " +
                received_.targetDirectory + "/" + received_.fileName +
                "; the stored one is kept, the new one is kept as " + moved.storedPath);
            break;
        case placement::MoveOutcome::KeptConflict:
            outcome.conflict = true;
            log("(SimpleStorage::storeRequest): Object " + received_.instanceUID + " from " +
                association_->callingAPTitle + " differs from the one stored as " +
                received_.targetDirectory + "/" + received_.fileName +
                " and is the same as the copy kept as " + moved.storedPath +
                "; it is not kept again");
            break;
        case placement::MoveOutcome::Moved:
            if (!moved.textFailure.empty()) {
                log("(SimpleStorage::storeRequest): The text file " + received_.textName +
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
    outcome.flushPending = moved.flushPending;
    // SyncBeforeSuccess: the new levels are flushed with the object, after the filing lock.
    if (options_.syncBeforeSuccess) outcome.newLevels.swap(tree_.newLevels);
    if (index_.index() != nullptr) {
        const std::string path = moved.storedPath.empty()
                                     ? received_.targetDirectory + "/" + received_.fileName
                                     : moved.storedPath;
        if (moved.flushPending) {
            // Recorded once the object is known to be durable.
            outcome.indexAfterFlush = [this, row, path, syntax = received_.transferSyntax] {
                index_.record(row, path, syntax, association_->callingAPTitle);
            };
        } else {
            index_.record(row, path, received_.transferSyntax, association_->callingAPTitle);
        }
    }
    return outcome;
}

std::string StoreHandler::buildTargetDirectory() {
    const std::string images = options_.imageRoot();
    const std::string anonymized = options_.baseDir + "/" + receivednames::kAnonymizedTree;
    std::string failure;
    // Directories made (or found) for an earlier object are not made again: the cache is
    // emptied when filing fails, so that a directory removed meanwhile is made anew.
    tree_.newLevels.clear();
    auto makeLevel = [this, &failure](const std::string& path) {
        if (tree_.known.count(path) != 0) return;
        // Made now (or first seen since the start): SyncBeforeSuccess flushes it.
        tree_.newLevels.push_back(path);
        const int error = platform::makeDirectory(path);
        if (error == 0) {
            tree_.known.insert(path);
        } else if (failure.empty()) {
            failure = "cannot create directory " + path + ": " + platform::errorText(error);
        }
    };
    // Both trees are made; the one the object goes to must be there.
    const std::string root = received_.anonymized ? anonymized : images;
    const std::string other = received_.anonymized ? images : anonymized;
    if (tree_.known.count(other) == 0 && platform::makeDirectory(other) == 0)
        tree_.known.insert(other);
    makeLevel(root);
    // The whole values; with Utf8FileNames the names on disk are the values read per the
    // object's Specific Character Set, in UTF-8.
    const DcmDumpList& list = received_.values;
    const DcmCharacterSet charset(options_.utf8FileNames ? list.value("00080005") : std::string());
    const bool decode = options_.utf8FileNames;
    auto build = [&] {
        return placement::buildTargetPath(
            root, settings_.value("DirectoryStructure"),
            [&list, &charset, decode](const std::string& name) {
                const std::string value = list.value(name);
                return decode ? charset.decode(value) : value;
            },
            makeLevel);
    };
    received_.targetDirectory = build();
    platform::KeptDirectories& kept = tree_.directories;
    if (failure.empty() && kept.kept(received_.targetDirectory) &&
        !kept.stillThere(received_.targetDirectory)) {
        // The directory of the last object is gone or was replaced: its levels are made
        // (or found) again.
        tree_.known.clear();
        tree_.newLevels.clear();
        makeLevel(root);
        received_.targetDirectory = build();
    }
    if (failure.empty() && !kept.kept(received_.targetDirectory)) {
        // The first object of this association in the directory: its note is looked for,
        // and the directory kept for the objects that follow.
        placement::writeViewerNote(received_.targetDirectory);
        kept.keep(received_.targetDirectory);
    }
    return failure;
}

placement::MoveOutcome StoreHandler::moveToTargetDirectory() {
    return placement::moveToTargetDirectory(
        received_.classDirectory, received_.targetDirectory, received_.fileName, received_.textName,
        options_.baseDir + "/" + receivednames::kConflictsDirectory, options_.syncBeforeSuccess,
        true);
}

void StoreHandler::flushFiledObject() {
    FilingOutcome& filing = received_.filing;
    const bool placed = filing.flushPending;
    filing.flushPending = false;
    std::vector<std::string> levels;
    levels.swap(filing.newLevels);
    std::string failedDirectory;
    const int error =
        flushPlacedFile(placed ? filing.storedPath : std::string(), levels, &failedDirectory);
    if (error == 0) {
        if (filing.indexAfterFlush) filing.indexAfterFlush();
        filing.indexAfterFlush = nullptr;
        return;
    }
    // Placed, but not known to be on stable storage: taken back out of the tree, with its
    // text file, and answered as not stored. Its levels are made, and flushed, again for
    // the next object.
    filing.indexAfterFlush = nullptr;
    std::lock_guard<std::mutex> guard(filingLock());
    tree_.known.clear();
    if (placed) {
        platform::moveFile(filing.storedPath, received_.classDirectory + "/" + received_.fileName,
                           false, false);
        platform::moveFile(received_.targetDirectory + "/" + received_.textName,
                           received_.classDirectory + "/" + received_.textName, false, false);
    }
    filing.reason = (failedDirectory.empty() ? "cannot flush " + filing.storedPath
                                             : "cannot flush directory " + failedDirectory) +
                    ": " + platform::errorText(error);
    filing.filed = false;
    filing.newFile = false;
    filing.status = FilingOutcome().status;
    filing.storedPath.clear();
}

ForwardedObject StoreHandler::forwardedObject() const {
    const FilingOutcome& filing = received_.filing;
    ForwardedObject object;
    object.path = filing.storedPath.empty() ? received_.targetDirectory + "/" + received_.fileName
                                            : filing.storedPath;
    object.classUID = received_.classUID;
    object.instanceUID = received_.instanceUID;
    object.transferSyntax = received_.transferSyntax;
    object.modality = aeTitleWithoutSpaces(received_.modality);
    object.callingTitle = aeTitleWithoutSpaces(association_->callingAPTitle);
    object.anonymized = received_.anonymized;
    return object;
}

void StoreHandler::queueForForwarding() {
    std::string error;
    if (!forwarder_->queue(forwardedObject(), &error)) queueingFailed(error);
}

void StoreHandler::queueingFailed(const std::string& error) {
    // Stored but not queued: answered as a failure, so that the sender sends it again.
    FilingOutcome& filing = received_.filing;
    filing.filed = false;
    filing.status = FilingOutcome().status;
    filing.reason = "cannot queue the object for forwarding: " + error;
    logStoreFailure(received_.instanceUID, filing.reason);
}
