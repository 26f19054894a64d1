/*
 * Holds the message texts of the UID conditions and finds the text for a given code.
 */
#include "uidcond.h"

namespace {

// The %s places are filled by whoever pushes the condition, so their number and order must agree
// with the arguments passed there. The {0, nullptr} row marks the end; new messages go above it.
const CondMessage kMessages[] = {
    {UID_NORMAL, "UID Normal return from UID routine"},
    {UID_NOUIDFILENAME, "UID No environment variable (UIDFILE) defined"},
    {UID_GENERATEFAILED, "UID Failed to generate a uniqe identifier"},
    {UID_FILEOPENFAILURE, "UID Failed to open file (%s) for read"},
    {UID_FILECREATEFAILURE, "UID Failed to create file (%s) for write"},
    {UID_ILLEGALROOT, "UID Illegal root in line: %s"},
    {UID_ILLEGALNUMERIC, "UID Illegal numeric in line: %s"},
    {UID_NODEVICETYPE, "UID No device type specified in file (%s)"},
    {UID_NOROOT, "UID No root value specified in file (%s)"},
    {UID_UIDNOTFOUND, "UID Could not find UID %s in %s"},
    {0, nullptr},
};

}  // namespace

const CondMessage* UID_MessageTable() { return kMessages; }

const char* UID_Message(CONDITION condition) { return condMessageLookup(kMessages, condition); }
