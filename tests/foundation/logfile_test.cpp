/*
 * Writes log lines to real files in a fresh temporary directory and reads them back from disk.
 * LogFile is driven directly for rotation and for a failed open, and once as the file behind a
 * SynchLog. open answers with an empty text on success and a reason otherwise, so it is checked
 * before anything is written.
 */
#include "logfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "synchlog.h"

namespace {

// mkdtemp fills in the name in place; on failure the result is an empty string.
std::string tempDirectory() {
    char name[] = "/tmp/keldrin-logfile-XXXXXX";
    return ::mkdtemp(name) != nullptr ? name : "";
}

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

// Lines of 10 bytes (with the line end) into files of at most 35: three lines a file.
TEST(LogFile, RotatesBySizeKeepingThreeEarlierFilesAndEveryLineInOrder) {
    const std::string dir = tempDirectory();
    const std::string path = dir + "/k.log";
    {
        // The inner block closes this stream, so its line is on disk before LogFile opens the same
        // path.
        std::ofstream old(path);
        old << "earlier\n";  // appended to, not replaced
    }
    LogFile file(path, 35);
    ASSERT_EQ(file.open(), "");
    std::vector<std::string> written;
    for (int i = 0; i < 20; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "line %04d", i);
        written.push_back(line);
    }
    // Part one line at a time, part in blocks that cross a limit.
    for (int i = 0; i < 5; ++i) file.write(written[i]);
    // These 15 lines make 150 bytes in one call, more than four files of 35 can hold, so the block
    // itself has to be split across rotations.
    file.write(std::vector<std::string>(written.begin() + 5, written.end()));
    EXPECT_EQ(file.takeFailure(), "");

    std::vector<std::string> kept;
    // Oldest file first, so that kept comes out in the order of writing.
    for (const char* suffix : {".3", ".2", ".1", ""}) {
        const std::string name = path + suffix;
        ASSERT_TRUE(std::filesystem::exists(name)) << name;
        EXPECT_LE(std::filesystem::file_size(name), 35u) << name;
        for (const std::string& line : readLines(name)) kept.push_back(line);
    }
    EXPECT_FALSE(std::filesystem::exists(path + ".4"));
    // The newest lines survive, whole and in order, up to the last one written.
    ASSERT_FALSE(kept.empty());
    // Takes as many lines from the end of written as were kept. A gap, a cut line, a wrong order
    // or a surviving "earlier" would make the two differ.
    const std::vector<std::string> tail(written.end() - static_cast<long>(kept.size()),
                                        written.end());
    EXPECT_EQ(kept, tail);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::filesystem::remove_all(dir);
}

TEST(LogFile, TheLogCopiesEveryLineEvenThoseItsViewTrims) {
    const std::string dir = tempDirectory();
    const std::string path = dir + "/k.log";
    MemoryLogView view;
    {
        SynchLog log(view);
        // With a limit of 0 all 1502 lines stay in this one file.
        auto file = std::make_unique<LogFile>(path, 0);
        ASSERT_EQ(file->open(), "");
        // The log takes ownership, and gets the file before the first line so that none is missed.
        log.setFile(std::move(file));
        log.StartWriter();
        for (int i = 0; i < 1500; ++i) log.AddLine("line " + std::to_string(i));
        log.AddLines({"a\x1b[2Jb", "last"});
        log.StopWriter();
    }
    const std::vector<std::string> lines = readLines(path);
    ASSERT_EQ(lines.size(), 1502u);
    EXPECT_EQ(lines.front(), "line 0");
    EXPECT_EQ(lines[1500], "a\\x1B[2Jb");  // printable, as in the view
    EXPECT_EQ(lines.back(), "last");
    EXPECT_LE(view.lineCount(), SynchLog::kMaxLines);
    std::filesystem::remove_all(dir);
}

TEST(LogFile, AFileThatCannotBeOpenedSaysWhy) {
    LogFile file("/nonexistent-directory/k.log", 0);
    EXPECT_NE(file.open().find("cannot open the log file /nonexistent-directory/k.log"),
              std::string::npos);
    // Writing after the failed open must simply return.
    file.write("nothing happens");
}
