// Hostile and sloppy peers against the real server over loopback: junk and slow
// connections before the association request, the conditions of one association
// against the next, and peer text in the log.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "condition.h"
#include "server_fixture.h"

namespace {

// Drives a real listener over loopback with hand-built PDUs and checks that a faulty peer costs
// only its own connection. Each test starts a server through the fixture, opens one or more raw
// connections, and judges the outcome by the PDU types, statuses and closing times it sees. Many
// tests end with a plain C-ECHO on a fresh association, which shows that the listener still serves
// others. What the server reports is read from the log view; where whole log lines are examined,
// the server is stopped first so that nothing more is written.
class RobustnessTest : public ServerTest {
  protected:
    // Opens an association with the Verification context (ID 1); false when refused.
    bool associateEcho(rawscu::Connection& c, rawscu::Request r = {}) {
        // The default applies only when the caller lists no context, so the failed store further
        // down can propose CT storage through the same helper.
        if (r.contexts.empty()) r.contexts = {kEcho};
        // Type 2 is A-ASSOCIATE-AC. It accepts the association as a whole; a single context in it
        // may still be refused, which the test of the command answers relies on.
        return associate(r, nullptr, c) == 2;
    }
    // Returns a copy, so a test can walk the lines without holding the view's lock.
    std::vector<std::string> lines() const { return view_.snapshot(); }
};

// What a port scanner, an HTTP health probe or a confused client sends first.
const std::vector<rawscu::Bytes> kJunk = {
    rawscu::Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '0', '\r', '\n',
                  '\r', '\n'},
    rawscu::Bytes(64, 0xFF),
    rawscu::Bytes{0x04, 0, 0, 0, 0, 8, 0, 0, 0, 4, 1, 3, 0, 0},  // P-DATA-TF before any request
};

// Sends junk and reads the answer until the receiver closes: the PDU type and its body.
uint8_t sendJunk(int port, const rawscu::Bytes& junk, rawscu::Bytes* body, bool* refused) {
    // The result 0 stands for silence or a closed connection as well as for a failed connect,
    // which is why the failed connect is also reported through refused.
    rawscu::Connection c(port);
    *refused = !c.connected();
    if (*refused) return 0;
    c.send(junk);
    uint8_t type = c.readPDU(body, 5000);
    // Staying until the receiver closes means that calls made in a row meet the listener one after
    // the other, each after the previous connection has ended.
    c.waitClosed(5000);
    return type;
}

}  // namespace

TEST_F(RobustnessTest, JunkQueuedBehindABusyAssociationDoesNotKeepAGenuinePeerOut) {
    start();
    // This association stays open until its release below, so everything that connects meanwhile
    // has to wait or be handled beside it.
    rawscu::Connection busy(port_);
    ASSERT_TRUE(associateEcho(busy));

    // Three junk connections queue behind the busy association, a genuine peer behind them.
    std::vector<std::thread> junk;
    // Raised from three threads at once, hence atomic.
    std::atomic<int> aborted{0};
    for (const rawscu::Bytes& bytes : kJunk) {
        // Each thread gets its own copy of the bytes and of the PDU body; only the counter and the
        // fixture are shared.
        junk.emplace_back([&, bytes] {
            rawscu::Bytes body;
            bool refused = false;
            uint8_t type = sendJunk(port_, bytes, &body, &refused);
            EXPECT_FALSE(refused);
            // An A-ABORT from the upper layer (source 2) with the reason that names the fault.
            if (type == 7 && body.size() == 4 && body[2] == 2) ++aborted;
        });
    }
    // Gives the junk threads time to connect and send, so that the genuine peer really comes
    // behind them.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rawscu::Connection genuine(port_);
    ASSERT_TRUE(genuine.connected());
    rawscu::Request r;
    r.contexts = {kEcho};
    genuine.send(rawscu::associateRQ(r));

    // Control 0x03 marks a command and its last fragment. The echo shows that the open association
    // still works while the junk is waiting.
    busy.send(rawscu::pData(1, 0x03, rawscu::echoRQ(1)));
    EXPECT_EQ(busy.readStatus(), 0);
    busy.send(rawscu::releaseRQ());
    // Type 6 is A-RELEASE-RP: the busy association has ended in good order, and the listener can
    // take the genuine peer.
    EXPECT_EQ(busy.readPDU(nullptr), 6);

    EXPECT_EQ(genuine.readPDU(nullptr, 5000), 2) << "the genuine peer's A-ASSOCIATE-AC";
    genuine.send(rawscu::pData(1, 0x03, rawscu::echoRQ(2)));
    EXPECT_EQ(genuine.readStatus(), 0);
    // The count is complete only after all threads have ended, so the joins must come before it is
    // read.
    for (auto& t : junk) t.join();
    // One for each entry of kJunk; a new entry there changes this number.
    EXPECT_EQ(aborted.load(), 3);
    EXPECT_FALSE(view_.contains("set up again"));
}

TEST_F(RobustnessTest, FiveHundredJunkConnectionsInARowRefuseNoConnection) {
    start();
    int refusedCount = 0;
    int answered = 0;
    for (int i = 0; i < 500; ++i) {
        rawscu::Bytes body;
        bool refused = false;
        // The samples take turns: with three of them, 500 rounds send the first two 167 times and
        // the third 166 times. Type 7 is A-ABORT.
        if (sendJunk(port_, kJunk[i % kJunk.size()], &body, &refused) == 7) ++answered;
        if (refused) ++refusedCount;
    }
    // Refused and unanswered connections are counted apart, so a failure shows whether the connect
    // itself failed or only the answer was missing.
    EXPECT_EQ(refusedCount, 0);
    EXPECT_EQ(answered, 500);
    EXPECT_EQ(echo(), 0);
    EXPECT_FALSE(view_.contains("set up again"));
}

TEST_F(RobustnessTest, ConnectionsWithoutACompleteRequestAreClosedAfterTheRequestTimeOut) {
    start({"AssociationRequestTimeout=1"});
    struct Case {
        const char* name;
        rawscu::Bytes sent;
    };
    rawscu::Request r;
    r.contexts = {kEcho};
    // Built once and used both whole, for the genuine peer, and cut short, for the slow ones.
    const rawscu::Bytes rq = rawscu::associateRQ(r);
    // A PDU head has six bytes: type, a reserved byte and a four-byte length. Three bytes
    // therefore leave the length unknown, while half a request has a full head and an unfinished
    // body.
    const Case cases[] = {
        {"sends nothing", {}},
        {"sends half an A-ASSOCIATE-RQ", rawscu::Bytes(rq.begin(), rq.begin() + rq.size() / 2)},
        {"sends three bytes of a head", rawscu::Bytes(rq.begin(), rq.begin() + 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the slow peer connects, so the limits below count from the earliest moment
        // its time can start.
        auto begin = Clock::now();
        rawscu::Connection slow(port_);
        ASSERT_TRUE(slow.connected());
        if (!c.sent.empty()) slow.send(c.sent);
        // A genuine peer that comes after it is served at once, and holds the listener
        // (one association at a time) while the slow one runs out of its time.
        rawscu::Connection genuine(port_);
        genuine.send(rq);
        EXPECT_EQ(genuine.readPDU(nullptr, 3000), 2);
        // Half of the one-second request time-out: a genuine peer that had to wait for the slow
        // one to expire would miss this limit.
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - begin).count(), 0.5);
        EXPECT_TRUE(slow.waitClosed(3000));
        double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        // The window around one second excludes both closing at once and closing late. The genuine
        // association is still open here, so the slow peer's time must run out independently of
        // it.
        EXPECT_GT(seconds, 0.7);
        EXPECT_LT(seconds, 1.6);
        // Frees the listener for the next case.
        genuine.send(rawscu::releaseRQ());
        genuine.readPDU(nullptr);
    }
    // The view collects the lines of all three cases, so a single matching line satisfies this.
    EXPECT_TRUE(view_.contains("No complete association request within 1 seconds from"));
}

TEST_F(RobustnessTest, AssociationRequestTimeoutSetting) {
    struct Case {
        const char* line;
        int seconds;
    } cases[] = {
        {nullptr, 30},
        {"AssociationRequestTimeout=5", 5},
        {"AssociationRequestTimeout=0", 30},
        {"AssociationRequestTimeout=soon", 30},
        {"AssociationRequestTimeout=-4", 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line == nullptr ? "absent" : c.line);
        // An absent setting is an empty list, not an empty line. Zero, a word and a negative
        // number must all give the same 30 seconds as no setting at all.
        start(c.line == nullptr ? std::vector<std::string>{} : std::vector<std::string>{c.line});
        EXPECT_EQ(thread_->Server()->associationRequestTimeout(), c.seconds);
        // Each case needs its own server, since the setting is handed over in start().
        stop();
    }
}

TEST_F(RobustnessTest, ConditionsDoNotOutliveTheirAssociation) {
    start();
    // A condition left behind by each association would pile up over 1000 rounds. The assertion
    // ends the test at the first failure and names the round.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(echo(), 0) << "association " << i;
    // Drops the lines collected so far, so that the checks below concern the two failures that
    // follow.
    view_.clear();

    // One rejected association (wrong called AE title) ...
    {
        rawscu::Connection c(port_);
        rawscu::Request r;
        r.called = "SOMEONE";
        r.contexts = {kEcho};
        // Type 3 is A-ASSOCIATE-RJ; the fixture's server is called KELDRIN.
        EXPECT_EQ(associate(r, nullptr, c), 3);
    }
    // ... and one failed store: the peer aborts in the middle of the data set.
    {
        rawscu::Connection c(port_);
        rawscu::Request r;
        r.contexts = {{1, "1.2.840.10008.5.1.4.1.1.2", {"1.2.840.10008.1.2"}}};
        ASSERT_TRUE(associateEcho(c, r));
        c.send(
            rawscu::pData(1, 0x03, rawscu::storeRQ(7, "1.2.840.10008.5.1.4.1.1.2", "1.2.3.4.5.6")));
        // Control 0x00 is a data fragment that is not the last, so the receiver still expects more
        // when the abort arrives.
        c.send(rawscu::pData(1, 0x00, rawscu::Bytes(1000, 0)));
        c.send(rawscu::abortRQ());
        c.waitClosed(3000);
    }
    EXPECT_EQ(echo(), 0);
    // Waits for the listener thread to end, so the log is complete before its lines are counted.
    stop();
    int conditionLines = 0;
    for (const std::string& line : lines()) {
        EXPECT_EQ(line.find("Stack overflow"), std::string::npos) << line;
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test.
        if (line.rfind("(ConditionClass::dumpstack): ", 0) == 0) {
            ++conditionLines;
            // A normal release, such as each echo above ends with, must not turn up among the
            // reported conditions of a later failure.
            EXPECT_EQ(line.find("Peer requested release"), std::string::npos) << line;
        }
    }
    // Without this the loop would also pass on a log that holds no condition lines at all.
    EXPECT_GT(conditionLines, 0) << "the rejection and the failed store were reported";
    EXPECT_EQ(ConditionClass::depth(), 0);
}

TEST_F(RobustnessTest, PeerTextReachesTheLogEscaped) {
    // This line is put before the fixture's own Debug=FALSE, and the earlier line wins.
    start({"Debug=TRUE"});
    rawscu::Connection c(port_);
    rawscu::Request r;
    r.called = "KEL\x1b[2J\nFAKE";  // a terminal escape and a forged line break
    r.calling = "BELL\x07\r\x7f";   // DEL too
    r.contexts = {kEcho};
    EXPECT_EQ(associate(r, nullptr, c), 3);  // not this receiver's AE title
    c.close();
    EXPECT_EQ(echo(), 0);
    stop();
    // Each control byte becomes \x and two upper-case hex digits: 0x1B gives \x1B and the line
    // feed gives \x0A, while the printable [2J stays as it is.
    EXPECT_TRUE(view_.contains("KEL\\x1B[2J\\x0AFAKE"));
    EXPECT_TRUE(view_.contains("BELL\\x07\\x0D\\x7F"));
    for (const std::string& line : lines()) {
        for (char ch : line) {
            // A plain char may be signed; without the cast a byte above 0x7F could be negative and
            // be taken for a control character.
            unsigned char u = static_cast<unsigned char>(ch);
            EXPECT_FALSE((u < 0x20 && u != '\t') || u == 0x7F) << line;
        }
    }
}

namespace {

const char* const kCT = "1.2.840.10008.5.1.4.1.1.2";
// Implicit VR Little Endian, the encoding in which textDataSet() builds its data sets.
const char* const kImplicit = "1.2.840.10008.1.2";

// Builds a C-STORE-RQ whose parts can be made wrong one at a time. A dataSetType of 0x0101
// announces that no data set follows, any other value that one does. With withInstance false the
// instance UID element is left out altogether, not sent empty.
rawscu::Bytes storeCommand(uint16_t id, const rawscu::Bytes& instance, uint16_t dataSetType = 0,
                           bool withInstance = true) {
    std::vector<rawscu::Field> f = {{0x0002, rawscu::uid(kCT)},
                                    {0x0100, rawscu::us(0x0001)},
                                    {0x0110, rawscu::us(id)},
                                    {0x0700, rawscu::us(0)},
                                    {0x0800, rawscu::us(dataSetType)}};
    // Has the highest element number of the set, so appending it keeps the elements ascending.
    if (withInstance) f.push_back({0x1000, instance});
    return rawscu::commandSet(f);
}

// The SOP instance UID equals the one in the well-formed C-STORE command below, so the two agree
// and only the intended fault remains.
rawscu::Bytes smallDataSet() {
    return rawscu::textDataSet({{0x00080018, "1.2.3.4.5.77"}, {0x00100020, "PID77"}});
}

}  // namespace

TEST_F(RobustnessTest, EveryCommandGetsAnAnswerOrAnAbortWithinASecond) {
    start();
    // Contexts: 1 CT storage, 3 Verification, 5 refused (a class nobody supports);
    // 7 was never proposed.
    rawscu::Request r;
    r.contexts = {{1, kCT, {kImplicit}}, kEcho, {5, "1.2.3.4.5.6.7", {kImplicit}}};
    // The copied Verification context still has ID 1, which CT storage already uses here.
    r.contexts[1].id = 3;
    using rawscu::Bytes;
    using rawscu::pData;
    struct Case {
        const char* name;
        std::vector<Bytes> sent;
        int command;  // of the answer; 0: an A-ABORT is expected instead
        int status;
        // Compared only when command is 0, just as status is compared only when it is not.
        uint8_t abortSource, abortReason;
    };
    const Bytes dataSet = smallDataSet();
    const Bytes storeRQ = storeCommand(9, rawscu::uid("1.2.3.4.5.77"));
    // Complete in itself and announcing an identifier; the only thing wrong with it is the storage
    // context on which it is sent.
    const Bytes findRQ = rawscu::commandSet({{0x0002, rawscu::uid("1.2.840.10008.5.1.4.1.2.2.1")},
                                             {0x0100, rawscu::us(0x0020)},
                                             {0x0110, rawscu::us(9)},
                                             {0x0700, rawscu::us(0)},
                                             {0x0800, rawscu::us(0)}});
    // The answer's command field is the request's with 0x8000 added, so 0x0055 gives 0x8055. The
    // requests use message ID 9 wherever they carry one. Control 3 is a whole command, 2 the last
    // data fragment and 0 a data fragment with more to come.
    const Case cases[] = {
        {"unknown command field",
         {pData(3, 3,
                rawscu::commandSet({{0x0002, rawscu::uid("1.2.840.10008.1.1")},
                                    {0x0100, rawscu::us(0x0055)},
                                    {0x0110, rawscu::us(9)},
                                    {0x0800, rawscu::us(0x0101)}}))},
         0x8055,
         0x0211,
         0,
         0},
        {"C-STORE on the Verification context",
         {pData(3, 3, storeRQ), pData(3, 2, dataSet)},
         0x8001,
         0x0211,
         0,
         0},
        {"C-FIND on a storage context",
         {pData(1, 3, findRQ), pData(1, 2, dataSet)},
         0x8020,
         0x0211,
         0,
         0},
        {"C-STORE on a refused context",
         {pData(5, 3, storeRQ), pData(5, 2, dataSet)},
         0x8001,
         0x0122,
         0,
         0},
        {"instance UID longer than 64 characters",
         {pData(1, 3, storeCommand(9, rawscu::uid(std::string(70, '1')))), pData(1, 2, dataSet)},
         0x8001,
         0xC211,  // refused by the storage server: it cannot name a file
         0,
         0},
        {"instance UID missing",
         {pData(1, 3, storeCommand(9, {}, 0, false)), pData(1, 2, dataSet)},
         0x8001,
         0xC000,
         0,
         0},
        {"C-STORE that announces no data set",
         {pData(1, 3, storeCommand(9, {}, 0x0101))},
         0x8001,
         0xC000,
         0,
         0},
        {"C-STORE whose data set comes on another context",
         {pData(1, 3, storeRQ), pData(3, 2, dataSet)},
         0x8001,
         0xA900,
         0,
         0},
        {"C-ECHO that announces a data set",
         {pData(3, 3,
                rawscu::commandSet({{0x0002, rawscu::uid("1.2.840.10008.1.1")},
                                    {0x0100, rawscu::us(0x0030)},
                                    {0x0110, rawscu::us(9)},
                                    {0x0800, rawscu::us(0)}})),
          pData(3, 2, dataSet)},
         0x8030,
         0x0000,
         0,
         0},
        {"command on a context never proposed", {pData(7, 3, rawscu::echoRQ(9))}, 0, 0, 2, 6},
        {"command without a message ID",
         {pData(3, 3,
                rawscu::commandSet({{0x0002, rawscu::uid("1.2.840.10008.1.1")},
                                    {0x0100, rawscu::us(0x0030)},
                                    {0x0800, rawscu::us(0x0101)}}))},
         0,
         0,
         0,
         0},
        {"command that is no command set",
         {pData(3, 3, Bytes{0, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f})},
         0,
         0,
         0,
         0},
        {"A-RELEASE-RQ in the middle of a data set",
         {pData(1, 3, storeRQ), pData(1, 0, dataSet), rawscu::releaseRQ()},
         0,
         0,
         0,
         0},
        {"command PDV inside a data set",
         {pData(1, 3, storeRQ), pData(1, 0, dataSet), pData(1, 3, rawscu::echoRQ(10))},
         0,
         0,
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new association for each case, because some of them end in an abort.
        rawscu::Connection a(port_);
        ASSERT_TRUE(associateEcho(a, r));
        auto begin = Clock::now();
        // Everything is sent before anything is read, so a data set may already be under way when
        // the server rejects its command.
        for (const Bytes& b : c.sent) a.send(b);
        rawscu::Response response;
        uint8_t other = 0;
        Bytes otherBody;
        bool answered = a.readCommand(&response, 1000, &other, &otherBody);
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - begin).count(), 1.0);
        if (c.command != 0) {
            ASSERT_TRUE(answered) << "PDU " << int(other) << " instead";
            EXPECT_EQ(response.us(0x0100), c.command);
            // The answer must name the message ID of the request it belongs to.
            EXPECT_EQ(response.us(0x0120), 9);
            EXPECT_EQ(response.us(0x0900), c.status);
            // The association goes on: the next command is served.
            a.send(pData(3, 3, rawscu::echoRQ(11)));
            // Succeeds only if the rejected command's data set was consumed too; left unread, it
            // would stand in the way of this echo.
            EXPECT_EQ(a.readStatus(1000), 0);
            a.send(rawscu::releaseRQ());
            EXPECT_EQ(a.readPDU(nullptr), 6);
        } else {
            EXPECT_FALSE(answered);
            EXPECT_EQ(other, 7) << "an A-ABORT";
            // Must hold before bytes 2 and 3, the source and the reason, are read.
            ASSERT_EQ(otherBody.size(), 4u);
            EXPECT_EQ(otherBody[2], c.abortSource);
            EXPECT_EQ(otherBody[3], c.abortReason);
            EXPECT_TRUE(a.waitClosed(3000));
        }
    }
    EXPECT_EQ(echo(), 0);
    // No refused C-STORE left a file anywhere.
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
        EXPECT_FALSE(entry.is_regular_file() && entry.path().extension() == ".dcm") << entry.path();
    }
}

TEST_F(RobustnessTest, UnsolicitedResponsesAndCancelsAreIgnoredNotAnswered) {
    start();
    rawscu::Connection a(port_);
    ASSERT_TRUE(associateEcho(a));
    // A C-ECHO response nobody asked for, then a C-CANCEL with nothing to cancel.
    a.send(rawscu::pData(1, 3,
                         rawscu::commandSet({{0x0002, rawscu::uid("1.2.840.10008.1.1")},
                                             {0x0100, rawscu::us(0x8030)},
                                             {0x0120, rawscu::us(4)},
                                             {0x0800, rawscu::us(0x0101)},
                                             {0x0900, rawscu::us(0)}})));
    a.send(rawscu::pData(1, 3,
                         rawscu::commandSet({{0x0100, rawscu::us(0x0FFF)},
                                             {0x0120, rawscu::us(4)},
                                             {0x0800, rawscu::us(0x0101)}})));
    // Message ID 12 differs from the 4 in both earlier commands, so an answer to either of them
    // could not pass for the echo's.
    a.send(rawscu::pData(1, 3, rawscu::echoRQ(12)));
    rawscu::Response response;
    ASSERT_TRUE(a.readCommand(&response, 2000));
    EXPECT_EQ(response.us(0x0120), 12) << "the first answer is the echo's";
    EXPECT_EQ(response.us(0x0900), 0);
}

TEST_F(RobustnessTest, APeerStillSendingReceivesTheAbortNotAReset) {
    start();
    // Whether a reset overtakes the abort depends on timing, so one good round would prove little.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        rawscu::Connection a(port_);
        ASSERT_TRUE(associateEcho(a));
        // An over-long P-DATA-TF, and the peer goes on sending 8 MB before it looks
        // at what came back, as a sender in the middle of a data set does.
        a.send(rawscu::Bytes{4, 0, 0, 0x10, 0, 0});
        rawscu::Bytes chunk(65536, 0x5A);
        // Counts the chunks sent; the loop ends at the first failed send. 128 chunks of 65,536
        // bytes make 8,388,608.
        int sent = 0;
        while (sent < 128 && a.send(chunk)) ++sent;
        EXPECT_EQ(sent, 128) << "the connection was reset while the peer was still sending";
        rawscu::Bytes body;
        EXPECT_EQ(a.readPDU(&body, 3000), 7);
        // Source 2 is the upper layer's service provider, and reason 6 an invalid PDU parameter
        // value.
        EXPECT_EQ(body, (rawscu::Bytes{0, 0, 2, 6}));
    }
    EXPECT_EQ(echo(), 0);
}
