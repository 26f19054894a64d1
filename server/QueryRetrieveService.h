// Query and retrieve as the SCP: C-FIND answered from the query/retrieve source, C-MOVE
// sending the objects over a sub-association to a configured destination, C-GET sending
// them on the requester's own association. The handlers of the dispatch table serve
// through it; the toolkit's responders call it back through its target.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "QueryRetrieveSource.h"
#include "ServerLinks.h"
#include "cond.h"
#include "dimseserver.h"
#include "dulstructures.h"
#include "messages.h"

class AssociationRecord;
class ConditionClass;
class DCM;
class DUL;
class DumpMSG;
class IAP;
class SettingsList;
struct DcmObject;
struct DulAssociationKey;
struct DulNetworkKey;
struct ServerOptions;
struct ToolkitContext;

class QueryRetrieveService;

// The server as the toolkit's responders see it: the DimseServer they hand back to the
// query, retrieve and sub-operation callbacks. It is built before the toolkit objects (which
// keep a pointer to it) and names the service once that exists.
struct QueryRetrieveTarget : DimseServer {
    QueryRetrieveService* service = nullptr;
};

class QueryRetrieveService {
  public:
    // What it works with, none of it owned: the server's toolkit objects, settings (the
    // move destinations), links and options, and the record of the association
    // (AssociationSummary). The answers come from the built-in examples until setSource.
    QueryRetrieveService(ToolkitContext& kit, SettingsList& settings, const ServerLinks& links,
                         const ServerOptions& options, AssociationRecord& record);
    // A sub-association still open is aborted.
    ~QueryRetrieveService();
    QueryRetrieveService(const QueryRetrieveService&) = delete;
    QueryRetrieveService& operator=(const QueryRetrieveService&) = delete;

    // Where C-FIND, C-MOVE and C-GET find their answers.
    void setSource(std::unique_ptr<QueryRetrieveSource> source) { source_ = std::move(source); }

    CONDITION findRequest(DulAssociationKey** association, DulPresentationContext* context,
                          MsgHeader** message, DulAssociationParams* params);
    // network: for the sub-association to the move destination.
    CONDITION moveRequest(DulNetworkKey** network, DulAssociationKey** association,
                          DulPresentationContext* context, MsgHeader** message,
                          DulAssociationParams* params);
    CONDITION getRequest(DulAssociationKey** association, DulPresentationContext* context,
                         MsgHeader** message, DulAssociationParams* params);

  private:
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
    static QueryRetrieveService& of(DimseServer* server);
    // A query or retrieve that failed but was answered ends only that request.
    CONDITION requestAnswered(DulAssociationKey** association, CONDITION result);
    static CONDITION findCallback(MsgCFindReq* request, MsgCFindResp* response, int count,
                                  const char* sopClass, const char* queryLevel,
                                  DulAssociationParams* params, DimseServer* server, DCM* dcm,
                                  ConditionClass* cond);
    static CONDITION moveCallback(MsgCMoveReq* request, MsgCMoveResp* response, int count,
                                  const char* sopClass, const char* queryLevel, void* user,
                                  DimseServer* server, ConditionClass* cond, DCM* dcm, DUL* dul,
                                  IAP* iap);
    static CONDITION getCallback(MsgCMoveReq* request, MsgCMoveResp* response, int count,
                                 const char* sopClass, const char* queryLevel, void* user,
                                 DimseServer* server, ConditionClass* cond, DCM* dcm, DUL* dul,
                                 IAP* iap);
    CONDITION getCycle(MsgCMoveReq* request, MsgCMoveResp* response, int count,
                       const char* sopClass, const char* queryLevel, const GetContext& get);
    bool startGet(MsgCMoveReq* request, MsgCMoveResp* response, const char* sopClass,
                  const char* queryLevel, const GetContext& get);
    // The final response of a retrieve: its status and failed list from retrieve_.
    void finishRetrieve(MsgCMoveResp* response, bool cancelled);
    static CONDITION sendCallback(MsgCStoreReq* request, MsgCStoreResp* response,
                                  unsigned long bytesSent, unsigned long totalSize,
                                  const char* userText, DimseServer* server, DumpMSG* dump);
    CONDITION moveCycle(MsgCMoveReq* request, MsgCMoveResp* response, int count,
                        const char* sopClass, const char* queryLevel, const MoveContext& move);
    bool startRetrieve(MsgCMoveReq* request, MsgCMoveResp* response, const char* sopClass,
                       const char* queryLevel, const MoveContext& move);
    // What a C-MOVE or C-GET sends, into retrieve_.images, and the response's count of it;
    // false with the response's status set when the query is refused or cannot be answered.
    // caller names the callback in the log lines.
    bool chooseObjects(const QueryRequest& query, MsgCMoveResp* response, const char* caller);
    bool findMoveClasses(const QueryRequest& query, std::deque<RetrieveEntry>* images);
    void openSubAssociation(DulNetworkKey** network, const std::string& ownTitle,
                            const std::string& destinationTitle, const std::string& address);
    // Sends the next image of the retrieve on the association given (the C-MOVE's
    // sub-association, or the C-GET's own), with the move originator when given.
    void sendNextImage(MsgCMoveReq* request, MsgCMoveResp* response, DulAssociationKey** target,
                       DulAssociationParams* targetParams, const char* originator);
    void endSubAssociation(bool release);
    void relayToOwner(MsgCMoveReq* request, MsgCMoveResp* response, const MoveContext& move);
    QueryRequest queryRequest(DcmObject** identifier, const char* sopClass, const char* queryLevel,
                              const DulAssociationParams* params) const;
    void reportConditions();
    void Log(const std::string& line) const;

    ToolkitContext& kit_;
    SettingsList& settings_;
    ServerLinks links_;
    const ServerOptions& options_;
    AssociationRecord& record_;
    std::unique_ptr<QueryRetrieveSource> source_;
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
};
