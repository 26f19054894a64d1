#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "SimpleStoragePlacement.h"
#include "platform.h"
#include "scratch_files.h"

namespace fs = std::filesystem;
using namespace placement;

namespace {

// Captures the map by value, so the returned lookup stays valid after the argument is gone. An
// absent name gives an empty string, which makes it indistinguishable from a value that is present
// but empty.
ValueLookup lookupIn(const std::map<std::string, std::string>& values) {
    return [values](const std::string& name) {
        auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    };
}

}  // namespace

TEST(Placement, ClassDirectoryTable) {
    EXPECT_STREQ(classDirectoryName("1.2.840.10008.5.1.4.1.1.2"), "CT");
    EXPECT_STREQ(classDirectoryName("1.2.840.10008.5.1.4.1.1.6"), "US1993");
    EXPECT_STREQ(classDirectoryName("1.2.840.10008.5.1.4.1.1.3.1"), "USMF");
    EXPECT_STREQ(classDirectoryName("1.2.840.10008.5.1.4.1.1.481.5"), "RTPLAN");
    EXPECT_EQ(classDirectoryName("1.2.840.10008.5.1.4.1.1.2.1"), nullptr);  // no prefix match
    EXPECT_EQ(classDirectoryName("1.2.840.10008.1.1"), nullptr);
}

// The UID is mapped to a safe name before the ending is added, which is why ".." becomes "__.dcm"
// and not "...dcm". A UID already ending in ".dcm" does not get a second one, and its text name
// replaces that ending instead of following it.
TEST(Placement, FileNamesFromInstanceUID) {
    struct Case {
        const char* uid;
        const char* file;
        const char* text;
    } cases[] = {
        {"1.2.3", "1.2.3.dcm", "1.2.3.txt"},
        {"1.2.3.dcm", "1.2.3.dcm", "1.2.3.txt"},
        {"1.2.3.DCM", "1.2.3.DCM.dcm", "1.2.3.DCM.txt"},  // the test is exact, lower case
        {"../../etc/x", ".._.._etc_x.dcm", ".._.._etc_x.txt"},
        {"..", "__.dcm", "__.txt"},
        {"", "(null).dcm", "(null).txt"},
    };
    for (const Case& c : cases) {
        ReceivedNames names = receivedFileNames(c.uid);
        EXPECT_EQ(names.fileName, c.file) << c.uid;
        EXPECT_EQ(names.textName, c.text) << c.uid;
    }
    // With 400 digits the UID itself has to be shortened, to at most 251 characters, so that
    // ".dcm" still fits within 255. Cutting the finished name instead would lose the ending.
    ReceivedNames longName = receivedFileNames(std::string(400, '1'));
    EXPECT_LE(longName.fileName.size(), 255u);
    EXPECT_EQ(longName.fileName.substr(longName.fileName.size() - 4), ".dcm");
}

// Slash, backslash, NUL, control characters and 0x7F each turn into one underscore, so the length
// is kept. Dots are replaced only when the whole component is "." or "..", the two names with a
// meaning to the file system; "..." is an ordinary name.
TEST(Placement, SafePathComponentMapping) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"PID7", "PID7"},
        {"", "(null)"},
        {".", "_"},
        {"..", "__"},
        {"...", "..."},
        {"../../x", ".._.._x"},
        {"a\\b", "a_b"},
        {std::string("a\0b", 3), "a_b"},
        {"tab\there\nnl\x7f", "tab_here_nl_"},
        {"\001ctl\020esc\033us\037", "_ctl_esc_us_"},  // 0x01, 0x10, ESC, 0x1F
        {"Smith^John", "Smith^John"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},  // other bytes stay as sent
    };
    for (const Case& c : cases) EXPECT_EQ(safePathComponent(c.in), c.out) << c.in;
    EXPECT_EQ(safePathComponent(std::string(1000, 'x')).size(), 255u);
}

// A level is cut only past 255 bytes, and then carries a digest of the whole value, so
// that values sharing their first 255 bytes still get directories of their own.
TEST(Placement, LongLevelsKeepADigestOfTheWholeValue) {
    std::string wide;  // 64 characters of three bytes: 192 bytes
    for (int i = 0; i < 64; ++i) wide += "\xe6\x97\xa5";
    const std::string common(250, 'p');
    struct Case {
        std::string a, b;  // two different values
        bool cut;          // whether their names must be cut
    } cases[] = {
        {wide + "1", wide + "2", false},  // long in bytes, short enough for a name
        {common + "xxxxxx1", common + "xxxxxx2", true},
        {std::string(255, 'q'), std::string(255, 'q') + "r", false},
        {common + wide, common + wide + "\xe6\x97\xa5", true},
    };
    for (const Case& c : cases) {
        const std::string a = safePathComponent(c.a), b = safePathComponent(c.b);
        EXPECT_NE(a, b) << c.a;
        for (const std::string* name : {&a, &b}) {
            EXPECT_LE(name->size(), 255u);
            EXPECT_EQ(withoutPartialCharacter(name->substr(0, name->find('~'))),
                      name->substr(0, name->find('~')));
        }
        if (c.cut) {
            EXPECT_EQ(a.size() - a.find('~'), 13u) << a;  // "~" and twelve digits
            EXPECT_EQ(a.substr(0, 242), c.a.substr(0, 242));
        } else if (c.a.size() <= 255) {
            EXPECT_EQ(a, c.a);
        }
    }
    EXPECT_EQ(safePathComponent(wide), wide);
    // Joined fields are one name: cut once, after joining, with the digest of the join.
    const std::map<std::string, std::string> values = {
        {"00100010", common + "pp"}, {"00081030", "A"}, {"00080080", "B"}};  // 256 joined
    const std::map<std::string, std::string> other = {
        {"00100010", common + "pp"}, {"00081030", "A"}, {"00080080", "C"}};
    auto level = [](const std::map<std::string, std::string>& v) {
        return buildTargetPath("R", "0x00100010_0x00081030_0x00080080", lookupIn(v),
                               [](const std::string&) {})
            .substr(2);
    };
    EXPECT_NE(level(values), level(other));
    EXPECT_EQ(level(values).size(), 255u);
}

// A script is a run of ten-character fields, two ignored characters and an eight-digit tag, with
// one delimiter between neighbours: "/" starts a new level, "_" extends the current one. In
// "0x00100020/0x00080060/" the final slash becomes part of the last field, whose lookup then finds
// no value, so the path ends at R/PID7.
TEST(Placement, TargetPathFromScript) {
    const std::map<std::string, std::string> values = {
        {"00100020", "PID7"}, {"00080060", "MR"}, {"00080050", "A12"}, {"00080020", "20020101"}};
    struct Case {
        const char* script;
        const char* path;
        std::vector<std::string> created;
    } cases[] = {
        // The worked example: A12 is the n-th field, so it is created on its own too.
        {"0x00100020/0x00080060/0x00080050_0x00080020",
         "R/PID7/MR/A12_20020101",
         {"R/PID7", "R/PID7/MR", "R/PID7/MR/A12", "R/PID7/MR/A12_20020101"}},
        {"", "R", {}},
        {"0x00100020", "R/PID7", {"R/PID7"}},
        // A missing inner value is "(null)"; a missing last value adds nothing.
        {"0x00100020/0x99990010/0x00080060",
         "R/PID7/(null)/MR",
         {"R/PID7", "R/PID7/(null)", "R/PID7/(null)/MR"}},
        {"0x00100020/0x00080060/0x99990010", "R/PID7/MR", {"R/PID7", "R/PID7/MR"}},
        // The last character is never a delimiter: it belongs to the last field.
        {"0x00100020/0x00080060/", "R/PID7", {"R/PID7"}},
        {"0x00100020_0x00080060", "R/PID7_MR", {"R/PID7", "R/PID7_MR"}},
        // The first two characters of a field can be anything.
        {"ab00100020", "R/PID7", {"R/PID7"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> created;
        // The callback only records the paths, so nothing is created on disk and "R" need not
        // exist. Comparing the whole list also fixes the order: a parent has to be reported before
        // its children, or creating them one by one would fail.
        std::string path = buildTargetPath("R", c.script, lookupIn(values),
                                           [&](const std::string& p) { created.push_back(p); });
        EXPECT_EQ(path, c.path) << c.script;
        EXPECT_EQ(created, c.created) << c.script;
    }
}

TEST(Placement, TargetPathKeepsSenderValuesInsideTheTree) {
    const std::map<std::string, std::string> values = {
        {"00100020", "../../x"}, {"00080060", ".."}, {"00080050", "/etc"}, {"00080020", "."}};
    std::vector<std::string> created;
    std::string path =
        buildTargetPath("R", "0x00100020/0x00080060/0x00080050_0x00080020", lookupIn(values),
                        [&](const std::string& p) { created.push_back(p); });
    // Level by level: "../../x" gives ".._.._x", ".." gives "__", and "/etc" joined by "_" to "."
    // gives "_etc" + "_" + "_".
    EXPECT_EQ(path, "R/.._.._x/__/_etc__");
    for (const std::string& p : created) {
        // Iterating over a path yields whole components, so ".._.._x" passes although it contains
        // dots. The intermediate paths are checked as well, because each of them is handed out for
        // creation.
        for (const auto& part : fs::path(p)) {
            EXPECT_NE(part, "..") << p;
            EXPECT_NE(part, ".") << p;
        }
    }
    // A value made only of a dot-dot as the whole script.
    EXPECT_EQ(buildTargetPath("R", "0x00080060", lookupIn(values), [](const std::string&) {}),
              "R/__");
}

TEST(Placement, ViewerNoteWrittenOnceAndNeverOverwritten) {
    TempDir dir;
    ASSERT_TRUE(writeViewerNote(dir.path.string()));
    const fs::path note = dir.path / "RequiredForDicomViewer.txt";
    const std::string text = readFile(note);
    // The first line is 54 characters plus its newline.
    EXPECT_EQ(text.substr(0, 55), "This text file is required for proper operation of the\n");
    EXPECT_NE(text.find("missing or corrupted in any way.\n"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);
    writeFile(note, "changed");
    // An existing note counts as success, so the call can be repeated for the same directory. The
    // changed text shows that the file was left alone and not written again.
    ASSERT_TRUE(writeViewerNote(dir.path.string()));
    EXPECT_EQ(readFile(note), "changed");
    EXPECT_FALSE(writeViewerNote((dir.path / "missing").string()));
}

// The calls of the thread that installed kept directories reach them through their
// handles; a directory moved away keeps receiving them until stillThere is asked.
TEST(Placement, KeptDirectoriesServeTheirThreadUntilTheyMove) {
    TempDir dir;
    const std::string a = (dir.path / "a").string();
    const std::string b = (dir.path / "b").string();
    fs::create_directories(a);
    fs::create_directories(b);
    platform::KeptDirectories kept;
    const platform::KeptDirectories::Use use(kept);
    ASSERT_EQ(kept.keep(a), 0);
    ASSERT_EQ(kept.keep(b), 0);
    EXPECT_NE(kept.keep((dir.path / "missing").string()), 0);
    EXPECT_TRUE(kept.stillThere(a));
    fs::rename(a, a + ".moved");
    auto create = [](const std::string& path) {
        int fd = -1;
        const int error = platform::createFile(path, false, &fd);
        if (error == 0) ::close(fd);
        return error;
    };
    // Another thread walks the path; this one goes through the handle.
    int elsewhere = 0;
    std::thread([&] { elsewhere = create(a + "/x.dcm"); }).join();
    EXPECT_EQ(elsewhere, ENOENT);
    EXPECT_EQ(create(a + "/x.dcm"), 0);
    EXPECT_TRUE(fs::exists(a + ".moved/x.dcm"));
    // Moves between kept directories leave both handles open.
    {
        const platform::DirectoryPair pair(a, b);
        EXPECT_EQ(pair.move("x.dcm", false, true), 0);
    }
    EXPECT_TRUE(fs::exists(b + "/x.dcm"));
    EXPECT_EQ(platform::syncDirectoryOf(b + "/x.dcm"), 0);
    EXPECT_EQ(platform::moveFile(b + "/x.dcm", a + "/x.dcm", false, false), 0);
    EXPECT_TRUE(fs::exists(a + ".moved/x.dcm"));
    // Asked again: gone from its path, so forgotten, and the path is walked.
    EXPECT_FALSE(kept.stillThere(a));
    EXPECT_FALSE(kept.kept(a));
    EXPECT_EQ(create(a + "/y.dcm"), ENOENT);
    // Replaced by a link to a directory: not the kept directory any more.
    fs::rename(b, b + ".old");
    fs::create_directory_symlink(b + ".old", b);
    EXPECT_FALSE(kept.stillThere(b));
    EXPECT_EQ(create(b + "/z.dcm"), ELOOP);
}

TEST(Placement, KeptDirectoriesLetTheLeastRecentlyUsedGo) {
    TempDir dir;
    platform::KeptDirectories kept;
    std::vector<std::string> paths;
    for (size_t i = 0; i <= platform::KeptDirectories::kLimit; ++i) {
        paths.push_back((dir.path / std::to_string(i)).string());
        fs::create_directories(paths.back());
    }
    for (size_t i = 0; i < platform::KeptDirectories::kLimit; ++i)
        ASSERT_EQ(kept.keep(paths[i]), 0);
    EXPECT_TRUE(kept.stillThere(paths[0]));  // used again: paths[1] is now the oldest
    ASSERT_EQ(kept.keep(paths.back()), 0);
    EXPECT_TRUE(kept.kept(paths[0]));
    EXPECT_FALSE(kept.kept(paths[1]));
    EXPECT_TRUE(kept.kept(paths.back()));
    kept.clear();
    EXPECT_FALSE(kept.kept(paths[0]));
}

TEST(Placement, MoveDuplicatesAndConflicts) {
    TempDir dir;
    const fs::path cls = dir.path / "CT", target = dir.path / "T", conflicts = dir.path / "C";
    fs::create_directories(cls);
    fs::create_directories(target);
    auto move = [&](const fs::path& to) {
        return moveToTargetDirectory(cls.string(), to.string(), "1.dcm", "1.txt",
                                     conflicts.string(), false);
    };
    // A text file left beside a missing object is replaced.
    writeFile(target / "1.txt", "stale text");
    writeFile(cls / "1.dcm", "first");
    writeFile(cls / "1.txt", "first text");
    MoveOutcome first = move(target);
    EXPECT_EQ(first.kind, MoveOutcome::Moved);
    EXPECT_EQ(first.storedPath, (target / "1.dcm").string());
    EXPECT_EQ(readFile(target / "1.dcm"), "first");
    EXPECT_EQ(readFile(target / "1.txt"), "first text");
    EXPECT_FALSE(fs::exists(cls / "1.dcm"));
    EXPECT_FALSE(fs::exists(cls / "1.txt"));

    // The same bytes again: the new copy and its text file are gone, the stored one stays.
    writeFile(cls / "1.dcm", "first");
    writeFile(cls / "1.txt", "again text");
    EXPECT_EQ(move(target).kind, MoveOutcome::Duplicate);
    EXPECT_EQ(readFile(target / "1.txt"), "first text");
    EXPECT_FALSE(fs::exists(cls / "1.dcm"));
    EXPECT_FALSE(fs::exists(cls / "1.txt"));

    // Other bytes under the same name: the stored one stays, the new one is kept apart,
    // twice under two names.
    std::vector<std::string> kept;
    for (const char* content : {"second", "third"}) {
        writeFile(cls / "1.dcm", content);
        writeFile(cls / "1.txt", "text");
        MoveOutcome conflict = move(target);
        ASSERT_EQ(conflict.kind, MoveOutcome::Conflict);
        EXPECT_EQ(fs::path(conflict.storedPath).parent_path(), conflicts);
        EXPECT_EQ(readFile(conflict.storedPath), content);
        kept.push_back(conflict.storedPath);
    }
    EXPECT_NE(kept[0], kept[1]);
    EXPECT_EQ(readFile(target / "1.dcm"), "first");
    EXPECT_FALSE(fs::exists(cls / "1.dcm"));
    // Re-sends of either kept copy are not kept again; "11.dcm", whose name starts alike,
    // is another object's.
    writeFile(conflicts / "11.20240101000000.dcm", "fourth");
    for (const char* content : {"second", "third", "second"}) {
        writeFile(cls / "1.dcm", content);
        writeFile(cls / "1.txt", "text");
        MoveOutcome again = move(target);
        ASSERT_EQ(again.kind, MoveOutcome::KeptConflict) << content;
        EXPECT_EQ(again.storedPath, kept[content == std::string("second") ? 0 : 1]);
        EXPECT_FALSE(fs::exists(cls / "1.dcm"));
        EXPECT_FALSE(fs::exists(cls / "1.txt"));
    }
    writeFile(cls / "1.dcm", "fourth");
    writeFile(cls / "1.txt", "text");
    EXPECT_EQ(move(target).kind, MoveOutcome::Conflict);
    EXPECT_EQ(std::distance(fs::directory_iterator(conflicts), fs::directory_iterator()), 7);

    // A target that does not exist: the files stay where they are, with the reason.
    writeFile(cls / "1.dcm", "x");
    MoveOutcome failed = move(dir.path / "none");
    EXPECT_EQ(failed.kind, MoveOutcome::Failed);
    EXPECT_NE(failed.reason.find("No such file or directory"), std::string::npos) << failed.reason;
    EXPECT_TRUE(fs::exists(cls / "1.dcm"));

    // A read-only file is removed without being made writable first.
    fs::permissions(cls / "1.dcm", fs::perms::owner_read);
    removeFile((cls / "1.dcm").string());
    EXPECT_FALSE(fs::exists(cls / "1.dcm"));
}

TEST(Placement, UIDChecks) {
    struct Case {
        std::string uid;
        uint16_t status;
    } affected[] = {
        {"1.2.3", 0},
        {std::string("1.2.3\0", 6), 0},  // padding removed
        {"1.2.3 ", 0},
        {"", kStatusEmptyInstanceUID},
        {std::string(" \0", 2), kStatusEmptyInstanceUID},
        {std::string(64, '1'), 0},
        {std::string(65, '1'), kStatusLongInstanceUID},
        {"1.2.x", kStatusInstanceUIDCharacters},
        {"../1", kStatusInstanceUIDCharacters},
        {"1 .2", kStatusInstanceUIDCharacters},
    };
    for (const Case& c : affected) {
        std::string comment;
        EXPECT_EQ(affectedInstanceUIDStatus(c.uid, &comment), c.status) << c.uid;
        EXPECT_EQ(comment.empty(), c.status == 0) << c.uid;
        EXPECT_LE(comment.size(), 64u);
    }
    std::string comment;
    EXPECT_EQ(dataSetUIDStatus("1.2", "1.3", "1.2", "1.3 ", &comment), 0);
    // Without either UID the data set is no object (an empty one, a lone tag).
    EXPECT_EQ(dataSetUIDStatus("1.2", "1.3", "", "", &comment), kStatusCannotUnderstand);
    EXPECT_EQ(dataSetUIDStatus("1.2", "1.3", "1.2", "", &comment), kStatusCannotUnderstand);
    EXPECT_EQ(dataSetUIDStatus("1.2", "1.3", "", "1.3", &comment), kStatusCannotUnderstand);
    EXPECT_EQ(comment,
              "The data set holds no SOP Class UID (0008,0016); it cannot be understood "
              "as an object");
    EXPECT_EQ(dataSetUIDStatus("1.2", "1.3", "1.2", "1.4", &comment), kStatusInstanceUIDMismatch);
    EXPECT_EQ(dataSetUIDStatus("1.2", "1.3", "1.5", "1.3", &comment), kStatusClassUIDMismatch);
}

TEST(Placement, NamesAreCutAtCharacterBoundaries) {
    const std::string a = "\xc3\x84";         // two bytes
    const std::string euro = "\xe2\x82\xac";  // three bytes
    // Four bytes cut at 3 would split the second character, so the result falls back to 2 bytes.
    EXPECT_EQ(cutAtCharacter(a + a, 3), a);
    EXPECT_EQ(cutAtCharacter(euro + euro, 5), euro);
    EXPECT_EQ(cutAtCharacter("abc", 2), "ab");
    // A lone lead byte at the end is dropped, as is the unfinished three-byte character below;
    // complete text comes back unchanged.
    EXPECT_EQ(withoutPartialCharacter(a + "\xc3"), a);
    EXPECT_EQ(withoutPartialCharacter(euro + "\xe2\x82"), euro);
    EXPECT_EQ(withoutPartialCharacter(euro), euro);
    EXPECT_EQ(withoutPartialCharacter("plain"), "plain");
    // Three values of 64 two-byte characters joined into one level stay one name.
    std::string long64;
    // 64 characters of two bytes make 128 bytes, so three values with two underscores come to 386
    // bytes, well over the 255 allowed for one name.
    for (int i = 0; i < 64; ++i) long64 += a;
    const std::map<std::string, std::string> values = {
        {"00100010", long64}, {"00081030", long64}, {"00080080", long64}};
    const std::string path = buildTargetPath("R", "0x00100010_0x00081030_0x00080080",
                                             lookupIn(values), [](const std::string&) {});
    // Skips "R/".
    const std::string level = path.substr(2);
    EXPECT_LE(level.size(), 255u);
    // If the cut had split a character, removing the partial one would make the name shorter.
    EXPECT_EQ(withoutPartialCharacter(level), level);
    // The first value's 128 bytes and the underscore survive whole, so the joined name is
    // shortened from its end.
    EXPECT_EQ(level.substr(0, 129), long64 + "_");
}
