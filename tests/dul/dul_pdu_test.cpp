// The PDU builder and parser: golden bytes, the builder/parser mirror over a table of
// association parameters, and the parser's handling of what peers send.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "dul_support.h"

namespace {

// An A-ASSOCIATE-RQ from KELDRIN's point of view as PEER would write it: verification
// (ID 1, Implicit VR LE), secondary capture (ID 3, Implicit and Explicit VR LE) with a
// role item SCU 0 / SCP 1, maximum length 16384, implementation class and version.
const char* kGoldenRQ =
    // A-ASSOCIATE-RQ, reserved, PDU length 312; protocol version 1, reserved
    "01 00 00000138 0001 0000"
    "4b454c4452494e202020202020202020"  // called AE title "KELDRIN" padded to 16
    "50454552202020202020202020202020"  // calling AE title "PEER" padded to 16
    "0000000000000000000000000000000000000000000000000000000000000000"  // reserved, 32
    // application context item, length 21: "1.2.840.10008.3.1.1.1"
    "10 00 0015 312e322e3834302e31303030382e332e312e312e31"
    // presentation context item, length 46: ID 1, reserved x3
    "20 00 002e 01 000000"
    "30 00 0011 312e322e3834302e31303030382e312e31"  // abstract syntax 1.2.840.10008.1.1
    "40 00 0011 312e322e3834302e31303030382e312e32"  // transfer syntax 1.2.840.10008.1.2
    // presentation context item, length 77: ID 3, reserved x3
    "20 00 004d 03 000000"
    // abstract syntax, length 25: 1.2.840.10008.5.1.4.1.1.7
    "30 00 0019 312e322e3834302e31303030382e352e312e342e312e312e37"
    "40 00 0011 312e322e3834302e31303030382e312e32"  // transfer syntax 1.2.840.10008.1.2
    // transfer syntax, length 19: 1.2.840.10008.1.2.1
    "40 00 0013 312e322e3834302e31303030382e312e322e31"
    // user information item, length 84
    "50 00 0054"
    "51 00 0004 00004000"  // maximum length 16384
    // implementation class UID, length 28: 1.2.826.0.1.3680043.9.7433.1
    "52 00 001c 312e322e3832362e302e312e333638303034332e392e373433332e31"
    "55 00 0007 4b454c4452494e"  // implementation version name "KELDRIN"
    // role selection, length 29: UID length 25, 1.2.840.10008.5.1.4.1.1.7, SCU 0, SCP 1
    "54 00 001d 0019 312e322e3834302e31303030382e352e312e342e312e312e37 00 01";

// Fixture for the builder and parser tests: `params` is the record a PDU is built from and `back`
// the record a PDU is read into. Each test gets its own kit and both records, so no lists carry
// over from one test to the next.
class PduTest : public ::testing::Test {
  protected:
    // The parameter records hold bare list pointers, so their lists must be freed by hand, and
    // while `kit.dul` still exists. Some tests never fill `back`, so the free is also called on a
    // record whose lists are null.
    void TearDown() override {
        kit.dul->DUL_FreeParameterLists(&params);
        kit.dul->DUL_FreeParameterLists(&back);
    }
    // Builds and serialises; empty on failure.
    Bytes build(uint8_t type) {
        // Construction computes the PDU and its length, streaming then writes it. Type 1 makes a
        // request and 2 an answer, both from `params`. Callers check for an empty result, since a
        // failure here is not reported as a test failure by itself.
        DulAssociatePdu pdu;
        if (kit.construct->constructAssociatePDU(&params, type, &pdu) != DulNormal) return {};
        // The PDU length leaves out the six bytes of type, reserved byte and the length field
        // itself. The golden request has length 312 and so needs a buffer of 318 bytes.
        Bytes out(pdu.length + 6);
        size_t written = 0;
        CONDITION c = kit.construct->streamAssociatePDU(&pdu, out.data(), out.size(), &written);
        // Freed before the result is looked at, so a failed write releases the lists too.
        dulFreeAssociatePduLists(pdu);
        if (c != DulNormal) return {};
        // Ties the two stages together: the length computed during construction must equal the
        // number of bytes the writer puts out. A sub-item counted but not written, or the reverse,
        // shows up here.
        EXPECT_EQ(written, out.size());
        return out;
    }
    // Reads a whole PDU into `into` in two steps, bytes to PDU structure and then structure to
    // parameters, and returns the first condition that is not normal. `ac` picks the answer
    // translation. `bytes` must hold at least the six header bytes, because the length passed on
    // is size minus 6 in unsigned arithmetic and would wrap.
    CONDITION parseInto(const Bytes& bytes, DulAssociationParams& into, bool ac = false) {
        DulAssociatePdu pdu;
        CONDITION c = kit.parse->parseAssociate(bytes.data(), uint32_t(bytes.size() - 6), &pdu);
        if (c == DulNormal)
            c = ac ? kit.fsm->translateAssociateAC(pdu, &into)
                   : kit.fsm->translateAssociateRQ(pdu, &into);
        // Runs after a failed parse as well as after a good one. Tests look at `into` after this
        // point, so nothing in it may still refer to the lists of the temporary PDU.
        dulFreeAssociatePduLists(pdu);
        return c;
    }
    // Turns a context list into a vector so tests can index it. A null list gives an empty vector.
    // The pointers are borrowed: they stay valid until the list they came from is freed.
    static std::vector<DulPresentationContext*> contexts(LST_HEAD list) {
        std::vector<DulPresentationContext*> out;
        for (LstNode* n = list == nullptr ? nullptr : LIST_First(list); n != nullptr; n = n->next)
            out.push_back(static_cast<DulPresentationContext*>(n));
        return out;
    }
    // Copies the proposed transfer syntaxes out as strings in list order, which lets whole lists
    // be compared with one expectation. Unlike `contexts`, it expects the list itself to exist,
    // though it may be empty.
    static std::vector<std::string> syntaxes(DulPresentationContext* c) {
        std::vector<std::string> out;
        for (LstNode* n = LIST_First(c->proposedTransferSyntaxes); n != nullptr; n = n->next)
            out.push_back(static_cast<DulTransferSyntaxItem*>(n)->transferSyntax);
        return out;
    }

    DulKit kit;
    // The braces zero the record, so its list pointers start out null and can be given to the free
    // routine even if a test never fills them.
    DulAssociationParams params{};
    DulAssociationParams back{};
};

// Builder and parser are each held against the same fixed bytes. A mirror test alone would pass if
// both made the same mistake, for example two swapped role bytes; this one would not.
TEST_F(PduTest, GoldenRequestIsBuiltByteForByteAndReadBack) {
    // Context 3 asks for the SCP role and so yields the role item with bytes 00 01. Context 1
    // keeps the default role and must yield no role item at all.
    fillRequest(
        *kit.dul, params,
        {{1, kVerification, {kImplicitLE}}, {3, kSCImage, {kImplicitLE, kExplicitLE}, RoleSCP}});
    EXPECT_EQ(build(1), fromHex(kGoldenRQ));

    // Parses the golden bytes and not the builder's output, so a builder fault cannot hide or
    // cause a parser failure.
    ASSERT_EQ(parseInto(fromHex(kGoldenRQ), back), DulNormal);
    EXPECT_STREQ(back.calledAPTitle, "KELDRIN");
    EXPECT_STREQ(back.callingAPTitle, "PEER");
    EXPECT_STREQ(back.applicationContextName, kAppContext);
    // The maximum length in a PDU is the sender's own, so the reader stores it as the peer's:
    // 0x4000 is 16384. The builder takes the same value from `maxPDU`.
    EXPECT_EQ(back.peerMaxPDU, 16384u);
    EXPECT_STREQ(back.requesterImplementationClassUID, "1.2.826.0.1.3680043.9.7433.1");
    EXPECT_STREQ(back.requesterImplementationVersionName, "KELDRIN");
    auto ctx = contexts(back.requestedPresentationContexts);
    ASSERT_EQ(ctx.size(), 2u);
    EXPECT_EQ(ctx[0]->presentationContextID, 1);
    // No role item names this context's abstract syntax, which must read as the default role and
    // not as an explicit one.
    EXPECT_EQ(ctx[0]->proposedSCRole, RoleDefault);
    EXPECT_EQ(ctx[1]->presentationContextID, 3);
    EXPECT_STREQ(ctx[1]->abstractSyntax, kSCImage);
    EXPECT_EQ(ctx[1]->proposedSCRole, RoleSCP);
    EXPECT_EQ(syntaxes(ctx[1]), (std::vector<std::string>{kImplicitLE, kExplicitLE}));
}

// Every request the builder writes is read back to the same values, and every answer.
TEST_F(PduTest, BuilderAndParserAreMirrorImages) {
    // `tweak` runs after the request is filled in and before it is built, for values `fillRequest`
    // has no argument for. A null `tweak` leaves the record as filled.
    struct Case {
        const char* name;
        std::string called, calling;
        std::vector<ContextSpec> contexts;
        std::function<void(DulAssociationParams&)> tweak;
    };
    // Context IDs must be odd and fit in one byte: i = 0 gives 1 and i = 119 gives 239. Each
    // context item takes 81 bytes with its header, so the 120 of them come to 9720 bytes.
    std::vector<ContextSpec> many;
    for (int i = 0; i < 120; ++i)
        many.push_back({uint8_t(2 * i + 1), kCTImage, {kImplicitLE, kExplicitLE}});
    // 64 characters is the longest UID that DICOM allows, so this fills the UID fields to their
    // limit. The lambda below captures it by reference, which works because it outlives the table.
    std::string uid64(64, '1');
    // The cases sit at the edges of the format: titles that fill all 16 characters and need no
    // padding, spaces in front that must survive the removal of padding, an optional sub-item left
    // out, all three explicit roles in one request, and a maximum length of 131072, which is
    // 0x20000 and needs more than two bytes.
    const std::vector<Case> cases = {
        {"plain", "KELDRIN", "PEER", {{1, kVerification, {kImplicitLE}}}, nullptr},
        {"titles of 16",
         "ABCDEFGHIJKLMNOP",
         "0123456789ABCDEF",
         {{1, kVerification, {kImplicitLE}}},
         nullptr},
        {"leading spaces kept", "  LEAD", " X", {{1, kVerification, {kImplicitLE}}}, nullptr},
        {"no version name",
         "A",
         "B",
         {{1, kVerification, {kImplicitLE}}},
         [](DulAssociationParams& p) { p.requesterImplementationVersionName[0] = '\0'; }},
        {"roles",
         "A",
         "B",
         {{1, kCTImage, {kImplicitLE}, RoleSCU},
          {3, kSCImage, {kImplicitLE}, RoleSCP},
          {5, kVerification, {kImplicitLE}, RoleBoth}},
         nullptr},
        {"UIDs of 64",
         "A",
         "B",
         {{7, uid64, {uid64}}},
         [&](DulAssociationParams& p) {
             dulCopyField(p.requesterImplementationClassUID, uid64.c_str());
         }},
        {"120 contexts (longer than 8192 bytes)", "A", "B", many, nullptr},
        {"largest own maximum",
         "A",
         "B",
         {{1, kVerification, {kImplicitLE}}},
         [](DulAssociationParams& p) { p.maxPDU = 131072; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both records are reused in each round, so the lists of the previous case go first;
        // filling the record again would otherwise lose the pointers to them.
        kit.dul->DUL_FreeParameterLists(&params);
        kit.dul->DUL_FreeParameterLists(&back);
        fillRequest(*kit.dul, params, c.contexts, c.called, c.calling);
        if (c.tweak) c.tweak(params);
        Bytes rq = build(1);
        ASSERT_FALSE(rq.empty());
        // Clears the plain fields too, so a value left from the previous case cannot make a
        // comparison pass when the parser failed to set it.
        back = DulAssociationParams{};
        ASSERT_EQ(parseInto(rq, back), DulNormal);
        EXPECT_STREQ(back.calledAPTitle, params.calledAPTitle);
        EXPECT_STREQ(back.callingAPTitle, params.callingAPTitle);
        EXPECT_STREQ(back.applicationContextName, params.applicationContextName);
        EXPECT_EQ(back.peerMaxPDU, params.maxPDU);
        EXPECT_STREQ(back.requesterImplementationClassUID, params.requesterImplementationClassUID);
        EXPECT_STREQ(back.requesterImplementationVersionName,
                     params.requesterImplementationVersionName);
        // Both vectors point into the records' own lists. `sent` is used again below to derive the
        // answer, so `params` must keep its requested contexts until the end of the round.
        auto sent = contexts(params.requestedPresentationContexts),
             got = contexts(back.requestedPresentationContexts);
        ASSERT_EQ(sent.size(), got.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(got[i]->presentationContextID, sent[i]->presentationContextID);
            EXPECT_STREQ(got[i]->abstractSyntax, sent[i]->abstractSyntax);
            EXPECT_EQ(got[i]->proposedSCRole, sent[i]->proposedSCRole);
            EXPECT_EQ(syntaxes(got[i]), syntaxes(sent[i]));
        }

        // The answer: every context accepted with its first syntax and the role asked for.
        std::vector<ContextSpec> accepted;
        // Contexts whose ID divides by 3 get result 3 and the others 0, so accepted and refused
        // ones mix: with roles, IDs 1 and 5 are accepted and 3 is refused. Among the 120 contexts,
        // 40 are refused. Taking the first syntax requires that each context proposed at least
        // one.
        for (DulPresentationContext* s : sent)
            accepted.push_back({s->presentationContextID,
                                s->abstractSyntax,
                                {},
                                s->proposedSCRole,
                                s->proposedSCRole,
                                uint8_t(s->presentationContextID % 3 == 0 ? 3 : 0),
                                syntaxes(s)[0]});
        // The same record now plays the acceptor: the accepted contexts are added beside the
        // requested ones and `build(2)` writes the answer from it.
        addAccepted(*kit.dul, params, accepted);
        Bytes ac = build(2);
        ASSERT_FALSE(ac.empty());
        // An answer's context items carry an ID but no abstract syntax, so the reader needs the
        // requested contexts to recover it. The copy is shallow: both records now point at the
        // same lists.
        DulAssociationParams answer =
            params;  // the requester's record, requested contexts included
        // Detaches the list shared with `params`, so the parsed contexts go into a list of their
        // own. Otherwise the comparison below would look at one list twice, and that list would be
        // freed through both records.
        answer.acceptedPresentationContexts = nullptr;
        ASSERT_EQ(parseInto(ac, answer, true), DulNormal);
        EXPECT_STREQ(answer.respondingAPTitle, params.calledAPTitle);
        EXPECT_STREQ(answer.acceptorImplementationClassUID, params.acceptorImplementationClassUID);
        auto mine = contexts(params.acceptedPresentationContexts),
             theirs = contexts(answer.acceptedPresentationContexts);
        ASSERT_EQ(mine.size(), theirs.size());
        for (size_t i = 0; i < mine.size(); ++i) {
            EXPECT_EQ(theirs[i]->presentationContextID, mine[i]->presentationContextID);
            EXPECT_EQ(theirs[i]->result, mine[i]->result);
            EXPECT_STREQ(theirs[i]->abstractSyntax, mine[i]->abstractSyntax);
            // A refused context's transfer syntax is not read.
            EXPECT_STREQ(theirs[i]->acceptedTransferSyntax,
                         mine[i]->result == 0 ? mine[i]->acceptedTransferSyntax : "");
            EXPECT_EQ(theirs[i]->acceptedSCRole, mine[i]->acceptedSCRole);
        }
        // The requested contexts still belong to `params`. Taking them off first means the call
        // below frees just the accepted contexts parsed from the answer; the shared list goes with
        // `params` in the next round or in `TearDown`.
        answer.requestedPresentationContexts = nullptr;
        kit.dul->DUL_FreeParameterLists(&answer);
    }
}

TEST_F(PduTest, BuilderRefusesWhatCannotBeSent) {
    // `type` is the PDU type to build, and `cond` and `text` are the condition that must be
    // returned and found on the condition stack.
    struct Case {
        const char* name;
        std::function<void(DulAssociationParams&)> tweak;
        uint8_t type;
        CONDITION cond;
        const char* text;
    };
    // Seventeen characters is one more than the title field of the PDU holds. The case with both
    // titles empty fixes the order of the tests: its text must name the called title. The last
    // case gives an existing but empty list of accepted contexts.
    const std::vector<Case> cases = {
        {"called title of 17",
         [](DulAssociationParams& p) { std::memset(p.calledAPTitle, 'A', 17); }, 1,
         DulIllegalServiceParameter, "Illegal service parameter: Called AP Title"},
        {"empty called title tested before calling",
         [](DulAssociationParams& p) { p.calledAPTitle[0] = p.callingAPTitle[0] = '\0'; }, 1,
         DulIllegalServiceParameter, "Illegal service parameter: Called AP Title"},
        {"empty calling title", [](DulAssociationParams& p) { p.callingAPTitle[0] = '\0'; }, 1,
         DulIllegalServiceParameter, "Illegal service parameter: Calling AP Title"},
        {"empty application context",
         [](DulAssociationParams& p) { p.applicationContextName[0] = '\0'; }, 1,
         DulIllegalServiceParameter, "Illegal service parameter: "},
        {"empty implementation class",
         [](DulAssociationParams& p) { p.requesterImplementationClassUID[0] = '\0'; }, 1,
         DulIllegalServiceParameter, "Illegal service parameter: "},
        {"context without transfer syntax",
         [](DulAssociationParams& p) {
             // Takes out the one transfer syntax the context was given, leaving a list that exists
             // but is empty. A taken node no longer belongs to the list, so it is deleted here.
             auto* c = LIST_FirstAs<DulPresentationContext>(p.requestedPresentationContexts);
             delete LIST_TakeFirstAs<DulTransferSyntaxItem>(c->proposedTransferSyntaxes);
         },
         1, DulListError, "DUL List error occurred in function constructPresentationContext"},
        {"answer without accepted context",
         [](DulAssociationParams& p) { p.acceptedPresentationContexts = LIST_New(); }, 2,
         DulListError, "DUL List error occurred in function streamPresentationContext"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kit.dul->DUL_FreeParameterLists(&params);
        // Without this, a condition pushed by an earlier case with the same text could satisfy the
        // check on the stack.
        ConditionClass::clearForTest();
        fillRequest(*kit.dul, params, {{1, kVerification, {kImplicitLE}}});
        c.tweak(params);
        DulAssociatePdu pdu;
        CONDITION got = kit.construct->constructAssociatePDU(&params, c.type, &pdu);
        // The expected texts name functions of both stages, so a PDU that constructs normally is
        // streamed as well and `got` takes that second result. The lists are freed here just when
        // construction succeeded.
        if (got == DulNormal) {
            Bytes out(pdu.length + 6);
            size_t written = 0;
            got = kit.construct->streamAssociatePDU(&pdu, out.data(), out.size(), &written);
            dulFreeAssociatePduLists(pdu);
        }
        EXPECT_EQ(got, c.cond);
        EXPECT_TRUE(stackHolds(c.cond, c.text))
            << ConditionClass::textAt(ConditionClass::depth() - 1);
    }
}

TEST_F(PduTest, EmptyVersionNameLeavesOutItsSubItemAndRolesFollowInContextOrder) {
    fillRequest(*kit.dul, params,
                {{1, kCTImage, {kImplicitLE}, RoleSCP}, {3, kSCImage, {kImplicitLE}, RoleSCU}});
    params.requesterImplementationVersionName[0] = '\0';
    Bytes rq = build(1);
    // The expected user information written out by hand: maximum length, implementation class,
    // then the roles, with no 0x55 item between them. The role for context 1 (SCP) ends in 0, 1
    // and the one for context 3 (SCU) in 1, 0; 25 is the length of each UID.
    Bytes user = cat({item(0x51, be32(16384)), item(0x52, text("1.2.826.0.1.3680043.9.7433.1")),
                      item(0x54, cat({be16(25), text(kCTImage), {0, 1}})),
                      item(0x54, cat({be16(25), text(kSCImage), {1, 0}}))});
    Bytes tail = item(0x50, user);
    // The comparison steps back from the end by the length of the tail. A failed build returns no
    // bytes, and the subtraction would then leave the vector.
    ASSERT_GE(rq.size(), tail.size());
    // User information is the last item, so comparing the end of the PDU is enough and leaves the
    // titles and contexts out of this test.
    EXPECT_EQ(Bytes(rq.end() - tail.size(), rq.end()), tail);
}

TEST_F(PduTest, TenBytePdusAndDataHead) {
    // One structure and one buffer serve all the cases; each `make` refills the structure before
    // it is written.
    DulSimplePdu simple;
    uint8_t buffer[16];
    size_t written = 0;
    struct Case {
        std::function<void()> make;
        Bytes expected;
    };
    // All four kinds have length 4 after the six-byte header. The three reject arguments land in
    // bytes 7, 8 and 9, the two abort arguments in bytes 8 and 9, and the release PDUs leave all
    // four bytes zero.
    const std::vector<Case> cases = {
        {[&] { kit.construct->constructAssociateRejectPDU(1, 2, 3, &simple); },
         {3, 0, 0, 0, 0, 4, 0, 1, 2, 3}},
        {[&] { kit.construct->constructReleaseRQPDU(&simple); }, {5, 0, 0, 0, 0, 4, 0, 0, 0, 0}},
        {[&] { kit.construct->constructReleaseRPPDU(&simple); }, {6, 0, 0, 0, 0, 4, 0, 0, 0, 0}},
        {[&] { kit.construct->constructAbortPDU(2, 6, &simple); }, {7, 0, 0, 0, 0, 4, 0, 0, 2, 6}},
    };
    for (const Case& c : cases) {
        c.make();
        ASSERT_EQ(
            kit.construct->streamRejectReleaseAbortPDU(&simple, buffer, sizeof buffer, &written),
            DulNormal);
        EXPECT_EQ(Bytes(buffer, buffer + written), c.expected);
    }
    // Nine bytes is one short of the ten needed. `simple` still holds the abort PDU of the last
    // case, so the size of the buffer is the sole reason for the refusal.
    EXPECT_EQ(kit.construct->streamRejectReleaseAbortPDU(&simple, buffer, 9, &written),
              DulCodingError);
    EXPECT_TRUE(
        stackHolds(DulCodingError,
                   "Coding Error in DUL routine: buffer too short in streamRejectReleaseAbortPDU"));

    DulDataPduHead head;
    // For 100 bytes of data, the inner length adds the context ID and control byte to give 102,
    // and the PDU length adds the four bytes of that inner length to give 106. The control byte 3
    // is command (1) plus last fragment (2). `buffer` holds just 16 bytes, so making the head must
    // not read the data.
    kit.construct->constructDataPDUHead(buffer, 100, DUL_COMMANDPDV, 5, true, &head);
    ASSERT_EQ(kit.construct->streamDataPDUHead(&head, buffer, sizeof buffer, &written), DulNormal);
    EXPECT_EQ(Bytes(buffer, buffer + written), (Bytes{4, 0, 0, 0, 0, 106, 0, 0, 0, 102, 5, 3}));
    // An empty fragment still has a full head: lengths 2 and 6, and a control byte of 0 for data
    // set, not last.
    kit.construct->constructDataPDUHead(buffer, 0, DUL_DATASETPDV, 1, false, &head);
    ASSERT_EQ(kit.construct->streamDataPDUHead(&head, buffer, sizeof buffer, &written), DulNormal);
    EXPECT_EQ(Bytes(buffer, buffer + written), (Bytes{4, 0, 0, 0, 0, 6, 0, 0, 0, 2, 1, 0}));
    // The head is twelve bytes long, so eleven is the largest size that must be refused.
    EXPECT_EQ(kit.construct->streamDataPDUHead(&head, buffer, 11, &written), DulCodingError);
    EXPECT_TRUE(stackHolds(DulCodingError,
                           "Coding Error in DUL routine: buffer too short in streamDataPDUHead"));
}

// What peers send: each case is a PDU (RQ unless it says AC) and what must come of it.
TEST_F(PduTest, ParserReadsWhatPeersSend) {
    // `app`, `verification` and `user` are complete items with their own headers, so cases can
    // reorder them, leave one out or put foreign items between them.
    const Bytes app = item(0x10, text(kAppContext));
    const Bytes verification = item(
        0x20, cat({{1, 0, 0, 0}, item(0x30, text(kVerification)), item(0x40, text(kImplicitLE))}));
    const Bytes user = item(0x50, cat({item(0x51, be32(32768)), item(0x52, text("1.2.3"))}));
    // Wraps items in a request with correct outer lengths, so that a case is wrong just where it
    // means to be. Protocol version and titles have valid defaults.
    auto rq = [&](const Bytes& items, uint16_t protocol = 1, const std::string& called = "KELDRIN",
                  const std::string& calling = "PEER") {
        return pdu(1, associateBody(called, calling, items, protocol));
    };
    auto role = [](const char* uid, uint8_t scu, uint8_t scp) {
        return item(0x54, cat({be16(uint16_t(std::strlen(uid))), text(uid), {scu, scp}}));
    };
    // Appends the given sub-items to a valid maximum length and implementation class. The extended
    // negotiation cases use it too, since it does not look at what it is given.
    auto withRoles = [&](std::initializer_list<Bytes> roles) {
        Bytes sub = cat({item(0x51, be32(32768)), item(0x52, text("1.2.3"))});
        for (const Bytes& r : roles) sub = cat({sub, r});
        return item(0x50, sub);
    };
    auto contextFor = [](uint8_t id, const char* uid) {
        return item(0x20,
                    cat({{id, 0, 0, 0}, item(0x30, text(uid)), item(0x40, text(kImplicitLE))}));
    };
    // `ac` has the bytes read as an answer. `check` looks at the parsed record and is null where
    // the condition says everything.
    struct Case {
        const char* name;
        Bytes bytes;
        bool ac;
        CONDITION cond;
        std::string text;  // of the top condition when not normal
        std::function<void(const DulAssociationParams&)> check;
    };
    // Protocol version is tested as a bit field: 3 has the lowest bit set and is accepted, 2 has
    // not and is refused. In the refused cases a length disagrees with the bytes around it, at the
    // level of PDU, item or sub-item. The case shorter than the fixed part has 2 + 58 = 60 bytes
    // after the header, while version, reserved bytes and titles take 68.
    const std::vector<Case> cases = {
        {"titles: leading spaces kept, trailing removed, all spaces empty", rq(cat({app, verification, user}), 1, "  AB       ", "                "),
         false, DulNormal, "",
         [](const DulAssociationParams& p) {
             EXPECT_STREQ(p.calledAPTitle, "  AB");
             EXPECT_STREQ(p.callingAPTitle, "");
         }},
        {"protocol version 3 accepted", rq(cat({app, verification, user}), 3), false, DulNormal, "", nullptr},
        {"protocol version 2 refused", rq(cat({app, verification, user}), 2), false, DulUnsupportedProtocol,
         "DUL Unsupported peer protocol 0002; expected 0001 in parseAssociate", nullptr},
        {"unknown items and sub-items skipped",
         rq(cat({item(0x60, text("xyz")), app, verification,
                 item(0x50, cat({item(0x53, be32(0x00010001)), item(0x51, be32(32768)), item(0x56, text("ext")),
                                 item(0x52, text("1.2.3"))}))})),
         false, DulNormal, "",
         [](const DulAssociationParams& p) {
             // The items around these values must be stepped over by their lengths. The 0x56 item
             // holds just "ext", whose first two bytes read as a UID length of 0x6578, far past
             // its end, yet the request stays acceptable.
             EXPECT_EQ(p.peerMaxPDU, 32768u);
             EXPECT_STREQ(p.requesterImplementationClassUID, "1.2.3");
             EXPECT_EQ(LIST_Size(p.requestedPresentationContexts), 1);
         }},
        {"no maximum length sub-item", rq(cat({app, verification, item(0x50, item(0x52, text("1.2.3")))})), false,
         DulNormal, "", [](const DulAssociationParams& p) { EXPECT_EQ(p.peerMaxPDU, 0u); }},
        {"role bytes",
         rq(cat({app, contextFor(1, "1.1"), contextFor(3, "1.3"), contextFor(5, "1.5"), contextFor(7, "1.7"),
                 contextFor(9, "1.9"),
                 withRoles({role("1.1", 1, 1), role("1.3", 0, 0), role("1.5", 1, 0), role("1.7", 0, 1)})})),
         false, DulNormal, "",
         [](const DulAssociationParams& p) {
             // The five contexts cover each pair of role bytes and a missing item. The pair 0, 0
             // reads as both roles, just as 1, 1 does, and stays distinct from context 9, which
             // has no role item and keeps the default.
             std::vector<DulRole> roles;
             LIST_ForEach<DulPresentationContext>(p.requestedPresentationContexts,
                                                  [&](DulPresentationContext* c) { roles.push_back(c->proposedSCRole); });
             EXPECT_EQ(roles, (std::vector<DulRole>{RoleBoth, RoleBoth, RoleSCU, RoleSCP, RoleDefault}));
         }},
        {"extended negotiation: per class, for the contexts of that class, cut to 16 bytes",
         rq(cat({app, contextFor(1, "1.1"), contextFor(3, "1.3"), contextFor(5, "1.1"),
                 withRoles({item(0x56, cat({be16(3), text("1.1"), {1, 0, 1}})),
                            item(0x56, cat({be16(3), text("1.3"), Bytes(20, 1)})),
                            item(0x56, cat({be16(3), text("1.9"), {1}}))})})),
         false, DulNormal, "",
         [](const DulAssociationParams& p) {
             // Contexts 1 and 5 share class 1.1 and both receive its three bytes. The 20 bytes for
             // 1.3 are cut to 16, and the item for 1.9 matches no context and has no effect.
             std::vector<Bytes> offers;
             LIST_ForEach<DulPresentationContext>(p.requestedPresentationContexts, [&](DulPresentationContext* c) {
                 offers.emplace_back(c->proposedExtended, c->proposedExtended + c->proposedExtendedLength);
             });
             EXPECT_EQ(offers, (std::vector<Bytes>{{1, 0, 1}, Bytes(16, 1), {1, 0, 1}}));
         }},
        {"extended negotiation item with a UID past its end: left out",
         rq(cat({app, contextFor(1, "1.1"), withRoles({item(0x56, cat({be16(9), text("1.1")}))})})), false,
         DulNormal, "",
         [](const DulAssociationParams& p) {
             // The item claims a UID of 9 characters but holds 3. This drops the item and keeps
             // the association, whereas a role item with the same kind of error makes the whole
             // PDU illegal.
             auto* c = LIST_FirstAs<DulPresentationContext>(p.requestedPresentationContexts);
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(c->proposedExtendedLength, 0);
         }},
        {"texts longer than their fields are cut",
         rq(cat({item(0x10, text(std::string(70, '7'))), verification,
                 item(0x50, cat({item(0x52, text(std::string(80, '8'))), item(0x55, text("ABCDEFGHIJKLMNOPQRST"))}))})),
         false, DulNormal, "",
         [](const DulAssociationParams& p) {
             // 70 and 80 characters are cut to the 64 of a UID field, and 20 to the 16 of the
             // version name. Overlong text is no reason to refuse the request.
             EXPECT_EQ(std::string(p.applicationContextName), std::string(64, '7'));
             EXPECT_EQ(std::string(p.requesterImplementationClassUID), std::string(64, '8'));
             EXPECT_STREQ(p.requesterImplementationVersionName, "ABCDEFGHIJKLMNOP");
         }},
        {"request context without transfer syntax: kept, with none proposed",
         rq(cat({app, item(0x20, cat({{1, 0, 0, 0}, item(0x30, text(kVerification))})), verification, user})),
         false, DulNormal, "",
         [](const DulAssociationParams& p) {
             // Both contexts carry ID 1, so a repeated ID does not merge or drop them either. The
             // first keeps an empty syntax list that can still be asked for its size.
             EXPECT_EQ(LIST_Size(p.requestedPresentationContexts), 2);
             auto* c = LIST_FirstAs<DulPresentationContext>(p.requestedPresentationContexts);
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(LIST_Size(c->proposedTransferSyntaxes), 0);
         }},
        {"item running past the PDU", rq(cat({app, verification, {0x50, 0, 0, 40}, item(0x51, be32(1))})), false,
         DulIllegalPdu, "DUL Illegal or ill-formed pdu of type: 01", nullptr},
        {"sub-item running past its context item",
         rq(cat({app, item(0x20, cat({{1, 0, 0, 0}, {0x30, 0, 0, 60}, text(kVerification)})), user})), false,
         DulIllegalPdu, "DUL Illegal or ill-formed pdu of type: 01", nullptr},
        {"role UID running past its item",
         rq(cat({app, verification, item(0x50, item(0x54, cat({be16(40), text(kVerification), {1, 0}})))})), false,
         DulIllegalPdu, "DUL Illegal or ill-formed pdu of type: 01", nullptr},
        {"maximum length sub-item of 2 bytes", rq(cat({app, verification, item(0x50, item(0x51, be16(1)))})), false,
         DulIllegalPdu, "DUL Illegal or ill-formed pdu of type: 01", nullptr},
        {"context item of 3 bytes", rq(cat({app, item(0x20, {1, 0, 0}), user})), false, DulIllegalPdu,
         "DUL Illegal or ill-formed pdu of type: 01", nullptr},
        {"shorter than the fixed part", pdu(1, cat({be16(1), Bytes(58, 0x20)})), false, DulIllegalPdu,
         "DUL Illegal or ill-formed pdu of type: 01", nullptr},
        {"answer: refused context with sub-items has no transfer syntax",
         pdu(2, associateBody("KELDRIN", "PEER",
                              cat({app, item(0x21, cat({{1, 0, 3, 0}, item(0x40, text(kImplicitLE)), item(0x40, text(kExplicitLE))})),
                                   user}))),
         true, DulNormal, "",
         [](const DulAssociationParams& p) {
             // The context has result 3 and two transfer syntaxes, and parses normally with
             // neither taken. The next case has the same two with result 0 and is refused, so the
             // count matters just for accepted contexts.
             auto* c = LIST_FirstAs<DulPresentationContext>(p.acceptedPresentationContexts);
             ASSERT_NE(c, nullptr);
             EXPECT_EQ(c->result, 3);
             EXPECT_STREQ(c->acceptedTransferSyntax, "");
         }},
        {"answer: accepted context with two transfer syntaxes",
         pdu(2, associateBody("KELDRIN", "PEER",
                              cat({app, item(0x21, cat({{1, 0, 0, 0}, item(0x40, text(kImplicitLE)), item(0x40, text(kExplicitLE))})),
                                   user}))),
         true, DulPeerIllegalXferSyntaxCount, "DUL Peer supplied illegal number of transfer syntaxes (2)", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConditionClass::clearForTest();
        // The lists must be freed before the record is overwritten, since the assignment replaces
        // the pointers to them.
        kit.dul->DUL_FreeParameterLists(&back);
        back = DulAssociationParams{};
        CONDITION got = parseInto(c.bytes, back, c.ac);
        EXPECT_EQ(got, c.cond);
        if (c.cond != DulNormal) {
            // Compares the whole text of the newest entry on the condition stack, which was
            // cleared at the start of the round.
            EXPECT_EQ(ConditionClass::textAt(ConditionClass::depth() - 1), c.text);
        }
        // Runs even after an unexpected condition, when lists may be missing; the checks that
        // follow a context pointer therefore test it for null first.
        if (c.check) c.check(back);
    }
}

// SOP Class Extended Negotiation goes out once per class (two contexts of one class carry
// one item), in the request as proposed and in the answer as accepted, and is read back.
TEST_F(PduTest, ExtendedNegotiationIsSentOncePerClassAndReadBack) {
    const char* kFind = "1.2.840.10008.5.1.4.1.2.2.1";
    // Contexts 1 and 3 share a class and differ in transfer syntax, which is the arrangement where
    // one item per context would be sent twice. Context 5 is of another class and makes no offer.
    fillRequest(
        *kit.dul, params,
        {{1, kFind, {kImplicitLE}}, {3, kFind, {kExplicitLE}}, {5, kCTImage, {kImplicitLE}}});
    auto sent = contexts(params.requestedPresentationContexts);
    for (DulPresentationContext* c : {sent[0], sent[1]}) {
        const uint8_t offer[] = {1, 1, 1, 0};
        std::memcpy(c->proposedExtended, offer, sizeof offer);
        c->proposedExtendedLength = sizeof offer;
    }
    Bytes rq = build(1);
    ASSERT_FALSE(rq.empty());
    const Bytes item = {0x56, 0, 0, 33, 0, 27};  // type, length 2 + 27 + 4, UID length 27
    size_t items = 0;
    // Counts the places where the item's head occurs. `at` becomes the offset of the next match,
    // or the size of the PDU when there is none, which ends the loop; the increment moves past the
    // start of a match so it is not found again.
    for (size_t at = 0; (at = std::search(rq.begin() + at, rq.end(), item.begin(), item.end()) -
                              rq.begin()) < rq.size();
         ++at)
        ++items;
    EXPECT_EQ(items, 1u);
    ASSERT_EQ(parseInto(rq, back), DulNormal);
    auto got = contexts(back.requestedPresentationContexts);
    ASSERT_EQ(got.size(), 3u);
    // The PDU held one item, yet the second context has the offer too: the parser hands it to each
    // context of the class. Context 5 must stay without one.
    EXPECT_EQ(
        Bytes(got[1]->proposedExtended, got[1]->proposedExtended + got[1]->proposedExtendedLength),
        (Bytes{1, 1, 1, 0}));
    EXPECT_EQ(got[2]->proposedExtendedLength, 0);

    addAccepted(*kit.dul, params,
                {{1, kFind, {}, RoleDefault, RoleDefault, 0, kImplicitLE},
                 {3, kFind, {}, RoleDefault, RoleDefault, 0, kExplicitLE},
                 {5, kCTImage, {}, RoleDefault, RoleDefault, 0, kImplicitLE}});
    auto mine = contexts(params.acceptedPresentationContexts);
    const uint8_t answer[] = {1, 0, 0, 0};
    // The answer is set on the first context alone and differs from the offer, so a builder or
    // parser that returned the proposed bytes would be caught. Context 3 must get it by way of its
    // class.
    std::memcpy(mine[0]->acceptedExtended, answer, sizeof answer);
    mine[0]->acceptedExtendedLength = sizeof answer;
    Bytes ac = build(2);
    ASSERT_FALSE(ac.empty());
    // As in the mirror test, a shallow copy stands for the requester: it lends its requested
    // contexts to the translation and must give up the accepted list it shares with `params`.
    DulAssociationParams requester = params;
    requester.acceptedPresentationContexts = nullptr;
    ASSERT_EQ(parseInto(ac, requester, true), DulNormal);
    auto theirs = contexts(requester.acceptedPresentationContexts);
    ASSERT_EQ(theirs.size(), 3u);
    // Every context of the class reads the class's answer.
    for (size_t i : {0, 1})
        EXPECT_EQ(Bytes(theirs[i]->acceptedExtended,
                        theirs[i]->acceptedExtended + theirs[i]->acceptedExtendedLength),
                  (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(theirs[2]->acceptedExtendedLength, 0);
    // Leaves the requested contexts to `params`, so `TearDown` does not free them a second time.
    requester.requestedPresentationContexts = nullptr;
    kit.dul->DUL_FreeParameterLists(&requester);
}

TEST_F(PduTest, MakePresentationCtxSkipsEmptyTransferSyntaxes) {
    DulPresentationContext* ctx = nullptr;
    // Empty strings stand on both sides of the one real syntax: the first must not end the list
    // early, and neither may become an entry.
    ASSERT_EQ(kit.dul->DUL_MakePresentationCtx(&ctx, RoleSCU, RoleDefault, 5, 0, kCTImage, "",
                                               kImplicitLE, "", nullptr),
              DulNormal);
    // Hands the context to `params` before the expectations, so `TearDown` frees it whatever their
    // outcome.
    params.requestedPresentationContexts = LIST_New();
    LIST_Append(params.requestedPresentationContexts, ctx);
    EXPECT_EQ(ctx->presentationContextID, 5);
    EXPECT_EQ(ctx->proposedSCRole, RoleSCU);
    EXPECT_STREQ(ctx->abstractSyntax, kCTImage);
    EXPECT_EQ(syntaxes(ctx), std::vector<std::string>{kImplicitLE});
}

}  // namespace
