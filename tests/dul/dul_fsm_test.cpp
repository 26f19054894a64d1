// The state machine: every cell of the table against the table as written for this
// system, and the actions' effects on a key whose transport is a socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include "dul_support.h"

namespace {

// The table, one line per event code, as "states: action -> next" cells ("by" = the
// action decides). Transcribed by hand, so that a slip in the code's array shows.
const std::map<int, std::string> kExpected = {
    {0, "1: AE-1 -> 4"},
    {1, "4: AE-2 -> 5"},
    {2, "2: AA-1 -> 13; 3, 6-12: AA-8 -> 13; 5: AE-3 -> 6; 13: AA-6 -> 13"},
    {3, "2: AA-1 -> 13; 3, 6-12: AA-8 -> 13; 5: AE-4 -> 1; 13: AA-6 -> 13"},
    {4, "1: AE-5 -> 2"},
    {5, "2: AE-6 -> by; 3, 6-12: AA-8 -> 13; 5: AA-4 -> 1; 13: AA-7 -> 13"},
    {6, "3: AE-7 -> 6"},
    {7, "3: AE-8 -> 13"},
    {8, "6: DT-1 -> 6; 8: AR-7 -> 8"},
    {9, "2: AA-1 -> 13; 3, 5, 8-12: AA-8 -> 13; 6: DT-2 -> 6; 7: AR-6 -> 7; 13: AA-6 -> 13"},
    {10, "6: AR-1 -> 7"},
    {11, "2: AA-1 -> 13; 3, 5, 8-12: AA-8 -> 13; 6: AR-2 -> 8; 7: AR-8 -> by; 13: AA-6 -> 13"},
    {12,
     "2: AA-1 -> 13; 3, 5, 6, 8, 9, 12: AA-8 -> 13; 7, 11: AR-3 -> 1; 10: AR-10 -> 12; 13: AA-6 -> "
     "13"},
    {13, "8, 12: AR-4 -> 13; 9: AR-9 -> 11"},
    {14, "3, 5-12: AA-1 -> 13; 4: AA-2 -> 1"},
    {15, "2, 13: AA-2 -> 1; 3, 5-12: AA-3 -> 1"},
    {16, "2: AA-5 -> 1; 3-12: AA-4 -> 1; 13: AR-5 -> 1"},
    {17, "2, 13: AA-2 -> 1; 7: AA-2T -> 1"},
    {18, "2: AA-1 -> 13; 3, 5-12: AA-8 -> 13; 13: AA-7 -> 13"},
};

// Turns an action's written name into its enumerator for parseRow. The names are looked up with
// at(), so a misspelt action in kExpected throws instead of passing as an empty cell. AA-2T is an
// entry of its own, which keeps it distinct from AA-2 in the comparison.
const std::map<std::string, DulAction> kActionNames = {
    {"AE-1", DulAction::AE_1},   {"AE-2", DulAction::AE_2},   {"AE-3", DulAction::AE_3},
    {"AE-4", DulAction::AE_4},   {"AE-5", DulAction::AE_5},   {"AE-6", DulAction::AE_6},
    {"AE-7", DulAction::AE_7},   {"AE-8", DulAction::AE_8},   {"DT-1", DulAction::DT_1},
    {"DT-2", DulAction::DT_2},   {"AA-1", DulAction::AA_1},   {"AA-2", DulAction::AA_2},
    {"AA-2T", DulAction::AA_2T}, {"AA-3", DulAction::AA_3},   {"AA-4", DulAction::AA_4},
    {"AA-5", DulAction::AA_5},   {"AA-6", DulAction::AA_6},   {"AA-7", DulAction::AA_7},
    {"AA-8", DulAction::AA_8},   {"AR-1", DulAction::AR_1},   {"AR-2", DulAction::AR_2},
    {"AR-3", DulAction::AR_3},   {"AR-4", DulAction::AR_4},   {"AR-5", DulAction::AR_5},
    {"AR-6", DulAction::AR_6},   {"AR-7", DulAction::AR_7},   {"AR-8", DulAction::AR_8},
    {"AR-9", DulAction::AR_9},   {"AR-10", DulAction::AR_10},
};

// What one cell should hold. The defaults describe a cell without an action; state 0 lies outside
// the valid range, which starts at 1, and the table test does not compare the next state of such a
// cell.
struct ExpectedCell {
    DulAction action = DulAction::NoAction;
    DulState next = DulState(0);
};

// Expands one row of kExpected into a map keyed by state. Groups are split at ';', then each at
// its ':' and "->". For example "3, 6-12: AA-8 -> 13" yields eight equal cells, for state 3 and
// for states 6 to 12. States the row does not name stay out of the map, and the caller takes them
// as having no action.
std::map<int, ExpectedCell> parseRow(const std::string& row) {
    std::map<int, ExpectedCell> cells;
    std::stringstream groups(row);
    std::string group;
    while (std::getline(groups, group, ';')) {
        // The search is for the two characters "->" because action names hold a '-' themselves: in
        // "1: AE-1 -> 4" a search for '-' alone would stop inside AE-1.
        size_t colon = group.find(':'), arrow = group.find("->");
        std::string states = group.substr(0, colon);
        // Reading the name through a stream drops the blanks on both sides, which would otherwise
        // make the lookup in kActionNames throw.
        std::stringstream actionPart(group.substr(colon + 1, arrow - colon - 1));
        std::string action, next = group.substr(arrow + 2);
        actionPart >> action;
        ExpectedCell cell{kActionNames.at(action), next.find("by") != std::string::npos
                                                       ? DUL_NEXT_STATE_BY_ACTION
                                                       : DulState(std::stoi(next))};
        std::stringstream list(states);
        std::string part;
        while (std::getline(list, part, ',')) {
            // "6-12" gives from 6 and to 12. A single state such as "3" has no dash, so the first
            // substr takes the whole part and the range is that one state. stoi skips the blank
            // left after a comma.
            size_t dash = part.find('-');
            int from = std::stoi(part.substr(0, dash));
            int to = dash == std::string::npos ? from : std::stoi(part.substr(dash + 1));
            for (int s = from; s <= to; ++s) cells[s] = cell;
        }
    }
    return cells;
}

// Walks the full grid of events and states, so a cell that has an action in the code but none in
// kExpected fails just as a wrong action does. A new event needs its row in kExpected first, or
// at() throws.
TEST(StateTable, EveryCellIsAsWritten) {
    DulKit kit;
    for (int event = 0; event < DUL_NUMBER_OF_EVENTS; ++event) {
        auto cells = parseRow(kExpected.at(event));
        for (int state = 1; state <= DUL_NUMBER_OF_STATES; ++state) {
            SCOPED_TRACE("event " + std::to_string(event) + " state " + std::to_string(state));
            const StateTableEntry& entry =
                kit.fsm->stateTableEntry(DulEvent(event), DulState(state));
            // A state missing from the row must be an empty cell in the code's table as well. For
            // event 6 only state 3 is listed, so each other state is expected to have NoAction and
            // no routine.
            ExpectedCell want = cells.count(state) ? cells[state] : ExpectedCell{};
            EXPECT_EQ(entry.event, DulEvent(event));
            EXPECT_EQ(entry.state, DulState(state));
            EXPECT_EQ(entry.action, want.action);
            EXPECT_STREQ(entry.eventDescription, DULfsm::eventDescription(DulEvent(event)));
            if (want.action == DulAction::NoAction) {
                EXPECT_EQ(entry.routine, nullptr);
            } else {
                EXPECT_EQ(entry.nextState, want.next);
                EXPECT_NE(entry.routine, nullptr);
                EXPECT_STREQ(entry.actionDescription, DULfsm::actionDescription(want.action));
            }
        }
    }
    // The two departures from the standard's table, and texts that are the system's own.
    EXPECT_EQ(kit.fsm->stateTableEntry(DulEvent(5), DulState(5)).action, DulAction::AA_4);
    EXPECT_EQ(kit.fsm->stateTableEntry(DulEvent(17), DulState(7)).action, DulAction::AA_2T);
    EXPECT_STREQ(kit.fsm->stateTableEntry(DulEvent(17), DulState(7)).actionDescription,
                 "AA 2 Close Transport (Read Timeout)");
    EXPECT_STREQ(kit.fsm->stateTableEntry(DulEvent(5), DulState(2)).eventDescription,
                 "A-ASSOCIATE-RQ PDU (on tranport)");
    EXPECT_STREQ(kit.fsm->stateTableEntry(DulEvent(0), DulState(1)).actionDescription,
                 "AE 1 Transport Connect");
    EXPECT_STREQ(kit.fsm->stateTableEntry(DulEvent(12), DulState(10)).actionDescription,
                 "AR 10 Confirm Release");
    EXPECT_EQ(kit.fsm->initializeFSM(), DulNormal);  // a second binding changes nothing
    EXPECT_STREQ(kit.fsm->stateTableEntry(DulEvent(0), DulState(1)).actionDescription,
                 "AE 1 Transport Connect");
}

// An association key whose transport is one end of a socket pair.
struct PairedKey {
    // Builds a key already in the given state, with no network or negotiation behind it. One end
    // of the pair becomes the key's socket and the other stays with the test as the peer, so bytes
    // the actions send can be read back and PDUs can be fed in.
    explicit PairedKey(int state, int function = DUL_AEBOTH, uint32_t maxPDU = 16384) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peer = fds[1];
        // One zeroed block holds the key and, right behind it, the fragment buffer, so a single
        // free releases both. With the default maxPDU the buffer has 16384 + 100 = 16484 bytes;
        // this size and fragmentBufferLength below must change together.
        memory = std::calloc(1, sizeof(DulAssociationKey) + maxPDU + 100);
        key = new (memory) DulAssociationKey();
        dulCopyField(key->keyType, DUL_KEY_ASSOCIATION);
        dulCopyField(key->networkType, DUL_NETWORK_TCP);
        key->applicationFunction = function;
        key->protocolState = DulState(state);
        key->timeout = 2;
        key->maxPDVInput = maxPDU;
        // The next read starts with a PDU head. Tests that call the state machine directly with a
        // PDU event set this to DUL_HEAD_READ themselves.
        key->inputState = DUL_HEAD_NEEDED;
        key->pdvIndex = -1;
        key->fragmentBuffer = static_cast<uint8_t*>(memory) + sizeof(DulAssociationKey);
        key->fragmentBufferLength = maxPDU + 100;
        key->socket = fds[0];
    }
    // Either end may be gone by now: actions that close the transport leave DUL_NO_SOCKET in the
    // key, and a test that closes the peer sets it to -1. The checks keep a descriptor from being
    // closed twice, when its number might already belong to another file.
    ~PairedKey() {
        if (key->socket >= 0) close(key->socket);
        if (peer >= 0) close(peer);
        std::free(memory);
    }
    // Owns the storage; key and its fragment buffer point into this block and must not be freed on
    // their own.
    void* memory;
    DulAssociationKey* key;
    int peer;
};

// Offers two ways into the state machine: run() hands it an event directly, whereas read() lets
// DUL_ReadPDVs work out the event from what arrives on the socket. Both pass a null network and
// act on the key's current state.
class FsmTest : public ::testing::Test {
  protected:
    CONDITION run(PairedKey& k, int event, void* params = nullptr) {
        return kit.fsm->PRV_StateMachine(nullptr, &k.key, DulEvent(event), k.key->protocolState,
                                         params);
    }
    CONDITION read(PairedKey& k, int mode = WaitBounded, int timeout = 2) {
        return kit.dul->DUL_ReadPDVs(&k.key, nullptr, mode, timeout);
    }
    DulKit kit;
};

// A refused call must leave the key's state alone. Three refusals are tried: an empty cell within
// the table, an event outside it and a state outside it.
TEST_F(FsmTest, NoActionAndOutOfRangeLeaveTheStateAndSayWhy) {
    PairedKey k(2);
    EXPECT_EQ(run(k, 6), DulFsmError);
    EXPECT_TRUE(kit.logged("(DULfsm::PRV_StateMachine): No action defined, state: 2 event 6"));
    EXPECT_TRUE(stackHolds(DulFsmError, "DUL Finite State Machine Error, State: 2 Event 6"));
    EXPECT_EQ(k.key->protocolState, DulState::Sta2);

    // The valid events are 0 to 18, so 19 is the first value past the end and -1 the one before
    // the start. Either would index outside the table if it were not checked.
    for (int event : {19, -1}) {
        EXPECT_EQ(
            kit.fsm->PRV_StateMachine(nullptr, &k.key, DulEvent(event), DulState::Sta2, nullptr),
            DulFsmError);
        EXPECT_TRUE(kit.logged("(DULfsm::PRV_StateMachine): Bad event: " + std::to_string(event)));
    }
    // Valid states run from 1 to 13, and these are the neighbours on both sides. The bad state is
    // passed as an argument while the key stays in state 2, and the event is a valid one, so only
    // the state check can refuse the call.
    for (int state : {0, 14}) {
        EXPECT_EQ(kit.fsm->PRV_StateMachine(nullptr, &k.key, DulEvent::TransportConnIndication,
                                            DulState(state), nullptr),
                  DulFsmError);
        EXPECT_TRUE(kit.logged("(DULfsm::PRV_StateMachine): Bad state: " + std::to_string(state)));
    }
    EXPECT_TRUE(
        kit.logged("(DULfsm::PRV_StateMachine): This must be a coding error of some kind."));
    EXPECT_EQ(k.key->protocolState, DulState::Sta2);
}

// Each case puts a fresh key in a state, fires one event and checks the returned condition, the
// next state and whether ARTIM runs afterwards. Actions that send an abort are also checked by the
// bytes that reach the peer.
TEST_F(FsmTest, ActionsWithoutTransportWork) {
    struct Case {
        const char* name;
        int function, state, event;
        CONDITION cond;
        int next;
        bool artimBefore, artimRunning;
    };
    // The two AR-8 cases cover the cell marked "by" in kExpected: the same event in state 7 leads
    // to 9 for a pure requester and to 10 for DUL_AEBOTH, so the action has to set the state from
    // the key's applicationFunction.
    const std::vector<Case> cases = {
        {"AR-2 peer asks for release", DUL_AEBOTH, 6, 11, DulPeerRequestedRelease, 8, false, false},
        {"AR-8 collision, requester only", DUL_AEREQUESTOR, 7, 11, DulPeerRequestedRelease, 9,
         false, false},
        {"AR-8 collision on an AE BOTH network", DUL_AEBOTH, 7, 11, DulPeerRequestedRelease, 10,
         false, false},
        {"AR-10 release confirmed in collision", DUL_AEBOTH, 10, 12, DulReleaseConfirmed, 12, false,
         false},
        {"AA-5 transport closed while awaiting the request", DUL_AEBOTH, 2, 16, DulNormal, 1, true,
         false},
        {"AR-5 transport closed in state 13", DUL_AEBOTH, 13, 16, DulNormal, 1, true, false},
        {"AA-2T no release answer in time", DUL_AEBOTH, 7, 17, DulReadTimeout, 1, true, false},
        {"AA-3 peer abort", DUL_AEBOTH, 6, 15, DulPeerAborted, 1, false, false},
        {"AA-8 request PDU in state 6", DUL_AEBOTH, 6, 5, DulNormal, 13, false, true},
        {"AA-7 request PDU in state 13", DUL_AEBOTH, 13, 5, DulNormal, 13, false, false},
        {"AA-1 P-DATA before the request", DUL_AEBOTH, 2, 9, DulNormal, 13, false, true},
        {"request PDU while awaiting the answer (departure: AA-4)", DUL_AEBOTH, 5, 5,
         DulPeerAborted, 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The condition stack is shared by all keys. Without this, the depth and stackHolds checks
        // below could be answered by conditions of the case before.
        ConditionClass::clearForTest();
        PairedKey k(c.state, c.function);
        // A start time of 0 means that the timer is not running; the check after the run relies on
        // the same meaning.
        k.key->timerStart = c.artimBefore ? dulSeconds() : 0;
        // Events that come from a PDU find its head already read, as the service operations leave
        // it.
        if (c.event == 5 || c.event == 9 || c.event == 11 || c.event == 12 || c.event == 15) {
            k.key->inputState = DUL_HEAD_READ;
            // The head must agree with the event: association request is type 1, P-DATA 4, release
            // request 5, release reply 6 and abort 7.
            k.key->nextPDUType = c.event == 5    ? 1
                                 : c.event == 9  ? 4
                                 : c.event == 11 ? 5
                                 : c.event == 12 ? 6
                                                 : 7;
            // A release PDU has a body of four bytes, which is really sent below so that an action
            // reading it does not wait for bytes that never come. The P-DATA head announces an
            // empty body, leaving nothing to fetch.
            k.key->nextPDULength = c.event == 9 ? 0 : 4;
            if (c.event == 11 || c.event == 12) sendOn(k.peer, {0, 0, 0, 0});
        }
        CONDITION got = run(k, c.event);
        EXPECT_EQ(got, c.cond);
        EXPECT_EQ(k.key->protocolState, DulState(c.next));
        EXPECT_EQ(k.key->timerStart != 0, c.artimRunning);
        if (c.cond == DulReadTimeout) {
            EXPECT_EQ(ConditionClass::depth(), 0);  // returned, not pushed
        }
        if (c.cond == DulPeerAborted) {
            EXPECT_TRUE(
                stackHolds(DulPeerAborted, "Peer aborted Association (or never connected)"));
            EXPECT_EQ(k.key->socket, DUL_NO_SOCKET);
        }
        if (c.event == 5 && c.next == 13) {  // an A-ABORT with source 2, reason 2 went out
            EXPECT_EQ(receivePDUOn(k.peer, 1000), (Bytes{7, 0, 0, 0, 0, 4, 0, 0, 2, 2}));
        }
        if (c.event == 9 && c.state == 2) {  // the provider found an unexpected PDU
            EXPECT_EQ(receivePDUOn(k.peer, 1000), (Bytes{7, 0, 0, 0, 0, 4, 0, 0, 2, 2}));
        }
    }
}

// In state 13 an incoming PDU is dropped by AA-6 without a state change. What matters is that
// exactly its body is taken from the stream, since the next head follows directly.
TEST_F(FsmTest, IgnoredPduIsDiscardedExactlyAndTheNextHeadIsRead) {
    PairedKey k(13);
    k.key->timerStart = dulSeconds();
    // The item is 4 + 2 + 3000 = 3006 bytes long. Both PDUs are sent together, so discarding one
    // byte too few or too many would make the second read see something other than a release
    // request.
    Bytes data = pdu(4, pdvItem(1, 3, Bytes(3000, 0xAB)));
    ASSERT_TRUE(sendOn(k.peer, cat({data, pdu(5, {0, 0, 0, 0})})));
    EXPECT_EQ(read(k), DulNormal);  // AA-6
    EXPECT_EQ(k.key->inputState, DUL_HEAD_NEEDED);
    EXPECT_EQ(k.key->protocolState, DulState::Sta13);
    EXPECT_EQ(read(k), DulNormal);  // the release request, ignored likewise
    EXPECT_EQ(k.key->nextPDUType, DUL_TYPERELEASERQ);
    EXPECT_EQ(k.key->inputState, DUL_HEAD_NEEDED);
}

// Guards the step from one PDU to the next after AR-2. Were the four body bytes left unread, the
// next head would be made of 0, 0, 0, 0, 7, 0 and the abort behind them would not be recognized.
TEST_F(FsmTest, ReleaseRequestBodyIsConsumedSoTheNextReadStartsFresh) {
    PairedKey k(6);
    ASSERT_TRUE(sendOn(k.peer, cat({pdu(5, {0, 0, 0, 0}), pdu(7, {0, 0, 0, 0})})));
    EXPECT_EQ(read(k), DulPeerRequestedRelease);
    EXPECT_EQ(k.key->protocolState, DulState::Sta8);
    EXPECT_EQ(read(k), DulPeerAborted);  // the abort that followed, not the old head again
    EXPECT_EQ(k.key->protocolState, DulState::Sta1);
}

// One read takes in the whole P-DATA PDU, and each DUL_NextPDV call then hands out one item
// without touching the socket, until DulNoPDVs reports that the buffer is used up.
TEST_F(FsmTest, PDataItemsAreHandedOutInOrder) {
    PairedKey k(6);
    // The control bytes 1, 2 and 3 cover both flags: value 1 marks a command and value 2 the last
    // fragment. So the first item is a command with more to come, the second a last data-set
    // fragment and the third a last command fragment. The differing lengths and fill letters
    // expose a wrong offset between items.
    Bytes body = cat({pdvItem(1, 1, Bytes(98, 'a')), pdvItem(3, 2, Bytes(18, 'b')),
                      pdvItem(5, 3, Bytes(5, 'c'))});
    ASSERT_TRUE(sendOn(k.peer, pdu(4, body)));
    ASSERT_EQ(read(k), DulPDataArrived);
    struct Want {
        uint32_t length;
        uint8_t context, type;
        uint32_t last;
        char fill;
    };
    for (const Want& w : {Want{98, 1, DUL_COMMANDPDV, 0, 'a'}, Want{18, 3, DUL_DATASETPDV, 1, 'b'},
                          Want{5, 5, DUL_COMMANDPDV, 1, 'c'}}) {
        DulPdv pdv{};
        ASSERT_EQ(kit.dul->DUL_NextPDV(&k.key, &pdv), DulNormal);
        EXPECT_EQ(pdv.fragmentLength, w.length);
        EXPECT_EQ(pdv.presentationContextID, w.context);
        EXPECT_EQ(pdv.pdvType, w.type);
        EXPECT_EQ(pdv.lastFragment, w.last);
        EXPECT_EQ(Bytes(static_cast<uint8_t*>(pdv.data),
                        static_cast<uint8_t*>(pdv.data) + pdv.fragmentLength),
                  Bytes(w.length, uint8_t(w.fill)));
    }
    DulPdv none{};
    EXPECT_EQ(kit.dul->DUL_NextPDV(&k.key, &none), DulNoPDVs);
    EXPECT_TRUE(stackHolds(DulNoPDVs, "DUL No PDVs available in current buffer"));
}

// Offered memory takes the fragment of a P-DATA-TF only when the PDU holds that one data-set
// PDV and it fits; anything else is handed out from the key's buffer as always, and the
// offer is spent by the read either way.
TEST_F(FsmTest, FragmentLandsInOfferedMemoryOnlyAsTheOnlyDataItemOfItsPdu) {
    struct Case {
        const char* name;
        Bytes body;
        bool lands;
    };
    const std::vector<Case> cases = {
        {"one data-set PDV, last", pdvItem(3, 2, Bytes(4000, 'd')), true},
        {"one data-set PDV, not last", pdvItem(3, 0, Bytes(10, 'd')), true},
        {"an empty data-set PDV", pdvItem(3, 2, {}), true},
        {"one command PDV", pdvItem(3, 3, Bytes(10, 'c')), false},
        {"two data-set PDVs", cat({pdvItem(3, 0, Bytes(10, 'a')), pdvItem(3, 2, Bytes(5, 'b'))}),
         false},
        {"a fragment larger than the room", pdvItem(3, 2, Bytes(5000, 'd')), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PairedKey k(6);
        // The size sits between two of the cases: a fragment of 4000 bytes fits into 4096, one of
        // 5000 does not. Both are well below the key's maxPDU, so the larger one can still arrive
        // through its own buffer.
        std::vector<uint8_t> area(4096, 0);
        // The same PDU twice: the second read has no offer.
        ASSERT_TRUE(sendOn(k.peer, cat({pdu(4, c.body), pdu(4, c.body)})));
        DUL::DUL_ReceiveFragmentInto(&k.key, area.data(), area.size());
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(read(k), DulPDataArrived);
            Bytes fragments;
            DulPdv pdv{};
            // Landing is judged by address, not by content: the PDV's data must point at the start
            // of the area. That is also how the empty fragment can be told apart, as it has no
            // bytes to compare.
            bool inArea = false;
            while (DUL::DUL_PDVWaiting(&k.key)) {
                ASSERT_EQ(kit.dul->DUL_NextPDV(&k.key, &pdv), DulNormal);
                const auto* data = static_cast<const uint8_t*>(pdv.data);
                inArea = inArea || data == area.data();
                fragments.insert(fragments.end(), data, data + pdv.fragmentLength);
                EXPECT_EQ(pdv.presentationContextID, 3);
            }
            EXPECT_EQ(inArea, c.lands && round == 0);
            // The fragments are the same wherever they were received.
            Bytes expected;
            uint8_t lastControl = 0;
            // Works out the expected fragments from the raw body, independently of the code under
            // test. An item's length counts the context and control bytes but not itself: for the
            // 10-byte fragment it is 12, so the data runs from at + 6 to at + 16, where the next
            // item begins.
            for (std::size_t at = 0; at < c.body.size();) {
                const uint32_t length = uint32_t(c.body[at]) << 24 |
                                        uint32_t(c.body[at + 1]) << 16 |
                                        uint32_t(c.body[at + 2]) << 8 | c.body[at + 3];
                lastControl = c.body[at + 5];
                expected.insert(expected.end(), c.body.begin() + at + 6,
                                c.body.begin() + at + 4 + length);
                at += 4 + length;
            }
            EXPECT_EQ(fragments, expected);
            // pdv and lastControl both belong to the last item here; in the case with two PDVs the
            // flag therefore comes from the second item's control byte, 2, and not from the first
            // one's 0.
            EXPECT_EQ(pdv.lastFragment, (lastControl & 2) != 0 ? 1u : 0u);
            if (c.lands && round == 0) {
                EXPECT_EQ(Bytes(area.begin(), area.begin() + expected.size()), expected);
            }
            // The area lives only as long as this case, so no pointer to it may stay in the key
            // after a read, whether the offer was used or not.
            EXPECT_EQ(k.key->fragmentArea, nullptr);
        }
    }
}

// Item lengths that do not fill the PDU exactly must make the read fail as a whole, with the same
// condition and log lines whether or not memory was offered.
TEST_F(FsmTest, IllFormedPData) {
    struct Case {
        const char* name;
        Bytes body;
    };
    // The first body holds a sound item of 16 bytes followed by a length of 7 with nothing behind
    // it. The second announces 50 bytes where 12 follow. Lengths 1 and 0 are too small for the
    // context and control bytes that an item must have.
    const std::vector<Case> cases = {
        {"items 4 bytes short of the length", cat({pdvItem(1, 2, Bytes(10, 0)), be32(7)})},
        {"item running past the PDU", cat({be32(50), {1, 2}, Bytes(10, 0)})},
        {"length field cut off", cat({pdvItem(1, 2, Bytes(10, 0)), {0, 0}})},
        {"item of 1 byte", cat({be32(1), {1}})},
        {"item of 0 bytes", be32(0)},
        {"no item at all", {}},
    };
    // Offered memory changes how the body is read, so each fault has to be found on both paths.
    for (const bool offered : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) +
                         (offered ? ", memory offered for the fragment" : ""));
            ConditionClass::clearForTest();
            // The log is emptied along with the condition stack, since all cases expect the same
            // texts and an earlier one would otherwise satisfy the checks.
            kit.view.clear();
            PairedKey k(6);
            uint8_t area[64];
            if (offered) DUL::DUL_ReceiveFragmentInto(&k.key, area, sizeof area);
            ASSERT_TRUE(sendOn(k.peer, pdu(4, c.body)));
            EXPECT_EQ(read(k), DulIllegalPdu);
            EXPECT_TRUE(stackHolds(DulIllegalPdu, "DUL Illegal or ill-formed pdu of type: 04"));
            EXPECT_TRUE(kit.loggedPrefix(
                "(DULfsm::DT_2_IndicatePData) PDV Lengths don't add up correctly: "));
            EXPECT_TRUE(
                kit.logged("(DULfsm::DT_2_IndicatePData) In DT_2_IndicatePData.  This probably "
                           "indicates a malformed P DATA PDU."));
            DulPdv none{};
            // Nothing is handed out from a refused PDU, not even the sound first item that two of
            // the bodies contain.
            EXPECT_EQ(kit.dul->DUL_NextPDV(&k.key, &none), DulNoPDVs);
        }
}

TEST_F(FsmTest, OverLongPDataAndUnknownTypeAreRefusedAtTheHeadWithAProviderAbort) {
    // Refused at the head, answered by AA-8 with source 2 and the reason that names the fault.
    PairedKey k(6, DUL_AEBOTH, 16384);
    // Only the six-byte head is sent, announcing one byte more than the limit of 16384. The
    // refusal therefore has to come from the head alone; waiting for the body would end in a
    // time-out.
    ASSERT_TRUE(sendOn(k.peer, cat({{4, 0}, be32(16385)})));
    EXPECT_EQ(read(k), DulNormal);
    EXPECT_EQ(k.key->protocolState, DulState::Sta13);
    EXPECT_TRUE(stackHolds(DulIllegalPduLength,
                           "DUL Illegal PDU Length 16385.  Max expected 16384 in readPDUHead"));
    EXPECT_EQ(receivePDUOn(k.peer, 1000), (Bytes{7, 0, 0, 0, 0, 4, 0, 0, 2, 6}));

    PairedKey u(6);
    ASSERT_TRUE(sendOn(u.peer, cat({{9, 0}, be32(4), Bytes(4, 0)})));
    EXPECT_EQ(read(u), DulNormal);
    EXPECT_EQ(u.key->protocolState, DulState::Sta13);
    EXPECT_TRUE(stackHolds(DulUnrecognizedPdu, "Unrecognized PDU type:  9"));
    EXPECT_EQ(receivePDUOn(u.peer, 1000), (Bytes{7, 0, 0, 0, 0, 4, 0, 0, 2, 1}));

    // PDV items that do not add up: an invalid PDU parameter.
    PairedKey p(6);
    // The item claims 40 bytes while the PDU ends after its context and control bytes. The head is
    // acceptable here, so the fault shows only in DT-2: the read returns DulIllegalPdu, unlike the
    // two refusals above that return DulNormal, yet the abort and state 13 follow just the same.
    ASSERT_TRUE(sendOn(p.peer, pdu(4, cat({be32(40), {1, 3}}))));
    EXPECT_EQ(read(p), DulIllegalPdu);
    EXPECT_EQ(p.key->protocolState, DulState::Sta13);
    EXPECT_EQ(receivePDUOn(p.peer, 1000), (Bytes{7, 0, 0, 0, 0, 4, 0, 0, 2, 6}));
}

// Checks how long a read waits between PDUs in bounded and unbounded mode. The limits are loose
// enough for a busy machine but still tell the right wait from a wrong one.
TEST_F(FsmTest, ReadTimeOutsAreShortAndCountTheRunningArtim) {
    using clock = std::chrono::steady_clock;
    PairedKey k(6);
    auto start = clock::now();
    EXPECT_EQ(read(k, WaitBounded, 1), DulReadTimeout);
    auto took = clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    // A time-out between PDUs is an ordinary outcome: it is returned without a condition being
    // pushed, and the association stays in state 6, ready for another read.
    EXPECT_EQ(ConditionClass::depth(), 0);
    EXPECT_EQ(k.key->protocolState, DulState::Sta6);

    // With ARTIM started 2 s ago and a time-out of 3 s, the wait is about 1 s.
    k.key->timerStart = dulSeconds() - 2;
    start = clock::now();
    EXPECT_EQ(read(k, WaitBounded, 3), DulReadTimeout);
    // The two seconds already spent count against the three allowed. A read that ignored the
    // running timer would take the full 3 s and exceed this limit.
    EXPECT_LT(clock::now() - start, std::chrono::milliseconds(2200));

    // Mode 0 waits until the peer closes.
    PairedKey c(6);
    // The delay gives the main thread time to enter the read, so that the close ends a wait
    // already under way. Setting peer to -1 keeps the destructor from closing it again.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        close(c.peer);
        c.peer = -1;
    });
    EXPECT_EQ(read(c, WaitUnbounded, -1), DulPeerAborted);  // closed: event 16, AA-4
    // The thread refers to c and writes c.peer, so it must have ended before c is destroyed.
    closer.join();
}

// A peer that falls silent inside a PDU must not hold the reader, even in the mode without a
// time-out. The key's own timeout bounds the wait, after which the association is aborted and the
// transport closed.
TEST_F(FsmTest, PeerStallingInsideAPduIsAbortedAfterTheTimeout) {
    using clock = std::chrono::steady_clock;
    struct Case {
        Bytes partial;
        bool offered;  // memory offered for the fragment: the body is read in two pieces
    };
    const Bytes itemStarted = cat({{4, 0}, be32(100), be32(98), {1}});
    // Here the lengths agree, 4 + 96 = 100, and the item is a data-set PDV whose 94-byte fragment
    // fits the 256-byte area. With only 10 of the 94 bytes sent, the stall falls in the fragment
    // itself.
    const Bytes itemHeadSent = cat({{4, 0}, be32(100), be32(96), {1, 2}, Bytes(10, 0)});
    // The stall is placed at three depths: within the six-byte PDU head, within the item's own
    // head, and within the fragment. The second is tried both with and without offered memory.
    for (const Case& c : {Case{Bytes{4, 0, 0}, false}, Case{itemStarted, false},
                          Case{itemStarted, true}, Case{itemHeadSent, true}}) {
        PairedKey k(6);
        k.key->timeout = 1;
        uint8_t area[256];
        if (c.offered) DUL::DUL_ReceiveFragmentInto(&k.key, area, sizeof area);
        ASSERT_TRUE(sendOn(k.peer, c.partial));
        auto start = clock::now();
        // Mode 0 has no time-out of its own, yet the half-sent PDU cannot hold the thread.
        CONDITION got = read(k, WaitUnbounded, -1);
        EXPECT_LT(clock::now() - start, std::chrono::milliseconds(2500));
        EXPECT_TRUE(got == DulPeerAborted || got == DulNetworkClosed) << std::hex << got;
        EXPECT_EQ(k.key->socket, DUL_NO_SOCKET);
        EXPECT_TRUE(kit.logged(
            "(DULfsm::readTCP) The peer stopped in the middle of a PDU; association aborted."));
        // The abort was written before the key's end was closed, so the peer can still read it.
        // Source 2 is the provider, and reason 0 gives no particular cause.
        EXPECT_EQ(receivePDUOn(k.peer, 1000), (Bytes{7, 0, 0, 0, 0, 4, 0, 0, 2, 0}));
    }
}

}  // namespace
