// Condition values of the message layer (MSG facility) and their texts.
#pragma once

#include "cond.h"

constexpr CONDITION MSG_COND(uint32_t value, uint32_t severity) {
    return FORM_COND(FAC_MSG, severity, value);
}

constexpr CONDITION MsgNormal = MSG_COND(1, SEV_SUCC);        // 0x100a1
constexpr CONDITION MsgParseFailed = MSG_COND(2, SEV_ERROR);  // 0x200a2
constexpr CONDITION MsgZeroLengthClassUID = MSG_COND(3, SEV_ERROR);
constexpr CONDITION MsgZeroLengthInstanceUID = MSG_COND(4, SEV_ERROR);
constexpr CONDITION MsgIllegalMessage = MSG_COND(5, SEV_ERROR);      // 0x500a2
constexpr CONDITION MsgNoCommandElement = MSG_COND(6, SEV_ERROR);    // 0x600a2
constexpr CONDITION MsgUnsupportedCommand = MSG_COND(7, SEV_ERROR);  // 0x700a2
constexpr CONDITION MsgMallocFailure = MSG_COND(9, SEV_ERROR);
constexpr CONDITION MsgObjectAccessFailed = MSG_COND(10, SEV_ERROR);
constexpr CONDITION MsgObjectCreateFailed = MSG_COND(11, SEV_ERROR);
constexpr CONDITION MsgModificationFailure = MSG_COND(12, SEV_ERROR);
constexpr CONDITION MsgListFailure = MSG_COND(13, SEV_ERROR);
constexpr CONDITION MsgStatusCodeNotFound = MSG_COND(14, SEV_ERROR);  // 0xe00a2
constexpr CONDITION MsgMutexFailure = MSG_COND(15, SEV_ERROR);

// The facility's message table (ends with a null text).
const CondMessage* msgMessageTable();
// Text of an MSG condition, or null.
const char* MSG_Message(CONDITION condition);
