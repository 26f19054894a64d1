/*
 * Holds the message texts of the MSG conditions and finds one by its value. Both functions work on
 * the same constant table, one handing it out whole and the other searching it.
 */
#include "msgcond.h"

namespace {

// The conversions must match the arguments given when the condition is pushed: MsgParseFailed
// needs an int, then a string. The null text marks the end, so new rows go above it.
const CondMessage kMessages[] = {
    {MsgNormal, "MSG Normal return from MSG routine"},
    {MsgParseFailed, "MSG Failed to parse object of type %d %s"},
    {MsgZeroLengthClassUID, "MSG Zero Length Class UID in routine: %s"},
    {MsgZeroLengthInstanceUID, "MSG Zero Length SOP Instance UID in routine: %s"},
    {MsgIllegalMessage, "MSG Illegal message type (%d) in routine %s"},
    {MsgNoCommandElement, "MSG COMMAND element missing in Information Object in %s"},
    {MsgUnsupportedCommand, "MSG DICOM command not supported by MSG facility (%04x) in %s"},
    {MsgMallocFailure, "MSG Failed to malloc %d bytes in routine %s"},
    {MsgObjectAccessFailed, "MSG Failed to access DCM Information Object of type %d in %s"},
    {MsgObjectCreateFailed, "MSG Failed to create DCM Information Object in %s"},
    {MsgModificationFailure, "MSG Failed to modify DCM Information Object in %s"},
    {MsgListFailure, "MSG List failure in %s"},
    {MsgStatusCodeNotFound, "MSG Status Code (%04x) not found in %s"},
    {MsgMutexFailure, "MSG Mutex operation failed in %s"},
    {0, nullptr},
};

}  // namespace

const CondMessage* msgMessageTable() { return kMessages; }

const char* MSG_Message(CONDITION condition) { return condMessageLookup(kMessages, condition); }
