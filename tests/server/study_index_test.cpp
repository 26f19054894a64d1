// The index of the filed objects: the matching rules of a query at each level, the values
// it returns, the selection of a retrieve, the study list, values that try to change the
// SQL, the rebuild mark, the reconciliation after an unclean stop, the clean-stop mark and
// a damaged file set aside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "StudyIndex.h"
#include "scratch_files.h"

namespace fs = std::filesystem;

namespace {

IndexRow row(const std::string& patient, const std::string& study, const std::string& date,
             const std::string& series, const std::string& modality, const std::string& instance) {
    IndexRow r;
    r.patientID = patient;
    r.patientName = "Doe^" + patient;
    r.studyUID = study;
    r.studyDate = date;
    r.studyTime = "101500";
    r.seriesUID = series;
    r.modality = modality;
    r.sopClassUID =
        modality == "SR" ? "1.2.840.10008.5.1.4.1.1.88.11" : "1.2.840.10008.5.1.4.1.1.4";
    r.sopInstanceUID = instance;
    r.path = "/images/" + patient + "/" + instance + ".dcm";
    r.receivedAt = "2024-01-0" + instance.substr(instance.size() - 1) + " 10:00:00";
    return r;
}

// Fills a new index with six objects: P1 has studies 1.1 (two images) and 1.2 (one), P2 has study
// 2.1 with two series of one image each, and O'Brien has study 3.1. The counts and orders expected
// in the tests rest on these rows, so a row added here changes them.
class StudyIndexTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        // An ASSERT that fails in SetUp keeps the test body from running, so no test works on a
        // half-filled index.
        ASSERT_TRUE(index.open((dir / "index.sqlite").string(), &error)) << error;
        for (const IndexRow& r : {row("P1", "1.1", "20200101", "1.1.1", "MR", "1.1.1.1"),
                                  row("P1", "1.1", "20200101", "1.1.1", "MR", "1.1.1.2"),
                                  row("P1", "1.2", "20200315", "1.2.1", "CT", "1.2.1.3"),
                                  row("P2", "2.1", "20210610", "2.1.1", "MR", "2.1.1.4"),
                                  row("P2", "2.1", "20210610", "2.1.2", "SR", "2.1.2.5"),
                                  row("O'Brien", "3.1", "20221231", "3.1.1", "CT", "3.1.1.6")})
            ASSERT_TRUE(index.add(r, nullptr, &error)) << error;
    }
    // Returns one inner vector per match, with a value for each key in the order of the keys. It
    // uses EXPECT because the ASSERT macros need a function that returns void.
    std::vector<std::vector<std::string>> find(const std::string& level,
                                               const std::vector<IndexKey>& keys) {
        std::vector<std::vector<std::string>> matches;
        std::string error;
        EXPECT_TRUE(index.find(level, keys, &matches, &error)) << error;
        return matches;
    }

    TempDir scratch;
    // Initialised from scratch, so it has to stay declared after it. Members are destroyed in
    // reverse order.
    const fs::path dir = scratch.path;
    StudyIndex index;  // closed before the directory goes
};

// The first key's values of the matches.
std::vector<std::string> firsts(const std::vector<std::vector<std::string>>& matches) {
    std::vector<std::string> out;
    for (const auto& m : matches) out.push_back(m.at(0));
    return out;
}

TEST_F(StudyIndexTest, MatchingRules) {
    const IndexKey studyUID{0x0020000D, "UI", ""};
    struct Case {
        const char* name;
        std::string level;
        std::vector<IndexKey> keys;
        std::vector<std::string> expected;  // values of the first key
    } cases[] = {
        {"universal", "PATIENT", {{0x00100020, "LO", ""}}, {"P1", "P2", "O'Brien"}},
        {"single value", "STUDY", {studyUID, {0x00100020, "LO", "P1"}}, {"1.1", "1.2"}},
        {"wildcard *", "PATIENT", {{0x00100020, "LO", "P*"}}, {"P1", "P2"}},
        {"wildcard ?", "PATIENT", {{0x00100010, "PN", "Doe^P?"}}, {"Doe^P1", "Doe^P2"}},
        {"wildcard is case-sensitive", "PATIENT", {{0x00100020, "LO", "p*"}}, {}},
        {"a quote is only a character", "PATIENT", {{0x00100020, "LO", "O'Brien"}}, {"O'Brien"}},
        {"SQL in a value matches nothing", "PATIENT", {{0x00100020, "LO", "x' OR '1'='1"}}, {}},
        {"[ is literal", "PATIENT", {{0x00100020, "LO", "[P]*"}}, {}},
        {"date range",
         "STUDY",
         {studyUID, {0x00080020, "DA", "20200201-20211231"}},
         {"1.2", "2.1"}},
        {"open end", "STUDY", {studyUID, {0x00080020, "DA", "20210101-"}}, {"2.1", "3.1"}},
        {"open start", "STUDY", {studyUID, {0x00080020, "DA", "-20200101"}}, {"1.1"}},
        {"time range covers its last unit",
         "STUDY",
         {studyUID, {0x00080030, "TM", "1000-1015"}},
         {"1.1", "1.2", "2.1", "3.1"}},
        {"UID list", "STUDY", {studyUID, {0x0020000D, "UI", "1.2\\3.1\\9.9"}}, {"1.2", "3.1"}},
        {"modalities in study", "STUDY", {studyUID, {0x00080061, "CS", "SR"}}, {"2.1"}},
        {"SOP classes in study",
         "STUDY",
         {studyUID, {0x00080062, "UI", "1.2.840.10008.5.1.4.1.1.88.11"}},
         {"2.1"}},
        {"series of a study",
         "SERIES",
         {{0x0020000E, "UI", ""}, {0x0020000D, "UI", "2.1"}},
         {"2.1.1", "2.1.2"}},
        {"images of a series",
         "IMAGE",
         {{0x00080018, "UI", ""}, {0x0020000E, "UI", "1.1.1"}},
         {"1.1.1.1", "1.1.1.2"}},
        {"keys below the level do not match",
         "PATIENT",
         {{0x00100020, "LO", ""}, {0x00080060, "CS", "SR"}},
         {"P1", "P2", "O'Brien"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(firsts(find(c.level, c.keys)), c.expected);
    }
}

TEST_F(StudyIndexTest, ReturnedValuesAndCounts) {
    auto matches = find("STUDY", {{0x0020000D, "UI", "2.1"},
                                  {0x00080061, "CS", ""},
                                  {0x00080062, "UI", ""},
                                  {0x00201206, "IS", ""},
                                  {0x00201208, "IS", ""},
                                  {0x00100010, "PN", ""},
                                  {0x00080060, "CS", ""},    // below the level: empty
                                  {0x00431010, "LO", ""}});  // unknown: empty
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0], (std::vector<std::string>{"2.1", "MR\\SR",
                                                    "1.2.840.10008.5.1.4.1.1.4\\"
                                                    "1.2.840.10008.5.1.4.1.1.88.11",
                                                    "2", "2", "Doe^P2", "", ""}));
    matches =
        find("PATIENT", {{0x00100020, "LO", "P1"}, {0x00201200, "IS", ""}, {0x00201204, "IS", ""}});
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0], (std::vector<std::string>{"P1", "2", "3"}));
    // The lists come sorted in an answer, not in the order the study's objects arrived in.
    std::string error;
    for (const IndexRow& r : {row("P4", "4.1", "20230101", "4.1.1", "SR", "4.1.1.7"),
                              row("P4", "4.1", "20230101", "4.1.2", "MR", "4.1.2.8"),
                              row("P4", "4.1", "20230101", "4.1.1", "SR", "4.1.1.9")})
        ASSERT_TRUE(index.add(r, nullptr, &error)) << error;
    matches = find("STUDY", {{0x0020000D, "UI", "4.1"},
                             {0x00080061, "CS", ""},
                             {0x00080062, "UI", ""},
                             {0x00201208, "IS", ""}});
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0], (std::vector<std::string>{"4.1", "MR\\SR",
                                                    "1.2.840.10008.5.1.4.1.1.4\\"
                                                    "1.2.840.10008.5.1.4.1.1.88.11",
                                                    "3"}));
}

TEST_F(StudyIndexTest, RetrieveSelectionAndStudyList) {
    std::vector<StudyIndex::StoredObject> objects;
    std::string error;
    // A retrieve by study yields one entry for each stored file, here the two images of series
    // 1.1.1 in the order they were filed.
    ASSERT_TRUE(index.select("STUDY", {{0x0020000D, "UI", "1.1"}}, &objects, &error));
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0].path, "/images/P1/1.1.1.1.dcm");
    EXPECT_EQ(objects[1].sopInstanceUID, "1.1.1.2");
    EXPECT_EQ(objects[0].modality, "MR");

    std::vector<StudySummary> studies;
    // The order comes from receivedAt, not from the study date: 3.1 arrived on day 6, and the last
    // image of 2.1 on day 5.
    ASSERT_TRUE(index.studies("", &studies, &error));
    ASSERT_EQ(studies.size(), 4u);
    EXPECT_EQ(studies[0].studyUID, "3.1");  // newest arrival first
    EXPECT_EQ(studies[1].studyUID, "2.1");
    EXPECT_EQ(studies[1].series, 2);
    EXPECT_EQ(studies[1].images, 2);
    EXPECT_EQ(studies[1].modalities, "MR\\SR");
    // Emptied so that the count below can come only from the second call.
    studies.clear();
    ASSERT_TRUE(index.studies("P1", &studies, &error));
    EXPECT_EQ(studies.size(), 2u);
}

// The study list finds people as they are typed: the stored bytes decoded per the study's
// character set, case and accents folded, "^" and spaces alike.
TEST_F(StudyIndexTest, StudyListSearchFindsNamesHoweverTyped) {
    std::string error;
    IndexRow latin = row("M1", "7.1", "20230101", "7.1.1", "CT", "7.1.1.7");
    latin.patientName = "M\xDCLLER^Hans";  // ISO_IR 100 bytes, as the index keeps them
    latin.characterSet = "ISO_IR 100";
    IndexRow ascii = row("J1", "8.1", "20230102", "8.1.1", "CT", "8.1.1.8");
    ascii.patientName = "SMITH^JANE";
    ASSERT_TRUE(index.add(latin, nullptr, &error)) << error;
    ASSERT_TRUE(index.add(ascii, nullptr, &error)) << error;
    const struct {
        const char* filter;
        std::vector<std::string> studies;
    } cases[] = {
        {"müller", {"7.1"}}, {"MÜLLER", {"7.1"}},     {"Muller hans", {"7.1"}},
        {"smith", {"8.1"}},  {"smith jane", {"8.1"}}, {"  SMITH^jane ", {"8.1"}},
        {"jane smith", {}},  {"m1", {"7.1"}},
    };
    for (const auto& c : cases) {
        std::vector<StudySummary> studies;
        ASSERT_TRUE(index.studies(c.filter, &studies, &error)) << error;
        std::vector<std::string> found;
        for (const StudySummary& study : studies) found.push_back(study.studyUID);
        EXPECT_EQ(found, c.studies) << c.filter;
    }
}

TEST_F(StudyIndexTest, SameInstanceUnderAnotherStudyIsReported) {
    std::string error;
    // The same instance again under the same patient and study is nothing to report.
    IndexRow copy = row("P1", "1.1", "20200101", "1.1.1", "MR", "1.1.1.1");
    copy.path = "/conflicts/1.1.1.1.dcm";
    IndexRow none;
    // The path differs but patient and study agree, so the add succeeds and leaves the output row
    // untouched. An empty path is how a caller sees that there was no clash.
    ASSERT_TRUE(index.add(copy, &none, &error));
    EXPECT_TRUE(none.path.empty());
    IndexRow again = row("P9", "9.9", "20240101", "9.9.1", "MR", "1.1.1.1");
    again.path = "/images/P9/1.1.1.1.dcm";
    IndexRow other;
    // The instance UID is already filed under P1, so the add still succeeds but hands back the
    // earlier row.
    ASSERT_TRUE(index.add(again, &other, &error));
    EXPECT_EQ(other.patientID, "P1");
    EXPECT_EQ(other.studyUID, "1.1");
    // Six rows from SetUp and the two added here.
    EXPECT_EQ(index.rowCount(), 8u);  // every file keeps its row
}

TEST_F(StudyIndexTest, RebuildMarkAndRebuild) {
    EXPECT_TRUE(index.needsRebuild());  // created by this open
    fs::create_directories(dir / "tree" / "a");
    // The reader below accepts any path without "two" in it. If note.txt reached it, two rows
    // would be added, so the count of one shows that the file was passed over beforehand.
    for (const char* name : {"one.dcm", "two.dcm", "note.txt"})
        std::ofstream((dir / "tree" / "a" / name).string()) << name;
    std::vector<std::string> unreadable;
    size_t added = 0;
    std::string error;
    // The second root does not exist, and the rebuild has to succeed all the same.
    ASSERT_TRUE(index.rebuild(
        {(dir / "tree").string(), (dir / "missing").string()},
        [](const std::string& path, IndexRow* r) {
            // Returning false marks the file as unreadable; it is listed and the rebuild goes on.
            // The search covers the whole path, so the scratch directory's own name must not
            // contain "two".
            if (path.find("two") != std::string::npos) return false;
            *r = row("P7", "7.1", "20240101", "7.1.1", "MR", "7.1.1.1");
            r->path = path;
            return true;
        },
        nullptr, &unreadable, &added, &error))
        << error;
    EXPECT_EQ(added, 1u);
    // The six rows from SetUp are gone: a rebuild replaces the contents and does not add to them.
    EXPECT_EQ(index.rowCount(), 1u);
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_NE(unreadable[0].find("two.dcm"), std::string::npos);
    EXPECT_FALSE(index.needsRebuild());
    index.markForRebuild();
    EXPECT_TRUE(index.needsRebuild());
}

// After an unclean stop only the files the index lacks are read, and rows of files
// that are gone are dropped; rows of files still there stay as they are.
TEST_F(StudyIndexTest, ReconcileAddsTheMissingAndDropsTheGone) {
    const fs::path tree = dir / "tree";
    fs::create_directories(tree / "a");
    std::string error;
    auto file = [&](const char* name) {
        std::ofstream((tree / "a" / name).string()) << name;
        return (tree / "a" / name).string();
    };
    IndexRow kept = row("P5", "5.1", "20240101", "5.1.1", "MR", "5.1.1.1");
    kept.path = file("kept.dcm");
    IndexRow gone = row("P5", "5.1", "20240101", "5.1.1", "MR", "5.1.1.2");
    gone.path = (tree / "a" / "gone.dcm").string();
    ASSERT_TRUE(index.add(kept, nullptr, &error)) << error;
    ASSERT_TRUE(index.add(gone, nullptr, &error)) << error;
    file("new.dcm");
    file("bad.dcm");
    file("note.txt");
    fs::create_symlink(tree / "a" / "new.dcm", tree / "a" / "link.dcm");
    std::vector<std::string> read, unreadable;
    StudyIndex::Reconciled done;
    ASSERT_TRUE(index.reconcile(
        {tree.string(), (dir / "missing").string()},
        [&](const std::string& path, IndexRow* r) {
            read.push_back(path);
            if (path.find("bad") != std::string::npos) return false;
            *r = row("P5", "5.1", "20240101", "5.1.1", "MR", "5.1.1.3");
            r->path = path;
            return true;
        },
        nullptr, &unreadable, &done, &error))
        << error;
    EXPECT_EQ(read.size(), 2u);  // new.dcm and bad.dcm: kept.dcm has its row, links count not
    EXPECT_EQ(done.seen, 3u);
    EXPECT_EQ(done.added, 1u);
    EXPECT_EQ(done.dropped, 7u);  // gone.dcm and the six rows of the fixture's made-up paths
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_NE(unreadable[0].find("bad.dcm"), std::string::npos);
    std::vector<StudyIndex::StoredObject> objects;
    ASSERT_TRUE(index.select("PATIENT", {{0x00100020, "LO", "P5"}}, &objects, &error));
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0].path, kept.path);
    EXPECT_EQ(objects[1].path, (tree / "a" / "new.dcm").string());
}

TEST_F(StudyIndexTest, CleanStopMarkIsTakenOnceAndSetWithTheRowsOnDisk) {
    const std::string path = (dir / "index.sqlite").string();
    EXPECT_FALSE(StudyIndex::takeCleanStopMark(path));
    std::string error;
    ASSERT_TRUE(index.setCleanStopMark(path, &error)) << error;
    EXPECT_TRUE(fs::exists(StudyIndex::cleanStopMarkPath(path)));
    // Every committed row is in the database file itself, not only in its log.
    {
        StudyIndex copy;
        fs::copy_file(path, dir / "copy.sqlite");
        ASSERT_TRUE(copy.open((dir / "copy.sqlite").string(), &error)) << error;
        EXPECT_EQ(copy.rowCount(), 6u);
    }
    EXPECT_TRUE(StudyIndex::takeCleanStopMark(path));
    EXPECT_FALSE(StudyIndex::takeCleanStopMark(path));
}

TEST(StudyIndexFile, DamagedIndexIsToldApartAndSetAside) {
    TempDir scratch;
    const std::string path = (scratch.path / "index.sqlite").string();
    std::string error;
    {
        StudyIndex good;
        ASSERT_TRUE(good.open(path, &error)) << error;
        EXPECT_TRUE(good.check(&error)) << error;
    }
    struct Case {
        const char* name;
        std::string bytes;
        bool damaged;
    } cases[] = {
        {"garbage", std::string(8192, 'x'), true},
        {"half a header", std::string("SQLite format 3\0", 16) + std::string(84, '\xff'), true},
        {"empty", std::string(), false},  // an empty file is a new database
    };
    for (const Case& c : cases) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        std::ofstream(path + "-wal", std::ios::binary) << "log";
        StudyIndex index;
        const bool opened = index.open(path, &error) && index.check(&error);
        EXPECT_EQ(!opened, c.damaged) << c.name << ": " << error;
        EXPECT_EQ(index.damaged(), c.damaged) << c.name;
        if (!c.damaged) continue;
        const std::string aside = StudyIndex::setAside(path, &error);
        ASSERT_FALSE(aside.empty()) << error;
        EXPECT_EQ(aside.rfind(path + ".damaged-", 0), 0u) << aside;
        EXPECT_FALSE(fs::exists(path));
        EXPECT_FALSE(fs::exists(path + "-wal"));  // its log is not the new index's
        // A second one within the same second gets a name of its own.
        std::ofstream(path, std::ios::binary) << c.bytes;
        const std::string second = StudyIndex::setAside(path, &error);
        EXPECT_NE(second, aside);
        EXPECT_TRUE(fs::exists(aside));
        StudyIndex fresh;
        EXPECT_TRUE(fresh.open(path, &error)) << error;
        EXPECT_TRUE(fresh.needsRebuild());
    }
}

// An index file as an earlier Keldrin wrote it: its instances table with the columns every
// version had and those of `later`, its state table, then `rows` (SQL) run on it.
void writeEarlierIndex(const std::string& path, const std::string& later, const std::string& rows) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string sql =
        "CREATE TABLE instances(path TEXT PRIMARY KEY, patient_id TEXT,"
        " patient_name TEXT, birth_date TEXT, sex TEXT, study_uid TEXT,"
        " study_date TEXT, study_time TEXT, accession TEXT,"
        " study_description TEXT, referring_physician TEXT, series_uid TEXT,"
        " modality TEXT, series_number TEXT, series_description TEXT,"
        " sop_class_uid TEXT, sop_instance_uid TEXT, instance_number TEXT,"
        " size INTEGER, received_at TEXT, calling_ae TEXT,"
        " transfer_syntax TEXT, charset TEXT" +
        later + ");CREATE TABLE state(key TEXT PRIMARY KEY, value TEXT);" + rows;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// An index written before Study ID was kept: the column is added, the index is marked to
// be read from the trees again, and new rows match and return their Study ID.
TEST(StudyIndexFile, AnIndexWithoutStudyIDGetsTheColumnAndARebuild) {
    TempDir scratch;
    const std::string path = (scratch.path / "index.sqlite").string();
    writeEarlierIndex(path, "", "");
    StudyIndex index;
    std::string error;
    ASSERT_TRUE(index.open(path, &error)) << error;
    EXPECT_TRUE(index.needsRebuild());
    IndexRow r = row("P7", "7.1", "20240101", "7.1.1", "CT", "7.1.1.1");
    r.studyID = "S7";
    ASSERT_TRUE(index.add(r, nullptr, &error)) << error;
    std::vector<std::vector<std::string>> matches;
    ASSERT_TRUE(
        index.find("STUDY", {{0x00200010, "SH", "S*"}, {0x0020000D, "UI", ""}}, &matches, &error))
        << error;
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0], (std::vector<std::string>{"S7", "7.1"}));
}

// An index written before the names were kept decoded gets the columns filled from its rows
// as it opens (no rebuild): a query in another set finds a name stored before.
TEST(StudyIndexFile, AnIndexWithoutDecodedNamesGetsThemFromItsRows) {
    TempDir scratch;
    const std::string path = (scratch.path / "index.sqlite").string();
    writeEarlierIndex(path, ", study_id TEXT",
                      "INSERT INTO instances(path, patient_id, patient_name, study_uid,"
                      " referring_physician, sop_instance_uid, charset) VALUES('/a.dcm',"
                      " 'M1', CAST(X'4DDC4C4C45525E48616E73' AS TEXT), '7.1',"
                      " CAST(X'C46B65' AS TEXT), '7.1.1.1', 'ISO_IR 100');");
    StudyIndex index;
    std::string error;
    ASSERT_TRUE(index.open(path, &error)) << error;
    EXPECT_FALSE(index.needsRebuild());
    const IndexKey utf8{0x00080005, "CS", "ISO_IR 192"};
    for (const IndexKey& name :
         {IndexKey{0x00100010, "PN", "M\xC3\x9CLLER*"}, IndexKey{0x00080090, "PN", "\xC3\x84ke"}}) {
        std::vector<std::vector<std::string>> matches;
        ASSERT_TRUE(index.find("STUDY", {{0x0020000D, "UI", ""}, utf8, name}, &matches, &error))
            << error;
        EXPECT_EQ(matches.size(), 1u) << name.value;
    }
}

// A second connection of the same process must leave the first one's locks alone: SQLite
// holds a shared lock on a byte of the shared-memory file while a connection is open, and
// closing any descriptor of that file in this process would drop it; another process would
// then take the shared memory for unused and reset it under the first connection.
TEST(StudyIndexFile, OpeningAgainKeepsTheLocksOfTheConnectionsOpen) {
    TempDir scratch;
    const std::string path = (scratch.path / "index.sqlite").string();
    std::string error;
    {
        StudyIndex first;  // made, with a row, so that the next opens find an old index
        ASSERT_TRUE(first.open(path, &error)) << error;
        ASSERT_TRUE(
            first.add(row("P1", "1.1", "20200101", "1.1.1", "MR", "1.1.1.1"), nullptr, &error))
            << error;
    }
    StudyIndex first, second;
    ASSERT_TRUE(first.open(path, &error)) << error;
    EXPECT_EQ(first.rowCount(), 1u);
    ASSERT_TRUE(second.open(path, &error)) << error;
    EXPECT_EQ(second.rowCount(), 1u);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another process asks whether it could lock the "in use" byte exclusively.
        const int fd = ::open((path + "-shm").c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 128;
        lock.l_len = 1;
        const bool held = fd >= 0 && ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
        ::_exit(held ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the shared-memory file's lock of the open connections was dropped";
}

}  // namespace

// Fuzzy semantic matching (when negotiated): person names compared with letter case and
// accents set aside, in whatever set each side was written; without it, byte for byte.
TEST_F(StudyIndexTest, FuzzyMatchingOfNamesIgnoresCaseAndAccents) {
    std::string error;
    IndexRow latin = row("M1", "7.1", "20230101", "7.1.1", "CT", "7.1.1.7");
    latin.patientName = "M\xDCLLER^Hans";  // ISO_IR 100
    latin.characterSet = "ISO_IR 100";
    ASSERT_TRUE(index.add(latin, nullptr, &error)) << error;
    const IndexKey utf8{0x00080005, "CS", "ISO_IR 192"};
    const struct {
        const char* name;
        std::string value;
        std::vector<std::string> fuzzy, exact;
    } cases[] = {
        {"lower case, no accent", "muller*", {"M1"}, {}},
        {"accent in another set", "M\xC3\xBCller^hans", {"M1"}, {}},
        {"exact bytes in both", "Doe^P1", {"P1"}, {"P1"}},
        {"case folded with ?", "doe^p?", {"P1", "P2"}, {}},
        {"another name", "smith*", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<IndexKey> keys = {
            {0x00100020, "LO", ""}, utf8, {0x00100010, "PN", c.value}};
        for (const bool fuzzy : {true, false}) {
            std::vector<std::vector<std::string>> matches;
            IndexFindOptions options;
            options.fuzzy = fuzzy;
            ASSERT_TRUE(index.find("PATIENT", keys, &matches, &error, options)) << error;
            EXPECT_EQ(firsts(matches), fuzzy ? c.fuzzy : c.exact) << (fuzzy ? "fuzzy" : "exact");
        }
    }
}

// A study whose objects came in two character sets is reported as mixed, and its names can
// be had decoded into UTF-8; a match in one set is not mixed and keeps its raw bytes.
TEST_F(StudyIndexTest, MatchesInMixedCharacterSetsAreToldAndDecoded) {
    std::string error;
    IndexRow latin = row("M1", "7.1", "20230101", "7.1.1", "CT", "7.1.1.7");
    latin.patientName = "M\xDCLLER^Hans";  // ISO_IR 100
    latin.characterSet = "ISO_IR 100";
    IndexRow utf8 = row("M1", "7.1", "20230101", "7.1.2", "CT", "7.1.2.8");
    utf8.patientName = "M\xC3\x9CLLER^Hans";  // the same name in ISO_IR 192
    utf8.characterSet = "ISO_IR 192";
    ASSERT_TRUE(index.add(latin, nullptr, &error)) << error;
    ASSERT_TRUE(index.add(utf8, nullptr, &error)) << error;
    const std::vector<IndexKey> keys = {{0x0020000D, "UI", ""}, {0x00100010, "PN", ""}};
    for (const bool decodedText : {false, true}) {
        SCOPED_TRACE(decodedText ? "decoded" : "raw");
        std::vector<std::vector<std::string>> matches;
        std::vector<bool> mixed;
        IndexFindOptions options;
        options.decodedText = decodedText;
        options.mixedCharacterSets = &mixed;
        ASSERT_TRUE(index.find("STUDY", keys, &matches, &error, options)) << error;
        ASSERT_EQ(matches.size(), 5u);
        EXPECT_EQ(mixed, (std::vector<bool>{false, false, false, false, true}));
        EXPECT_EQ(matches[4][1], decodedText ? "M\xC3\x9CLLER^Hans" : "M\xDCLLER^Hans");
        EXPECT_EQ(matches[0][1], "Doe^P1");
    }
}
