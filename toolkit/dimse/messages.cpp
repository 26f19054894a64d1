/*
 * Translates between DICOM command objects and typed message records, and explains status codes.
 * One table links message type, command field and record size; describe() turns a record into
 * element descriptors that point into it, and both parsing and building hand those descriptors to
 * the DCM layer. Parsing and building work on a scratch copy while holding the thread lock, so a
 * failed parse does not leave half-read fields in the caller's record. Attribute identifier lists
 * vary in length and are handled apart from the descriptors. Records made by parsing are released
 * with MSG_Free.
 */
#include "messages.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "condition.h"
#include "dcm.h"
#include "settings.h"
#include "thr.h"

namespace {

// Element tags of the command group.
constexpr uint32_t TAG_CLASSUID = 0x00000002;
constexpr uint32_t TAG_REQUESTEDCLASSUID = 0x00000003;
// The value of this element selects the row of the message table, and with it the record type,
// before the rest of a command is parsed.
constexpr uint32_t TAG_COMMANDFIELD = 0x00000100;
constexpr uint32_t TAG_MESSAGEID = 0x00000110;
constexpr uint32_t TAG_MESSAGEIDRESPONDEDTO = 0x00000120;
constexpr uint32_t TAG_MOVEDESTINATION = 0x00000600;
constexpr uint32_t TAG_PRIORITY = 0x00000700;
constexpr uint32_t TAG_DATASETTYPE = 0x00000800;
constexpr uint32_t TAG_STATUS = 0x00000900;
constexpr uint32_t TAG_ERRORCOMMENT = 0x00000902;
constexpr uint32_t TAG_ERRORID = 0x00000903;
constexpr uint32_t TAG_INSTANCEUID = 0x00001000;
constexpr uint32_t TAG_REQUESTEDINSTANCEUID = 0x00001001;
constexpr uint32_t TAG_EVENTTYPEID = 0x00001002;
// Not listed by describe(), because its length varies: parsing allocates a buffer for it and
// building writes it in a second step.
constexpr uint32_t TAG_ATTRIBUTELIST = 0x00001005;
constexpr uint32_t TAG_ACTIONTYPEID = 0x00001008;
constexpr uint32_t TAG_REMAINING = 0x00001020;
constexpr uint32_t TAG_COMPLETED = 0x00001021;
constexpr uint32_t TAG_FAILED = 0x00001022;
constexpr uint32_t TAG_WARNING = 0x00001023;
constexpr uint32_t TAG_MOVEORIGINATORAE = 0x00001030;
constexpr uint32_t TAG_MOVEORIGINATORID = 0x00001031;
// The last two tags belong to group 0008, not to the command group. They are used for the
// referenced item record, which is no message of its own.
constexpr uint32_t TAG_REFERENCEDCLASSUID = 0x00081150;
constexpr uint32_t TAG_REFERENCEDINSTANCEUID = 0x00081155;

// One row of the message table: type, command field and record size.
struct MessageRow {
    // The type is the key for building and freeing, the command field the key for parsing. The
    // size is the number of bytes allocated for a record and copied to or from the scratch record,
    // so it must be the size of the struct that belongs to the type.
    MsgType type;
    uint16_t command;
    size_t size;
};

// The referenced item has a row so that its size can be found and its record built and freed. Its
// command field of 0x0000 is a filler, which is why msgCommandField and msgTypeOfCommand leave
// that row out.
const MessageRow kMessageTable[] = {
    {MSG_K_C_ECHO_REQ, DCM_ECHO_REQUEST, sizeof(MsgCEchoReq)},
    {MSG_K_C_ECHO_RESP, DCM_ECHO_RESPONSE, sizeof(MsgCEchoResp)},
    {MSG_K_C_STORE_REQ, DCM_STORE_REQUEST, sizeof(MsgCStoreReq)},
    {MSG_K_C_STORE_RESP, DCM_STORE_RESPONSE, sizeof(MsgCStoreResp)},
    {MSG_K_C_FIND_REQ, DCM_FIND_REQUEST, sizeof(MsgCFindReq)},
    {MSG_K_C_FIND_RESP, DCM_FIND_RESPONSE, sizeof(MsgCFindResp)},
    {MSG_K_C_MOVE_REQ, DCM_MOVE_REQUEST, sizeof(MsgCMoveReq)},
    {MSG_K_C_MOVE_RESP, DCM_MOVE_RESPONSE, sizeof(MsgCMoveResp)},
    {MSG_K_C_GET_REQ, DCM_GET_REQUEST, sizeof(MsgCGetReq)},
    {MSG_K_C_GET_RESP, DCM_GET_RESPONSE, sizeof(MsgCGetResp)},
    {MSG_K_C_CANCEL_REQ, DCM_CANCEL_REQUEST, sizeof(MsgCCancelReq)},
    {MSG_K_N_EVENT_REPORT_REQ, DCM_EVENT_REPORT_REQUEST, sizeof(MsgNEventReportReq)},
    {MSG_K_N_EVENT_REPORT_RESP, DCM_EVENT_REPORT_RESPONSE, sizeof(MsgNEventReportResp)},
    {MSG_K_N_GET_REQ, DCM_N_GET_REQUEST, sizeof(MsgNGetReq)},
    {MSG_K_N_GET_RESP, DCM_N_GET_RESPONSE, sizeof(MsgNGetResp)},
    {MSG_K_N_SET_REQ, DCM_SET_REQUEST, sizeof(MsgNSetReq)},
    {MSG_K_N_SET_RESP, DCM_SET_RESPONSE, sizeof(MsgNSetResp)},
    {MSG_K_N_ACTION_REQ, DCM_ACTION_REQUEST, sizeof(MsgNActionReq)},
    {MSG_K_N_ACTION_RESP, DCM_ACTION_RESPONSE, sizeof(MsgNActionResp)},
    {MSG_K_N_CREATE_REQ, DCM_CREATE_REQUEST, sizeof(MsgNCreateReq)},
    {MSG_K_N_CREATE_RESP, DCM_CREATE_RESPONSE, sizeof(MsgNCreateResp)},
    {MSG_K_N_DELETE_REQ, DCM_DELETE_REQUEST, sizeof(MsgNDeleteReq)},
    {MSG_K_N_DELETE_RESP, DCM_DELETE_RESPONSE, sizeof(MsgNDeleteResp)},
    {MSG_K_REFERENCED_ITEM, 0x0000, sizeof(MsgReferencedItem)},
};

// Takes a plain integer, since the type may come from a record whose header holds a value outside
// the enumeration. Such a value gives null.
const MessageRow* rowByType(int32_t type) {
    for (const MessageRow& row : kMessageTable)
        if (row.type == type) return &row;
    return nullptr;
}

const MessageRow* rowByCommand(uint16_t command) {
    for (const MessageRow& row : kMessageTable)
        if (row.command == command) return &row;
    return nullptr;
}

// The status table, in the order in which it is searched.
const MsgStatusDescription kStatusTable[] = {
    {0xA700, 0xFF00, MSG_K_C_STORE_RESP, MSG_K_CLASS_REFUSED, "Out of Resources"},
    {0xA800, 0xFF00, MSG_K_C_STORE_RESP, MSG_K_CLASS_REFUSED, "SOP Class Not Supported"},
    {0xA900, 0xFF00, MSG_K_C_STORE_RESP, MSG_K_CLASS_FAILURE,
     "Data Set does not match SOP Class (Failure)"},
    {0xC000, 0xF000, MSG_K_C_STORE_RESP, MSG_K_CLASS_FAILURE, "Cannot Understand"},
    {0xB000, 0xFFFF, MSG_K_C_STORE_RESP, MSG_K_CLASS_WARNING, "Coercion of Data Elements"},
    {0xB007, 0xFFFF, MSG_K_C_STORE_RESP, MSG_K_CLASS_WARNING,
     "Data Set does not match SOP Class (Warning)"},
    {0xB006, 0xFFFF, MSG_K_C_STORE_RESP, MSG_K_CLASS_WARNING, "Elements Discarded"},
    {0xA700, 0xFFFF, MSG_K_C_FIND_RESP, MSG_K_CLASS_REFUSED, "Out of Resources"},
    {0xA800, 0xFFFF, MSG_K_C_FIND_RESP, MSG_K_CLASS_REFUSED, "SOP Class Not Supported"},
    {0xA900, 0xFFFF, MSG_K_C_FIND_RESP, MSG_K_CLASS_FAILURE, "Identifier Does Not Match SOP Class"},
    {0xC000, 0xF000, MSG_K_C_FIND_RESP, MSG_K_CLASS_FAILURE, "Unable to process"},
    {0xFE00, 0xFFFF, MSG_K_C_FIND_RESP, MSG_K_CLASS_CANCEL,
     "Matching terminated due to Cancel Request"},
    {0xFF00, 0xFFFF, MSG_K_C_FIND_RESP, MSG_K_CLASS_PENDING,
     "Match continuing; all keys supported"},
    {0xFF01, 0xFFFF, MSG_K_C_FIND_RESP, MSG_K_CLASS_PENDING,
     "Match continuing; some optional keys unsupported"},
    {0xA701, 0xFFFF, MSG_K_C_MOVE_RESP, MSG_K_CLASS_REFUSED,
     "Out of resources; cannot calculate match count"},
    {0xA702, 0xFFFF, MSG_K_C_MOVE_RESP, MSG_K_CLASS_REFUSED,
     "Out of resources; cannot perform sub-operations"},
    {0xA800, 0xFFFF, MSG_K_C_MOVE_RESP, MSG_K_CLASS_REFUSED, "SOP Class not supported"},
    {0xA801, 0xFFFF, MSG_K_C_MOVE_RESP, MSG_K_CLASS_REFUSED, "Move Destination unknown"},
    {0xA900, 0xFFFF, MSG_K_C_MOVE_RESP, MSG_K_CLASS_FAILURE, "Identifier does not match SOP Class"},
    {0xC000, 0xF000, MSG_K_C_MOVE_RESP, MSG_K_CLASS_FAILURE, "Unable to process"},
    {0xFE00, 0xFFFF, MSG_K_C_MOVE_RESP, MSG_K_CLASS_CANCEL,
     "Sub-operations terminated by cancel request"},
    {0xB000, 0xFFFF, MSG_K_C_MOVE_RESP, MSG_K_CLASS_WARNING,
     "Sub-operations complete; one or more failures"},
    {0xFF00, 0xFFFF, MSG_K_C_MOVE_RESP, MSG_K_CLASS_PENDING, "Sub-operations continuing"},
    {0xA701, 0xFFFF, MSG_K_C_GET_RESP, MSG_K_CLASS_REFUSED,
     "Out of resources; cannot calculate match count"},
    {0xA702, 0xFFFF, MSG_K_C_GET_RESP, MSG_K_CLASS_REFUSED,
     "Out of resources; cannot perform sub-operations"},
    {0xA800, 0xFFFF, MSG_K_C_GET_RESP, MSG_K_CLASS_REFUSED, "SOP Class not supported"},
    {0xA900, 0xFFFF, MSG_K_C_GET_RESP, MSG_K_CLASS_FAILURE, "Identifier does not match SOP Class"},
    {0xC000, 0xF000, MSG_K_C_GET_RESP, MSG_K_CLASS_FAILURE, "Unable to process"},
    {0xFE00, 0xFFFF, MSG_K_C_GET_RESP, MSG_K_CLASS_CANCEL,
     "Sub-operations terminated by cancel request"},
    {0xB000, 0xFFFF, MSG_K_C_GET_RESP, MSG_K_CLASS_WARNING,
     "Sub-operations complete; one or more failures"},
    {0xFF00, 0xFFFF, MSG_K_C_GET_RESP, MSG_K_CLASS_PENDING, "Sub-operations continuing"},
    {0x0000, 0xFFFF, MSG_K_NONE, MSG_K_CLASS_SUCCESS, "Successful operation"},
    {0xFE00, 0xFFFF, MSG_K_NONE, MSG_K_CLASS_CANCEL, "Operation canceled"},
    {0x0107, 0xFFFF, MSG_K_NONE, MSG_K_CLASS_WARNING, "Attribute List Error"},
    {0x0119, 0xFFFF, MSG_K_NONE, MSG_K_CLASS_FAILURE, "Class-Instance Conflict"},
    {0x0111, 0xFFFF, MSG_K_NONE, MSG_K_CLASS_FAILURE, "Duplicate SOP Instance"},
    {0x0210, 0xFFFF, MSG_K_NONE, MSG_K_CLASS_FAILURE, "Duplicate Invocation"},
    {0x0115, 0xFFFF, MSG_K_NONE, MSG_K_CLASS_FAILURE, "Invalid Argument Value"},
    {0x0106, 0xFFFF, MSG_K_NONE, MSG_K_CLASS_FAILURE, "Invalid Attribute Value"},
    {0x0117, 0xFFFF, MSG_K_NONE, MSG_K_CLASS_FAILURE, "Invalid Object Instance"},
    {0x0120, 0xFFFF, MSG_K_NONE, MSG_K_CLASS_FAILURE, "Missing Attribute"},
    {0x0121, 0xFFFF, MSG_K_NONE, MSG_K_CLASS_FAILURE, "Missing Attribute Value"},
    {0x0212, 0xFFFF, MSG_K_NONE, MSG_K_CLASS_FAILURE, "Mistyped Argument"},
    {0x0114, 0xFFFF, MSG_K_NONE, MSG_K_CLASS_FAILURE, "No Such Argument"},
    {0x0105, 0xFFFF, MSG_K_NONE, MSG_K_CLASS_FAILURE, "No Such Attribute"},
    {0x0113, 0xFFFF, MSG_K_NONE, MSG_K_CLASS_FAILURE, "No Such Event Type"},
    {0x0112, 0xFFFF, MSG_K_NONE, MSG_K_CLASS_FAILURE, "No Such Object Instance"},
    {0x0118, 0xFFFF, MSG_K_NONE, MSG_K_CLASS_FAILURE, "No Such SOP Class"},
    {0x0110, 0xFFFF, MSG_K_NONE, MSG_K_CLASS_FAILURE, "Processing Failure"},
    {0x0213, 0xFFFF, MSG_K_NONE, MSG_K_CLASS_FAILURE, "Resource Limitation"},
    {0x0211, 0xFFFF, MSG_K_NONE, MSG_K_CLASS_FAILURE, "Unrecognized Operation"},
};
// A row added or removed must change this number too. Rows for one message type belong before the
// MSG_K_NONE rows, which fit every type and would otherwise win: 0xFE00 for a C-FIND response has
// to reach its own cancel text before the general one.
static_assert(sizeof(kStatusTable) / sizeof(kStatusTable[0]) == 51, "51 status rows");

// The element descriptors of one record: required elements (always read and written) and
// conditional ones with their bit in the record's conditionalFields word. The descriptors
// point into the record they were made for.
class Descriptors {
  public:
    // Room for each of the two kinds. The adding methods do not check it and rely on describe(),
    // whose largest records use six required and six conditional elements.
    static constexpr int kMax = 16;

    void req(uint32_t tag, DcmVR vr, void* value, uint32_t size) {
        DcmElement& e = required_[requiredCount_++];
        fill(e, tag, vr, value, size);
    }
    // Takes the buffer size from the array type, terminator included. A text member must therefore
    // stay a real array; a pointer does not match this overload.
    template <size_t N>
    void req(uint32_t tag, DcmVR vr, char (&text)[N]) {
        req(tag, vr, text, static_cast<uint32_t>(N));
    }
    // Numbers in command records are 16-bit values, hence the fixed length of 2.
    void req(uint32_t tag, uint16_t* value) { req(tag, DCM_US, value, 2); }

    // Ties the element to one bit of the word at the given address. Parsing sets the bit when the
    // element is present, and building writes the element when the bit is set. The word belongs to
    // the same record as the value, so both must outlive the descriptors.
    void cond(uint32_t bit, uint32_t* word, uint32_t tag, DcmVR vr, void* value, uint32_t size) {
        DcmFlaggedElement& f = conditional_[conditionalCount_++];
        fill(f.e, tag, vr, value, size);
        f.flag = bit;
        f.flagAddress = word;
    }
    template <size_t N>
    void cond(uint32_t bit, uint32_t* word, uint32_t tag, DcmVR vr, char (&text)[N]) {
        cond(bit, word, tag, vr, text, static_cast<uint32_t>(N));
    }
    void cond(uint32_t bit, uint32_t* word, uint32_t tag, uint16_t* value) {
        cond(bit, word, tag, DCM_US, value, 2);
    }

    // Parsing gives text buffers one byte less than their size, so that the terminator
    // the parse writes behind the value always fits.
    void forParse() {
        // Example: a text buffer of 65 bytes is offered as 64, leaving the last byte for the
        // terminator. Numbers keep their 2 bytes, because shrinkText changes text elements alone.
        for (int i = 0; i < requiredCount_; ++i) shrinkText(required_[i]);
        for (int i = 0; i < conditionalCount_; ++i) shrinkText(conditional_[i].e);
    }
    // Building writes texts with their own length: make sure every buffer is terminated.
    void terminateTexts() {
        // Puts the terminator into the last byte of the buffer, so a text that fills it completely
        // loses its last character. Do not call this after forParse on the same descriptors: for a
        // buffer of 65 bytes the length would be 64 by then, and the terminator would land at
        // index 63 instead of 64.
        for (int i = 0; i < requiredCount_; ++i) terminate(required_[i]);
        for (int i = 0; i < conditionalCount_; ++i) terminate(conditional_[i].e);
    }

    DcmElement* required() { return required_; }
    int requiredCount() const { return requiredCount_; }
    DcmFlaggedElement* conditional() { return conditional_; }
    int conditionalCount() const { return conditionalCount_; }

  private:
    // Covers the text representations describe() uses; the remaining one there is DCM_US. A
    // descriptor with another text representation must be added here, or its buffer is neither
    // shortened for parsing nor terminated for building.
    static bool isText(DcmVR vr) { return vr == DCM_UI || vr == DCM_AE || vr == DCM_LO; }
    static void fill(DcmElement& e, uint32_t tag, DcmVR vr, void* value, uint32_t size) {
        // The arrays are not initialised by the class, so the members not set below must be
        // cleared here.
        std::memset(&e, 0, sizeof e);
        e.tag = tag;
        e.vr = vr;
        e.vm = 1;
        e.length = size;
        e.value = value;
    }
    static void shrinkText(DcmElement& e) {
        if (isText(e.vr) && e.length > 0) e.length -= 1;
    }
    static void terminate(DcmElement& e) {
        if (isText(e.vr) && e.length > 0) static_cast<char*>(e.value)[e.length - 1] = '\0';
    }

    // Entries from the count upwards hold no defined value; pass the array together with its
    // count.
    DcmElement required_[kMax];
    int requiredCount_ = 0;
    DcmFlaggedElement conditional_[kMax];
    int conditionalCount_ = 0;
};

// The head every request starts with: command field, message ID, data set type.
template <class R>
void requestHead(Descriptors& d, uint16_t* command, R* r) {
    // The record has no member for the command field, so it goes through a separate word that the
    // caller provides.
    d.req(TAG_COMMANDFIELD, command);
    d.req(TAG_MESSAGEID, &r->messageID);
    d.req(TAG_DATASETTYPE, &r->dataSetType);
}

// The head every response starts with: command field, ID responded to, data set type, status.
template <class R>
void responseHead(Descriptors& d, uint16_t* command, R* r) {
    d.req(TAG_COMMANDFIELD, command);
    d.req(TAG_MESSAGEIDRESPONDEDTO, &r->messageIDRespondedTo);
    d.req(TAG_DATASETTYPE, &r->dataSetType);
    d.req(TAG_STATUS, &r->status);
}

// Requested SOP class and instance UIDs, both required.
template <class R>
void requestedUIDs(Descriptors& d, R* r) {
    d.req(TAG_REQUESTEDCLASSUID, DCM_UI, r->requestedClassUID);
    d.req(TAG_REQUESTEDINSTANCEUID, DCM_UI, r->requestedInstanceUID);
}

// Affected SOP class and instance UIDs: required (bits 0) or conditional with their bits.
template <class R>
void affectedUIDs(Descriptors& d, uint32_t* cf, R* r, uint32_t classBit, uint32_t instanceBit) {
    // A bit of 0 cannot be set in the word and therefore serves as the mark for required. N-CREATE
    // requests mix both forms: the class UID is required, the instance UID depends on its bit.
    if (classBit == 0)
        d.req(TAG_CLASSUID, DCM_UI, r->classUID);
    else
        d.cond(classBit, cf, TAG_CLASSUID, DCM_UI, r->classUID);
    if (instanceBit == 0)
        d.req(TAG_INSTANCEUID, DCM_UI, r->instanceUID);
    else
        d.cond(instanceBit, cf, TAG_INSTANCEUID, DCM_UI, r->instanceUID);
}

// Error comment and error ID of the N-service responses, both conditional.
template <class R>
void errorFields(Descriptors& d, uint32_t* cf, R* r, uint32_t commentBit, uint32_t idBit) {
    // The comment is a text, the ID a 16-bit number. Each has its own bit, so one can be present
    // without the other.
    d.cond(commentBit, cf, TAG_ERRORCOMMENT, DCM_LO, r->errorComment);
    d.cond(idBit, cf, TAG_ERRORID, &r->errorID);
}

// Lists the command elements of a record of the given type; the command field is read
// and written through *command. False for a type without a row.
bool describe(MsgHeader* m, uint16_t* command, Descriptors& d) {
    // The conditional descriptors share this address, so the bits are read from and written to the
    // same record that holds the values.
    uint32_t* cf = &m->conditionalFields;
    switch (m->type) {
        case MSG_K_C_ECHO_REQ: {
            auto* r = msgAs<MsgCEchoReq>(m);
            requestHead(d, command, r);
            d.req(TAG_CLASSUID, DCM_UI, r->classUID);
            return true;
        }
        case MSG_K_C_ECHO_RESP: {
            auto* r = msgAs<MsgCEchoResp>(m);
            responseHead(d, command, r);
            d.cond(MSG_K_C_ECHORESP_CLASSUID, cf, TAG_CLASSUID, DCM_UI, r->classUID);
            return true;
        }
        // C-GET requests are handled through the C-FIND struct, so the members named here must lie
        // at the same place in both.
        case MSG_K_C_FIND_REQ:
        case MSG_K_C_GET_REQ: {
            auto* r = msgAs<MsgCFindReq>(m);
            requestHead(d, command, r);
            d.req(TAG_PRIORITY, &r->priority);
            d.req(TAG_CLASSUID, DCM_UI, r->classUID);
            return true;
        }
        case MSG_K_C_FIND_RESP: {
            auto* r = msgAs<MsgCFindResp>(m);
            responseHead(d, command, r);
            // The class UID is required, and parsing also records it in bit 0x1.
            d.req(TAG_CLASSUID, DCM_UI, r->classUID);
            d.cond(MSG_K_C_FINDRESP_CLASSUID, cf, TAG_CLASSUID, DCM_UI, r->classUID);
            d.cond(MSG_K_C_FINDRESP_ERRORCOMMENT, cf, TAG_ERRORCOMMENT, DCM_LO, r->errorComment);
            return true;
        }
        case MSG_K_C_MOVE_REQ: {
            auto* r = msgAs<MsgCMoveReq>(m);
            requestHead(d, command, r);
            d.req(TAG_PRIORITY, &r->priority);
            d.req(TAG_MOVEDESTINATION, DCM_AE, r->moveDestination);
            d.req(TAG_CLASSUID, DCM_UI, r->classUID);
            return true;
        }
        // C-GET responses are handled through the C-MOVE struct and its bits. The four counters
        // are independent of each other, so a response may carry just some of them.
        case MSG_K_C_MOVE_RESP:
        case MSG_K_C_GET_RESP: {
            auto* r = msgAs<MsgCMoveResp>(m);
            responseHead(d, command, r);
            d.cond(MSG_K_C_MOVE_REMAINING, cf, TAG_REMAINING, &r->remainingSubOperations);
            d.cond(MSG_K_C_MOVE_COMPLETED, cf, TAG_COMPLETED, &r->completedSubOperations);
            d.cond(MSG_K_C_MOVE_FAILED, cf, TAG_FAILED, &r->failedSubOperations);
            d.cond(MSG_K_C_MOVE_WARNING, cf, TAG_WARNING, &r->warningSubOperations);
            d.cond(MSG_K_C_MOVERESP_CLASSUID, cf, TAG_CLASSUID, DCM_UI, r->classUID);
            d.cond(MSG_K_C_MOVERESP_ERRORCOMMENT, cf, TAG_ERRORCOMMENT, DCM_LO, r->errorComment);
            return true;
        }
        // The two move originator fields apply when the store is a sub-operation of a C-MOVE,
        // hence their bits; a direct store leaves them out.
        case MSG_K_C_STORE_REQ: {
            auto* r = msgAs<MsgCStoreReq>(m);
            requestHead(d, command, r);
            d.req(TAG_PRIORITY, &r->priority);
            affectedUIDs(d, cf, r, 0, 0);
            d.cond(MSG_K_C_STORE_MOVEMESSAGEID, cf, TAG_MOVEORIGINATORID,
                   &r->moveOriginatorMessageID);
            d.cond(MSG_K_C_STORE_MOVEAETITLE, cf, TAG_MOVEORIGINATORAE, DCM_AE,
                   r->moveOriginatorAETitle);
            return true;
        }
        case MSG_K_C_STORE_RESP: {
            auto* r = msgAs<MsgCStoreResp>(m);
            responseHead(d, command, r);
            affectedUIDs(d, cf, r, MSG_K_C_STORERESP_CLASSUID, MSG_K_C_STORERESP_INSTANCEUID);
            d.cond(MSG_K_C_STORERESP_ERRORCOMMENT, cf, TAG_ERRORCOMMENT, DCM_LO, r->errorComment);
            return true;
        }
        // A cancel has no message ID of its own. It names the request to be stopped through the ID
        // responded to, so requestHead does not fit.
        case MSG_K_C_CANCEL_REQ: {
            auto* r = msgAs<MsgCCancelReq>(m);
            d.req(TAG_COMMANDFIELD, command);
            d.req(TAG_MESSAGEIDRESPONDEDTO, &r->messageIDRespondedTo);
            d.req(TAG_DATASETTYPE, &r->dataSetType);
            return true;
        }
        case MSG_K_N_EVENT_REPORT_REQ: {
            auto* r = msgAs<MsgNEventReportReq>(m);
            requestHead(d, command, r);
            d.req(TAG_EVENTTYPEID, &r->eventTypeID);
            affectedUIDs(d, cf, r, 0, 0);
            return true;
        }
        // Affected UIDs are required here, while the event type, the requested UIDs and the error
        // fields depend on their bits.
        case MSG_K_N_EVENT_REPORT_RESP: {
            auto* r = msgAs<MsgNEventReportResp>(m);
            responseHead(d, command, r);
            affectedUIDs(d, cf, r, 0, 0);
            d.cond(MSG_K_N_EVENTREPORTRESP_EVENTTYPEID, cf, TAG_EVENTTYPEID, &r->eventTypeID);
            d.cond(MSG_K_N_EVENTREPORTRESP_REQUESTEDCLASSUID, cf, TAG_REQUESTEDCLASSUID, DCM_UI,
                   r->requestedClassUID);
            d.cond(MSG_K_N_EVENTREPORTRESP_REQUESTEDINSTANCEUID, cf, TAG_REQUESTEDINSTANCEUID,
                   DCM_UI, r->requestedInstanceUID);
            errorFields(d, cf, r, MSG_K_N_EVENTREPORTRESP_ERRORCOMMENT,
                        MSG_K_N_EVENTREPORTRESP_ERRORID);
            return true;
        }
        case MSG_K_N_GET_REQ:
            requestHead(d, command, msgAs<MsgNGetReq>(m));
            requestedUIDs(d, msgAs<MsgNGetReq>(m));
            return true;
        // N-SET responses share the N-GET struct and its bits. A member or bit added for one of
        // them has to hold for the other as well.
        case MSG_K_N_GET_RESP:
        case MSG_K_N_SET_RESP: {
            auto* r = msgAs<MsgNGetResp>(m);
            responseHead(d, command, r);
            affectedUIDs(d, cf, r, 0, 0);
            d.cond(MSG_K_N_GETRESP_REQUESTEDCLASSUID, cf, TAG_REQUESTEDCLASSUID, DCM_UI,
                   r->requestedClassUID);
            d.cond(MSG_K_N_GETRESP_REQUESTEDINSTANCEUID, cf, TAG_REQUESTEDINSTANCEUID, DCM_UI,
                   r->requestedInstanceUID);
            errorFields(d, cf, r, MSG_K_N_GETRESP_ERRORCOMMENT, MSG_K_N_GETRESP_ERRORID);
            return true;
        }
        case MSG_K_N_SET_REQ:
            requestHead(d, command, msgAs<MsgNSetReq>(m));
            requestedUIDs(d, msgAs<MsgNSetReq>(m));
            return true;
        case MSG_K_N_ACTION_REQ: {
            auto* r = msgAs<MsgNActionReq>(m);
            requestHead(d, command, r);
            d.req(TAG_ACTIONTYPEID, &r->actionTypeID);
            requestedUIDs(d, r);
            return true;
        }
        // Unlike the N-GET response, the affected UIDs are conditional here, so a response that
        // sets no bits consists of its head alone.
        case MSG_K_N_ACTION_RESP: {
            auto* r = msgAs<MsgNActionResp>(m);
            responseHead(d, command, r);
            d.cond(MSG_K_N_ACTIONRESP_ACTIONTYPEID, cf, TAG_ACTIONTYPEID, &r->actionTypeID);
            affectedUIDs(d, cf, r, MSG_K_N_ACTIONRESP_CLASSUID, MSG_K_N_ACTIONRESP_INSTANCEUID);
            errorFields(d, cf, r, MSG_K_N_ACTIONRESP_ERRORCOMMENT, MSG_K_N_ACTIONRESP_ERRORID);
            return true;
        }
        // The instance UID may be missing from the request, in which case the performing side
        // assigns one.
        case MSG_K_N_CREATE_REQ: {
            auto* r = msgAs<MsgNCreateReq>(m);
            requestHead(d, command, r);
            affectedUIDs(d, cf, r, 0, MSG_K_N_CREATEREQ_INSTANCEUID);
            return true;
        }
        case MSG_K_N_CREATE_RESP: {
            auto* r = msgAs<MsgNCreateResp>(m);
            responseHead(d, command, r);
            affectedUIDs(d, cf, r, MSG_K_N_CREATERESP_CLASSUID, MSG_K_N_CREATERESP_INSTANCEUID);
            errorFields(d, cf, r, MSG_K_N_CREATERESP_ERRORCOMMENT, MSG_K_N_CREATERESP_ERRORID);
            return true;
        }
        case MSG_K_N_DELETE_REQ:
            requestHead(d, command, msgAs<MsgNDeleteReq>(m));
            requestedUIDs(d, msgAs<MsgNDeleteReq>(m));
            return true;
        case MSG_K_N_DELETE_RESP: {
            auto* r = msgAs<MsgNDeleteResp>(m);
            responseHead(d, command, r);
            affectedUIDs(d, cf, r, MSG_K_N_DELETERESP_CLASSUID, MSG_K_N_DELETERESP_INSTANCEUID);
            errorFields(d, cf, r, MSG_K_N_DELETERESP_ERRORCOMMENT, MSG_K_N_DELETERESP_ERRORID);
            return true;
        }
        // Has no head: neither a command field nor a message ID is listed, and *command stays
        // untouched.
        case MSG_K_REFERENCED_ITEM: {
            auto* r = msgAs<MsgReferencedItem>(m);
            d.req(TAG_REFERENCEDCLASSUID, DCM_UI, r->referencedClassUID);
            d.req(TAG_REFERENCEDINSTANCEUID, DCM_UI, r->referencedInstanceUID);
            return true;
        }
        // Nothing has been added to d at this point, so its counts are still 0.
        default:
            return false;
    }
}

// The attribute identifier list of the record types that carry one.
bool attributeListOf(MsgHeader* m, uint32_t*** list, uint32_t** count) {
    // Hands out the addresses of the members, not their values, because parsing stores a new list
    // through them and MSG_Free clears the pointer. For other types both outputs stay as they
    // were.
    switch (m->type) {
        case MSG_K_N_GET_REQ: {
            auto* r = msgAs<MsgNGetReq>(m);
            *list = &r->attributeList;
            *count = &r->attributeCount;
            return true;
        }
        case MSG_K_N_GET_RESP:
        case MSG_K_N_SET_RESP: {
            auto* r = msgAs<MsgNGetResp>(m);
            *list = &r->attributeList;
            *count = &r->attributeCount;
            return true;
        }
        case MSG_K_N_CREATE_RESP: {
            auto* r = msgAs<MsgNCreateResp>(m);
            *list = &r->attributeList;
            *count = &r->attributeCount;
            return true;
        }
        default:
            return false;
    }
}

// Scratch space for one record of any type, suitably aligned.
union ScratchRecord {
    // The header member gives access to type and conditionalFields before the real type matters.
    // The union must be at least as large as the size in each row of the message table, since that
    // many bytes are copied in and out. C-GET and N-SET response records have no member here and
    // rely on the structs they share; a new, larger record type needs one.
    MsgHeader header;
    MsgCEchoReq echoReq;
    MsgCEchoResp echoResp;
    MsgCFindReq findReq;
    MsgCFindResp findResp;
    MsgCMoveReq moveReq;
    MsgCMoveResp moveResp;
    MsgCStoreReq storeReq;
    MsgCStoreResp storeResp;
    MsgCCancelReq cancelReq;
    MsgNEventReportReq eventReq;
    MsgNEventReportResp eventResp;
    MsgNGetReq getReq;
    MsgNGetResp getResp;
    MsgNSetReq setReq;
    MsgNActionReq actionReq;
    MsgNActionResp actionResp;
    MsgNCreateReq createReq;
    MsgNCreateResp createResp;
    MsgNDeleteReq deleteReq;
    MsgNDeleteResp deleteResp;
    MsgReferencedItem referencedItem;
};

}  // namespace

// A size of 0 means that the type has no row.
size_t msgRecordSize(int32_t type) {
    const MessageRow* row = rowByType(type);
    return row == nullptr ? 0 : row->size;
}

// Returns false for an unknown type and for the referenced item, and then leaves *command as it
// was.
bool msgCommandField(int32_t type, uint16_t* command) {
    const MessageRow* row = rowByType(type);
    if (row == nullptr || row->type == MSG_K_REFERENCED_ITEM) return false;
    *command = row->command;
    return true;
}

// Skips the referenced item, so a command field of 0x0000 is not taken for a message type. *type
// is written on success alone.
bool msgTypeOfCommand(uint16_t command, MsgType* type) {
    for (const MessageRow& row : kMessageTable) {
        if (row.type != MSG_K_REFERENCED_ITEM && row.command == command) {
            *type = row.type;
            return true;
        }
    }
    return false;
}

MSGhandler::MSGhandler(SettingsList& /*settings*/, ConditionClass& cond, THRclass& thr, DCM& dcm)
    : log_(cond.synchLog()), cond_(cond), thr_(thr), dcm_(dcm) {}

// The table has static storage, so the pointer stays valid for the life of the program and must
// not be freed. Pass null if the count is not needed.
const MsgStatusDescription* MSGhandler::statusTable(int* count) {
    if (count != nullptr) *count = static_cast<int>(sizeof kStatusTable / sizeof kStatusTable[0]);
    return kStatusTable;
}

// Works in two passes: the command field selects the row, then the elements of that record type
// are read. A null *message makes it allocate a record, which the caller releases with MSG_Free,
// also after a failure that leaves *message set. Otherwise the caller's record is filled and must
// be large enough for whatever type the command turns out to be.
CONDITION MSGhandler::MSG_ParseCommand(DcmObject** object, MsgHeader** message) {
    // The command field is read into a word of its own, outside the lock.
    uint16_t command = 0;
    DcmElement commandElement{};
    commandElement.tag = TAG_COMMANDFIELD;
    commandElement.vr = DCM_US;
    commandElement.vm = 1;
    commandElement.length = sizeof command;
    commandElement.value = &command;
    if (dcm_.DCM_ParseObject(object, &commandElement, 1, nullptr, 0, nullptr) != DCM_NORMAL)
        return cond_.COND_PushCondition(MsgNoCommandElement, MSG_Message(MsgNoCommandElement),
                                        "MSG_ParseCommand");

    const MessageRow* row = rowByCommand(command);
    if (row == nullptr)
        return cond_.COND_PushCondition(MsgUnsupportedCommand, MSG_Message(MsgUnsupportedCommand),
                                        command, "MSG_ParseCommand");

    if (thr_.THR_Lock() != THR_NORMAL)
        return cond_.COND_PushCondition(MsgMutexFailure, MSG_Message(MsgMutexFailure),
                                        "parseCommand");

    CONDITION result = MsgNormal;
    ScratchRecord scratch;
    // Clears the members that describe() does not list too, such as the identifier of a C-FIND
    // request. They reach the caller's record as zero or null.
    std::memset(&scratch, 0, sizeof scratch);
    // describe() chooses the elements by this type, so it must be set before the call.
    scratch.header.type = row->type;
    uint16_t scratchCommand = 0;
    Descriptors d;

    if (*message == nullptr) {
        // Zeroed memory matters if a later step fails: MSG_Free then finds null pointers instead
        // of leftovers and has nothing further to release.
        void* record = std::calloc(1, row->size);
        if (record == nullptr) {
            result = cond_.COND_PushCondition(MsgMallocFailure, MSG_Message(MsgMallocFailure),
                                              static_cast<int>(row->size), "parseCommand");
            goto unlock;
        }
        *message = static_cast<MsgHeader*>(record);
        (*message)->type = row->type;  // so that MSG_Free releases it right after a failure
    }

    // The descriptors point into the scratch record, so a parse that fails half way leaves the
    // target record as it was. The command field is read once more into scratchCommand, which is
    // not used afterwards.
    describe(&scratch.header, &scratchCommand, d);
    d.forParse();
    if (dcm_.DCM_ParseObject(object, d.required(), d.requiredCount(), d.conditional(),
                             d.conditionalCount(), nullptr) != DCM_NORMAL) {
        result = cond_.COND_PushCondition(MsgParseFailed, MSG_Message(MsgParseFailed),
                                          static_cast<int>(row->type), "parseCommand");
        goto unlock;
    }
    // Copies the size from the row, not that of the union, because the target record may be
    // smaller than the scratch record. This must come before the attribute list, whose pointer
    // would be overwritten by the copy.
    std::memcpy(static_cast<void*>(*message), &scratch, row->size);

    {
        // These variables have a block of their own because C++ does not allow the earlier jumps
        // to unlock to pass their initialisation within the same scope.
        uint32_t** list = nullptr;
        uint32_t* count = nullptr;
        if (attributeListOf(*message, &list, &count)) {
            uint32_t size = 0;
            // A command without the list is no error: the condition is taken, the record gets a
            // null list and a count of 0, and the result stays MsgNormal.
            if (dcm_.DCM_GetElementSize(object, TAG_ATTRIBUTELIST, &size) != DCM_NORMAL) {
                cond_.COND_TakeCondition(false);
                *list = nullptr;
                *count = 0;
            } else {
                // A size of 10 becomes 8 and gives a count of 2. An empty list still gets a buffer
                // of 4 bytes, so that a null pointer from malloc can mean failure alone.
                size &= ~3u;  // whole tags only
                *list = static_cast<uint32_t*>(std::malloc(size == 0 ? 4 : size));
                if (*list == nullptr) {
                    *count = 0;
                    result =
                        cond_.COND_PushCondition(MsgMallocFailure, MSG_Message(MsgMallocFailure),
                                                 static_cast<int>(size), "parseCommand");
                    goto unlock;
                }
                *count = size / 4;
                DcmElement e{};
                e.tag = TAG_ATTRIBUTELIST;
                e.vr = DCM_AT;
                e.vm = *count;
                e.length = size;
                e.value = *list;
                uint32_t returned = 0;
                // An empty list has nothing to read. If the read fails, the buffer stays in the
                // record and is released by MSG_Free.
                if (size > 0 &&
                    dcm_.DCM_GetElementValue(object, &e, &returned, nullptr) != DCM_NORMAL) {
                    result = cond_.COND_PushCondition(MsgObjectAccessFailed,
                                                      MSG_Message(MsgObjectAccessFailed),
                                                      static_cast<int>(row->type), "parseCommand");
                    goto unlock;
                }
                // N-GET requests have no presence bit for the list. The N-GET constant is used for
                // N-SET and N-CREATE responses as well, so the bit must have the same meaning in
                // these records.
                if ((*message)->type != MSG_K_N_GET_REQ)
                    (*message)->conditionalFields |= MSG_K_N_GETRESP_ATTRIBUTELIST;
            }
        }
    }
    if (row->type == MSG_K_C_MOVE_RESP) msgAs<MsgCMoveResp>(*message)->dataSet = nullptr;
    (*message)->type = row->type;

// The exits after the lock was taken pass through here. A plain return above would leave the lock
// held.
unlock:
    // A failed unlock replaces the earlier result, even MsgNormal. The record is then still with
    // the caller and has to be released.
    if (thr_.THR_Unlock() != THR_NORMAL)
        result =
            cond_.COND_PushCondition(MsgMutexFailure, MSG_Message(MsgMutexFailure), "parseCommand");
    return result;
}

// Creates a new command object from the record, which is not changed. The object is left to the
// caller to close, also when a step after its creation fails.
CONDITION MSGhandler::MSG_BuildCommand(MsgHeader* message, DcmObject** object) {
    const MessageRow* row = message == nullptr ? nullptr : rowByType(message->type);
    if (row == nullptr)
        return cond_.COND_PushCondition(MsgIllegalMessage, MSG_Message(MsgIllegalMessage),
                                        message == nullptr ? -1 : static_cast<int>(message->type),
                                        "MSG_BuildCommand");

    if (dcm_.DCM_CreateObject(object, 0) != DCM_NORMAL)
        return cond_.COND_PushCondition(MsgObjectCreateFailed, MSG_Message(MsgObjectCreateFailed),
                                        "buildObject");

    if (thr_.THR_Lock() != THR_NORMAL)
        return cond_.COND_PushCondition(MsgMutexFailure, MSG_Message(MsgMutexFailure),
                                        "buildObject");

    CONDITION result = MsgNormal;
    ScratchRecord scratch;
    std::memset(&scratch, 0, sizeof scratch);
    // A flat copy: the texts are duplicated, but the attribute list pointer still refers to the
    // caller's list. It is only read here and must not be freed through the scratch record.
    std::memcpy(&scratch, static_cast<const void*>(message), row->size);
    // The command field comes from the table, so the caller has to set the record type and nothing
    // more for it.
    uint16_t command = row->command;
    Descriptors d;
    describe(&scratch.header, &command, d);
    // Changes the scratch copy, which is why a text without terminator in the caller's record
    // stays as it is.
    d.terminateTexts();
    if (dcm_.DCM_ModifyElement(object, d.required(), d.requiredCount(), d.conditional(),
                               d.conditionalCount(), nullptr) != DCM_NORMAL) {
        result = cond_.COND_PushCondition(MsgModificationFailure,
                                          MSG_Message(MsgModificationFailure), "buildObject");
    } else {
        uint32_t** list = nullptr;
        uint32_t* count = nullptr;
        // The list is written when it holds at least one tag; the presence bit in
        // conditionalFields is not consulted for it.
        if (attributeListOf(&scratch.header, &list, &count) && *count != 0 && *list != nullptr) {
            DcmElement e{};
            e.tag = TAG_ATTRIBUTELIST;
            e.vr = DCM_AT;
            e.vm = *count;
            // Four bytes per tag: 3 tags give a length of 12.
            e.length = *count * 4;
            e.value = *list;
            if (dcm_.DCM_ModifyElement(object, &e, 1, nullptr, 0, nullptr) != DCM_NORMAL)
                result = cond_.COND_PushCondition(
                    MsgModificationFailure, MSG_Message(MsgModificationFailure), "buildObject");
        }
    }

    if (thr_.THR_Unlock() != THR_NORMAL)
        result =
            cond_.COND_PushCondition(MsgMutexFailure, MSG_Message(MsgMutexFailure), "buildObject");
    return result;
}

// Releases the record, its attribute list and a C-FIND identifier, then clears the caller's
// pointer, so a second call with the same reference does nothing. The record must come from malloc
// or calloc, as those from MSG_ParseCommand do; a record on the stack must not be passed.
CONDITION MSGhandler::MSG_Free(MsgHeader** message) {
    if (message == nullptr || *message == nullptr) return MsgNormal;
    MsgHeader* m = *message;
    // With an unknown type the layout is unknown too, so nothing is released and the caller's
    // pointer is kept.
    if (m->type < 0 || m->type > MSG_K_REFERENCED_ITEM || rowByType(m->type) == nullptr)
        return cond_.COND_PushCondition(MsgIllegalMessage, MSG_Message(MsgIllegalMessage),
                                        static_cast<int>(m->type), "MSG_Free");
    // Identifiers are closed here for the two C-FIND records. Data set objects held by other
    // record types are not touched and remain the task of their holder.
    if (m->type == MSG_K_C_FIND_REQ) {
        auto* r = msgAs<MsgCFindReq>(m);
        if (r->identifier != nullptr) dcm_.DCM_CloseObject(&r->identifier);
    } else if (m->type == MSG_K_C_FIND_RESP) {
        auto* r = msgAs<MsgCFindResp>(m);
        if (r->identifier != nullptr) dcm_.DCM_CloseObject(&r->identifier);
    }
    uint32_t** list = nullptr;
    uint32_t* count = nullptr;
    // Handles a missing list as well, since free accepts a null pointer.
    if (attributeListOf(m, &list, &count)) {
        std::free(*list);
        *list = nullptr;
    }
    std::free(m);
    *message = nullptr;
    return MsgNormal;
}

// Searches from the top and takes the first row that fits both code and type. With the mask
// 0xFF00, a C-STORE status of 0xA7C3 is reduced to 0xA700 and found as out of resources; the
// C-FIND row for 0xA700 has the mask 0xFFFF, so the same code is not found there. If no row fits,
// *row is not written.
CONDITION MSGhandler::MSG_StatusLookup(uint16_t code, MsgType type, MsgStatusDescription* row) {
    for (const MsgStatusDescription& s : kStatusTable) {
        if ((code & s.mask) == s.code && (s.messageType == type || s.messageType == MSG_K_NONE)) {
            *row = s;
            // A general row carries MSG_K_NONE; the caller gets the type it asked about instead.
            row->messageType = type;
            return MsgNormal;
        }
    }
    return cond_.COND_PushCondition(MsgStatusCodeNotFound, MSG_Message(MsgStatusCodeNotFound), code,
                                    "MSG_StatusLookup");
}
