// The upper-layer protocol machine (13 states x 19 events, actions AE-1 .. AR-10) and
// the TCP transport its actions send and read through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>

#include "cond.h"
#include "dulkeys.h"
#include "dulpdu.h"
#include "dulstructures.h"

class ConditionClass;
class DULconstruct;
class DULmessage;
class DULparse;
class SettingsList;
class SynchLog;

constexpr int DUL_NUMBER_OF_EVENTS = 19;
constexpr int DUL_NUMBER_OF_STATES = 13;
constexpr int DUL_NUMBER_OF_ACTIONS = 29;
// A cell whose action chooses the next state itself (AE-6, AR-8).
constexpr DulState DUL_NEXT_STATE_BY_ACTION = static_cast<DulState>(-1);
constexpr int DUL_DESCRIPTION_LENGTH = 63;

class DULfsm;
// Every action: (network key or null, association key, parameters) -> condition. The state
// machine then moves the association to the cell's next state, unless the cell leaves that
// to the action.
using DulActionRoutine = CONDITION (DULfsm::*)(DulNetworkKey** network,
                                               DulAssociationKey** association, void* params);

// Called after every action with the state it ran in, the event, the action and the state
// the association is in afterwards.
using DulTransitionHook = std::function<void(DulState, DulEvent, DulAction, DulState)>;

struct ActionEntry {
    DulAction action;
    DulActionRoutine routine;
    char actionDescription[DUL_DESCRIPTION_LENGTH + 1];
};

struct StateTableEntry {
    DulEvent event;
    DulState state;
    DulAction action;
    DulState nextState;  // DUL_NEXT_STATE_BY_ACTION: the action sets it
    char eventDescription[DUL_DESCRIPTION_LENGTH + 1];
    char actionDescription[DUL_DESCRIPTION_LENGTH + 1];
    DulActionRoutine routine;  // null until initializeFSM binds it
};

// Monotonic clock in whole seconds, never 0 (0 means "ARTIM stopped").
time_t dulSeconds();
// The same clock in milliseconds.
long long dulMilliseconds();

class DULfsm {
  public:
    DULfsm(SettingsList& settings, ConditionClass& cond, DULmessage& message, DULparse& parse,
           DULconstruct& construct, bool debug);
    DULfsm(const DULfsm&) = delete;
    DULfsm& operator=(const DULfsm&) = delete;

    void setDebug(bool flag) { debug_ = flag; }

    CONDITION initializeFSM();
    CONDITION PRV_StateMachine(DulNetworkKey** network, DulAssociationKey** association,
                               DulEvent event, DulState state, void* params);
    // For tests and diagnostics: sees every transition (an empty hook sees none).
    void setTransitionHook(DulTransitionHook hook) { transitionHook_ = std::move(hook); }
    // The cell for (event 0..18, state 1..13); for tests and diagnostics.
    const StateTableEntry& stateTableEntry(DulEvent event, DulState state) const;
    static const char* eventDescription(DulEvent event);
    static const char* actionDescription(DulAction action);

    // Transport steps the service operations use.
    CONDITION requestAssociationTCP(DulNetworkKey** network, DulAssociationParams* params,
                                    DulAssociationKey** association);
    // Makes sure the head of the current PDU has been read (mode WaitBounded or
    // WaitUnbounded; timeout -1 means the association's timeout).
    CONDITION readPDUHead(DulAssociationKey** association, uint8_t* buffer, size_t size, int mode,
                          int timeout, uint8_t* type, uint8_t* reserved, uint32_t* length);
    void closeTransportTCP(DulAssociationKey** association);
    // Given: a close that follows an A-ABORT or A-ASSOCIATE-RJ hands the socket (its
    // sending side shut) to this instead of reading away what the peer still sends itself.
    void setCloseAfterAnswer(std::function<void(int socket)> handOff) {
        closeAfterAnswer_ = std::move(handOff);
    }
    // The TLS handshake of an outgoing association on its connected socket.
    CONDITION startClientTls(DulNetworkKey** network, DulAssociationKey* key, const char* host);
    void dump_pdu(const char* caption, const uint8_t* pdu, size_t length);

    // Walks the P-DATA-TF body in the association's receive buffer (receivedDataLength
    // bytes) and sets up the PDV cursor on its first item.
    CONDITION setupPDVs(DulAssociationKey* key);
    // From parsed association PDUs to the parameters (the meaning of their fields).
    CONDITION translateAssociateRQ(DulAssociatePdu& pdu, DulAssociationParams* params);
    CONDITION translateAssociateAC(DulAssociatePdu& pdu, DulAssociationParams* params);

  private:
    // The actions.
    CONDITION AE_1_TransportConnect(DulNetworkKey**, DulAssociationKey**, void*);
    CONDITION AE_2_SendAssociateRQPDU(DulNetworkKey**, DulAssociationKey**, void*);
    CONDITION AE_3_AssociateConfirmationAccept(DulNetworkKey**, DulAssociationKey**, void*);
    CONDITION AE_4_AssociateConfirmationReject(DulNetworkKey**, DulAssociationKey**, void*);
    CONDITION AE_5_TransportConnectResponse(DulNetworkKey**, DulAssociationKey**, void*);
    CONDITION AE_6_ExamineAssociateRequest(DulNetworkKey**, DulAssociationKey**, void*);
    CONDITION AE_7_SendAssociateAC(DulNetworkKey**, DulAssociationKey**, void*);
    CONDITION AE_8_SendAssociateRJ(DulNetworkKey**, DulAssociationKey**, void*);
    CONDITION DT_1_SendPData(DulNetworkKey**, DulAssociationKey**, void*);
    CONDITION DT_2_IndicatePData(DulNetworkKey**, DulAssociationKey**, void*);
    CONDITION AA_1_SendAbort(DulNetworkKey**, DulAssociationKey**, void*);
    CONDITION AA_2_CloseTransport(DulNetworkKey**, DulAssociationKey**, void*);
    CONDITION AA_2T_CloseTransportTimeout(DulNetworkKey**, DulAssociationKey**, void*);
    CONDITION AA_3_IndicatePeerAborted(DulNetworkKey**, DulAssociationKey**, void*);
    CONDITION AA_4_IndicateAPAbort(DulNetworkKey**, DulAssociationKey**, void*);
    CONDITION AA_5_StopARTIMtimer(DulNetworkKey**, DulAssociationKey**, void*);
    CONDITION AA_6_IgnorePDU(DulNetworkKey**, DulAssociationKey**, void*);
    CONDITION AA_7_State13SendAbort(DulNetworkKey**, DulAssociationKey**, void*);
    CONDITION AA_8_UnrecognizedPDUSendAbort(DulNetworkKey**, DulAssociationKey**, void*);
    CONDITION AR_1_SendReleaseRQ(DulNetworkKey**, DulAssociationKey**, void*);
    CONDITION AR_2_IndicateRelease(DulNetworkKey**, DulAssociationKey**, void*);
    CONDITION AR_3_ConfirmRelease(DulNetworkKey**, DulAssociationKey**, void*);
    CONDITION AR_4_SendReleaseRP(DulNetworkKey**, DulAssociationKey**, void*);
    CONDITION AR_5_StopARTIMtimer(DulNetworkKey**, DulAssociationKey**, void*);
    CONDITION AR_6_IndicatePData(DulNetworkKey**, DulAssociationKey**, void*);
    CONDITION AR_7_SendPDATA(DulNetworkKey**, DulAssociationKey**, void*);
    CONDITION AR_8_IndicateARelease(DulNetworkKey**, DulAssociationKey**, void*);
    CONDITION AR_9_SendAReleaseRP(DulNetworkKey**, DulAssociationKey**, void*);
    CONDITION AR_10_ConfirmRelease(DulNetworkKey**, DulAssociationKey**, void*);

    static const ActionEntry kActions[DUL_NUMBER_OF_ACTIONS];

    // Shared steps of the actions.
    CONDITION checkNetworkType(DulAssociationKey* key);
    CONDITION readAssociatePDU(DulAssociationKey** association, uint8_t expectedType,
                               const char* caption, DulAssociatePdu* pdu);
    // A parsed A-ASSOCIATE-RQ must carry an application context and a presentation
    // context item; DulIllegalPdu (pushed, the fault logged) otherwise.
    CONDITION checkAssociateRQ(const DulAssociatePdu& pdu);
    // Answers a request the upper layer cannot accept with an A-ASSOCIATE-RJ (permanent,
    // provider, no reason given); state 13. Returns DulIllegalPdu.
    CONDITION refuseAssociateRQ(DulAssociationKey** association);
    CONDITION indicatePData(DulAssociationKey** association);
    // Reads and drops the body of the current PDU in bounded pieces (AA-6).
    CONDITION discardPDUBody(DulAssociationKey** association);
    // Drops the 4-byte body of a release PDU whose head an action has met, so that a
    // later read on the association starts with a new head.
    void consumeSmallPDU(DulAssociationKey** association);
    CONDITION sendPDataTCP(DulAssociationKey** association, DulPdvList* pdvs);
    CONDITION translatePresentationContextList(LST_HEAD internal, LST_HEAD roles, LST_HEAD extended,
                                               LST_HEAD* out);

    // Transport steps (dultransport.cpp).
    CONDITION sendAssociationRQTCP(DulAssociationParams* params, DulAssociationKey** association);
    CONDITION ReplyAssociationTCP(DulAssociationParams* params, DulAssociationKey** association);
    CONDITION sendAssociatePDU(DulAssociationParams* params, uint8_t type,
                               DulAssociationKey** association, const char* routine);
    CONDITION sendAssociationRJTCP(DulRejectParams* reject, DulAssociationKey** association);
    CONDITION sendAbortTCP(DulRejectParams* abort, DulAssociationKey** association);
    // The A-ABORT of AA-1, AA-7 and AA-8: source and reason as the association key says.
    CONDITION sendProtocolAbort(DulAssociationKey** association);
    CONDITION sendReleaseRQTCP(DulAssociationKey** association);
    CONDITION sendReleaseRPTCP(DulAssociationKey** association);
    CONDITION sendSimplePDU(const DulSimplePdu& pdu, DulAssociationKey** association,
                            const char* routine);
    CONDITION writeDataPDU(DulAssociationKey** association, DulDataPduHead* head);
    CONDITION sendAll(DulAssociationKey* key, const void* data, size_t length, const char* routine);
    CONDITION sendTls(DulAssociationKey* key, const void* data, size_t length, const char* routine);
    CONDITION sendParts(DulAssociationKey* key, const void* head, size_t headLength,
                        const void* body, size_t bodyLength, const char* routine);
    // Reads the head if needed, copies it to buffer[0..5] and reads the body behind it.
    CONDITION readPDU(DulAssociationKey** association, int mode, int timeout, uint8_t* buffer,
                      size_t size, uint8_t* type, uint8_t* reserved, uint32_t* length);
    // Reads the body of the PDU whose head was read into buffer. rest (when given): the
    // body beyond its first `first` bytes goes there instead, in the same calls, when it
    // fits restRoom; *split says whether it did.
    CONDITION readPDUBody(DulAssociationKey** association, int mode, int timeout, uint8_t* buffer,
                          size_t size, uint8_t* type, uint8_t* reserved, uint32_t* length,
                          uint8_t* rest = nullptr, size_t restRoom = 0, size_t first = 0,
                          bool* split = nullptr);
    CONDITION readPDUTCPHead(DulAssociationKey** association, uint8_t* buffer, size_t size,
                             int mode, int timeout, uint8_t* type, uint8_t* reserved,
                             uint32_t* length);
    // Reads exactly size bytes. midPDU: the bytes continue a PDU whose head has been
    // read, so even in mode WaitUnbounded the wait is bounded by the association timeout.
    // Once the first bytes are in, the rest must come within the association timeout;
    // a peer that stalls longer loses its connection (DulNetworkClosed). then: the next
    // thenSize bytes go there (the bytes that follow the first size ones), in the same
    // calls as the first.
    CONDITION readTCP(DulAssociationKey** association, int mode, int timeout, uint8_t* buffer,
                      size_t size, bool midPDU, uint8_t* then = nullptr, size_t thenSize = 0);

    void Log(const char* line) const;

    [[maybe_unused]] SettingsList& settings_;
    ConditionClass& cond_;
    DULmessage& message_;
    DULparse& parse_;
    DULconstruct& construct_;
    SynchLog* log_;
    bool debug_;
    StateTableEntry stateTable_[DUL_NUMBER_OF_EVENTS][DUL_NUMBER_OF_STATES];
    DulTransitionHook transitionHook_;
    std::function<void(int socket)> closeAfterAnswer_;
};

// Waits at most the given number of milliseconds for the socket to become readable
// (0: look once). True when readable (or at end of stream or in error).
bool waitReadable(int socket, long milliseconds);
// Like waitReadable, but also ends (false) when wakeFd becomes readable; wakeFd < 0 is ignored.
bool waitReadableOrWoken(int socket, int wakeFd, long milliseconds);
// Bounds every send on the socket by the given number of seconds (0: no bound).
void dulSetSendTimeout(int socket, int seconds);
// Switches off the delaying of small segments (TCP_NODELAY).
void dulSetNoDelay(int socket);
