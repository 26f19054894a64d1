/*
 * Holds the README's layout section against the source tree, so that a renamed or deleted file
 * cannot linger there. The section is cut out as text and read line by line; names found by
 * pattern are then looked up on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

// Without the heading the result is empty, which the test asserts against; without the closing
// sentence the section runs to the end of the README.
std::string layoutSection() {
    std::ifstream in(std::string(KELDRIN_SOURCE_DIR) + "/README.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    const auto begin = readme.find("\n## Layout\n");
    if (begin == std::string::npos) return std::string();
    const auto end = readme.find("\nA library's include path", begin);
    return readme.substr(begin, end - begin);
}

bool exists(const std::string& relative) {
    struct stat st {};
    return ::stat((std::string(KELDRIN_SOURCE_DIR) + "/" + relative).c_str(), &st) == 0;
}

}  // namespace

// The README's layout names only what the tree holds: each directory or file it starts a
// line with, and each server file it names (as Name, Name.cpp or a Name* family).
TEST(ReadmeLayout, NamesWhatTheTreeHolds) {
    const std::string layout = layoutSection();
    ASSERT_FALSE(layout.empty());
    std::istringstream lines(layout);
    std::string line;
    bool inServer = false;
    // Exactly four spaces of indent mark an entry; deeper lines are its description.
    const std::regex path(R"(^    ([.\w][\w./-]*)\s)");
    const std::regex serverName(R"(\b([A-Z][A-Za-z]+)(\.cpp|\*)?)");
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_search(line, m, path)) {
            EXPECT_TRUE(exists(m[1])) << m[1] << " is in the layout but not in the tree";
            // Stays set for the description lines until the next entry.
            inServer = m[1] == "server/";
            continue;
        }
        if (!inServer) continue;
        for (auto it = std::sregex_iterator(line.begin(), line.end(), serverName);
             it != std::sregex_iterator(); ++it) {
            const std::string name = (*it)[1];
            if (name == "C" || name == "TLS") continue;
            const std::string kind = (*it)[2];
            // A name with a star needs its Source.h header; any other needs a .h or a .cpp.
            const bool found =
                kind == "*" ? exists("server/" + name + "Source.h")
                            : exists("server/" + name + ".h") || exists("server/" + name + ".cpp");
            EXPECT_TRUE(found) << "server/" << name << " is in the layout but not in the tree";
        }
    }
}
