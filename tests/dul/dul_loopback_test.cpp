// The service operations over loopback TCP: against a raw scripted peer, and the
// project's own requester against its own acceptor (in a child process, since each
// process holds one network and one condition stack).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "dul_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Fixture holding one kit, one network and one association. The kit is rebuilt for each test; the
// raw handles are owned here and given back in TearDown.
class NetworkTest : public ::testing::Test {
  protected:
    // Gives back whatever the test left open, the association before the network it came from. A
    // test may drop either one itself, because dropping sets the handle to null and the checks
    // then skip it.
    void TearDown() override {
        if (association != nullptr) kit.dul->DUL_DropAssociation(&association);
        if (network != nullptr) kit.dul->DUL_DropNetwork(&network);
        kit.dul->DUL_FreeParameterLists(&params);
    }
    // Opens the accepting network with the same limit, in seconds, for both time-outs. A failed
    // ASSERT in a helper like this one leaves only the helper, so the test body would still run
    // on.
    void openAcceptor(int timeout = 2) {
        kit.dul->setAssociationTimeoutOverride(timeout);
        kit.dul->setAssociationRequestTimeout(timeout);
        // Port 0 lets the system choose a free port, and the call writes the chosen one back; the
        // peers connect to that number.
        port = 0;
        ASSERT_EQ(kit.dul->DUL_OpenNetwork("NETWORK TCP", "AE ACCEPTOR", &port, 180, 2, &network),
                  DulNormal);
        ASSERT_GT(port, 0);
    }
    void openRequestor(int timeout = 2) {
        kit.dul->setAssociationTimeoutOverride(timeout);
        int none = 0;
        ASSERT_EQ(kit.dul->DUL_OpenNetwork("NETWORK TCP", "AE REQUESTOR", &none, 180, 2, &network),
                  DulNormal);
    }
    CONDITION receive(int mode = WaitUnbounded) {
        // Clears the whole block without freeing its lists, so a test that receives twice calls
        // DUL_FreeParameterLists in between. The maximum PDU has to be set again after the
        // clearing, since a value of 0 lies below the accepted range.
        params = DulAssociationParams{};
        params.maxPDU = 16384;
        dulCopyField(params.acceptorImplementationClassUID, "1.2.826.0.1.3680043.9.7433.2");
        dulCopyField(params.acceptorImplementationVersionName, "VASTRO17APR98");
        return kit.dul->DUL_ReceiveAssociationRQ(&network, mode, &params, &association);
    }
    // A raw peer associates (verification, IVLE); the acceptor accepts.
    void associateRaw(TestPeer& peer, const Bytes& rq = verificationRQ()) {
        // The peer connects and sends on its own thread while this one waits in receive(). The
        // join comes before the peer is used again, so the two threads do not share its socket.
        std::thread client([&] {
            ASSERT_TRUE(peer.connectTo(port));
            ASSERT_TRUE(peer.send(rq));
        });
        ASSERT_EQ(receive(), DulNormal);
        client.join();
        // State 3 means that the request has been read and the local answer is awaited. The
        // accepted context is then added to the params that receive() filled, and the
        // acknowledgement built from them leads to state 6, where data can flow.
        ASSERT_EQ(association->protocolState, DulState::Sta3);
        addAccepted(*kit.dul, params,
                    {{1, kVerification, {}, RoleDefault, RoleDefault, 0, kImplicitLE}});
        ASSERT_EQ(kit.dul->DUL_AcknowledgeAssociationRQ(&association, &params), DulNormal);
        // Takes the A-ASSOCIATE-AC off the peer's socket, so that the next PDU a test reads from
        // the peer is the one it provoked itself.
        ASSERT_TRUE(peer.expect(DUL_TYPEASSOCIATEAC));
        ASSERT_EQ(association->protocolState, DulState::Sta6);
    }

    DulKit kit;
    DulNetworkKey* network = nullptr;
    DulAssociationKey* association = nullptr;
    DulAssociationParams params{};
    int port = 0;
};

// One association from connection to release, as the table walks it: every transition the
// state machine makes, in order.
TEST_F(NetworkTest, AcceptedAssociationWalksTheTableFromConnectionToRelease) {
    struct Step {
        DulState from;
        DulEvent event;
        DulAction action;
        DulState to;
    };
    std::vector<Step> path;
    // The hook is set before the network is opened, so the very first transition, out of state 1,
    // is recorded as well.
    kit.fsm->setTransitionHook([&](DulState from, DulEvent event, DulAction action, DulState to) {
        path.push_back({from, event, action, to});
    });
    openAcceptor();
    TestPeer peer;
    associateRaw(peer);
    // One command fragment on context 1: the 3 is the message control header, with bit 0 for a
    // command and bit 1 for the last fragment.
    ASSERT_TRUE(peer.send(pdu(4, pdvItem(1, 3, {8, 0, 0, 0}))));
    ASSERT_EQ(kit.dul->DUL_ReadPDVs(&association, nullptr, WaitBounded, 2), DulPDataArrived);
    ASSERT_TRUE(peer.send(pdu(5, {0, 0, 0, 0})));
    ASSERT_EQ(kit.dul->DUL_ReadPDVs(&association, nullptr, WaitBounded, 2),
              DulPeerRequestedRelease);
    // This one call accounts for the last two steps of the table. It sends the answer and enters
    // state 13; the peer keeps its connection open, so the wait there ends by the timer and leads
    // to state 1.
    ASSERT_EQ(kit.dul->DUL_AcknowledgeRelease(&association), DulNormal);
    EXPECT_EQ(peer.receivePDU(), (Bytes{6, 0, 0, 0, 0, 4, 0, 0, 0, 0}));

    using S = DulState;
    using E = DulEvent;
    using A = DulAction;
    const std::vector<Step> expected = {
        {S::Sta1, E::TransportConnIndication, A::AE_5, S::Sta2},
        {S::Sta2, E::AssociateRQPdu, A::AE_6, S::Sta3},
        {S::Sta3, E::AssociateResponseAccept, A::AE_7, S::Sta6},
        {S::Sta6, E::PDataPdu, A::DT_2, S::Sta6},
        {S::Sta6, E::ReleaseRQPdu, A::AR_2, S::Sta8},
        {S::Sta8, E::ReleaseResponse, A::AR_4, S::Sta13},
        {S::Sta13, E::ArtimExpired, A::AA_2, S::Sta1},
    };
    // Checked with ASSERT, because the loop below indexes both vectors by the length of path.
    ASSERT_EQ(path.size(), expected.size());
    for (size_t i = 0; i < path.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        EXPECT_EQ(path[i].from, expected[i].from);
        EXPECT_EQ(path[i].event, expected[i].event);
        EXPECT_EQ(path[i].action, expected[i].action);
        EXPECT_EQ(path[i].to, expected[i].to);
    }
}

TEST_F(NetworkTest, OpeningTheNetwork) {
    int p = 0;
    ASSERT_EQ(kit.dul->DUL_OpenNetwork("NETWORK TCP", "AE BOTH", &p, 0, 2, &network), DulNormal);
    EXPECT_EQ(network->timeout, 100);  // 0 or less becomes 100
    EXPECT_EQ(network->applicationFunction, DUL_AEBOTH);
    // A process holds one network at a time: a second open is refused while the first exists, and
    // the caller's handle stays null.
    DulNetworkKey* second = nullptr;
    int q = 0;
    EXPECT_EQ(kit.dul->DUL_OpenNetwork("NETWORK TCP", "AE BOTH", &q, 180, 2, &second),
              DulNetworkAlreadyInitialized);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(kit.dul->DUL_DropNetwork(&network), DulNormal);
    EXPECT_EQ(network, nullptr);

    struct Case {
        const char* type;
        const char* mode;
        CONDITION cond;
        const char* text;
    };
    // Run after the first network is dropped, so that the refusal comes from the type or the mode
    // and not from a network already open.
    for (const Case& c : {Case{"NETWORK UDP", "AE BOTH", DulUnsupportedNetwork,
                               "Unsupported network type: NETWORK UDP"},
                          Case{"NETWORK TCP", "AE SOMETHING", DulUnrecognizedAE,
                               "Unrecognized Application Entity: AE SOMETHING"}}) {
        p = 0;
        EXPECT_EQ(kit.dul->DUL_OpenNetwork(c.type, c.mode, &p, 180, 2, &network), c.cond);
        EXPECT_TRUE(stackHolds(c.cond, c.text));
        EXPECT_EQ(network, nullptr);
    }
    p = 0;
    // Opening works again after the two failures, which shows that a refused open leaves nothing
    // behind that counts as a network. A positive time-out, here 180, is kept as given.
    EXPECT_EQ(kit.dul->DUL_OpenNetwork("NETWORK TCP", "AE REQUESTOR", &p, 180, 2, &network),
              DulNormal);
    EXPECT_EQ(network->timeout, 180);
}

TEST_F(NetworkTest, ChecksComeBeforeAnyNetworkActivity) {
    openAcceptor();
    struct Case {
        uint32_t maxPDU;
        CONDITION cond;
    };
    // Values on both sides of each limit: 4095 and 131073 are refused, while 4096 and 131072 (128
    // * 1024) pass the check and reach the look for a peer. No peer exists, so those two end with
    // DulNoAssociationRequest.
    for (const Case& c :
         {Case{4095, DulIllegalParameter}, Case{131073, DulIllegalParameter},
          Case{4096, DulNoAssociationRequest}, Case{131072, DulNoAssociationRequest}}) {
        SCOPED_TRACE(c.maxPDU);
        ConditionClass::clearForTest();
        params = DulAssociationParams{};
        params.maxPDU = c.maxPDU;
        auto start = Clock::now();
        EXPECT_EQ(kit.dul->DUL_ReceiveAssociationRQ(&network, WaitBounded, &params, &association),
                  c.cond);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));  // mode 1: at once
        if (c.cond == DulIllegalParameter) {
            EXPECT_TRUE(
                stackHolds(DulIllegalParameter,
                           "DUL Illegal parameter (maxPDU) in function DUL_ReceiveAssociationRQ"));
        } else {
            EXPECT_TRUE(stackHolds(DulNoAssociationRequest,
                                   "No requests for associations for this server"));
        }
        // Drops an association that the call may have left, so that the next turn starts with a
        // null handle.
        if (association != nullptr) kit.dul->DUL_DropAssociation(&association);
    }
    // The request itself is well formed, with a maximum PDU of 16384, so only the role of the
    // network can be the reason for the refusal.
    fillRequest(*kit.dul, params, {{1, kVerification, {kImplicitLE}}});
    EXPECT_EQ(kit.dul->DUL_RequestAssociation(&network, &params, &association), DulIllegalRequest);
    EXPECT_TRUE(stackHolds(DulIllegalRequest, "Attempt to request by acceptor"));

    // Handles: missing, and of the wrong kind.
    DulAssociationKey* none = nullptr;
    DulPdv pdv{};
    // A null key and a key of the wrong kind give different conditions, and the text on the stack
    // names the routine that was called.
    EXPECT_EQ(kit.dul->DUL_NextPDV(&none, &pdv), DulNullKey);
    EXPECT_TRUE(stackHolds(DulNullKey, "NULL key passed to routine: DUL_NextPDV"));
    // A network key passed off as an association key. The routines have to recognise the kind from
    // the key itself, as the cast hides it from the compiler.
    auto* wrong = reinterpret_cast<DulAssociationKey*>(network);
    EXPECT_EQ(kit.dul->DUL_NextPDV(&wrong, &pdv), DulIllegalKey);
    EXPECT_EQ(kit.dul->DUL_ReadPDVs(&wrong, nullptr, WaitBounded, 0), DulIllegalKey);
    EXPECT_TRUE(stackHolds(DulIllegalKey, "Illegal key passed to routine: DUL_ReadPDVs"));
}

TEST_F(NetworkTest, RequestorNetworkCannotAccept) {
    openRequestor();
    // A valid maximum, so that the refusal can only come from the network having been opened as a
    // requestor.
    params.maxPDU = 16384;
    EXPECT_EQ(kit.dul->DUL_ReceiveAssociationRQ(&network, WaitBounded, &params, &association),
              DulIllegalAccept);
    fillRequest(*kit.dul, params, {{1, kVerification, {kImplicitLE}}});
    // Lowered after fillRequest, which sets 16384 itself; the other way round the bad value would
    // be lost.
    params.maxPDU = 4095;
    EXPECT_EQ(kit.dul->DUL_RequestAssociation(&network, &params, &association),
              DulIllegalParameter);
    EXPECT_TRUE(stackHolds(DulIllegalParameter,
                           "DUL Illegal parameter (maxPDU) in function DUL_RequestAssociation"));
}

TEST_F(NetworkTest, StopRequestEndsTheAcceptWait) {
    openAcceptor();
    // The delay gives receive() time to enter its wait, so that the stop has to interrupt a wait
    // under way and is not simply found set at the start.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kit.dul->DUL_RequestStop(true);
    });
    auto start = Clock::now();
    EXPECT_EQ(receive(), DulStopped);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(5600));
    stopper.join();
    // A stop is an ordinary outcome: the code comes back as the return value and the condition
    // stack stays empty.
    EXPECT_EQ(ConditionClass::depth(), 0);  // returned, never pushed
    // Withdraws the stop, so that nothing after this line runs under it.
    kit.dul->DUL_RequestStop(false);
}

TEST_F(NetworkTest, StopRequestWakesALongAcceptWait) {
    // With an hour-long readability wait only the wake-up can end the wait: a stop that
    // merely waited for the poll to run out would hang here until the test's time-out.
    kit.dul->setAcceptWaitSeconds(3600);
    openAcceptor();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kit.dul->DUL_RequestStop(true);
    });
    // No time limit is checked here, unlike in the test before: if the stop did not wake the wait,
    // this call would not return for an hour.
    EXPECT_EQ(receive(), DulStopped);
    stopper.join();
    kit.dul->DUL_RequestStop(false);
    kit.dul->setAcceptWaitSeconds(DUL_ACCEPT_WAIT_SECONDS);
}

TEST_F(NetworkTest, StopRequestEndsTheWaitForASilentPeersFirstPdu) {
    openAcceptor(3600);  // only the stop can end this wait within the test's time
    TestPeer peer;
    // The system completes the connection while it is still queued on the listening socket, so
    // connecting before receive() runs does not block and needs no thread.
    ASSERT_TRUE(peer.connectTo(port));
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kit.dul->DUL_RequestStop(true);
    });
    EXPECT_EQ(receive(), DulStopped);
    stopper.join();
    // Whatever the stopped wait left in the handle is dropped here, and the handle must be null
    // afterwards.
    kit.dul->DUL_DropAssociation(&association);
    EXPECT_EQ(association, nullptr);
    kit.dul->DUL_RequestStop(false);
}

// Peers that connect but do not deliver a request. receive() still returns DulNormal for them;
// what happened shows in the protocol state, which is 1 when the peer ended the connection and 13
// when this side sent an A-ABORT and waits for the peer to close.
TEST_F(NetworkTest, PeersThatSendNoRequest) {
    openAcceptor(1);
    struct Case {
        const char* name;
        std::function<void(TestPeer&)> peer;
        int state;
        uint8_t abortReason;  // of the provider's A-ABORT in state 13
    };
    // The abort reasons follow the DICOM upper layer: 2 for a PDU that is unexpected in this
    // state, 6 for an invalid parameter value, 1 for an unrecognized PDU type. The two cases that
    // announce a wrong type or length send only the six header bytes, so the header alone must be
    // enough for the decision. The announced 1048576 bytes make 1048582 with the header.
    const std::vector<Case> cases = {
        {"connects and closes", [](TestPeer& p) { p.close(); }, 1, 0},
        {"sends half a request and closes",
         [](TestPeer& p) {
             Bytes rq = verificationRQ();
             p.send(Bytes(rq.begin(), rq.begin() + 40));
             p.close();
         },
         1, 0},
        {"sends an A-ABORT",
         [](TestPeer& p) {
             p.send(pdu(7, {0, 0, 0, 0}));
         },
         1, 0},
        {"sends a P-DATA-TF first",
         [](TestPeer& p) {
             p.send(pdu(4, pdvItem(1, 3, {1, 2})));
         },
         13, 2},
        {"announces a request longer than 1 MiB",
         [](TestPeer& p) {
             p.send(cat({{1, 0}, be32(1024 * 1024)}));
         },
         13, 6},
        {"sends a PDU type that does not exist",
         [](TestPeer& p) {
             p.send(cat({{0x47, 0x45}, be32(0x54202F20)}));
         },
         13, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPeer peer;
        // The ASSERT inside the lambda ends only the lambda. The thread is joined before peer is
        // used below, because some scripts close its socket.
        std::thread client([&] {
            ASSERT_TRUE(peer.connectTo(port));
            c.peer(peer);
        });
        auto start = Clock::now();
        EXPECT_EQ(receive(), DulNormal);
        // The time-out is one second, so 2.5 seconds leaves room for one wait but not for several
        // in a row.
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
        client.join();
        // No request was parsed, so the field is still empty from the clearing in receive().
        EXPECT_STREQ(params.applicationContextName, "");
        EXPECT_EQ(association->protocolState, DulState(c.state));
        if (c.state == 13 && peer.socket() >= 0) {
            // The A-ABORT has type 7 and a length of 4, then two reserved bytes, the source (2,
            // the provider) and the reason from the table. Reading it also proves that the abort
            // was sent and not only recorded in the state.
            EXPECT_EQ(peer.receivePDU(2000), (Bytes{7, 0, 0, 0, 0, 4, 0, 0, 2, c.abortReason}));
        }
        kit.dul->DUL_DropAssociation(&association);
        EXPECT_EQ(association, nullptr);
    }
}

TEST_F(NetworkTest, ConnectionsThatNeverCompleteARequestAreClosedAtTheirOwnDeadlines) {
    // They wait side by side: each is closed when its own time is up, none is handed to
    // the caller, and a genuine request behind them is handed over at once.
    openAcceptor(1);
    const Bytes rq = verificationRQ();
    TestPeer silent, half, genuine;
    ASSERT_TRUE(silent.connectTo(port));
    ASSERT_TRUE(half.connectTo(port));
    // The first 40 bytes end inside the fixed part of the request, so its length is already known
    // but the body is incomplete.
    ASSERT_TRUE(half.send(Bytes(rq.begin(), rq.begin() + 40)));
    // With a limit of one second, the slow two are now halfway to their deadline. The genuine
    // request arrives at about 0.5 seconds and must be handed over within 0.3, before either of
    // them expires.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(genuine.connectTo(port));
    ASSERT_TRUE(genuine.send(rq));
    auto start = Clock::now();
    EXPECT_EQ(receive(), DulNormal);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_STREQ(params.applicationContextName, kAppContext);
    EXPECT_STREQ(params.callingPresentationAddress, "127.0.0.1");
    kit.dul->DUL_DropAssociation(&association);
    // Freed here because the next receive() clears params and would lose the lists.
    kit.dul->DUL_FreeParameterLists(&params);

    // The slow two are closed about a second after their own arrival, not one after the
    // other.
    EXPECT_TRUE(silent.expectClosed(1500));
    // Both deadlines fall at about the same moment, so once the silent one is closed the other
    // needs only a short wait. Counted from start, both are due after about 0.5 seconds. Waiting
    // one after the other, the second would close near 1.5 and miss the limit of 1.3. No receive()
    // is running meanwhile, so the closing does not depend on a caller.
    EXPECT_TRUE(half.expectClosed(200));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1300));
    EXPECT_TRUE(
        kit.logged("(DUL::DUL_ReceiveAssociationRQ): No complete association request "
                   "within 1 seconds from 127.0.0.1; connection closed"));
    // The expired connections are gone and are not offered later: a bounded wait finds nothing and
    // the count of pending ones is zero.
    EXPECT_EQ(receive(WaitBounded), DulNoAssociationRequest);
    EXPECT_EQ(kit.dul->pendingConnections(), 0u);
}

TEST_F(NetworkTest, RequestsTheUpperLayerCannotAcceptAreRejectedOnTheWire) {
    // Each gets an A-ASSOCIATE-RJ (permanent, provider) and the connection waits in state
    // 13 for the peer to close; never a bare close.
    openAcceptor();
    const Bytes app = item(0x10, text(kAppContext));
    const Bytes verification = item(
        0x20, cat({{1, 0, 0, 0}, item(0x30, text(kVerification)), item(0x40, text(kImplicitLE))}));
    const Bytes user = item(0x50, cat({item(0x51, be32(16384)), item(0x52, text("1.2.3"))}));
    Bytes protocol2 = verificationRQ();
    // Bytes 0 to 5 are the PDU header, so bytes 6 and 7 hold the protocol version, high byte
    // first; changing byte 7 turns 0x0001 into 0x0002.
    protocol2[7] = 2;  // protocol version 0x0002
    struct Case {
        const char* name;
        Bytes rq;
        CONDITION cond;
        uint8_t reason;  // of the rejection, source 2
    };
    // Reason 2 stands for an unsupported protocol version and reason 1 for no reason given. The
    // short request has 42 bytes after its header, where the fixed part alone takes 68. The last
    // case ends with an item header that promises 40 bytes with none behind it, so a parser
    // trusting the item length would read beyond the PDU.
    const std::vector<Case> cases = {
        {"protocol version not supported", protocol2, DulUnsupportedProtocol, 2},
        {"no presentation context", pdu(1, associateBody("KELDRIN", "PEER", cat({app, user}))),
         DulIllegalPdu, 1},
        {"no application context item",
         pdu(1, associateBody("KELDRIN", "PEER", cat({verification, user}))), DulIllegalPdu, 1},
        {"shorter than its fixed part", pdu(1, cat({be16(1), Bytes(40, 0x20)})), DulIllegalPdu, 1},
        {"item running past the PDU",
         pdu(1, associateBody("KELDRIN", "PEER", cat({app, verification, {0x50, 0, 0, 40}}))),
         DulIllegalPdu, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPeer peer;
        std::thread client([&] {
            ASSERT_TRUE(peer.connectTo(port));
            peer.send(c.rq);
        });
        EXPECT_EQ(receive(), c.cond);
        client.join();
        // Type 3 with a length of 4: a reserved byte, result 1 (permanent), source 2 (the
        // provider) and the reason.
        EXPECT_EQ(peer.receivePDU(), (Bytes{3, 0, 0, 0, 0, 4, 0, 1, 2, c.reason}));
        // Although receive() returned an error, the association exists and waits in state 13. It
        // still has to be dropped, and only then is the peer expected to see the connection close.
        EXPECT_EQ(association->protocolState, DulState::Sta13);
        kit.dul->DUL_DropAssociation(&association);
        EXPECT_TRUE(peer.expectClosed(2000));
    }
}

TEST_F(NetworkTest, LargeRequestIsReadWhole) {
    openAcceptor();
    Bytes items = item(0x10, text(kAppContext));
    // Context identifiers are odd numbers in one byte, so they repeat after 128 contexts: i = 127
    // gives 255 and i = 128 gives 1 again. The count checked below shows that the repeated ones
    // are kept as separate entries.
    for (int i = 0; i < 300; ++i) {
        items = cat({items, item(0x20, cat({{uint8_t(2 * (i % 128) + 1), 0, 0, 0},
                                            item(0x30, text(kCTImage)),
                                            item(0x40, text(kImplicitLE)),
                                            item(0x40, text(kExplicitLE))}))});
    }
    items = cat({items, item(0x50, cat({item(0x51, be32(16384)), item(0x52, text("1.2.3"))}))});
    Bytes rq = pdu(1, associateBody("KELDRIN", "BIGPEER", items));
    // One context takes about 81 bytes, so 300 of them come to some 24300; the check guards the
    // test against a request that became too small to be worth reading in parts.
    ASSERT_GT(rq.size(), 20000u);
    TestPeer peer;
    std::thread client([&] {
        ASSERT_TRUE(peer.connectTo(port));
        peer.send(rq);
    });
    EXPECT_EQ(receive(), DulNormal);
    client.join();
    EXPECT_EQ(association->protocolState, DulState::Sta3);
    EXPECT_STREQ(params.callingAPTitle, "BIGPEER");
    EXPECT_EQ(LIST_Size(params.requestedPresentationContexts), 300);
    EXPECT_NE(params.callingPresentationAddress[0], '\0');
    EXPECT_EQ(std::strchr(params.callingPresentationAddress, '.') == nullptr,
              std::strcmp(params.callingPresentationAddress, "127.0.0.1") != 0);
}

TEST_F(NetworkTest, RequestsAreHandedOverAsTheyCompleteNotAsTheyArrived) {
    // A request larger than anything read ahead (about 120 KB), sent slowly in pieces,
    // does not hold up a small one that comes later and is complete first; then it is
    // handed over whole.
    openAcceptor(10);
    Bytes items = item(0x10, text(kAppContext));
    for (int i = 0; i < 1500; ++i) {
        items = cat({items, item(0x20, cat({{uint8_t(2 * (i % 128) + 1), 0, 0, 0},
                                            item(0x30, text(kCTImage)),
                                            item(0x40, text(kImplicitLE)),
                                            item(0x40, text(kExplicitLE))}))});
    }
    items = cat({items, item(0x50, cat({item(0x51, be32(16384)), item(0x52, text("1.2.3"))}))});
    const Bytes big = pdu(1, associateBody("KELDRIN", "BIGPEER", items));
    ASSERT_GT(big.size(), 100000u);
    TestPeer slow, quick;
    ASSERT_TRUE(slow.connectTo(port));
    std::thread sender([&] {
        // Rounded up, so that eight pieces cover the request; min() cuts the last one at the end.
        // With 60 ms after each piece, the last leaves about 420 ms after the first.
        const size_t piece = big.size() / 8 + 1;
        for (size_t at = 0; at < big.size(); at += piece) {
            slow.send(Bytes(big.begin() + static_cast<long>(at),
                            big.begin() + static_cast<long>(std::min(big.size(), at + piece))));
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
    });
    // After 100 ms only about two of the eight pieces are out, so the small request is sure to be
    // complete first although its connection is the later one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(quick.connectTo(port));
    ASSERT_TRUE(quick.send(verificationRQ()));
    EXPECT_EQ(receive(), DulNormal);
    EXPECT_STREQ(params.callingAPTitle, "RAWPEER") << "the small request, complete first";
    kit.dul->DUL_DropAssociation(&association);
    kit.dul->DUL_FreeParameterLists(&params);
    // Waits for the rest of the big request. The sender is joined only afterwards, because a send
    // may block until this side has read.
    EXPECT_EQ(receive(), DulNormal);
    sender.join();
    EXPECT_EQ(association->protocolState, DulState::Sta3);
    EXPECT_STREQ(params.callingAPTitle, "BIGPEER");
    EXPECT_EQ(LIST_Size(params.requestedPresentationContexts), 1500);
}

TEST_F(NetworkTest, RejectingChecksResultAndReasonAndSendsServiceUserSource) {
    openAcceptor();
    TestPeer peer;
    std::thread client([&] {
        ASSERT_TRUE(peer.connectTo(port));
        peer.send(verificationRQ());
    });
    ASSERT_EQ(receive(), DulNormal);
    client.join();
    // The members are result, source and reason. The first two are refused before anything is
    // sent, so the same association can still be rejected with the third.
    DulRejectParams badReason{1, 1, 4}, badResult{3, 1, 1}, good{1, 3, 2};
    EXPECT_EQ(kit.dul->DUL_RejectAssociationRQ(&association, &badReason), DulIllegalRejectReason);
    EXPECT_TRUE(
        stackHolds(DulIllegalRejectReason, "DUL Illegal reason for rejecting Association: 4"));
    EXPECT_EQ(kit.dul->DUL_RejectAssociationRQ(&association, &badResult), DulIllegalRejectResult);
    EXPECT_TRUE(
        stackHolds(DulIllegalRejectResult, "DUL Illegal result for rejecting Association: 3"));
    EXPECT_EQ(kit.dul->DUL_RejectAssociationRQ(&association, &good), DulNormal);
    // The source given was 3, yet the byte on the wire is 1, the service user: the caller's value
    // is not used. Result 1 and reason 2 go out as given.
    EXPECT_EQ(peer.receivePDU(), (Bytes{3, 0, 0, 0, 0, 4, 0, 1, 1, 2}));
    EXPECT_EQ(association->protocolState, DulState::Sta13);
}

TEST_F(NetworkTest, PdvsAreFragmentedAtThePeerMaximum) {
    openAcceptor();
    TestPeer peer;
    associateRaw(peer);  // the peer announced 16384
    // The peer takes PDUs of 16384, and 6 bytes of that go to the PDV's length, context and
    // control header, leaving 16378 for data. The size chosen gives two full fragments and one of
    // 100 bytes. The pattern repeats after 256 bytes and 16378 is no multiple of that, so the
    // fragments start with different values (0, 214, 172) and a swapped one shows.
    Bytes big(2 * 16378 + 100);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
    // The second PDV is empty with a null data pointer, which is allowed when its length is 0; it
    // must still be sent, as it carries the last-fragment mark.
    DulPdv pdvs[2] = {{uint32_t(big.size()), 1, DUL_DATASETPDV, 1, big.data()},
                      {0, 1, DUL_COMMANDPDV, 1, nullptr}};
    DulPdvList list{2, pdvs};
    ASSERT_EQ(kit.dul->DUL_WritePDVs(&association, &list), DulNormal);
    Bytes joined;
    for (uint32_t want : {16378u, 16378u, 100u}) {
        Bytes p = peer.receivePDU();
        // A PDU adds 12 bytes to the data: 6 for its own header and 6 for the PDV's.
        ASSERT_EQ(p.size(), want + 12);
        EXPECT_EQ(p[0], 4);
        // Byte 11 is the message control header: 0 for a data set that goes on, 2 for its last
        // fragment.
        EXPECT_EQ(p[11], want == 100u ? 2 : 0);  // last-fragment bit only on the third
        joined.insert(joined.end(), p.begin() + 12, p.end());
    }
    EXPECT_EQ(joined, big);
    EXPECT_EQ(peer.receivePDU(), (Bytes{4, 0, 0, 0, 0, 6, 0, 0, 0, 2, 1, 3}));  // a PDV of 0 bytes

    // A peer that announced no maximum gets whole PDVs.
    association->maxPDV = 0;
    // Lists only the first PDV, so one PDU of 32856 + 12 bytes is expected.
    DulPdvList one{1, pdvs};
    ASSERT_EQ(kit.dul->DUL_WritePDVs(&association, &one), DulNormal);
    EXPECT_EQ(peer.receivePDU().size(), big.size() + 12);
}

TEST_F(NetworkTest, ReleaseAndAbortFromThePeer) {
    openAcceptor();
    {
        TestPeer peer;
        associateRaw(peer);
        ASSERT_TRUE(peer.send(pdu(5, {0, 0, 0, 0})));
        EXPECT_EQ(kit.dul->DUL_ReadPDVs(&association, nullptr, WaitBounded, 2),
                  DulPeerRequestedRelease);
        EXPECT_EQ(association->protocolState, DulState::Sta8);
        // The peer leaves its end open, so this call runs until its own wait in state 13 is over
        // and then closes; the answer can still be read from the peer's socket afterwards.
        EXPECT_EQ(kit.dul->DUL_AcknowledgeRelease(&association), DulNormal);
        EXPECT_EQ(association->protocolState, DulState::Sta1);
        EXPECT_EQ(peer.receivePDU(), (Bytes{6, 0, 0, 0, 0, 4, 0, 0, 0, 0}));
        EXPECT_TRUE(peer.expectClosed());
        kit.dul->DUL_DropAssociation(&association);
        // The second association fills params anew, so its lists are freed between the two.
        kit.dul->DUL_FreeParameterLists(&params);
    }
    {
        TestPeer peer;
        associateRaw(peer);
        ASSERT_TRUE(peer.send(pdu(7, {0, 0, 2, 0})));
        // An unbounded wait with a time-out of -1 must end by the A-ABORT itself. Its source is 2,
        // the provider, and its reason 0.
        EXPECT_EQ(kit.dul->DUL_ReadPDVs(&association, nullptr, WaitUnbounded, -1), DulPeerAborted);
        EXPECT_EQ(association->protocolState, DulState::Sta1);
        EXPECT_TRUE(peer.expectClosed());
    }
}

TEST_F(NetworkTest, DebugLinesOfAnAcceptedAssociation) {
    // Switched on before the network is opened, because the two lines about listening are written
    // during the open.
    kit.dul->DUL_SetDebug(true);
    openAcceptor();
    TestPeer peer;
    Bytes rq = verificationRQ();
    associateRaw(peer, rq);
    for (const char* line :
         {"(DUL::initializeNetworkTCP): ***BEFORE LISTEN***",
          "(DUL::initializeNetworkTCP): ***AFTER LISTEN***",
          "(DUL::receiveTransportConnectionTCP): *************BEFORE ACCEPT*************",
          "(DULfsm::dump_pdu)   01", "(DULfsm::dump_pdu) ",
          "(DULconstruct::constructAssociatePDU) Constructing Associate AC PDU"}) {
        EXPECT_TRUE(kit.logged(line)) << line;
    }
    // The length in the line is the size of the whole PDU, its six header bytes included.
    EXPECT_TRUE(kit.logged("(DULfsm::dump_pdu) PDU Type: Associate Request PDU Length: " +
                           std::to_string(rq.size())));
    // Compared by its beginning only, since the rest of the line holds a socket number that
    // differs between runs.
    EXPECT_TRUE(
        kit.loggedPrefix("(DUL::receiveTransportConnectionTCP): *************AFTER ACCEPT(sock:"));
}

TEST_F(NetworkTest, AbortFromThisSide) {
    openAcceptor();
    TestPeer peer;
    associateRaw(peer);
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    getsockopt(association->socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length);
    EXPECT_NE(noDelay, 0);  // PDUs leave whole, without waiting for acknowledgements
    EXPECT_EQ(kit.dul->DUL_AbortAssociation(&association), DulNormal);
    EXPECT_EQ(association->protocolState, DulState::Sta1);
    // The socket is closed and its place in the key is marked empty at once. That mark is what a
    // later call has to go by, as the number may be given to another connection.
    EXPECT_EQ(association->socket, DUL_NO_SOCKET);
    // An abort by the service user: source and reason are both 0, unlike the provider's aborts,
    // which carry source 2.
    EXPECT_EQ(peer.receivePDU(), (Bytes{7, 0, 0, 0, 0, 4, 0, 0, 0, 0}));
    EXPECT_TRUE(peer.expectClosed());
    EXPECT_EQ(kit.dul->DUL_AbortAssociation(&association), DulNormal);  // nothing left to end
}

TEST_F(NetworkTest, TcpBufferLengthFromTheEnvironment) {
    openAcceptor();
    // The buffers a socket gets from the system; the value set is well below them, so
    // that a variable left unread shows.
    int fresh = socket(AF_INET, SOCK_STREAM, 0), systemSize = 0, systemSend = 0;
    socklen_t length = sizeof systemSize;
    getsockopt(fresh, SOL_SOCKET, SO_RCVBUF, &systemSize, &length);
    // getsockopt writes the length back, so it is set again before the next call.
    length = sizeof systemSend;
    getsockopt(fresh, SOL_SOCKET, SO_SNDBUF, &systemSend, &length);
    close(fresh);
    struct Case {
        const char* value;
        bool set;
    };
    for (const Case& c : {Case{"4096", true}, Case{"lots", false}}) {
        SCOPED_TRACE(c.value);
        // The variable is changed while the acceptor is already open, so it has to be read for the
        // connection and not once at the start. A value that is no number leaves the system's size
        // in place.
        setenv("TCP_BUFFER_LENGTH", c.value, 1);
        TestPeer peer;
        std::thread client([&] {
            ASSERT_TRUE(peer.connectTo(port));
            ASSERT_TRUE(peer.send(verificationRQ()));
        });
        // Joined before the accept step: the connection waits in the listening queue and the small
        // request in the socket's buffer, so the peer needs no reader to finish.
        client.join();
        // The accept step alone, so that the socket is still open to look at.
        DulAssociationKey key{};
        key.socket = DUL_NO_SOCKET;
        key.timeout = 2;
        DulAssociationKey* handle = &key;
        params.maxPDU = 16384;
        ASSERT_EQ(kit.dul->receiveTransportConnectionTCP(&network, WaitUnbounded, &params, &handle),
                  DulNormal);
        int snd = 0, rcv = 0;
        length = sizeof snd;
        getsockopt(key.socket, SOL_SOCKET, SO_SNDBUF, &snd, &length);
        length = sizeof rcv;
        getsockopt(key.socket, SOL_SOCKET, SO_RCVBUF, &rcv, &length);
        close(key.socket);
        if (c.set) {
            EXPECT_GE(rcv, 4096);  // the kernel doubles what it is given
            EXPECT_GE(snd, 4096);
            EXPECT_LT(rcv, systemSize);
            EXPECT_LT(snd, systemSend);
        } else {
            EXPECT_EQ(rcv, systemSize);
        }
        peer.close();
    }
    // The environment belongs to the process, so a value left set would shrink the buffers in
    // later tests.
    unsetenv("TCP_BUFFER_LENGTH");
}

// ---------------------------------------------------------------------------------
// The requesting side against a scripted acceptor.

class RequesterTest : public NetworkTest {
  protected:
    // Runs the scripted acceptor on a thread; it answers the request with reply.
    void script(std::function<void(int socket)> acceptor) {
        // The script is copied into the thread, because script() returns while it still runs; what
        // the script captured by reference must outlive it. Assigning to a thread that is still
        // joinable ends the program, so a test that calls script() again joins server first.
        server = std::thread([this, acceptor] {
            // The limit of five seconds lets the thread finish, and the join in TearDown return,
            // even when no requester connects.
            int s = listener.acceptOne(5000);
            if (s < 0) return;
            acceptor(s);
            ::close(s);
        });
    }
    void TearDown() override {
        // The thread uses listener, a member of this object, so it has to end before the fixture
        // is destroyed. Tests that joined it themselves are skipped by the check.
        if (server.joinable()) server.join();
        NetworkTest::TearDown();
    }
    CONDITION request() {
        // Two contexts are proposed, 1 for verification and 3 for CT with the SCU role. params is
        // overwritten, so its lists must be empty or freed before the call.
        fillRequest(*kit.dul, params,
                    {{1, kVerification, {kImplicitLE}}, {3, kCTImage, {kImplicitLE}, RoleSCU}});
        std::snprintf(params.calledPresentationAddress, sizeof params.calledPresentationAddress,
                      "localhost:%d", listener.port());
        return kit.dul->DUL_RequestAssociation(&network, &params, &association);
    }
    static Bytes acceptance() {
        // After the identifier and a reserved byte comes the result: context 1 is accepted with 0,
        // context 3 refused with 3 (abstract syntax not supported). The item names no abstract
        // syntax.
        Bytes contexts = cat({item(0x21, cat({{1, 0, 0, 0}, item(0x40, text(kImplicitLE))})),
                              item(0x21, cat({{3, 0, 3, 0}, item(0x40, text(kImplicitLE))}))});
        // The maximum of 8192 differs from the 16384 of the request, so a test can tell whose
        // value was kept. In the role item, 25 is the length of the CT class UID and must match
        // it; the bytes {1, 0} grant the SCU role and not the SCP role.
        Bytes user = cat({item(0x51, be32(8192)), item(0x52, text("1.2.3.4")),
                          item(0x55, text("PEERVERSION")),
                          item(0x54, cat({be16(25), text(kCTImage), {1, 0}}))});
        return pdu(2,
                   associateBody("KELDRIN", "PEER",
                                 cat({item(0x10, text(kAppContext)), contexts, item(0x50, user)})));
    }
    TestListener listener;
    std::thread server;
};

TEST_F(RequesterTest, AcceptedAndReleaseTimesOut) {
    openRequestor(1);
    Bytes seen;
    script([&](int s) {
        seen = receivePDUOn(s);
        sendOn(s, acceptance());
        receivePDUOn(s);  // the release request, left unanswered
        // Keeps the connection open beyond the requester's limit of one second. If the script
        // returned earlier, the release would end by the close and not by the time-out.
        std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    });
    ASSERT_EQ(request(), DulNormal);
    ASSERT_FALSE(seen.empty());
    // seen can be read without a join, because the script filled it before it sent the acceptance
    // that request() waited for.
    EXPECT_EQ(seen[0], 1);
    EXPECT_EQ(association->protocolState, DulState::Sta6);
    EXPECT_EQ(association->maxPDV, 8192u);
    EXPECT_STREQ(params.respondingAPTitle, "KELDRIN");
    EXPECT_STREQ(params.acceptorImplementationClassUID, "1.2.3.4");
    EXPECT_STREQ(params.acceptorImplementationVersionName, "PEERVERSION");
    auto* first = LIST_FirstAs<DulPresentationContext>(params.acceptedPresentationContexts);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->acceptedTransferSyntax, kImplicitLE);
    auto* second = static_cast<DulPresentationContext*>(first->next);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->result, 3);
    // The answer carries only identifier 3, so the class must have been looked up in the request's
    // own context with that identifier.
    EXPECT_STREQ(second->abstractSyntax, kCTImage);
    EXPECT_EQ(second->proposedSCRole, RoleSCU);
    EXPECT_EQ(second->acceptedSCRole, RoleSCU);

    auto start = Clock::now();
    // The time-out is the return value and lies on the stack too. The association still ends
    // properly, in state 1 with its socket given up.
    EXPECT_EQ(kit.dul->DUL_ReleaseAssociation(&association), DulReadTimeout);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_TRUE(stackHolds(DulReadTimeout, "DUL network read timeout"));
    EXPECT_EQ(association->protocolState, DulState::Sta1);
    EXPECT_EQ(association->socket, DUL_NO_SOCKET);
}

TEST_F(RequesterTest, DataStillUnderWayBeforeTheReleaseAnswer) {
    openRequestor(2);
    script([&](int s) {
        receivePDUOn(s);
        sendOn(s, acceptance());
        Bytes release = receivePDUOn(s);
        if (release.empty() || release[0] != 5) return;
        // Data and release answer leave in one send, the data first. The requester already waits
        // for the release answer and has to read past the P-DATA-TF to reach it.
        sendOn(s, cat({pdu(4, pdvItem(1, 3, Bytes(40, 1))), pdu(6, {0, 0, 0, 0})}));
        // Holds the connection open until the requester closes it or a second has passed.
        receivePDUOn(s, 1000);
    });
    ASSERT_EQ(request(), DulNormal);
    EXPECT_EQ(kit.dul->DUL_ReleaseAssociation(&association), DulReleaseConfirmed);
    EXPECT_EQ(association->protocolState, DulState::Sta1);
}

TEST_F(RequesterTest, AnswersThatAreNoAssociation) {
    struct Case {
        const char* name;
        Bytes answer;
        CONDITION cond;
    };
    // Only a rejection and an abort say plainly that the peer refused. The answer of 2 MiB
    // consists of its header alone and must be turned down by the announced length. The ill-formed
    // one ends in an item that claims 50 bytes and has none.
    const std::vector<Case> cases = {
        {"rejected", pdu(3, {0, 1, 2, 7}), DulAssociationRejected},
        {"aborted", pdu(7, {0, 0, 2, 0}), DulPeerAborted},
        {"a request instead (answered by closing)", verificationRQ(), DulPeerAborted},
        {"a release request instead (answered with an abort)", pdu(5, {0, 0, 0, 0}),
         DulAssociationEstablishFailure},
        {"an answer longer than 1 MiB", cat({{2, 0}, be32(2 * 1024 * 1024)}),
         DulAssociationEstablishFailure},
        {"an ill-formed answer", pdu(2, associateBody("KELDRIN", "PEER", {0x10, 0, 0, 50})),
         DulIllegalPdu},
    };
    openRequestor(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConditionClass::clearForTest();
        // request() fills params anew on each turn, so the lists of the turn before are freed
        // first.
        kit.dul->DUL_FreeParameterLists(&params);
        script([&](int s) {
            receivePDUOn(s);
            sendOn(s, c.answer);
            // Stays on the line for up to a second, so that the requester reacts to the answer
            // itself and not to a close right behind it.
            receivePDUOn(s, 1000);
        });
        EXPECT_EQ(request(), c.cond);
        EXPECT_EQ(association, nullptr);
        // Ends this turn's thread before script() assigns the next one to server.
        server.join();
        if (c.cond == DulAssociationRejected) {
            // The three values come from the bytes {0, 1, 2, 7} of the rejection, after its
            // reserved first byte.
            EXPECT_EQ(params.result, 1);
            EXPECT_EQ(params.resultSource, 2);
            EXPECT_EQ(params.diagnostic, 7);
        }
    }
}

TEST_F(RequesterTest, SilentAcceptorIsAbortedAfterTheTimeOut) {
    openRequestor(1);
    Bytes request, after;
    script([&](int s) {
        request = receivePDUOn(s);
        // Waits three seconds, well beyond the requester's one, so that the A-ABORT sent at the
        // time-out is caught.
        after = receivePDUOn(s, 3000);  // nothing is answered; an A-ABORT should come
    });
    auto start = Clock::now();
    // this-> is needed because the local variable request hides the method. The caller gets the
    // general failure, while its cause, the read time-out, is found on the stack.
    EXPECT_EQ(this->request(), DulAssociationEstablishFailure);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_TRUE(stackHolds(DulReadTimeout, "DUL network read timeout"));
    EXPECT_EQ(association, nullptr);
    // The join makes request and after complete before they are read here.
    server.join();
    ASSERT_FALSE(request.empty());
    EXPECT_EQ(request[0], 1);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0], 7);
}

TEST_F(RequesterTest, ReleaseAnswerIsReadWholeBeforeTheClose) {
    openRequestor(2);
    bool closedCleanly = false;
    script([&](int s) {
        receivePDUOn(s);
        sendOn(s, acceptance());
        Bytes release = receivePDUOn(s);
        if (release.empty() || release[0] != 5) return;
        sendOn(s, pdu(6, {0, 0, 0, 0}));
        // A close with the answer's body unread would arrive as a reset.
        char byte = 0;
        // recv returns 0 for an orderly close and -1 for a reset. The answer has 10 bytes, so a
        // requester that read only the 6 of the header would leave 4 unread.
        closedCleanly = ::recv(s, &byte, 1, 0) == 0;
    });
    ASSERT_EQ(request(), DulNormal);
    EXPECT_EQ(kit.dul->DUL_ReleaseAssociation(&association), DulReleaseConfirmed);
    server.join();
    EXPECT_TRUE(closedCleanly);
}

TEST_F(RequesterTest, AddressWithoutColonFailsBeforeAnySocket) {
    openRequestor();
    fillRequest(*kit.dul, params, {{1, kVerification, {kImplicitLE}}});
    // Without a colon there is no port to split off. No script is started, as no connection is
    // expected, and both the precise cause and the general failure must be on the stack.
    dulCopyField(params.calledPresentationAddress, "nocolon");
    EXPECT_EQ(kit.dul->DUL_RequestAssociation(&network, &params, &association),
              DulAssociationEstablishFailure);
    EXPECT_TRUE(stackHolds(DulIllegalServiceParameter, "Illegal service parameter: nocolon"));
    EXPECT_TRUE(stackHolds(DulAssociationEstablishFailure, "Failed to establish association"));
    EXPECT_EQ(association, nullptr);
}

// ---------------------------------------------------------------------------------
// The project's requester against its own acceptor.

Bytes pattern(size_t n, int seed) {
    Bytes b(n);
    // The seed shifts the sequence, so a command and a data set made with different seeds differ
    // from the first byte and cannot be mistaken for each other.
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 31 + seed) & 0xff);
    return b;
}

// The acceptor of the child process: accepts verification, refuses CT, echoes every
// message it receives (command and data set, joined from their fragments) and answers
// the release. Returns the step that went wrong, or null when all went as expected.
const char* runAcceptor(int portPipe) {
    // Runs in the forked child, where a failed test assertion would not reach the parent's result.
    // Each step is therefore checked by hand, and its name is returned as text for the parent to
    // report.
    DulKit kit;
    DulNetworkKey* network = nullptr;
    DulAssociationKey* association = nullptr;
    int port = 0;
    kit.dul->setAssociationTimeoutOverride(5);
    if (kit.dul->DUL_OpenNetwork("NETWORK TCP", "AE ACCEPTOR", &port, 180, 2, &network) !=
        DulNormal)
        return "open the acceptor network";
    // Written only after the open has succeeded, so a requester that has read the port finds a
    // socket already listening.
    if (write(portPipe, &port, sizeof port) != sizeof port) return "hand the port to the requester";
    DulAssociationParams params{};
    params.maxPDU = 16384;
    dulCopyField(params.acceptorImplementationClassUID, "1.2.826.0.1.3680043.9.7433.2");
    dulCopyField(params.acceptorImplementationVersionName, "VASTRO17APR98");
    if (kit.dul->DUL_ReceiveAssociationRQ(&network, WaitUnbounded, &params, &association) !=
        DulNormal)
        return "receive the association request";
    if (std::strcmp(params.calledAPTitle, "KELDRIN") != 0 ||
        LIST_Size(params.requestedPresentationContexts) != 2)
        return "find the called title and two contexts";
    // Context 3 is listed as well, with result 3: a refused context is answered too and not left
    // out.
    addAccepted(*kit.dul, params,
                {{1, kVerification, {}, RoleDefault, RoleDefault, 0, kImplicitLE},
                 {3, kCTImage, {}, RoleDefault, RoleDefault, 3, kImplicitLE}});
    if (kit.dul->DUL_AcknowledgeAssociationRQ(&association, &params) != DulNormal)
        return "acknowledge the association";
    for (int message = 0;; ++message) {
        // One message: a command, then a data set, each possibly in fragments.
        Bytes parts[2];
        // Counts the last fragments seen. A message is complete at two, one for the command and
        // one for the data set, however many PDUs they came in.
        int done = 0;
        while (done < 2) {
            CONDITION c = kit.dul->DUL_ReadPDVs(&association, nullptr, WaitBounded, 5);
            // A release counts as expected only between messages and after at least one was
            // echoed. At another point it falls through to the check below and is reported as a
            // failed read.
            if (c == DulPeerRequestedRelease && message > 0 && done == 0) {
                if (kit.dul->DUL_AcknowledgeRelease(&association) != DulNormal)
                    return "acknowledge the release";
                kit.dul->DUL_DropAssociation(&association);
                kit.dul->DUL_FreeParameterLists(&params);
                // A second association, which the requester aborts.
                params.maxPDU = 16384;
                if (kit.dul->DUL_ReceiveAssociationRQ(&network, WaitUnbounded, &params,
                                                      &association) != DulNormal)
                    return "receive the second association request";
                addAccepted(*kit.dul, params,
                            {{1, kVerification, {}, RoleDefault, RoleDefault, 0, kImplicitLE},
                             {3, kCTImage, {}, RoleDefault, RoleDefault, 3, kImplicitLE}});
                if (kit.dul->DUL_AcknowledgeAssociationRQ(&association, &params) != DulNormal)
                    return "acknowledge the second association";
                // The requester sends no data this time, so the first thing read must be its
                // abort, which takes the association straight to state 1.
                if (kit.dul->DUL_ReadPDVs(&association, nullptr, WaitBounded, 5) !=
                        DulPeerAborted ||
                    association->protocolState != DulState::Sta1)
                    return "see the requester abort (state 1)";
                kit.dul->DUL_DropAssociation(&association);
                kit.dul->DUL_FreeParameterLists(&params);
                kit.dul->DUL_DropNetwork(&network);
                return nullptr;
            }
            if (c != DulPDataArrived) return "read P-DATA";
            DulPdv pdv{};
            // One P-DATA-TF may hold several PDVs; they are taken out until the call returns
            // something other than DulNormal. Fragments are appended in the order of arrival,
            // which restores the message.
            while (kit.dul->DUL_NextPDV(&association, &pdv) == DulNormal) {
                Bytes& part = parts[pdv.pdvType == DUL_COMMANDPDV ? 0 : 1];
                const uint8_t* d = static_cast<const uint8_t*>(pdv.data);
                part.insert(part.end(), d, d + pdv.fragmentLength);
                if (pdv.lastFragment) ++done;
            }
            ConditionClass::clearForTest();
        }
        // An empty data set is echoed as a PDV of length 0, so that the requester too counts two
        // last fragments.
        DulPdv back[2] = {{uint32_t(parts[0].size()), 1, DUL_COMMANDPDV, 1, parts[0].data()},
                          {uint32_t(parts[1].size()), 1, DUL_DATASETPDV, 1, parts[1].data()}};
        DulPdvList list{2, back};
        if (kit.dul->DUL_WritePDVs(&association, &list) != DulNormal) return "echo the message";
    }
}

TEST(Loopback, RequesterAndAcceptorAssociateExchangeReleaseAndAbort) {
    // Two pipes from the child to the parent: fds carries the port, report the name of a failed
    // step.
    int fds[2], report[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        close(report[0]);
        const char* failed = runAcceptor(fds[1]);
        if (failed != nullptr) {
            ssize_t n = write(report[1], failed, std::strlen(failed));
            (void)n;
        }
        // _exit skips the clean-up of the test program, which belongs to the parent; a plain exit
        // could write the parent's buffered output a second time.
        _exit(failed == nullptr ? 0 : 1);
    }
    // The parent must give up its own write ends. A child that dies early then makes the read of
    // the port fail at once, and the loop that reads the report below can reach its end.
    close(fds[1]);
    close(report[1]);
    int port = 0;
    ASSERT_EQ(read(fds[0], &port, sizeof port), ssize_t(sizeof port));
    close(fds[0]);

    // The requester's side; whatever stops it, the acceptor's report is read below.
    auto requester = [&] {
        DulKit kit;
        DulNetworkKey* network = nullptr;
        DulAssociationKey* association = nullptr;
        DulAssociationParams params{};
        kit.dul->setAssociationTimeoutOverride(5);
        int none = 0;
        ASSERT_EQ(kit.dul->DUL_OpenNetwork("NETWORK TCP", "AE REQUESTOR", &none, 180, 2, &network),
                  DulNormal);
        fillRequest(*kit.dul, params,
                    {{1, kVerification, {kImplicitLE}}, {3, kCTImage, {kImplicitLE}}});
        // Set after fillRequest, which puts 16384 there. The two directions thus differ: messages
        // go out in fragments of up to 16378 bytes and come back in fragments of 4096 - 6 = 4090.
        params.maxPDU = 4096;  // the acceptor's answers come in fragments of 4090
        std::snprintf(params.calledPresentationAddress, sizeof params.calledPresentationAddress,
                      "127.0.0.1:%d", port);
        ASSERT_EQ(kit.dul->DUL_RequestAssociation(&network, &params, &association), DulNormal);
        EXPECT_STREQ(params.acceptorImplementationVersionName, "VASTRO17APR98");
        EXPECT_EQ(association->maxPDV, 16384u);
        // The refused context is counted too, so both proposals appear in the list.
        ASSERT_EQ(LIST_Size(params.acceptedPresentationContexts), 2);

        // Messages across fragment boundaries, a data set of 0 bytes included.
        for (size_t size : {size_t(20000), size_t(16378), size_t(0), size_t(4091)}) {
            SCOPED_TRACE(size);
            Bytes command = pattern(60, 1), data = pattern(size, int(size));
            DulPdv pdvs[2] = {{uint32_t(command.size()), 1, DUL_COMMANDPDV, 1, command.data()},
                              {uint32_t(data.size()), 1, DUL_DATASETPDV, 1, data.data()}};
            DulPdvList list{2, pdvs};
            ASSERT_EQ(kit.dul->DUL_WritePDVs(&association, &list), DulNormal);
            Bytes parts[2];
            int done = 0, pdus = 0;
            while (done < 2) {
                ASSERT_EQ(kit.dul->DUL_ReadPDVs(&association, nullptr, WaitBounded, 5),
                          DulPDataArrived);
                ++pdus;
                DulPdv pdv{};
                while (kit.dul->DUL_NextPDV(&association, &pdv) == DulNormal) {
                    // The acceptor must keep to the maximum announced by this side, whatever its
                    // own is.
                    EXPECT_LE(pdv.fragmentLength, 4090u);
                    const uint8_t* d = static_cast<const uint8_t*>(pdv.data);
                    parts[pdv.pdvType == DUL_COMMANDPDV ? 0 : 1].insert(
                        parts[pdv.pdvType == DUL_COMMANDPDV ? 0 : 1].end(), d,
                        d + pdv.fragmentLength);
                    if (pdv.lastFragment) ++done;
                }
                ConditionClass::clearForTest();
            }
            EXPECT_EQ(parts[0], command);
            EXPECT_EQ(parts[1], data);
            // One PDU for the command plus the data set's size divided by 4090, rounded up: 20000
            // gives 1 + 5, 16378 gives 1 + 5, and 4091 gives 1 + 2. An empty data set rounds to 0
            // but still takes a PDU of its own, hence the last term.
            EXPECT_EQ(pdus, 1 + int((size + 4089) / 4090) + (size == 0 ? 1 : 0));
        }
        EXPECT_EQ(kit.dul->DUL_ReleaseAssociation(&association), DulReleaseConfirmed);
        EXPECT_EQ(association->protocolState, DulState::Sta1);
        kit.dul->DUL_DropAssociation(&association);
        kit.dul->DUL_FreeParameterLists(&params);

        // Associate again and abort.
        fillRequest(*kit.dul, params,
                    {{1, kVerification, {kImplicitLE}}, {3, kCTImage, {kImplicitLE}}});
        // The same port serves again, since the child keeps its network open for a second
        // association. The block was overwritten by fillRequest, so the address has to be written
        // anew.
        std::snprintf(params.calledPresentationAddress, sizeof params.calledPresentationAddress,
                      "127.0.0.1:%d", port);
        ASSERT_EQ(kit.dul->DUL_RequestAssociation(&network, &params, &association), DulNormal);
        EXPECT_EQ(kit.dul->DUL_AbortAssociation(&association), DulNormal);
        EXPECT_EQ(association->protocolState, DulState::Sta1);
        kit.dul->DUL_DropAssociation(&association);
        kit.dul->DUL_FreeParameterLists(&params);
        kit.dul->DUL_DropNetwork(&network);
    };
    requester();

    int status = 0;
    // The child is waited for before its report is read. The report is a short text that fits into
    // the pipe, so the child cannot block on writing it.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::string failedStep;
    char buffer[256];
    // Reads until the end of the pipe, which comes because the child has ended and the parent
    // closed its own write end. The text arrives without a terminating zero, so it is appended by
    // count.
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) failedStep.append(buffer, n);
    close(report[0]);
    // A child ended by a signal has no exit status, so this is checked before the status is taken
    // apart.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(failedStep, "") << "the acceptor could not " << failedStep;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
