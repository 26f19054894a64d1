// The upper layer as the rest of the system sees it: open and drop a network; receive,
// accept, reject, request, release and drop associations; move PDVs in and out.
// Every operation returns a condition (dulcond.h) and pushes its failures on the
// condition stack; none throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "cond.h"
#include "dulcond.h"
#include "dulkeys.h"
#include "dulpending.h"
#include "dulstructures.h"

class ConditionClass;
class DULconstruct;
class DULfsm;
class DULparse;
class SettingsList;
class SynchLog;

// Range of the own maximum PDU length accepted when an association starts.
constexpr uint32_t DUL_MIN_MAXPDU = 4096;
constexpr uint32_t DUL_MAX_MAXPDU = 131072;
// Seconds of one readability wait of the stoppable accept wait.
constexpr int DUL_ACCEPT_WAIT_SECONDS = 5;
// Milliseconds that closing after an A-ABORT or A-ASSOCIATE-RJ reads away what the peer
// still sends.
constexpr int DUL_ANSWER_LINGER_MS = 1000;

class DUL {
  public:
    DUL(SettingsList& settings, ConditionClass& cond, DULfsm& fsm, DULparse& parse,
        DULconstruct& construct, DULmessage& message, bool debug);
    ~DUL();
    DUL(const DUL&) = delete;
    DUL& operator=(const DUL&) = delete;

    // Debug flag of DUL, DULfsm, DULconstruct and DULparse.
    void DUL_SetDebug(bool flag);

    // networkType "NETWORK TCP"; mode "AE ACCEPTOR", "AE REQUESTOR" or "AE BOTH"; port
    // is the listening port (acceptor networks; 0 lets the system choose one, which is
    // then written back); timeout in seconds (0 or less: 100).
    CONDITION DUL_OpenNetwork(const char* networkType, const char* mode, int* port, int timeout,
                              unsigned long options, DulNetworkKey** network);
    // waitMode WaitUnbounded: wait until a connection has delivered its whole A-ASSOCIATE-RQ
    // (or something else, or closed); the connections that have not are waited on together
    // (dulpending.h), each closed when its AssociationRequestTimeout runs out. Ends with DulStopped
    // on a stop request. WaitBounded: look once, DulNoAssociationRequest (0x100015) when
    // nothing is ready. The association key is handed out as soon as it
    // exists; the caller drops it whatever the result.
    CONDITION DUL_ReceiveAssociationRQ(DulNetworkKey** network, int waitMode,
                                       DulAssociationParams* params,
                                       DulAssociationKey** association);
    CONDITION DUL_RejectAssociationRQ(DulAssociationKey** association, DulRejectParams* params);
    CONDITION DUL_AcknowledgeAssociationRQ(DulAssociationKey** association,
                                           DulAssociationParams* params);
    // Reads the next PDU. readMode WaitBounded waits at most timeout seconds for it
    // (-1: the association's timeout) and returns DulReadTimeout unpushed; pdvs is ignored.
    CONDITION DUL_ReadPDVs(DulAssociationKey** association, DulPdvList* pdvs, int readMode,
                           int timeout);
    // Next PDV of the P-DATA-TF last read (its data points into the association's buffer,
    // valid until the next read); DulNoPDVs when none is left.
    CONDITION DUL_NextPDV(DulAssociationKey** association, DulPdv* pdv);
    // Whether DUL_NextPDV has a PDV to hand out (nothing is pushed either way).
    static bool DUL_PDVWaiting(DulAssociationKey* const* association) {
        return association != nullptr && *association != nullptr && (*association)->pdvIndex != -1;
    }
    // Offers room for the fragment of the next P-DATA-TF read: when that PDU holds a single
    // data-set PDV whose fragment fits, the fragment is received straight into it and the
    // PDV handed out points there; otherwise the PDVs point into the key's buffer as always,
    // and the room may have been written to. The offer holds for the next read only
    // (nullptr withdraws it).
    static void DUL_ReceiveFragmentInto(DulAssociationKey** association, uint8_t* area,
                                        size_t room) {
        if (association == nullptr || *association == nullptr) return;
        (*association)->fragmentArea = area;
        (*association)->fragmentAreaRoom = area != nullptr ? room : 0;
    }
    CONDITION DUL_WritePDVs(DulAssociationKey** association, DulPdvList* pdvs);
    CONDITION DUL_AcknowledgeRelease(DulAssociationKey** association);
    CONDITION DUL_DropAssociation(DulAssociationKey** association);
    CONDITION DUL_FreeParameterLists(DulAssociationParams* params);
    CONDITION DUL_DropNetwork(DulNetworkKey** network);
    // Thread-safe: a set flag ends a waiting DUL_ReceiveAssociationRQ within 5 seconds.
    void DUL_RequestStop(bool flag);
    CONDITION DUL_RequestAssociation(DulNetworkKey** network, DulAssociationParams* params,
                                     DulAssociationKey** association);
    CONDITION DUL_ReleaseAssociation(DulAssociationKey** association);
    // Ends an association from this side (for a peer that stays silent past its
    // time-out, or a broken one): sends an A-ABORT with the given source and reason
    // (0, 0: the service user's own decision; 2 and a reason: a fault the upper layer
    // can name) when the protocol state has a transport to send it on, then closes the
    // transport whatever the send's result; state 1. The key stays; drop it with
    // DUL_DropAssociation. Returns the send's condition (normal when it went out or
    // there was none to send).
    CONDITION DUL_AbortAssociation(DulAssociationKey** association, uint8_t source = 0,
                                   uint8_t reason = 0);

    // Makes a presentation context record with its proposed transfer syntax list; the
    // proposed transfer syntaxes follow the accepted one and end with nullptr, e.g.
    //   DUL_MakePresentationCtx(&ctx, RoleDefault, RoleDefault, 1, 0, uid, "", "1.2.840.10008.1.2",
    //   nullptr);
    // Empty texts are skipped. Free it with the lists, by DUL_FreeParameterLists.
    template <class... Syntaxes>
    CONDITION DUL_MakePresentationCtx(DulPresentationContext** ctx, DulRole proposedSCRole,
                                      DulRole acceptedSCRole, uint8_t contextID, uint8_t result,
                                      const char* abstractSyntax,
                                      const char* acceptedTransferSyntax,
                                      Syntaxes... proposedTransferSyntaxes) {
        const char* syntaxes[] = {static_cast<const char*>(proposedTransferSyntaxes)..., nullptr};
        return makePresentationCtx(ctx, proposedSCRole, acceptedSCRole, contextID, result,
                                   abstractSyntax, acceptedTransferSyntax, syntaxes);
    }
    // The same with a null-terminated array of proposed transfer syntaxes.
    CONDITION makePresentationCtx(DulPresentationContext** ctx, DulRole proposedSCRole,
                                  DulRole acceptedSCRole, uint8_t contextID, uint8_t result,
                                  const char* abstractSyntax, const char* acceptedTransferSyntax,
                                  const char* const* proposedTransferSyntaxes);

    // Replaces the timeout given to DUL_OpenNetwork for networks opened afterwards when
    // seconds > 0 (0: use the value given there). Lets tests and the server's own tests
    // use short association time-outs instead of 180 seconds.
    void setAssociationTimeoutOverride(int seconds) { timeoutOverride_ = seconds; }
    // Seconds (when > 0) that bound each step of the associations this object requests
    // (connecting, each read), whatever the network's time-out: a thread that requests on
    // another thread's network can keep its own, shorter bound.
    void setRequestedAssociationTimeout(int seconds) { requestedTimeout_ = seconds; }
    // A descriptor whose readability ends the waits of the associations this object requests
    // from then on: the connect, the TLS handshake and each wait for the peer's next PDU end
    // as a time-out would (-1: none). A sender that must stop at once writes to it.
    void setRequestedWakeFd(int fd) { requestedWakeFd_ = fd; }
    int associationTimeoutOverride() const { return timeoutOverride_; }
    // Seconds a new connection has to deliver its whole A-ASSOCIATE-RQ, for networks
    // opened afterwards: AssociationRequestTimeout unless set here (tests set short ones).
    void setAssociationRequestTimeout(int seconds) { requestTimeout_ = seconds; }
    int associationRequestTimeout() const { return requestTimeout_; }
    // Length of one readability wait of the accept wait (default 5 s), for tests.
    void setAcceptWaitSeconds(int seconds) { acceptWaitSeconds_ = seconds > 0 ? seconds : 1; }
    // The connections still waiting for their A-ASSOCIATE-RQ (see dulpending.h): their
    // bounds (MaxPendingConnections, MaxAssociationsPerAddress), how many associations an
    // address has being served, and what wraps a new socket.
    void setPendingLimits(int maxPending, int maxPerAddress) {
        pending_.setLimits(maxPending, maxPerAddress);
    }
    void setActiveAssociationCount(DulPendingStage::ActiveCount count) {
        pending_.setActiveCount(std::move(count));
    }
    void setStreamFactory(DulPendingStage::StreamFactory factory) {
        pending_.setStreamFactory(std::move(factory));
    }
    size_t pendingConnections() const { return pending_.waitingCount(); }
    // Whether a complete association request waits to be received.
    bool associationRequestWaiting() const { return pending_.requestReady(); }

    // Transport steps of the network side.
    CONDITION initializeNetworkTCP(DulNetworkKey** network, int* port);
    int listeningSocket(DulNetworkKey* key, int port, std::string* reason);
    CONDITION receiveTransportConnectionTCP(DulNetworkKey** network, int waitMode,
                                            DulAssociationParams* params,
                                            DulAssociationKey** association);
    static void setTCPBufferLength(int socket);

  private:
    CONDITION checkNetwork(DulNetworkKey** network, const char* routine);
    CONDITION checkAssociation(DulAssociationKey** association, const char* routine);
    CONDITION createAssociationKey(DulNetworkKey* network, DulAssociationParams* params,
                                   DulAssociationKey** association);
    static void freeAssociationKey(DulAssociationKey** association);
    // Frees the key the caller's pointer holds when it goes, unless kept.
    class AssociationKeyGuard {
      public:
        explicit AssociationKeyGuard(DulAssociationKey** association) : association_(association) {}
        ~AssociationKeyGuard();
        AssociationKeyGuard(const AssociationKeyGuard&) = delete;
        AssociationKeyGuard& operator=(const AssociationKeyGuard&) = delete;
        void keep() { association_ = nullptr; }

      private:
        DulAssociationKey** association_;
    };
    static DulEvent eventForPDUType(uint8_t type, uint32_t length);
    // Ends a connection that has not delivered its A-ASSOCIATE-RQ in time (ARTIM expiry
    // in state 2: the transport is closed) and says so in the log.
    void requestTimedOut(DulNetworkKey** network, DulAssociationKey** association,
                         DulAssociationParams* params);
    // Reads the next PDU head and maps the outcome to an event: network closed
    // (TransportClosed), a time-out (ArtimExpired; or, when timeoutIsEvent is false,
    // DulReadTimeout returned unpushed), otherwise the PDU type's event. Other failures are
    // returned.
    CONDITION nextEvent(DulAssociationKey** association, int mode, int timeout, bool timeoutIsEvent,
                        DulEvent* event);
    void clearRequestorsParams(DulAssociationParams* params);
    // Notes who the peer of a TLS connection is (its handshake done in the pending stage).
    void tlsEstablished(DulAssociationKey* key);
    // Wraps a connection of the network's TLS port in a session (on the stage's thread).
    static DulPendingStage::StreamFactory tlsStreamFactory(DulNetworkKey* network);
    void Log(const char* line) const;

    SettingsList& settings_;
    ConditionClass& cond_;
    DULfsm& fsm_;
    DULparse& parse_;
    DULconstruct& construct_;
    DULmessage& message_;
    SynchLog* log_;
    bool debug_;
    std::atomic<bool> stopRequested_{false};
    int stopWake_;  // eventfd written by DUL_RequestStop, polled by the accept wait
    int timeoutOverride_ = 0;
    int requestedTimeout_ = 0;
    int requestedWakeFd_ = -1;
    int acceptWaitSeconds_ = DUL_ACCEPT_WAIT_SECONDS;
    int requestTimeout_;  // AssociationRequestTimeout, seconds
    DulPendingStage pending_;
};
