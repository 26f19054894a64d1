// Presentation-context negotiation and message IDs.
#include <gtest/gtest.h>

#include <cstring>

#include "dimse_helpers.h"

using namespace dimsetest;

namespace {

// Plays both sides of DICOM association negotiation: proposed contexts are answered and service
// classes are requested, with the outcome collected in the fixture's params. propose makes a
// context, the SRV calls add an answer or a request to the lists in params, and lastAnswer reads
// the newest answer. The fixture releases proposals and answers separately when a test ends. The
// two tests after the fixture's own check the message ID counter and the table of supported
// classes.
class NegotiationTest : public ::testing::Test {
  protected:
    Toolkit tk;
    // Starts zeroed, without lists; the SRV calls create the one they need on first use.
    DulAssociationParams params{};
    std::vector<DulPresentationContext*> proposed;

    // DUL_FreeParameterLists works on a whole parameter set, so each proposal is put in the list
    // of a temporary one to be released. Proposals are not part of params, and the toolkit member
    // is still alive while this body runs.
    ~NegotiationTest() override {
        tk.dul->DUL_FreeParameterLists(&params);
        for (DulPresentationContext* ctx : proposed) {
            DulAssociationParams holder{};
            holder.requestedPresentationContexts = LIST_New();
            LIST_Append(holder.requestedPresentationContexts, ctx);
            tk.dul->DUL_FreeParameterLists(&holder);
        }
    }

    // The caller must end the transfer syntaxes with nullptr, since a variable argument list does
    // not carry its length. A failure is reported with EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    template <class... Syntaxes>
    DulPresentationContext* propose(uint8_t id, const char* abstractSyntax, Syntaxes... ts) {
        DulPresentationContext* ctx = nullptr;
        EXPECT_EQ(tk.dul->DUL_MakePresentationCtx(&ctx, RoleDefault, RoleDefault, id, 0,
                                                  abstractSyntax, "", ts...),
                  DulNormal);
        proposed.push_back(ctx);
        return ctx;
    }

    DulPresentationContext* lastAnswer() {
        return static_cast<DulPresentationContext*>(LIST_Last(params.acceptedPresentationContexts));
    }
};

struct AcceptCase {
    const char* abstractSyntax;
    std::vector<const char*> transferSyntaxes;
    CONDITION result;
    uint8_t answer;
    std::vector<CONDITION> stack;
    // An empty string means that no text is compared, as in the cases that leave no conditions.
    std::string firstText;
};

// No preference list is set, so only Implicit VR Little Endian is accepted. In DICOM, result 0
// accepts a context, 3 rejects the abstract syntax and 4 the transfer syntaxes.
TEST_F(NegotiationTest, AcceptAnswersEachProposedContext) {
    const char* kOverlay = "1.2.840.10008.5.1.4.1.1.8";
    const AcceptCase cases[] = {
        {kCT, {kExplicit, kImplicit}, SrvNormal, 0, {}, ""},
        {kCT,
         {kExplicit},
         SrvContextNotAccepted,
         4,
         {SrvUnsupportedTransfer, SrvContextNotAccepted},
         "SRV No transfer syntaxes supported for SOP class (1.2.840.10008.5.1.4.1.1.2) in "
         "SRV_AcceptServiceClass"},
        {kOverlay,
         {kImplicit},
         SrvContextNotAccepted,
         3,
         {SrvUnsupportedService, SrvContextNotAccepted},
         "SRV Request for unsupported SOP Class (1.2.840.10008.5.1.4.1.1.8) in "
         "SRV_AcceptServiceClass"},
        {"1.2.840.10008.1.20.1", {kImplicit}, SrvNormal, 0, {}, ""},
    };
    uint8_t id = 1;
    for (const AcceptCase& c : cases) {
        SCOPED_TRACE(c.abstractSyntax);
        ConditionClass::clearForTest();
        // The number of variable arguments is fixed at compile time, so one and two syntaxes need
        // separate calls.
        DulPresentationContext* ctx =
            c.transferSyntaxes.size() == 2
                ? propose(id, c.abstractSyntax, c.transferSyntaxes[0], c.transferSyntaxes[1],
                          nullptr)
                : propose(id, c.abstractSyntax, c.transferSyntaxes[0], nullptr);
        ctx->proposedSCRole = RoleBoth;
        EXPECT_EQ(tk.srv1->SRV_AcceptServiceClass(ctx, RoleSCU, &params), c.result);
        EXPECT_EQ(stackConditions(), c.stack);
        if (!c.firstText.empty()) {
            EXPECT_EQ(ConditionClass::textAt(0), c.firstText);
        }
        DulPresentationContext* answer = lastAnswer();
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->presentationContextID, id);
        EXPECT_EQ(answer->result, c.answer);
        EXPECT_STREQ(answer->abstractSyntax, c.abstractSyntax);
        // Holds for rejected contexts too: the answer still names a transfer syntax, and the
        // result field alone tells whether it counts.
        EXPECT_STREQ(answer->acceptedTransferSyntax, kImplicit);
        EXPECT_EQ(answer->proposedSCRole, RoleBoth);
        EXPECT_EQ(answer->acceptedSCRole, c.answer == 0 ? RoleSCU : RoleDefault);
        EXPECT_EQ(LIST_Size(answer->proposedTransferSyntaxes), 1);
        // DICOM allows only odd context IDs, so the four cases use 1, 3, 5 and 7.
        id += 2;
    }
    EXPECT_EQ(LIST_Size(params.acceptedPresentationContexts), 4);
}

// With a preference list the receiver's order decides, not the order of the proposal;
// services other than storage and verification stay with Implicit VR Little Endian.
TEST_F(NegotiationTest, PreferenceListChoosesTheSyntax) {
    const char* kJpeg = "1.2.840.10008.1.2.4.50";
    const char* kRle = "1.2.840.10008.1.2.5";
    const char* kStudyFind = "1.2.840.10008.5.1.4.1.2.2.1";
    // In the first case Explicit wins although it was proposed second. JPEG, last in this list, is
    // chosen only when it is the sole proposal, and RLE is not listed, so it gets result 4.
    tk.srv1->SRV_SetTransferSyntaxes({kExplicit, kImplicit, kJpeg});
    struct Case {
        const char* abstractSyntax;
        std::vector<const char*> proposed;
        uint8_t result;
        const char* accepted;
    };
    const Case cases[] = {
        {kCT, {kImplicit, kExplicit}, 0, kExplicit},
        {kCT, {kJpeg, kImplicit}, 0, kImplicit},
        {kCT, {kJpeg}, 0, kJpeg},
        {kCT, {kRle}, 4, kImplicit},
        {kVerification, {kExplicit}, 0, kExplicit},
        {kStudyFind, {kExplicit, kImplicit}, 0, kImplicit},
        {kStudyFind, {kExplicit}, 4, kImplicit},
    };
    uint8_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.abstractSyntax) + " " + c.proposed[0]);
        ConditionClass::clearForTest();
        DulPresentationContext* ctx =
            c.proposed.size() == 2
                ? propose(id, c.abstractSyntax, c.proposed[0], c.proposed[1], nullptr)
                : propose(id, c.abstractSyntax, c.proposed[0], nullptr);
        EXPECT_EQ(tk.srv1->SRV_AcceptServiceClass(ctx, RoleDefault, &params),
                  c.result == 0 ? SrvNormal : SrvContextNotAccepted);
        DulPresentationContext* answer = lastAnswer();
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->result, c.result);
        EXPECT_STREQ(answer->acceptedTransferSyntax, c.accepted);
        id += 2;
    }
}

// The caller's result code goes into the answer unchanged. Unlike a refusal by
// SRV_AcceptServiceClass, this is a normal outcome and leaves no condition.
TEST_F(NegotiationTest, RejectKeepsTheGivenResult) {
    DulPresentationContext* ctx = propose(7, kMR, kImplicit, nullptr);
    EXPECT_EQ(tk.srv1->SRV_RejectServiceClass(ctx, 1, &params), SrvNormal);
    EXPECT_EQ(lastAnswer()->result, 1);
    EXPECT_EQ(lastAnswer()->presentationContextID, 7);
    EXPECT_EQ(ConditionClass::depth(), 0);
}

// Asking for a class again succeeds but adds nothing, so CT, MR and verification get IDs 1, 3 and
// 5. An unsupported class must leave the list as it was.
TEST_F(NegotiationTest, RequestProposesEachClassOnce) {
    EXPECT_EQ(tk.srv1->SRV_RequestServiceClass(kCT, RoleDefault, &params), SrvNormal);
    EXPECT_EQ(tk.srv1->SRV_RequestServiceClass(kCT, RoleDefault, &params), SrvNormal);
    EXPECT_EQ(tk.srv1->SRV_RequestServiceClass(kMR, RoleDefault, &params), SrvNormal);
    EXPECT_EQ(tk.srv1->SRV_RequestServiceClass(kVerification, RoleSCU, &params), SrvNormal);
    std::vector<int> ids;
    LIST_ForEach<DulPresentationContext>(params.requestedPresentationContexts,
                                         [&](DulPresentationContext* c) {
                                             ids.push_back(c->presentationContextID);
                                             EXPECT_STREQ(c->acceptedTransferSyntax, "");
                                             EXPECT_EQ(LIST_Size(c->proposedTransferSyntaxes), 1);
                                         });
    EXPECT_EQ(ids, (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(tk.srv1->SRV_RequestServiceClass("1.2.840.10008.5.1.4.1.1.8", RoleDefault, &params),
              SrvUnsupportedService);
    EXPECT_EQ(LIST_Size(params.requestedPresentationContexts), 3);
}

TEST(MessageID, CountsAndWrapsThroughZero) {
    Toolkit tk;
    uint16_t first = tk.srv1->SRV_MessageIDOut();
    uint16_t previous = first;
    // With the call above, the loop makes 65536 calls, one for each 16-bit value. The starting
    // value is not assumed; only the step of one is checked.
    for (int i = 1; i < 65536; ++i) {
        uint16_t id = tk.srv1->SRV_MessageIDOut();
        // The cast is needed because the sum is computed as int: after 65535 it gives 65536, which
        // becomes 0.
        ASSERT_EQ(id, static_cast<uint16_t>(previous + 1));
        previous = id;
    }
    // 65536 calls later the counter is back where it started, having handed out 0 once.
    EXPECT_EQ(static_cast<uint16_t>(previous + 1), first);
}

TEST(SupportedClasses, ThirtyNineInOrder) {
    int count = 0;
    const char* const* classes = SRV1::supportedClasses(&count);
    EXPECT_EQ(count, 39);
    EXPECT_STREQ(classes[0], kVerification);
    EXPECT_STREQ(classes[38], "1.2.840.10008.1.20.1");
    // The tests above use this class as their unsupported example, so adding it to the table would
    // break them as well.
    EXPECT_FALSE(SRV1::isSupportedClass("1.2.840.10008.5.1.4.1.1.8"));
}

}  // namespace
