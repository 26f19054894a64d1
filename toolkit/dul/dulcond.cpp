/*
 * Holds the texts of the upper layer's condition values and finds them by value. Callers such as
 * DULconstruct fetch a text through DUL_Message and pass it to COND_PushCondition together with
 * the arguments its placeholders ask for. The table is constant and lives as long as the program,
 * so a returned text is never released.
 */
#include "dulcond.h"

namespace {

// The texts are printf-style formats: changing a placeholder means changing the callers that push
// the condition. DulMallocError, for instance, takes a string and then an int, which is why
// DULconstruct casts its sizeof to int. The row with the null text must stay last, since the
// lookup is given no row count.
const CondMessage kMessages[] = {
    {DulNormal, "Normal return from DUL routine"},
    {DulNetworkAlreadyInitialized, "Network already initialized"},
    {DulKeyCreateFailure, "Failed to create key"},
    {DulUnsupportedNetwork, "Unsupported network type: %s"},
    {DulUnrecognizedAE, "Unrecognized Application Entity: %s"},
    {DulTcpInitError, "TCP Initialization Error: %s"},
    {DulNullKey, "NULL key passed to routine: %s"},
    {DulIllegalKey, "Illegal key passed to routine: %s"},
    {DulIllegalAccept, "Attempt to accept by requestor"},
    {DulIllegalRequest, "Attempt to request by acceptor"},
    {DulUnexpectedPdu, "Received unexpected PDU"},
    {DulUnknownHost, "Attempt to connect to unknown host: %s"},
    {DulMallocError, "Routine %s failed to malloc %d bytes"},
    {DulTcpIoError, "TCP I/O Error (%s) occurred in routine: %s"},
    {DulNoAssociationRequest, "No requests for associations for this server"},
    {DulUnrecognizedPdu, "Unrecognized PDU type: %2x"},
    {DulPeerAborted, "Peer aborted Association (or never connected)"},
    {DulCodingError, "Coding Error in DUL routine: %s"},
    {DulIllegalServiceParameter, "Illegal service parameter: %s"},
    {DulAssociationEstablishFailure, "Failed to establish association"},
    {DulAssociationRejected, "DUL Association Rejected"},
    {DulIllegalRejectResult, "DUL Illegal result for rejecting Association: %x"},
    {DulIllegalRejectReason, "DUL Illegal reason for rejecting Association: %x"},
    {DulReleaseConfirmed, "DUL Release Confirmed"},
    {DulPeerRequestedRelease, "DUL Peer Requested Release"},
    {DulPDataArrived, "DUL P-Data PDU arrived"},
    {DulReadTimeout, "DUL network read timeout"},
    {DulNetworkClosed, "DUL network closed"},
    {DulIllegalPdu, "DUL Illegal or ill-formed pdu of type: %02x"},
    {DulFsmError, "DUL Finite State Machine Error, State: %d Event %d"},
    {DulNoPDVs, "DUL No PDVs available in current buffer"},
    {DulIllegalParameter, "DUL Illegal parameter (%s) in function %s"},
    {DulListError, "DUL List error occurred in function %s"},
    {DulIllegalPduLength, "DUL Illegal PDU Length %d.  Max expected %d in %s"},
    {DulListCreateFailed, "DUL Failed to create a new list in %s"},
    {DulUnsupportedProtocol, "DUL Unsupported peer protocol %04x; expected %04x in %s"},
    {DulPeerIllegalXferSyntaxCount, "DUL Peer supplied illegal number of transfer syntaxes (%d)"},
    {DulPCTranslationFailure, "DUL Presentation Context translation failure in %s"},
    {0, nullptr},
};

}  // namespace

// The settings are ignored and the class has no fields, so its instances all give the same
// answers.
DULmessage::DULmessage(SettingsList&) {}

const char* DULmessage::DUL_Message(CONDITION condition) const {
    return condMessageLookup(kMessages, condition);
}

// Code that walks the rows has to stop at the closing row with the null text.
const CondMessage* DULmessage::table() { return kMessages; }
