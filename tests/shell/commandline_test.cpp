/*
 * Runs the command line parser on lists of words and compares the options or the error text it
 * gives back. The helper parse() puts a program name in front, calls parseCommandLine and returns
 * result, options and error together, so a table row needs no more than its words and the expected
 * outcome. The last test ties the usage text to the parser's own option table.
 */
#include "commandline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <vector>

namespace {

struct Parsed {
    bool ok;
    CommandLineOptions options;
    std::string error;
};

Parsed parse(std::vector<const char*> words) {
    // The parser gets its words as main would, with the program name at index 0. The list is a
    // copy, so the caller's table stays as it was.
    words.insert(words.begin(), "keldrin");
    Parsed p;
    p.ok = parseCommandLine(static_cast<int>(words.size()), words.data(), p.options, p.error);
    return p;
}

}  // namespace

TEST(CommandLine, Options) {
    EXPECT_TRUE(parse({}).ok);
    EXPECT_FALSE(parse({}).options.headless);
    EXPECT_TRUE(parse({"--help"}).options.help);
    EXPECT_TRUE(parse({"-h"}).options.help);
    EXPECT_TRUE(parse({"--version"}).options.version);
    EXPECT_TRUE(parse({"--headless"}).options.headless);

    Parsed both = parse({"--headless", "--config", "/etc/keldrin/Keldrin.ini"});
    ASSERT_TRUE(both.ok);
    EXPECT_TRUE(both.options.headless);
    EXPECT_EQ(both.options.configPath, "/etc/keldrin/Keldrin.ini");
    EXPECT_EQ(parse({"--config=/srv/k.ini"}).options.configPath, "/srv/k.ini");
    // --list takes an optional filter: the next argument unless it is an option.
    struct ListCase {
        std::vector<const char*> words;
        bool list, reindex;
        const char* filter;
        bool headless;
    } lists[] = {
        {{"--list"}, true, false, "", false},
        {{"--list", "Doe"}, true, false, "Doe", false},
        {{"--list=MR"}, true, false, "MR", false},
        {{"--list", "--headless"}, true, false, "", true},
        {{"--reindex", "--list", "P1"}, true, true, "P1", false},
        {{"--reindex"}, false, true, "", false},
    };
    // In "--list --headless" the second word is an option, so it is not taken as the filter and
    // headless is switched on. In "--list Doe" the word is consumed as the filter.
    for (const ListCase& c : lists) {
        Parsed p = parse(c.words);
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_EQ(p.options.list, c.list);
        EXPECT_EQ(p.options.reindex, c.reindex);
        EXPECT_EQ(p.options.listFilter, c.filter);
        EXPECT_EQ(p.options.headless, c.headless);
    }
    // A relative file is taken from the working directory at start.
    EXPECT_EQ(parse({"--config", "sub/../k.ini"}).options.configPath,
              (std::filesystem::current_path() / "k.ini").string());
}

TEST(CommandLine, WrongUse) {
    struct Case {
        std::vector<const char*> words;
        const char* error;
    };
    // Each row holds one mistake and the exact message for it. A missing FILE reads the same
    // whether the word ends the line or nothing follows the equals sign. After "--list Doe" the
    // filter is used up, so a further word is an error.
    const Case cases[] = {
        {{"--port", "104"}, "unknown option --port"},
        {{"-x"}, "unknown option -x"},
        {{"--headless", "extra"}, "unexpected argument extra"},
        {{"--config"}, "--config needs a FILE"},
        {{"--config="}, "--config needs a FILE"},
        {{"--headless=yes"}, "--headless takes no value"},
        {{"--list", "Doe", "extra"}, "unexpected argument extra"},
        {{"--reindex=now"}, "--reindex takes no value"},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.words);
        EXPECT_FALSE(p.ok) << c.error;
        EXPECT_EQ(p.error, c.error);
    }
}

TEST(CommandLine, UsageListsEveryOptionAndVersionNamesTheBuild) {
    const std::string usage = usageText();
    // Walks the option table itself, so an option added there without a usage line fails here.
    for (const CommandLineOption& option : commandLineOptions()) {
        EXPECT_NE(usage.find(option.name), std::string::npos) << option.name;
    }
    // regex_match needs the whole text to fit, so extra words before or after the version fail
    // too.
    EXPECT_TRUE(std::regex_match(versionText(),
                                 std::regex(R"(Keldrin \d+\.\d+ \(built \d{4}-\d\d-\d\d\))")))
        << versionText();
}
