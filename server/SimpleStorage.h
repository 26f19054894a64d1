// The storage server: its parts built once, in the order each needs the others, and torn
// down in reverse: one set of toolkit objects, the index keeping, the services (store,
// query/retrieve, storage commitment) behind the dispatch table, the association session
// and, for the listener's server, the listener with its slots. Each slot has a server of
// its own, made by the listener's.
//
// Built on the front end's thread (together with the listener thread), then used only
// by the listener thread, except for RequestStop, which any thread may call.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "AssociationRecord.h"
#include "Listener.h"
#include "QueryRetrieveService.h"
#include "ServerLinks.h"
#include "ServerOptions.h"
#include "ToolkitContext.h"
#include "cond.h"

class AssociationSession;
class IncomingStudySink;
class IndexKeeper;
class ServiceDispatch;
class CommitmentService;
class StoreHandler;
class SettingsList;
class SynchLog;

// (The toolkit's classes are declared by ToolkitContext.h.)

class SimpleStorage : public SlotPool::Server {
  public:
    static constexpr uint32_t kMaxPDU = serveroptions::kMaxPDU;
    static constexpr int kAssociationTimeoutSeconds = serveroptions::kAssociationTimeoutSeconds;
    static constexpr const char* kImplementationVersionName =
        serveroptions::kImplementationVersionName;

    // owner receives the grid updates (may be null); the directory texts are copied.
    // slotRow > 0 builds one of the servers that serve associations at once (nThreads
    // above 1): it shows its association in that row of the grid, through owner.
    SimpleStorage(IncomingStudySink* owner, const std::string& baseDir,
                  const std::string& imagesDir, const std::string& incomingDir, int port,
                  SettingsList& settings, bool debug, int slotRow = 0,
                  const ServerLinks& links = ServerLinks());
    ~SimpleStorage() override;
    SimpleStorage(const SimpleStorage&) = delete;
    SimpleStorage& operator=(const SimpleStorage&) = delete;

    // The main loop: sets up the network and serves one association after another
    // until a stop is requested or a step ends with an error condition.
    CONDITION ProcessThread();
    // Any thread: records the stop request and passes it to the upper layer, whose
    // wait for the next connection then ends within 5 seconds.
    void RequestStop(bool stop);
    bool StopRequested() const;
    // True once ProcessThread has returned.
    bool IsFinished() const;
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
    void setQueryRetrieveSource(std::unique_ptr<QueryRetrieveSource> source);
    // What ends the process when the network cannot be set up, given the exit status
    // and the reason as logged (the window shows it first; tests replace it). When it
    // returns, ProcessThread returns with the failure.
    void setExitHandler(std::function<void(int, const std::string&)> handler);

    // How setting up the network ended: Pending until ProcessThread has opened it
    // (Listening) or found that it cannot (Failed: the port is in use, say, or a stop came
    // first). The start-up waits for it before it says Keldrin started.
    using NetworkStart = Listener::NetworkStart;
    NetworkStart networkStart() const;
    // Any thread: waits at most milliseconds for the start to be known.
    NetworkStart waitForNetworkStart(int milliseconds);
    // Called on the listener thread once the start is known (a window's wait is woken by it).
    void setNetworkStartObserver(std::function<void()> observer);

    // Port the network listens on while ProcessThread runs (0 otherwise); with
    // ListeningPort=0 the system picks a free one, which tests read here.
    int listeningPort() const;

    IncomingStudySink* owner() const { return owner_; }
    // Associations served at once (nThreads, 1 to 1000).
    int slotCount() const;
    bool debug() const { return options_.debug; }
    bool silent() const { return options_.silent; }

  private:
    // Creates BaseDir, the image tree and the incoming area when missing and logs one line
    // for those that cannot be written, and one listing files an earlier run left in the
    // incoming area.
    void prepareDirectories();

    // Reads WritePart10 and TransferSyntaxes, logs where they disagree, and hands the
    // accepted transfer syntaxes to the negotiation.
    void configureTransferSyntaxes();

    IncomingStudySink* owner_;
    AssociationRecord record_;
    SettingsList& settings_;
    ServerLinks links_;
    ServerOptions options_;
    // The index of the filed objects (StudyIndex=TRUE or QueryRetrieve=Stored).
    std::unique_ptr<IndexKeeper> indexing_;
    int slotRow_ = 0;

    // What the toolkit's responders call back (built before them).
    QueryRetrieveTarget responders_;
    // This server's own toolkit objects (the listener's, or its slot's).
    ToolkitContext kit_;

    std::unique_ptr<ServiceDispatch> dispatch_;  // command field -> handler
    // The association being accepted or served: negotiation, command loop, its end.
    std::unique_ptr<AssociationSession> session_;

    // C-FIND, C-MOVE and C-GET.
    std::unique_ptr<QueryRetrieveService> queryRetrieve_;
    // C-STORE: the object being received, its filing, previews and forwarding.
    std::unique_ptr<StoreHandler> store_;

    // Storage commitment (StorageCommitment=TRUE).
    std::unique_ptr<CommitmentService> commitments_;
    // The listener's server's: the network, the accept loop and the slots.
    std::unique_ptr<Listener> listener_;
};
