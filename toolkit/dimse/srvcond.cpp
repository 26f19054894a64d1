/*
 * Pairs the service layer's condition values with printf-style texts in one constant table, which
 * both functions below read. A failing routine looks its text up through SRV_Message and hands
 * value, text and arguments to COND_PushCondition together, so table and callers have to agree on
 * the placeholders.
 */
#include "srvcond.h"

namespace {

// The placeholders fix the number, order and type of the arguments at every push; changing one
// here means changing all its callers. SrvUnsupportedTransferSyntax, for instance, takes the
// transfer syntax, then the abstract syntax, then the routine, and a %d needs an int, hence the
// cast of the PDV type in storage.cpp.
const CondMessage kMessages[] = {
    {SrvNormal, "Normal return from SRV routine"},
    {SrvUnsupportedService, "SRV Request for unsupported SOP Class (%s) in %s"},
    {SrvUnsupportedTransfer, "SRV No transfer syntaxes supported for SOP class (%s) in %s"},
    {SrvPeerRequestedRelease, "SRV Peer requested release in %s"},
    {SrvPeerAborted, "SRV Peer Aborted Association in %s"},
    {SrvReadPDVFailed, "SRV Read PDV Failed in %s"},
    {SrvReceiveFailed, "SRV Failed to receive fragment in %s"},
    {SrvObjectTooLarge, "SRV Object received too large in %s"},
    {SrvUnexpectedPCID, "SRV Unexpected presentation context ID: %x in %s"},
    {SrvUnexpectedPDVType, "SRV Unexpected PDV type (%d) in %s"},
    {SrvIllegalAssociation, "SRV Illegal Association in routine: %s"},
    {SrvSendFailed, "SRV Send (%s) failed in %s"},
    {SrvNoServiceInAssociation, "SRV Service not supported in Association: %s"},
    {SrvFileCreateFailed, "SRV Failed to create file %s in %s"},
    {SrvListFailure, "SRV List Failure in %s"},
    {SrvMallocFailure, "SRV Failed to malloc %d bytes in %s"},
    {SrvPresentationContextError, "SRV Presentation context error in %s"},
    {SrvParseFailed, "SRV Command Parse failed in %s"},
    {SrvUnsupportedCommand, "SRV Received unsupported DICOM Command (%04x) in %s"},
    {SrvUnsupportedTransferSyntax,
     "SRV Transfer Syntax (%s) is not supported for abstract syntax (%s) in %s"},
    {SrvNoCallback, "SRV No callback function defined in routine %s"},
    {SrvIllegalParameter, "SRV Illegal %s parameter in %s structure in %s"},
    {SrvObjectBuildFailed, "SRV Failed to build object of type %s in %s"},
    {SrvRequestFailed, "SRV Request failed in %s"},
    {SrvUnexpectedCommand, "SRV Unexpected DICOM Command (%04x) received in %s"},
    {SrvCallbackAborted, "SRV User callback function aborted service in %s"},
    {SrvResponseFailed, "SRV Response failed in %s"},
    {SrvObjectAccessFailed, "SRV Failed to access object of type %s in %s"},
    {SrvQueryLevelAttributeMissing, "SRV Failed to find Query Level Attribute in %s"},
    {SrvIllegalQueryLevel, "SRV Illegal Query Level Attribute (%s) in %s"},
    {SrvSystemError, "SRV System error (%s) occurred in %s"},
    {SrvListCreateFailure, "SRV Failed to create a list in %s"},
    {SrvSuspiciousResponse,
     "SRV In %s response, suspicious combination of status (%s) and data set type (%s) in %s"},
    {SrvOperationCancelled, "SRV Callback or peer cancelled operation"},
    {SrvOutOfOrder, "SRV PDV Received out of sequence.  Expected (%s), Received (%s %d) in %s"},
    {SrvReceiveDataSetFailed, "SRV Receive Data Set failed in %s"},
    {0, nullptr},
};

}  // namespace

// Hands out the static array itself: valid for the whole run, not to be freed, and without a
// length, so a reader stops at the closing entry.
const CondMessage* srvMessageTable() { return kMessages; }

// The key is the full condition value, 0xe0082 for SrvFileCreateFailed, not its number 14.
const char* SRV_Message(CONDITION condition) { return condMessageLookup(kMessages, condition); }
