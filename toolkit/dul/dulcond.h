// Condition values of the upper layer and their texts.
#pragma once

#include "cond.h"

class SettingsList;

// Combines the parts of a condition value. The constants below are written out in packed form: the
// number from bit 16 upwards, the facility from bit 4, the severity in the last hex digit.
// 0x2B0014 is thus number 43, facility 1, severity 4.
constexpr CONDITION DUL_COND(uint32_t value, uint32_t severity) {
    return FORM_COND(FAC_DUL, severity, value);
}

// Severity 1 is shared with DulReleaseConfirmed, DulPeerRequestedRelease and DulPDataArrived, so a
// test on severity alone cannot tell a plain success from these events; compare with the value
// itself.
constexpr CONDITION DulNormal = 0x10011;
constexpr CONDITION DulNetworkAlreadyInitialized = 0x20012;
constexpr CONDITION DulKeyCreateFailure = 0x30012;
constexpr CONDITION DulUnsupportedNetwork = 0x40012;
constexpr CONDITION DulUnrecognizedAE = 0x50012;
constexpr CONDITION DulTcpInitError = 0x60012;
constexpr CONDITION DulNullKey = 0x70012;
constexpr CONDITION DulIllegalKey = 0x80012;
constexpr CONDITION DulIllegalAccept = 0x90012;
constexpr CONDITION DulIllegalRequest = 0xA0012;
constexpr CONDITION DulUnexpectedPdu = 0xB0012;
constexpr CONDITION DulUnknownHost = 0xD0012;
constexpr CONDITION DulMallocError = 0xE0012;
constexpr CONDITION DulTcpIoError = 0xF0012;
// This value and DulReadTimeout have severity 5. DulFsmError and DulIllegalPduLength have 4, the
// remaining failures 2.
constexpr CONDITION DulNoAssociationRequest = 0x100015;
constexpr CONDITION DulUnrecognizedPdu = 0x110012;
constexpr CONDITION DulPeerAborted = 0x130012;
constexpr CONDITION DulCodingError = 0x160012;
constexpr CONDITION DulIllegalServiceParameter = 0x170012;
constexpr CONDITION DulAssociationEstablishFailure = 0x180012;
constexpr CONDITION DulAssociationRejected = 0x1A0012;
constexpr CONDITION DulIllegalRejectResult = 0x1B0012;
constexpr CONDITION DulIllegalRejectReason = 0x1C0012;
constexpr CONDITION DulReleaseConfirmed = 0x1D0011;
constexpr CONDITION DulPeerRequestedRelease = 0x1E0011;
constexpr CONDITION DulPDataArrived = 0x1F0011;
constexpr CONDITION DulReadTimeout = 0x200015;
constexpr CONDITION DulNetworkClosed = 0x210012;
constexpr CONDITION DulIllegalPdu = 0x220012;
constexpr CONDITION DulFsmError = 0x230014;
constexpr CONDITION DulNoPDVs = 0x280012;
constexpr CONDITION DulIllegalParameter = 0x290012;
constexpr CONDITION DulListError = 0x2A0012;
constexpr CONDITION DulIllegalPduLength = 0x2B0014;
constexpr CONDITION DulListCreateFailed = 0x2C0012;
constexpr CONDITION DulUnsupportedProtocol = 0x2D0012;
constexpr CONDITION DulPeerIllegalXferSyntaxCount = 0x2E0012;
constexpr CONDITION DulPCTranslationFailure = 0x2F0012;
// Number 61. SrvFileNotCreated in storage.h uses 62 of the same facility, so a new value needs a
// number that is free there too.
constexpr CONDITION DulStopped = 0x3D0012;

// The upper layer's message table.
class DULmessage {
  public:
    explicit DULmessage(SettingsList& settings);
    // Text of a condition value, or null when the table does not hold it.
    const char* DUL_Message(CONDITION condition) const;
    static const CondMessage* table();
};
