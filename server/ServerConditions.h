// The server's own conditions (facility APP), as its parts push them onto the toolkit's
// condition stack.
#pragma once

#include "cond.h"

constexpr CONDITION APP_NORMAL = FORM_COND(FAC_APP, SEV_SUCC, 1);                    // 0x1fff1
constexpr CONDITION APP_ILLEGALSERVICEPARAMETER = FORM_COND(FAC_APP, SEV_ERROR, 2);  // 0x2fff2
constexpr CONDITION APP_MISSINGSERVICEPARAMETER = FORM_COND(FAC_APP, SEV_ERROR, 3);  // 0x3fff2
constexpr CONDITION APP_PARAMETERWARNINGS = FORM_COND(FAC_APP, SEV_WARNING, 4);      // 0x4fff5
constexpr CONDITION APP_PARAMETERFAILURE = FORM_COND(FAC_APP, SEV_ERROR, 4);         // 0x4fff2
constexpr CONDITION APP_FAILURE = FORM_COND(FAC_APP, SEV_ERROR, 6);                  // 0x6fff2
constexpr CONDITION APP_ERROR = FORM_COND(FAC_APP, SEV_ERROR, 7);                    // 0x7fff2
