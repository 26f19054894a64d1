/*
 * Checks how a list of "name=value" lines answers lookups, how a value is replaced and how a file
 * is read. The lookup and replace tests fill the list from memory, while the load test writes a
 * file and reads it back through the same lookups. Lookups return a default when no usable line is
 * found, so much of the checking is about which lines count as usable.
 */
#include "settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

std::unique_ptr<SettingsList> fromLines(std::vector<std::string> lines) {
    auto s = std::make_unique<SettingsList>();
    s->setLines(std::move(lines));
    return s;
}

}  // namespace

TEST(Settings, LookupRules) {
    struct Case {
        std::vector<std::string> lines;
        long port;
        bool debug;
        bool silent;
        std::string ae;
    } cases[] = {
        {{}, 104, true, false, ""},                     // empty file
        {{"ListeningPort=abc"}, 104, true, false, ""},  // not a number
        {{"ListeningPort=11112"}, 11112, true, false, ""},
        {{"ListeningPort= 11112"}, 104, true, false, ""},  // no trimming
        {{"ListeningPort=12x"}, 104, true, false, ""},
        {{"listeningport=2000"}, 2000, true, false, ""},  // names ignore case
        {{"Debug=false"}, 104, true, false, ""},          // values do not
        {{"Debug=FALSE"}, 104, false, false, ""},
        {{"debug=FALSE"}, 104, false, false, ""},
        {{"Debug = FALSE"}, 104, true, false, ""},  // name "Debug "
        {{"Silent=true"}, 104, true, false, ""},
        {{"Silent=TRUE"}, 104, true, true, ""},
        {{"AEtitle=A", "AEtitle=B"}, 104, true, false, "A"},    // first line wins
        {{"AEtitle", "AETITLE=X=Y"}, 104, true, false, "X=Y"},  // no "=": never matches
        {{"AEtitle= KELDRIN "}, 104, true, false, " KELDRIN "},
    };
    // Every lookup runs on every row, so a row about one setting also checks that the other three
    // keep their defaults: 104, true, false and "".
    for (const Case& c : cases) {
        auto list = fromLines(c.lines);
        SettingsList& s = *list;
        // Names the failing row by its first line; the row without lines has no lines[0] to read.
        SCOPED_TRACE(c.lines.empty() ? std::string("(empty)") : c.lines[0]);
        EXPECT_EQ(s.integer("ListeningPort", 104), c.port);
        EXPECT_EQ(s.onUnless("Debug"), c.debug);
        EXPECT_EQ(s.onlyIf("Silent"), c.silent);
        EXPECT_EQ(s.value("AEtitle"), c.ae);
    }
}

// Lines named like the objects once passed through the list are plain settings text.
TEST(Settings, ObjectNamesInTheFileAreText) {
    auto list = fromLines({"SynchLog=12345", "Owner=7"});
    SettingsList& s = *list;
    EXPECT_EQ(s.value("SynchLog"), "12345");
    EXPECT_EQ(s.value("owner"), "7");
    EXPECT_EQ(s.lines().size(), 2u);
}

TEST(Settings, ReplaceDeletesEarlierLine) {
    auto list = fromLines({"ProjectLeader=OLD", "X=1"});
    SettingsList& s = *list;
    s.replace("ProjectLeader", "NEW");
    EXPECT_EQ(s.value("ProjectLeader"), "NEW");
    // The new line goes to the end and the old one is gone. As the first match wins, a leftover
    // "ProjectLeader=OLD" would hide the new value.
    EXPECT_EQ(s.lines(), (std::vector<std::string>{"X=1", "ProjectLeader=NEW"}));
}

TEST(Settings, LoadFileLineEndsAndFailures) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("keldrin-settings-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        // Binary mode keeps "\r\n" as written, and the inner block closes the stream so that all
        // bytes are on disk before the load.
        std::ofstream out(dir / "Keldrin.ini", std::ios::binary);
        // Three line ends in one file: CRLF, whose "\r" must not stay in the value, a plain LF,
        // and a last line with none.
        out << "AEtitle=CRLF\r\nListeningPort=4000\nDebug=FALSE";
    }
    SettingsList s;
    EXPECT_EQ(s.loadFromFile((dir / "Keldrin.ini").string()), SettingsList::LoadResult::Loaded);
    EXPECT_EQ(s.value("AEtitle"), "CRLF");
    EXPECT_EQ(s.integer("ListeningPort", 104), 4000);
    EXPECT_FALSE(s.onUnless("Debug"));
    EXPECT_EQ(s.loadFromFile((dir / "absent.ini").string()), SettingsList::LoadResult::Missing);
    // A directory exists but cannot be read as a file, so the result must differ from that of an
    // absent path.
    fs::create_directories(dir / "adir.ini");
    EXPECT_EQ(s.loadFromFile((dir / "adir.ini").string()), SettingsList::LoadResult::Unreadable);
    fs::remove_all(dir);
}
