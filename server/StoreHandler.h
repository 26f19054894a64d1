// C-STORE: the data set received into the incoming area, anonymised when asked, filed into
// the image tree (or found there already), recorded in the index, queued for forwarding,
// answered, and shown in the grid with its previews. The handler owns the object being
// received (ReceivedObject) and starts it afresh for each request.
//
// It is also what the storage responder calls back while the data set arrives, and the
// sink through which that responder writes the grid row.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ReceivedAnonymization.h"
#include "ReceivedObject.h"
#include "ServerLinks.h"
#include "ServiceHandler.h"
#include "SimpleStoragePlacement.h"
#include "dimseserver.h"
#include "incomingcolumn.h"
#include "platform.h"

class AssociationRecord;
class DCM;
class Forwarder;
struct ForwardedObject;
class IncomingStudySink;
class IndexKeeper;
class PreviewWorker;
class SettingsList;
struct DcmObject;
struct ServerOptions;
struct ToolkitContext;

class StoreHandler : public ServiceHandler, public DimseServer {
  public:
    // What it works with, none of it owned: the server's toolkit objects, settings, links
    // and options; its grid row (may be null); the index keeping; and the record of the
    // association (AssociationSummary).
    StoreHandler(ToolkitContext& kit, SettingsList& settings, const ServerLinks& links,
                 const ServerOptions& options, IncomingStudySink* grid, IndexKeeper& index,
                 AssociationRecord& record);
    // Writes the previews still queued and lets go of the forwarding.
    ~StoreHandler() override;
    StoreHandler(const StoreHandler&) = delete;
    StoreHandler& operator=(const StoreHandler&) = delete;

    CONDITION serve(const ServiceCall& call) override;

    // With AssociationSummary the row is the association's record: the responder's
    // per-object count and start time are left out, the handler writes its own.
    IncomingStudySink* ownGridSink() const override;

    // Where filed objects are queued for the forwarding destinations (null: nowhere).
    void forwardTo(std::shared_ptr<Forwarder> forwarder);
    Forwarder* forwarder() const { return forwarder_.get(); }
    // Returns once every queued preview is written (PreviewsInBackground).
    void drainPreviews();
    // AssociationSummary: a new association's row starts with its first object.
    void startAssociation() { recordFirstStart_.clear(); }
    // The directories the association being served keeps open for its files (the command
    // loop installs them for its thread while the association lasts).
    platform::KeptDirectories& keptDirectories() { return tree_.directories; }

  private:
    static CONDITION storeProgressCallback(MsgCStoreReq* request, MsgCStoreResp* response,
                                           unsigned long bytesReceived, unsigned long expectedSize,
                                           DcmObject** object, const char* userText,
                                           DulPresentationContext* context, DCM* dcm,
                                           DimseServer* server);
    CONDITION storeRequest(DulAssociationKey** association, DulPresentationContext* context,
                           MsgHeader** message, MsgCStoreResp* response);
    bool createClassDirectory(const std::string& path);
    // The filing step, run once the data set is in the incoming file and dumped into the
    // element-value list, and before the C-STORE response is sent: it fills in the list's
    // own lines and the grid, then files the file and its text file into the tree (or
    // finds an identical copy there). Everything that must happen to an object before it
    // counts as stored (rewriting the file, anonymising it) belongs in here, before
    // buildTargetDirectory; previews are written after the answer.
    FilingOutcome fileReceivedObject();
    // Builds and creates the target directory; "" or the reason it cannot be made.
    std::string buildTargetDirectory();
    placement::MoveOutcome moveToTargetDirectory();
    // SyncBeforeSuccess: flushes the object just filed and the directory levels made for
    // it (outside the filing lock); one that cannot be flushed goes back to the incoming
    // area and is answered as not stored.
    void flushFiledObject();
    // Queues the filed object for the forwarding destinations (before it is answered);
    // a queue that cannot be written turns the answer into a failure.
    void queueForForwarding();
    ForwardedObject forwardedObject() const;
    void queueingFailed(const std::string& error);
    // One log line for a store that ended without the object filed.
    void logStoreFailure(const std::string& instanceUID, const std::string& reason);
    // AssociationSummary: the row's count of the objects stored (and failed) so far.
    void showRecordCount();
    void setCell(IncomingColumn column, const std::string& text);
    void log(const std::string& line) const;

    ToolkitContext& kit_;
    SettingsList& settings_;
    ServerLinks links_;
    const ServerOptions& options_;
    IncomingStudySink* grid_;
    // The row as the responder sees it with AssociationSummary (see ownGridSink).
    std::unique_ptr<IncomingStudySink> rowRecord_;
    IndexKeeper& index_;
    AssociationRecord& record_;
    // The parameters of the association the request came on (for the calling AE title).
    const DulAssociationParams* association_ = nullptr;

    ReceivedObject received_;  // the object being received and placed
    ReceivedAnonymization anonymization_;
    struct TreeState {
        // Directories of the image trees known to exist (see buildTargetDirectory).
        std::set<std::string> known;
        // The levels buildTargetDirectory made (or first saw) for the object being filed.
        std::vector<std::string> newLevels;
        // The association's incoming class directories and the directory of its last
        // object, opened once for its files.
        platform::KeptDirectories directories;
    };
    TreeState tree_;
    std::string recordFirstStart_;  // the grid's start time: that of the first object
    // PreviewsInBackground: previews are written by this worker instead of in line.
    std::unique_ptr<PreviewWorker> previews_;
    std::shared_ptr<Forwarder> forwarder_;  // shared by the servers of this BaseDir
};
