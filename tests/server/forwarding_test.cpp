// Forwarding: which settings lines make destinations, what their filters let through, and
// the queue on disk (order kept, counts, tries, a second connection seeing the commits,
// changes of many threads committed together, the rows of sent objects marked in a
// database of their own and removed).
#include "Forwarding.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "settings.h"

namespace {

// Settings lines go in as a list and rules come out in the order of the lines, one for each
// destination that can be used. The key is matched without regard to case, but the name keeps the
// spelling of its line, so forwardto.Secure gives Secure. A line that cannot be used makes no rule
// and is reported. This also holds for BADFILTER, whose address is good: with an unreadable filter
// the destination is dropped, not forwarded to unfiltered. LONGAE has a title of 17 characters,
// one more than DICOM allows.
TEST(Forwarding, RulesFromSettings) {
    SettingsList settings;
    settings.setLines({
        "ForwardTo.ARCHIVE=PACS@pacs.example:104",
        "forwardto.Secure=SITE@tls://site.example:2762",
        "ForwardTo.ARCHIVE=OTHER@other:1",  // a later line of the same name never wins
        "ForwardTo.NOAE=@host:104",
        "ForwardTo.NOAT=host:104",
        "ForwardTo.BADPORT=AE@host:0",
        "ForwardTo.LONGAE=ABCDEFGHIJKLMNOPQ@host:104",
        "ForwardTo.BADFILTER=AE@host:104",
        "ForwardFilter.BADFILTER=anonymized colour=red",
        "ForwardFilter.Secure=anonymised;modality=ct,MR calling=CT1",
        "ForwardFilter.ORPHAN=anonymized",
    });
    std::vector<std::string> problems;
    const std::vector<ForwardRule> rules = forwardRules(settings, &problems);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].name, "ARCHIVE");
    EXPECT_EQ(rules[0].text(), "PACS@pacs.example:104");
    EXPECT_FALSE(rules[0].anonymizedOnly);
    EXPECT_EQ(rules[1].name, "Secure");
    EXPECT_TRUE(rules[1].address.tls);
    EXPECT_EQ(rules[1].text(), "SITE@tls://site.example:2762");
    // The filter line spells the term anonymised and divides its terms with both a semicolon and a
    // space. Both spellings and both separators must be accepted.
    EXPECT_TRUE(rules[1].anonymizedOnly);
    // The values keep the case they were written in, here ct beside MR. Ignoring case is left to
    // the matching, which FilterTable checks.
    EXPECT_EQ(rules[1].modalities, (std::vector<std::string>{"ct", "MR"}));
    EXPECT_EQ(rules[1].callingTitles, (std::vector<std::string>{"CT1"}));
    std::string all;
    for (const std::string& p : problems) all += p + "\n";
    for (const char* named : {"ForwardTo.ARCHIVE is set twice", "ForwardTo.NOAE=",
                              "ForwardTo.NOAT=", "ForwardTo.BADPORT=", "ForwardTo.LONGAE=",
                              "ForwardFilter.BADFILTER: unknown term \"colour=red\"",
                              "ForwardFilter.ORPHAN has no ForwardTo.ORPHAN"})
        EXPECT_NE(all.find(named), std::string::npos) << named << "\n" << all;
    // One problem for each of the seven names looked for above. The exact number also catches a
    // line reported twice or a complaint about a good line, which the search in the joined text
    // would let through.
    EXPECT_EQ(problems.size(), 7u) << all;

    // Keys of another kind are not destinations, even when their value holds a host and a port.
    SettingsList none;
    none.setLines({"MoveDestination.X=host:104"});
    EXPECT_TRUE(forwardRules(none, &problems).empty());
}

// Each row parses a filter and matches one object against it. The terms of a filter must all hold,
// while one fitting value is enough within a term: modality=CT,MR passes MR, but anonymized
// modality=CT calling=CT1 refuses an object that fits in all but being anonymized. An empty filter
// lets everything through, and an object without a modality does not pass a modality term.
TEST(Forwarding, FilterTable) {
    struct Case {
        const char* filter;
        const char* modality;
        const char* calling;
        bool anonymized;
        bool passes;
    } cases[] = {
        {"", "CT", "ANY", false, true},
        {"anonymized", "CT", "ANY", false, false},
        {"anonymized", "CT", "ANY", true, true},
        {"modality=CT,MR", "MR", "ANY", false, true},
        {"modality=CT,MR", "mr", "ANY", false, true},  // modalities compare case-blind
        {"modality=CT,MR", "US", "ANY", false, false},
        {"modality=CT", "", "ANY", false, false},
        {"calling=CT1,CT2", "CT", "CT2", false, true},
        {"calling=CT1", "CT", "ct1", false, false},  // AE titles compare exactly
        {"anonymized modality=CT calling=CT1", "CT", "CT1", true, true},
        {"anonymized modality=CT calling=CT1", "CT", "CT1", false, false},
        {" ; modality=CT ;", "CT", "X", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        // The rule is new for each row, so a term of an earlier filter cannot decide a later one.
        ForwardRule rule;
        std::string error;
        ASSERT_TRUE(parseForwardFilter(c.filter, &rule, &error)) << error;
        ForwardedObject object;
        object.modality = c.modality;
        object.callingTitle = c.calling;
        object.anonymized = c.anonymized;
        EXPECT_EQ(forwardRuleMatches(rule, object), c.passes);
    }
    // The four ways to get a term wrong: no value after the equals sign, no equals sign where a
    // value is needed, a value on a term that takes none, and a misspelt key. All must be refused,
    // because a term skipped in silence would forward more than was asked for.
    for (const char* bad : {"modality=", "calling", "anonymized=yes", "modalities=CT"}) {
        ForwardRule rule;
        std::string error;
        EXPECT_FALSE(parseForwardFilter(bad, &rule, &error)) << bad;
        EXPECT_NE(error.find("unknown term"), std::string::npos);
    }
}

// Gives each test an empty directory. The name part keeps the tests of one process apart and the
// process id keeps processes running at once apart. Removing first clears what an earlier run with
// the same id may have left. The caller removes the directory at its end.
std::string queueDirectory(const std::string& name) {
    const std::string dir = (std::filesystem::temp_directory_path() /
                             ("keldrin-forward-" + name + "-" + std::to_string(getpid())))
                                .string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// The rows of the queue table, as a second connection sees them.
long rowCount(const std::string& path, const std::string& where) {
    sqlite3* db = nullptr;
    // Stays -1 when opening, preparing or stepping fails, so a failure cannot pass for an empty
    // table where a test expects 0.
    long n = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        // The condition is pasted into the statement as it stands, so it must be valid SQL; the
        // condition 1 counts every row.
        const std::string sql = "SELECT count(*) FROM queue WHERE " + where;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            n = static_cast<long>(sqlite3_column_int64(s, 0));
        // Finalizing a null statement does nothing, so this is right after a failed prepare too.
        // It must come before the close, which SQLite refuses while a statement is open.
        sqlite3_finalize(s);
    }
    // SQLite usually hands out a handle even when opening fails, so the close is done on both
    // paths.
    sqlite3_close(db);
    return n;
}

// Three objects are queued for A and for B, and only A's are worked on: object 0 is sent, object 1
// is tried twice and given up, object 2 is left alone. A must therefore count one waiting, one
// sent and one failed, while B still has three waiting.
TEST(Forwarding, QueueKeepsOrderTriesAndCounts) {
    const std::string dir = queueDirectory("order");
    const std::string path = ForwardQueue::pathFor(dir);
    std::string error;
    {
        // The writing queue lives in this block only, so the counts read after it come from the
        // disk and not from its memory.
        ForwardQueue queue;
        ASSERT_TRUE(queue.open(path, &error)) << error;
        for (int n = 0; n < 3; ++n) {
            ForwardedObject object;
            object.path = "/stored/" + std::to_string(n);
            object.classUID = "1.2.840.10008.5.1.4.1.1.2";
            object.instanceUID = "1.2.3." + std::to_string(n);
            // One call queues the object once for each destination named, so the three calls make
            // six rows.
            ASSERT_TRUE(queue.add({"A", "B"}, object, &error)) << error;
        }
        std::vector<ForwardQueue::Entry> entries;
        ASSERT_TRUE(queue.waiting("A", 10, &entries));
        ASSERT_EQ(entries.size(), 3u);
        for (int n = 0; n < 3; ++n) EXPECT_EQ(entries[n].instanceUID, "1.2.3." + std::to_string(n));
        EXPECT_TRUE(queue.markSent(entries[0].id, "A"));
        // With false as the last argument the try is counted and the object stays waiting; with
        // true, further down, it is given up and counts as failed.
        EXPECT_TRUE(queue.markAttempt(entries[1].id, "status A700", false));
        // A limit of one shows which object is next. Object 1 has failed once but keeps its place
        // before object 2.
        ASSERT_TRUE(queue.waiting("A", 1, &entries));
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].instanceUID, "1.2.3.1");  // tried again before the next
        EXPECT_EQ(entries[0].attempts, 1);
        EXPECT_TRUE(queue.markAttempt(entries[0].id, "status A700", true));
        queue.setLastError("A", "object 1.2.3.1 not sent (status A700)");
        EXPECT_EQ(rowCount(path, "destination='A'"), 3);  // marked, not yet removed
        EXPECT_TRUE(queue.removeSent());
    }
    // What was committed is there for another connection (--queue), read-only.
    ForwardQueue reader;
    ASSERT_TRUE(reader.open(path, &error, true)) << error;
    std::vector<ForwardCounts> counts;
    ASSERT_TRUE(reader.counts(&counts, &error)) << error;
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0].name, "A");
    // The three numbers are compared as one list, so a mismatch prints all of them together.
    EXPECT_EQ((std::vector<long>{counts[0].waiting, counts[0].sent, counts[0].failed}),
              (std::vector<long>{1, 1, 1}));
    EXPECT_NE(counts[0].lastError.find("status A700"), std::string::npos);
    EXPECT_EQ((std::vector<long>{counts[1].waiting, counts[1].sent, counts[1].failed}),
              (std::vector<long>{3, 0, 0}));
    EXPECT_TRUE(counts[1].lastError.empty());
    // The sent object's row is gone (its count stays); the failed one's is kept.
    EXPECT_EQ(rowCount(path, "destination='A'"), 2);
    std::filesystem::remove_all(dir);
}

// Receivers adding at once while a sender marks what it sent: every change lands once, in
// each thread's order, and the counts add up. The rows of sent objects are all gone.
TEST(Forwarding, QueueChangesOfManyThreadsAtOnce) {
    const std::string dir = queueDirectory("threads");
    const std::string path = ForwardQueue::pathFor(dir);
    std::string error;
    ForwardQueue queue;
    ASSERT_TRUE(queue.open(path, &error, false, false)) << error;
    constexpr int kThreads = 6, kEach = 60;
    // The receiving threads only count their failures here; the number is checked once they have
    // been joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> receivers;
    for (int t = 0; t < kThreads; ++t)
        receivers.emplace_back([&, t] {
            for (int n = 0; n < kEach; ++n) {
                ForwardedObject object;
                object.path = "/stored/" + std::to_string(t) + "/" + std::to_string(n);
                object.classUID = "1.2.840.10008.5.1.4.1.1.2";
                // The UID carries the thread and its running number, so that the sender can read
                // both back: 3.17 is object 17 of thread 3.
                object.instanceUID = std::to_string(t) + "." + std::to_string(n);
                std::string why;
                if (!queue.add({"A", "B"}, object, &why)) ++failures;
            }
        });
    std::map<int, int> lastSeen;  // per receiving thread: the last number sent
    int sent = 0;
    bool inOrder = true;
    // Ends when all 360 objects for A are sent, or after 20000 looks that found nothing. The
    // second limit turns a lost row into a failed check of sent instead of a test that never ends.
    for (int idle = 0; sent < kThreads * kEach && idle < 20000;) {
        std::vector<ForwardQueue::Entry> entries;
        ASSERT_TRUE(queue.waiting("A", 16, &entries));
        if (entries.empty()) {
            ++idle;
            std::this_thread::yield();
            continue;
        }
        for (const ForwardQueue::Entry& entry : entries) {
            const int t = std::stoi(entry.instanceUID.substr(0, entry.instanceUID.find('.')));
            const int n = std::stoi(entry.instanceUID.substr(entry.instanceUID.find('.') + 1));
            // Only the order within one thread is fixed, as the threads' rows may mix in any way.
            // A number equal to the last one counts as wrong too, which catches an object handed
            // out twice.
            if (lastSeen.count(t) && lastSeen[t] >= n) inOrder = false;
            lastSeen[t] = n;
            // The mark must count at once: if the next call of waiting still gave this row, it
            // would be sent twice and sent would run ahead of the real number.
            ASSERT_TRUE(queue.markSent(entry.id, "A"));
            ++sent;
        }
    }
    for (std::thread& t : receivers) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(sent, kThreads * kEach);
    EXPECT_TRUE(inOrder);
    std::vector<ForwardCounts> counts;
    ASSERT_TRUE(queue.counts(&counts, &error)) << error;
    ASSERT_EQ(counts.size(), 2u);
    // All 6 * 60 = 360 objects are sent for A. B's 360 must still be waiting, since marking a row
    // for A may not touch the row of the same object for B.
    EXPECT_EQ((std::vector<long>{counts[0].waiting, counts[0].sent, counts[0].failed}),
              (std::vector<long>{0, kThreads * kEach, 0}));
    EXPECT_EQ((std::vector<long>{counts[1].waiting, counts[1].sent, counts[1].failed}),
              (std::vector<long>{kThreads * kEach, 0, 0}));
    // The marked rows go when the sender has nothing to send; the counts stay.
    EXPECT_TRUE(queue.removeSent());
    EXPECT_EQ(rowCount(path, "destination='A'"), 0);
    ASSERT_TRUE(queue.counts(&counts, &error)) << error;
    EXPECT_EQ((std::vector<long>{counts[0].waiting, counts[0].sent, counts[0].failed}),
              (std::vector<long>{0, kThreads * kEach, 0}));
    std::filesystem::remove_all(dir);
}

// Rows handed in without waiting (committed by the queue's own thread while the callers
// flush their files): each caller learns its rows' ids, they are there once waited for, and
// those of an object that was not stored after all can be removed again.
TEST(Forwarding, QueueRowsCommittedWhileTheCallerGoesOn) {
    const std::string dir = queueDirectory("soon");
    const std::string path = ForwardQueue::pathFor(dir);
    std::string error;
    ForwardQueue queue;
    ASSERT_TRUE(queue.open(path, &error)) << error;
    constexpr int kThreads = 4, kEach = 25;
    // Each thread writes only to its own list, and the outer vector is sized before they start, so
    // no lock is needed.
    std::vector<std::vector<int64_t>> ids(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int n = 0; n < kEach; ++n) {
                ForwardedObject object;
                object.path = "/stored/" + std::to_string(t * kEach + n);
                object.classUID = "1.2.840.10008.5.1.4.1.1.2";
                // The number is unique over all threads: object 3 of thread 2 is 2 * 25 + 3 = 53.
                object.instanceUID = "1.2." + std::to_string(t * kEach + n);
                std::vector<int64_t> mine;
                auto ticket =
                    queue.addSoon({"A", "B"}, object, [&](int64_t id) { mine.push_back(id); });
                std::string why;
                if (!queue.wait(ticket, &why) || mine.size() != 2) ++failures;
                ids[t].insert(ids[t].end(), mine.begin(), mine.end());
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Two destinations for 4 * 25 objects make 200 rows.
    EXPECT_EQ(rowCount(path, "1"), 2 * kThreads * kEach);
    // Takes back all that thread 0 added, 25 objects with two rows each. That leaves 150 rows, 75
    // of them for A.
    ASSERT_TRUE(queue.remove(ids[0]));
    EXPECT_EQ(rowCount(path, "1"), 2 * (kThreads - 1) * kEach);
    std::vector<ForwardQueue::Entry> entries;
    ASSERT_TRUE(queue.waiting("A", 1000, &entries));
    EXPECT_EQ(entries.size(), static_cast<size_t>((kThreads - 1) * kEach));
    std::filesystem::remove_all(dir);
}

// A queue that kept the rows of sent objects (state 1) is read with them as counts, and
// opening it for writing turns them into counts and removes them.
TEST(Forwarding, QueueWithRowsOfSentObjects) {
    const std::string dir = queueDirectory("old");
    const std::string path = ForwardQueue::pathFor(dir);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The tables are made by hand, because the queue itself does not leave rows in this condition.
    // Two rows have state 1, and one each has state 0 and state 2, which gives the expected counts
    // below.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE queue(id INTEGER PRIMARY KEY AUTOINCREMENT,"
                           " destination TEXT NOT NULL, path TEXT NOT NULL, class TEXT NOT NULL,"
                           " instance TEXT NOT NULL, syntax TEXT NOT NULL, state INTEGER NOT NULL"
                           " DEFAULT 0, attempts INTEGER NOT NULL DEFAULT 0, error TEXT NOT NULL"
                           " DEFAULT '', queued TEXT NOT NULL DEFAULT (datetime('now')));"
                           "CREATE TABLE last_error(destination TEXT PRIMARY KEY,"
                           " error TEXT NOT NULL, at TEXT NOT NULL DEFAULT (datetime('now')));"
                           "INSERT INTO queue(destination, path, class, instance, syntax, state)"
                           " VALUES('A','/1','c','1','',1), ('A','/2','c','2','',1),"
                           " ('A','/3','c','3','',0), ('A','/4','c','4','',2);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    const std::vector<long> expected{1, 2, 1};  // waiting, sent, failed
    std::string error;
    // Reading only must come first: opening for writing changes the file, and the rows with state
    // 1 would then be gone before the reader could count them. Both passes must give the same
    // counts.
    for (const bool readOnly : {true, false}) {
        ForwardQueue queue;
        ASSERT_TRUE(queue.open(path, &error, readOnly)) << error;
        std::vector<ForwardCounts> counts;
        ASSERT_TRUE(queue.counts(&counts, &error)) << error;
        ASSERT_EQ(counts.size(), 1u) << readOnly;
        EXPECT_EQ((std::vector<long>{counts[0].waiting, counts[0].sent, counts[0].failed}),
                  expected)
            << readOnly;
    }
    EXPECT_EQ(rowCount(path, "state=1"), 0);
    // The waiting object and the failed one keep their rows.
    EXPECT_EQ(rowCount(path, "1"), 2);
    std::filesystem::remove_all(dir);
}

}  // namespace
