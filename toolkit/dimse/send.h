// Sending DIMSE messages: a command object or a data object exported into PDVs of one
// presentation context and handed to the upper layer, buffer by buffer.
#pragma once

#include <cstdint>

#include "cond.h"
#include "dulstructures.h"
#include "srvcond.h"

class ConditionClass;
class DCM;
class DUL;
class SettingsList;
class SynchLog;
struct DcmObject;

// Progress of a data-set send: bytes sent so far, the object's total size, the user
// value. Anything but a normal-severity result stops the send.
using SrvSendProgressCallback = CONDITION (*)(unsigned long bytesSent, unsigned long totalSize,
                                              void* user);

class SENDclass {
  public:
    static constexpr unsigned long kCommandPDVSize = 2048;
    static constexpr unsigned long kDataSetPDVSize = 16384 - 20;

    SENDclass(SettingsList& settings, ConditionClass& cond, DCM& dcm, DUL& dul);
    SENDclass(const SENDclass&) = delete;
    SENDclass& operator=(const SENDclass&) = delete;

    CONDITION SRV_SendCommand(DulAssociationKey** association, DulPresentationContext* context,
                              DcmObject** object);
    CONDITION SRV_SendDataSet(DulAssociationKey** association, DulPresentationContext* context,
                              DcmObject** object, SrvSendProgressCallback callback, void* user);
    // Sends the bytes of fileName from offset to its end as they are: a data set stored in
    // the context's transfer syntax (transferSyntax, which the context must have accepted)
    // leaves byte for byte as it was received.
    CONDITION SRV_SendFileDataSet(DulAssociationKey** association, DulPresentationContext* context,
                                  const char* fileName, uint64_t offset,
                                  const char* transferSyntax);

    // The per-buffer callback given to the exporter; context is the send context.
    static CONDITION writeCallback(void* buffer, unsigned long length, int last, void* context,
                                   ConditionClass* cond, DUL* dul);

  private:
    struct SendContext;
    static CONDITION writePdv(SendContext* ctx, void* data, unsigned long length, bool last);
    CONDITION send(DulAssociationKey** association, DulPresentationContext* context,
                   DcmObject** object, bool dataSet, SrvSendProgressCallback callback, void* user,
                   unsigned long totalSize, const char* routine);
    void log(const char* line) const;

    SynchLog* log_;
    ConditionClass& cond_;
    DCM& dcm_;
    DUL& dul_;
};
