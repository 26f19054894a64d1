// The association session: one association from its A-ASSOCIATE-RQ to its end. It checks the
// request (application context, AE titles, StoragePeers), decides the presentation contexts
// and acknowledges or rejects; it runs the command loop, handing each command to its handler
// through the dispatch table; and it ends the association (the closing lines, the grid's end,
// the record of AssociationSummary). The listener's server and each slot's have one.
#pragma once

#include <atomic>
#include <string>

#include "AssociationDump.h"
#include "CommandAnswers.h"
#include "ServerConditions.h"
#include "ServerLinks.h"
#include "cond.h"
#include "dulstructures.h"
#include "intrusivelist.h"
#include "messages.h"

class AssociationRecord;
class CommitmentService;
class IncomingStudySink;
class IndexKeeper;
class ServiceDispatch;
class SettingsList;
class StoreHandler;
struct DulAssociationKey;
struct DulNetworkKey;
struct ServerOptions;
struct ToolkitContext;

class AssociationSession {
  public:
    // What it works with, none of it owned: the server's toolkit objects, settings, links
    // and options; its grid row (may be null); the record of the association; the index
    // keeping (flushed at the end), the store handler (its kept directories), the storage
    // commitment (asked between commands) and the dispatch table.
    AssociationSession(ToolkitContext& kit, SettingsList& settings, const ServerLinks& links,
                       const ServerOptions& options, IncomingStudySink* grid,
                       AssociationRecord& record, IndexKeeper& index, StoreHandler& store,
                       CommitmentService& commitments, ServiceDispatch& dispatch);
    // Drops an association still held, its parameters and the network.
    ~AssociationSession();
    AssociationSession(const AssociationSession&) = delete;
    AssociationSession& operator=(const AssociationSession&) = delete;

    // The network associations come on (the listener's; a slot's session borrows it for
    // each association handed to it).
    DulNetworkKey** network() { return &state_.network; }
    DulAssociationKey* association() const { return state_.association; }
    const DulAssociationParams& params() const { return state_.params; }
    // The condition that ends the listener's loop when its severity is error.
    CONDITION lastCondition() const { return state_.lastCondition; }
    void setLastCondition(CONDITION condition) { state_.lastCondition = condition; }
    // IdleSlotReclaim: set when the slot's association was released to make room.
    void setReclaimed(const std::atomic<bool>* reclaimed) { reclaimed_ = reclaimed; }

    // Waits for the next A-ASSOCIATE-RQ on the network. A request that did not arrive
    // whole, or a connection that ended before one, ends only that connection (logged; the
    // last condition says whether the listener goes on). DulStopped: a stop was requested.
    CONDITION receiveRequest();
    // Checks the request, decides its presentation contexts and acknowledges it: true when
    // the association is established; otherwise it was rejected or dropped (logged).
    bool negotiate();
    // Serves the established association until it ends (AssociationSummary: its record
    // starts first).
    void serve();
    // Takes over the association that from established (with its parameters, and its
    // network for sub-associations): from keeps nothing of it.
    void takeOver(AssociationSession& from);
    // A slot's session, on the slot's thread before its first association: the upper
    // layer's state machine (its network is the listener's, opened elsewhere) and the
    // debugging switches.
    void prepareThread();
    // Serves an association handed over to the end, and lets go of the borrowed network.
    void serveHandedOver();
    // The association is over: dropped, and its closing lines and the grid's end.
    void finish();
    // What is left on the condition stack belongs to the association just ended: the way it
    // ended (a release, the peer's abort) is dropped, anything else is reported now.
    void endAssociationConditions();

    // StoragePeers: whether the calling AE title, from the socket's real peer address (and
    // with the certificate it showed over TLS), may associate; false with the reason.
    bool storagePeerAllowed(std::string* reason) const;
    std::string storagePeerAddress() const;
    // Whether the calling peer may use the Query/Retrieve contexts (QueryRetrievePeers).
    bool queryRetrieveAllowed(std::string* reason) const;

  private:
    struct State {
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

    CONDITION checkAssociation();
    // One line saying why a context was refused and which settings would accept it.
    void explainRefusal(const DulPresentationContext* requested, bool classSupported);
    void decidePresentationContexts();
    // Answers the SOP Class Extended Negotiation a requester proposed for a C-FIND context
    // just accepted (QueryExtendedNegotiation).
    void answerExtendedNegotiation(const DulPresentationContext* requested);
    void dropAssociation();
    static bool expectedEndCondition(CONDITION condition);
    // AssociationSummary: the record of the association now served begins.
    void startRecord();
    // AssociationSummary: the line of an association refused, with why.
    void logRefused(const std::string& why);
    // The closing lines and the grid's end of association.
    void endAssociation();

    // The command loop.
    CONDITION serviceRequests(DulNetworkKey** network, DulAssociationKey** association,
                              DulAssociationParams* params);
    // After a failed command reception: whether the conditions show a broken transport
    // or PDU stream (rather than a command that was received but refused).
    bool receptionBrokeAssociation() const;
    CONDITION serviceThisCommand(DulNetworkKey** network, DulAssociationKey** association,
                                 DulPresentationContext* context, MsgType messageType,
                                 MsgHeader** message, DulAssociationParams* params);

    void reportConditions();
    void Log(const std::string& line) const;

    ToolkitContext& kit_;
    SettingsList& settings_;
    ServerLinks links_;
    const ServerOptions& options_;
    IncomingStudySink* grid_;
    AssociationRecord& record_;
    IndexKeeper& index_;
    StoreHandler& store_;
    CommitmentService& commitments_;
    ServiceDispatch& dispatch_;
    CommandAnswers answers_;  // every command gets an answer
    AssociationDump dump_;    // the parameters, with Debug
    State state_;             // the association being accepted or served
    const std::atomic<bool>* reclaimed_ = nullptr;
};
