// The protocol machine: its state table, its actions and the translation of received
// association PDUs into the association parameters. The transport steps the actions
// call are in dultransport.cpp.
#include "dulfsm.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "condition.h"
#include "dulcond.h"
#include "dulconstruct.h"
#include "dulparse.h"
#include "settings.h"
#include "synchlog.h"

namespace {

using A = DulAction;

// One cell of the table below. The state is kept as a plain number so that the table stays
// readable; the constructor converts it into a DulState.
struct Cell {
    DulAction action;
    int nextState;  // the state's number; BY_ACTION: the action chooses
};

// Marks an event that cannot be handled in a state. Its routine stays null, so PRV_StateMachine
// reports an error and returns before the 0 could be taken as a next state.
constexpr Cell no{A::NoAction, 0};
// Used by the AE-6 cell in state 2 and the AR-8 cell in state 7. Those two actions write
// protocolState themselves, because the outcome depends on the PDU or on the side of the
// association.
constexpr int BY_ACTION = static_cast<int>(DUL_NEXT_STATE_BY_ACTION);

// The state transition table, one row per event, one column per state 1..13.
// It is the standard's table cell for cell with two departures: an A-ASSOCIATE-RQ PDU
// in state 5 runs AA-4 and goes to state 1 (the standard: AA-8, state 13), and an
// ARTIM expiry in state 7 (no A-RELEASE-RP within the time-out) runs AA-2T.
// clang-format off
constexpr Cell kCells[DUL_NUMBER_OF_EVENTS][DUL_NUMBER_OF_STATES] = {
//                Sta1           Sta2                  Sta3           Sta4           Sta5           Sta6           Sta7            Sta8           Sta9           Sta10           Sta11          Sta12          Sta13
/* Evt1  */ {{A::AE_1, 4},  no,                   no,            no,            no,            no,            no,             no,            no,            no,             no,            no,            no},
/* Evt2  */ {no,            no,                   no,            {A::AE_2, 5},  no,            no,            no,             no,            no,            no,             no,            no,            no},
/* Evt3  */ {no,            {A::AA_1, 13},        {A::AA_8, 13}, no,            {A::AE_3, 6},  {A::AA_8, 13}, {A::AA_8, 13},  {A::AA_8, 13}, {A::AA_8, 13}, {A::AA_8, 13},  {A::AA_8, 13}, {A::AA_8, 13}, {A::AA_6, 13}},
/* Evt4  */ {no,            {A::AA_1, 13},        {A::AA_8, 13}, no,            {A::AE_4, 1},  {A::AA_8, 13}, {A::AA_8, 13},  {A::AA_8, 13}, {A::AA_8, 13}, {A::AA_8, 13},  {A::AA_8, 13}, {A::AA_8, 13}, {A::AA_6, 13}},
/* Evt5  */ {{A::AE_5, 2},  no,                   no,            no,            no,            no,            no,             no,            no,            no,             no,            no,            no},
/* Evt6  */ {no,            {A::AE_6, BY_ACTION}, {A::AA_8, 13}, no,            {A::AA_4, 1},  {A::AA_8, 13}, {A::AA_8, 13},  {A::AA_8, 13}, {A::AA_8, 13}, {A::AA_8, 13},  {A::AA_8, 13}, {A::AA_8, 13}, {A::AA_7, 13}},
/* Evt7  */ {no,            no,                   {A::AE_7, 6},  no,            no,            no,            no,             no,            no,            no,             no,            no,            no},
/* Evt8  */ {no,            no,                   {A::AE_8, 13}, no,            no,            no,            no,             no,            no,            no,             no,            no,            no},
/* Evt9  */ {no,            no,                   no,            no,            no,            {A::DT_1, 6},  no,             {A::AR_7, 8},  no,            no,             no,            no,            no},
/* Evt10 */ {no,            {A::AA_1, 13},        {A::AA_8, 13}, no,            {A::AA_8, 13}, {A::DT_2, 6},  {A::AR_6, 7},   {A::AA_8, 13}, {A::AA_8, 13}, {A::AA_8, 13},  {A::AA_8, 13}, {A::AA_8, 13}, {A::AA_6, 13}},
/* Evt11 */ {no,            no,                   no,            no,            no,            {A::AR_1, 7},  no,             no,            no,            no,             no,            no,            no},
/* Evt12 */ {no,            {A::AA_1, 13},        {A::AA_8, 13}, no,            {A::AA_8, 13}, {A::AR_2, 8},  {A::AR_8, BY_ACTION}, {A::AA_8, 13}, {A::AA_8, 13}, {A::AA_8, 13}, {A::AA_8, 13}, {A::AA_8, 13}, {A::AA_6, 13}},
/* Evt13 */ {no,            {A::AA_1, 13},        {A::AA_8, 13}, no,            {A::AA_8, 13}, {A::AA_8, 13}, {A::AR_3, 1},   {A::AA_8, 13}, {A::AA_8, 13}, {A::AR_10, 12}, {A::AR_3, 1},  {A::AA_8, 13}, {A::AA_6, 13}},
/* Evt14 */ {no,            no,                   no,            no,            no,            no,            no,             {A::AR_4, 13}, {A::AR_9, 11}, no,             no,            {A::AR_4, 13}, no},
/* Evt15 */ {no,            no,                   {A::AA_1, 13}, {A::AA_2, 1},  {A::AA_1, 13}, {A::AA_1, 13}, {A::AA_1, 13},  {A::AA_1, 13}, {A::AA_1, 13}, {A::AA_1, 13},  {A::AA_1, 13}, {A::AA_1, 13}, no},
/* Evt16 */ {no,            {A::AA_2, 1},         {A::AA_3, 1},  no,            {A::AA_3, 1},  {A::AA_3, 1},  {A::AA_3, 1},   {A::AA_3, 1},  {A::AA_3, 1},  {A::AA_3, 1},   {A::AA_3, 1},  {A::AA_3, 1},  {A::AA_2, 1}},
/* Evt17 */ {no,            {A::AA_5, 1},         {A::AA_4, 1},  {A::AA_4, 1},  {A::AA_4, 1},  {A::AA_4, 1},  {A::AA_4, 1},   {A::AA_4, 1},  {A::AA_4, 1},  {A::AA_4, 1},   {A::AA_4, 1},  {A::AA_4, 1},  {A::AR_5, 1}},
/* Evt18 */ {no,            {A::AA_2, 1},         no,            no,            no,            no,            {A::AA_2T, 1},  no,            no,            no,             no,            no,            {A::AA_2, 1}},
/* Evt19 */ {no,            {A::AA_1, 13},        {A::AA_8, 13}, no,            {A::AA_8, 13}, {A::AA_8, 13}, {A::AA_8, 13},  {A::AA_8, 13}, {A::AA_8, 13}, {A::AA_8, 13},  {A::AA_8, 13}, {A::AA_8, 13}, {A::AA_7, 13}},
};
// clang-format on

const char* const kEventDescriptions[DUL_NUMBER_OF_EVENTS] = {
    "A-ASSOCIATE request (local user)",  "Transport conn confirmation (local)",
    "A-ASSOCIATE-AC PDU (on transport)", "A-ASSOCIATE-RJ PDU (on transport)",
    "Transport connection indication",   "A-ASSOCIATE-RQ PDU (on tranport)",
    "A-ASSOCIATE resp prim (accept)",    "A-ASSOCIATE resp prim (reject)",
    "P-DATA request primitive",          "P-DATA-TF PDU (on transport)",
    "A-RELEASE request primitive",       "A-RELEASE-RQ PDU (on transport)",
    "A-RELEASE-RP PDU (on transport)",   "A-RELEASE response primitive",
    "A-ABORT request primitive",         "A-ABORT PDU (on transport)",
    "Transport connection closed",       "ARTIM timer expired (rej/rel)",
    "Unrecognized/invalid PDU",
};

// Reads back what the role bytes of an item say: 1/0 gives RoleSCU, 0/1 gives RoleSCP and 1/1
// gives RoleBoth.
DulRole roleFromBytes(uint8_t scu, uint8_t scp) {
    if (scu == scp) return RoleBoth;
    return scu == 1 ? RoleSCU : RoleSCP;
}

// Roles are keyed by SOP class UID, not by context ID, so contexts of the same class get the same
// item. The first match counts; null means that the peer sent none, which callers turn into
// RoleDefault.
DulRoleItem* findRole(LST_HEAD roles, const char* uid) {
    if (roles == nullptr) return nullptr;
    for (LstNode* node = LIST_First(roles); node != nullptr; node = node->next) {
        auto* role = static_cast<DulRoleItem*>(node);
        if (std::strcmp(role->SOPClassUID, uid) == 0) return role;
    }
    return nullptr;
}

// The application information a list of extended negotiation items gives a SOP class, into
// info/length (left as they are when the list names the class nowhere).
void findExtended(LST_HEAD items, const char* uid, uint8_t* info, uint8_t* length) {
    // The caller's defaults survive when nothing matches, so info and length must be initialised
    // before the call. info needs room for as many bytes as an item can hold.
    if (items == nullptr) return;
    for (LstNode* node = LIST_First(items); node != nullptr; node = node->next) {
        auto* item = static_cast<DulExtendedItem*>(node);
        if (std::strcmp(item->SOPClassUID, uid) != 0) continue;
        std::memcpy(info, item->info, item->infoLength);
        *length = item->infoLength;
        return;
    }
}

// Owns a parsed association PDU's lists for the length of an action.
struct ParsedPdu {
    // Has to start out without lists: an action can return before the parser has filled the
    // record, and the destructor runs then too.
    DulAssociatePdu pdu;
    ~ParsedPdu() { dulFreeAssociatePduLists(pdu); }
};

}  // namespace

// Codes and texts in code order; the routines are bound to the table by initializeFSM.
const ActionEntry DULfsm::kActions[DUL_NUMBER_OF_ACTIONS] = {
    {A::AE_1, &DULfsm::AE_1_TransportConnect, "AE 1 Transport Connect"},
    {A::AE_2, &DULfsm::AE_2_SendAssociateRQPDU, "AE 2 Send Associate RQ PDU"},
    {A::AE_3, &DULfsm::AE_3_AssociateConfirmationAccept, "AE 3 Associate Confirmation Accept"},
    {A::AE_4, &DULfsm::AE_4_AssociateConfirmationReject, "AE 4 Associate Confirmation Reject"},
    {A::AE_5, &DULfsm::AE_5_TransportConnectResponse, "AE 5 Transport Connect Response"},
    {A::AE_6, &DULfsm::AE_6_ExamineAssociateRequest, "AE 6 Examine Associate Request"},
    {A::AE_7, &DULfsm::AE_7_SendAssociateAC, "AE 7 Send Associate AC"},
    {A::AE_8, &DULfsm::AE_8_SendAssociateRJ, "AE 8 Send Associate RJ"},
    {A::DT_1, &DULfsm::DT_1_SendPData, "DT 1 Send P DATA PDU"},
    {A::DT_2, &DULfsm::DT_2_IndicatePData, "DT 2 Indicate P DATA PDU Received"},
    {A::AA_1, &DULfsm::AA_1_SendAbort, "AA 1 Send A ABORT PDU"},
    {A::AA_2, &DULfsm::AA_2_CloseTransport, "AA 2 Close Transport"},
    {A::AA_2T, &DULfsm::AA_2T_CloseTransportTimeout, "AA 2 Close Transport (Read Timeout)"},
    {A::AA_3, &DULfsm::AA_3_IndicatePeerAborted, "AA 3 Indicate Peer Aborted"},
    {A::AA_4, &DULfsm::AA_4_IndicateAPAbort, "AA 4 Indicate AP Abort"},
    {A::AA_5, &DULfsm::AA_5_StopARTIMtimer, "AA 5 Stop ARTIM timer"},
    {A::AA_6, &DULfsm::AA_6_IgnorePDU, "AA 6 Ignore PDU"},
    {A::AA_7, &DULfsm::AA_7_State13SendAbort, "AA 7 State 13 Send Abort"},
    {A::AA_8, &DULfsm::AA_8_UnrecognizedPDUSendAbort, "AA 8 Unrecognized PDU Send Abort"},
    {A::AR_1, &DULfsm::AR_1_SendReleaseRQ, "AR 1 Send Release RQ"},
    {A::AR_2, &DULfsm::AR_2_IndicateRelease, "AR 2 Indicate Release"},
    {A::AR_3, &DULfsm::AR_3_ConfirmRelease, "AR 3 Confirm Release"},
    {A::AR_4, &DULfsm::AR_4_SendReleaseRP, "AR 4 Send Release RP"},
    {A::AR_5, &DULfsm::AR_5_StopARTIMtimer, "AR 5 Stop ARTIM timer"},
    {A::AR_6, &DULfsm::AR_6_IndicatePData, "AR 6 Indicate P DATA PDU"},
    {A::AR_7, &DULfsm::AR_7_SendPDATA, "AR 7 Send P DATA PDU"},
    {A::AR_8, &DULfsm::AR_8_IndicateARelease, "AR 8 Indicate A RELEASE"},
    {A::AR_9, &DULfsm::AR_9_SendAReleaseRP, "AR 9 Send A RELEASE RP"},
    {A::AR_10, &DULfsm::AR_10_ConfirmRelease, "AR 10 Confirm Release"},
};

// Copies the compact cells into the full table but binds no routines yet. Until initializeFSM has
// run, PRV_StateMachine finds a null routine in every entry and answers with an error.
DULfsm::DULfsm(SettingsList& settings, ConditionClass& cond, DULmessage& message, DULparse& parse,
               DULconstruct& construct, bool debug)
    : settings_(settings),
      cond_(cond),
      message_(message),
      parse_(parse),
      construct_(construct),
      log_(cond.synchLog()),
      debug_(debug) {
    for (int event = 0; event < DUL_NUMBER_OF_EVENTS; ++event) {
        for (int state = 1; state <= DUL_NUMBER_OF_STATES; ++state) {
            // States count from 1 and columns from 0, so state 1 is in column 0 and state 13 in
            // column 12.
            StateTableEntry& entry = stateTable_[event][state - 1];
            entry.event = static_cast<DulEvent>(event);
            entry.state = static_cast<DulState>(state);
            entry.action = kCells[event][state - 1].action;
            entry.nextState = static_cast<DulState>(kCells[event][state - 1].nextState);
            entry.eventDescription[0] = '\0';
            entry.actionDescription[0] = '\0';
            entry.routine = nullptr;
        }
    }
}

void DULfsm::Log(const char* line) const { logLine(log_, line); }

// Can be called with an unchecked code: one outside the table gives an empty string rather than a
// read past the array.
const char* DULfsm::eventDescription(DulEvent event) {
    const int code = static_cast<int>(event);
    return code >= 0 && code < DUL_NUMBER_OF_EVENTS ? kEventDescriptions[code] : "";
}

const char* DULfsm::actionDescription(DulAction action) {
    int code = static_cast<int>(action);
    return code >= 0 && code < DUL_NUMBER_OF_ACTIONS ? kActions[code].actionDescription : "";
}

// Does no range check. The event must lie within the table and the state between 1 and 13, which
// PRV_StateMachine verifies before it calls this.
const StateTableEntry& DULfsm::stateTableEntry(DulEvent event, DulState state) const {
    return stateTable_[static_cast<int>(event)][static_cast<int>(state) - 1];
}

// Must run before the first event. It fills only entries that are still empty, so calling it again
// changes nothing.
CONDITION DULfsm::initializeFSM() {
    for (auto& row : stateTable_) {
        for (StateTableEntry& entry : row) {
            if (entry.action != A::NoAction && entry.routine == nullptr) {
                // The action's code is used directly as the index, so kActions has to keep the
                // order of the DulAction codes. An entry out of place would bind the wrong routine
                // without any error.
                const ActionEntry& action = kActions[static_cast<int>(entry.action)];
                entry.routine = action.routine;
                // The precision limits the text to DUL_DESCRIPTION_LENGTH characters and snprintf
                // terminates it, so a longer description is cut.
                std::snprintf(entry.actionDescription, sizeof entry.actionDescription, "%.*s",
                              DUL_DESCRIPTION_LENGTH, action.actionDescription);
            }
            if (entry.eventDescription[0] == '\0') {
                std::snprintf(entry.eventDescription, sizeof entry.eventDescription, "%.*s",
                              DUL_DESCRIPTION_LENGTH, eventDescription(entry.event));
            }
        }
    }
    return DulNormal;
}

// Runs one step of the protocol: it checks the codes, looks up the cell, calls its action and then
// moves the association to the next state. params is passed on untouched and must point to the
// type that the chosen action casts it to, for instance DulPdvList for sending data or
// DulRejectParams for a rejection.
CONDITION DULfsm::PRV_StateMachine(DulNetworkKey** network, DulAssociationKey** association,
                                   DulEvent event, DulState state, void* params) {
    const int eventCode = static_cast<int>(event);
    const int stateCode = static_cast<int>(state);
    if (eventCode < 0 || eventCode >= DUL_NUMBER_OF_EVENTS) {
        Log(("(DULfsm::PRV_StateMachine): Bad event: " + std::to_string(eventCode)).c_str());
        Log("(DULfsm::PRV_StateMachine): This must be a coding error of some kind.");
        return cond_.COND_PushCondition(DulFsmError, message_.DUL_Message(DulFsmError), stateCode,
                                        eventCode);
    }
    if (stateCode < 1 || stateCode > DUL_NUMBER_OF_STATES) {
        Log(("(DULfsm::PRV_StateMachine): Bad state: " + std::to_string(stateCode)).c_str());
        Log("(DULfsm::PRV_StateMachine): This must be a coding error of some kind.");
        return cond_.COND_PushCondition(DulFsmError, message_.DUL_Message(DulFsmError), stateCode,
                                        eventCode);
    }
    const StateTableEntry& entry = stateTableEntry(event, state);
    // The event is known but not allowed in this state, for example a P-DATA request in state 1.
    // Nothing has run yet and the state stays as it was.
    if (entry.routine == nullptr) {
        Log(("(DULfsm::PRV_StateMachine): No action defined, state: " + std::to_string(stateCode) +
             " event " + std::to_string(eventCode))
                .c_str());
        return cond_.COND_PushCondition(DulFsmError, message_.DUL_Message(DulFsmError), stateCode,
                                        eventCode);
    }
    CONDITION cond = (this->*entry.routine)(network, association, params);
    // Fetched after the action, which was given the address of this pointer. It must point to an
    // association at this stage.
    DulAssociationKey* key = *association;
    // Applied whatever condition the action returned: an abort that could not be sent still leads
    // to state 13. The caller therefore has to look at the returned condition, not just at the
    // state.
    if (entry.nextState != DUL_NEXT_STATE_BY_ACTION) key->protocolState = entry.nextState;
    // The hook is optional. It gets the state before the event and the one now in force, including
    // a state chosen by the action itself.
    if (transitionHook_) transitionHook_(state, event, entry.action, key->protocolState);
    return cond;
}

// Run by the actions before they read or send, so that an association of another network type is
// refused with a condition and not handed to the TCP routines.
CONDITION DULfsm::checkNetworkType(DulAssociationKey* key) {
    if (std::strcmp(key->networkType, DUL_NETWORK_TCP) != 0) {
        return cond_.COND_PushCondition(
            DulUnsupportedNetwork, message_.DUL_Message(DulUnsupportedNetwork), key->networkType);
    }
    return DulNormal;
}

// ---------------------------------------------------------------------------------
// Translation of received association PDUs.

CONDITION DULfsm::translatePresentationContextList(LST_HEAD internal, LST_HEAD roles,
                                                   LST_HEAD extended, LST_HEAD* out) {
    // Turns the context items of a received request into the contexts that the application
    // negotiates on. Roles and extended information arrive in separate lists and are joined to
    // each context by its abstract syntax. On failure *out keeps the part already built, and the
    // caller must free it.
    static const char* kRoutine = "translatePresentationContextList";
    *out = LIST_New();
    if (*out == nullptr) {
        return cond_.COND_PushCondition(DulListCreateFailed,
                                        message_.DUL_Message(DulListCreateFailed), kRoutine);
    }
    for (LstNode* node = internal == nullptr ? nullptr : LIST_First(internal); node != nullptr;
         node = node->next) {
        auto* item = static_cast<DulPresentationContextItem*>(node);
        // Items of another type are passed over without an error. checkAssociateRQ counts by the
        // same test, so a request that passes it yields at least one context here.
        if (item->type != DUL_TYPEPRESENTATIONCONTEXTRQ) continue;
        auto* context = new (std::nothrow) DulPresentationContext();
        if (context == nullptr) {
            return cond_.COND_PushCondition(DulMallocError, message_.DUL_Message(DulMallocError),
                                            kRoutine, int(sizeof(DulPresentationContext)));
        }
        *context = DulPresentationContext();
        // Appended before it is filled, so each later error return leaves the context to the owner
        // of the list.
        LIST_Append(*out, context);
        context->presentationContextID = item->contextID;
        dulCopyField(context->abstractSyntax, item->abstractSyntax.data);
        context->result = 0;
        context->acceptedTransferSyntax[0] = '\0';
        context->acceptedSCRole = RoleDefault;
        // Needs the abstract syntax copied above, since that is the search key.
        DulRoleItem* role = findRole(roles, context->abstractSyntax);
        context->proposedSCRole =
            role == nullptr ? RoleDefault : roleFromBytes(role->scuRole, role->scpRole);
        findExtended(extended, context->abstractSyntax, context->proposedExtended,
                     &context->proposedExtendedLength);
        context->proposedTransferSyntaxes = LIST_New();
        // Checked before the loop because each syntax is appended to this list right after its
        // allocation.
        if (context->proposedTransferSyntaxes == nullptr) {
            return cond_.COND_PushCondition(DulListCreateFailed,
                                            message_.DUL_Message(DulListCreateFailed), kRoutine);
        }
        // A context without a transfer syntax stays in the list with none proposed: the
        // negotiation refuses that context alone.
        for (LstNode* t = LIST_First(item->transferSyntaxList); t != nullptr; t = t->next) {
            auto* syntax = new (std::nothrow) DulTransferSyntaxItem();
            if (syntax == nullptr) {
                return cond_.COND_PushCondition(DulMallocError,
                                                message_.DUL_Message(DulMallocError), kRoutine,
                                                int(sizeof(DulTransferSyntaxItem)));
            }
            dulCopyField(syntax->transferSyntax, static_cast<DulSubItem*>(t)->data);
            LIST_Append(context->proposedTransferSyntaxes, syntax);
        }
    }
    return DulNormal;
}

// Moves a parsed request into the service parameters. The titles are written first, so a failing
// context translation leaves them changed while the context list in params is still untouched.
CONDITION DULfsm::translateAssociateRQ(DulAssociatePdu& pdu, DulAssociationParams* params) {
    dulCopyField(params->calledAPTitle, pdu.calledAPTitle);
    dulCopyField(params->callingAPTitle, pdu.callingAPTitle);
    dulCopyField(params->applicationContextName, pdu.applicationContext.data);

    // Holds the list during the translation, so that an error return frees a partly built one.
    DulContextList contexts;
    CONDITION cond =
        translatePresentationContextList(pdu.presentationContextList, pdu.userInfo.SCUSCPRoleList,
                                         pdu.userInfo.extendedNegotiationList, contexts.out());
    // The specific cause is already on the condition stack; this adds the general one, which is
    // also the code that the caller sees.
    if (cond != DulNormal) {
        return cond_.COND_PushCondition(DulPCTranslationFailure,
                                        message_.DUL_Message(DulPCTranslationFailure),
                                        "AE_6_ExamineAssociateRequest");
    }
    // Hands the list over to params, which is responsible for it from here on.
    params->requestedPresentationContexts = contexts.release();
    params->peerMaxPDU = pdu.userInfo.maxLength.maxLength;
    dulCopyField(params->requesterImplementationClassUID, pdu.userInfo.implementationClassUID.data);
    dulCopyField(params->requesterImplementationVersionName,
                 pdu.userInfo.implementationVersionName.data);
    return DulNormal;
}

CONDITION DULfsm::translateAssociateAC(DulAssociatePdu& pdu, DulAssociationParams* params) {
    static const char* kRoutine = "AE_3_AssociateConfirmationAccept";
    // The answer's called title goes into a field of its own, so the title that was asked for
    // stays available in calledAPTitle.
    dulCopyField(params->respondingAPTitle, pdu.calledAPTitle);
    dulCopyField(params->callingAPTitle, pdu.callingAPTitle);
    dulCopyField(params->applicationContextName, pdu.applicationContext.data);

    // Owns the contexts until the whole answer has been accepted; params gets the list in one step
    // at the end.
    DulContextList accepted(LIST_New());
    if (accepted.get() == nullptr) {
        return cond_.COND_PushCondition(DulListCreateFailed,
                                        message_.DUL_Message(DulListCreateFailed), kRoutine);
    }
    CONDITION cond = DulNormal;
    for (LstNode* node = pdu.presentationContextList == nullptr
                             ? nullptr
                             : LIST_First(pdu.presentationContextList);
         node != nullptr && cond == DulNormal; node = node->next) {
        auto* item = static_cast<DulPresentationContextItem*>(node);
        // Only answer items are translated; anything else in the list is ignored.
        if (item->type != DUL_TYPEPRESENTATIONCONTEXTAC) continue;
        auto* context = new (std::nothrow) DulPresentationContext();
        if (context == nullptr) {
            cond = cond_.COND_PushCondition(DulMallocError, message_.DUL_Message(DulMallocError),
                                            kRoutine, int(sizeof(DulPresentationContext)));
            break;
        }
        *context = DulPresentationContext();
        LIST_Append(accepted.get(), context);
        context->presentationContextID = item->contextID;
        context->result = item->result;
        context->proposedSCRole = RoleDefault;
        context->acceptedSCRole = RoleDefault;
        // An answer item names its context by ID and does not repeat the abstract syntax, so that
        // is looked up in our own request, along with the role we proposed. An ID that was never
        // proposed leaves both at their defaults.
        if (params->requestedPresentationContexts != nullptr) {
            for (LstNode* r = LIST_First(params->requestedPresentationContexts); r != nullptr;
                 r = r->next) {
                auto* requested = static_cast<DulPresentationContext*>(r);
                if (requested->presentationContextID == item->contextID) {
                    dulCopyField(context->abstractSyntax, requested->abstractSyntax);
                    context->proposedSCRole = requested->proposedSCRole;
                    break;
                }
            }
        }
        // Comes after the lookup above because roles and extended information are found by the
        // abstract syntax.
        DulRoleItem* role = findRole(pdu.userInfo.SCUSCPRoleList, context->abstractSyntax);
        if (role != nullptr) context->acceptedSCRole = roleFromBytes(role->scuRole, role->scpRole);
        findExtended(pdu.userInfo.extendedNegotiationList, context->abstractSyntax,
                     context->acceptedExtended, &context->acceptedExtendedLength);
        int count = item->transferSyntaxList == nullptr ? 0 : LIST_Size(item->transferSyntaxList);
        if (count > 0) {
            dulCopyField(context->acceptedTransferSyntax,
                         LIST_FirstAs<DulSubItem>(item->transferSyntaxList)->data);
        }
        // An accepted context, result 0, must name exactly one transfer syntax, or the two sides
        // could not agree on an encoding. Result 0 with two syntaxes ends the translation, while a
        // refused context with none passes.
        if (item->result == 0 && count != 1) {
            cond = cond_.COND_PushCondition(DulPeerIllegalXferSyntaxCount,
                                            message_.DUL_Message(DulPeerIllegalXferSyntaxCount),
                                            count);
        }
    }
    // The list is dropped here on failure and params keeps its previous accepted contexts, though
    // the titles have already been overwritten.
    if (cond != DulNormal) return cond;
    params->acceptedPresentationContexts = accepted.release();
    params->peerMaxPDU = pdu.userInfo.maxLength.maxLength;
    dulCopyField(params->acceptorImplementationClassUID, pdu.userInfo.implementationClassUID.data);
    dulCopyField(params->acceptorImplementationVersionName,
                 pdu.userInfo.implementationVersionName.data);
    return DulNormal;
}

// ---------------------------------------------------------------------------------
// P-DATA-TF reading.

CONDITION DULfsm::setupPDVs(DulAssociationKey* key) {
    // Checks the whole body before it offers the first item, so a malformed later item refuses the
    // PDU at once. The fields are reset first: after a failure the index is -1 and the count 0.
    key->pdvIndex = -1;
    key->pdvCount = 0;
    key->pdvPointer = nullptr;
    DulByteReader walk(key->fragmentBuffer, key->receivedDataLength);
    uint32_t count = 0;
    bool tooShort = false;
    // Each step takes a 4-byte length and skips that many bytes, and the last item must end
    // exactly at the end of the body. With 20 bytes, two items of length 6 take 10 each and fit;
    // if the second said 7, the skip would fail.
    while (walk.remaining() > 0) {
        ++count;
        uint32_t itemLength = 0;
        if (!walk.u32(itemLength)) {  // a length field cut off by the end of the PDU
            tooShort = true;
            break;
        }
        // An item shorter than its context ID and control header describes no fragment.
        if (itemLength < 2) {
            Log("(DULfsm::DT_2_IndicatePData) PDV item shorter than 2 bytes.");
            tooShort = true;
            break;
        }
        if (!walk.skip(itemLength)) {
            tooShort = true;
            break;
        }
    }
    // A count of 0 means an empty body, for which the loop never ran.
    if (tooShort || count == 0) {
        Log(("(DULfsm::DT_2_IndicatePData) PDV Lengths don't add up correctly: " +
             std::to_string(count) + " pdvs")
                .c_str());
        Log("(DULfsm::DT_2_IndicatePData) In DT_2_IndicatePData.  This probably indicates a "
            "malformed P DATA PDU.");
        return cond_.COND_PushCondition(DulIllegalPdu, message_.DUL_Message(DulIllegalPdu),
                                        unsigned(key->nextPDUType));
    }
    // The walk has consumed its reader, so the first item is read by a new one from the start of
    // the buffer.
    DulByteReader first(key->fragmentBuffer, key->receivedDataLength);
    dulReadPdvItem(first, &key->currentPDV);
    key->pdvCount = count;
    key->pdvIndex = 0;
    key->pdvPointer = key->fragmentBuffer;
    // Success is DulPDataArrived, not DulNormal, so callers must test for that code.
    return DulPDataArrived;
}

// Reads the body of a P-DATA-TF for both DT-2 and AR-6 and makes its first item current. If the
// caller has offered memory of its own, a lone data-set fragment can land there directly and need
// not be copied.
CONDITION DULfsm::indicatePData(DulAssociationKey** association) {
    DulAssociationKey* key = *association;
    CONDITION cond = checkNetworkType(key);
    if (cond != DulNormal) return cond;
    key->pdvIndex = -1;
    key->pdvCount = 0;
    key->receivedDataLength = 0;
    // The offer holds for one PDU. It is withdrawn before the read, so a failure or a later PDU
    // cannot write into memory the caller may have taken back.
    uint8_t* area = key->fragmentArea;
    const size_t room = key->fragmentAreaRoom;
    key->fragmentArea = nullptr;
    key->fragmentAreaRoom = 0;
    uint8_t type = 0, reserved = 0;
    uint32_t length = 0;
    // The head check has bounded the length by the receive maximum; the buffer is larger.
    // Memory offered for the fragment takes the body beyond the first item's head (length,
    // context ID, control header) whenever it fits, as if that item were the only one.
    constexpr uint32_t kItemHead = 6;
    bool split = false;
    cond =
        readPDUBody(association, WaitUnbounded, -1, key->fragmentBuffer, key->fragmentBufferLength,
                    &type, &reserved, &length, area, room, kItemHead, &split);
    if (cond != DulNormal) return cond;
    if (split) {
        // After a split, the first 6 bytes are in the buffer: the item length in bytes 0 to 3, the
        // context ID in byte 4 and the control header in byte 5. The rest lies in the caller's
        // memory.
        uint8_t* body = key->fragmentBuffer;
        uint32_t itemLength = 0;
        DulByteReader(body, kItemHead).u32(itemLength);
        const uint8_t control = body[5];
        // The item fills the PDU exactly when its length is the PDU's less its own 4-byte length
        // field. A PDU of 1006 bytes with an item of 1002 qualifies and carries a fragment of
        // 1000; a smaller item length means that something follows.
        if (itemLength == length - 4 && (control & DUL_MCH_COMMAND) == 0) {
            // So it is: a data-set fragment, handed out where it landed.
            key->receivedDataLength = kItemHead;
            // The data pointer refers to the caller's memory, not to the fragment buffer, so the
            // fragment lives as long as that memory does.
            key->currentPDV = DulPdv{length - kItemHead, body[4], DUL_DATASETPDV,
                                     (control & DUL_MCH_LAST) ? 1u : 0u, area};
            key->pdvCount = 1;
            key->pdvIndex = 0;
            key->pdvPointer = body;
            return DulPDataArrived;
        }
        // Anything else is walked in the buffer as always.
        std::memcpy(body + kItemHead, area, length - kItemHead);
    }
    // At this stage the body lies in one piece in the buffer, either read there or copied back,
    // which is what setupPDVs needs for its walk.
    key->receivedDataLength = length;
    return setupPDVs(key);
}

// ---------------------------------------------------------------------------------
// Association PDUs.

CONDITION DULfsm::readAssociatePDU(DulAssociationKey** association, uint8_t expectedType,
                                   const char* caption, DulAssociatePdu* pdu) {
    // Reads the head alone first, because the type and the length decide whether the PDU is wanted
    // and how large the buffer must be. The body is read and parsed only after both have passed.
    uint8_t head[DUL_PDU_HEAD_LENGTH];
    uint8_t type = 0, reserved = 0;
    uint32_t length = 0;
    CONDITION cond =
        readPDUHead(association, head, sizeof head, WaitUnbounded, -1, &type, &reserved, &length);
    if (cond != DulNormal) return cond;
    // Tested before any memory is allocated for the body.
    if (type != expectedType) {
        return cond_.COND_PushCondition(DulUnexpectedPdu, "%s",
                                        message_.DUL_Message(DulUnexpectedPdu));
    }
    // The buffer is sized from the announced length, which is bounded first.
    if (uint64_t(length) + DUL_PDU_HEAD_LENGTH > DUL_MAX_ASSOCIATE_PDU ||
        length + DUL_PDU_HEAD_LENGTH < DUL_ASSOCIATE_FIXED_LENGTH) {
        return cond_.COND_PushCondition(DulIllegalPdu, message_.DUL_Message(DulIllegalPdu),
                                        unsigned(type));
    }
    // The announced length excludes the head, but the buffer has to hold both, as the parser is
    // given the PDU from its first byte.
    size_t size = size_t(length) + DUL_PDU_HEAD_LENGTH;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
    if (!buffer) {
        return cond_.COND_PushCondition(DulMallocError, message_.DUL_Message(DulMallocError),
                                        "readAssociatePDU", int(size));
    }
    cond = readPDU(association, WaitUnbounded, -1, buffer.get(), size, &type, &reserved, &length);
    if (cond != DulNormal) return cond;
    if (debug_) dump_pdu(caption, buffer.get(), size);
    return parse_.parseAssociate(buffer.get(), length, pdu);
}

// ---------------------------------------------------------------------------------
// The actions.

CONDITION DULfsm::AE_1_TransportConnect(DulNetworkKey** network, DulAssociationKey** association,
                                        void* params) {
    DulAssociationKey* key = *association;
    // The first thing to expect on the new connection is the head of a PDU.
    key->inputState = DUL_HEAD_NEEDED;
    CONDITION cond =
        requestAssociationTCP(network, static_cast<DulAssociationParams*>(params), association);
    return cond;
}

CONDITION DULfsm::AE_2_SendAssociateRQPDU(DulNetworkKey**, DulAssociationKey** association,
                                          void* params) {
    // params must be the DulAssociationParams from which the request is built.
    CONDITION cond = checkNetworkType(*association);
    if (cond == DulNormal)
        cond = sendAssociationRQTCP(static_cast<DulAssociationParams*>(params), association);
    return cond;
}

CONDITION DULfsm::AE_3_AssociateConfirmationAccept(DulNetworkKey**, DulAssociationKey** association,
                                                   void* params) {
    // Takes in the peer's acceptance: it reads the PDU, translates it into the service parameters
    // and adopts the peer's limit for later sending.
    DulAssociationKey* key = *association;
    auto* service = static_cast<DulAssociationParams*>(params);
    CONDITION cond = checkNetworkType(key);
    if (cond == DulNormal) {
        ParsedPdu parsed;
        cond = readAssociatePDU(association, DUL_TYPEASSOCIATEAC, "Associate Accept", &parsed.pdu);
        // The conditions listed here reach the caller unchanged, since they tell a wrong PDU, a
        // time-out and a closed connection apart. Any other failure is reported as DulIllegalPdu.
        if (cond != DulNormal && cond != DulUnexpectedPdu && cond != DulIllegalPdu &&
            cond != DulReadTimeout && cond != DulNetworkClosed) {
            cond = cond_.COND_PushCondition(DulIllegalPdu, message_.DUL_Message(DulIllegalPdu),
                                            unsigned(key->nextPDUType));
        }
        if (cond == DulNormal) cond = translateAssociateAC(parsed.pdu, service);
        // The limit is set only after the complete translation, so a faulty answer does not change
        // the one in force.
        if (cond == DulNormal) {
            key->maxPDVAcceptor = service->peerMaxPDU;
            key->maxPDV = service->peerMaxPDU;
        }
    }
    return cond;
}

CONDITION DULfsm::AE_4_AssociateConfirmationReject(DulNetworkKey**, DulAssociationKey** association,
                                                   void* params) {
    // Reads the peer's rejection, stores its three codes for the caller and closes the connection,
    // since state 1 follows.
    DulAssociationKey* key = *association;
    auto* service = static_cast<DulAssociationParams*>(params);
    CONDITION cond = checkNetworkType(key);
    if (cond == DulNormal) {
        uint8_t buffer[128];
        uint8_t type = 0, reserved = 0;
        uint32_t length = 0;
        cond = readPDUHead(association, buffer, sizeof buffer, WaitUnbounded, -1, &type, &reserved,
                           &length);
        if (cond == DulNormal && type != DUL_TYPEASSOCIATERJ) {
            cond = cond_.COND_PushCondition(DulUnexpectedPdu, "%s",
                                            message_.DUL_Message(DulUnexpectedPdu));
        } else if (cond == DulNormal &&
                   (length < 4 || length > sizeof buffer - DUL_PDU_HEAD_LENGTH)) {
            cond = cond_.COND_PushCondition(DulIllegalPdu, message_.DUL_Message(DulIllegalPdu),
                                            unsigned(type));
        } else if (cond == DulNormal) {
            cond = readPDU(association, WaitUnbounded, -1, buffer, sizeof buffer, &type, &reserved,
                           &length);
        }
        if (cond == DulNormal) {
            // The body: reserved, result, source, reason/diagnostic.
            DulByteReader body(buffer + DUL_PDU_HEAD_LENGTH, length);
            uint8_t result = 0, source = 0, diagnostic = 0;
            body.skip(1);
            body.u8(result);
            body.u8(source);
            body.u8(diagnostic);
            service->result = result;
            service->resultSource = source;
            service->diagnostic = diagnostic;
        }
        // The connection is closed also after a failed read, because the table leads to state 1 in
        // both cases.
        closeTransportTCP(association);
        // A properly read rejection still ends as DulAssociationRejected, so the caller does not
        // get DulNormal for an association that does not exist.
        if (cond == DulNormal) {
            cond = cond_.COND_PushCondition(DulAssociationRejected, "%s",
                                            message_.DUL_Message(DulAssociationRejected));
        }
    }
    return cond;
}

CONDITION DULfsm::AE_5_TransportConnectResponse(DulNetworkKey**, DulAssociationKey** association,
                                                void*) {
    // Prepares an accepted connection for its first PDU. The deadline is in milliseconds and the
    // time-out in seconds: a time-out of 30 sets it 30000 ms ahead. A time-out of 0 sets none, and
    // a deadline already present is kept.
    DulAssociationKey* key = *association;
    key->inputState = DUL_HEAD_NEEDED;
    // The connection has this long to deliver its whole A-ASSOCIATE-RQ (ARTIM), counted
    // from its arrival (the pending stage has set it already).
    if (key->requestDeadline == 0 && key->requestTimeout > 0)
        key->requestDeadline =
            dulMilliseconds() + static_cast<long long>(key->requestTimeout) * 1000;
    return DulNormal;
}

CONDITION DULfsm::AE_6_ExamineAssociateRequest(DulNetworkKey**, DulAssociationKey** association,
                                               void* params) {
    // Reads and judges a connection request and chooses the next state itself: 3 when the
    // application may answer, 13 when the request was refused here, and still 2 after the other
    // failures.
    DulAssociationKey* key = *association;
    auto* service = static_cast<DulAssociationParams*>(params);
    key->timerStart = 0;
    CONDITION cond = checkNetworkType(key);
    if (cond != DulNormal) return cond;
    ParsedPdu parsed;
    cond = readAssociatePDU(association, DUL_TYPEASSOCIATERQ, "Associate Request", &parsed.pdu);
    if (cond == DulReadTimeout) return cond;  // still state 2: the caller ends the connection
    // Reading is over, well or badly, so the deadline must not strike during the negotiation.
    key->requestDeadline = 0;
    // State 3 lets the caller answer with a rejection through AE-8, which the table does not
    // permit in state 2.
    if (cond == DulUnsupportedProtocol) {
        key->protocolState = DulState::Sta3;
        return cond;
    }
    if (cond == DulNormal) cond = checkAssociateRQ(parsed.pdu);
    // Covers a PDU that the reading stage found malformed as well as one that lacks a required
    // item.
    if (cond == DulIllegalPdu) return refuseAssociateRQ(association);
    if (cond != DulNormal) return cond;  // the association stays in state 2
    cond = translateAssociateRQ(parsed.pdu, service);
    if (cond != DulNormal) return cond;
    // Reached only with a complete translation, so state 3 without an error means that the
    // parameters and the size limit are ready.
    key->maxPDVRequestor = service->peerMaxPDU;
    key->maxPDV = service->peerMaxPDU;
    key->protocolState = DulState::Sta3;
    return DulNormal;
}

// Tests what parsing alone does not refuse: a request has to contain an application context and at
// least one proposed presentation context. The reason goes to the log, while the caller just sees
// DulIllegalPdu.
CONDITION DULfsm::checkAssociateRQ(const DulAssociatePdu& pdu) {
    const char* fault = nullptr;
    int contexts = 0;
    for (LstNode* node = pdu.presentationContextList == nullptr
                             ? nullptr
                             : LIST_First(pdu.presentationContextList);
         node != nullptr; node = node->next) {
        // Answer items do not count, since the translation would skip them and leave nothing to
        // negotiate.
        if (static_cast<DulPresentationContextItem*>(node)->type == DUL_TYPEPRESENTATIONCONTEXTRQ)
            ++contexts;
    }
    if (pdu.applicationContext.type != DUL_TYPEAPPLICATIONCONTEXT) {
        fault = "no application context item";
    } else if (contexts == 0) {
        fault = "no presentation context item";
    }
    if (fault == nullptr) return DulNormal;
    Log((std::string("(DULfsm::AE_6_ExamineAssociateRequest) ") + fault).c_str());
    return cond_.COND_PushCondition(DulIllegalPdu, message_.DUL_Message(DulIllegalPdu),
                                    unsigned(DUL_TYPEASSOCIATERQ));
}

CONDITION DULfsm::refuseAssociateRQ(DulAssociationKey** association) {
    // Not acceptable to the upper layer: rejected by the provider, no reason given, and
    // the connection waits for the peer to close (state 13).
    DulAssociationKey* key = *association;
    DulRejectParams reject{DUL_REJECT_PERMANENT, DUL_REJECT_PROVIDER, 1};
    // The send result is not used: the connection goes to state 13 and the caller gets
    // DulIllegalPdu either way.
    sendAssociationRJTCP(&reject, association);
    // Starts the wait for the peer's close. If the timer expires in state 13, event 18 runs AA-2,
    // which closes the connection from this side.
    key->timerStart = dulSeconds();
    key->protocolState = DulState::Sta13;
    return DulIllegalPdu;
}

CONDITION DULfsm::AE_7_SendAssociateAC(DulNetworkKey**, DulAssociationKey** association,
                                       void* params) {
    // params must be the DulAssociationParams with the accepted contexts filled in.
    CONDITION cond = checkNetworkType(*association);
    if (cond == DulNormal)
        cond = ReplyAssociationTCP(static_cast<DulAssociationParams*>(params), association);
    return cond;
}

CONDITION DULfsm::AE_8_SendAssociateRJ(DulNetworkKey**, DulAssociationKey** association,
                                       void* params) {
    // Unlike AE-7, this expects params to point to DulRejectParams.
    CONDITION cond = checkNetworkType(*association);
    if (cond == DulNormal)
        cond = sendAssociationRJTCP(static_cast<DulRejectParams*>(params), association);
    return cond;
}

// params must be a DulPdvList. The table keeps the association in state 6, so further fragments
// can follow.
CONDITION DULfsm::DT_1_SendPData(DulNetworkKey**, DulAssociationKey** association, void* params) {
    CONDITION cond = checkNetworkType(*association);
    if (cond == DulNormal) cond = sendPDataTCP(association, static_cast<DulPdvList*>(params));
    return cond;
}

CONDITION DULfsm::DT_2_IndicatePData(DulNetworkKey**, DulAssociationKey** association, void*) {
    return indicatePData(association);
}

// The timer starts even when the abort could not be sent, because state 13 follows in any case and
// needs a limit for the peer's close.
CONDITION DULfsm::AA_1_SendAbort(DulNetworkKey**, DulAssociationKey** association, void*) {
    CONDITION cond = checkNetworkType(*association);
    if (cond == DulNormal) cond = sendProtocolAbort(association);
    (*association)->timerStart = dulSeconds();
    return cond;
}

// Clears the timer along with the connection, so no expiry is counted against an association
// already in state 1. The close is the intended result, hence DulNormal.
CONDITION DULfsm::AA_2_CloseTransport(DulNetworkKey**, DulAssociationKey** association, void*) {
    (*association)->timerStart = 0;
    closeTransportTCP(association);
    return DulNormal;
}

// Does the same as AA-2 but returns DulReadTimeout, so a caller waiting in state 7 learns that its
// release was never confirmed.
CONDITION DULfsm::AA_2T_CloseTransportTimeout(DulNetworkKey**, DulAssociationKey** association,
                                              void*) {
    (*association)->timerStart = 0;
    closeTransportTCP(association);
    return DulReadTimeout;
}

CONDITION DULfsm::AA_3_IndicatePeerAborted(DulNetworkKey**, DulAssociationKey** association,
                                           void*) {
    closeTransportTCP(association);
    return cond_.COND_PushCondition(DulPeerAborted, "%s", message_.DUL_Message(DulPeerAborted));
}

// Reports the same condition as AA-3, so from the code alone the caller cannot tell a lost
// connection from an abort PDU.
CONDITION DULfsm::AA_4_IndicateAPAbort(DulNetworkKey**, DulAssociationKey** association, void*) {
    closeTransportTCP(association);
    return cond_.COND_PushCondition(DulPeerAborted, "%s", message_.DUL_Message(DulPeerAborted));
}

// Runs when the connection closes in state 2, before any request was accepted. The application
// knows of no association yet, so this is not reported as an abort.
CONDITION DULfsm::AA_5_StopARTIMtimer(DulNetworkKey**, DulAssociationKey** association, void*) {
    (*association)->timerStart = 0;
    return DulNormal;
}

// The PDU is of no interest in state 13, but its body has to be taken off the connection, or the
// next read would take it for a PDU head.
CONDITION DULfsm::AA_6_IgnorePDU(DulNetworkKey**, DulAssociationKey** association, void*) {
    CONDITION cond = checkNetworkType(*association);
    if (cond != DulNormal) return cond;
    return discardPDUBody(association);
}

// Sends another abort while already in state 13. Unlike AA-8 it does not restart the timer here,
// so a peer that keeps sending cannot prolong the wait through this action.
CONDITION DULfsm::AA_7_State13SendAbort(DulNetworkKey**, DulAssociationKey** association, void*) {
    CONDITION cond = checkNetworkType(*association);
    if (cond == DulNormal) cond = sendProtocolAbort(association);
    return cond;
}

// Answers a PDU that does not fit the state. The timer is set whether or not the abort went out,
// since state 13 follows.
CONDITION DULfsm::AA_8_UnrecognizedPDUSendAbort(DulNetworkKey**, DulAssociationKey** association,
                                                void*) {
    CONDITION cond = checkNetworkType(*association);
    if (cond == DulNormal) cond = sendProtocolAbort(association);
    (*association)->timerStart = dulSeconds();
    return cond;
}

// State 7 follows. Data from the peer is still taken there, through AR-6, until its reply arrives.
CONDITION DULfsm::AR_1_SendReleaseRQ(DulNetworkKey**, DulAssociationKey** association, void*) {
    CONDITION cond = checkNetworkType(*association);
    if (cond == DulNormal) cond = sendReleaseRQTCP(association);
    return cond;
}

// The body is consumed so that the next read finds a PDU head. The returned code tells the caller
// to answer; its release response then runs AR-4 from state 8.
CONDITION DULfsm::AR_2_IndicateRelease(DulNetworkKey**, DulAssociationKey** association, void*) {
    consumeSmallPDU(association);
    return DulPeerRequestedRelease;
}

CONDITION DULfsm::AR_3_ConfirmRelease(DulNetworkKey**, DulAssociationKey** association, void*) {
    // The A-RELEASE-RP's body is read before the close: unread bytes would make the close
    // reset the connection, and the peer would see an error instead of the release.
    consumeSmallPDU(association);
    closeTransportTCP(association);
    return DulReleaseConfirmed;
}

// Sends the reply and lets the peer close the connection. The timer limits that wait in state 13.
CONDITION DULfsm::AR_4_SendReleaseRP(DulNetworkKey**, DulAssociationKey** association, void*) {
    CONDITION cond = checkNetworkType(*association);
    if (cond == DulNormal) cond = sendReleaseRPTCP(association);
    (*association)->timerStart = dulSeconds();
    return cond;
}

// The peer has closed as expected in state 13, so the wait ends without an error.
CONDITION DULfsm::AR_5_StopARTIMtimer(DulNetworkKey**, DulAssociationKey** association, void*) {
    (*association)->timerStart = 0;
    return DulNormal;
}

// The peer may still have data under way after our release request, so it is delivered as in state
// 6 while the state remains 7.
CONDITION DULfsm::AR_6_IndicatePData(DulNetworkKey**, DulAssociationKey** association, void*) {
    return indicatePData(association);
}

// The peer has asked for release, but data may still be sent before the reply; the table keeps
// state 8 meanwhile.
CONDITION DULfsm::AR_7_SendPDATA(DulNetworkKey**, DulAssociationKey** association, void* params) {
    CONDITION cond = checkNetworkType(*association);
    if (cond == DulNormal) cond = sendPDataTCP(association, static_cast<DulPdvList*>(params));
    return cond;
}

// Both sides have asked for release at the same time. The requester goes to state 9 and replies
// first; the acceptor goes to state 10 and waits for that reply, so the two do not wait for each
// other.
CONDITION DULfsm::AR_8_IndicateARelease(DulNetworkKey**, DulAssociationKey** association, void*) {
    consumeSmallPDU(association);
    DulAssociationKey* key = *association;
    key->protocolState =
        key->applicationFunction == DUL_AEREQUESTOR ? DulState::Sta9 : DulState::Sta10;
    return DulPeerRequestedRelease;
}

// The requester's reply in a collision. No timer starts here, as state 11 still expects the peer's
// own reply, which AR-3 then confirms.
CONDITION DULfsm::AR_9_SendAReleaseRP(DulNetworkKey**, DulAssociationKey** association, void*) {
    CONDITION cond = checkNetworkType(*association);
    if (cond == DulNormal) cond = sendReleaseRPTCP(association);
    return cond;
}

// The acceptor's side of a collision: the peer's reply has come, but ours is still due. The
// connection therefore stays open, and the release response in state 12 runs AR-4.
CONDITION DULfsm::AR_10_ConfirmRelease(DulNetworkKey**, DulAssociationKey** association, void*) {
    consumeSmallPDU(association);
    return DulReleaseConfirmed;
}
