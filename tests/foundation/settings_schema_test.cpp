#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "settings.h"
#include "settingsschema.h"

namespace {

std::string fileText(const std::string& relative) {
    std::ifstream in(std::string(KELDRIN_SOURCE_DIR) + "/" + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Every setting the receiver reads is listed in the README, described in docs/settings.md and in
// the man page; a setting added to the schema alone fails here.
TEST(SettingsSchema, EverySettingIsDocumented) {
    const std::string manPage = fileText("packaging/keldrin.1");
    ASSERT_FALSE(manPage.empty());
    // The README lists every setting with its default; docs/settings.md gives its meaning.
    for (const char* table : {"README.md", "docs/settings.md"}) {
        const std::string text = fileText(table);
        ASSERT_FALSE(text.empty()) << table;
        for (const SettingRow& row : settingsSchema()) {
            const std::string name = row.name;
            const bool family = row.kind == SettingKind::Family;
            // A table row of its own ("| Name |", a family as "| Name*AE title* |").
            EXPECT_NE(text.find("\n| " + name + (family ? "" : " |")), std::string::npos)
                << name << " is missing from the settings table of " << table;
        }
    }
    for (const SettingRow& row : settingsSchema()) {
        const std::string name = row.name;
        const bool family = row.kind == SettingKind::Family;
        // Man page: a tagged paragraph headed by the name (".B Name", ".BI Family. ARG").
        EXPECT_NE(manPage.find(family ? "\n.BI " + name + " " : "\n.B " + name + "\n"),
                  std::string::npos)
            << name << " is missing from the man page's settings";
    }
}

// The rows hold together: one row per name, flags switched by TRUE or FALSE, defaults
// inside their ranges, a line of help each.
TEST(SettingsSchema, RowsAreConsistent) {
    std::set<std::string> names;
    for (const SettingRow& row : settingsSchema()) {
        SCOPED_TRACE(row.name);
        std::string upper = row.name;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_TRUE(names.insert(upper).second) << "named twice";
        EXPECT_NE(std::string(row.help), "");
        const std::string member = row.kind == SettingKind::Family ? "X" : "";
        EXPECT_EQ(findSetting(row.name + member), &row);
        if (row.kind == SettingKind::Flag) {
            ASSERT_NE(row.literal, nullptr);
            EXPECT_TRUE(std::string(row.literal) == "TRUE" || std::string(row.literal) == "FALSE");
        }
        if (row.hasRange()) {
            EXPECT_GE(row.defaultNumber, row.minimum);
            EXPECT_LE(row.defaultNumber, row.maximum);
        }
    }
    EXPECT_EQ(findSetting("nthreads"), findSetting("nThreads"));
    EXPECT_EQ(findSetting("MoveDestination.VIEWER")->kind, SettingKind::Family);
    EXPECT_EQ(findSetting("MoveDestination."), nullptr);  // a family needs a member name
    EXPECT_EQ(findSetting("NoSuchSetting"), nullptr);
}

// Typed reads follow the row: exact literals for flags, the default for anything a
// number's row does not take.
TEST(SettingsSchema, TypedReads) {
    struct Case {
        const char* line;
        const char* name;
        long number;  // for a Number row
        bool on;      // for a Flag row
    };
    const Case cases[] = {
        {"", "nThreads", 1, false},
        {"nThreads=4", "nThreads", 4, false},
        {"nThreads=1000", "nThreads", 1000, false},
        {"nThreads=1001", "nThreads", 1, false},
        {"nThreads=0", "nThreads", 1, false},
        {"nThreads=4x", "nThreads", 1, false},
        {"AssociationRequestTimeout=0", "AssociationRequestTimeout", 30, false},
        {"AssociationRequestTimeout=86400", "AssociationRequestTimeout", 86400, false},
        {"AssociationRequestTimeout=86401", "AssociationRequestTimeout", 30, false},
        {"AssociationTimeout=-1", "AssociationTimeout", 180, false},
        {"ListeningPort=70000", "ListeningPort", 70000, false},  // refused where it is opened
        {"WidthOrHeightOfShortFile=-3", "WidthOrHeightOfShortFile", -3, false},
        {"", "Debug", 0, true},
        {"Debug=false", "Debug", 0, true},
        {"Debug=FALSE", "Debug", 0, false},
        {"", "Silent", 0, false},
        {"Silent=true", "Silent", 0, false},
        {"Silent=TRUE", "Silent", 0, true},
        {"CheckCalledAETitle=FALSE", "CheckCalledAETitle", 0, false},
        {"StudyIndex=TRUE", "StudyIndex", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        SettingsList settings;
        settings.setLines({c.line});
        if (findSetting(c.name)->kind == SettingKind::Number)
            EXPECT_EQ(settings.number(c.name), c.number);
        else
            EXPECT_EQ(settings.flag(c.name), c.on);
    }
    SettingsList settings;
    EXPECT_THROW(settings.number("NoSuchSetting"), std::logic_error);
    EXPECT_THROW(settings.flag("nThreads"), std::logic_error);  // a number, not a flag
}

// The example settings a new user starts from name only settings Keldrin reads, and each
// setting line (or a group of commented-out ones) has a comment line above it.
TEST(SettingsSchema, ExampleSettingsAreKnownAndExplained) {
    std::istringstream example(fileText("config/Keldrin.ini"));
    std::string line, previous;
    int number = 0;
    bool sawSetting = false;
    while (std::getline(example, line)) {
        ++number;
        const bool disabled = !line.empty() && line[0] == '#';
        const std::string setting = disabled ? line.substr(1) : line;
        const std::string::size_type eq = setting.find('=');
        if (line.empty() || line[0] == ';' || eq == std::string::npos) {
            previous = line;
            continue;
        }
        sawSetting = true;
        const std::string name = setting.substr(0, eq);
        EXPECT_NE(findSetting(name), nullptr)
            << "config/Keldrin.ini line " << number << ": " << name << " is not a setting";
        const bool explained = !previous.empty() && (previous[0] == ';' || previous[0] == '#');
        EXPECT_TRUE(explained) << "config/Keldrin.ini line " << number << ": " << name
                               << " has no \"; ...\" comment line above it";
        previous = line;
    }
    EXPECT_TRUE(sawSetting);
}
