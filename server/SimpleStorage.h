// The storage server: one complete set of toolkit objects, the association loop,
// request servicing and the placement of received files.
//
// Built on the front end's thread (together with the listener thread), then used only
// by the listener thread, except for RequestStop, which any thread may call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AssociationRecord.h"
#include "CommandAnswers.h"
#include "CommitmentSender.h"
#include "QueryRetrieveSource.h"
#include "ReceivedObject.h"
#include "ServerLinks.h"
#include "ServiceHandler.h"
#include "SimpleStoragePlacement.h"
#include "StorageCommitment.h"
#include "ToolkitContext.h"
#include "cond.h"
#include "dimseserver.h"
#include "dulstructures.h"
#include "incoming.h"
#include "incomingcolumn.h"
#include "messages.h"
#include "messagetransfer.h"

class IndexKeeper;
class PreviewWorker;
class Forwarder;
class SettingsList;
class SynchLog;

// (The toolkit's classes are declared by ToolkitContext.h.)

// The server's own conditions (facility APP).
constexpr CONDITION APP_NORMAL = FORM_COND(FAC_APP, SEV_SUCC, 1);                    // 0x1fff1
constexpr CONDITION APP_ILLEGALSERVICEPARAMETER = FORM_COND(FAC_APP, SEV_ERROR, 2);  // 0x2fff2
constexpr CONDITION APP_MISSINGSERVICEPARAMETER = FORM_COND(FAC_APP, SEV_ERROR, 3);  // 0x3fff2
constexpr CONDITION APP_PARAMETERWARNINGS = FORM_COND(FAC_APP, SEV_WARNING, 4);      // 0x4fff5
constexpr CONDITION APP_PARAMETERFAILURE = FORM_COND(FAC_APP, SEV_ERROR, 4);         // 0x4fff2
constexpr CONDITION APP_FAILURE = FORM_COND(FAC_APP, SEV_ERROR, 6);                  // 0x6fff2
constexpr CONDITION APP_ERROR = FORM_COND(FAC_APP, SEV_ERROR, 7);                    // 0x7fff2

class SimpleStorage : public DimseServer {
  public:
    static constexpr uint32_t kMaxPDU = 16384;
    static constexpr int kAssociationTimeoutSeconds = 180;
    static constexpr const char* kImplementationVersionName = "VASTRO17APR98";

    // owner receives the grid updates (may be null); the directory texts are copied.
    // slotRow > 0 builds one of the servers that serve associations at once (nThreads
    // above 1): it shows its association in that row of the grid, through owner.
    SimpleStorage(IncomingStudySink* owner, const std::string& baseDir,
                  const std::string& imagesDir, const std::string& incomingDir, int port,
                  SettingsList& settings, bool debug, int slotRow = 0,
                  const ServerLinks& links = ServerLinks());
    ~SimpleStorage();
    SimpleStorage(const SimpleStorage&) = delete;
    SimpleStorage& operator=(const SimpleStorage&) = delete;

    // The main loop: sets up the network and serves one association after another
    // until a stop is requested or a step ends with an error condition.
    CONDITION ProcessThread();
    // Any thread: records the stop request and passes it to the upper layer, whose
    // wait for the next connection then ends within 5 seconds.
    void RequestStop(bool stop);
    bool StopRequested() const { return stopRequested_.load(); }
    // True once ProcessThread has returned.
    bool IsFinished() const { return finished_.load(); }
    void Log(const std::string& text);

    // Seconds an established association may stay silent before it is aborted
    // (180; tests set a short one).
    void setAssociationTimeout(int seconds) { options_.associationTimeout = seconds; }
    // Seconds a new connection has to deliver its whole A-ASSOCIATE-RQ
    // (AssociationRequestTimeout, default 30).
    int associationRequestTimeout() const;
    // Seconds between two looks at the stop request while waiting for a connection (5).
    void setAcceptWaitSeconds(int seconds);
    // Reads the image trees into the index anew (StudyIndex=TRUE or QueryRetrieve=Stored);
    // false when there is no index or it could not be written.
    bool rebuildIndex();
    // Where C-FIND and C-MOVE find their answers (the built-in examples unless replaced).
    void setQueryRetrieveSource(std::unique_ptr<QueryRetrieveSource> source) {
        source_ = std::move(source);
    }
    // What ends the process when the network cannot be set up, given the exit status
    // and the reason as logged (the window shows it first; tests replace it). When it
    // returns, ProcessThread returns with the failure.
    void setExitHandler(std::function<void(int, const std::string&)> handler) {
        exit_ = std::move(handler);
    }

    // Port the network listens on while ProcessThread runs (0 otherwise); with
    // ListeningPort=0 the system picks a free one, which tests read here.
    int listeningPort() const { return boundPort_.load(); }

    IncomingStudySink* owner() const { return owner_; }
    // With AssociationSummary the row is the association's record: the toolkit's per-object
    // count and start time are left out, the server writes its own.
    IncomingStudySink* ownGridSink() const override {
        return options_.associationSummary && owner_ != nullptr ? rowRecord_.get() : owner_;
    }
    // Associations served at once (nThreads, 1 to 1000).
    int slotCount() const { return pool_.count; }
    bool debug() const { return options_.debug; }
    bool silent() const { return options_.silent; }

  private:
    friend struct SimpleStorageInternals;
    // The handlers of the dispatch table serve through the request functions below.
    friend class ServiceDispatch;
    friend class StoreHandler;
    friend class FindHandler;
    friend class MoveHandler;
    friend class GetHandler;
    friend class CommitmentHandler;
    friend class CommitmentReplyHandler;
    friend class CommitmentEventHandler;
    std::unique_ptr<ServiceHandler> makeEchoHandler();

    // What the server was set up with: its directories and port, and the settings it reads
    // once at start.
    struct ServerOptions {
        std::string baseDir;
        std::string imagesDir;
        std::string incomingDir;
        int port = 0;
        uint32_t maxPDU = kMaxPDU;
        bool debug = true;
        bool silent = false;  // Silent
        // AssociationSummary: one line per association at its end, the grid row as its
        // record, and the per-object progress lines only with Debug.
        bool associationSummary = false;
        bool checkCalledAETitle = true;    // CheckCalledAETitle
        bool syncBeforeSuccess = false;    // SyncBeforeSuccess
        bool utf8FileNames = false;        // Utf8FileNames: names on disk decoded into UTF-8
        bool writePart10 = false;          // filed objects are Part-10 files (WritePart10)
        bool storedQueryRetrieve = false;  // QueryRetrieve=Stored
        // QueryExtendedNegotiation: relational queries and fuzzy matching when asked for.
        bool queryExtendedNegotiation = false;
        bool storageCommitment = false;  // StorageCommitment
        // Accepted for storage, in order of preference (TransferSyntaxes).
        std::vector<std::string> transferSyntaxes;
        std::string aeTitle;                                  // AEtitle
        int associationTimeout = kAssociationTimeoutSeconds;  // AssociationTimeout, seconds
    };

    // The association being accepted or served, and the network it came from.
    struct AssociationState {
        DulNetworkKey* network = nullptr;
        DulAssociationKey* association = nullptr;
        DulAssociationParams params{};
        DulRejectParams reject{};
        CONDITION lastCondition = APP_NORMAL;
        bool process = false;
        bool drop = false;
        DulRole role = RoleDefault;
        int acceptedCount = 0;
    };

    // Several associations at once (nThreads above 1): the listener accepts and
    // acknowledges, then hands each association to a free slot, whose own server serves
    // it on the slot's own thread.
    struct Slot {
        std::unique_ptr<IncomingStudySink> row;  // its row of the grid
        std::unique_ptr<SimpleStorage> server;
        std::thread thread;
        std::condition_variable wake;
        bool busy = false;    // an association has been handed to it (under pool_.lock)
        std::string address;  // its peer's address while busy (under pool_.lock)
        bool quit = false;
        // IdleSlotReclaim: since when its association has waited for its next PDU (0 while
        // one is being read), and the wake that releases it to make room.
        std::atomic<long long> idleSince{0};
        int reclaimWake = -1;  // eventfd
        std::atomic<bool> reclaimed{false};
        ~Slot();
    };
    struct SlotPool {
        int count = 1;  // nThreads
        std::vector<std::unique_ptr<Slot>> slots;
        std::mutex lock;
        std::condition_variable free;  // a slot became free
        // The address of the association the listener serves itself (nThreads=1).
        std::string servingAddress;
        int idleReclaimSeconds = 0;  // IdleSlotReclaim (0: never)
    };
    // A slot's server: set when its association was released to make room.
    const std::atomic<bool>* reclaimed_ = nullptr;
    void setServingAddress(const std::string& address);
    void startSlots();
    void stopSlots();  // waits for every running association
    Slot* waitForFreeSlot();
    // With IdleSlotReclaim, every slot busy and a complete association request waiting:
    // releases the association idle longest beyond IdleSlotReclaim seconds (one at a
    // time). Under pool_.lock; returns the log line to write once the lock is let go.
    std::string reclaimIdleSlot();
    void handOff(Slot* slot);
    void slotLoop(Slot* slot);
    void serveHandedOff();  // on the slot's server
    void endAssociation();  // the closing lines and the grid's end of association
    // AssociationSummary: the record of the association now served begins.
    void startRecord();
    // AssociationSummary: the line of an association refused, with why.
    void logRefused(const std::string& why);

    // Creates BaseDir, the image tree and the incoming area when missing and logs one line
    // for those that cannot be written, and one listing files an earlier run left in the
    // incoming area.
    void prepareDirectories();
    void endProcess(int status, const std::string& reason);
    void reportConditions();
    // The line that tells where this receiver listens and where its files go.
    void logListening();

    // Reads WritePart10 and TransferSyntaxes, logs where they disagree, and hands the
    // accepted transfer syntaxes to the negotiation.
    void configureTransferSyntaxes();

    // Association acceptance.
    CONDITION checkAssociation();
    // StoragePeers (StoragePeers.cpp): whether the calling AE title, from the socket's real
    // peer address (and with the certificate it showed over TLS), may associate; false with
    // the reason for the log.
    bool storagePeerAllowed(std::string* reason) const;
    std::string storagePeerAddress() const;
    // One line saying why a context was refused and which settings would accept it.
    void explainRefusal(const DulPresentationContext* requested, bool classSupported);
    void decidePresentationContexts();
    // Answers the SOP Class Extended Negotiation a requester proposed for a C-FIND context
    // just accepted (QueryExtendedNegotiation).
    void answerExtendedNegotiation(const DulPresentationContext* requested);
    void dropAssociation();
    static bool expectedEndCondition(CONDITION condition);
    void endAssociationConditions();
    void DUL_DumpParams(DulAssociationParams* params);
    void dump_presentation_ctx(LST_HEAD list);
    void dump_uid(const char* uid);
    void dumpUIDDescription(const char* uid);

    // Request servicing (SimpleStorageService.cpp).
    CONDITION serviceRequests(DulNetworkKey** network, DulAssociationKey** association,
                              DulAssociationParams* params);
    bool associationUsable(DulAssociationKey* association) const;
    // After a failed command reception: whether the conditions show a broken transport
    // or PDU stream (rather than a command that was received but refused).
    bool receptionBrokeAssociation() const;
    // A-ABORT (the service user's own decision unless a source and reason are given),
    // then the association is dropped.
    CONDITION serviceThisCommand(DulNetworkKey** network, DulAssociationKey** association,
                                 DulPresentationContext* context, MsgType messageType,
                                 MsgHeader** message, DulAssociationParams* params);
    // A query or retrieve that failed but was answered ends only that request.
    CONDITION requestAnswered(DulAssociationKey** association, CONDITION result);
    // Query and retrieve (SimpleStorageQueryRetrieve.cpp).
    CONDITION findRequest(DulAssociationKey** association, DulPresentationContext* context,
                          MsgHeader** message, DulAssociationParams* params);
    CONDITION moveRequest(DulNetworkKey** network, DulAssociationKey** association,
                          DulPresentationContext* context, MsgHeader** message,
                          DulAssociationParams* params);
    static CONDITION findCallback(MsgCFindReq* request, MsgCFindResp* response, int count,
                                  const char* sopClass, const char* queryLevel,
                                  DulAssociationParams* params, DimseServer* server, DCM* dcm,
                                  ConditionClass* cond);
    static CONDITION moveCallback(MsgCMoveReq* request, MsgCMoveResp* response, int count,
                                  const char* sopClass, const char* queryLevel, void* user,
                                  DimseServer* server, ConditionClass* cond, DCM* dcm, DUL* dul,
                                  IAP* iap);
    CONDITION getRequest(DulAssociationKey** association, DulPresentationContext* context,
                         MsgHeader** message, DulAssociationParams* params);
    static CONDITION getCallback(MsgCMoveReq* request, MsgCMoveResp* response, int count,
                                 const char* sopClass, const char* queryLevel, void* user,
                                 DimseServer* server, ConditionClass* cond, DCM* dcm, DUL* dul,
                                 IAP* iap);
    struct GetContext;
    CONDITION getCycle(MsgCMoveReq* request, MsgCMoveResp* response, int count,
                       const char* sopClass, const char* queryLevel, const GetContext& get);
    bool startGet(MsgCMoveReq* request, MsgCMoveResp* response, const char* sopClass,
                  const char* queryLevel, const GetContext& get);
    // The final response of a retrieve: its status and failed list from retrieve_.
    void finishRetrieve(MsgCMoveResp* response, bool cancelled);
    static CONDITION sendCallback(MsgCStoreReq* request, MsgCStoreResp* response,
                                  unsigned long bytesSent, unsigned long totalSize,
                                  const char* userText, DimseServer* server, DumpMSG* dump);
    struct MoveContext;
    CONDITION moveCycle(MsgCMoveReq* request, MsgCMoveResp* response, int count,
                        const char* sopClass, const char* queryLevel, const MoveContext& move);
    bool startRetrieve(MsgCMoveReq* request, MsgCMoveResp* response, const char* sopClass,
                       const char* queryLevel, const MoveContext& move);
    bool findMoveClasses(const QueryRequest& query, std::deque<RetrieveEntry>* images);
    void openSubAssociation(DulNetworkKey** network, const std::string& ownTitle,
                            const std::string& destinationTitle, const std::string& address);
    // Sends the next image of the retrieve on the association given (the C-MOVE's
    // sub-association, or the C-GET's own), with the move originator when given.
    void sendNextImage(MsgCMoveReq* request, MsgCMoveResp* response, DulAssociationKey** target,
                       DulAssociationParams* targetParams, const char* originator);
    void endSubAssociation(bool release);
    QueryRequest queryRequest(DcmObject** identifier, const char* sopClass, const char* queryLevel,
                              const DulAssociationParams* params) const;
    static CONDITION storeProgressCallback(MsgCStoreReq* request, MsgCStoreResp* response,
                                           unsigned long bytesReceived, unsigned long expectedSize,
                                           DcmObject** object, const char* userText,
                                           DulPresentationContext* context, DCM* dcm,
                                           DimseServer* server);

    // Storage commitment (SimpleStorageCommitment.cpp). The N-ACTION is answered at once;
    // its report follows on the same association when the requester sends nothing else
    // within a short grace, otherwise on a new association to the requester.
    static constexpr int kCommitmentGraceSeconds = 1;
    static constexpr const char* kCommitmentKeyFile = "commitment.secret";
    void openCommitments();
    CONDITION commitmentRequest(DulAssociationKey** association, DulPresentationContext* context,
                                MsgHeader** message, DulAssociationParams* params);
    CONDITION commitmentReply(MsgHeader** message);
    CONDITION refuseEventReport(DulAssociationKey** association, DulPresentationContext* context,
                                MsgHeader** message, const DulAssociationParams* params);
    // Each instance: filed in the tree and the index with the class named (flushed first).
    void checkCommitment(commitment::Request* request);
    // The instance UID the object was filed under (the anonymised one when anonymising).
    std::string filedInstanceUID(const std::string& instanceUID) const;
    bool commitmentReportDue() const { return !reportsDue_.empty(); }
    // Hook of the command loop: the grace has passed without a PDU.
    void sendDueCommitmentReports(DulAssociationKey** association, DulAssociationParams* params);
    bool sendCommitmentReport(DulAssociationKey** association, DulPresentationContext* context,
                              commitment::Request* request, uint16_t* messageID);
    void logCommitmentReport(const commitment::Request& request, const std::string& how);
    // The association ends: reports not sent or not answered wait for a new association.
    void commitmentsAfterAssociation();

    // Placement of the received file (SimpleStorageService.cpp).
    CONDITION storeRequest(DulAssociationKey** association, DulPresentationContext* context,
                           MsgHeader** message, MsgCStoreResp* response);
    bool createClassDirectory(const std::string& path);
    // With automatic anonymisation on: anonymises the received object, its text file and
    // the element-value list (SimpleStorageAnonymize.cpp). "" when the object may be
    // filed; otherwise why not, and the object has been moved to NotAnonymized.
    std::string anonymizeReceivedObject();
    // Notes where the object's Pixel Data value lies (pixelData*_), for the previews.
    void locatePixelData(DCM& dcm, DcmObject** object);
    void relocatePixelData();
    std::string notAnonymizedDirectory() const;
    // Whether received objects are anonymised now (their real values are then never
    // logged).
    bool anonymizing() const;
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
    // SyncBeforeSuccess: flushes the directory levels newly made for this object
    // (tree_.newLevels) and their parents; "" or the reason the object cannot count as stored.
    std::string syncNewDirectories();
    // SyncBeforeSuccess: flushes the object just filed (outside the filing lock); one that
    // cannot be flushed goes back to the incoming area and is answered as not stored.
    void flushFiledObject();
    // Queues the filed object for the forwarding destinations (before it is answered);
    // a queue that cannot be written turns the answer into a failure.
    void queueForForwarding();
    // The image tree the object goes to (BaseDir/ImagesDir).
    std::string imageRoot() const;
    // One log line for a store that ended without the object filed.
    void logStoreFailure(const std::string& instanceUID, const std::string& reason);
    // AssociationSummary: the row's count of the objects stored (and failed) so far.
    void showRecordCount();

    // Whether the calling peer may use the Query/Retrieve contexts.
    bool queryRetrieveAllowed(std::string* reason) const;
    void setCell(IncomingColumn column, const std::string& text);

    IncomingStudySink* owner_;
    // The row as the toolkit sees it with AssociationSummary (see ownGridSink).
    std::unique_ptr<IncomingStudySink> rowRecord_;
    AssociationRecord record_;
    std::string recordFirstStart_;  // the grid's start time: that of the first object
    SettingsList& settings_;
    ServerLinks links_;
    ServerOptions options_;
    // PreviewsInBackground: previews are written by this worker instead of in line.
    std::unique_ptr<PreviewWorker> previews_;
    std::shared_ptr<Forwarder> forwarder_;  // shared by the servers of this BaseDir
    struct TreeState {
        // Directories of the image trees known to exist (see buildTargetDirectory).
        std::set<std::string> known;
        // The levels buildTargetDirectory made (or first saw) for the object being filed.
        std::vector<std::string> newLevels;
    };
    TreeState tree_;
    // The index of the filed objects (StudyIndex=TRUE or QueryRetrieve=Stored).
    std::unique_ptr<IndexKeeper> indexing_;
    std::function<void(int, const std::string&)> exit_;

    int slotRow_ = 0;
    SlotPool pool_;

    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> finished_{false};
    std::atomic<int> boundPort_{0};

    // This server's own toolkit objects (the listener's, or its slot's).
    ToolkitContext kit_;
    std::unique_ptr<QueryRetrieveSource> source_;

    AssociationState session_;                   // the association being accepted or served
    CommandAnswers answers_;                     // every command gets an answer
    std::unique_ptr<ServiceDispatch> dispatch_;  // command field -> handler

    // The query being answered: its matches, one per pending response.
    std::vector<QueryMatch> matches_;
    // The retrieve being carried out (kept between the cycles of one C-MOVE).
    struct RetrieveState {
        std::deque<RetrieveEntry> images;  // still to be sent
        std::vector<std::string> failed;   // instance UIDs of failed sub-operations
        DulAssociationKey* subAssociation = nullptr;
        DulAssociationParams subParams{};
        bool subParamsUsed = false;
    };
    RetrieveState retrieve_;
    // What moveRequest hands its callback: the network for the sub-association and the
    // parameters of the association being served.
    struct MoveContext {
        DulNetworkKey** network;
        DulAssociationParams* params;
    };
    // What getRequest hands its callback: the association the images go out on.
    struct GetContext {
        DulAssociationKey** association;
        DulAssociationParams* params;
    };

    ReceivedObject received_;  // the object being received and placed

    // Storage commitment: where pending commitments are kept, the reports due on the
    // association being served (with the context to send them on), and those sent on it
    // that await their N-EVENT-REPORT-RSP (by message ID).
    std::unique_ptr<commitment::PendingStore> commitments_;
    // The listener's server: sends the reports that wait for a new association.
    std::unique_ptr<commitment::Sender> commitmentSender_;
    struct DueReport {
        uint8_t contextID;
        commitment::Request request;
    };
    std::vector<DueReport> reportsDue_;
    std::vector<std::pair<uint16_t, commitment::Request>> reportsSent_;
    uint16_t nextMessageID_ = 1;
    bool commitmentKeyMissing_ = false;
};
