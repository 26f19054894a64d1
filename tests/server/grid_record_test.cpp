// The grid row as the association's record (AssociationSummary): Number Of Images counts
// the objects stored in the association, failures included in the cell, and the end
// comes with the outcome the notification is built from.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "ListenerThread.h"
#include "SimpleStorage.h"
#include "incoming.h"
#include "rawscu_helpers.h"
#include "settings.h"
#include "synchlog.h"

namespace fs = std::filesystem;

namespace {

// Keeps every text a column was given, in order, because the test compares the whole course of a
// cell and not just its last value. The two ways an association can end are recorded apart, so the
// test can tell which one was used.
class RecordingRow : public IncomingStudySink {
  public:
    void SetIncomingStudyCell(int column, const std::string& text) override {
        std::lock_guard<std::mutex> guard(lock_);
        cells_[column].push_back(text);
    }
    void AssociationEnded() override {
        std::lock_guard<std::mutex> guard(lock_);
        ++ended_;
    }
    void AssociationRecorded(const AssociationOutcome& outcome) override {
        std::lock_guard<std::mutex> guard(lock_);
        outcomes_.push_back(outcome);
    }
    // The getters return copies made under the lock, so the test can go through them while the
    // server may still be adding.
    std::vector<std::string> cells(int column) {
        std::lock_guard<std::mutex> guard(lock_);
        return cells_[column];
    }
    std::vector<AssociationOutcome> outcomes() {
        std::lock_guard<std::mutex> guard(lock_);
        return outcomes_;
    }
    int ended() {
        std::lock_guard<std::mutex> guard(lock_);
        return ended_;
    }

  private:
    std::mutex lock_;
    std::map<int, std::vector<std::string>> cells_;
    std::vector<AssociationOutcome> outcomes_;
    int ended_ = 0;
};

const char* const kSecondaryCapture = "1.2.840.10008.5.1.4.1.1.7";

}  // namespace

// Sends three objects over one association, once without the setting and once with it, and
// compares what the row was told. Each pass has its own server, row and directory, so nothing
// carries over between them.
TEST(GridRecord, NumberOfImagesCountsTheAssociationsObjects) {
    struct Case {
        const char* summary;              // AssociationSummary line, or none
        std::vector<std::string> counts;  // Number Of Images as it went
        bool recorded;
    };
    // Without the setting each object writes 0, 0, 1, which makes nine texts for three objects and
    // never a total. With it, each object writes the running total once.
    const Case cases[] = {
        // Without the setting: the toolkit's per-object "0", "1" as before.
        {nullptr, {"0", "0", "1", "0", "0", "1", "0", "0", "1"}, false},
        {"AssociationSummary=TRUE", {"1", "2", "3"}, true},
    };
    for (const Case& c : cases) {
        const fs::path dir =
            fs::temp_directory_path() / ("keldrin_record_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        MemoryLogView view;
        SynchLog log(view);
        SettingsList settings;
        std::vector<std::string> lines = {
            "AEtitle=KELDRIN",         "ListeningPort=0", "Debug=FALSE",   "Silent=TRUE",
            "BaseDir=" + dir.string(), "ImagesDir=img",   "IncomingDir=in"};
        // A null summary leaves the line out altogether, which tests the default and not a value
        // of FALSE.
        if (c.summary != nullptr) lines.push_back(c.summary);
        settings.setLines(lines);
        RecordingRow row;
        {
            // The server lives in this block only and the row outside it, so the row outlives the
            // server that writes to it and can be checked once the server is gone.
            DicomSCPListeningThread thread(&row, settings, true, ServerLinks{&log, nullptr});
            ASSERT_TRUE(thread.Created());
            thread.Server()->setAcceptWaitSeconds(1);
            thread.Resume();
            // The port stays 0 until the server listens, and the system chooses it.
            for (int i = 0; i < 1000 && thread.Server()->listeningPort() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const int port = thread.Server()->listeningPort();
            ASSERT_NE(port, 0);
            rawscu::Connection connection(port);
            rawscu::Request request;
            request.contexts = {{1, kSecondaryCapture, {"1.2.840.10008.1.2"}}};
            connection.send(rawscu::associateRQ(request));
            ASSERT_EQ(connection.readPDU(nullptr), 2);
            // The number serves as the message ID and as the end of the instance UID, so the three
            // are distinct objects of one patient and one study.
            for (int n = 1; n <= 3; ++n) {
                const std::string instance = "1.2.826.0.1.3680043.2.1143.78." + std::to_string(n);
                connection.send(
                    rawscu::pData(1, 0x03, rawscu::storeRQ(n, kSecondaryCapture, instance)));
                connection.send(rawscu::pData(
                    1, 0x02,
                    rawscu::textDataSet({{0x00080016, kSecondaryCapture},
                                         {0x00080018, instance},
                                         {0x00100010, "DOE^JANE"},
                                         {0x00100020, "MRN1"},
                                         {0x0020000D, "1.2.826.0.1.3680043.2.1143.78"}})));
                // Reading the status before the next object is sent keeps the stores one after
                // another, so the order of the counts is fixed.
                EXPECT_EQ(connection.readStatus(), 0);
            }
            connection.send(rawscu::releaseRQ());
            connection.readPDU(nullptr);
            // The answer to the release may come before the row is told of the end, so this waits
            // up to about five seconds for it. Adding both kinds of end lets one loop serve both
            // cases. If neither comes, the checks after the block fail.
            for (int i = 0; i < 500 && row.ended() + static_cast<int>(row.outcomes().size()) == 0;
                 ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            thread.Server()->RequestStop(true);
            thread.Terminate();
            thread.WaitFor(nullptr);
        }
        EXPECT_EQ(row.cells(1), c.counts) << (c.summary ? c.summary : "absent");
        if (c.recorded) {
            // Has to be an assertion that stops the test, since front() on an empty list is
            // undefined.
            ASSERT_EQ(row.outcomes().size(), 1u);
            const AssociationOutcome outcome = row.outcomes().front();
            EXPECT_EQ(outcome.stored, 3);
            EXPECT_EQ(outcome.failed, 0);
            EXPECT_EQ(outcome.patient, "DOE^JANE");
            // This title is not set here; it is the one the helper's request carries by default.
            EXPECT_EQ(outcome.callingAE, "RAWSCU");
            EXPECT_EQ(row.cells(3).size(), 1u);  // the start of the first object only
        } else {
            // Without the setting the end is told by AssociationEnded alone, exactly once and with
            // no outcome.
            EXPECT_TRUE(row.outcomes().empty());
            EXPECT_EQ(row.ended(), 1);
        }
        fs::remove_all(dir);
    }
}
