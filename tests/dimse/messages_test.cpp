// Command messages: building and parsing every message type, conditional bits, missing
// elements, the status table, and releasing records.
#include <gtest/gtest.h>

#include <cstring>

#include "dimse_helpers.h"
#include "movestorecond.h"

using namespace dimsetest;

namespace {

// Fills command records with known values, builds DICOM objects from them and parses those back,
// checking the elements written and the record returned. makeFull supplies a record with its
// conditional bits set, messageCases says which tags its type must and may produce, and the
// MessagesTest fixture holds the toolkit that builds and parses. Other tests remove elements,
// clear bits or feed raw bytes to reach the failure paths, where the result code and often the
// text on the condition stack are checked. Records from makeFull are released with free, parsed
// ones with MSG_Free.
template <size_t N>
void put(char (&field)[N], const char* text) {
    // The field arrives as an array reference, so its size N is still part of the type here; a
    // plain char pointer parameter would have lost it.
    dulCopyField(field, text);
}

// A record of the type with every field given a value and all conditional bits set.
MsgHeader* makeFull(MsgType type) {
    size_t size = msgRecordSize(type);
    // Zeroing matters beyond the fields left unset: padding and pointers are zero too, which is
    // what lets the round-trip test compare whole records with memcmp. The block comes from
    // calloc, so the caller releases it with std::free.
    auto* m = static_cast<MsgHeader*>(std::calloc(1, size));
    m->type = type;
    // A type without a case keeps zeroed fields, so a type added to messageCases needs a case here
    // too, or its round trip compares little more than zeros.
    switch (type) {
        case MSG_K_C_ECHO_REQ: {
            auto* r = msgAs<MsgCEchoReq>(m);
            r->messageID = 11;
            r->dataSetType = DCM_CMDDATANULL;
            put(r->classUID, kVerification);
            break;
        }
        case MSG_K_C_ECHO_RESP: {
            auto* r = msgAs<MsgCEchoResp>(m);
            r->conditionalFields = 0x1;
            r->messageIDRespondedTo = 11;
            r->dataSetType = DCM_CMDDATANULL;
            r->status = 0;
            put(r->classUID, kVerification);
            break;
        }
        case MSG_K_C_FIND_REQ:
        case MSG_K_C_GET_REQ: {
            // C-FIND and C-GET requests are filled through one record type, so the fields used
            // here must sit at the same place in both.
            auto* r = msgAs<MsgCFindReq>(m);
            r->messageID = 12;
            // In DICOM a data set type of 0x0101 says that no data set follows. Another value,
            // such as 0x0102 here or 0 in the C-STORE request, announces one, and the round trip
            // expects the exact value back.
            r->dataSetType = 0x0102;
            r->priority = 2;
            put(r->classUID, kStudyFind);
            break;
        }
        case MSG_K_C_FIND_RESP: {
            auto* r = msgAs<MsgCFindResp>(m);
            // Two bits are set, yet messageCases lists a single conditional element for this type,
            // 0x00000902. The parsed record must still come back with both bits.
            r->conditionalFields = 0x3;
            r->messageIDRespondedTo = 12;
            r->dataSetType = 0x0102;
            r->status = 0xFF00;
            put(r->classUID, kStudyFind);
            put(r->errorComment, "a comment");
            break;
        }
        case MSG_K_C_MOVE_REQ: {
            auto* r = msgAs<MsgCMoveReq>(m);
            r->messageID = 13;
            r->dataSetType = 0x0102;
            r->priority = 1;
            put(r->moveDestination, "DEST_AE");
            put(r->classUID, "1.2.840.10008.5.1.4.1.2.2.2");
            break;
        }
        case MSG_K_C_MOVE_RESP:
        case MSG_K_C_GET_RESP: {
            auto* r = msgAs<MsgCMoveResp>(m);
            // 0x3F0 sets bits 4 to 9. These six match the six conditional elements that
            // messageCases gives both responses: the class UID, the error comment and the four
            // counters.
            r->conditionalFields = 0x3F0;
            r->messageIDRespondedTo = 13;
            r->dataSetType = DCM_CMDDATANULL;
            r->status = 0xFF00;
            // The four counts differ from each other, so a builder or parser that mixed up two of
            // the counters would fail the record comparison.
            r->remainingSubOperations = 4;
            r->completedSubOperations = 3;
            r->failedSubOperations = 2;
            r->warningSubOperations = 1;
            put(r->classUID, "1.2.840.10008.5.1.4.1.2.2.2");
            put(r->errorComment, "moving");
            break;
        }
        case MSG_K_C_STORE_REQ: {
            auto* r = msgAs<MsgCStoreReq>(m);
            // The two bits stand for the move originator's AE title and message ID, elements
            // 0x00001030 and 0x00001031, which a C-STORE carries when a C-MOVE caused it.
            r->conditionalFields = 0x3;
            r->messageID = 14;
            r->dataSetType = 0;
            r->priority = 0;
            r->moveOriginatorMessageID = 99;
            put(r->classUID, kCT);
            put(r->instanceUID, "1.2.3.4.5");
            put(r->moveOriginatorAETitle, "ORIGIN");
            break;
        }
        case MSG_K_C_STORE_RESP: {
            auto* r = msgAs<MsgCStoreResp>(m);
            // Three bits for three optional elements: class UID, instance UID and error comment.
            // StoreResponseErrorCommentOnlyWithItsBit leaves out 0x4 to drop the comment alone.
            r->conditionalFields = 0x7;
            r->messageIDRespondedTo = 14;
            r->dataSetType = DCM_CMDDATANULL;
            r->status = 0xA700;
            put(r->classUID, kCT);
            put(r->instanceUID, "1.2.3.4.5");
            put(r->errorComment, "Storage Service unable to create local file");
            break;
        }
        case MSG_K_C_CANCEL_REQ: {
            auto* r = msgAs<MsgCCancelReq>(m);
            r->messageIDRespondedTo = 12;
            r->dataSetType = DCM_CMDDATANULL;
            break;
        }
        case MSG_K_N_EVENT_REPORT_REQ: {
            auto* r = msgAs<MsgNEventReportReq>(m);
            r->messageID = 15;
            r->dataSetType = DCM_CMDDATANULL;
            r->eventTypeID = 0x0102;
            put(r->classUID, "1.2.840.10008.1.20.1");
            put(r->instanceUID, "1.2.840.10008.1.20.1.1");
            break;
        }
        case MSG_K_N_EVENT_REPORT_RESP: {
            auto* r = msgAs<MsgNEventReportResp>(m);
            r->conditionalFields = 0x3D;  // all element bits (0x2 only marks a data set)
            r->messageIDRespondedTo = 15;
            r->dataSetType = DCM_CMDDATANULL;
            r->status = 0;
            r->eventTypeID = 0x0102;
            put(r->classUID, "1.2.840.10008.1.20.1");
            put(r->instanceUID, "1.2.840.10008.1.20.1.1");
            put(r->requestedClassUID, "1.2.3.6");
            put(r->requestedInstanceUID, "1.2.3.7");
            put(r->errorComment, "event");
            // The value lies above 0x7FFF, so the error ID is exercised in the upper half of its
            // 16-bit range.
            r->errorID = 0xBEEF;
            break;
        }
        case MSG_K_N_GET_REQ: {
            auto* r = msgAs<MsgNGetReq>(m);
            r->messageID = 16;
            r->dataSetType = DCM_CMDDATANULL;
            // The N-GET, N-SET, N-ACTION and N-DELETE requests name their target by the requested
            // UIDs, elements 0x00000003 and 0x00001001, where other messages use 0x00000002 and
            // 0x00001000. The attribute list stays null because memcmp would compare its pointer
            // and not the tags behind it.
            put(r->requestedClassUID, "1.2.840.10008.3.1.2.1.1");
            put(r->requestedInstanceUID, "1.2.3.8");
            break;
        }
        case MSG_K_N_GET_RESP:
        case MSG_K_N_SET_RESP: {
            auto* r = msgAs<MsgNGetResp>(m);
            // 0x1E is 0x10 + 0x8 + 0x4 + 0x2, one bit for each of the four conditional elements in
            // messageCases. Bit 0x1 goes with the attribute list, which is not supplied here;
            // AttributeIdentifierList covers it.
            r->conditionalFields = 0x1E;
            r->messageIDRespondedTo = 16;
            r->dataSetType = DCM_CMDDATANULL;
            r->status = 0x0107;
            put(r->classUID, "1.2.840.10008.3.1.2.1.1");
            put(r->instanceUID, "1.2.3.8");
            put(r->requestedClassUID, "1.2.3.9");
            put(r->requestedInstanceUID, "1.2.3.10");
            put(r->errorComment, "get");
            r->errorID = 0x0042;
            break;
        }
        case MSG_K_N_SET_REQ: {
            auto* r = msgAs<MsgNSetReq>(m);
            r->messageID = 17;
            r->dataSetType = 0x0102;
            put(r->requestedClassUID, "1.2.840.10008.3.1.2.2.1");
            put(r->requestedInstanceUID, "1.2.3.11");
            break;
        }
        case MSG_K_N_ACTION_REQ: {
            auto* r = msgAs<MsgNActionReq>(m);
            r->messageID = 18;
            r->dataSetType = DCM_CMDDATANULL;
            r->actionTypeID = 1;
            put(r->requestedClassUID, "1.2.840.10008.1.20.1");
            put(r->requestedInstanceUID, "1.2.840.10008.1.20.1.1");
            break;
        }
        case MSG_K_N_ACTION_RESP: {
            auto* r = msgAs<MsgNActionResp>(m);
            // 0xF8 sets bits 3 to 7, matching the five conditional elements listed for this
            // response. The bit positions differ between record types, so a mask cannot be carried
            // over from another response.
            r->conditionalFields = 0xF8;
            r->messageIDRespondedTo = 18;
            r->dataSetType = DCM_CMDDATANULL;
            r->status = 0;
            r->actionTypeID = 1;
            put(r->classUID, "1.2.840.10008.1.20.1");
            put(r->instanceUID, "1.2.840.10008.1.20.1.1");
            put(r->errorComment, "action");
            r->errorID = 7;
            break;
        }
        case MSG_K_N_CREATE_REQ: {
            auto* r = msgAs<MsgNCreateReq>(m);
            r->conditionalFields = 0x1;
            r->messageID = 19;
            r->dataSetType = 0x0102;
            put(r->classUID, "1.2.840.10008.5.1.1.1");
            put(r->instanceUID, "1.2.3.12");
            break;
        }
        case MSG_K_N_CREATE_RESP: {
            auto* r = msgAs<MsgNCreateResp>(m);
            // 0xD8 is 0x80 + 0x40 + 0x10 + 0x8: four bits for four conditional elements, with 0x20
            // left clear in between.
            r->conditionalFields = 0xD8;
            r->messageIDRespondedTo = 19;
            r->dataSetType = DCM_CMDDATANULL;
            r->status = 0;
            put(r->classUID, "1.2.840.10008.5.1.1.1");
            put(r->instanceUID, "1.2.3.12");
            put(r->errorComment, "create");
            r->errorID = 8;
            break;
        }
        case MSG_K_N_DELETE_REQ: {
            auto* r = msgAs<MsgNDeleteReq>(m);
            r->messageID = 20;
            r->dataSetType = DCM_CMDDATANULL;
            put(r->requestedClassUID, "1.2.840.10008.5.1.1.1");
            put(r->requestedInstanceUID, "1.2.3.13");
            break;
        }
        case MSG_K_N_DELETE_RESP: {
            auto* r = msgAs<MsgNDeleteResp>(m);
            r->conditionalFields = 0x3C;
            r->messageIDRespondedTo = 20;
            r->dataSetType = DCM_CMDDATANULL;
            r->status = 0x0112;
            put(r->classUID, "1.2.840.10008.5.1.1.1");
            put(r->instanceUID, "1.2.3.13");
            put(r->errorComment, "delete");
            r->errorID = 9;
            break;
        }
        default:
            break;
    }
    return m;
}

// What a built command must hold: its command field, the elements written with every
// conditional bit set, and those that are conditional (absent with conditionalFields 0).
struct MessageCase {
    MsgType type;
    uint16_t command;
    // Order matters: the round-trip test removes the last tag in this list and expects parsing to
    // fail. The command field 0x00000100 is left out because it is checked by value, and its
    // absence gives a different result, MsgNoCommandElement.
    std::vector<uint32_t> required;
    // These tags must be present for the record from makeFull and absent once conditionalFields is
    // 0, so a tag belongs here only if a bit controls it.
    std::vector<uint32_t> conditional;
};

const std::vector<MessageCase>& messageCases() {
    // Built on the first call and kept for the rest of the program, so the returned reference
    // stays valid. A response's command field is its request's with 0x8000 added, as in 0x0030 and
    // 0x8030; the cancel request 0x0FFF has no response.
    static const std::vector<MessageCase> cases = {
        {MSG_K_C_ECHO_REQ, 0x0030, {0x00000002, 0x00000110, 0x00000800}, {}},
        {MSG_K_C_ECHO_RESP, 0x8030, {0x00000120, 0x00000800, 0x00000900}, {0x00000002}},
        {MSG_K_C_FIND_REQ, 0x0020, {0x00000002, 0x00000110, 0x00000700, 0x00000800}, {}},
        {MSG_K_C_FIND_RESP, 0x8020, {0x00000002, 0x00000120, 0x00000800, 0x00000900}, {0x00000902}},
        {MSG_K_C_GET_REQ, 0x0010, {0x00000002, 0x00000110, 0x00000700, 0x00000800}, {}},
        {MSG_K_C_GET_RESP,
         0x8010,
         {0x00000120, 0x00000800, 0x00000900},
         {0x00000002, 0x00000902, 0x00001020, 0x00001021, 0x00001022, 0x00001023}},
        {MSG_K_C_MOVE_REQ,
         0x0021,
         {0x00000002, 0x00000110, 0x00000600, 0x00000700, 0x00000800},
         {}},
        {MSG_K_C_MOVE_RESP,
         0x8021,
         {0x00000120, 0x00000800, 0x00000900},
         {0x00000002, 0x00000902, 0x00001020, 0x00001021, 0x00001022, 0x00001023}},
        {MSG_K_C_STORE_REQ,
         0x0001,
         {0x00000002, 0x00000110, 0x00000700, 0x00000800, 0x00001000},
         {0x00001030, 0x00001031}},
        {MSG_K_C_STORE_RESP,
         0x8001,
         {0x00000120, 0x00000800, 0x00000900},
         {0x00000002, 0x00000902, 0x00001000}},
        {MSG_K_C_CANCEL_REQ, 0x0FFF, {0x00000120, 0x00000800}, {}},
        {MSG_K_N_EVENT_REPORT_REQ,
         0x0100,
         {0x00000002, 0x00000110, 0x00000800, 0x00001000, 0x00001002},
         {}},
        {MSG_K_N_EVENT_REPORT_RESP,
         0x8100,
         {0x00000002, 0x00000120, 0x00000800, 0x00000900, 0x00001000},
         {0x00000003, 0x00000902, 0x00000903, 0x00001001, 0x00001002}},
        {MSG_K_N_GET_REQ, 0x0110, {0x00000003, 0x00000110, 0x00000800, 0x00001001}, {}},
        {MSG_K_N_GET_RESP,
         0x8110,
         {0x00000002, 0x00000120, 0x00000800, 0x00000900, 0x00001000},
         {0x00000003, 0x00000902, 0x00000903, 0x00001001}},
        {MSG_K_N_SET_REQ, 0x0120, {0x00000003, 0x00000110, 0x00000800, 0x00001001}, {}},
        {MSG_K_N_SET_RESP,
         0x8120,
         {0x00000002, 0x00000120, 0x00000800, 0x00000900, 0x00001000},
         {0x00000003, 0x00000902, 0x00000903, 0x00001001}},
        {MSG_K_N_ACTION_REQ,
         0x0130,
         {0x00000003, 0x00000110, 0x00000800, 0x00001001, 0x00001008},
         {}},
        {MSG_K_N_ACTION_RESP,
         0x8130,
         {0x00000120, 0x00000800, 0x00000900},
         {0x00000002, 0x00000902, 0x00000903, 0x00001000, 0x00001008}},
        {MSG_K_N_CREATE_REQ, 0x0140, {0x00000002, 0x00000110, 0x00000800}, {0x00001000}},
        {MSG_K_N_CREATE_RESP,
         0x8140,
         {0x00000120, 0x00000800, 0x00000900},
         {0x00000002, 0x00000902, 0x00000903, 0x00001000}},
        {MSG_K_N_DELETE_REQ, 0x0150, {0x00000003, 0x00000110, 0x00000800, 0x00001001}, {}},
        {MSG_K_N_DELETE_RESP,
         0x8150,
         {0x00000120, 0x00000800, 0x00000900},
         {0x00000002, 0x00000902, 0x00000903, 0x00001000}},
    };
    return cases;
}

class MessagesTest : public ::testing::Test {
  protected:
    // GoogleTest creates a new fixture for each test, so every test works with its own toolkit.
    // The condition stack is read through static calls on ConditionClass instead of through this
    // member.
    Toolkit tk;
    // Tells whether the object holds the tag by asking for the element's size; the size itself is
    // not used.
    bool has(DcmObject** object, uint32_t tag) {
        uint32_t size = 0;
        bool found = tk.dcm->DCM_GetElementSize(object, tag, &size) == DCM_NORMAL;
        // A failed lookup leaves a condition behind, which is taken off again so that asking for
        // an absent element does not disturb later checks of the stack.
        if (!found) tk.cond->COND_TakeCondition(false);
        return found;
    }
};

// Takes each type through three rounds: a full record is built and parsed back, the same record is
// built without conditional bits, and that second object loses one required element and must fail
// to parse.
TEST_F(MessagesTest, EveryTypeBuildsItsElementsAndParsesBack) {
    for (const MessageCase& c : messageCases()) {
        SCOPED_TRACE(testing::Message() << "type " << c.type);
        MsgHeader* full = makeFull(c.type);
        DcmObject* object = nullptr;
        ASSERT_EQ(tk.msg->MSG_BuildCommand(full, &object), MsgNormal);
        uint16_t command = 0;
        DcmElement e{};
        // The command field is read straight from the object through the DCM layer, so its value
        // is checked without relying on MSG_ParseCommand. The two bytes land in the local variable
        // that value points to.
        e.tag = 0x00000100;
        e.vr = DCM_US;
        e.length = 2;
        e.value = &command;
        ASSERT_EQ(tk.dcm->DCM_ParseObject(&object, &e, 1, nullptr, 0, nullptr), DCM_NORMAL);
        EXPECT_EQ(command, c.command);
        for (uint32_t tag : c.required) EXPECT_TRUE(has(&object, tag)) << std::hex << tag;
        for (uint32_t tag : c.conditional) EXPECT_TRUE(has(&object, tag)) << std::hex << tag;

        MsgHeader* parsed = nullptr;
        ASSERT_EQ(tk.msg->MSG_ParseCommand(&object, &parsed), MsgNormal);
        ASSERT_NE(parsed, nullptr);
        EXPECT_EQ(parsed->type, c.type);
        EXPECT_EQ(parsed->conditionalFields, full->conditionalFields);
        // Compares the whole record, including padding and fields the type does not fill. This
        // holds only while both records start out zeroed and contain no pointers to separate
        // memory.
        EXPECT_EQ(std::memcmp(parsed, full, msgRecordSize(c.type)), 0);
        tk.msg->MSG_Free(&parsed);
        EXPECT_EQ(parsed, nullptr);
        tk.dcm->DCM_CloseObject(&object);

        // Without conditional bits no conditional element is written.
        full->conditionalFields = 0;
        ASSERT_EQ(tk.msg->MSG_BuildCommand(full, &object), MsgNormal);
        // The field values are still in the record at this point; only the bits were cleared. An
        // element that appears here was therefore written because of its content and not because
        // of its bit.
        for (uint32_t tag : c.conditional) EXPECT_FALSE(has(&object, tag)) << std::hex << tag;
        for (uint32_t tag : c.required) EXPECT_TRUE(has(&object, tag)) << std::hex << tag;

        // Every required element is needed for parsing.
        ASSERT_EQ(tk.dcm->DCM_RemoveElement(&object, c.required.back()), DCM_NORMAL);
        // Emptying the stack first makes sure that the text read below comes from this parse. The
        // tag removed is, for example, 0x00000800 for a C-ECHO request and 0x00000900 for its
        // response.
        ConditionClass::clearForTest();
        ASSERT_EQ(tk.msg->MSG_ParseCommand(&object, &parsed), MsgParseFailed);
        // The highest index holds the condition pushed last, here the summary with the numeric
        // message type; more detailed conditions may lie below it.
        EXPECT_EQ(ConditionClass::textAt(ConditionClass::depth() - 1),
                  "MSG Failed to parse object of type " + std::to_string(c.type) + " parseCommand");
        tk.msg->MSG_Free(&parsed);
        tk.dcm->DCM_CloseObject(&object);
        ConditionClass::clearForTest();
        // This record came from calloc in makeFull, so it goes back through free, while the parsed
        // one belongs to the MSG layer and went through MSG_Free.
        std::free(full);
    }
}

// The command field selects the record type, so parsing can go no further without one it knows. A
// missing field and an unknown value have separate results and texts.
TEST_F(MessagesTest, CommandFieldMissingOrUnknown) {
    DcmObject* object = nullptr;
    MsgHeader* echo = makeFull(MSG_K_C_ECHO_REQ);
    ASSERT_EQ(tk.msg->MSG_BuildCommand(echo, &object), MsgNormal);
    ASSERT_EQ(tk.dcm->DCM_RemoveElement(&object, 0x00000100), DCM_NORMAL);
    MsgHeader* parsed = nullptr;
    EXPECT_EQ(tk.msg->MSG_ParseCommand(&object, &parsed), MsgNoCommandElement);
    // On this failure the caller's pointer must stay null, so no half-filled record is handed out.
    EXPECT_EQ(parsed, nullptr);
    EXPECT_EQ(ConditionClass::textAt(ConditionClass::depth() - 1),
              "MSG COMMAND element missing in Information Object in MSG_ParseCommand");

    ConditionClass::clearForTest();
    uint16_t unknown = 0x0002;
    DcmElement e{};
    e.tag = 0x00000100;
    e.vr = DCM_US;
    e.length = 2;
    e.value = &unknown;
    // The element was removed above, so this call has to add it again and not merely overwrite it;
    // otherwise the parse below would report a missing command a second time.
    ASSERT_EQ(tk.dcm->DCM_ModifyElement(&object, &e, 1, nullptr, 0, nullptr), DCM_NORMAL);
    EXPECT_EQ(tk.msg->MSG_ParseCommand(&object, &parsed), MsgUnsupportedCommand);
    EXPECT_EQ(ConditionClass::textAt(ConditionClass::depth() - 1),
              "MSG DICOM command not supported by MSG facility (0002) in MSG_ParseCommand");
    tk.dcm->DCM_CloseObject(&object);
    std::free(echo);
}

// The record still contains the comment text from makeFull, but without bit 0x4 the text must not
// reach the object, and the parsed record must show an empty string.
TEST_F(MessagesTest, StoreResponseErrorCommentOnlyWithItsBit) {
    MsgHeader* full = makeFull(MSG_K_C_STORE_RESP);
    full->conditionalFields = 0x3;  // class and instance UID, the comment text stays unsent
    DcmObject* object = nullptr;
    ASSERT_EQ(tk.msg->MSG_BuildCommand(full, &object), MsgNormal);
    EXPECT_FALSE(has(&object, 0x00000902));
    MsgHeader* parsed = nullptr;
    ASSERT_EQ(tk.msg->MSG_ParseCommand(&object, &parsed), MsgNormal);
    auto* r = msgAs<MsgCStoreResp>(parsed);
    EXPECT_EQ(r->conditionalFields, 0x3u);
    EXPECT_STREQ(r->errorComment, "");
    EXPECT_STREQ(r->instanceUID, "1.2.3.4.5");
    tk.msg->MSG_Free(&parsed);
    tk.dcm->DCM_CloseObject(&object);
    std::free(full);
}

// Covers the attribute list of N-GET, which varies in length and so cannot be part of the memcmp
// round trip.
TEST_F(MessagesTest, AttributeIdentifierList) {
    MsgHeader* get = makeFull(MSG_K_N_GET_REQ);
    DcmObject* object = nullptr;
    ASSERT_EQ(tk.msg->MSG_BuildCommand(get, &object), MsgNormal);
    MsgHeader* parsed = nullptr;
    ASSERT_EQ(tk.msg->MSG_ParseCommand(&object, &parsed), MsgNormal);
    EXPECT_EQ(msgAs<MsgNGetReq>(parsed)->attributeCount, 0u);
    // The list is optional in the request. Its absence must not leave a condition on the stack,
    // since that would look like an error to the caller.
    EXPECT_EQ(ConditionClass::depth(), 0);
    tk.msg->MSG_Free(&parsed);
    tk.dcm->DCM_CloseObject(&object);

    uint32_t tags[] = {0x00100010, 0x00100020};
    auto* r = msgAs<MsgNGetReq>(get);
    // The record only borrows the local array. That is why it can be released with plain free
    // later without touching the tags.
    r->attributeList = tags;
    r->attributeCount = 2;
    ASSERT_EQ(tk.msg->MSG_BuildCommand(get, &object), MsgNormal);
    ASSERT_EQ(tk.msg->MSG_ParseCommand(&object, &parsed), MsgNormal);
    auto* back = msgAs<MsgNGetReq>(parsed);
    ASSERT_EQ(back->attributeCount, 2u);
    EXPECT_EQ(back->attributeList[0], 0x00100010u);
    EXPECT_EQ(back->attributeList[1], 0x00100020u);
    tk.msg->MSG_Free(&parsed);
    tk.dcm->DCM_CloseObject(&object);
    std::free(get);

    // A response with a list sets its bit 0x1.
    MsgHeader* resp = makeFull(MSG_K_N_GET_RESP);
    msgAs<MsgNGetResp>(resp)->attributeList = tags;
    msgAs<MsgNGetResp>(resp)->attributeCount = 2;
    // The bits are cleared after the list is attached, so the list must be written on the strength
    // of the list fields alone. The parsed record then has exactly 0x1, which also shows that no
    // other conditional element slipped in.
    resp->conditionalFields = 0;
    ASSERT_EQ(tk.msg->MSG_BuildCommand(resp, &object), MsgNormal);
    ASSERT_EQ(tk.msg->MSG_ParseCommand(&object, &parsed), MsgNormal);
    EXPECT_EQ(parsed->conditionalFields, 0x1u);
    tk.msg->MSG_Free(&parsed);
    tk.dcm->DCM_CloseObject(&object);
    std::free(resp);
}

// Type numbers that the MSG layer does not know must be refused by both building and freeing, with
// the number named in the build error.
TEST_F(MessagesTest, IllegalTypes) {
    MsgHeader bogus{};
    bogus.type = static_cast<MsgType>(8);
    DcmObject* object = nullptr;
    EXPECT_EQ(tk.msg->MSG_BuildCommand(&bogus, &object), MsgIllegalMessage);
    EXPECT_EQ(ConditionClass::textAt(ConditionClass::depth() - 1),
              "MSG Illegal message type (8) in routine MSG_BuildCommand");
    // The pointer refers to a stack object, so MSG_Free must reject the type before it releases
    // memory; freeing this address would be undefined behaviour. The pointer must also keep its
    // value, unlike after a successful free.
    MsgHeader* p = &bogus;
    bogus.type = static_cast<MsgType>(27);
    EXPECT_EQ(tk.msg->MSG_Free(&p), MsgIllegalMessage);
    EXPECT_EQ(p, &bogus);
}

// A referenced item is a fragment in group 0008 and not a command. It has no command field, so
// MSG_ParseCommand could not identify it and it has no place in messageCases.
TEST_F(MessagesTest, ReferencedItemBuildsTwoElements) {
    auto* item = static_cast<MsgReferencedItem*>(std::calloc(1, sizeof(MsgReferencedItem)));
    item->type = MSG_K_REFERENCED_ITEM;
    dulCopyField(item->referencedClassUID, kCT);
    dulCopyField(item->referencedInstanceUID, "1.2.3");
    DcmObject* object = nullptr;
    ASSERT_EQ(tk.msg->MSG_BuildCommand(item, &object), MsgNormal);
    EXPECT_TRUE(has(&object, 0x00081150));
    EXPECT_TRUE(has(&object, 0x00081155));
    EXPECT_FALSE(has(&object, 0x00000100));
    tk.dcm->DCM_CloseObject(&object);
    std::free(item);
}

// Fixes who owns the attached objects: a C-FIND response takes its identifier with it when freed,
// while the data set of a C-STORE request stays with the caller.
TEST_F(MessagesTest, FreeClosesFindIdentifiersOnly) {
    auto* find = static_cast<MsgCFindResp*>(std::calloc(1, sizeof(MsgCFindResp)));
    find->type = MSG_K_C_FIND_RESP;
    ASSERT_EQ(tk.dcm->DCM_CreateObject(&find->identifier, 0), DCM_NORMAL);
    MsgHeader* p = find;
    EXPECT_EQ(tk.msg->MSG_Free(&p), MsgNormal);  // a leak here shows in the sanitizer run
    EXPECT_EQ(p, nullptr);

    auto* store = static_cast<MsgCStoreReq*>(std::calloc(1, sizeof(MsgCStoreReq)));
    store->type = MSG_K_C_STORE_REQ;
    DcmObject* dataSet = nullptr;
    ASSERT_EQ(tk.dcm->DCM_CreateObject(&dataSet, 0), DCM_NORMAL);
    // The record and the local variable now hold the same handle. The local one is needed later,
    // because the record is gone after MSG_Free.
    store->dataSet = dataSet;
    p = store;
    EXPECT_EQ(tk.msg->MSG_Free(&p), MsgNormal);
    uint32_t size = 1;
    // Asking for the size succeeds only if the object survived the release of the record; the
    // caller then closes it.
    EXPECT_EQ(tk.dcm->DCM_GetObjectSize(&dataSet, &size), DCM_NORMAL);  // still open
    tk.dcm->DCM_CloseObject(&dataSet);
}

struct StatusCase {
    uint16_t code;
    MsgType type;
    // When this is false the lookup must fail, and the description and class in the row are not
    // compared.
    bool found;
    const char* description;
    MsgStatusClass statusClass;
};

// A status code has meaning only together with its message type: 0xA7F3 is known for C-STORE but
// not for C-FIND, and 0xFE00 has one text for C-FIND and another for N-ACTION.
TEST_F(MessagesTest, StatusLookup) {
    const StatusCase cases[] = {
        {0xA7F3, MSG_K_C_STORE_RESP, true, "Out of Resources", MSG_K_CLASS_REFUSED},
        {0xA7F3, MSG_K_C_FIND_RESP, false, "", MSG_K_CLASS_SUCCESS},
        {0xC123, MSG_K_C_FIND_RESP, true, "Unable to process", MSG_K_CLASS_FAILURE},
        {0xC001, MSG_K_C_STORE_RESP, true, "Cannot Understand", MSG_K_CLASS_FAILURE},
        {0x0000, MSG_K_C_ECHO_RESP, true, "Successful operation", MSG_K_CLASS_SUCCESS},
        {0x0000, MSG_K_N_GET_RESP, true, "Successful operation", MSG_K_CLASS_SUCCESS},
        {0xFE00, MSG_K_C_FIND_RESP, true, "Matching terminated due to Cancel Request",
         MSG_K_CLASS_CANCEL},
        {0xFE00, MSG_K_N_ACTION_RESP, true, "Operation canceled", MSG_K_CLASS_CANCEL},
        {0xFF01, MSG_K_C_FIND_RESP, true, "Match continuing; some optional keys unsupported",
         MSG_K_CLASS_PENDING},
        {0xA801, MSG_K_C_MOVE_RESP, true, "Move Destination unknown", MSG_K_CLASS_REFUSED},
        {0xA801, MSG_K_C_GET_RESP, false, "", MSG_K_CLASS_SUCCESS},
        {0xB000, MSG_K_C_GET_RESP, true, "Sub-operations complete; one or more failures",
         MSG_K_CLASS_WARNING},
        {0xA700, MSG_K_C_ECHO_RESP, false, "", MSG_K_CLASS_SUCCESS},
        {0x0211, MSG_K_N_DELETE_RESP, true, "Unrecognized Operation", MSG_K_CLASS_FAILURE},
        {0xFFFF, MSG_K_C_FIND_RESP, false, "", MSG_K_CLASS_SUCCESS},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " type " << std::dec << c.type);
        ConditionClass::clearForTest();
        // Cleared for each case, so a lookup that succeeds without filling the row cannot pass on
        // values left from the previous one.
        MsgStatusDescription row{};
        CONDITION r = tk.msg->MSG_StatusLookup(c.code, c.type, &row);
        if (c.found) {
            EXPECT_EQ(r, MsgNormal);
            EXPECT_STREQ(row.description, c.description);
            EXPECT_EQ(row.statusClass, c.statusClass);
            // The row must name the type that was asked for, even where types share code and text,
            // as C-ECHO and N-GET do for 0x0000.
            EXPECT_EQ(row.messageType, c.type);
        } else {
            EXPECT_EQ(r, MsgStatusCodeNotFound);
            // The finished text has 52 characters, so 80 bytes leave room. The code is printed as
            // four lowercase hex digits, for example a7f3.
            char text[80];
            std::snprintf(text, sizeof text, "MSG Status Code (%04x) not found in MSG_StatusLookup",
                          c.code);
            EXPECT_EQ(ConditionClass::textAt(0), text);
        }
    }
    int count = 0;
    MSGhandler::statusTable(&count);
    // Pins the number of rows, so adding or losing a status shows up here and the count has to be
    // changed on purpose.
    EXPECT_EQ(count, 51);
}

TEST(ConditionTexts, FacilityValuesAndTexts) {
    // Pins the numeric values, which callers may compare or log. Within a facility the second-last
    // hex digit is the same: 8 for SRV, a for MSG and e for IAP.
    EXPECT_EQ(SrvNormal, 0x10081u);
    EXPECT_EQ(SrvPeerRequestedRelease, 0x40082u);
    EXPECT_EQ(SrvPeerAborted, 0x50082u);
    EXPECT_EQ(SrvOperationCancelled, 0x230083u);
    EXPECT_EQ(SrvContextNotAccepted, 0x150085u);
    EXPECT_EQ(MsgNormal, 0x100a1u);
    EXPECT_EQ(IapNormal, 0x100e1u);
    // These texts are printf formats. The number, order and kind of their placeholders must fit
    // the arguments given where the condition is raised, so a change in wording must keep them.
    EXPECT_STREQ(SRV_Message(SrvOutOfOrder),
                 "SRV PDV Received out of sequence.  Expected (%s), Received (%s %d) in %s");
    EXPECT_STREQ(SRV_Message(SrvSuspiciousResponse),
                 "SRV In %s response, suspicious combination of status (%s) and data set type "
                 "(%s) in %s");
    // A condition may have no text. The lookup then returns null, which a caller has to check
    // before formatting.
    EXPECT_EQ(SRV_Message(SrvReadTimeout), nullptr);
    EXPECT_STREQ(MSG_Message(MsgMallocFailure), "MSG Failed to malloc %d bytes in routine %s");
    EXPECT_STREQ(IAP_Message(IapSOPClassMissing), "SOP Class missing from Object");
}

}  // namespace

namespace {

// Commands a peer could send that do not fit the records: each parses to a clean failure
// or drops only the offending conditional element.
TEST(HostileCommands, FailCleanly) {
    Toolkit tk;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        CONDITION result;
        // Compared only when the parse succeeds; for the failing cases the value is not read.
        uint32_t conditionalFields;
    };
    // Builds a C-ECHO request byte by byte, so the message ID and UID can have lengths that
    // MSG_BuildCommand would not produce. Tags are added in ascending order, as DICOM requires.
    auto echoWith = [](const std::vector<uint8_t>& messageID, const std::string& uid) {
        std::vector<uint8_t> out;
        putText(out, 0x00000002, uid, '\0');
        putUS(out, 0x00000100, 0x0030);
        putElement(out, 0x00000110, messageID);
        putUS(out, 0x00000800, 0x0101);
        return out;
    };
    std::vector<uint8_t> longComment;
    putUS(longComment, 0x00000100, 0x8001);
    putUS(longComment, 0x00000120, 1);
    putUS(longComment, 0x00000800, 0x0101);
    putUS(longComment, 0x00000900, 0);
    // The comment is optional, so one that does not fit is dropped and the command still parses.
    // Its bit must stay clear, which is why 0 is expected for conditionalFields.
    putText(longComment, 0x00000902, std::string(80, 'c'), ' ');
    std::vector<uint8_t> oddList;
    putText(oddList, 0x00000003, "1.2.3", '\0');
    putUS(oddList, 0x00000100, 0x0110);
    putUS(oddList, 0x00000110, 2);
    putUS(oddList, 0x00000800, 0x0101);
    putText(oddList, 0x00001001, "1.2.4", '\0');
    // An attribute tag takes four bytes. The first four give 0x00100010 in little-endian order,
    // and the last two are half a tag, so the list cannot be split evenly and the whole parse
    // fails.
    putElement(oddList, 0x00001005, {0x10, 0x00, 0x10, 0x00, 0x20, 0x00});

    const Case cases[] = {
        {"message ID of four bytes", echoWith({1, 0, 2, 0}, kVerification), MsgParseFailed, 0},
        {"class UID of 70 characters", echoWith({1, 0}, std::string(70, '1')), MsgParseFailed, 0},
        {"error comment longer than its buffer", longComment, MsgNormal, 0},
        {"attribute list of six bytes", oddList, MsgObjectAccessFailed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConditionClass::clearForTest();
        DcmObject* object = nullptr;
        // The import must succeed for all these streams: the wrong lengths are legal at the level
        // of elements, so refusing them is the job of MSG_ParseCommand.
        ASSERT_EQ(tk.dcm->DCM_ImportStream(c.bytes.data(), c.bytes.size(),
                                           DcmOptions::ImplicitLittleEndian, &object),
                  DCM_NORMAL);
        MsgHeader* m = nullptr;
        EXPECT_EQ(tk.msg->MSG_ParseCommand(&object, &m), c.result);
        if (c.result == MsgNormal) {
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->conditionalFields, c.conditionalFields);
        }
        // Called after failures as well, so whatever the parse left in the pointer must be fit for
        // MSG_Free.
        tk.msg->MSG_Free(&m);
        tk.dcm->DCM_CloseObject(&object);
    }
}

}  // namespace
