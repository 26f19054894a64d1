// Forwarding: which settings lines make destinations, what their filters let through, and
// the queue on disk (order kept, counts, tries, a second connection seeing the commits).
#include "Forwarding.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "settings.h"

namespace {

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
    EXPECT_TRUE(rules[1].anonymizedOnly);
    EXPECT_EQ(rules[1].modalities, (std::vector<std::string>{"ct", "MR"}));
    EXPECT_EQ(rules[1].callingTitles, (std::vector<std::string>{"CT1"}));
    std::string all;
    for (const std::string& p : problems) all += p + "\n";
    for (const char* named : {"ForwardTo.ARCHIVE is set twice", "ForwardTo.NOAE=",
                              "ForwardTo.NOAT=", "ForwardTo.BADPORT=", "ForwardTo.LONGAE=",
                              "ForwardFilter.BADFILTER: unknown term \"colour=red\"",
                              "ForwardFilter.ORPHAN has no ForwardTo.ORPHAN"})
        EXPECT_NE(all.find(named), std::string::npos) << named << "\n" << all;
    EXPECT_EQ(problems.size(), 7u) << all;

    SettingsList none;
    none.setLines({"MoveDestination.X=host:104"});
    EXPECT_TRUE(forwardRules(none, &problems).empty());
}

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
        ForwardRule rule;
        std::string error;
        ASSERT_TRUE(parseForwardFilter(c.filter, &rule, &error)) << error;
        ForwardedObject object;
        object.modality = c.modality;
        object.callingTitle = c.calling;
        object.anonymized = c.anonymized;
        EXPECT_EQ(forwardRuleMatches(rule, object), c.passes);
    }
    for (const char* bad : {"modality=", "calling", "anonymized=yes", "modalities=CT"}) {
        ForwardRule rule;
        std::string error;
        EXPECT_FALSE(parseForwardFilter(bad, &rule, &error)) << bad;
        EXPECT_NE(error.find("unknown term"), std::string::npos);
    }
}

TEST(Forwarding, QueueKeepsOrderTriesAndCounts) {
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("keldrin-forward-" + std::to_string(getpid())))
            .string();
    std::filesystem::create_directories(dir);
    const std::string path = ForwardQueue::pathFor(dir);
    std::string error;
    {
        ForwardQueue queue;
        ASSERT_TRUE(queue.open(path, &error)) << error;
        for (int n = 0; n < 3; ++n) {
            ForwardedObject object;
            object.path = "/stored/" + std::to_string(n);
            object.classUID = "1.2.840.10008.5.1.4.1.1.2";
            object.instanceUID = "1.2.3." + std::to_string(n);
            ASSERT_TRUE(queue.add({"A", "B"}, object, &error)) << error;
        }
        std::vector<ForwardQueue::Entry> entries;
        ASSERT_TRUE(queue.waiting("A", 10, &entries));
        ASSERT_EQ(entries.size(), 3u);
        for (int n = 0; n < 3; ++n) EXPECT_EQ(entries[n].instanceUID, "1.2.3." + std::to_string(n));
        EXPECT_TRUE(queue.markSent(entries[0].id));
        EXPECT_TRUE(queue.markAttempt(entries[1].id, "status A700", false));
        ASSERT_TRUE(queue.waiting("A", 1, &entries));
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].instanceUID, "1.2.3.1");  // tried again before the next
        EXPECT_EQ(entries[0].attempts, 1);
        EXPECT_TRUE(queue.markAttempt(entries[0].id, "status A700", true));
        queue.setLastError("A", "object 1.2.3.1 not sent (status A700)");
    }
    // What was committed is there for another connection (--queue), read-only.
    ForwardQueue reader;
    ASSERT_TRUE(reader.open(path, &error, true)) << error;
    std::vector<ForwardCounts> counts;
    ASSERT_TRUE(reader.counts(&counts, &error)) << error;
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0].name, "A");
    EXPECT_EQ((std::vector<long>{counts[0].waiting, counts[0].sent, counts[0].failed}),
              (std::vector<long>{1, 1, 1}));
    EXPECT_NE(counts[0].lastError.find("status A700"), std::string::npos);
    EXPECT_EQ((std::vector<long>{counts[1].waiting, counts[1].sent, counts[1].failed}),
              (std::vector<long>{3, 0, 0}));
    EXPECT_TRUE(counts[1].lastError.empty());
    std::filesystem::remove_all(dir);
}

}  // namespace
