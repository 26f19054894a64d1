/*
 * Writes DIMSE messages to the log in readable form. DumpMessage picks a member by the message
 * type; that member writes the fixed fields through a Lines object, passes attached objects to
 * DCM_DumpElements, and has dumpStatus put the status into words. For N-service responses
 * dumpErrorStatusInformation then walks a table that links the bits of conditionalFields to the
 * routines for the optional fields. The dump_ switch silences many lines but not all: several
 * members still write data sets, the status or error details when it is off, so each member has to
 * be read for what it does without it.
 */
#include "dump.h"

#include <cstdio>

#include "condition.h"
#include "dcm.h"
#include "dcmdict.h"
#include "settings.h"
#include "synchlog.h"

namespace {

// Decimal form, also for status codes: 0xFF00 appears in the log as 65280.
std::string dec(unsigned value) { return std::to_string(value); }
// Shows the 32 bits as a signed number, so a mask with the top bit set comes out negative:
// 0xFFFFFFFF is written as -1.
std::string sdec(uint32_t value) { return std::to_string(static_cast<int32_t>(value)); }
// Keeps the low 16 bits and pads to four digits: 0x28 becomes "0028". Higher bits are dropped, so
// a tag has to be split into group and element before the call.
std::string hex4(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x", value & 0xffffu);
    return text;
}

// One writer per member: every line starts with the member's prefix.
class Lines {
  public:
    // The prefix is built once, for example "(DumpMSG::DumpCEchoRequest): ". The log pointer is
    // borrowed, which suits the use as a local object inside one member.
    Lines(SynchLog* log, const char* member)
        : log_(log), prefix_(std::string("(DumpMSG::") + member + "): ") {}
    void operator()(const std::string& text) const { logLine(log_, prefix_ + text); }
    // Nothing is put between label and value; the labels carry the blanks that align the columns.
    void operator()(const char* label, const std::string& value) const {
        logLine(log_, prefix_ + label + value);
    }

  private:
    SynchLog* log_;
    std::string prefix_;
};

// The bits listed, in order, for the conditional fields of each N-service response.
enum class Field {
    EventID,
    EventReply,
    ActionTypeID,
    ActionReply,
    RequestedClass,
    RequestedInstance,
    ErrorComment,
    ErrorID,
    AttributeList
};
// A bit has a meaning only together with the message type: 0x8 stands for the requested instance
// in an N-EVENT-REPORT response, for the error comment in an N-GET response and for the error ID
// in an N-DELETE response.
struct FieldBit {
    uint32_t bit;
    Field field;
};
// The array has room for six pairs; count says how many are filled, and the loop that reads the
// row stops there.
struct ConditionalRow {
    MsgType type;
    FieldBit bits[6];
    int count;
};
// The order inside a row is the order of the log lines, not the order of the bits: the N-ACTION
// row names 0x20 before 0x8. A response type without a row here gets the INVALID line from
// dumpErrorStatusInformation in place of its optional fields.
const ConditionalRow kConditionalRows[] = {
    {MSG_K_N_EVENT_REPORT_RESP,
     {{0x1, Field::EventID},
      {0x2, Field::EventReply},
      {0x4, Field::RequestedClass},
      {0x8, Field::RequestedInstance},
      {0x10, Field::ErrorComment},
      {0x20, Field::ErrorID}},
     6},
    {MSG_K_N_GET_RESP,
     {{0x1, Field::AttributeList},
      {0x2, Field::RequestedClass},
      {0x4, Field::RequestedInstance},
      {0x8, Field::ErrorComment},
      {0x10, Field::ErrorID}},
     5},
    {MSG_K_N_SET_RESP,
     {{0x1, Field::AttributeList},
      {0x2, Field::RequestedClass},
      {0x4, Field::RequestedInstance},
      {0x8, Field::ErrorComment},
      {0x10, Field::ErrorID}},
     5},
    {MSG_K_N_ACTION_RESP,
     {{0x1, Field::ActionReply},
      {0x20, Field::ActionTypeID},
      {0x8, Field::ErrorComment},
      {0x10, Field::ErrorID}},
     4},
    {MSG_K_N_CREATE_RESP,
     {{0x1, Field::AttributeList}, {0x8, Field::ErrorComment}, {0x10, Field::ErrorID}},
     3},
    {MSG_K_N_DELETE_RESP, {{0x4, Field::ErrorComment}, {0x8, Field::ErrorID}}, 2},
};

const ConditionalRow* conditionalRow(MsgType type) {
    for (const ConditionalRow& row : kConditionalRows)
        if (row.type == type) return &row;
    // Null tells the caller that the type has no optional fields to list.
    return nullptr;
}

// Field accessors of the N-service responses (null when the type has no such field).
const char* errorCommentOf(MsgHeader* m) {
    // N-GET and N-SET responses are both read as MsgNGetResp, here and in the accessors below, so
    // the fields used must agree for the two types.
    switch (m->type) {
        case MSG_K_N_EVENT_REPORT_RESP:
            return msgAs<MsgNEventReportResp>(m)->errorComment;
        case MSG_K_N_GET_RESP:
        case MSG_K_N_SET_RESP:
            return msgAs<MsgNGetResp>(m)->errorComment;
        case MSG_K_N_ACTION_RESP:
            return msgAs<MsgNActionResp>(m)->errorComment;
        case MSG_K_N_CREATE_RESP:
            return msgAs<MsgNCreateResp>(m)->errorComment;
        case MSG_K_N_DELETE_RESP:
            return msgAs<MsgNDeleteResp>(m)->errorComment;
        default:
            return nullptr;
    }
}
// Returns a pointer so that null can say "no such field"; every 16-bit value, 0 included, remains
// usable as an error ID. The pointer leads into the message and is good only as long as the
// message exists.
const uint16_t* errorIDOf(MsgHeader* m) {
    switch (m->type) {
        case MSG_K_N_EVENT_REPORT_RESP:
            return &msgAs<MsgNEventReportResp>(m)->errorID;
        case MSG_K_N_GET_RESP:
        case MSG_K_N_SET_RESP:
            return &msgAs<MsgNGetResp>(m)->errorID;
        case MSG_K_N_ACTION_RESP:
            return &msgAs<MsgNActionResp>(m)->errorID;
        case MSG_K_N_CREATE_RESP:
            return &msgAs<MsgNCreateResp>(m)->errorID;
        case MSG_K_N_DELETE_RESP:
            return &msgAs<MsgNDeleteResp>(m)->errorID;
        default:
            return nullptr;
    }
}
// The three types handled here are the ones whose rows in kConditionalRows list a requested class.
// If another row gains that field, this switch needs its case too, or dumpRequestedClassUID
// reports the message as invalid.
const char* requestedClassOf(MsgHeader* m) {
    switch (m->type) {
        case MSG_K_N_EVENT_REPORT_RESP:
            return msgAs<MsgNEventReportResp>(m)->requestedClassUID;
        case MSG_K_N_GET_RESP:
        case MSG_K_N_SET_RESP:
            return msgAs<MsgNGetResp>(m)->requestedClassUID;
        default:
            return nullptr;
    }
}
// Follows the same pairing with kConditionalRows as requestedClassOf, for the requested instance.
const char* requestedInstanceOf(MsgHeader* m) {
    switch (m->type) {
        case MSG_K_N_EVENT_REPORT_RESP:
            return msgAs<MsgNEventReportResp>(m)->requestedInstanceUID;
        case MSG_K_N_GET_RESP:
        case MSG_K_N_SET_RESP:
            return msgAs<MsgNGetResp>(m)->requestedInstanceUID;
        default:
            return nullptr;
    }
}

}  // namespace

// The switch is fixed here for the life of the object. Condition stack, dictionary, object model
// and message handler are kept as references and must outlive it.
DumpMSG::DumpMSG(SettingsList& /*settings*/, ConditionClass& cond, DCMdictionary& dictionary,
                 DCM& dcm, MSGhandler& msg, bool dump)
    : log_(cond.synchLog()),
      cond_(cond),
      dictionary_(dictionary),
      dcm_(dcm),
      msg_(msg),
      dump_(dump) {}

void DumpMSG::log(const std::string& line) const { logLine(log_, line); }

// A message without a data set has a null object, which is passed over without a line. The dump_
// switch is not looked at here, so the caller decides whether a data set depends on it.
void DumpMSG::dataSet(DcmObject** object) {
    if (object != nullptr && *object != nullptr) dcm_.DCM_DumpElements(object, 0, 0, 0);
}

void DumpMSG::DumpMessage(MsgHeader* message) {
    // A null message is ignored, which spares callers the test. The switch dump_ is left to the
    // members, since some of them write part of a message even when it is off.
    if (message == nullptr) return;
    // The type field alone decides which structure the message is read as, so it has to be set
    // correctly before the message is dumped.
    switch (message->type) {
        case MSG_K_C_ECHO_REQ:
            DumpCEchoRequest(msgAs<MsgCEchoReq>(message));
            break;
        case MSG_K_C_ECHO_RESP:
            DumpCEchoResponse(msgAs<MsgCEchoResp>(message));
            break;
        case MSG_K_C_STORE_REQ:
            DumpCStoreRequest(msgAs<MsgCStoreReq>(message));
            break;
        case MSG_K_C_STORE_RESP:
            DumpCStoreResponse(msgAs<MsgCStoreResp>(message));
            break;
        case MSG_K_C_FIND_REQ:
            DumpCFindRequest(msgAs<MsgCFindReq>(message));
            break;
        case MSG_K_C_FIND_RESP:
            DumpCFindResponse(msgAs<MsgCFindResp>(message));
            break;
        case MSG_K_C_MOVE_REQ:
            DumpCMoveRequest(msgAs<MsgCMoveReq>(message));
            break;
        case MSG_K_C_MOVE_RESP:
            DumpCMoveResponse(msgAs<MsgCMoveResp>(message));
            break;
        case MSG_K_C_GET_REQ:
            DumpCGetRequest(msgAs<MsgCGetReq>(message));
            break;
        case MSG_K_C_GET_RESP:
            DumpCGetResponse(msgAs<MsgCGetResp>(message));
            break;
        case MSG_K_N_EVENT_REPORT_REQ:
            DumpNEventReportRequest(msgAs<MsgNEventReportReq>(message));
            break;
        case MSG_K_N_EVENT_REPORT_RESP:
            DumpNEventReportResponse(msgAs<MsgNEventReportResp>(message));
            break;
        case MSG_K_N_GET_REQ:
            DumpNGetRequest(msgAs<MsgNGetReq>(message));
            break;
        case MSG_K_N_GET_RESP:
            DumpNGetResponse(msgAs<MsgNGetResp>(message));
            break;
        case MSG_K_N_SET_REQ:
            DumpNSetRequest(msgAs<MsgNSetReq>(message));
            break;
        case MSG_K_N_SET_RESP:
            DumpNSetResponse(msgAs<MsgNSetResp>(message));
            break;
        case MSG_K_N_ACTION_REQ:
            DumpNActionRequest(msgAs<MsgNActionReq>(message));
            break;
        case MSG_K_N_ACTION_RESP:
            DumpNActionResponse(msgAs<MsgNActionResp>(message));
            break;
        case MSG_K_N_CREATE_REQ:
            DumpNCreateRequest(msgAs<MsgNCreateReq>(message));
            break;
        case MSG_K_N_CREATE_RESP:
            DumpNCreateResponse(msgAs<MsgNCreateResp>(message));
            break;
        case MSG_K_N_DELETE_REQ:
            DumpNDeleteRequest(msgAs<MsgNDeleteReq>(message));
            break;
        case MSG_K_N_DELETE_RESP:
            DumpNDeleteResponse(msgAs<MsgNDeleteResp>(message));
            break;
        default:
            break;  // C-CANCEL requests, referenced items: nothing to show
    }
}

void DumpMSG::DumpCEchoRequest(MsgCEchoReq* m) {
    // With the switch off nothing at all is written for this message.
    if (!dump_) return;
    Lines out(log_, "DumpCEchoRequest");
    out("Echo Request");
    out("Message ID:     ", dec(m->messageID));
    out("Data Set Type:  ", dec(m->dataSetType));
    out("Class UID:      ", m->classUID);
}

void DumpMSG::DumpCEchoResponse(MsgCEchoResp* m) {
    if (!dump_) return;
    Lines out(log_, "DumpCEchoResponse");
    out("Echo Response");
    out("Message ID Responded To: ", dec(m->messageIDRespondedTo));
    out("Data Set Type:           ", dec(m->dataSetType));
    out("Status:                  ", dec(m->status));
    // dumpStatus writes under its own prefix, so its lines stand between the number and the class
    // UID in the log. Because of the early return, no status lookup takes place when the switch is
    // off.
    dumpStatus(m->status, m->type);
    out("Class UID:               ", m->classUID);
}

void DumpMSG::DumpCStoreRequest(MsgCStoreReq* m) {
    if (!dump_) return;
    Lines out(log_, "DumpCStoreRequest");
    out("Store Request");
    out("Message ID:     ", dec(m->messageID));
    out("Priority:       ", dec(m->priority));
    out("Data Set Type:  ", dec(m->dataSetType));
    out("Class UID:      ", m->classUID);
    out("Instance UID:   ", m->instanceUID);
    // The originator fields are shown only when their bit is set; a store that does not come from
    // a C-MOVE need not carry them, and the log then has no line for them.
    if (m->conditionalFields & MSG_K_C_STORE_MOVEMESSAGEID)
        out("Move Message ID:            ", dec(m->moveOriginatorMessageID));
    if (m->conditionalFields & MSG_K_C_STORE_MOVEAETITLE)
        out("Move AE Title:              ", m->moveOriginatorAETitle);
}

void DumpMSG::DumpCStoreResponse(MsgCStoreResp* m) {
    if (!dump_) return;
    Lines out(log_, "DumpCStoreResponse");
    out("Store Response");
    out("Message ID Resp:", dec(m->messageIDRespondedTo));
    out("Data Set Type:  ", dec(m->dataSetType));
    out("Status:         ", dec(m->status));
    dumpStatus(m->status, m->type);
    // UIDs and comment are optional in this response. A missing line means that the bit was not
    // set, not that the text was empty.
    if (m->conditionalFields & MSG_K_C_STORERESP_CLASSUID) out("Class UID:      ", m->classUID);
    if (m->conditionalFields & MSG_K_C_STORERESP_INSTANCEUID)
        out("Instance UID:   ", m->instanceUID);
    if (m->conditionalFields & MSG_K_C_STORERESP_ERRORCOMMENT)
        out("ErrorComment:   ", m->errorComment);
}

void DumpMSG::DumpCFindRequest(MsgCFindReq* m) {
    if (!dump_) return;
    Lines out(log_, "DumpCFindRequest");
    out("CFind Request");
    out("Message ID:              ", dec(m->messageID));
    out("Data Set Type:           ", dec(m->dataSetType));
    out("Priority:                ", dec(m->priority));
    out("Class UID:               ", m->classUID);
    // The identifier holds the query keys. It stands behind the early return, so here it follows
    // the switch, whereas DumpCFindResponse writes its identifier in either case.
    dataSet(&m->identifier);
}

void DumpMSG::DumpCFindResponse(MsgCFindResp* m) {
    if (dump_) {
        Lines out(log_, "DumpCFindResponse");
        out("CFind Response");
        out("Message ID Responded To: ", dec(m->messageIDRespondedTo));
        out("Data Set Type:           ", dec(m->dataSetType));
        out("Status:                  ", dec(m->status));
        dumpStatus(m->status, m->type);
        out("Class UID:               ", m->classUID);
        if (m->conditionalFields & MSG_K_C_FINDRESP_ERRORCOMMENT)
            out("Error Comment:           ", m->errorComment);
    }
    // Outside the test of dump_, so matches are logged with the switch off too. A response without
    // an identifier, such as a final one, adds nothing because dataSet skips null objects.
    dataSet(&m->identifier);
}

void DumpMSG::DumpCMoveRequest(MsgCMoveReq* m) {
    if (dump_) {
        Lines out(log_, "DumpCMoveRequest");
        out("Move Request");
        out("Message ID:              ", dec(m->messageID));
        out("Move Priority:           ", dec(m->priority));
        out("Move Data Set Type:      ", dec(m->dataSetType));
        out("Move Destination Title:  ", m->moveDestination);
        out("Move classUID:           ", m->classUID);
    }
    // The query keys are written whatever the switch says; only the field lines above depend on
    // it.
    dataSet(&m->identifier);
}

void DumpMSG::DumpCMoveResponse(MsgCMoveResp* m) {
    // The final false has the data set written whenever the object exists, without asking
    // dataSetType.
    dumpRetrieveResponse(m, "DumpCMoveResponse", "Move Response",
                         "Move Status:             ", "Move classUID:           ", false);
}

// C-MOVE and C-GET responses: everything is written whatever the switch.
void DumpMSG::dumpRetrieveResponse(MsgCMoveResp* m, const char* member, const char* heading,
                                   const char* statusLabel, const char* classLabel,
                                   bool dataSetByType) {
    Lines out(log_, member);
    out(heading);
    out("Message ID Responded To: ", dec(m->messageIDRespondedTo));
    out(statusLabel, dec(m->status));
    dumpStatus(m->status, m->type);
    out(classLabel, m->classUID);
    if (m->conditionalFields & MSG_K_C_MOVERESP_ERRORCOMMENT)
        out("ErrorComment:   ", m->errorComment);
    // For C-MOVE the first half of the test is true and the data set type is not consulted. For
    // C-GET the data set is written only when the type says there is one.
    if (!dataSetByType || m->dataSetType != DCM_CMDDATANULL) dataSet(&m->dataSet);
    // Each count has its own bit, so a count of 0 that was sent appears as 0, while one that was
    // not sent has no line.
    if (m->conditionalFields & MSG_K_C_MOVE_REMAINING)
        out("Remaining Suboperations: ", dec(m->remainingSubOperations));
    if (m->conditionalFields & MSG_K_C_MOVE_COMPLETED)
        out("Completed Suboperations: ", dec(m->completedSubOperations));
    if (m->conditionalFields & MSG_K_C_MOVE_FAILED)
        out("Failed Suboperations:    ", dec(m->failedSubOperations));
    if (m->conditionalFields & MSG_K_C_MOVE_WARNING)
        out("Warning Suboperations:   ", dec(m->warningSubOperations));
}

void DumpMSG::DumpCGetRequest(MsgCGetReq* m) {
    if (dump_) {
        Lines out(log_, "DumpCGetRequest");
        out("Get Request");
        out("Message ID:         ", dec(m->messageID));
        out("Get Priority:       ", dec(m->priority));
        out("Get Data Set Type:  ", dec(m->dataSetType));
        out("Get classUID:       ", m->classUID);
    }
    // As in DumpCMoveRequest, the identifier is written even when the field lines are switched
    // off.
    dataSet(&m->identifier);
}

void DumpMSG::DumpCGetResponse(MsgCGetResp* m) {
    // Shares the C-MOVE layout with other labels. The final true ties the data set to dataSetType.
    dumpRetrieveResponse(m, "DumpCGetResponse", "Get Response",
                         "Get Status:             ", "Get classUID:           ", true);
}

void DumpMSG::DumpNEventReportRequest(MsgNEventReportReq* m) {
    // Created before the test because two separate blocks use it; creating it writes nothing.
    Lines out(log_, "DumpNEventReportRequest");
    if (dump_) {
        out("N EventReport Request");
        out("Message ID:          ", dec(m->messageID));
        out("Data Set Type:       ", dec(m->dataSetType));
        out("Event Type ID:       ", hex4(m->eventTypeID));
        out("Class UID:           ", m->classUID);
        out("Instance UID:        ", m->instanceUID);
    }
    // Only this one data set type leads to a dump, not every type other than DCM_CMDDATANULL as in
    // the other N-service members. With the switch off the data set appears without its heading.
    if (m->dataSetType == DCM_CMDDATAFAILEDLIST) {
        if (dump_) out("Event Information:");
        dataSet(&m->dataSet);
    }
}

void DumpMSG::DumpNEventReportResponse(MsgNEventReportResp* m) {
    Lines out(log_, "DumpNEventReportResponse");
    if (dump_) {
        out("N EventReport Response");
        out("Message ID Responded To: ", dec(m->messageIDRespondedTo));
        out("Status:                  ", dec(m->status));
        out("Event Type ID:           ", hex4(m->eventTypeID));
        out("Data Set Type:           ", dec(m->dataSetType));
        out("Class UID:               ", m->classUID);
        out("Instance UID:            ", m->instanceUID);
        out("ConditionalFields:\t      ", sdec(m->conditionalFields));
    }
    // DCM_CMDDATANULL marks a message without a data set, so neither heading nor elements are
    // written for it.
    if (m->dataSetType != DCM_CMDDATANULL) {
        if (dump_) out("Event Reply:");
        dataSet(&m->dataSet);
    }
    // Status and optional fields do not depend on the switch at this level, so the outcome of the
    // event report reaches the log even when the field lines are off.
    dumpStatus(m->status, m->type);
    // Without this test a response with no optional fields would get a "Conditional fields"
    // heading with nothing below it.
    if (m->conditionalFields != 0) dumpErrorStatusInformation(m);
}

void DumpMSG::DumpNGetRequest(MsgNGetReq* m) {
    if (!dump_) return;
    Lines out(log_, "DumpNGetRequest");
    out("N Get Request");
    out("Message ID:   ", dec(m->messageID));
    out("Class UID:    ", m->requestedClassUID);
    out("Instance UID: ", m->requestedInstanceUID);
    // The null test is part of the loop condition, so a missing list writes nothing even if the
    // count is not zero.
    for (uint32_t i = 0; m->attributeList != nullptr && i < m->attributeCount; ++i) {
        uint32_t tag = m->attributeList[i];
        // Group and element are written in decimal here: tag 0x00280010 appears as "40  16".
        // dumpAttributeIdentifierList writes the same tag in hexadecimal as "0028 0010".
        out("Attribute:    ", dec(tag >> 16) + "  " + dec(tag & 0xffff));
    }
}

void DumpMSG::DumpNGetResponse(MsgNGetResp* m) {
    if (dump_) {
        Lines out(log_, "DumpNGetResponse");
        out("N Get Respons");
        out("Message ID Responded To: ", dec(m->messageIDRespondedTo));
        out("Data Set Type:           ", dec(m->dataSetType));
        out("Status:                  ", dec(m->status));
        out("Class UID:               ", m->classUID);
        out("Instance UID:            ", m->instanceUID);
        out("ConditionalFields:\t      ", sdec(m->conditionalFields));
    }
    // The returned attributes come before the status text in the log; like the status, they are
    // written with the switch off.
    if (m->dataSetType != DCM_CMDDATANULL) dataSet(&m->dataSet);
    dumpStatus(m->status, m->type);
    if (m->conditionalFields != 0) dumpErrorStatusInformation(m);
}

void DumpMSG::DumpNSetRequest(MsgNSetReq* m) {
    if (dump_) {
        Lines out(log_, "DumpNSetRequest");
        out("N Set Request");
        out("Message ID:    ", dec(m->messageID));
        out("Class UID:     ", m->requestedClassUID);
        out("Instance UID:  ", m->requestedInstanceUID);
        out("Data Set Type: ", dec(m->dataSetType));
    }
    // The attributes to be set are logged regardless of the switch, provided the type announces a
    // data set.
    if (m->dataSetType != DCM_CMDDATANULL) dataSet(&m->dataSet);
}

void DumpMSG::DumpNSetResponse(MsgNSetResp* m) {
    if (dump_) {
        Lines out(log_, "DumpNSetResponse");
        out("N Set Response");
        out("Message ID Responded To: ", dec(m->messageIDRespondedTo));
        out("Data Set Type:           ", dec(m->dataSetType));
        out("Class UID:               ", m->classUID);
        out("Instance UID:            ", m->instanceUID);
        out("ConditionalFields:\t      ", sdec(m->conditionalFields));
    }
    if (m->dataSetType != DCM_CMDDATANULL) dataSet(&m->dataSet);
    // No field line above shows the status as a number; it reaches the log as the description that
    // dumpStatus finds.
    dumpStatus(m->status, m->type);
    if (m->conditionalFields != 0) dumpErrorStatusInformation(m);
}

void DumpMSG::DumpNActionRequest(MsgNActionReq* m) {
    // Needed by both blocks below, as in DumpNEventReportRequest.
    Lines out(log_, "DumpNActionRequest");
    if (dump_) {
        out("N Action Request");
        out("Message ID:     ", dec(m->messageID));
        out("Data Set Type:  ", dec(m->dataSetType));
        out("Class UID:      ", m->requestedClassUID);
        out("Instance UID:   ", m->requestedInstanceUID);
        out("Action Type ID: ", hex4(m->actionTypeID));
    }
    // The heading follows the switch and the data set does not, so with the switch off the
    // elements stand alone under whatever prefix DCM_DumpElements gives them.
    if (m->dataSetType != DCM_CMDDATANULL) {
        if (dump_) out("Action Information");
        dataSet(&m->dataSet);
    }
}

void DumpMSG::DumpNActionResponse(MsgNActionResp* m) {
    if (dump_) {
        Lines out(log_, "DumpNActionResponse");
        out("N Action Response");
        out("Message ID Responded To: ", dec(m->messageIDRespondedTo));
        out("Data Set Type:           ", dec(m->dataSetType));
        out("Class UID:               ", m->classUID);
        out("Instance UID:            ", m->instanceUID);
        out("ConditionalFields:\t ", sdec(m->conditionalFields));
    }
    if (m->dataSetType != DCM_CMDDATANULL) dataSet(&m->dataSet);
    dumpStatus(m->status, m->type);
    // For this type the bits select action reply, action type ID, error comment and error ID, in
    // that order.
    if (m->conditionalFields != 0) dumpErrorStatusInformation(m);
}

void DumpMSG::DumpNCreateRequest(MsgNCreateReq* m) {
    if (dump_) {
        Lines out(log_, "DumpNCreateRequest");
        out("N Create Request");
        out("Message ID:    ", dec(m->messageID));
        out("Data Set Type: ", dec(m->dataSetType));
        out("Class UID:     ", m->classUID);
        out("Instance UID:  ", m->instanceUID);
    }
    // The attributes of the new instance are written with or without the field lines.
    if (m->dataSetType != DCM_CMDDATANULL) dataSet(&m->dataSet);
}

void DumpMSG::DumpNCreateResponse(MsgNCreateResp* m) {
    if (dump_) {
        Lines out(log_, "DumpNCreateResponse");
        out("N Create Response");
        out("Message ID Responded To: ", dec(m->messageIDRespondedTo));
        out("Data Set Type:           ", dec(m->dataSetType));
        out("Class UID:               ", m->classUID);
        out("Instance UID:            ", m->instanceUID);
        out("ConditionalFields:\t     ", sdec(m->conditionalFields));
    }
    if (m->dataSetType != DCM_CMDDATANULL) dataSet(&m->dataSet);
    dumpStatus(m->status, m->type);
    // A create response can list attribute identifiers, an error comment and an error ID here. A
    // set bit that its row does not name is passed over silently.
    if (m->conditionalFields != 0) dumpErrorStatusInformation(m);
}

void DumpMSG::DumpNDeleteRequest(MsgNDeleteReq* m) {
    // Nothing remains to be written when the switch is off, as this member dumps no data set.
    if (!dump_) return;
    Lines out(log_, "DumpNDeleteRequest");
    out("N Delete Request");
    out("Message ID:    ", dec(m->messageID));
    out("Data Set Type: ", dec(m->dataSetType));
    out("Class UID:     ", m->requestedClassUID);
    out("Instance UID:  ", m->requestedInstanceUID);
}

void DumpMSG::DumpNDeleteResponse(MsgNDeleteResp* m) {
    if (dump_) {
        Lines out(log_, "DumpNDeleteResponse");
        out("N Delete Response");
        out("Message ID Responded To: ", dec(m->messageIDRespondedTo));
        out("Data Set Type:           ", dec(m->dataSetType));
        out("Class UID:               ", m->classUID);
        out("Instance UID:            ", m->instanceUID);
        out("ConditionalFields:\t     ", sdec(m->conditionalFields));
    }
    // This member writes no data set, so with the switch off the log holds the status and any
    // optional fields.
    dumpStatus(m->status, m->type);
    if (m->conditionalFields != 0) dumpErrorStatusInformation(m);
}

// Writes in every call, independent of dump_; callers that want silence have to return before it.
void DumpMSG::dumpStatus(uint16_t status, MsgType type) {
    log("(DumpMSG::dumpStatus): Status Information:- ");
    MsgStatusDescription row{};
    // The message type goes into the lookup with the code, so the description can depend on the
    // service that answered.
    if (msg_.MSG_StatusLookup(status, type, &row) == MsgNormal) {
        log(std::string("(DumpMSG::dumpStatus):       ") + row.description);
    } else {
        log("(DumpMSG::dumpStatus):        Description of status code not found");
        // Takes the condition of the failed lookup off the stack. An unknown status code is only a
        // matter for the log here, and a condition left behind would look like an error of the
        // caller's own work.
        cond_.COND_TakeCondition(false);
    }
}

void DumpMSG::dumpErrorStatusInformation(MsgHeader* m) {
    const ConditionalRow* row = conditionalRow(m->type);
    // The routine returns void, so this form writes the INVALID line and leaves in one statement;
    // the listing routines below use it as well.
    if (row == nullptr) return invalid("dumpErrorStatusInformation", "error status information");
    log("(DumpMSG::dumpErrorStatusInformation) Conditional fields :-");
    for (int i = 0; i < row->count; ++i) {
        // An N-DELETE response with conditionalFields 0xc passes for 0x4 and then for 0x8, which
        // calls dumpErrorComment and after it dumpErrorID.
        if ((m->conditionalFields & row->bits[i].bit) == 0) continue;
        switch (row->bits[i].field) {
            case Field::EventID:
                dumpEventID(m);
                break;
            case Field::EventReply:
                dumpEventReply(m);
                break;
            case Field::ActionTypeID:
                dumpActionTypeID(m);
                break;
            case Field::ActionReply:
                dumpActionReply(m);
                break;
            case Field::RequestedClass:
                dumpRequestedClassUID(m);
                break;
            case Field::RequestedInstance:
                dumpRequestedInstanceUID(m);
                break;
            case Field::ErrorComment:
                dumpErrorComment(m);
                break;
            case Field::ErrorID:
                dumpErrorID(m);
                break;
            case Field::AttributeList:
                dumpAttributeIdentifierList(m);
                break;
        }
    }
}

// The line that a listing routine writes for a record of a type it does not know.
void DumpMSG::invalid(const char* routine, const char* what) {
    // Does not ask dump_, so a mismatch between message type and routine shows up in the log at
    // any setting.
    log(std::string("(DumpMSG::") + routine + ") INVALID Message sent for dumping " + what);
}

void DumpMSG::dumpEventID(MsgHeader* m) {
    // The type is tested before the switch and before the cast: a wrong message is reported even
    // when dumping is off, and its bytes are never read as an event report.
    if (m->type != MSG_K_N_EVENT_REPORT_RESP) return invalid("dumpEventID", "event type ID");
    if (dump_)
        log("(DumpMSG::dumpEventID) Event Type ID:\t" +
            hex4(msgAs<MsgNEventReportResp>(m)->eventTypeID));
}

void DumpMSG::dumpEventReply(MsgHeader* m) {
    if (m->type != MSG_K_N_EVENT_REPORT_RESP) return invalid("dumpEventReply", "event reply");
    // Here the switch covers the data set too, unlike the data set block in
    // DumpNEventReportResponse.
    if (!dump_) return;
    log("(DumpMSG::dumpEventReply) Event Reply:");
    dataSet(&msgAs<MsgNEventReportResp>(m)->dataSet);
}

void DumpMSG::dumpActionTypeID(MsgHeader* m) {
    // The action type ID exists only in N-ACTION responses among the types handled by the table,
    // so the test names that one type.
    if (m->type != MSG_K_N_ACTION_RESP) return invalid("dumpActionTypeID", "action type ID");
    if (dump_)
        log("(DumpMSG::dumpActionTypeID) Action Type ID:\t" +
            hex4(msgAs<MsgNActionResp>(m)->actionTypeID));
}

void DumpMSG::dumpActionReply(MsgHeader* m) {
    if (m->type != MSG_K_N_ACTION_RESP) return invalid("dumpActionReply", "action reply");
    // Heading and reply are both left out when the switch is off.
    if (!dump_) return;
    log("(DumpMSG::dumpActionReply) Action Reply:");
    dataSet(&msgAs<MsgNActionResp>(m)->dataSet);
}

void DumpMSG::dumpRequestedClassUID(MsgHeader* m) {
    const char* uid = requestedClassOf(m);
    // Null means that the message type has no such field, and that is reported before the switch
    // is looked at.
    if (uid == nullptr) return invalid("dumpRequestedClassUID", "requested class UID");
    if (!dump_) return;
    log("(DumpMSG::dumpRequestedClassUID) Requested Class UID:");
    log(std::string("(DumpMSG::dumpRequestedClassUID) ") + uid);
}

void DumpMSG::dumpRequestedInstanceUID(MsgHeader* m) {
    const char* uid = requestedInstanceOf(m);
    // Same order as for the class UID: the wrong type is reported first, then the switch may end
    // the routine.
    if (uid == nullptr) return invalid("dumpRequestedInstanceUID", "requested instance UID");
    if (!dump_) return;
    log("(DumpMSG::dumpRequestedInstanceUID) Requested Instance UID:\t");
    log(std::string("(DumpMSG::dumpRequestedInstanceUID) ") + uid);
}

void DumpMSG::dumpErrorComment(MsgHeader* m) {
    const char* text = errorCommentOf(m);
    // After this test the comment is written without asking dump_, so the peer's explanation of a
    // failure is logged even with the switch off.
    if (text == nullptr) return invalid("dumpErrorComment", "error comment UID");
    log("(DumpMSG::dumpErrorComment) Error Comment:\t\t");
    log(std::string("(DumpMSG::dumpErrorComment) ") + text);
}

void DumpMSG::dumpErrorID(MsgHeader* m) {
    const uint16_t* id = errorIDOf(m);
    // Like the error comment, the ID does not depend on the switch. It is written as four
    // hexadecimal digits, so 0x110 appears as "0110".
    if (id == nullptr) return invalid("dumpErrorID", "error ID");
    log("(DumpMSG::dumpErrorID) Error ID: ");
    log("(DumpMSG::dumpErrorID) " + hex4(*id));
}

void DumpMSG::dumpAttributeIdentifierList(MsgHeader* m) {
    const uint32_t* list = nullptr;
    uint32_t count = 0;
    // List and count are fetched per type first, so that one loop below serves all three
    // responses.
    if (m->type == MSG_K_N_GET_RESP || m->type == MSG_K_N_SET_RESP) {
        list = msgAs<MsgNGetResp>(m)->attributeList;
        count = msgAs<MsgNGetResp>(m)->attributeCount;
    } else if (m->type == MSG_K_N_CREATE_RESP) {
        list = msgAs<MsgNCreateResp>(m)->attributeList;
        count = msgAs<MsgNCreateResp>(m)->attributeCount;
    } else {
        return invalid("dumpAttributeIdentifierList", "attribute identifier list");
    }
    if (!dump_) return;
    log("(DumpMSG::dumpAttributeIdentifierList) Attribute List:");
    // A null list ends the loop at once, whatever the count says; the heading above then stands
    // alone.
    for (uint32_t i = 0; list != nullptr && i < count; ++i) {
        log("(DumpMSG::dumpAttributeIdentifierList) Attribute:   " + hex4(list[i] >> 16) + " " +
            hex4(list[i] & 0xffff));
        // The element starts zeroed with only the tag filled in; the dictionary lookup supplies
        // the label that is printed.
        DcmElement e{};
        e.tag = list[i];
        if (dictionary_.DCM_LookupElement(&e) == DCM_NORMAL) {
            log(std::string("(DumpMSG::dumpAttributeIdentifierList) Description: ") + e.label);
        } else {
            log("(DumpMSG::dumpAttributeIdentifierList) Description: Unknown Attribute");
            // An attribute missing from the dictionary does not stop the list. The conditions are
            // handed to COND_ReportConditions here, where dumpStatus simply takes its condition
            // off the stack.
            cond_.COND_ReportConditions();
        }
    }
}
