// Condition values of the service layer (SRV facility) and their texts.
#pragma once

#include "cond.h"

// Puts the number above the low 16 bits, with facility and severity below: 19 is 0x13, so
// SRV_COND(19, SEV_ERROR) gives 0x130082. The last hex digit shows the severity: 1 success, 2
// error, 3 informational, 5 warning.
constexpr CONDITION SRV_COND(uint32_t value, uint32_t severity) {
    return FORM_COND(FAC_SRV, severity, value);
}

constexpr CONDITION SrvNormal = SRV_COND(1, SEV_SUCC);                 // 0x10081
constexpr CONDITION SrvUnsupportedService = SRV_COND(2, SEV_ERROR);    // 0x20082
constexpr CONDITION SrvUnsupportedTransfer = SRV_COND(3, SEV_ERROR);   // 0x30082
constexpr CONDITION SrvPeerRequestedRelease = SRV_COND(4, SEV_ERROR);  // 0x40082
constexpr CONDITION SrvPeerAborted = SRV_COND(5, SEV_ERROR);           // 0x50082
constexpr CONDITION SrvReadPDVFailed = SRV_COND(6, SEV_ERROR);
constexpr CONDITION SrvReceiveFailed = SRV_COND(7, SEV_ERROR);  // 0x70082
constexpr CONDITION SrvObjectTooLarge = SRV_COND(8, SEV_ERROR);
constexpr CONDITION SrvUnexpectedPCID = SRV_COND(9, SEV_ERROR);
// Storage pushes this when a PDV of another type arrives before the last data-set fragment.
constexpr CONDITION SrvUnexpectedPDVType = SRV_COND(10, SEV_ERROR);  // 0xa0082
constexpr CONDITION SrvIllegalAssociation = SRV_COND(11, SEV_ERROR);
constexpr CONDITION SrvSendFailed = SRV_COND(12, SEV_ERROR);
constexpr CONDITION SrvNoServiceInAssociation = SRV_COND(13, SEV_ERROR);
// SRV_CStoreResponse pushes this only when it was given a file name, and itself returns
// SrvFileNotCreated.
constexpr CONDITION SrvFileCreateFailed = SRV_COND(14, SEV_ERROR);
constexpr CONDITION SrvListFailure = SRV_COND(15, SEV_ERROR);
constexpr CONDITION SrvMallocFailure = SRV_COND(16, SEV_ERROR);
constexpr CONDITION SrvPresentationContextError = SRV_COND(17, SEV_ERROR);
constexpr CONDITION SrvParseFailed = SRV_COND(18, SEV_ERROR);
constexpr CONDITION SrvUnsupportedCommand = SRV_COND(19, SEV_ERROR);         // 0x130082
constexpr CONDITION SrvUnsupportedTransferSyntax = SRV_COND(20, SEV_ERROR);  // 0x140082
constexpr CONDITION SrvContextNotAccepted = SRV_COND(21, SEV_WARNING);       // 0x150085
constexpr CONDITION SrvNoCallback = SRV_COND(22, SEV_ERROR);
constexpr CONDITION SrvIllegalParameter = SRV_COND(23, SEV_ERROR);
constexpr CONDITION SrvObjectBuildFailed = SRV_COND(24, SEV_ERROR);
// The general outcome of SRV_CStoreRequest; a more specific condition, such as
// SrvUnsupportedTransferSyntax, may have been pushed just before it.
constexpr CONDITION SrvRequestFailed = SRV_COND(25, SEV_ERROR);
// A command that was received but does not fit the exchange, such as an answer to a C-STORE
// request that is no C-STORE response.
constexpr CONDITION SrvUnexpectedCommand = SRV_COND(26, SEV_ERROR);
// In SRV_CStoreRequest this comes after the peer's answer has arrived, so the peer may already
// have stored the object.
constexpr CONDITION SrvCallbackAborted = SRV_COND(27, SEV_ERROR);  // 0x1b0082
// Wider than its name: SRV_CStoreResponse also pushes it when reading a PDV fails or the storage
// callback refuses.
constexpr CONDITION SrvResponseFailed = SRV_COND(28, SEV_ERROR);   // 0x1c0082
constexpr CONDITION SrvObjectAccessFailed = SRV_COND(29, SEV_ERROR);
constexpr CONDITION SrvQueryLevelAttributeMissing = SRV_COND(30, SEV_ERROR);
constexpr CONDITION SrvIllegalQueryLevel = SRV_COND(31, SEV_ERROR);
constexpr CONDITION SrvSystemError = SRV_COND(32, SEV_ERROR);
constexpr CONDITION SrvListCreateFailure = SRV_COND(33, SEV_ERROR);
constexpr CONDITION SrvSuspiciousResponse = SRV_COND(34, SEV_WARNING);
constexpr CONDITION SrvOperationCancelled = SRV_COND(35, SEV_INFORM);  // 0x230083
constexpr CONDITION SrvEmptyCommandQueue = SRV_COND(36, SEV_INFORM);
constexpr CONDITION SrvNoCommandMatch = SRV_COND(37, SEV_INFORM);
// Informational, yet not equal to SrvNormal, so callers that compare with SrvNormal treat it as a
// failure.
constexpr CONDITION SrvReadTimeout = SRV_COND(38, SEV_INFORM);  // 0x260083
constexpr CONDITION SrvOutOfOrder = SRV_COND(39, SEV_ERROR);    // 0x270082
constexpr CONDITION SrvReceiveDataSetFailed = SRV_COND(40, SEV_ERROR);

// The facility's message table (ends with a null text). Conditions 21, 36, 37 and 38
// have no text and are not in it.
const CondMessage* srvMessageTable();
const char* SRV_Message(CONDITION condition);
