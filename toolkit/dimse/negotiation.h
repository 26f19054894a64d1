// Presentation-context negotiation (accept, reject, request) and DIMSE message IDs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cond.h"
#include "dulstructures.h"
#include "srvcond.h"

class ConditionClass;
class DUL;
class SettingsList;
class SynchLog;
class THRclass;

// The only transfer syntax this system accepts or proposes.
constexpr const char* DICOM_TRANSFERLITTLEENDIAN = "1.2.840.10008.1.2";

class SRV1 {
  public:
    SRV1(SettingsList& settings, ConditionClass& cond, DUL& dul, THRclass& thr);
    SRV1(const SRV1&) = delete;
    SRV1& operator=(const SRV1&) = delete;

    // Appends the answer to a proposed context to params->acceptedPresentationContexts.
    // SrvNormal when accepted; SrvContextNotAccepted (21) when answered with a rejection.
    CONDITION SRV_AcceptServiceClass(DulPresentationContext* requested, DulRole acceptedRole,
                                     DulAssociationParams* params);
    // Appends a rejection with the given result (1: user rejection).
    CONDITION SRV_RejectServiceClass(DulPresentationContext* requested, uint8_t result,
                                     DulAssociationParams* params);
    // Proposes a context for the class in params->requestedPresentationContexts, unless
    // one is there already. IDs run 1, 3, 5 ... transferSyntax: the one proposed (Implicit
    // VR Little Endian unless given); a class may be proposed once per transfer syntax.
    CONDITION SRV_RequestServiceClass(const char* sopClassUID, DulRole proposedRole,
                                      DulAssociationParams* params,
                                      const char* transferSyntax = nullptr);
    // Next message ID (1 first; wraps through 0). Ends the process when the lock fails.
    uint16_t SRV_MessageIDOut();
    // Sets the process-wide debug switch of command and data-set reception.
    void SRV_Debug(bool flag);

    // The transfer syntaxes accepted for storage (and verification) contexts, in the
    // receiver's order of preference; Implicit VR Little Endian alone until set. Contexts
    // of the other services carry data sets this system reads in Implicit VR Little Endian
    // only, so they are accepted with that syntax alone, whatever the list says.
    void SRV_SetTransferSyntaxes(const std::vector<std::string>& preferred);
    // The syntax a context would be accepted with: the first of the syntaxes acceptable for
    // its abstract syntax that the peer proposed; "" when there is none.
    std::string SRV_ChooseTransferSyntax(const DulPresentationContext* requested) const;
    // The syntaxes acceptable for contexts of an abstract syntax, in order of preference.
    std::vector<std::string> acceptableTransferSyntaxes(const char* abstractSyntax) const;

    // The 39 supported SOP classes, in search order.
    static const char* const* supportedClasses(int* count);
    static bool isSupportedClass(const char* uid);

  private:
    SynchLog* log_;
    ConditionClass& cond_;
    DUL& dul_;
    THRclass& thr_;
    std::vector<std::string> preferred_{DICOM_TRANSFERLITTLEENDIAN};
};
