/*
 * Carries out the DICOM upper layer's calls by turning them, and the PDUs that arrive, into events
 * for the state machine fsm_. DUL_OpenNetwork builds the network key and, for an acceptor, starts
 * the pending stage; DUL_ReceiveAssociationRQ or DUL_RequestAssociation then makes an association
 * key, which the read, write, release and abort calls use until DUL_DropAssociation frees it.
 * nextEvent() reads a PDU head and names its event, and that event together with the key's
 * protocolState decides what happens. Calls given a key check its tag first, and refusals are
 * pushed through cond_ and returned as conditions.
 */
#include "dulprotocol.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "condition.h"
#include "dulconstruct.h"
#include "dulfsm.h"
#include "dulparse.h"
#include "dulpdu.h"
#include "dultls.h"
#include "settings.h"
#include "synchlog.h"
#include "toolkitstate.h"

namespace {

// Compares just the tag's own length, so whatever follows it in the field does not matter.
bool hasTag(const char* keyType, const char* tag) {
    return std::strncmp(keyType, tag, DUL_KEY_TAG_LENGTH) == 0;
}

// The process's one network, claimed by DUL_OpenNetwork: until the network is handed out,
// leaving counts it as closed again.
class NetworkClaim {
  public:
    // Covers the early returns of DUL_OpenNetwork. Setting the count to zero instead of lowering
    // it also clears what refused attempts to open a second network have added.
    ~NetworkClaim() {
        if (!handedOut_) toolkitProcessState().openNetworks = 0;
    }
    void handedOut() { handedOut_ = true; }

  private:
    bool handedOut_ = false;
};

}  // namespace

// The pending stage logs through Log, and does so from its own thread while it runs.
DUL::DUL(SettingsList& settings, ConditionClass& cond, DULfsm& fsm, DULparse& parse,
         DULconstruct& construct, DULmessage& message, bool debug)
    : settings_(settings),
      cond_(cond),
      fsm_(fsm),
      parse_(parse),
      construct_(construct),
      message_(message),
      log_(cond.synchLog()),
      debug_(debug),
      stopWake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      requestTimeout_(static_cast<int>(settings.number("AssociationRequestTimeout"))),
      pending_([this](const std::string& line) { Log(line.c_str()); }) {}

DUL::~DUL() {
    if (stopWake_ >= 0) close(stopWake_);
}

void DUL::Log(const char* line) const { logLine(log_, line); }

// The helpers keep flags of their own, so the setting is passed on to them.
void DUL::DUL_SetDebug(bool flag) {
    debug_ = flag;
    fsm_.setDebug(flag);
    construct_.setDebug(flag);
    parse_.setDebug(flag);
}

void DUL::DUL_RequestStop(bool flag) {
    // Stored before either wake, so that whoever wakes finds the flag set. Two wakes are needed:
    // one for a take waiting in the pending stage, one for a wait that polls stopWake_.
    stopRequested_.store(flag);
    if (flag) pending_.wakeTaker();
    if (stopWake_ < 0) return;
    if (flag) {
        // Wake the accept wait at once instead of at the end of its current poll.
        uint64_t one = 1;
        ssize_t written = write(stopWake_, &one, sizeof one);
        (void)written;
    } else {
        // One read sets the eventfd's counter back to zero however many stops were requested, so
        // an old stop does not end the next wait. The descriptor is non-blocking, so the read
        // returns even when nothing is there.
        uint64_t pending = 0;
        ssize_t drained = read(stopWake_, &pending, sizeof pending);
        (void)drained;
    }
}

CONDITION DUL::checkNetwork(DulNetworkKey** network, const char* routine) {
    // Both levels are tested before the tag is read: the caller's pointer and the key it points
    // to.
    if (network == nullptr || *network == nullptr) {
        return cond_.COND_PushCondition(DulNullKey, message_.DUL_Message(DulNullKey), routine);
    }
    if (!hasTag((*network)->keyType, DUL_KEY_NETWORK)) {
        return cond_.COND_PushCondition(DulIllegalKey, message_.DUL_Message(DulIllegalKey),
                                        routine);
    }
    return DulNormal;
}

// Works as checkNetwork does, but with the association's tag, so a network key passed by mistake
// is refused with DulIllegalKey.
CONDITION DUL::checkAssociation(DulAssociationKey** association, const char* routine) {
    if (association == nullptr || *association == nullptr) {
        return cond_.COND_PushCondition(DulNullKey, message_.DUL_Message(DulNullKey), routine);
    }
    if (!hasTag((*association)->keyType, DUL_KEY_ASSOCIATION)) {
        return cond_.COND_PushCondition(DulIllegalKey, message_.DUL_Message(DulIllegalKey),
                                        routine);
    }
    return DulNormal;
}

DulEvent DUL::eventForPDUType(uint8_t type, uint32_t length) {
    // Added in 64 bits, because a length of 0xFFFFFFFF plus the head would wrap to a small number
    // and pass. The limit is applied to the two associate PDUs that carry variable items; other
    // types are not measured here.
    bool tooLong = uint64_t(length) + DUL_PDU_HEAD_LENGTH > DUL_MAX_ASSOCIATE_PDU;
    switch (type) {
        case DUL_TYPEASSOCIATERQ:
            return tooLong ? DulEvent::InvalidPdu : DulEvent::AssociateRQPdu;
        case DUL_TYPEASSOCIATEAC:
            return tooLong ? DulEvent::InvalidPdu : DulEvent::AssociateACPdu;
        case DUL_TYPEASSOCIATERJ:
            return DulEvent::AssociateRJPdu;
        case DUL_TYPEDATA:
            return DulEvent::PDataPdu;
        case DUL_TYPERELEASERQ:
            return DulEvent::ReleaseRQPdu;
        case DUL_TYPERELEASERP:
            return DulEvent::ReleaseRPPdu;
        case DUL_TYPEABORT:
            return DulEvent::AbortPdu;
        default:
            return DulEvent::InvalidPdu;
    }
}

// Sets *event and returns DulNormal when there is something for the state machine, including a
// close by the peer; any other condition leaves *event as it was. With timeoutIsEvent false, a
// time-out comes back as DulReadTimeout and the caller decides what becomes of the association.
CONDITION DUL::nextEvent(DulAssociationKey** association, int mode, int timeout,
                         bool timeoutIsEvent, DulEvent* event) {
    uint8_t head[DUL_PDU_HEAD_LENGTH];
    uint8_t type = 0, reserved = 0;
    uint32_t length = 0;
    CONDITION cond =
        fsm_.readPDUHead(association, head, sizeof head, mode, timeout, &type, &reserved, &length);
    DulAssociationKey* key = *association;
    // A close is an event and no error, since what it means depends on the state the association
    // is in.
    if (cond == DulNetworkClosed) {
        *event = DulEvent::TransportClosed;
        return DulNormal;
    }
    if (cond == DulReadTimeout) {
        if (!timeoutIsEvent) return DulReadTimeout;
        *event = DulEvent::ArtimExpired;
        return DulNormal;
    }
    // A head the upper layer itself refuses is an invalid PDU: the state machine answers
    // it with an A-ABORT that names the fault (the condition pushed says which).
    if (cond == DulUnrecognizedPdu || cond == DulIllegalPduLength) {
        // Filled in before the event is returned, so that the values are in place if the state
        // machine sends an A-ABORT.
        key->abortParams = {
            0, DUL_ABORT_PROVIDER,
            cond == DulUnrecognizedPdu ? DUL_ABORT_UNRECOGNIZED_PDU : DUL_ABORT_INVALID_PARAMETER};
        *event = DulEvent::InvalidPdu;
        return DulNormal;
    }
    if (cond != DulNormal) return cond;
    *event = eventForPDUType(type, length);
    // Should the state machine not expect this PDU, its A-ABORT says so.
    key->abortParams = {
        0, DUL_ABORT_PROVIDER,
        *event == DulEvent::InvalidPdu ? DUL_ABORT_INVALID_PARAMETER : DUL_ABORT_UNEXPECTED_PDU};
    return DulNormal;
}

CONDITION DUL::createAssociationKey(DulNetworkKey* network, DulAssociationParams* params,
                                    DulAssociationKey** association) {
    // maxPDU must have been checked by the caller, because it sets the size of the allocation:
    // 16384 gives a buffer of 16484 bytes.
    size_t bufferLength = size_t(params->maxPDU) + 100;
    // The key and its receive buffer are one allocation.
    void* memory = std::calloc(1, sizeof(DulAssociationKey) + bufferLength);
    if (memory == nullptr) {
        return cond_.COND_PushCondition(DulKeyCreateFailure, "%s",
                                        message_.DUL_Message(DulKeyCreateFailure));
    }
    // Built in place inside the calloc block, so it must not be deleted; freeAssociationKey() runs
    // the destructor and then calls free.
    auto* key = new (memory) DulAssociationKey();
    dulCopyField(key->keyType, DUL_KEY_ASSOCIATION);
    dulCopyField(key->networkType, network->networkType);
    key->applicationFunction = network->applicationFunction;
    key->remoteNode[0] = '\0';
    // The association keeps its own copies of the network's state and time-outs, so later changes
    // to one association do not touch the others.
    key->protocolState = network->initialState;
    key->timeout = network->timeout;
    key->timerStart = 0;
    key->requestDeadline = 0;
    key->requestTimeout = network->requestTimeout;
    key->abortParams = {0, DUL_ABORT_PROVIDER, DUL_ABORT_UNEXPECTED_PDU};
    key->answerSent = false;
    key->maxPDVInput = params->maxPDU;
    key->inputState = DUL_HEAD_NEEDED;
    // -1 means that no PDV is waiting; DUL_NextPDV answers DulNoPDVs while it stands.
    key->pdvIndex = -1;
    // The buffer begins right behind the key and is released with it, so it is not freed by
    // itself.
    key->fragmentBuffer = static_cast<uint8_t*>(memory) + sizeof(DulAssociationKey);
    key->fragmentBufferLength = static_cast<uint32_t>(bufferLength);
    // Set explicitly, so that freeing a key that was not connected does not close some other
    // descriptor.
    key->socket = DUL_NO_SOCKET;
    *association = key;
    return DulNormal;
}

// Frees through the caller's own pointer, so the caller's handle becomes null as well.
DUL::AssociationKeyGuard::~AssociationKeyGuard() {
    if (association_ != nullptr) freeAssociationKey(association_);
}

// The network key owns its TLS object; deleting a null pointer is harmless when there is none. The
// listening sockets are not closed here, so whoever destroys the key closes them first.
DulNetworkKey::~DulNetworkKey() { delete tls; }

void DUL::freeAssociationKey(DulAssociationKey** association) {
    DulAssociationKey* key = *association;
    if (key == nullptr) return;
    // TLS is ended before its socket is closed, since it works on top of that socket.
    if (key->tls != nullptr) dulTlsClose(key->tls);
    key->tls = nullptr;
    if (key->socket != DUL_NO_SOCKET) close(key->socket);
    std::memset(key->keyType, 0, sizeof key->keyType);  // a stale handle then fails the tag check
    // Called by hand to match the placement new in createAssociationKey(); free alone would leave
    // the members' own resources behind.
    key->~DulAssociationKey();
    std::free(key);
    *association = nullptr;
}

CONDITION DUL::DUL_OpenNetwork(const char* networkType, const char* mode, int* port, int timeout,
                               unsigned long options, DulNetworkKey** network) {
    fsm_.initializeFSM();
    *network = nullptr;
    // The count is raised even when the call is refused; DUL_DropNetwork and NetworkClaim set it
    // back to zero, so refused calls leave nothing over.
    if (toolkitProcessState().openNetworks++ != 0) {
        return cond_.COND_PushCondition(DulNetworkAlreadyInitialized, "%s",
                                        message_.DUL_Message(DulNetworkAlreadyInitialized));
    }
    // Declared after the test above, so a refused second open does not mark the first network as
    // closed.
    NetworkClaim claim;
    int function = 0;
    if (networkType == nullptr || std::strcmp(networkType, DUL_NETWORK_TCP) != 0) {
        return cond_.COND_PushCondition(DulUnsupportedNetwork,
                                        message_.DUL_Message(DulUnsupportedNetwork),
                                        networkType == nullptr ? "" : networkType);
    }
    if (mode != nullptr && std::strcmp(mode, DUL_AE_ACCEPTOR) == 0) {
        function = DUL_AEACCEPTOR;
    } else if (mode != nullptr && std::strcmp(mode, DUL_AE_REQUESTOR) == 0) {
        function = DUL_AEREQUESTOR;
    } else if (mode != nullptr && std::strcmp(mode, DUL_AE_BOTH) == 0) {
        function = DUL_AEBOTH;
    } else {
        return cond_.COND_PushCondition(DulUnrecognizedAE, message_.DUL_Message(DulUnrecognizedAE),
                                        mode == nullptr ? "" : mode);
    }
    std::unique_ptr<DulNetworkKey> key(new (std::nothrow) DulNetworkKey());
    if (!key) {
        return cond_.COND_PushCondition(DulKeyCreateFailure, "%s",
                                        message_.DUL_Message(DulKeyCreateFailure));
    }
    dulCopyField(key->keyType, DUL_KEY_NETWORK);
    dulCopyField(key->networkType, networkType);
    key->applicationFunction = function;
    key->initialState = DulState::Sta1;
    // An override above zero wins; otherwise the caller's value counts, with 100 in place of zero
    // or less. Without an override, 30 stays 30 and -1 becomes 100; with an override of 5, both
    // become 5.
    key->timeout = timeoutOverride_ > 0 ? timeoutOverride_ : (timeout <= 0 ? 100 : timeout);
    key->requestTimeout = requestTimeout_;
    key->options = options;
    key->port = port == nullptr ? 0 : *port;
    key->listenSocket = DUL_NO_SOCKET;

    // The set-up call wants a pointer to a pointer; this second handle lets key keep the ownership
    // until success is certain.
    DulNetworkKey* handle = key.get();
    CONDITION cond = initializeNetworkTCP(&handle, port);
    if (cond != DulNormal) {
        // No key is handed out; the half-built one goes and the network counts as closed.
        if (key->listenSocket != DUL_NO_SOCKET) close(key->listenSocket);
        if (key->tlsListenSocket != DUL_NO_SOCKET) close(key->tlsListenSocket);
        return cond;
    }
    // From here on no step returns a failure, so the network stays counted as open.
    claim.handedOut();
    *network = key.release();
    if (((*network)->applicationFunction & DUL_AEACCEPTOR) != 0) {
        // New connections wait for their requests side by side, on the stage's thread.
        DulPendingStage::Setup setup;
        setup.listenSocket = (*network)->listenSocket;
        if ((*network)->tlsListenSocket != DUL_NO_SOCKET) {
            // Its connections' handshakes run there too, each within its own deadline.
            setup.secureListenSocket = (*network)->tlsListenSocket;
            // The factory is made from the network key, so that key has to outlive the stage;
            // DUL_DropNetwork stops the stage before it deletes the key.
            setup.secureFactory = tlsStreamFactory(*network);
        }
        setup.requestTimeoutSeconds = (*network)->requestTimeout;
        setup.sendTimeoutSeconds = (*network)->timeout;
        pending_.start(setup);
        // Closes after an answer are finished there as well.
        fsm_.setCloseAfterAnswer(
            [this](int socket) { pending_.linger(socket, DUL_ANSWER_LINGER_MS); });
    }
    return DulNormal;
}

// Expects key->tls to be set, and is called once the receiving side has the connection.
void DUL::tlsEstablished(DulAssociationKey* key) {
    // With mutual TLS the peer's certificate says who it is; its subject goes to the log
    // with the association.
    dulCopyField(key->peerCommonName, dulTlsPeerCommonName(key->tls).c_str());
    const std::string description = dulTlsDescription(key->tls);
    const auto subject = description.find(", certificate subject ");
    if (subject != std::string::npos)
        dulCopyField(key->peerSubject, description.substr(subject + 22).c_str());
    // A peer with a certificate subject is logged even without debugging; other TLS connections
    // appear in debug mode.
    if (debug_ || subject != std::string::npos)
        Log(("(DUL::DUL_ReceiveAssociationRQ) TLS with " + std::string(key->peerAddress) + ": " +
             description)
                .c_str());
}

// Empties what a peer's request fills in. maxPDU is the caller's own setting and is left alone.
void DUL::clearRequestorsParams(DulAssociationParams* params) {
    params->applicationContextName[0] = '\0';
    params->callingAPTitle[0] = '\0';
    params->calledAPTitle[0] = '\0';
    params->respondingAPTitle[0] = '\0';
    params->result = 0;
    params->resultSource = 0;
    params->diagnostic = 0;
    params->callingPresentationAddress[0] = '\0';
    params->calledPresentationAddress[0] = '\0';
    // The lists are let go here, not freed, so a caller that uses params again must first call
    // DUL_FreeParameterLists.
    params->requestedPresentationContexts = nullptr;
    params->acceptedPresentationContexts = nullptr;
    params->maxOperationsInvoked = 0;
    params->maxOperationsPerformed = 0;
    params->requesterImplementationClassUID[0] = '\0';
    params->requesterImplementationVersionName[0] = '\0';
    params->peerMaxPDU = 0;
}

// DulNormal does not mean that a request arrived: a peer that ran out of time or closed early also
// ends so, and the key's protocolState tells the difference. Once the key has been created, a
// failure leaves it with the caller, who gives it back with DUL_DropAssociation.
CONDITION DUL::DUL_ReceiveAssociationRQ(DulNetworkKey** network, int waitMode,
                                        DulAssociationParams* params,
                                        DulAssociationKey** association) {
    CONDITION cond = checkNetwork(network, "DUL_ReceiveAssociationRQ");
    if (cond != DulNormal) return cond;
    if (((*network)->applicationFunction & DUL_AEACCEPTOR) == 0) {
        return cond_.COND_PushCondition(DulIllegalAccept, "%s",
                                        message_.DUL_Message(DulIllegalAccept));
    }
    // Checked before the key is made, because maxPDU fixes the size of its receive buffer.
    if (params->maxPDU < DUL_MIN_MAXPDU || params->maxPDU > DUL_MAX_MAXPDU) {
        return cond_.COND_PushCondition(DulIllegalParameter,
                                        message_.DUL_Message(DulIllegalParameter), "maxPDU",
                                        "DUL_ReceiveAssociationRQ");
    }
    cond = createAssociationKey(*network, params, association);
    if (cond != DulNormal) return cond;
    // Comes before the transport is received, so that what this connection writes into params is
    // not wiped again.
    clearRequestorsParams(params);

    if (std::strcmp((*network)->networkType, DUL_NETWORK_TCP) != 0) {
        return cond_.COND_PushCondition(DulUnsupportedNetwork,
                                        message_.DUL_Message(DulUnsupportedNetwork),
                                        (*network)->networkType);
    }
    // Obtains the connection and gives the key its socket and stream before the first event goes
    // to the state machine.
    cond = receiveTransportConnectionTCP(network, waitMode, params, association);
    if (cond != DulNormal) return cond;

    cond = fsm_.PRV_StateMachine(network, association, DulEvent::TransportConnIndication,
                                 (*network)->initialState, params);
    if (cond != DulNormal) return cond;

    // The pending stage has read the request (or what came instead) in the time the
    // connection had from its arrival, over TLS after its handshake; the reads below take
    // those bytes first.
    DulAssociationKey* key = *association;
    if (key->tls != nullptr) tlsEstablished(key);

    DulEvent event = DulEvent::InvalidPdu;
    // A time-out counts as the event ArtimExpired here, so that it ends in the same clean-up as a
    // request that broke off halfway.
    cond = nextEvent(association, WaitBounded, -1, true, &event);
    if (cond != DulNormal) return cond;
    if (event == DulEvent::ArtimExpired) {
        requestTimedOut(network, association, params);
        return DulNormal;
    }
    cond =
        fsm_.PRV_StateMachine(network, association, event, (*association)->protocolState, params);
    // Sta2 is the state in which the request is still awaited. In a later state the same condition
    // belongs to something else and is returned as it is.
    if (cond == DulReadTimeout && key->protocolState == DulState::Sta2) {
        // Part of the request came, the rest not in time.
        requestTimedOut(network, association, params);
        return DulNormal;
    }
    if (cond == DulNetworkClosed && key->protocolState == DulState::Sta2) {
        // The peer closed in the middle of its request: as if it had closed before it.
        fsm_.PRV_StateMachine(network, association, DulEvent::TransportClosed, key->protocolState,
                              params);
        // The contexts read so far are freed before clearRequestorsParams() sets their pointer to
        // null; in the other order they would leak.
        dulFreeContextList(&params->requestedPresentationContexts);
        clearRequestorsParams(params);
        return DulNormal;
    }
    if (cond == DulUnsupportedProtocol) {
        // In the DICOM standard's terms: rejected permanently, by the service provider's ACSE
        // part, because the protocol version is not supported. The caller gets
        // DulUnsupportedProtocol whatever becomes of sending the answer.
        DulRejectParams reject{1, 2, 2};
        fsm_.PRV_StateMachine(network, association, DulEvent::AssociateResponseReject,
                              (*association)->protocolState, &reject);
        return DulUnsupportedProtocol;
    }
    return cond;
}

// Serves both kinds of time-out, whether nothing came or just part of the request. params must
// still hold the calling address, which goes into the log line.
void DUL::requestTimedOut(DulNetworkKey** network, DulAssociationKey** association,
                          DulAssociationParams* params) {
    DulAssociationKey* key = *association;
    fsm_.PRV_StateMachine(network, association, DulEvent::ArtimExpired, key->protocolState, params);
    // Closes the transport explicitly, so that it does not depend on which action the state
    // machine took.
    fsm_.closeTransportTCP(association);
    Log(("(DUL::DUL_ReceiveAssociationRQ): No complete association request within " +
         std::to_string(key->requestTimeout) + " seconds from " +
         params->callingPresentationAddress + "; connection closed")
            .c_str());
}

CONDITION DUL::DUL_RejectAssociationRQ(DulAssociationKey** association, DulRejectParams* params) {
    CONDITION cond = checkAssociation(association, "DUL_RejectAssociationRQ");
    if (cond != DulNormal) return cond;
    // These are the reasons that the DICOM standard defines for a rejection by the service user;
    // the others are reserved there and are refused before anything is sent.
    switch (params->reason) {
        case 1:
        case 2:
        case 3:
        case 7:
            break;
        default:
            return cond_.COND_PushCondition(DulIllegalRejectReason,
                                            message_.DUL_Message(DulIllegalRejectReason),
                                            unsigned(params->reason));
    }
    if (params->result != DUL_REJECT_PERMANENT && params->result != DUL_REJECT_TRANSIENT) {
        return cond_.COND_PushCondition(DulIllegalRejectResult,
                                        message_.DUL_Message(DulIllegalRejectResult),
                                        unsigned(params->result));
    }
    // The source is fixed at 1, the service user, whatever the caller put into params, because the
    // reasons allowed above have their meaning just for that source.
    DulRejectParams reject{params->result, 1, params->reason};
    return fsm_.PRV_StateMachine(nullptr, association, DulEvent::AssociateResponseReject,
                                 (*association)->protocolState, &reject);
}

CONDITION DUL::DUL_AcknowledgeAssociationRQ(DulAssociationKey** association,
                                            DulAssociationParams* params) {
    CONDITION cond = checkAssociation(association, "DUL_AcknowledgeAssociationRQ");
    if (cond != DulNormal) return cond;
    // No network key is passed, since the association's own key holds what the answer needs.
    return fsm_.PRV_StateMachine(nullptr, association, DulEvent::AssociateResponseAccept,
                                 (*association)->protocolState, params);
}

// Reads one PDU and passes it to the state machine. The PDVs of a data PDU are then fetched one at
// a time with DUL_NextPDV, not through the list parameter.
CONDITION DUL::DUL_ReadPDVs(DulAssociationKey** association, DulPdvList*, int readMode,
                            int timeout) {
    CONDITION cond = checkAssociation(association, "DUL_ReadPDVs");
    if (cond != DulNormal) return cond;
    DulEvent event = DulEvent::InvalidPdu;
    // With WaitBounded, a time-out returns DulReadTimeout and the association goes on, so the
    // caller may read again. In the other modes it becomes ArtimExpired and goes through the state
    // machine.
    cond = nextEvent(association, readMode, timeout, readMode != WaitBounded, &event);
    if (cond != DulNormal) return cond;
    cond =
        fsm_.PRV_StateMachine(nullptr, association, event, (*association)->protocolState, nullptr);
    const DulState state = (*association)->protocolState;
    // Sta6 is an established association, and Sta7 one that waits for the answer to its own
    // release request; both can receive data.
    if (cond == DulIllegalPdu && (state == DulState::Sta6 || state == DulState::Sta7)) {
        // A P-DATA-TF whose PDV items do not add up: an invalid PDU parameter.
        (*association)->abortParams = {0, DUL_ABORT_PROVIDER, DUL_ABORT_INVALID_PARAMETER};
        // The result of the abort is dropped on purpose: the caller gets DulIllegalPdu, the cause
        // of it.
        fsm_.PRV_StateMachine(nullptr, association, DulEvent::InvalidPdu, state, nullptr);
    }
    return cond;
}

// Hands out the PDV parsed earlier and parses the following one in advance. With two PDVs, the
// first call returns item 0 and prepares item 1, the second returns item 1 and sets the index to
// -1, and the third gets DulNoPDVs.
CONDITION DUL::DUL_NextPDV(DulAssociationKey** association, DulPdv* pdv) {
    CONDITION cond = checkAssociation(association, "DUL_NextPDV");
    if (cond != DulNormal) return cond;
    DulAssociationKey* key = *association;
    if (key->pdvIndex == -1) {
        return cond_.COND_PushCondition(DulNoPDVs, "%s", message_.DUL_Message(DulNoPDVs));
    }
    *pdv = key->currentPDV;
    key->pdvIndex++;
    // Tested after the step forward, so nothing is read past the last item.
    if (uint32_t(key->pdvIndex) >= key->pdvCount) {
        key->pdvIndex = -1;
        return DulNormal;
    }
    // The walk in DT-2 has checked that every item lies inside the received body.
    const uint8_t* end = key->fragmentBuffer + key->receivedDataLength;
    DulByteReader in(key->pdvPointer, size_t(end - key->pdvPointer));
    // pdvPointer still stands at the item just handed out, so that item is read once more to step
    // over it. Then the pointer is moved to the following item, which becomes currentPDV.
    DulPdv handedOut{};
    dulReadPdvItem(in, &handedOut);
    key->pdvPointer = const_cast<uint8_t*>(in.current());
    dulReadPdvItem(in, &key->currentPDV);
    return DulNormal;
}

// Whether data may be sent is decided by the state machine from the key's present state.
CONDITION DUL::DUL_WritePDVs(DulAssociationKey** association, DulPdvList* pdvs) {
    CONDITION cond = checkAssociation(association, "DUL_WritePDVs");
    if (cond != DulNormal) return cond;
    return fsm_.PRV_StateMachine(nullptr, association, DulEvent::PDataRequest,
                                 (*association)->protocolState, pdvs);
}

CONDITION DUL::DUL_AcknowledgeRelease(DulAssociationKey** association) {
    CONDITION cond = checkAssociation(association, "DUL_AcknowledgeRelease");
    if (cond != DulNormal) return cond;
    cond = fsm_.PRV_StateMachine(nullptr, association, DulEvent::ReleaseResponse,
                                 (*association)->protocolState, nullptr);
    // Goes by severity and not by DulNormal, because other conditions also count as success. If
    // the reply failed, the association is left as it is for the caller.
    if (CONDITION_Severity(cond) != SEV_SUCC) return cond;
    // The reply is out; the transport is closed at once rather than waiting for the peer.
    return fsm_.PRV_StateMachine(nullptr, association, DulEvent::ArtimExpired,
                                 (*association)->protocolState, nullptr);
}

// Neither asks for a release nor sends an A-ABORT of its own; a caller that wants an orderly end
// does that first. Afterwards the caller's pointer is null.
CONDITION DUL::DUL_DropAssociation(DulAssociationKey** association) {
    CONDITION cond = checkAssociation(association, "DUL_DropAssociation");
    if (cond != DulNormal) return cond;
    fsm_.closeTransportTCP(association);
    freeAssociationKey(association);
    return DulNormal;
}

// The counterpart of the receive and request calls, which fill these lists but leave them to the
// caller.
CONDITION DUL::DUL_FreeParameterLists(DulAssociationParams* params) {
    dulFreeContextList(&params->requestedPresentationContexts);
    dulFreeContextList(&params->acceptedPresentationContexts);
    return DulNormal;
}

CONDITION DUL::DUL_DropNetwork(DulNetworkKey** network) {
    CONDITION cond = checkNetwork(network, "DUL_DropNetwork");
    if (cond != DulNormal) return cond;
    DulNetworkKey* key = *network;
    // What came on this network and never became an association goes with it.
    pending_.stop();
    // Once the stage has stopped, closes after an answer no longer go through it.
    fsm_.setCloseAfterAnswer(nullptr);
    if ((key->applicationFunction & DUL_AEACCEPTOR) && key->listenSocket != DUL_NO_SOCKET) {
        close(key->listenSocket);
        key->listenSocket = DUL_NO_SOCKET;
    }
    if (key->tlsListenSocket != DUL_NO_SOCKET) {
        close(key->tlsListenSocket);
        key->tlsListenSocket = DUL_NO_SOCKET;
    }
    // Allows the next DUL_OpenNetwork, including when refused opens had raised the count above
    // one.
    toolkitProcessState().openNetworks = 0;
    std::memset(key->keyType, 0, sizeof key->keyType);
    delete key;
    *network = nullptr;
    return DulNormal;
}

// On success the key is in Sta6 and belongs to the caller. On any failure after its creation the
// guard frees it and sets the caller's pointer to null.
CONDITION DUL::DUL_RequestAssociation(DulNetworkKey** network, DulAssociationParams* params,
                                      DulAssociationKey** association) {
    CONDITION cond = checkNetwork(network, "DUL_RequestAssociation");
    if (cond != DulNormal) return cond;
    if (((*network)->applicationFunction & DUL_AEREQUESTOR) == 0) {
        return cond_.COND_PushCondition(DulIllegalRequest, "%s",
                                        message_.DUL_Message(DulIllegalRequest));
    }
    if (params->maxPDU < DUL_MIN_MAXPDU || params->maxPDU > DUL_MAX_MAXPDU) {
        return cond_.COND_PushCondition(DulIllegalParameter,
                                        message_.DUL_Message(DulIllegalParameter), "maxPDU",
                                        "DUL_RequestAssociation");
    }
    cond = createAssociationKey(*network, params, association);
    if (cond != DulNormal) return cond;
    // Values above zero, and descriptors from zero up, replace what the key took over from the
    // network; they are set before the first event so that connecting already heeds them.
    if (requestedTimeout_ > 0) (*association)->timeout = requestedTimeout_;
    if (requestedWakeFd_ >= 0) (*association)->wakeFd = requestedWakeFd_;
    // A failure hands back no key.
    AssociationKeyGuard guard(association);

    // The first event sets up the transport; the request itself goes out with the confirmation
    // event that follows.
    cond = fsm_.PRV_StateMachine(network, association, DulEvent::AssociateRequestLocal,
                                 (*network)->initialState, params);
    if (cond != DulNormal) {
        // Takes the state machine back out of the half-made connection before the guard frees the
        // key.
        fsm_.PRV_StateMachine(network, association, DulEvent::TransportClosed,
                              (*association)->protocolState, params);
        return cond_.COND_PushCondition(DulAssociationEstablishFailure, "%s",
                                        message_.DUL_Message(DulAssociationEstablishFailure));
    }
    cond = fsm_.PRV_StateMachine(network, association, DulEvent::TransportConnConfirmLocal,
                                 (*association)->protocolState, params);
    if (cond != DulNormal) return cond;
    // The answer is awaited at most the association's time-out; a peer that accepts the
    // connection but never answers gets an A-ABORT.
    DulEvent event = DulEvent::InvalidPdu;
    // Here a time-out is no event, because the branch below has to abort and report it as a
    // failure to establish.
    cond = nextEvent(association, WaitBounded, -1, false, &event);
    if (cond == DulReadTimeout) {
        // Comes before the function returns, since the guard then frees the key that the abort
        // needs.
        DUL_AbortAssociation(association);
        // Two conditions are pushed, the cause first, and the general failure is the one returned.
        cond_.COND_PushCondition(DulReadTimeout, "%s", message_.DUL_Message(DulReadTimeout));
        cond = cond_.COND_PushCondition(DulAssociationEstablishFailure, "%s",
                                        message_.DUL_Message(DulAssociationEstablishFailure));
    } else if (cond == DulNormal) {
        cond = fsm_.PRV_StateMachine(network, association, event, (*association)->protocolState,
                                     params);
    }
    // DulNormal alone just says that the event was handled; Sta6 is what shows that the peer
    // accepted.
    if (cond == DulNormal && (*association)->protocolState != DulState::Sta6) {
        // Some other PDU was answered with an A-ABORT: that is no association.
        cond = cond_.COND_PushCondition(DulAssociationEstablishFailure, "%s",
                                        message_.DUL_Message(DulAssociationEstablishFailure));
    }
    if (cond != DulNormal) return cond;
    // Reached after the last check, so that every failure above still frees the key.
    guard.keep();
    return DulNormal;
}

// Sends the release request and waits for what the peer answers. The key is not freed here; the
// caller does that with DUL_DropAssociation.
CONDITION DUL::DUL_ReleaseAssociation(DulAssociationKey** association) {
    CONDITION cond = checkAssociation(association, "DUL_ReleaseAssociation");
    if (cond != DulNormal) return cond;
    cond = fsm_.PRV_StateMachine(nullptr, association, DulEvent::ReleaseRequest,
                                 (*association)->protocolState, nullptr);
    if (cond != DulNormal) return cond;
    // P-DATA-TF PDUs the peer still had under way before it saw the request are read
    // and dropped; the answer that counts is the first PDU of another kind.
    do {
        // If two data PDUs arrive ahead of the release reply, the loop runs three times. It also
        // ends when the state is no longer Sta7, for instance after an abort.
        DulEvent event = DulEvent::InvalidPdu;
        cond = nextEvent(association, WaitBounded, -1, true, &event);
        if (cond != DulNormal) return cond;
        cond = fsm_.PRV_StateMachine(nullptr, association, event, (*association)->protocolState,
                                     nullptr);
    } while (cond == DulPDataArrived && (*association)->protocolState == DulState::Sta7);
    if (cond == DulReadTimeout) {
        // Pushed here because the waiting read hands its time-out back as a plain condition; the
        // value returned stays DulReadTimeout.
        cond_.COND_PushCondition(DulReadTimeout, "%s", message_.DUL_Message(DulReadTimeout));
    }
    return cond;
}

// Ends the association from any state and leaves the key allocated but idle, so
// DUL_DropAssociation is still needed.
CONDITION DUL::DUL_AbortAssociation(DulAssociationKey** association, uint8_t source,
                                    uint8_t reason) {
    CONDITION cond = checkAssociation(association, "DUL_AbortAssociation");
    if (cond != DulNormal) return cond;
    DulAssociationKey* key = *association;
    // Set before the event, because the state machine takes the A-ABORT's source and reason from
    // the key.
    key->abortParams = {0, source, reason};
    const DulState state = key->protocolState;
    const int stateCode = static_cast<int>(state);
    // The range is tested first, because the state selects an entry in the table. Without a
    // socket, or in a state with no action for an abort, nothing is sent and the result stays
    // DulNormal.
    if (stateCode >= 1 && stateCode <= DUL_NUMBER_OF_STATES && key->socket != DUL_NO_SOCKET &&
        fsm_.stateTableEntry(DulEvent::AbortRequest, state).action != DulAction::NoAction) {
        cond = fsm_.PRV_StateMachine(nullptr, association, DulEvent::AbortRequest, state, nullptr);
    }
    // No wait for the peer to close: the transport goes at once.
    fsm_.closeTransportTCP(association);
    // Back to the values of an unconnected key: no timer, no half-read PDU and no PDV waiting, so
    // a later call finds nothing left from the aborted association.
    key->timerStart = 0;
    key->inputState = DUL_HEAD_NEEDED;
    key->pdvIndex = -1;
    key->protocolState = DulState::Sta1;
    return cond;
}
