// The index's writer thread: every row submitted is in the database once flushed or once
// the writer ends, from several receivers at once; rows that queued up together are
// reported one by one when one of them fails, and the others are kept.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IndexWriter.h"
#include "scratch_files.h"

namespace {

IndexRow row(const std::string& patient, const std::string& instance) {
    IndexRow r;
    r.patientID = patient;
    r.studyUID = "1.2." + patient;
    r.seriesUID = "1.2." + patient + ".1";
    r.sopInstanceUID = instance;
    r.path = "/images/" + patient + "/" + instance + ".dcm";
    return r;
}

class IndexWriterTest : public ::testing::Test {
  protected:
    std::unique_ptr<StudyIndex> connection() {
        auto index = std::make_unique<StudyIndex>();
        std::string error;
        EXPECT_TRUE(index->open(path, &error)) << error;
        return index;
    }
    std::unique_ptr<IndexWriter> writer() {
        return std::make_unique<IndexWriter>(connection(), [this](const std::string& line) {
            std::lock_guard<std::mutex> guard(linesLock);
            lines.push_back(line);
        });
    }

    TempDir dir;
    const std::string path = (dir.path / "index.sqlite").string();
    std::mutex linesLock;
    std::vector<std::string> lines;
};

TEST_F(IndexWriterTest, EveryRowIsWrittenOnceFlushedOrWhenTheWriterEnds) {
    auto reader = connection();
    {
        // Two receivers, each with its own writer, storing at once.
        auto first = writer();
        auto second = writer();
        std::thread a([&] {
            for (int i = 0; i < 300; ++i) first->submit(row("A", "1.1." + std::to_string(i)));
        });
        std::thread b([&] {
            for (int i = 0; i < 300; ++i) second->submit(row("B", "1.2." + std::to_string(i)));
        });
        a.join();
        b.join();
        IndexWriter::flushAll();
        EXPECT_EQ(reader->rowCount(), 600u);

        for (int i = 0; i < 200; ++i) first->submit(row("C", "1.3." + std::to_string(i)));
    }  // both writers end here
    EXPECT_EQ(reader->rowCount(), 800u);
    EXPECT_TRUE(lines.empty());
    IndexWriter::flushAll();  // no writer left: returns at once
}

TEST_F(IndexWriterTest, ARowThatFailsInAGroupIsReportedAloneAndTheOthersAreKept) {
    auto reader = connection();
    std::string error;
    ASSERT_TRUE(reader->add(row("P1", "9.9.9"), nullptr, &error)) << error;
    // A row the database refuses, and a lock that holds the writer at its first row
    // while the others queue up behind it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON instances"
                           " WHEN NEW.patient_id = 'BAD' BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                           "BEGIN IMMEDIATE;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    {
        auto w = writer();
        w->submit(row("P2", "1.0"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        w->submit(row("P2", "1.1"));
        w->submit(row("BAD", "1.2"));
        w->submit(row("P3", "9.9.9"));  // stored before under P1
        w->submit(row("P2", "1.3"));
        ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        w->flush();
    }
    sqlite3_close(db);
    EXPECT_EQ(reader->rowCount(), 5u);  // all but the refused one
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "(SimpleStorage::storeRequest): The index could not record /images/BAD/1.2.dcm: "
              "refused; it is rebuilt at the next start");
    EXPECT_EQ(lines[1],
              "(SimpleStorage::storeRequest): Object 9.9.9 arrived again under patient P3, study "
              "1.2.P3; it is also stored under patient P1, study 1.2.P1 as "
              "/images/P1/9.9.9.dcm (both are kept)");
    EXPECT_TRUE(connection()->needsRebuild());
}

}  // namespace
