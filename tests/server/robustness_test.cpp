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

class RobustnessTest : public ServerTest {
  protected:
    // Opens an association with the Verification context (ID 1); false when refused.
    bool associateEcho(rawscu::Connection& c, rawscu::Request r = {}) {
        if (r.contexts.empty()) r.contexts = {kEcho};
        return associate(r, nullptr, c) == 2;
    }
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
    rawscu::Connection c(port);
    *refused = !c.connected();
    if (*refused) return 0;
    c.send(junk);
    uint8_t type = c.readPDU(body, 5000);
    c.waitClosed(5000);
    return type;
}

}  // namespace

TEST_F(RobustnessTest, JunkQueuedBehindABusyAssociationDoesNotKeepAGenuinePeerOut) {
    start();
    rawscu::Connection busy(port_);
    ASSERT_TRUE(associateEcho(busy));

    // Three junk connections queue behind the busy association, a genuine peer behind them.
    std::vector<std::thread> junk;
    std::atomic<int> aborted{0};
    for (const rawscu::Bytes& bytes : kJunk) {
        junk.emplace_back([&, bytes] {
            rawscu::Bytes body;
            bool refused = false;
            uint8_t type = sendJunk(port_, bytes, &body, &refused);
            EXPECT_FALSE(refused);
            // An A-ABORT from the upper layer (source 2) with the reason that names the fault.
            if (type == 7 && body.size() == 4 && body[2] == 2) ++aborted;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rawscu::Connection genuine(port_);
    ASSERT_TRUE(genuine.connected());
    rawscu::Request r;
    r.contexts = {kEcho};
    genuine.send(rawscu::associateRQ(r));

    busy.send(rawscu::pData(1, 0x03, rawscu::echoRQ(1)));
    EXPECT_EQ(busy.readStatus(), 0);
    busy.send(rawscu::releaseRQ());
    EXPECT_EQ(busy.readPDU(nullptr), 6);

    EXPECT_EQ(genuine.readPDU(nullptr, 5000), 2) << "the genuine peer's A-ASSOCIATE-AC";
    genuine.send(rawscu::pData(1, 0x03, rawscu::echoRQ(2)));
    EXPECT_EQ(genuine.readStatus(), 0);
    for (auto& t : junk) t.join();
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
        if (sendJunk(port_, kJunk[i % kJunk.size()], &body, &refused) == 7) ++answered;
        if (refused) ++refusedCount;
    }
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
    const rawscu::Bytes rq = rawscu::associateRQ(r);
    const Case cases[] = {
        {"sends nothing", {}},
        {"sends half an A-ASSOCIATE-RQ", rawscu::Bytes(rq.begin(), rq.begin() + rq.size() / 2)},
        {"sends three bytes of a head", rawscu::Bytes(rq.begin(), rq.begin() + 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rawscu::Connection slow(port_);
        ASSERT_TRUE(slow.connected());
        if (!c.sent.empty()) slow.send(c.sent);
        // A genuine peer queued behind it is served as soon as the slow one is closed.
        rawscu::Connection genuine(port_);
        auto begin = Clock::now();
        genuine.send(rq);
        EXPECT_TRUE(slow.waitClosed(3000));
        EXPECT_EQ(genuine.readPDU(nullptr, 3000), 2);
        double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        EXPECT_GT(seconds, 0.7);
        EXPECT_LT(seconds, 2.5);
        genuine.send(rawscu::releaseRQ());
        genuine.readPDU(nullptr);
    }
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
        start(c.line == nullptr ? std::vector<std::string>{} : std::vector<std::string>{c.line});
        EXPECT_EQ(thread_->Server()->associationRequestTimeout(), c.seconds);
        stop();
    }
}

TEST_F(RobustnessTest, ConditionsDoNotOutliveTheirAssociation) {
    start();
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(echo(), 0) << "association " << i;
    view_.clear();

    // One rejected association (wrong called AE title) ...
    {
        rawscu::Connection c(port_);
        rawscu::Request r;
        r.called = "SOMEONE";
        r.contexts = {kEcho};
        EXPECT_EQ(associate(r, nullptr, c), 3);
    }
    // ... and one failed store: the peer aborts in the middle of the data set.
    {
        rawscu::Connection c(port_);
        rawscu::Request r;
        r.contexts = {{1, "1.2.840.10008.5.1.4.1.1.2", {"1.2.840.10008.1.2"}}};
        ASSERT_TRUE(associateEcho(c, r));
        c.send(rawscu::pData(1, 0x03,
                             rawscu::storeRQ(7, "1.2.840.10008.5.1.4.1.1.2", "1.2.3.4.5.6")));
        c.send(rawscu::pData(1, 0x00, rawscu::Bytes(1000, 0)));
        c.send(rawscu::abortRQ());
        c.waitClosed(3000);
    }
    EXPECT_EQ(echo(), 0);
    stop();
    int conditionLines = 0;
    for (const std::string& line : lines()) {
        EXPECT_EQ(line.find("Stack overflow"), std::string::npos) << line;
        if (line.rfind("(ConditionClass::dumpstack): ", 0) == 0) {
            ++conditionLines;
            EXPECT_EQ(line.find("Peer requested release"), std::string::npos) << line;
        }
    }
    EXPECT_GT(conditionLines, 0) << "the rejection and the failed store were reported";
    EXPECT_EQ(ConditionClass::depth(), 0);
}

TEST_F(RobustnessTest, PeerTextReachesTheLogEscaped) {
    start({"Debug=TRUE"});
    rawscu::Connection c(port_);
    rawscu::Request r;
    r.called = "KEL\x1b[2J\nFAKE";  // a terminal escape and a forged line break
    r.calling = "BELL\x07\r";
    r.contexts = {kEcho};
    EXPECT_EQ(associate(r, nullptr, c), 3);  // not this receiver's AE title
    c.close();
    EXPECT_EQ(echo(), 0);
    stop();
    EXPECT_TRUE(view_.contains("KEL\\x1B[2J\\x0AFAKE"));
    EXPECT_TRUE(view_.contains("BELL\\x07\\x0D"));
    for (const std::string& line : lines()) {
        for (char ch : line) {
            unsigned char u = static_cast<unsigned char>(ch);
            EXPECT_FALSE((u < 0x20 && u != '\t') || u == 0x7F) << line;
        }
    }
}
