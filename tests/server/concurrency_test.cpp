// Several associations at once (nThreads above 1) against the real server: an idle
// association holds nobody up, each association has its own grid row, the same SOP
// Instance UID from two senders is filed once, and the stop waits for every association.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "incoming.h"
#include "server_fixture.h"

namespace {

const char* const kCT = "1.2.840.10008.5.1.4.1.1.2";

class ConcurrencyTest : public ServerTest {
  protected:
    // Stores one small CT object on its own association; the C-STORE status, -1 on failure.
    int store(const std::string& instance, const std::string& patient = "PID1") {
        rawscu::Connection c(port_);
        rawscu::Request r;
        // Implicit VR Little Endian is the only transfer syntax offered, so an accepted context
        // leaves no doubt about the encoding of the data set.
        r.contexts = {{1, kCT, {"1.2.840.10008.1.2"}}};
        if (associate(r, nullptr, c) != 2) return -1;
        // The control value 3 marks a command in its last fragment, and the 2 below marks a data
        // set in its last fragment. Both go out on context 1, the one proposed above.
        c.send(rawscu::pData(1, 3, rawscu::storeRQ(1, kCT, instance)));
        c.send(
            rawscu::pData(1, 2,
                          rawscu::textDataSet(
                              {{0x00080016, kCT}, {0x00080018, instance}, {0x00100020, patient}})));
        int status = c.readStatus(10000);
        c.send(rawscu::releaseRQ());
        // Reads the answer to the release before the connection is destroyed, so the association
        // ends in order instead of by a dropped socket.
        c.readPDU(nullptr);
        return status;
    }
    std::vector<fs::path> filed() const {
        std::vector<fs::path> found;
        for (const auto& e : fs::recursive_directory_iterator(dir_ / "img"))
            if (e.is_regular_file() && e.path().extension() == ".dcm") found.push_back(e.path());
        return found;
    }
    // Unlike filed(), this takes files of any extension, so a leftover under a temporary name
    // counts too.
    std::vector<fs::path> incoming() const {
        std::vector<fs::path> found;
        for (const auto& e : fs::recursive_directory_iterator(dir_ / "in"))
            if (e.is_regular_file()) found.push_back(e.path());
        return found;
    }
};

// Remembers which rows were written and what was last in each cell.
class RecordingGrid : public IncomingStudySink {
  public:
    // The form without a row is recorded as row 1, so both forms end up in the same map.
    void SetIncomingStudyCell(int column, const std::string& text) override {
        SetIncomingStudyRowCell(1, column, text);
    }
    void SetIncomingStudyRowCell(int row, int column, const std::string& text) override {
        // With several slots, associations write their cells from different threads, so the map
        // and the set are touched only under this lock.
        std::lock_guard<std::mutex> g(m_);
        cells_[{row, column}] = text;
        // Only "Receiving" in column 0 marks a row as used. Other texts written to a row, blanks
        // included, do not count as an association running there.
        if (column == 0 && text == "Receiving") rowsUsed_.insert(row);
    }
    // Returns a copy made under the lock, so the caller can walk through it without holding the
    // mutex.
    std::set<int> rowsUsed() const {
        std::lock_guard<std::mutex> g(m_);
        return rowsUsed_;
    }

  private:
    mutable std::mutex m_;
    std::map<std::pair<int, int>, std::string> cells_;
    std::set<int> rowsUsed_;
};

}  // namespace

TEST_F(ConcurrencyTest, AnIdleAssociationDoesNotDelayAnotherSender) {
    start({"nThreads=4"});
    rawscu::Connection idle(port_);
    rawscu::Request r;
    r.contexts = {kEcho};
    ASSERT_EQ(associate(r, nullptr, idle), 2);
    auto begin = Clock::now();
    EXPECT_EQ(echo(), 0);
    EXPECT_EQ(store("1.2.3.4.1"), 0);
    // The limit covers the echo and the store together. If associations were served one after
    // another, the echo would still be waiting for the idle peer.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - begin).count(), 2.0);
    // The idle association is still served.
    idle.send(rawscu::pData(1, 3, rawscu::echoRQ(5)));
    EXPECT_EQ(idle.readStatus(), 0);
    // The server's messages are printed only when a check has failed, to keep a passing run quiet.
    if (HasFailure())
        for (auto& l : view_.snapshot()) std::fprintf(stderr, "%s\n", l.c_str());
}

// Every one of the nThreads slots serves an association of its own at once; the one after
// them waits until a slot is free.
TEST_F(ConcurrencyTest, EverySlotHoldsAnIdleAssociationAndTheNextWaits) {
    const int slots = 3;
    start({"nThreads=" + std::to_string(slots)});
    rawscu::Request r;
    r.contexts = {kEcho};
    std::vector<std::unique_ptr<rawscu::Connection>> idle;
    for (int i = 0; i < slots; ++i) {
        // The vector keeps each connection open. If one were closed here, its slot would come free
        // and the wait tested below would not happen.
        idle.push_back(std::make_unique<rawscu::Connection>(port_));
        ASSERT_EQ(associate(r, nullptr, *idle.back()), 2) << "association " << i + 1;
    }
    rawscu::Connection next(port_);
    next.send(rawscu::associateRQ(r));
    // A result of 0 means that no PDU came within the 700 ms; an accepted association would give
    // 2.
    EXPECT_EQ(next.readPDU(nullptr, 700), 0) << "answered while every slot is busy";
    for (auto& c : idle) {
        c->send(rawscu::pData(1, 3, rawscu::echoRQ(3)));
        EXPECT_EQ(c->readStatus(), 0);
    }
    // After the release reply (6) the slot is free. The request sent earlier is still pending, so
    // it is not sent again and only its answer is read.
    idle.front()->send(rawscu::releaseRQ());
    EXPECT_EQ(idle.front()->readPDU(nullptr), 6);
    EXPECT_EQ(next.readPDU(nullptr, 3000), 2) << "a slot came free";
    next.send(rawscu::pData(1, 3, rawscu::echoRQ(4)));
    EXPECT_EQ(next.readStatus(), 0);
}

TEST_F(ConcurrencyTest, OneSlotKeepsOneAssociationAtATime) {
    start();  // nThreads absent: the second peer waits until the first has ended
    rawscu::Connection first(port_);
    rawscu::Request r;
    r.contexts = {kEcho};
    ASSERT_EQ(associate(r, nullptr, first), 2);
    rawscu::Connection second(port_);
    second.send(rawscu::associateRQ(r));
    EXPECT_EQ(second.readPDU(nullptr, 700), 0) << "no answer while the first is open";
    first.send(rawscu::releaseRQ());
    EXPECT_EQ(first.readPDU(nullptr), 6);
    EXPECT_EQ(second.readPDU(nullptr, 3000), 2);
}

TEST_F(ConcurrencyTest, EightSendersAtOnceFileEveryObjectOnceEachInItsOwnRow) {
    RecordingGrid grid;
    start({"nThreads=4"}, nullptr, 0, 1, &grid);
    std::atomic<int> failed{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < 8; ++s) {
        // The sender number s is captured by value because the loop goes on changing it. Sender 3
        // stores its object 7 as 1.2.3.8.3.7 for patient PID3, so no two stores share a UID.
        senders.emplace_back([&, s] {
            for (int i = 0; i < 10; ++i) {
                const std::string uid = "1.2.3.8." + std::to_string(s) + "." + std::to_string(i);
                if (store(uid, "PID" + std::to_string(s)) != 0) ++failed;
            }
        });
    }
    for (auto& t : senders) t.join();
    // The files are counted only after the stop, when no association can still be moving one from
    // the incoming directory.
    stop();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(filed().size(), 80u);
    EXPECT_EQ(incoming(), std::vector<fs::path>{});
    const std::set<int> rows = grid.rowsUsed();
    // Two rows are enough to prove overlap. Asking for all four would make the result depend on
    // how the threads happen to be scheduled.
    EXPECT_GE(rows.size(), 2u) << "associations ran side by side in rows of their own";
    for (int row : rows) {
        EXPECT_GE(row, 1);
        EXPECT_LE(row, 4);
    }
}

TEST_F(ConcurrencyTest, TheSameInstanceFromTwoSendersAtOnceIsFiledOnce) {
    start({"nThreads=4"});
    // Whether the two stores really overlap is a matter of timing, so the race is tried 20 times,
    // each with a fresh UID.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const std::string uid = "1.2.3.9." + std::to_string(round);
        // The start value -2 is one that store() does not use for its own failure, which is -1, so
        // the two can be told apart.
        int a = -2, b = -2;
        std::thread first([&] { a = store(uid); });
        std::thread second([&] { b = store(uid); });
        first.join();
        second.join();
        EXPECT_EQ(a, 0);
        EXPECT_EQ(b, 0);
    }
    stop();
    // Both senders are told of success in each round, yet 40 stores of 20 UIDs must leave 20
    // files.
    EXPECT_EQ(filed().size(), 20u);
    EXPECT_EQ(incoming(), std::vector<fs::path>{});
}

TEST_F(ConcurrencyTest, StopWaitsForEveryRunningAssociation) {
    start({"nThreads=4"});
    std::vector<std::unique_ptr<rawscu::Connection>> open;
    rawscu::Request r;
    r.contexts = {kEcho};
    for (int i = 0; i < 3; ++i) {
        open.push_back(std::make_unique<rawscu::Connection>(port_));
        ASSERT_EQ(associate(r, nullptr, *open.back()), 2);
    }
    // The peers need a thread of their own because stop() blocks this one until their associations
    // have ended. Until the join, only that thread uses the open connections.
    std::thread peers([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        for (auto& c : open) {
            c->send(rawscu::pData(1, 3, rawscu::echoRQ(3)));
            EXPECT_EQ(c->readStatus(), 0) << "still served while the stop waits";
            c->send(rawscu::releaseRQ());
            c->readPDU(nullptr);
        }
    });
    double seconds = stop();
    peers.join();
    // The peers stay silent for 1.2 s, and that time starts slightly before stop() does, so the
    // lower limit is 1.0. A stop that did not wait would return sooner.
    EXPECT_GT(seconds, 1.0);
    EXPECT_LT(seconds, 10.0);
    // New connections are no longer accepted.
    rawscu::Connection late(port_);
    // The late peer may fail to connect, fail to send or get no answer; each of these is fine.
    // Only an accepted association (2) breaks the check.
    EXPECT_FALSE(late.connected() && late.send(rawscu::associateRQ(r)) &&
                 late.readPDU(nullptr, 500) == 2);
}

namespace {

long openDescriptors() {
    long n = 0;
    // The iterator's own descriptor is counted as well. It is there in every call, so it cancels
    // out when two counts are compared.
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

long residentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The prefix is 6 characters long. stol skips the blanks after it and stops at the unit,
        // so only the number is returned.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

}  // namespace

TEST_F(ConcurrencyTest, TenThousandAssociationsOverFourSlotsKeepMemoryAndDescriptorsFlat) {
    start({"nThreads=4", "Silent=TRUE"});
    // Each of the 4 senders makes count / 4 associations in turn, 250 for 1000 and 2250 for 9000.
    // A count that is not a multiple of 4 would lose its remainder.
    auto round = [&](int count) {
        std::vector<std::thread> senders;
        std::atomic<int> failed{0};
        for (int s = 0; s < 4; ++s) {
            senders.emplace_back([&] {
                for (int i = 0; i < count / 4; ++i)
                    if (echo() != 0) ++failed;
            });
        }
        for (auto& t : senders) t.join();
        EXPECT_EQ(failed.load(), 0);
    };
    round(1000);  // slots, their threads and buffers are all in use once
    const long descriptors = openDescriptors();
    const long resident = residentKilobytes();
    round(9000);
    // Server and senders share this process, so both are in the count. The margin of 2 allows for
    // incidental descriptors, while one leaked per association would add thousands.
    EXPECT_LE(openDescriptors(), descriptors + 2);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers keep freed memory in quarantine and shadow it, so resident memory grows
    // there by design; their own leak reports stand in for this check.
    (void)resident;
#else
    // The limit is 8192 kB, so a steady leak of 1 kB per association would reach 9000 kB and fail.
    EXPECT_LT(residentKilobytes() - resident, 8 * 1024) << "kB grown over 9000 associations";
#endif
}

TEST_F(ConcurrencyTest, IdleSlotReclaimReleasesTheIdlestWhenARequestWaits) {
    // Both ways: with the setting the idlest of two idle associations holding both slots
    // is aborted for a third sender; without it the third waits until a slot is free.
    for (const bool reclaim : {true, false}) {
        SCOPED_TRACE(reclaim ? "IdleSlotReclaim=1" : "absent");
        std::vector<std::string> lines = {"nThreads=2"};
        if (reclaim) lines.push_back("IdleSlotReclaim=1");
        // The first pass leaves the reclaim message in the view, and the second pass expects it to
        // be absent, so the view is emptied before each start.
        view_.clear();
        start(lines);
        {
            rawscu::Request r;
            r.contexts = {kEcho};
            rawscu::Connection first(port_), second(port_);
            ASSERT_EQ(associate(r, nullptr, first), 2);
            // The pause makes the first association clearly the idler: when the third asks, it has
            // been quiet for about 1.5 s and the second for about 1.2 s.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ASSERT_EQ(associate(r, nullptr, second), 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));

            rawscu::Connection third(port_);
            ASSERT_TRUE(third.connected());
            third.send(rawscu::associateRQ(r));
            rawscu::Bytes body;
            if (reclaim) {
                EXPECT_EQ(third.readPDU(nullptr, 2000), 2) << "accepted within a second or so";
                EXPECT_EQ(first.readPDU(&body, 2000), 7) << "the idlest gets an A-ABORT";
                second.send(rawscu::pData(1, 0x03, rawscu::echoRQ(5)));
                EXPECT_EQ(second.readStatus(), 0) << "the other one still works";
                EXPECT_TRUE(view_.contains("is released to make room (IdleSlotReclaim)"));
            } else {
                EXPECT_EQ(third.readPDU(nullptr, 1500), 0) << "no answer while both are held";
                // Releasing either association would do, as the third peer needs just one free
                // slot.
                second.send(rawscu::releaseRQ());
                EXPECT_EQ(second.readPDU(nullptr), 6);
                EXPECT_EQ(third.readPDU(nullptr, 3000), 2) << "accepted once a slot is free";
                EXPECT_FALSE(view_.contains("released to make room"));
            }
        }  // the connections close: their associations end before the stop
        stop();
    }
}
