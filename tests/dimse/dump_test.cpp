// Message dumps: the line formats of representative members, the status lines and the
// conditional-field listing, with the dump switch on and off.
#include <gtest/gtest.h>

#include "dimse_helpers.h"

using namespace dimsetest;

namespace {

// Each test fills a zeroed message record on the stack, runs it through dump() and compares the
// logged text exactly, spaces and tabs included. The records are never handed to MSG_Free, so they
// may point at local arrays.
class DumpTest : public ::testing::Test {
  protected:
    Toolkit tk;
    // Clears the view first, so the returned lines belong to this call alone, and sets the switch
    // each time, so a test can call it with on and off in either order.
    std::vector<std::string> dump(MsgHeader* m, bool on) {
        tk.view.clear();
        tk.dump->setDump(on);
        tk.dump->DumpMessage(m);
        return tk.logLines();
    }
};

TEST_F(DumpTest, StoreResponseLinesInOrder) {
    MsgCStoreResp r{};
    r.type = MSG_K_C_STORE_RESP;
    // The two bits announce the class and instance UID. The comment's bit 0x4 stays clear, so the
    // comment text filled in below must not appear, which the comparison of the whole list proves.
    r.conditionalFields = 0x3;
    r.messageIDRespondedTo = 21;
    // The null value 0x0101 is logged in decimal, hence the 257 in the expected lines.
    r.dataSetType = DCM_CMDDATANULL;
    r.status = 0;
    dulCopyField(r.classUID, kCT);
    dulCopyField(r.instanceUID, "1.2.3");
    dulCopyField(r.errorComment, "not shown");
    const std::vector<std::string> expected = {
        "(DumpMSG::DumpCStoreResponse): Store Response",
        "(DumpMSG::DumpCStoreResponse): Message ID Resp:21",
        "(DumpMSG::DumpCStoreResponse): Data Set Type:  257",
        "(DumpMSG::DumpCStoreResponse): Status:         0",
        "(DumpMSG::dumpStatus): Status Information:- ",
        "(DumpMSG::dumpStatus):       Successful operation",
        "(DumpMSG::DumpCStoreResponse): Class UID:      1.2.840.10008.5.1.4.1.1.2",
        "(DumpMSG::DumpCStoreResponse): Instance UID:   1.2.3",
    };
    EXPECT_EQ(dump(&r, true), expected);
    // With the switch off even the status lines are missing here, unlike the N-GET and C-MOVE
    // responses further down.
    EXPECT_TRUE(dump(&r, false).empty());
}

TEST_F(DumpTest, StatusDescriptions) {
    MsgCFindResp r{};
    r.type = MSG_K_C_FIND_RESP;
    r.dataSetType = DCM_CMDDATANULL;
    r.status = 0xC001;
    std::vector<std::string> lines = dump(&r, true);
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "(DumpMSG::dumpStatus):       Unable to process"),
        lines.end());
    // No description covers this code for a find response. The dump still succeeds and logs a
    // fallback line, which has one more space before its text than a found description.
    r.status = 0x1234;
    lines = dump(&r, true);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "(DumpMSG::dumpStatus):        Description of status code not found"),
              lines.end());
    EXPECT_EQ(ConditionClass::depth(), 0);  // the lookup's condition is removed
}

TEST_F(DumpTest, NGetRequestAttributesInDecimal) {
    // Each tag is logged as group and element in decimal: 0x00100020 splits into 0x0010 and
    // 0x0020, giving 16 and 32.
    uint32_t tags[] = {0x00100010, 0x00100020};
    MsgNGetReq r{};
    r.type = MSG_K_N_GET_REQ;
    r.messageID = 3;
    dulCopyField(r.requestedClassUID, "1.2.840.10008.3.1.2.1.1");
    dulCopyField(r.requestedInstanceUID, "1.2.9");
    r.attributeList = tags;
    r.attributeCount = 2;
    const std::vector<std::string> expected = {
        "(DumpMSG::DumpNGetRequest): N Get Request",
        "(DumpMSG::DumpNGetRequest): Message ID:   3",
        "(DumpMSG::DumpNGetRequest): Class UID:    1.2.840.10008.3.1.2.1.1",
        "(DumpMSG::DumpNGetRequest): Instance UID: 1.2.9",
        "(DumpMSG::DumpNGetRequest): Attribute:    16  16",
        "(DumpMSG::DumpNGetRequest): Attribute:    16  32",
    };
    EXPECT_EQ(dump(&r, true), expected);
}

TEST_F(DumpTest, NGetResponseConditionalFields) {
    // The second tag has no known description, so the dump takes its "Unknown Attribute" path,
    // whose failed lookup must leave no condition behind.
    uint32_t tags[] = {0x00100010, 0x00990099};
    MsgNGetResp r{};
    r.type = MSG_K_N_GET_RESP;
    r.messageIDRespondedTo = 4;
    r.dataSetType = DCM_CMDDATANULL;
    r.status = 0x0107;
    r.conditionalFields = 0x19;  // attribute list, error comment, error ID
    r.attributeList = tags;
    r.attributeCount = 2;
    dulCopyField(r.errorComment, "bad list");
    r.errorID = 0x00ab;
    std::vector<std::string> on = dump(&r, true);
    const std::vector<std::string> tail = {
        "(DumpMSG::dumpStatus): Status Information:- ",
        "(DumpMSG::dumpStatus):       Attribute List Error",
        "(DumpMSG::dumpErrorStatusInformation) Conditional fields :-",
        "(DumpMSG::dumpAttributeIdentifierList) Attribute List:",
        "(DumpMSG::dumpAttributeIdentifierList) Attribute:   0010 0010",
    };
    // Seven general lines come first, at indexes 0 to 6, then the five of tail at 7 to 11. The
    // assertion stops the test before any of the fixed indexes below can run past the end.
    ASSERT_GE(on.size(), 7u + tail.size());
    EXPECT_EQ(on[0], "(DumpMSG::DumpNGetResponse): N Get Respons");
    // The bits are logged in decimal: 0x19 is 16 + 8 + 1 = 25.
    EXPECT_EQ(on[6], "(DumpMSG::DumpNGetResponse): ConditionalFields:\t      25");
    EXPECT_EQ(std::vector<std::string>(on.begin() + 7, on.begin() + 7 + tail.size()), tail);
    EXPECT_NE(std::find(on.begin(), on.end(),
                        "(DumpMSG::dumpAttributeIdentifierList) Description: Unknown Attribute"),
              on.end());
    // The error lines are counted from the end, so the check does not depend on how many lines the
    // attribute descriptions take up.
    EXPECT_EQ(on[on.size() - 4], "(DumpMSG::dumpErrorComment) Error Comment:\t\t");
    EXPECT_EQ(on[on.size() - 3], "(DumpMSG::dumpErrorComment) bad list");
    EXPECT_EQ(on[on.size() - 2], "(DumpMSG::dumpErrorID) Error ID: ");
    EXPECT_EQ(on[on.size() - 1], "(DumpMSG::dumpErrorID) 00ab");
    EXPECT_EQ(ConditionClass::depth(), 0);

    // Switch off: the status lines, the listing's heading and the error lines remain.
    const std::vector<std::string> off = {
        "(DumpMSG::dumpStatus): Status Information:- ",
        "(DumpMSG::dumpStatus):       Attribute List Error",
        "(DumpMSG::dumpErrorStatusInformation) Conditional fields :-",
        "(DumpMSG::dumpErrorComment) Error Comment:\t\t",
        "(DumpMSG::dumpErrorComment) bad list",
        "(DumpMSG::dumpErrorID) Error ID: ",
        "(DumpMSG::dumpErrorID) 00ab",
    };
    // The attribute list disappears with the switch off although its bit 0x1 is still set.
    EXPECT_EQ(dump(&r, false), off);
}

TEST_F(DumpTest, MoveResponseWhateverTheSwitch) {
    MsgCMoveResp r{};
    r.type = MSG_K_C_MOVE_RESP;
    r.messageIDRespondedTo = 8;
    // Logged in decimal as 45056, while the status table turns the same code into the text about
    // failed sub-operations.
    r.status = 0xB000;
    r.conditionalFields = 0x140;  // class UID, failed count
    r.failedSubOperations = 2;
    dulCopyField(r.classUID, "1.2.840.10008.5.1.4.1.2.2.2");
    const std::vector<std::string> expected = {
        "(DumpMSG::DumpCMoveResponse): Move Response",
        "(DumpMSG::DumpCMoveResponse): Message ID Responded To: 8",
        "(DumpMSG::DumpCMoveResponse): Move Status:             45056",
        "(DumpMSG::dumpStatus): Status Information:- ",
        "(DumpMSG::dumpStatus):       Sub-operations complete; one or more failures",
        "(DumpMSG::DumpCMoveResponse): Move classUID:           1.2.840.10008.5.1.4.1.2.2.2",
        "(DumpMSG::DumpCMoveResponse): Failed Suboperations:    2",
    };
    EXPECT_EQ(dump(&r, false), expected);
}

TEST_F(DumpTest, NothingForCancelAndWrongTypes) {
    MsgCCancelReq cancel{};
    cancel.type = MSG_K_C_CANCEL_REQ;
    // A cancel request logs nothing even with the switch on, whereas the echo request below is
    // silent because the switch is off.
    EXPECT_TRUE(dump(&cancel, true).empty());
    MsgCEchoReq echo{};
    echo.type = MSG_K_C_ECHO_REQ;
    EXPECT_TRUE(dump(&echo, false).empty());
    // The next calls bypass dump(), so the view has to be cleared by hand. Echo requests carry no
    // error fields, and both routines answer with an INVALID line although the switch was last set
    // to off.
    tk.view.clear();
    tk.dump->dumpErrorComment(&echo);
    tk.dump->dumpErrorStatusInformation(&echo);
    const std::vector<std::string> expected = {
        "(DumpMSG::dumpErrorComment) INVALID Message sent for dumping error comment UID",
        "(DumpMSG::dumpErrorStatusInformation) INVALID Message sent for dumping error status "
        "information",
    };
    EXPECT_EQ(tk.logLines(), expected);
}

}  // namespace
