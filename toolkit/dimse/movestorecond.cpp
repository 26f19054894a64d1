/*
 * Maps the IAP condition values to their message texts, for lookup by value or as a whole table.
 */
#include "movestorecond.h"

namespace {

// The texts are printf formats, so pushed arguments must match them: IapMallocFailure takes a byte
// count and then the routine name. The null text marks the end.
const CondMessage kMessages[] = {
    {IapNormal, "Normal return from IAP routine"},
    {IapIllegalObject, "IAP Illegal object detected in %s"},
    {IapQueryLevelMissing, "IAP Query level missing from query in %s"},
    {IapObjectIncomplete, "IAP Query object incomplete in %s"},
    {IapObjectCreateFailed, "IAP Failed to create DCM object in %s"},
    {IapIncompleteQuery, "IAP Incomplete query detected in %s"},
    {IapSOPClassMissing, "SOP Class missing from Object"},
    {IapObjectAccessFailed, "IAP Failed to access DCM object in %s"},
    {IapSendFailed, "IAP Failed to send image in %s"},
    {IapMallocFailure, "IAP Failed to malloc %d bytes in %s"},
    {0, nullptr},
};

}  // namespace

const CondMessage* iapMessageTable() { return kMessages; }

const char* IAP_Message(CONDITION condition) { return condMessageLookup(kMessages, condition); }
