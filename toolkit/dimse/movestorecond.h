// Condition values of the image-access layer (IAP facility) and their texts.
#pragma once

#include "cond.h"

// The value lies above the low 16 bits, which hold facility and severity: value 1 with SEV_SUCC
// gives 0x100e1.
constexpr CONDITION IAP_COND(uint32_t value, uint32_t severity) {
    return FORM_COND(FAC_IAP, severity, value);
}

constexpr CONDITION IapNormal = IAP_COND(1, SEV_SUCC);  // 0x100e1
constexpr CONDITION IapIllegalObject = IAP_COND(2, SEV_ERROR);
constexpr CONDITION IapQueryLevelMissing = IAP_COND(3, SEV_WARNING);
constexpr CONDITION IapObjectIncomplete = IAP_COND(4, SEV_WARNING);
// Number 5 is left out, so the numbers do not follow the position in the list.
constexpr CONDITION IapObjectCreateFailed = IAP_COND(6, SEV_ERROR);
constexpr CONDITION IapIncompleteQuery = IAP_COND(7, SEV_WARNING);
constexpr CONDITION IapSOPClassMissing = IAP_COND(8, SEV_WARNING);
constexpr CONDITION IapObjectAccessFailed = IAP_COND(9, SEV_WARNING);
// Failures here are partly warnings, so compare with IapNormal rather than test for error
// severity.
constexpr CONDITION IapSendFailed = IAP_COND(10, SEV_WARNING);
constexpr CONDITION IapMallocFailure = IAP_COND(11, SEV_WARNING);

const CondMessage* iapMessageTable();
const char* IAP_Message(CONDITION condition);
