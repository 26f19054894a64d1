// Command and data-set transfer over a loopback association with a scripted raw peer:
// fragmented commands, wrong context IDs, out-of-sequence PDVs, the permitted-command
// check, the spill boundary, the cancel poll and sending within the peer's maximum length.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "dimse_helpers.h"

using namespace dimsetest;
namespace fs = std::filesystem;

namespace {

// Context 5 offers nothing but Explicit VR and is therefore rejected, which gives the tests a
// context that was proposed but cannot be used. Context 3 also lists Implicit VR, and the data
// sets sent on it are in that form.
const std::vector<ProposedContext> kContexts = {
    {1, kVerification, {kImplicit}},
    {3, kCT, {kExplicit, kImplicit}},
    {5, kMR, {kExplicit}},  // answered with result 4
};

// Copies the half-open range [from, to), so neighbouring slices share a boundary without repeating
// a byte: 0 to 20 and 20 to the end give the whole command. The bounds are not checked.
std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t from, size_t to) {
    return std::vector<uint8_t>(v.begin() + from, v.begin() + to);
}

// One command as a list of fragments, with the expected result and the conditions left behind.
struct CommandCase {
    const char* name;
    std::vector<RawPdv> pdvs;  // sent in one P-DATA-TF each
    CONDITION result;
    // Expected conditions in the order they were pushed, the oldest first; empty when the
    // reception succeeds.
    std::vector<CONDITION> stack;
    // Text that has to be somewhere on the stack, not necessarily on top; empty means that no text
    // is checked.
    std::string topText;
};

// Covers putting a command together from fragments and then deciding whether its context permits
// it. Each case has an association of its own, because a failed reception may leave PDVs unread.
TEST(ReceiveCommand, EdgeCases) {
    Toolkit tk;
    std::vector<uint8_t> big = echoCommand(7200);
    // Cut into 3000, 3000 and 2194 bytes: the first two stay within the limit of 8192, and only
    // the third takes the total over it. The check therefore has to count the sum, not the single
    // fragment.
    std::vector<uint8_t> tooBig = echoCommand(8194);  // 8193 would need an odd filler
    std::vector<uint8_t> echo = echoCommand();
    // A C-FIND command (0x0020) naming the CT class. It is well formed, so it can be turned down
    // only because the context does not permit it.
    std::vector<uint8_t> find = echoCommand(0, 0x0020, kCT);

    std::vector<uint8_t> store = storeCommand(tk, kCT, "1.2.3.4", 9);

    // Failures while reading leave two conditions, the particular one and then SrvReceiveFailed. A
    // command that arrives whole but is not permitted leaves SrvUnsupportedCommand alone.
    const std::vector<CommandCase> cases = {
        {"three fragments",
         {{1, 0, false, slice(big, 0, 2400)},
          {1, 0, false, slice(big, 2400, 4800)},
          {1, 0, true, slice(big, 4800, 7200)}},
         SrvNormal,
         {},
         ""},
        {"over 8192 bytes",
         {{1, 0, false, slice(tooBig, 0, 3000)},
          {1, 0, false, slice(tooBig, 3000, 6000)},
          {1, 0, true, slice(tooBig, 6000, tooBig.size())}},
         SrvReceiveFailed,
         {SrvObjectTooLarge, SrvReceiveFailed},
         "SRV Failed to receive fragment in SRV_ReceiveCommand"},
        {"second fragment on another context",
         {{1, 0, false, slice(echo, 0, 20)}, {3, 0, true, slice(echo, 20, echo.size())}},
         SrvReceiveFailed,
         {SrvUnexpectedPCID, SrvReceiveFailed},
         "SRV Unexpected presentation context ID: 3 in SRV_ReceiveCommand"},
        {"data set where a command is expected",
         {{1, 1, true, echo}},
         SrvReceiveFailed,
         {SrvOutOfOrder, SrvReceiveFailed},
         "SRV PDV Received out of sequence.  Expected (Command), Received (Data 1) in "
         "SRV_ReceiveCommand"},
        {"C-FIND on a CT context",
         {{3, 0, true, find}},
         SrvUnsupportedCommand,
         {SrvUnsupportedCommand},
         "SRV Received unsupported DICOM Command (0020) in SRV_ReceiveCommand"},
        {"C-ECHO on a rejected context",
         {{5, 0, true, echoCommand(0, 0x0030, kMR)}},
         SrvUnsupportedCommand,
         {SrvUnsupportedCommand},
         "SRV Received unsupported DICOM Command (0030) in SRV_ReceiveCommand"},
        {"C-STORE on a CT context", {{3, 0, true, store}}, SrvNormal, {}, ""},
    };

    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConditionClass::clearForTest();
        CONDITION result = 0;
        uint8_t contextID = 0;
        uint16_t command = 0;
        MsgType type = MSG_K_NONE;
        MsgHeader* message = nullptr;
        std::vector<CONDITION> stack;
        std::string top;
        bool peerOk = runWithPeer(
            tk, kContexts,
            [&](RawPeer& p) {
                // Stops at the first PDV that cannot be sent, which then shows as a failed peer.
                for (const RawPdv& pdv : c.pdvs)
                    if (!p.sendPData({pdv})) return false;
                return waitForClose(p);
            },
            [&](Acceptor& a) {
                result = tk.service->SRV_ReceiveCommand(&a.association, &a.params, 0, 0, &contextID,
                                                        &command, &type, &message);
                // Taken while the association still stands, so that closing it cannot add
                // conditions to the list compared below.
                stack = stackConditions();
                top = ConditionClass::textAt(ConditionClass::depth() - 1);
            });
        EXPECT_TRUE(peerOk);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(stack, c.stack);
        if (!c.topText.empty()) {
            // The first condition names the fault; the last is the general one.
            EXPECT_TRUE(ConditionClass::depth() >= 1);
            std::vector<std::string> texts = stackTexts();
            // The whole stack is searched, since the text that names the cause lies below the
            // general one. The top text is only printed to help when the search fails.
            EXPECT_NE(std::find(texts.begin(), texts.end(), c.topText), texts.end()) << top;
        }
        if (c.result == SrvNormal) {
            ASSERT_NE(message, nullptr);
            EXPECT_EQ(contextID, c.pdvs.front().contextID);
            // The successful cases are C-ECHO on context 1 and C-STORE on context 3, so the
            // context ID is enough to tell which command and type to expect.
            EXPECT_EQ(command, contextID == 1 ? 0x0030 : 0x0001);
            EXPECT_EQ(type, contextID == 1 ? MSG_K_C_ECHO_REQ : MSG_K_C_STORE_REQ);
        } else {
            // A failed reception must not hand out a message, or callers that return early would
            // leak it.
            EXPECT_EQ(message, nullptr);
        }
        tk.msg->MSG_Free(&message);
    }
}

// A refused C-STORE announces a data set: it is read away, and the next command is
// received in step instead of as a run of out-of-sequence PDVs.
TEST(ReceiveCommand, RefusedCommandTakesItsDataSetAlong) {
    Toolkit tk;
    // A C-STORE is turned down when sent on context 1, which was negotiated for verification.
    std::vector<uint8_t> store = storeCommand(tk, kCT, "1.2.3.4", 9);
    std::vector<uint8_t> bytes = makeDataSet(40000, kCT, "1.2.3.4");
    CONDITION first = 0, second = 0;
    MsgType type = MSG_K_NONE;
    runWithPeer(
        tk, kContexts,
        [&](RawPeer& p) {
            // At 16000 bytes per fragment the data set makes three PDVs, of 16000, 16000 and 8000
            // bytes. All three stand between the refused command and the C-ECHO.
            return p.sendPData({{1, 0, true, store}}) && p.sendMessage(1, 1, bytes, 16000) &&
                   p.sendPData({{1, 0, true, echoCommand()}}) && waitForClose(p);
        },
        [&](Acceptor& a) {
            uint8_t id = 0;
            MsgHeader* m = nullptr;
            first = tk.service->SRV_ReceiveCommand(&a.association, &a.params, 0, 0, &id, nullptr,
                                                   &type, &m);
            // The refusal has left its condition on the stack; the second reception starts from a
            // clean one.
            ConditionClass::clearForTest();
            second = tk.service->SRV_ReceiveCommand(&a.association, &a.params, 0, 0, &id, nullptr,
                                                    &type, &m);
            tk.msg->MSG_Free(&m);
        });
    EXPECT_EQ(first, SrvUnsupportedCommand);
    // Had the data set been left unread, this call would have met its first fragment and failed as
    // out of sequence.
    EXPECT_EQ(second, SrvNormal);
    EXPECT_EQ(type, MSG_K_C_ECHO_REQ);
}

// Both ways for a peer to end the association have to come back as conditions of their own, so
// that a caller can tell an orderly end from a broken one.
TEST(ReceiveCommand, ReleaseAndAbortAreReportedAsSuch) {
    Toolkit tk;
    for (bool abort : {false, true}) {
        ConditionClass::clearForTest();
        CONDITION result = 0;
        runWithPeer(
            tk, kContexts,
            [&](RawPeer& p) {
                if (abort) {
                    p.abort();
                    return true;
                }
                return p.release();
            },
            [&](Acceptor& a) {
                uint8_t id = 0;
                MsgType type = MSG_K_NONE;
                MsgHeader* m = nullptr;
                result = tk.service->SRV_ReceiveCommand(&a.association, &a.params, 0, 0, &id,
                                                        nullptr, &type, &m);
                // Only a release is answered. SRV_ReceiveCommand reports it but leaves the
                // acknowledgement to its caller, and the peer's release needs that reply to
                // complete.
                if (result == SrvPeerRequestedRelease)
                    tk.dul->DUL_AcknowledgeRelease(&a.association);
            });
        EXPECT_EQ(result, abort ? SrvPeerAborted : SrvPeerRequestedRelease);
    }
}

struct DataSetCase {
    const char* name;
    size_t size;
    size_t fragment;
    // Whether the data set is expected to go through a file instead of staying in memory.
    bool spilled;
    bool readable;  // the reader refuses the odd-length name of an odd total
};

// Sends data sets of sizes around the buffer limit and checks three things: whether a spill file
// was used, whether the object can be read, and whether the file is gone in the end.
TEST(ReceiveDataSet, SpillBoundary) {
    Toolkit tk;
    std::string dir = tempDirectory();
    // 16384 bytes stay in memory; one byte more goes through the spill file. Data sets
    // have even lengths: 16385 bytes (a name of odd length) spill and are then refused by
    // the reader, which leaves no spill file behind; 16386 is the next readable size.
    const DataSetCase cases[] = {
        {"exactly the buffer", 16384, 4096, false, true},
        {"one byte more", 16385, 4096, true, false},
        {"one element more", 16386, 4096, true, true},
        {"large", 300000, 16378, true, true},
        {"small in one PDV", 200, 16378, false, true},
    };
    for (const DataSetCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = makeDataSet(c.size, kCT, "1.2.3.4.5");
        DcmObject* object = nullptr;
        CONDITION result = 0;
        // The counter belongs to the process and may have been raised by earlier tests, so the
        // expected values are worked out from its present state.
        int counterBefore = ServiceClass::spillCounter();
        bool peerOk = runWithPeer(
            tk, kContexts,
            [&](RawPeer& p) { return p.sendMessage(3, 1, bytes, c.fragment) && waitForClose(p); },
            [&](Acceptor& a) {
                result = tk.service->SRV_ReceiveDataSet(&a.association, &a.params, 0, 0,
                                                        dir.c_str(), &object);
            });
        EXPECT_TRUE(peerOk);
        // A spill file is named after the process ID and the counter before it was raised, for
        // example 4711.0 for process 4711 and counter 0.
        std::string expectedName =
            dir + "/" + std::to_string(::getpid()) + "." + std::to_string(counterBefore);
        // The counter must move only when a file is really used; a data set that fits in memory
        // takes no number.
        EXPECT_EQ(ServiceClass::spillCounter(), counterBefore + (c.spilled ? 1 : 0));
        if (!c.readable) {
            EXPECT_EQ(result, SrvReceiveFailed);
            EXPECT_EQ(object, nullptr);
            // A refused data set gives no object whose closing could remove the file, so the
            // reception itself has to clean up.
            EXPECT_TRUE(fs::is_empty(dir));
            ConditionClass::clearForTest();
            continue;
        }
        ASSERT_EQ(result, SrvNormal);
        ASSERT_NE(object, nullptr);
        // The spill file has to stay as long as the object is open, because the object still reads
        // from it.
        EXPECT_EQ(fs::exists(expectedName), c.spilled);
        uint32_t size = 0;
        EXPECT_EQ(tk.dcm->DCM_GetElementSize(&object, 0x7FE00010, &size), DCM_NORMAL);
        // For 16384 bytes this gives 16308 bytes of pixel data.
        EXPECT_EQ(size, c.size - 76);  // the three small elements take 76 bytes
        // A UID has at most 64 characters. The zeroed extra byte keeps the text terminated,
        // whatever its length.
        char uid[65] = {};
        DcmElement e{};
        e.tag = 0x00080018;
        e.vr = DCM_UI;
        e.length = 64;
        e.value = uid;
        EXPECT_EQ(tk.dcm->DCM_ParseObject(&object, &e, 1, nullptr, 0, nullptr), DCM_NORMAL);
        EXPECT_STREQ(uid, "1.2.3.4.5");
        tk.dcm->DCM_CloseObject(&object);
        // Closing the object is what removes the spill file, so a caller who forgets to close it
        // leaves the file in the directory.
        EXPECT_FALSE(fs::exists(expectedName));
    }
    fs::remove_all(dir);
}

// Both cases break off after 32000 good bytes. That is more than the 16384 kept in memory, so a
// spill file already exists when the bad PDV arrives and has to be removed on the way out.
TEST(ReceiveDataSet, BrokenDataSetsLeaveNoSpillFile) {
    Toolkit tk;
    std::string dir = tempDirectory();
    std::vector<uint8_t> bytes = makeDataSet(40000, kCT, "1.2.3.4.5");
    struct Case {
        const char* name;
        // The PDV sent after the good fragments. Each differs from a proper last fragment in one
        // respect: its type in the first case, its context in the second.
        RawPdv last;
        std::vector<CONDITION> stack;
        std::string text;
    };
    const Case cases[] = {
        {"command PDV in the data set",
         {3, 0, true, echoCommand()},
         {SrvUnexpectedPDVType, SrvReceiveFailed},
         "SRV Unexpected PDV type (0) in SRV_ReceiveDataSet"},
        {"fragment on another context",
         {1, 1, true, slice(bytes, 32000, 40000)},
         {SrvUnexpectedPCID, SrvReceiveFailed},
         "SRV Unexpected presentation context ID: 1 in SRV_ReceiveDataSet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConditionClass::clearForTest();
        DcmObject* object = nullptr;
        CONDITION result = 0;
        std::vector<CONDITION> stack;
        std::vector<std::string> texts;
        runWithPeer(
            tk, kContexts,
            [&](RawPeer& p) {
                // Two fragments of 16000 bytes, neither marked as last, leave the data set open
                // for the PDV that breaks it.
                for (size_t off = 0; off < 32000; off += 16000)
                    if (!p.sendPData({{3, 1, false, slice(bytes, off, off + 16000)}})) return false;
                return p.sendPData({c.last}) && waitForClose(p);
            },
            [&](Acceptor& a) {
                result = tk.service->SRV_ReceiveDataSet(&a.association, &a.params, 0, 0,
                                                        dir.c_str(), &object);
                stack = stackConditions();
                texts = stackTexts();
            });
        EXPECT_EQ(result, SrvReceiveFailed);
        EXPECT_EQ(stack, c.stack);
        ASSERT_FALSE(texts.empty());
        // The particular cause is pushed first, below SrvReceiveFailed.
        EXPECT_EQ(texts.front(), c.text);
        EXPECT_EQ(object, nullptr);
        EXPECT_TRUE(fs::is_empty(dir));
    }
    fs::remove_all(dir);
}

// The poll looks for a C-CANCEL while another operation is running. The test follows it through
// silence, through another command that has to be kept for later, and through the cancel itself,
// and ends with the queue being emptied for an association.
TEST(PollCancel, SilentCancelAndQueued) {
    Toolkit tk;
    // Zeroed, so that optional fields not set here stay absent. The structure is needed only until
    // it has been encoded.
    auto* cancel = static_cast<MsgCCancelReq*>(std::calloc(1, sizeof(MsgCCancelReq)));
    cancel->type = MSG_K_C_CANCEL_REQ;
    cancel->messageIDRespondedTo = 5;
    cancel->dataSetType = DCM_CMDDATANULL;
    std::vector<uint8_t> cancelBytes = encodeCommand(tk, cancel);
    std::free(cancel);
    auto* find = static_cast<MsgCFindReq*>(std::calloc(1, sizeof(MsgCFindReq)));
    find->type = MSG_K_C_FIND_REQ;
    find->messageID = 6;
    // Any value other than the null one (0x0101) announces a data set. None is sent here, as only
    // the command itself is of interest.
    find->dataSetType = 0x0102;
    dulCopyField(find->classUID, kStudyFind);
    std::vector<uint8_t> findBytes = encodeCommand(tk, find);
    std::free(find);
    const std::vector<ProposedContext> contexts = {{1, kStudyFind, {kImplicit}}};

    // Nothing sent: the non-blocking poll returns at once and leaves the stack alone.
    runWithPeer(
        tk, contexts, [&](RawPeer& p) { return waitForClose(p); },
        [&](Acceptor& a) {
            ConditionClass::clearForTest();
            uint16_t command = 0;
            MsgType type = MSG_K_NONE;
            MsgHeader* m = nullptr;
            EXPECT_EQ(tk.service->SRV_PollCancel(&a.association, 1, 0, 1, &command, &type, &m),
                      SrvReadTimeout);
            // Silence is the normal outcome of a poll. If it pushed a condition, a caller that
            // polls again and again would fill the stack.
            EXPECT_EQ(ConditionClass::depth(), 0);
            EXPECT_EQ(m, nullptr);
        });

    // A C-FIND request is queued; the C-CANCEL after it is handed out.
    runWithPeer(
        tk, contexts,
        [&](RawPeer& p) {
            return p.sendPData({{1, 0, true, findBytes}}) &&
                   p.sendPData({{1, 0, true, cancelBytes}}) && waitForClose(p);
        },
        [&](Acceptor& a) {
            // A value that is no command, so that even a write of zero would be noticed.
            uint16_t command = 0xABCD;
            MsgType type = MSG_K_NONE;
            MsgHeader* m = nullptr;
            // SrvNormal does not mean that a cancel was found: a caller has to look at the message
            // or the type as well.
            EXPECT_EQ(tk.service->SRV_PollCancel(&a.association, 1, 5, 1, &command, &type, &m),
                      SrvNormal);
            EXPECT_EQ(command, 0xABCD);  // outputs untouched: the command went to the queue
            EXPECT_EQ(type, MSG_K_NONE);
            EXPECT_EQ(m, nullptr);

            // The poll reads one command at a time, so the cancel behind the C-FIND takes a second
            // call.
            EXPECT_EQ(tk.service->SRV_PollCancel(&a.association, 1, 5, 1, &command, &type, &m),
                      SrvNormal);
            EXPECT_EQ(command, DCM_CANCEL_REQUEST);
            EXPECT_EQ(type, MSG_K_C_CANCEL_REQ);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(msgAs<MsgCCancelReq>(m)->messageIDRespondedTo, 5);
            tk.msg->MSG_Free(&m);

            // The queued C-FIND is still served: the next reception hands it out first.
            SrvQueuedCommand* entry = nullptr;
            // The entry was queued for context 1, so asking for context 3 finds no match. The
            // answer differs from that of an empty queue, which shows that the C-FIND is still
            // waiting.
            EXPECT_EQ(tk.service->takeQueuedCommand(&a.association, 3, MSG_K_NONE, &entry),
                      SrvNoCommandMatch);
            uint8_t id = 0;
            // Nothing more is on the wire, so this message can come only from the queue. It keeps
            // the context ID it arrived with.
            ASSERT_EQ(tk.service->SRV_ReceiveCommand(&a.association, &a.params, 0, 0, &id, &command,
                                                     &type, &m),
                      SrvNormal);
            EXPECT_EQ(id, 1);
            EXPECT_EQ(command, DCM_FIND_REQUEST);
            EXPECT_EQ(type, MSG_K_C_FIND_REQ);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(msgAs<MsgCFindReq>(m)->messageID, 6);
            tk.msg->MSG_Free(&m);
            // Context 0 and MSG_K_NONE set no restriction, so this asks for any entry of the
            // association; the C-FIND must have left the queue when it was handed out.
            EXPECT_EQ(tk.service->takeQueuedCommand(&a.association, 0, MSG_K_NONE, &entry),
                      SrvEmptyCommandQueue);

            // Entries of an association can be dropped with it.
            SrvQueuedCommand queued{};
            // Queued entries are matched by association. One that outlives its association could
            // be handed to a later one, so they have to be discarded together.
            queued.association = a.association;
            queued.contextID = 1;
            queued.messageType = MSG_K_C_CANCEL_REQ;
            queued.message = static_cast<MsgHeader*>(std::calloc(1, sizeof(MsgCCancelReq)));
            queued.message->type = MSG_K_C_CANCEL_REQ;
            ASSERT_EQ(tk.service->enqueCommand(queued), SrvNormal);
            tk.service->SRV_DiscardQueuedCommands(&a.association);
            EXPECT_EQ(tk.service->takeQueuedCommand(&a.association, 0, MSG_K_NONE, &entry),
                      SrvEmptyCommandQueue);
        });
}

// Handed to progress as its user pointer: counts the calls and holds the answer to give.
struct ProgressLog {
    int calls = 0;
    CONDITION answer = SrvNormal;
};

CONDITION progress(unsigned long, unsigned long, void* user) {
    auto* log = static_cast<ProgressLog*>(user);
    ++log->calls;
    return log->answer;
}

// Data sets leave in Implicit VR Little Endian only; commands are always encoded so,
// whatever the context's transfer syntax, and go out on any accepted context.
// Data sets leave in Implicit or Explicit VR Little Endian only: a compressed syntax
// takes the stored bytes as they are (SRV_SendFileDataSet).
TEST(Send, DataSetsRefuseContextsOfCompressedSyntaxes) {
    Toolkit tk;
    // Filled in by hand, as no negotiation is needed to test the check on the syntax.
    DulPresentationContext ctx{};
    ctx.presentationContextID = 3;
    dulCopyField(ctx.abstractSyntax, kCT);
    dulCopyField(ctx.acceptedTransferSyntax, "1.2.840.10008.1.2.4.80");
    DcmObject* object = nullptr;
    ASSERT_EQ(tk.dcm->DCM_CreateObject(&object, 0), DCM_NORMAL);
    // The association is null, so the syntax has to be checked before the association is touched.
    EXPECT_EQ(tk.send->SRV_SendDataSet(nullptr, &ctx, &object, nullptr, nullptr),
              SrvUnsupportedTransferSyntax);
    EXPECT_EQ(ConditionClass::textAt(0),
              "SRV Transfer Syntax (1.2.840.10008.1.2.4.80) is not supported for abstract syntax "
              "(1.2.840.10008.5.1.4.1.1.2) in SRV_SendDataSet");
    ConditionClass::clearForTest();
    // No association here: the command gets past the check and fails to be written.
    EXPECT_EQ(tk.send->SRV_SendCommand(nullptr, &ctx, &object), SrvSendFailed);
    tk.dcm->DCM_CloseObject(&object);
}

// Sends one object twice. The first peer allows only small PDUs and puts the stream together
// again; the second send is stopped by its progress callback.
TEST(Send, DataSetWithinPeerMaximumAndProgressRefusal) {
    Toolkit tk;
    std::vector<uint8_t> bytes = makeDataSet(50000, kCT, "1.2.3.4.5");
    DcmObject* object = nullptr;
    ASSERT_EQ(tk.dcm->DCM_ImportStream(bytes.data(), bytes.size(), DcmOptions::ImplicitLittleEndian,
                                       &object),
              DCM_NORMAL);

    // A peer with a small maximum gets every PDU within it, and the whole stream.
    std::vector<uint8_t> received;
    size_t largestPDU = 0;
    int emptyPDVs = 0;
    ProgressLog log;
    runWithPeer(
        tk, kContexts,
        [&](RawPeer& p) {
            for (;;) {
                uint8_t type = 0;
                std::vector<uint8_t> body;
                // Anything but a P-DATA-TF PDU (type 4) means that the stream broke off before its
                // last fragment.
                if (!p.readPDU(&type, &body) || type != 0x04) return false;
                largestPDU = std::max(largestPDU, body.size());
                // The PDV item starts with its length as a big-endian 32-bit number, which counts
                // the context ID and the control byte too.
                uint32_t itemLength = (uint32_t(body[0]) << 24) | (uint32_t(body[1]) << 16) |
                                      (uint32_t(body[2]) << 8) | body[3];
                if (itemLength <= 2) emptyPDVs++;  // the last flag travels with data
                // Bytes 0 to 3 hold the length, 4 the context ID and 5 the control byte, so data
                // starts at 6 and ends at 4 + itemLength. A length of 4092 in a body of 4096
                // leaves 4090 data bytes. Only the first item of a PDU is read, so a second one
                // would show as missing bytes.
                received.insert(received.end(), body.begin() + 6, body.begin() + 4 + itemLength);
                // Bit 1 of the control byte marks the last fragment, bit 0 a command.
                if (body[5] & 2) return waitForClose(p);
            }
        },
        [&](Acceptor& a) {
            EXPECT_EQ(
                tk.send->SRV_SendDataSet(&a.association, a.context(3), &object, progress, &log),
                SrvNormal);
        },
        4096);
    // The negotiated maximum counts the PDU body without its 6-byte header, which is what is
    // measured here.
    EXPECT_LE(largestPDU, 4096u);
    EXPECT_EQ(emptyPDVs, 0);
    EXPECT_EQ(received, bytes);
    // A lower bound: 50000 / 4096 gives 12, and as each PDV also loses room to its header, at
    // least 13 are needed.
    EXPECT_GE(log.calls, static_cast<int>(bytes.size() / 4096));

    // A progress callback that refuses stops the send after the first PDV.
    ConditionClass::clearForTest();
    ProgressLog refusing;
    // An error condition as the answer to the very first report.
    refusing.answer = SrvSendFailed;
    int pdvs = 0;
    bool sawLast = false;
    CONDITION result = 0;
    std::vector<std::string> texts;
    runWithPeer(
        tk, kContexts,
        [&](RawPeer& p) {
            uint8_t type = 0;
            std::vector<uint8_t> body;
            // Reads until the connection ends and keeps count, so a PDV sent after the refusal
            // would be noticed.
            while (p.readPDU(&type, &body)) {
                if (type != 0x04) continue;
                ++pdvs;
                sawLast = sawLast || (body[5] & 2);
            }
            return true;
        },
        [&](Acceptor& a) {
            result = tk.send->SRV_SendDataSet(&a.association, a.context(3), &object, progress,
                                              &refusing);
            texts = stackTexts();
        });
    EXPECT_EQ(result, SrvSendFailed);
    // The sender must not report again once it has been refused.
    EXPECT_EQ(refusing.calls, 1);
    EXPECT_EQ(pdvs, 1);
    // Without a last fragment the peer cannot take the part it received for a complete data set.
    EXPECT_FALSE(sawLast);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "SRV Send (unknown) failed in writeCallback");
    // Both sends used this object, so a send, even one that was stopped, leaves it open for the
    // caller to close.
    tk.dcm->DCM_CloseObject(&object);
}

}  // namespace
