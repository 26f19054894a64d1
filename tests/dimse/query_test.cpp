// The query and retrieve responders over loopback associations: response cycles, query
// level checks, cancels between cycles (and commands taken as cancels, served afterwards),
// the status and data-set checks, callbacks that give up, and sending an image.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "dimse_helpers.h"

using namespace dimsetest;

namespace {

// What a callback returns when it gives up.
constexpr CONDITION kGiveUp = FORM_COND(FAC_APP, SEV_ERROR, 6);

// The peer scripts repeat these context ids as literals: runFind sends on 1 and runMove on 3. An
// id changed here has to change there too, or the command goes out on a context proposed for
// something else.
const std::vector<ProposedContext> kContexts = {{1, kStudyFind, {kImplicit}},
                                                {3, kStudyMove, {kImplicit}}};

// The identifier a requester sends: the level (when given) and an empty Patient's Name.
std::vector<uint8_t> identifierBytes(const char* level) {
    // Elements go in by ascending tag, as DICOM data sets require, so (0008,0052) has to be put
    // before (0010,0010).
    std::vector<uint8_t> out;
    // A null level leaves the element out altogether, which is not the same as sending it empty;
    // the refusal test relies on this for its missing-level case.
    if (level != nullptr) putText(out, 0x00080052, level, ' ');
    putText(out, 0x00100010, "", ' ');
    return out;
}

std::vector<uint8_t> findCommand(Toolkit& tk, uint16_t messageID) {
    MsgCFindReq find{};
    find.type = MSG_K_C_FIND_REQ;
    find.messageID = messageID;
    // This announces an identifier after the command, so a sender that wants the query answered
    // has to follow it with a data-set PDV, as runFind does.
    find.dataSetType = DCM_CMDDATAIDENTIFIER;
    dulCopyField(find.classUID, kStudyFind);
    return encodeCommand(tk, &find);
}

std::vector<uint8_t> moveCommand(Toolkit& tk, uint16_t messageID) {
    MsgCMoveReq move{};
    move.type = MSG_K_C_MOVE_REQ;
    move.messageID = messageID;
    move.dataSetType = DCM_CMDDATAIDENTIFIER;
    dulCopyField(move.moveDestination, "DEST");
    dulCopyField(move.classUID, kStudyMove);
    return encodeCommand(tk, &move);
}

// The id names the request to be stopped, not the cancel message itself: a cancel for the query of
// runFind has to carry 7. No data set follows it.
std::vector<uint8_t> cancelCommand(Toolkit& tk, uint16_t messageID) {
    MsgCCancelReq cancel{};
    cancel.type = MSG_K_C_CANCEL_REQ;
    cancel.messageIDRespondedTo = messageID;
    cancel.dataSetType = DCM_CMDDATANULL;
    return encodeCommand(tk, &cancel);
}

// One response as the requester received it.
struct Response {
    // C-FIND and C-MOVE answers share this record. For C-FIND the counts stay zero, and dataSet
    // stays empty when dataSetType is DCM_CMDDATANULL.
    uint16_t status = 0;
    uint16_t respondedTo = 0;
    uint16_t dataSetType = 0;
    uint16_t counts[4] = {};  // remaining, completed, failed, warning (C-MOVE)
    uint32_t conditionalFields = 0;
    std::string classUID;
    std::vector<uint8_t> dataSet;
};

// Reads responses up to the first that is not pending.
bool readResponses(Toolkit& tk, RawPeer& peer, std::vector<Response>* out) {
    // One pass takes one response: read the command, parse it, copy the fields out, then read the
    // data set if the command announces one. The statuses 0xFF00, 0xFF00, 0 give three entries and
    // then true; a read or parse that fails gives false, with the earlier entries kept in out.
    for (;;) {
        std::vector<uint8_t> bytes;
        // The first argument picks the kind of message, 0 for a command and 1 for a data set, with
        // the same meaning as the second field of a PDV in sendPData.
        if (!peer.readMessage(0, &bytes)) return false;
        DcmObject* object = nullptr;
        // DICOM encodes commands in implicit little endian whatever transfer syntax the context
        // has, so the option is fixed here.
        if (tk.dcm->DCM_ImportStream(bytes.data(), bytes.size(), DcmOptions::ImplicitLittleEndian,
                                     &object) != DCM_NORMAL)
            return false;
        MsgHeader* m = nullptr;
        bool parsed = tk.msg->MSG_ParseCommand(&object, &m) == MsgNormal;
        // The object is closed before the parse result is looked at, so that the failing path
        // releases it as well.
        tk.dcm->DCM_CloseObject(&object);
        if (!parsed) {
            tk.msg->MSG_Free(&m);
            return false;
        }
        // The response takes its own copies, the class UID as a std::string, because f and v point
        // into the header that is freed below.
        Response r;
        r.conditionalFields = m->conditionalFields;
        if (m->type == MSG_K_C_FIND_RESP) {
            auto* f = msgAs<MsgCFindResp>(m);
            r.status = f->status;
            r.respondedTo = f->messageIDRespondedTo;
            r.dataSetType = f->dataSetType;
            r.classUID = f->classUID;
        } else if (m->type == MSG_K_C_MOVE_RESP) {
            auto* v = msgAs<MsgCMoveResp>(m);
            r.status = v->status;
            r.respondedTo = v->messageIDRespondedTo;
            r.dataSetType = v->dataSetType;
            r.classUID = v->classUID;
            r.counts[0] = v->remainingSubOperations;
            r.counts[1] = v->completedSubOperations;
            r.counts[2] = v->failedSubOperations;
            r.counts[3] = v->warningSubOperations;
        }
        tk.msg->MSG_Free(&m);
        // The data set has to be taken off the connection before the next pass, which expects a
        // command to come next.
        if (r.dataSetType != DCM_CMDDATANULL && !peer.readMessage(1, &r.dataSet)) return false;
        out->push_back(r);
        // Both pending codes keep the loop going. The final response is stored before this check,
        // so the tests find it with responses.back().
        if (r.status != 0xFF00 && r.status != 0xFF01) return true;
    }
}

// Searches the encoded bytes without parsing them, so a match shows that the text was sent but not
// in which element.
bool contains(const std::vector<uint8_t>& bytes, const std::string& text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// The callbacks are plain functions: each test puts its behaviour here.
struct FindCall {
    // One record for each callback call. The status is noted on entry, before the behaviour
    // changes it, and so shows what the responder had put there.
    int cycle;
    uint16_t statusOnEntry;
    std::string level;
};
// Behaviours capture locals of their test by reference, and this variable keeps them after the
// run. It may therefore be called only while runFind is running; the next run replaces it.
std::function<CONDITION(MsgCFindResp*, int)> g_findBehaviour;
std::vector<FindCall> g_findCalls;

CONDITION findCallback(MsgCFindReq*, MsgCFindResp* response, int cycle, const char*,
                       const char* level, DulAssociationParams*, DimseServer*, DCM*,
                       ConditionClass*) {
    // Recording comes first because the behaviour may overwrite the status. The level becomes a
    // std::string here, so the responder has to pass a real string, even in the call that follows
    // a cancel.
    g_findCalls.push_back({cycle, response->status, level});
    return g_findBehaviour(response, cycle);
}

// Four pending matches, then success: the example answers' shape.
CONDITION fourMatches(DCM& dcm, MsgCFindResp* response, int cycle) {
    // Cycle 0 is the call made after a cancel. Leaving the response alone lets the status set by
    // the responder, 0xFE00, go out as it is.
    if (cycle == 0) return SrvNormal;
    // Cycles 1 to 4 each give a match and cycle 5 ends the exchange, so a full run makes five
    // calls and sends five responses.
    if (cycle > 4) {
        response->status = 0;
        response->dataSetType = DCM_CMDDATANULL;
        return SrvNormal;
    }
    // One digit keeps the value at six characters, as in "Name:1". DICOM values have even length,
    // so a longer count of matches would need padding here.
    std::string name = "Name:" + std::to_string(cycle);
    DcmElement e{0x00100010, DCM_PN, "", 1, static_cast<uint32_t>(name.size()), &name[0]};
    // Only the name is set here. The query level that FourMatchesThenSuccess also looks for in
    // each match has to be in the identifier by the responder's doing.
    dcm.DCM_ModifyElement(&response->identifier, &e, 1, nullptr, 0, nullptr);
    response->status = 0xFF00;
    response->dataSetType = DCM_CMDDATAIDENTIFIER;
    return SrvNormal;
}

// The texts in stack are those present when the responder returned, oldest first; what the `after`
// step adds is not among them.
struct FindRun {
    CONDITION result = 0;
    std::vector<Response> responses;
    std::vector<std::string> stack;
    bool peerOk = false;
};

// One C-FIND: the peer sends the request (and whatever `more` adds) and reads the
// responses; the acceptor answers it with the behaviour.
FindRun runFind(Toolkit& tk, const char* level,
                std::function<CONDITION(MsgCFindResp*, int)> behaviour,
                std::function<bool(RawPeer&)> more = nullptr,
                std::function<void(Acceptor&)> after = nullptr) {
    FindRun run;
    g_findBehaviour = std::move(behaviour);
    // The call list and the condition stack outlive a run, and tests call runFind several times.
    // Without clearing them, the counts of calls and the checks by position in the stack would see
    // earlier runs.
    g_findCalls.clear();
    ConditionClass::clearForTest();
    // The responses are expected to name this id, 7, and a cancel has to name it too.
    std::vector<uint8_t> command = findCommand(tk, 7);
    run.peerOk = runWithPeer(
        tk, kContexts,
        [&](RawPeer& p) {
            // A PDV is written as context id, kind (0 command, 1 data set), whether it is the last
            // fragment, and the bytes. Command and identifier go out here as one whole fragment
            // each.
            if (!p.sendPData({{1, 0, true, command}}) ||
                !p.sendPData({{1, 1, true, identifierBytes(level)}}))
                return false;
            // This step runs between the request and the reading of the answers, so a response
            // that it reads itself is absent from run.responses.
            if (more && !more(p)) return false;
            return readResponses(tk, p, &run.responses) && waitForClose(p);
        },
        [&](Acceptor& a) {
            uint8_t id = 0;
            MsgHeader* request = receiveRequest(tk, a, &id);
            // A failed ASSERT leaves just this lambda. runFind then carries on and returns a
            // result of 0, with the failure already recorded by the test framework.
            ASSERT_NE(request, nullptr);
            MsgCFindResp response{};
            response.type = MSG_K_C_FIND_RESP;
            // The request goes in by address because the responder takes it over. The two checks
            // below hold it to that: the request is released, and so is the identifier it built in
            // the response.
            run.result = tk.find->SRV_CFindResponse(&a.association, a.context(id), &request,
                                                    &response, findCallback, &a.params, nullptr);
            EXPECT_EQ(request, nullptr);
            EXPECT_EQ(response.identifier, nullptr);
            // Copied before `after` runs, since further toolkit calls could push conditions of
            // their own.
            run.stack = stackTexts();
            if (after) after(a);
        });
    return run;
}

std::vector<uint16_t> statuses(const std::vector<Response>& responses) {
    std::vector<uint16_t> out;
    for (const Response& r : responses) out.push_back(r.status);
    return out;
}

TEST(Find, FourMatchesThenSuccess) {
    Toolkit tk;
    // "STUDY" has five characters, so a conforming sender pads it to "STUDY ". Both forms have to
    // be accepted as the same level.
    for (const char* level : {"STUDY", "STUDY ", "PATIENT", "IMAGE"}) {
        SCOPED_TRACE(level);
        FindRun run =
            runFind(tk, level, [&](MsgCFindResp* r, int c) { return fourMatches(*tk.dcm, r, c); });
        EXPECT_TRUE(run.peerOk);
        EXPECT_EQ(run.result, SrvNormal);
        EXPECT_EQ(statuses(run.responses),
                  (std::vector<uint16_t>{0xFF00, 0xFF00, 0xFF00, 0xFF00, 0}));
        // An ASSERT, because the loop and the check of responses[4] below index without looking at
        // the size.
        ASSERT_EQ(run.responses.size(), 5u);
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(contains(run.responses[i].dataSet, "Name:" + std::to_string(i + 1)));
            // Four characters are enough to tell the levels apart, and they leave out the trailing
            // space: "STUDY " is looked for as "STUD", "PATIENT" as "PATI".
            EXPECT_TRUE(contains(run.responses[i].dataSet, std::string(level).substr(0, 4)));
        }
        for (const Response& r : run.responses) {
            EXPECT_EQ(r.respondedTo, 7);
            EXPECT_EQ(r.classUID, kStudyFind);
            EXPECT_EQ(r.conditionalFields & MSG_K_C_FINDRESP_CLASSUID, MSG_K_C_FINDRESP_CLASSUID);
        }
        EXPECT_EQ(run.responses[4].dataSetType, DCM_CMDDATANULL);
        ASSERT_EQ(g_findCalls.size(), 5u);
        EXPECT_EQ(g_findCalls[0].statusOnEntry, 0xFFFF);  // what a callback that sets nothing sends
        std::string expected = level;
        if (expected.back() == ' ') expected.pop_back();  // one trailing space is dropped
        EXPECT_EQ(g_findCalls[0].level, expected);
    }
}

TEST(Find, IllegalOrMissingLevelIsRefusedWithAnAnswer) {
    Toolkit tk;
    struct Case {
        const char* level;
        const char* lastCondition;
        const char* firstCondition;
    } cases[] = {
        {"Study", "SRV Response failed in SRV_CFindResponse",
         "SRV Illegal Query Level Attribute (Study) in SRV_CFindResponse"},
        {"SERIESX", "SRV Response failed in SRV_CFindResponse",
         "SRV Illegal Query Level Attribute (SERIESX) in SRV_CFindResponse"},
        {nullptr, "SRV Response failed in SRV_CFindResponse",
         "SRV Failed to find Query Level Attribute in SRV_CFindResponse"},
    };
    // "Study" shows that case matters, since "STUDY" is accepted, and "SERIESX" that an unknown
    // word is refused. The null level leaves the attribute out, which gives a different first
    // condition but the same answer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level ? c.level : "(none)");
        FindRun run = runFind(tk, c.level,
                              [&](MsgCFindResp* r, int n) { return fourMatches(*tk.dcm, r, n); });
        EXPECT_TRUE(run.peerOk);
        EXPECT_EQ(run.result, SrvResponseFailed);
        // The level is checked before the first cycle, so the callback does not run and the one
        // response, 0xA900, comes from the responder.
        EXPECT_TRUE(g_findCalls.empty());
        EXPECT_EQ(statuses(run.responses), std::vector<uint16_t>{0xA900});
        // Guards the unsigned size() - 2 below. The reason is pushed first and the general failure
        // after it, so the reason is the last entry but one.
        ASSERT_GE(run.stack.size(), 2u);
        EXPECT_EQ(run.stack.back(), c.lastCondition);
        EXPECT_EQ(run.stack[run.stack.size() - 2], c.firstCondition);
    }
}

TEST(Find, StatusAndDataSetThatDisagreeAreSentAndReported) {
    Toolkit tk;
    // Pending without a data set (cycle 1), then success with one (cycle 2).
    FindRun run = runFind(tk, "STUDY", [](MsgCFindResp* r, int cycle) {
        r->status = cycle == 1 ? 0xFF00 : 0;
        r->dataSetType = cycle == 1 ? DCM_CMDDATANULL : DCM_CMDDATAIDENTIFIER;
        return SrvNormal;
    });
    EXPECT_TRUE(run.peerOk);
    // A mismatch does not stop the exchange. The callback returned SrvNormal both times and both
    // responses went out; the status alone, 0 in cycle 2, ended the cycles. The mismatch shows up
    // in the result and on the stack.
    EXPECT_EQ(statuses(run.responses), (std::vector<uint16_t>{0xFF00, 0}));
    EXPECT_EQ(run.responses[0].dataSetType, DCM_CMDDATANULL);
    EXPECT_EQ(run.result, SrvSuspiciousResponse);
    ASSERT_GE(run.stack.size(), 2u);
    EXPECT_EQ(run.stack[0],
              "SRV In C-FIND response, suspicious combination of status (pending) and data set "
              "type (null) in SRV_CFindResponse");
    EXPECT_EQ(run.stack[1],
              "SRV In C-FIND response, suspicious combination of status (not pending) and data "
              "set type (not null) in SRV_CFindResponse");
}

TEST(Find, CallbackThatGivesUpEndsTheExchangeWithAFailure) {
    Toolkit tk;
    struct Case {
        uint16_t statusLeft;
        uint16_t sent;
    } cases[] = {{0xFF00, 0xC000}, {0xFFFF, 0xC000}, {0xA700, 0xA700}};
    // A status that cannot end an exchange, pending or still the 0xFFFF from entry, is replaced by
    // 0xC000. A failure the callback chose itself, 0xA700, is sent unchanged.
    for (const Case& c : cases) {
        FindRun run = runFind(tk, "STUDY", [&](MsgCFindResp* r, int cycle) -> CONDITION {
            if (cycle == 1) return fourMatches(*tk.dcm, r, cycle);
            r->status = c.statusLeft;
            r->dataSetType = DCM_CMDDATAIDENTIFIER;
            return kGiveUp;
        });
        EXPECT_TRUE(run.peerOk);
        EXPECT_EQ(statuses(run.responses), (std::vector<uint16_t>{0xFF00, c.sent}));
        // The callback left the type saying that an identifier follows, but the closing failure
        // has to go out without one.
        EXPECT_EQ(run.responses.back().dataSetType, DCM_CMDDATANULL);
        EXPECT_EQ(run.result, SrvCallbackAborted);
        // Cycle 1 gives the match and cycle 2 gives up. There is no further call with cycle 0,
        // unlike after a cancel.
        EXPECT_EQ(g_findCalls.size(), 2u);
    }
}

TEST(Find, CancelAfterTheFirstResponse) {
    Toolkit tk;
    // The two flags fix the order: the peer takes the first response, the callback enters cycle 2,
    // the peer sends the cancel, and then the callback goes on.
    std::atomic<bool> inSecondCycle{false};
    std::atomic<bool> cancelSent{false};
    std::vector<uint8_t> cancel = cancelCommand(tk, 7);
    auto waitFor = [](std::atomic<bool>& flag) {
        while (!flag.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    FindRun run = runFind(
        tk, "STUDY",
        [&](MsgCFindResp* r, int cycle) {
            // The requester cancels while the second cycle runs, so the poll before the
            // third finds the C-CANCEL.
            if (cycle == 2) {
                // Set before waiting, since the peer holds the cancel back until it sees this
                // flag; the other way round both sides would wait for each other.
                inSecondCycle = true;
                waitFor(cancelSent);
                // The flag says only that the send returned. The pause gives the bytes time to
                // reach the acceptor's socket before the next poll looks there.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return fourMatches(*tk.dcm, r, cycle);
        },
        [&](RawPeer& p) {
            std::vector<uint8_t> first;
            // Takes both the command and the identifier of the first response, so that
            // readResponses starts at a command again. The bytes themselves are not needed.
            if (!p.readMessage(0, &first) || !p.readMessage(1, &first)) return false;
            waitFor(inSecondCycle);
            bool sent = p.sendPData({{1, 0, true, cancel}});
            // Set even when the send failed, so that the callback is not left waiting.
            cancelSent = true;
            return sent;
        });
    EXPECT_TRUE(run.peerOk);
    // The first response was read by the script; then one more match and the cancel.
    EXPECT_EQ(statuses(run.responses), (std::vector<uint16_t>{0xFF00, 0xFE00}));
    EXPECT_EQ(run.responses.back().dataSetType, DCM_CMDDATANULL);
    EXPECT_EQ(run.responses.back().respondedTo, 7);
    EXPECT_EQ(run.result, SrvOperationCancelled);
    // The calls are cycle 1, cycle 2 and then cycle 0 in place of cycle 3. The last one starts
    // with 0xFE00 already in the response, and fourMatches leaves it there.
    ASSERT_EQ(g_findCalls.size(), 3u);
    EXPECT_EQ(g_findCalls[2].cycle, 0);
    EXPECT_EQ(g_findCalls[2].statusOnEntry, 0xFE00);
}

TEST(Find, AnotherCommandDuringTheCyclesCancelsAndIsServedAfterwards) {
    Toolkit tk;
    // Id 8 tells this request from the 7 of the running query when it is received afterwards.
    std::vector<uint8_t> second = findCommand(tk, 8);
    MsgType type = MSG_K_NONE;
    uint16_t messageID = 0;
    // The first match waits until the second command is on its way, so that the poll
    // after it finds the command however the two threads are scheduled.
    std::atomic<bool> sent{false};
    FindRun run = runFind(
        tk, "STUDY",
        [&](MsgCFindResp* r, int cycle) {
            // The deadline lets the test fail instead of hanging if the peer does not get as far
            // as sending. Later cycles do not wait.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (cycle == 1 && !sent.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return fourMatches(*tk.dcm, r, cycle);
        },
        [&](RawPeer& p) {
            const bool ok = p.sendPData({{1, 0, true, second}});
            sent = true;
            return ok;
        },
        [&](Acceptor& a) {
            uint8_t id = 0;
            MsgHeader* next = nullptr;
            // The poll met this command while the query was running. It has to be handed out here,
            // after the responder has returned, and not be lost with the cancelled query.
            ASSERT_EQ(tk.service->SRV_ReceiveCommand(&a.association, &a.params, 1, 5, &id, nullptr,
                                                     &type, &next),
                      SrvNormal);
            messageID = msgAs<MsgCFindReq>(next)->messageID;
            tk.msg->MSG_Free(&next);
        });
    EXPECT_TRUE(run.peerOk);
    // Only the closing status is checked, not how many matches went out before it.
    EXPECT_EQ(run.responses.back().status, 0xFE00);
    EXPECT_EQ(run.result, SrvOperationCancelled);
    EXPECT_EQ(type, MSG_K_C_FIND_REQ);
    EXPECT_EQ(messageID, 8);
}

// ---- C-MOVE ---------------------------------------------------------------------------

std::function<CONDITION(MsgCMoveResp*, int)> g_moveBehaviour;
// Serves two ends: it lists the cycles, and its address is the user pointer that moveCallback
// compares to show that it comes through the responder unchanged.
std::vector<int> g_moveCycles;

CONDITION moveCallback(MsgCMoveReq* request, MsgCMoveResp* response, int cycle, const char*,
                       const char*, void* user, DimseServer*, ConditionClass*, DCM*, DUL*, IAP*) {
    EXPECT_STREQ(request->moveDestination, "DEST");
    EXPECT_EQ(user, &g_moveCycles);
    g_moveCycles.push_back(cycle);
    return g_moveBehaviour(response, cycle);
}

// Has no copy of the condition texts, unlike FindRun. A test that wants them calls stackTexts()
// after runMove, before anything else touches the stack.
struct MoveRun {
    CONDITION result = 0;
    std::vector<Response> responses;
    bool peerOk = false;
};

MoveRun runMove(Toolkit& tk, std::function<CONDITION(MsgCMoveResp*, int)> behaviour) {
    MoveRun run;
    g_moveBehaviour = std::move(behaviour);
    g_moveCycles.clear();
    ConditionClass::clearForTest();
    std::vector<uint8_t> command = moveCommand(tk, 9);
    run.peerOk = runWithPeer(
        tk, kContexts,
        [&](RawPeer& p) {
            // Each step runs only if the one before succeeded, so peerOk is false as soon as a
            // send or a read fails.
            return p.sendPData({{3, 0, true, command}}) &&
                   p.sendPData({{3, 1, true, identifierBytes("STUDY")}}) &&
                   readResponses(tk, p, &run.responses) && waitForClose(p);
        },
        [&](Acceptor& a) {
            uint8_t id = 0;
            MsgHeader* request = receiveRequest(tk, a, &id);
            ASSERT_NE(request, nullptr);
            MsgCMoveResp response{};
            response.type = MSG_K_C_MOVE_RESP;
            run.result =
                tk.move->SRV_CMoveResponse(&a.association, a.context(id), &request, &response,
                                           moveCallback, &g_moveCycles, nullptr);
            EXPECT_EQ(request, nullptr);
            EXPECT_EQ(response.dataSet, nullptr);
        });
    return run;
}

// Two sub-operations (one fails), then the final response with the failed list.
CONDITION twoSubOperations(DCM& dcm, MsgCMoveResp* r, int cycle) {
    // One response object serves all the cycles and keeps its counts. Cycle 1 sets completed to 1,
    // cycle 2 sets failed to 1, and cycle 3 sets neither, yet the final response carries both.
    r->conditionalFields = 0xF0;
    r->status = 0xFF00;
    if (cycle == 1) {
        r->remainingSubOperations = 1;
        r->completedSubOperations = 1;
    } else if (cycle == 2) {
        r->remainingSubOperations = 0;
        r->failedSubOperations = 1;
    } else {
        // Replaces the pending status set above; with 0xFF00 left in place the cycles would not
        // end here.
        r->status = 0xB000;
        std::string list = "1.2.840.CT";
        DcmElement e{0x00080058, DCM_UI, "", 1, static_cast<uint32_t>(list.size()), &list[0]};
        dcm.DCM_ModifyElement(&r->dataSet, &e, 1, nullptr, 0, nullptr);
        // Without this type the response would count as having no data set, and readResponses
        // would not read the list.
        r->dataSetType = DCM_CMDDATAFAILEDLIST;
    }
    return SrvNormal;
}

TEST(Move, CyclesWithCountsAndTheFailedList) {
    Toolkit tk;
    MoveRun run =
        runMove(tk, [&](MsgCMoveResp* r, int c) { return twoSubOperations(*tk.dcm, r, c); });
    EXPECT_TRUE(run.peerOk);
    EXPECT_EQ(run.result, SrvNormal);
    EXPECT_EQ(statuses(run.responses), (std::vector<uint16_t>{0xFF00, 0xFF00, 0xB000}));
    EXPECT_EQ(g_moveCycles, (std::vector<int>{1, 2, 3}));
    const Response& last = run.responses.back();
    EXPECT_EQ(last.counts[1], 1);
    EXPECT_EQ(last.counts[2], 1);
    EXPECT_EQ(last.respondedTo, 9);
    EXPECT_EQ(last.classUID, kStudyMove);
    EXPECT_TRUE(contains(last.dataSet, "1.2.840.CT"));
    // twoSubOperations leaves the data set type alone in the pending cycles, and those responses
    // still go out marked as having no data set.
    EXPECT_EQ(run.responses[0].dataSetType, DCM_CMDDATANULL);
}

TEST(Move, PendingWithADataSetIsReportedAndAGivingUpCallbackFails) {
    Toolkit tk;
    MoveRun run = runMove(tk, [&](MsgCMoveResp* r, int cycle) {
        if (cycle == 1) {
            r->status = 0xFF00;
            r->dataSetType = DCM_CMDDATAFAILEDLIST;
            return SrvNormal;
        }
        r->status = 0xFF00;  // left pending by a callback that gives up
        return kGiveUp;
    });
    EXPECT_TRUE(run.peerOk);
    EXPECT_EQ(statuses(run.responses), (std::vector<uint16_t>{0xFF00, 0xC000}));
    // Giving up decides the result, although cycle 1 had already reported a mismatch. That earlier
    // report is still the oldest entry on the stack, hence texts[0].
    EXPECT_EQ(run.result, SrvCallbackAborted);
    std::vector<std::string> texts = stackTexts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0],
              "SRV In C-MOVE response, suspicious combination of status (pending) and data set "
              "type (not null) in SRV_CMoveResponse");
}

TEST(IAP, EmptyFileNameSendsNothingAndAMissingFileFails) {
    Toolkit tk;
    DulAssociationKey* none = nullptr;
    DulAssociationParams params{};
    uint16_t status = 0;
    // The association is null, so these calls have to return before they need one. The status
    // starts at 0, which would read as success, and has to be overwritten with kNoResponse.
    EXPECT_EQ(tk.iap->IAP_SendImage(&none, &params, "", "ME", 1, nullptr, "", &status), IapNormal);
    EXPECT_EQ(status, IAP::kNoResponse);
    // A null name counts as empty, and the status argument may be left out.
    EXPECT_EQ(tk.iap->IAP_SendImage(&none, &params, nullptr, nullptr, 1, nullptr, ""), IapNormal);
    ConditionClass::clearForTest();
    // A file that cannot be opened is reported before the association is needed, since that is
    // still null here.
    EXPECT_EQ(
        tk.iap->IAP_SendImage(&none, &params, "/nonexistent/mr1.1", "ME", 1, nullptr, "", &status),
        IapObjectAccessFailed);
    EXPECT_EQ(stackTexts().back(), "IAP Failed to access DCM object in IAP_SendImage");
}

}  // namespace
