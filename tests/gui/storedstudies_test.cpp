// The Stored Studies tab: the studies of the index newest first with names decoded per
// Specific Character Set, the search box, updates as objects are indexed, Open Folder,
// and the tab of a window started again on an index left by an earlier run.
#include "storedstudies.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QtTest>

#include "gui_helpers.h"
#include "mainwindow.h"

namespace {

// Fills in what the tests do not vary. Patient P1, study 1.1 and instance 1.1.1 give the series
// 1.1.1 and the path /data/DicomImages/P1/1.1/1.1.1.dcm. The study date is the same for every row,
// so only the received time can put one study before another.
IndexRow row(const std::string& patient, const std::string& name, const std::string& charset,
             const std::string& study, const std::string& modality, const std::string& instance,
             const std::string& received) {
    IndexRow r;
    r.patientID = patient;
    r.patientName = name;
    r.characterSet = charset;
    r.studyUID = study;
    r.studyDate = "20240102";
    r.seriesUID = study + ".1";
    r.modality = modality;
    r.sopInstanceUID = instance;
    r.path = "/data/DicomImages/" + patient + "/" + study + "/" + instance + ".dcm";
    r.receivedAt = received;
    return r;
}

QString cell(QTableWidget* grid, int r, int c) {
    QTableWidgetItem* item = grid->item(r, c);
    return item ? item->text() : QString("<none>");
}

}  // namespace

class StoredStudiesTest : public QObject {
    Q_OBJECT
  private slots:
    void listSearchUpdateAndOpenFolder();
    void windowShowsTheIndexOfAnEarlierRun();
};

void StoredStudiesTest::listSearchUpdateAndOpenFolder() {
    QTemporaryDir dir;
    const std::string path = dir.filePath("index.sqlite").toStdString();
    // Plays the receiver: it writes to the index file through its own object while the panel reads
    // the same file by path.
    StudyIndex writer;
    QVERIFY(writer.open(path, nullptr));
    // The name is in Latin-1, where the byte FC is a u with umlaut, as ISO_IR 100 declares. The
    // grid must show the same letter, written below as the UTF-8 bytes C3 BC.
    QVERIFY(writer.add(
        row("P1", "M\xfcller^Hans", "ISO_IR 100", "1.1", "MR", "1.1.1", "2024-01-02 10:00:00"),
        nullptr, nullptr));
    QVERIFY(writer.add(row("P2", "Doe^Jane", "", "2.1", "CT", "2.1.1", "2024-01-03 09:00:00"),
                       nullptr, nullptr));

    TStoredStudiesPanel panel;
    QStringList opened;
    // Records the folder instead of opening it, so the click below starts no file manager. It must
    // be set before that click.
    panel.setFolderOpener([&](const QString& d) { opened << d; });
    panel.setIndexPath(path);
    QTableWidget* grid = panel.grid();
    QCOMPARE(grid->rowCount(), 2);
    QCOMPARE(cell(grid, 0, 0), QString("Doe^Jane"));  // newest first
    QCOMPARE(cell(grid, 1, 0), QString::fromUtf8("M\xc3\xbcller^Hans"));
    QCOMPARE(cell(grid, 1, 3), QString("MR"));
    QCOMPARE(cell(grid, 1, 5), QString("1"));

    // The filter must take effect within setText() itself, as no events run before the row count
    // is checked.
    panel.search()->setText("P1");
    QCOMPARE(grid->rowCount(), 1);
    QCOMPARE(cell(grid, 0, 1), QString("P1"));
    panel.search()->clear();
    QCOMPARE(grid->rowCount(), 2);

    // An object indexed by the receiver appears without any action.
    QVERIFY(writer.add(
        row("P1", "M\xfcller^Hans", "ISO_IR 100", "1.1", "CT", "1.1.2", "2024-01-04 08:00:00"),
        nullptr, nullptr));
    // Row 0 held P2 until now, so P1 there shows that the list was read again. The new object,
    // received on 4 January, makes study 1.1 the newest.
    QTRY_COMPARE_WITH_TIMEOUT(cell(grid, 0, 1), QString("P1"), 5000);
    // Both objects belong to one study, so the row joins their modalities and counts 2 images
    // instead of a second row appearing.
    QCOMPARE(cell(grid, 0, 3), QString("MR\\CT"));
    QCOMPARE(cell(grid, 0, 5), QString("2"));

    // The refresh must not leave a row selected, since the button works on the selection.
    QVERIFY(!panel.openFolderButton()->isEnabled());
    grid->selectRow(0);
    QVERIFY(panel.openFolderButton()->isEnabled());
    panel.openFolderButton()->click();
    // The folder is the instance's path without its file name. It need not exist, because only the
    // opener receives it.
    QCOMPARE(opened, QStringList{"/data/DicomImages/P1/1.1"});
}

void StoredStudiesTest::windowShowsTheIndexOfAnEarlierRun() {
    // The index exists in both rounds and only the setting differs, so a tab that appears merely
    // because of the file would fail the first round.
    for (bool indexed : {false, true}) {
        QTemporaryDir base;
        {
            // Goes out of scope before the window starts, as the index object of an earlier run
            // would have.
            StudyIndex earlier;
            QVERIFY(QDir().mkpath(base.filePath("Receiver")));
            QVERIFY(earlier.open(StudyIndex::pathFor(base.path().toStdString()), nullptr));
            QVERIFY(earlier.add(
                row("P7", "Earlier^Run", "", "7.1", "US", "7.1.1", "2024-01-01 12:00:00"), nullptr,
                nullptr));
        }
        // Naming BaseDir keeps SettingsDir from adding its own directory, so the window looks
        // where the index was written.
        std::vector<std::string> lines = {"AEtitle=KELDTEST", "ListeningPort=23105", "Debug=FALSE",
                                          "BaseDir=" + base.path().toStdString()};
        if (indexed) lines.push_back("StudyIndex=TRUE");
        SettingsDir dir(lines);
        FakeListenerFactory fake;
        auto window = startWindow(dir, fake.factory());
        // The tab is present in both rounds; the setting decides only whether it is visible.
        const int tab = window->pages()->indexOf(window->storedStudies());
        QVERIFY(tab >= 0);
        QCOMPARE(window->pages()->tabText(tab), QString("Stored Studies"));
        // Without the setting the window is as it always was.
        QCOMPARE(window->pages()->isTabVisible(tab), indexed);
        if (indexed) {
            QCOMPARE(window->storedStudies()->grid()->rowCount(), 1);
            QCOMPARE(cell(window->storedStudies()->grid(), 0, 0), QString("Earlier^Run"));
        }
    }
}

QTEST_MAIN(StoredStudiesTest)
#include "storedstudies_test.moc"
