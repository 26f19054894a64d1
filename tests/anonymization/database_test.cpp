// The anonymisation database file: its exact layout, the round trip of any bytes, the
// refusal of damaged files (kept aside, never overwritten), and saves that survive a kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "AnonymizationDatabase.h"
#include "scratch_files.h"
#include "synchlog.h"

namespace fs = std::filesystem;

namespace {

// Reads four bytes, lowest first: 497 (0x1F1) is stored as F1 01 00 00. The cast to unsigned char
// keeps a byte of 0x80 or more from being sign-extended over the higher ones. The caller must make
// sure that at + 4 lies within the string.
uint32_t u32At(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return v;
}

std::vector<fs::path> damagedCopies(const fs::path& directory) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(directory)) {
        // rfind() from position 0 can match only at the start, which makes this a prefix test.
        // Copies of the previous generation ("xyzzy.kdb.previous.damaged-") are therefore not
        // counted.
        if (entry.path().filename().string().rfind("xyzzy.kdb.damaged-", 0) == 0)
            out.push_back(entry.path());
    }
    return out;
}

// Fills only the patient cell. Cell 0 stays empty, unlike in a row from appendRow(), which puts
// the row's number there.
AnonymizationDatabase::Row rowOf(const std::string& anonPatient) {
    AnonymizationDatabase::Row row(AnonymizationDatabase::kColumns);
    row[AnonymizationDatabase::AnonMedicalRecNo] = anonPatient;
    return row;
}

}  // namespace

TEST(AnonymizationDatabase, Location) {
    EXPECT_EQ(AnonymizationDatabase::pathFor("/data/keldrin"), "/data/keldrin/Receiver/xyzzy.kdb");
    // Without BaseDir it lies under the working directory, never at the root.
    EXPECT_EQ(AnonymizationDatabase::pathFor(""), "Receiver/xyzzy.kdb");
}

// The numbers are written out here instead of being taken from encode(), so a changed layout fails
// even if encode() and decode() still agree with each other.
TEST(AnonymizationDatabase, FirstStartCreatesTheTitleRowFile) {
    TempDir dir;
    // BaseDir itself is not there yet.
    const fs::path path = dir.path / "base" / "Receiver" / "xyzzy.kdb";
    AnonymizationDatabase db(path.string(), nullptr);
    db.startUp();

    const std::string bytes = readFile(path);
    ASSERT_EQ(bytes.size(), 497u);
    // The explicit length of 19 is needed, since a string made from the bare literal would end
    // before the first NUL.
    EXPECT_EQ(bytes.substr(0, 19), std::string("KeldrinDatabase\0\0\0\0", 19));
    // The total counts the whole file, the signature and this field included.
    EXPECT_EQ(u32At(bytes, 19), 497u);
    // The identifier carries its length in front, so everything behind it shifts with it: the row
    // count is at 27 + 3 = 30 here.
    EXPECT_EQ(u32At(bytes, 23), 3u);
    EXPECT_EQ(bytes.substr(27, 3), "100");
    EXPECT_EQ(u32At(bytes, 30), 1u);  // the title row only; the header is 34 bytes
    // A record's length includes its own four bytes and the column count: 4 + 4 + 24 * 4 + 359 =
    // 463, and 34 + 463 gives the 497 of the file.
    EXPECT_EQ(u32At(bytes, 34), 463u);
    EXPECT_EQ(u32At(bytes, 38), 24u);
    size_t at = 42, text = 0;
    // Walks the cells by their length prefixes. Ending exactly at the file's size shows that there
    // is no padding between cells and nothing after the last one.
    for (int c = 0; c < 24; ++c) {
        const uint32_t length = u32At(bytes, at);
        EXPECT_EQ(bytes.substr(at + 4, length), AnonymizationDatabase::kTitles[c]);
        text += length;
        at += 4 + length;
    }
    EXPECT_EQ(text, 359u);
    EXPECT_EQ(at, bytes.size());

    EXPECT_EQ(db.currentIdentifier(), "100");
    ASSERT_EQ(db.rows().size(), 1u);
    EXPECT_EQ(db.rows()[0], AnonymizationDatabase::titleRow());
}

TEST(AnonymizationDatabase, CellBytesRoundTripUnchanged) {
    TempDir dir;
    const fs::path path = dir.path / "xyzzy.kdb";
    AnonymizationDatabase db(path.string(), nullptr);
    db.startUp();
    // The title row is row 0, so this is row 1, and appendRow() has already put "1" in its first
    // cell.
    const size_t row = db.appendRow();
    // 200 does not fit in a signed byte, so a length read back through plain char would come out
    // wrong.
    const std::string longCell(200, 'W');
    const std::string latin1 = "M\xfcller^J\xf6rg";  // ISO 8859-1 bytes stay as they are
    const std::string odd("A\0B\r\n\xff", 6);        // any byte, NUL included
    db.rows()[row][2] = longCell;
    db.rows()[row][6] = latin1;
    db.rows()[row][22] = odd;
    db.setCurrentIdentifier("PROJ_00002");
    ASSERT_TRUE(db.save());
    const std::string saved = readFile(path);

    AnonymizationDatabase again(path.string(), nullptr);
    // A second object has nothing but the file to go by, so the comparisons below test what was
    // really written.
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.rows(), db.rows());
    EXPECT_EQ(again.rows()[1][0], "1");
    EXPECT_EQ(again.rows()[1][2], longCell);
    EXPECT_EQ(again.currentIdentifier(), "PROJ_00002");
    // Saving what was loaded gives the same bytes.
    ASSERT_TRUE(again.save());
    EXPECT_EQ(readFile(path), saved);
    // A finished save leaves no temporary file behind.
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

TEST(AnonymizationDatabase, DamagedFileLoadsNothingAndIsKeptAside) {
    std::vector<AnonymizationDatabase::Row> rows = {AnonymizationDatabase::titleRow(),
                                                    rowOf("PROJ_00001")};
    // The undamaged bytes from which the cases below are made, most of them by a single change.
    const std::string good = AnonymizationDatabase::encode(rows, "PROJ_00002");
    std::string wrongTotal = good;
    // Byte 19 is the low byte of the total length, so the stored total is off by one while the
    // size stays right.
    wrongTotal[19] ^= 1;
    // The fixed part before the first record is 19 + 4 + 4 + 4 = 31 bytes, and the ten characters
    // of the identifier put the record at 41.
    const size_t record = 31 + std::string("PROJ_00002").size();  // the title row's record
    std::string wrongColumns = good;
    // The column count follows the record's length; its low byte goes from 24 to 23 while the
    // record still holds 24 cells.
    wrongColumns[record + 4] = 23;
    std::string longRecord = good;
    // Changes the low byte of 463 (0x1CF), which makes it 0x1FF = 511: the record claims 48 bytes
    // more than it has.
    longRecord[record] = static_cast<char>(0xff);
    // The truncated and trailing cases leave the stored total at odds with the real size. The
    // header cut at 25 bytes ends inside the identifier's length field, which takes bytes 23 to
    // 26.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"other signature", "KeldrinDatabasX" + good.substr(15)},
        {"truncated", good.substr(0, good.size() - 7)},
        {"trailing bytes", good + "x"},
        {"total length", wrongTotal},
        {"column count", wrongColumns},
        {"record length", longRecord},
        {"empty", ""},
        {"header only", good.substr(0, 25)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir.path / "xyzzy.kdb";
        MemoryLogView view;
        SynchLog log(view);
        AnonymizationDatabase db(path.string(), &log);
        db.startUp();  // a fresh file, one title row
        const size_t row = db.appendRow();
        // Gives the memory a state that is not in the file, so a load that cleared or replaced the
        // rows before failing would show.
        db.rows()[row][2] = "in memory";
        const auto before = db.rows();

        writeFile(path, c.bytes);
        EXPECT_FALSE(db.load());
        EXPECT_EQ(db.rows(), before);
        // The damaged file is moved, not copied: its name is free again for the next save, and its
        // bytes are found unchanged under the new name.
        EXPECT_FALSE(fs::exists(path));
        const auto aside = damagedCopies(dir.path);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(readFile(aside[0]), c.bytes);
        // One line in all, so the start-up before it logged nothing; the line has to tell where
        // the damaged file went.
        ASSERT_EQ(view.lines().size(), 1u);
        EXPECT_NE(view.lines()[0].find(aside[0].string()), std::string::npos);

        // The next save writes the rows in memory and leaves the damaged file alone.
        ASSERT_TRUE(db.save());
        EXPECT_EQ(readFile(aside[0]), c.bytes);
        AnonymizationDatabase reread(path.string(), nullptr);
        ASSERT_TRUE(reread.load());
        EXPECT_EQ(reread.rows(), before);
    }
}

TEST(AnonymizationDatabase, DecodeRefusesEveryTruncation) {
    std::vector<AnonymizationDatabase::Row> rows = {AnonymizationDatabase::titleRow(),
                                                    rowOf("PROJ_00001"), rowOf("PROJ_00002")};
    const std::string good = AnonymizationDatabase::encode(rows, "PROJ_00003");
    // Runs from the empty string to the one lacking just its last byte, so a cut inside any field
    // is tried.
    for (size_t n = 0; n < good.size(); ++n) {
        // Marker values show that decode() touches its outputs only when it succeeds.
        std::vector<AnonymizationDatabase::Row> out = {rowOf("untouched")};
        std::string current = "untouched";
        ASSERT_FALSE(AnonymizationDatabase::decode(good.substr(0, n), &out, &current)) << n;
        EXPECT_EQ(current, "untouched");
        EXPECT_EQ(out.size(), 1u);
    }
    std::vector<AnonymizationDatabase::Row> out;
    std::string current;
    // The uncut bytes must decode, otherwise the refusals above could come from a bad sample.
    ASSERT_TRUE(AnonymizationDatabase::decode(good, &out, &current));
    EXPECT_EQ(out, rows);
}

TEST(AnonymizationDatabase, SaveThatCannotWriteChangesNothing) {
    TempDir dir;
    // The directory of the file is a plain file: nothing can be created in it.
    writeFile(dir.path / "Receiver", "not a directory");
    MemoryLogView view;
    SynchLog log(view);
    AnonymizationDatabase db((dir.path / "Receiver" / "xyzzy.kdb").string(), &log);
    db.startUp();
    // A start-up that cannot create the file still leaves a usable table: the title row and the
    // first identifier.
    EXPECT_EQ(db.rows().size(), 1u);
    EXPECT_EQ(db.currentIdentifier(), "100");
    ASSERT_FALSE(view.lines().empty());
    EXPECT_NE(view.lines()[0].find("Cannot create the anonymization database"), std::string::npos);
    const size_t row = db.appendRow();
    EXPECT_FALSE(db.save());
    EXPECT_EQ(db.rows().size(), 2u);  // the change stays in memory for the next try
    EXPECT_EQ(db.rows()[row][0], "1");
    EXPECT_EQ(readFile(dir.path / "Receiver"), "not a directory");
}

TEST(AnonymizationDatabase, KillDuringSavesLeavesALoadableFile) {
    TempDir dir;
    const fs::path path = dir.path / "xyzzy.kdb";
    {
        // Creates the file before the first fork, so even a child killed before its first save
        // leaves something to load.
        AnonymizationDatabase db(path.string(), nullptr);
        db.startUp();
    }
    // The kill comes after roughly 2 ms in the first round and 23 ms in the last, so that it hits
    // saves at different points.
    for (int round = 0; round < 8; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            AnonymizationDatabase db(path.string(), nullptr);
            db.load();
            // The child never leaves this loop, so it cannot return into the test runner as a
            // second copy of it; only the SIGKILL ends it.
            for (;;) {
                const size_t row = db.appendRow();
                // Cells of 100 to 149 characters, so rows differ in length and the file grows with
                // each append.
                db.rows()[row][2] = std::string(100 + row % 50, 'p');
                db.save();
            }
        }
        ::usleep(2000 + 3000 * round);
        ::kill(child, SIGKILL);
        // The child must be gone before the file is read; otherwise it could still be saving
        // during the load.
        int status = 0;
        ::waitpid(child, &status, 0);
        AnonymizationDatabase after(path.string(), nullptr);
        ASSERT_TRUE(after.load()) << "round " << round;
        // Row 0 is the title row. The others must be numbered without a gap, also across rounds,
        // since each child goes on from the rows it loaded.
        for (size_t r = 1; r < after.rows().size(); ++r)
            ASSERT_EQ(after.rows()[r][0], std::to_string(r));
    }
    // Covers the loads in the children as well, whose results are not looked at: a file refused
    // there would have left a copy.
    EXPECT_TRUE(damagedCopies(dir.path).empty());
}

// Each save keeps the file as it was as the previous generation; a start-up that finds the
// file damaged (or gone) takes the previous generation in its place, in one log line; when
// both are damaged, both are kept aside and a fresh table starts.
TEST(AnonymizationDatabase, PreviousGenerationAtEachSaveAndAtStart) {
    TempDir dir;
    const fs::path path = dir.path / "Receiver" / "xyzzy.kdb";
    const std::string previous = path.string() + ".previous";
    std::string second;
    {
        AnonymizationDatabase db(path.string(), nullptr);
        EXPECT_EQ(db.startUp(), AnonymizationDatabase::Origin::Fresh);
        db.rows().push_back(rowOf("PROJ_00001"));
        db.setCurrentIdentifier("PROJ_00002");
        ASSERT_TRUE(db.save());
        const std::string first = readFile(path);
        db.rows().push_back(rowOf("PROJ_00002"));
        db.setCurrentIdentifier("PROJ_00003");
        ASSERT_TRUE(db.save());
        // The previous generation is the file of the save just before, byte for byte, and not
        // merely the same rows.
        EXPECT_EQ(readFile(previous), first);
        second = readFile(path);
        for (const std::string& file : {path.string(), previous}) {
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            // The mask drops the file type bits. Both generations hold the same kind of data, so
            // both must be readable by the owner only.
            EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
        }
        struct stat st {};
        ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    struct Case {
        const char* name;
        bool removeFile;  // otherwise damaged
    } cases[] = {{"damaged", false}, {"removed", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read anew for each case, so the comparison uses what lies there right before this
        // start-up.
        const std::string previousBytes = readFile(previous);
        if (c.removeFile) {
            fs::remove(path);
        } else {
            // Only the 15 letters of the signature without its four NULs, so the file ends before
            // any length field.
            writeFile(path, "KeldrinDatabase");
        }
        MemoryLogView view;
        SynchLog log(view);
        AnonymizationDatabase db(path.string(), &log);
        EXPECT_EQ(db.startUp(), AnonymizationDatabase::Origin::Restored);
        std::vector<AnonymizationDatabase::Row> rows;
        std::string current;
        ASSERT_TRUE(AnonymizationDatabase::decode(previousBytes, &rows, &current));
        EXPECT_EQ(db.rows(), rows);
        EXPECT_EQ(db.currentIdentifier(), current);
        // The restored rows are on disk again right after the start-up, without waiting for a
        // save.
        EXPECT_EQ(readFile(path), previousBytes);  // written back as the file
        ASSERT_EQ(view.lines().size(), 1u);
        EXPECT_NE(view.lines()[0].find("was restored from " + previous), std::string::npos);
    }
    // Only the damaged case leaves a copy; a file that was removed has nothing to keep.
    EXPECT_EQ(damagedCopies(path.parent_path()).size(), 1u);

    writeFile(path, "KeldrinDatabase");
    writeFile(previous, "KeldrinDatabase too");
    AnonymizationDatabase db(path.string(), nullptr);
    EXPECT_EQ(db.startUp(), AnonymizationDatabase::Origin::Fresh);
    EXPECT_EQ(db.rows().size(), 1u);
    // Counted separately because damagedCopies() does not match this prefix; each comparison adds
    // 0 or 1.
    int previousAside = 0;
    for (const auto& entry : fs::directory_iterator(path.parent_path()))
        previousAside +=
            entry.path().filename().string().rfind("xyzzy.kdb.previous.damaged-", 0) == 0;
    EXPECT_EQ(previousAside, 1);
}
