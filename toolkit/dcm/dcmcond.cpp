/*
 * Ties each DCM condition code to its printf-style message text. A routine that fails asks
 * DCM_Message for the format of its code and hands both to COND_PushCondition with the values to
 * fill in, as DCMdictionary::DCM_LookupElement does. DCM_MessageTable gives out the same table as
 * a whole. The table is constant, so the two functions share no changing state and can be called
 * in any order.
 */
#include "dcmcond.h"

namespace {

// The conversions in a text fix the number, order and types of the arguments at each push of that
// code, so change both together. DCM_UNRECOGNIZEDELEMENT takes group, element and routine name:
// tag 0x00091001 reads "(0009 1001) in DCM_LookupElement". The order differs between entries:
// DCM_UNEXPECTEDREPRESENTATION has the routine first, and DCM_VRMISMATCH takes the tag as one %08x
// value. A %ld needs a long. The entry with the null text must stay last, as it marks the end.
const CondMessage kMessages[] = {
    {DCM_NORMAL, "Normal return from DCM routine"},
    {DCM_FILEOPENFAILED, "DCM failed to open file: %s in %s"},
    {DCM_FILEACCESSERROR, "DCM failed to access file: %s in %s"},
    {DCM_OBJECTCREATEFAILED, "DCM failed to create object in %s"},
    {DCM_NULLOBJECT, "NULL object passed to routine %s"},
    {DCM_ILLEGALOBJECT, "Illegal object passed to routine %s"},
    {DCM_ELEMENTNOTFOUND, "Requested element (%x %x) not found in %s"},
    {DCM_ILLEGALSTREAMLENGTH,
     "DCM Illegal Stream Length (%ld) (Not enough data to define a full element) in %s"},
    {DCM_ELEMENTCREATEFAILED, "DCM failed to create element in %s (%04x %04x %d)"},
    {DCM_UNRECOGNIZEDGROUP, "DCM unrecognized group: %04x in %s"},
    {DCM_UNRECOGNIZEDELEMENT, "DCM unrecognized element: (%04x %04x) in %s"},
    {DCM_ELEMENTOUTOFORDER, "DCM group/element out of order (%04x %04x) in %s"},
    {DCM_LISTFAILURE, "DCM routine failed on list operation in %s"},
    {DCM_ILLEGALOPTION, "DCM illegal stream option: %s"},
    {DCM_ILLEGALADD, "DCM attempt to add illegal element: %x %x in %s"},
    {DCM_GETINCOMPLETE, "DCM Get Element incomplete in %s"},
    {DCM_ILLEGALCONTEXT, "DCM Illegal context value in %s"},
    {DCM_ILLEGALREPRESENTATION,
     "DCM Caller specified illegal representation for element (%04x %04x) in %s"},
    {DCM_UNEVENELEMENTLENGTH,
     "DCM attempt to add data element (%x %x) with uneven length (%ld)  in %s"},
    {DCM_ELEMENTLENGTHERROR,
     "DCM Data Element (%04x %04x) longer (%ld) than remaining length (%ld) of data in "
     "stream or file in %s"},
    {DCM_GROUPNOTFOUND, "Requested group (%x) not found in %s"},
    {DCM_FILECREATEFAILED, "DCM failed to create file %s (%s)"},
    {DCM_FILEIOERROR, "DCM io error on file %s (%s)"},
    {DCM_INSERTFAILED, "DCM failed to insert new element (%04x %04x) in %s"},
    {DCM_CANNOTGETSEQUENCEVALUE,
     "DCM Cannot retrieve value of element with SQ representation (%08x) in (%s)"},
    {DCM_FILEDELETEFAILED, "DCM Failed to delete file %s in %s"},
    {DCM_MALLOCFAILURE, "DCM Failed to malloc %ld bytes in %s"},
    {DCM_NULLADDRESS, "DCM NULL address passed to routine %s"},
    {DCM_UNEXPECTEDREPRESENTATION,
     "DCM Routine %s expected %s representation for element %04x %04x"},
    {DCM_BADELEMENTINGROUP, "DCM Bad element (%04x %04x) found in group %04x in %s"},
    {DCM_CALLBACKABORTED, "DCM Callback aborted by user in %s"},
    {DCM_READSTREAMFAILED, "DCM Failed to read stream in %s"},
    {DCM_UNRECOGNIZEDVRCODE, "DCM Unrecognized VR code (%s) in %s"},
    {DCM_VRMISMATCH, "DCM Incorrect VR (%s) for attribute with tag %08x"},
    {DCM_EXPORTBUFFERTOOSMALL, "DCM Caller's export buffer length (%d) is too short in %s"},
    {DCM_BADOFFSET, "DCM Offset value (%d) larger than attribute length (%d) in %s"},
    {DCM_BADLENGTH,
     "DCM Combination of offset, length (%d %d) is longer than element length (%d) in %s"},
    {DCM_NOTASEQUENCE,
     "DCM Attempt to perform sequence operation on element (%04x %04x) not a sequence in %s"},
    {DCM_UNDEFINEDLENGTHEXPORT,
     "DCM Cannot export element (%04x %04x) of undefined length that is not a sequence in %s"},
    {DCM_NESTINGTOODEEP, "DCM Sequences nested deeper than %d levels in %s"},
    {DCM_VALUETOOLONGFORVR,
     "DCM Value of element (%04x %04x) too long (%ld) for its VR (%s) in %s"},
    {DCM_INFLATEFAILED, "DCM Deflated data set of %s cannot be inflated (%s) in %s"},
    {DCM_DEFLATEFAILED, "DCM Data set for %s cannot be deflated (%s) in %s"},
    {DCM_BADMETAGROUP, "DCM File meta information of %s is malformed (%s) in %s"},
    {0, nullptr},
};

}  // namespace

// The pointer carries no count, so a reader has to stop at the entry with the null text. The table
// has static storage: it stays valid after the call and is not the caller's to free.
const CondMessage* DCM_MessageTable() { return kMessages; }

// The result is the raw format with its placeholders still in it, not a finished message.
const char* DCM_Message(CONDITION condition) { return condMessageLookup(kMessages, condition); }
