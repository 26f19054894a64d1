// The shared index (IndexDatabase) without a database server: addresses that carry a
// password are refused without repeating it, the rows of filed objects wait on local disk
// while the database cannot be reached (and survive a torn last line), and the values go
// into the database decoded into UTF-8. The e2e tests run it against a real PostgreSQL.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "SharedIndex.h"
#include "StudyIndex.h"
#include "scratch_files.h"

namespace {

IndexRow row(const std::string& instance) {
    IndexRow r;
    r.patientID = "P1";
    r.patientName = "Doe^John";
    r.studyUID = "1.2.3";
    r.seriesUID = "1.2.3.4";
    r.sopInstanceUID = instance;
    r.path = "/images/P1/" + instance + ".dcm";
    r.size = 1234;
    r.receivedAt = "2027-01-04 23:00:00";
    return r;
}

// Nothing listens on port 1 of the loopback address: the database is "down".
IndexLocation unreachable(const TempDir& dir) {
    IndexLocation location;
    location.path = (dir.path / "index.sqlite").string();
    location.database = "postgresql://keldrin@127.0.0.1:1/keldrin?connect_timeout=2";
    location.shownDatabase = location.database;
    location.instanceName = "host-KELDRIN";
    location.pendingPath = (dir.path / "index-pending.rows").string();
    return location;
}

TEST(SharedIndex, AddressesWithAPasswordAreRefusedWithoutRepeatingIt) {
    TempDir dir;
    for (const char* database : {"postgresql://keldrin:s3cr3t@127.0.0.1:1/keldrin",
                                 "postgresql://keldrin@127.0.0.1:1/keldrin?password=s3cr3t",
                                 "host=127.0.0.1 port=1 user=keldrin password=s3cr3t"}) {
        IndexLocation location = unreachable(dir);
        location.database = database;
        StudyIndex index;
        std::string error;
        EXPECT_FALSE(index.open(location, &error)) << database;
        EXPECT_NE(error.find("IndexDatabasePasswordFile"), std::string::npos) << error;
        EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << error;
    }
    {
        // Not an address at all: libpq's reason (which quotes the text) is not repeated.
        IndexLocation location = unreachable(dir);
        location.database = "host=127.0.0.1 s3cr3t";
        StudyIndex index;
        std::string error;
        EXPECT_FALSE(index.open(location, &error));
        EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << error;
    }
    IndexLocation location = unreachable(dir);
    location.passwordFile = (dir.path / "missing").string();
    StudyIndex index;
    std::string error;
    EXPECT_FALSE(index.open(location, &error));
    EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
}

TEST(SharedIndex, AddressesAreLoggedWithoutTheirPassword) {
    const struct {
        const char* database;
        const char* shown;
    } cases[] = {
        {"postgresql://keldrin@db:5432/keldrin", "postgresql://keldrin@db:5432/keldrin"},
        {"postgresql://keldrin:s3cr3t@db:5432/keldrin", "postgresql://keldrin@db:5432/keldrin"},
        {"postgres://k:s3:cr@et@db/k", "postgres://k@db/k"},
        // As typed, not percent-encoded: a '/' or '?' in it ends no password.
        {"postgresql://k:s3/cr3t@db/k", "postgresql://k@db/k"},
        {"postgresql://k:s3?cr@3t@db:5432/k", "postgresql://k@db:5432/k"},
        {"postgresql://k@db:5432/k?application_name=a@b",
         "postgresql://k@db:5432/k?application_name=a@b"},
        {"host=db password=s3cr3t\tdbname=k", "host=db password=(hidden)\tdbname=k"},
        {"postgresql://k@db/k?sslmode=require&password=s3cr3t&application_name=x",
         "postgresql://k@db/k?sslmode=require&password=(hidden)&application_name=x"},
        {"host=db user=k password = 's3 cr\\'3t' dbname=k",
         "host=db user=k password = (hidden) dbname=k"},
        {"host=db passwordfile=x", "host=db passwordfile=x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StudyIndex::withoutPassword(c.database), c.shown) << c.database;
}

TEST(SharedIndex, RowsWaitOnLocalDiskWhileTheDatabaseIsDown) {
    TempDir dir;
    const IndexLocation location = unreachable(dir);
    {
        StudyIndex index;
        std::string error;
        ASSERT_TRUE(index.open(location, &error)) << error;  // reached later
        EXPECT_TRUE(index.isShared());
        for (const char* uid : {"1.1", "1.2", "1.3"})
            EXPECT_TRUE(index.add(row(uid), nullptr, &error)) << error;
        EXPECT_TRUE(index.hasPendingRows());
        // A group that cannot begin is written row by row by the writer, as above.
        EXPECT_FALSE(index.begin(&error));
        // Queries fail, with the reason.
        std::vector<std::vector<std::string>> matches;
        EXPECT_FALSE(index.find("STUDY", {{0x0020000D, "UI", ""}}, &matches, &error));
        EXPECT_NE(error.find("127.0.0.1"), std::string::npos) << error;
    }
    struct stat info {};
    ASSERT_EQ(::stat(location.pendingPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u);  // it names patients: owner-only
    std::vector<IndexRow> rows;
    EXPECT_TRUE(decodePendingRows(readFile(location.pendingPath), &rows));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].sopInstanceUID, "1.3");
    EXPECT_EQ(rows[2].path, "/images/P1/1.3.dcm");
    EXPECT_EQ(rows[2].size, 1234);
    EXPECT_EQ(rows[2].patientName, "Doe^John");
}

TEST(SharedIndex, PendingRowsSurviveAnyBytesAndATornLastLine) {
    IndexRow odd = row("1.9");
    odd.patientName = std::string("A:\n12:\\x\0y", 11);  // separators, digits, a NUL
    odd.studyDescription = "\xE9t\xE9";
    const std::string whole = encodePendingRow(row("1.8")) + encodePendingRow(odd);
    std::vector<IndexRow> rows;
    EXPECT_TRUE(decodePendingRows(whole, &rows));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].patientName, odd.patientName);
    EXPECT_EQ(rows[1].studyDescription, odd.studyDescription);
    // A crash in the middle of an append: every whole row before it is kept.
    for (size_t cut :
         {whole.size() - 1, whole.size() - 20, encodePendingRow(row("1.8")).size() + 3}) {
        rows.clear();
        EXPECT_FALSE(decodePendingRows(whole.substr(0, cut), &rows)) << cut;
        EXPECT_EQ(rows.size(), 1u) << cut;
    }
    rows.clear();
    EXPECT_FALSE(decodePendingRows("garbage\n", &rows));
    EXPECT_TRUE(rows.empty());
}

// A crash in the middle of an append leaves a torn row at the end of the file: the next run
// cuts it off before it appends, so that the rows it adds are not glued onto it (and lost
// with it when the file is written out).
TEST(SharedIndex, ARowTornByACrashCostsNoLaterRow) {
    TempDir dir;
    const IndexLocation location = unreachable(dir);
    writeFile(location.pendingPath,
              encodePendingRow(row("1.1")) + encodePendingRow(row("1.2")).substr(0, 30));
    {
        StudyIndex index;
        std::string error;
        ASSERT_TRUE(index.open(location, &error)) << error;
        EXPECT_TRUE(index.add(row("1.3"), nullptr, &error)) << error;
    }
    std::vector<IndexRow> rows;
    EXPECT_TRUE(decodePendingRows(readFile(location.pendingPath), &rows));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].sopInstanceUID, "1.1");
    EXPECT_EQ(rows[1].sopInstanceUID, "1.3");
}

TEST(SharedIndex, ValuesAreStoredDecodedIntoUtf8) {
    IndexRow latin = row("1.1");
    latin.characterSet = "ISO_IR 100";
    latin.patientName = "M\xFCller^J\xF6rg";
    latin.path = "/images/M\xFCller/1.1.dcm";  // the path stays the bytes it has on disk
    const IndexRow shared = sharedRowOf(latin);
    EXPECT_EQ(shared.patientName, "M\xC3\xBCller^J\xC3\xB6rg");
    EXPECT_EQ(shared.characterSet, "ISO_IR 192");
    EXPECT_EQ(shared.path, latin.path);
    // Plain ASCII keeps its set.
    IndexRow plain = row("1.2");
    plain.characterSet = "ISO_IR 100";
    EXPECT_EQ(sharedRowOf(plain).characterSet, "ISO_IR 100");
    EXPECT_EQ(sharedRowOf(plain).patientName, "Doe^John");
}

}  // namespace
