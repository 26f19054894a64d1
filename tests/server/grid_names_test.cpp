// What the server hands to the Incoming Studies grid: names in Unicode, read per the
// stored object's Specific Character Set.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "ListenerThread.h"
#include "SimpleStorage.h"
#include "incoming.h"
#include "rawscu_helpers.h"
#include "settings.h"
#include "synchlog.h"

namespace fs = std::filesystem;

namespace {

// Keeps the last text set for each column. The server's side writes the cells while the test reads
// them from its own thread, hence the lock around both.
class RecordingSink : public IncomingStudySink {
  public:
    void SetIncomingStudyCell(int column, const std::string& text) override {
        std::lock_guard<std::mutex> guard(lock_);
        cells_[column] = text;
    }
    std::string cell(int column) {
        std::lock_guard<std::mutex> guard(lock_);
        // A column that was never set reads as empty text, so a missing cell shows up as a failed
        // comparison.
        return cells_[column];
    }

  private:
    std::mutex lock_;
    std::map<int, std::string> cells_;
};

const char* const kSecondaryCapture = "1.2.840.10008.5.1.4.1.1.7";

}  // namespace

TEST(GridNames, NamesReachTheGridAsUnicode) {
    struct Case {
        const char* charset;
        std::string patientName;
        std::string referring;
        const char* shownName;
        const char* shownReferring;
    };
    // The same kind of name in three encodings: one byte for each letter in Latin-1, UTF-8, and
    // Japanese with escape sequences. In the third, the empty first value of the character set
    // stands for the default one; ESC $ B switches to JIS X 0208 and ESC ( B goes back to ASCII
    // before each ^ separator. The part after the equals sign must reach the cell as well.
    const Case cases[] = {
        {"ISO_IR 100", "M\xFCller^Zo\xEB", "Bj\xF6rk", "Müller^Zoë", "Björk"},
        {"ISO_IR 192", "M\xC3\xBCller^Zo\xC3\xAB", "\xE7\x8E\x8B", "Müller^Zoë", "王"},
        {"\\ISO 2022 IR 87", "Yamada^Tarou=\x1B$B;3ED\x1B(B^\x1B$BB@O:\x1B(B", "Sato",
         "Yamada^Tarou=山田^太郎", "Sato"},
    };
    const fs::path dir =
        fs::temp_directory_path() / ("keldrin_names_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    MemoryLogView view;
    SynchLog log(view);
    SettingsList settings;
    // Port 0 lets the system choose a free one, so tests running at once do not collide.
    settings.setLines({"AEtitle=KELDRIN", "ListeningPort=0", "Debug=FALSE", "Silent=TRUE",
                       "BaseDir=" + dir.string(), "ImagesDir=img", "IncomingDir=in"});
    // The sink, the log and the settings are declared before the thread, so they are destroyed
    // after it.
    RecordingSink sink;
    DicomSCPListeningThread thread(&sink, settings, true, ServerLinks{&log, nullptr});
    ASSERT_TRUE(thread.Created());
    thread.Server()->setAcceptWaitSeconds(1);
    thread.Resume();
    // The chosen port is known only once the server listens; this waits up to about ten seconds
    // for it.
    for (int i = 0; i < 1000 && thread.Server()->listeningPort() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int port = thread.Server()->listeningPort();
    ASSERT_NE(port, 0);

    int number = 0;
    for (const Case& c : cases) {
        // The running number goes into both the instance UID and the patient ID, so the check of
        // column 5 shows that the row is this case's and not left from the one before.
        const std::string instance = "1.2.826.0.1.3680043.2.1143.77." + std::to_string(++number);
        rawscu::Connection connection(port);
        rawscu::Request request;
        request.contexts = {{1, kSecondaryCapture, {"1.2.840.10008.1.2"}}};
        connection.send(rawscu::associateRQ(request));
        // PDU type 2 is the acceptance of the association.
        ASSERT_EQ(connection.readPDU(nullptr), 2) << c.charset;
        // Control byte 0x03 marks the last fragment of a command, and 0x02 below the last fragment
        // of a data set.
        connection.send(rawscu::pData(1, 0x03, rawscu::storeRQ(1, kSecondaryCapture, instance)));
        connection.send(
            rawscu::pData(1, 0x02,
                          rawscu::textDataSet({{0x00080005, c.charset},
                                               {0x00080016, kSecondaryCapture},
                                               {0x00080018, instance},
                                               {0x00080090, c.referring},
                                               {0x00100010, c.patientName},
                                               {0x00100020, "MRN" + std::to_string(number)}})));
        EXPECT_EQ(connection.readStatus(), 0) << c.charset;
        connection.send(rawscu::releaseRQ());
        connection.readPDU(nullptr);
        EXPECT_EQ(sink.cell(7), c.shownName) << c.charset;
        EXPECT_EQ(sink.cell(10), c.shownReferring) << c.charset;
        EXPECT_EQ(sink.cell(5), "MRN" + std::to_string(number)) << c.charset;
    }
    // The server is stopped and its thread waited for before the directory it stores into is
    // removed.
    thread.Server()->RequestStop(true);
    thread.Terminate();
    thread.WaitFor(nullptr);
    fs::remove_all(dir);
}
