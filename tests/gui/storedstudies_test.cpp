// The Stored Studies tab: the studies of the index newest first with names decoded per
// Specific Character Set, the search box, updates as objects are indexed, Open Folder (and
// the path shown when no file manager answers), the thumbnail strip of a study's series
// and the view of one series, and the tab of a window started again on an index left by
// an earlier run.
#include "storedstudies.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QtTest>

#include "gui_helpers.h"
#include "mainwindow.h"
#include "thumbnails.h"

namespace {

// Builds an index row with one series per study, named after it: study 1.1 gets series 1.1.1. The
// study date is the same for all rows, so the order "newest first" can only come from the received
// time. The path is mere text here; Open Folder is expected to show its directory,
// /data/DicomImages/P1/1.1 for instance 1.1.1 of patient P1.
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

// A 1 x 1 white GIF87a, as the previews write them (a two-colour table, one LZW code).
const char kWhiteGif[] =
    "GIF87a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00"
    ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;";

void writeGif(const QString& path) {
    QFile file(path);
    // A failed QVERIFY records the failure and returns from this helper only; the calling test
    // goes on.
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The picture contains zero bytes, so its length comes from the array and not from a string
    // function; the 1 taken off is the literal's terminating zero.
    file.write(kWhiteGif, sizeof kWhiteGif - 1);
}

// An image of a series whose file lies in dir (its GIF beside it when gif is true).
IndexRow image(const QTemporaryDir& dir, const std::string& series, const std::string& number,
               const std::string& instance, bool gif) {
    // Patient, study and received time are the same for all images made here, so whatever is added
    // this way falls into a single row of the studies grid.
    IndexRow r = row("P3", "Three^Series", "", "3.1", "CT", instance, "2024-01-05 10:00:00");
    r.seriesUID = series;
    r.seriesNumber = number;
    r.instanceNumber = instance.substr(instance.rfind('.') + 1);
    // No .dcm file is created. The path matters only for its directory and base name, since the
    // preview is the .gif of the same name beside it.
    r.path = dir.filePath(QString::fromStdString(instance + ".dcm")).toStdString();
    if (gif) writeGif(dir.filePath(QString::fromStdString(instance + ".gif")));
    return r;
}

// Whether the item's icon shows a thumbnail (white) rather than the grey placeholder.
bool showsThumbnail(QListWidgetItem* item, QSize size) {
    // The middle pixel is enough to tell the two apart, as the one-pixel white picture stays white
    // at any size. The null check comes first so that no pixel is read from an empty image.
    const QImage shown = item->icon().pixmap(size).toImage();
    return !shown.isNull() && shown.pixelColor(shown.width() / 2, shown.height() / 2) == Qt::white;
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
    void folderPathShownWhenNoFileManagerAnswers();
    void stripShowsEachSeriesAndTheViewItsImages();
    void largeSeriesLoadsWithoutHoldingUpTheWindow();
    void windowShowsTheIndexOfAnEarlierRun();
};

void StoredStudiesTest::listSearchUpdateAndOpenFolder() {
    QTemporaryDir dir;
    const std::string path = dir.filePath("index.sqlite").toStdString();
    StudyIndex writer;
    QVERIFY(writer.open(path, nullptr));
    // The name is stored as the raw Latin-1 byte 0xFC with its character set beside it. The grid
    // must show the same letter decoded, which the check below spells in UTF-8 as 0xC3 0xBC.
    QVERIFY(writer.add(
        row("P1", "M\xfcller^Hans", "ISO_IR 100", "1.1", "MR", "1.1.1", "2024-01-02 10:00:00"),
        nullptr, nullptr));
    QVERIFY(writer.add(row("P2", "Doe^Jane", "", "2.1", "CT", "2.1.1", "2024-01-03 09:00:00"),
                       nullptr, nullptr));

    TStoredStudiesPanel panel;
    QStringList opened;
    // Replaces the file manager, so the test only records which folder would have been opened;
    // true reports that it was.
    panel.setFolderOpener([&](const QString& d) {
        opened << d;
        return true;
    });
    // Fills the grid before it returns: the checks that follow run no events and the panel has not
    // been shown yet.
    panel.setIndexPath(path);
    QTableWidget* grid = panel.grid();
    QCOMPARE(grid->rowCount(), 2);
    QCOMPARE(cell(grid, 0, 0), QString("Doe^Jane"));  // newest first
    QCOMPARE(cell(grid, 1, 0), QString::fromUtf8("M\xc3\xbcller^Hans"));
    QCOMPARE(cell(grid, 1, 3), QString("MR"));
    QCOMPARE(cell(grid, 1, 5), QString("1"));

    // Changing the text filters the grid at once, again without the event loop. "P1" is found in
    // the patient ID, and Doe^Jane of P2 drops out.
    panel.search()->setText("P1");
    QCOMPARE(grid->rowCount(), 1);
    QCOMPARE(cell(grid, 0, 1), QString("P1"));
    panel.search()->clear();
    QCOMPARE(grid->rowCount(), 2);

    // An object indexed by the receiver appears without any action while the tab is shown;
    // a hidden one is not read (nothing wakes for it) until it is shown again.
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    // A second object for study 1.1, received on 4 January. That is later than the 3 January of
    // P2, so P1 must move from row 1 to row 0, with its modalities joined in the order they came
    // and a count of 2.
    QVERIFY(writer.add(
        row("P1", "M\xfcller^Hans", "ISO_IR 100", "1.1", "CT", "1.1.2", "2024-01-04 08:00:00"),
        nullptr, nullptr));
    QTRY_COMPARE_WITH_TIMEOUT(cell(grid, 0, 1), QString("P1"), 5000);
    QCOMPARE(cell(grid, 0, 3), QString("MR\\CT"));
    QCOMPARE(cell(grid, 0, 5), QString("2"));

    // Without a selected row there is no folder to open, so the button stays disabled until
    // selectRow.
    QVERIFY(!panel.openFolderButton()->isEnabled());
    grid->selectRow(0);
    QVERIFY(panel.openFolderButton()->isEnabled());
    panel.openFolderButton()->click();
    QCOMPARE(opened, QStringList{"/data/DicomImages/P1/1.1"});

    panel.hide();
    QVERIFY(writer.add(row("P3", "Roe^Richard", "", "3.1", "MR", "3.1.1", "2024-01-05 08:00:00"),
                       nullptr, nullptr));
    // Long enough for a reading that went on in the hidden panel to show itself; the grid must
    // still have its 2 rows.
    QTest::qWait(1500);
    QCOMPARE(grid->rowCount(), 2);
    panel.show();
    // No events run between show() and this check, so showing the panel has to read the index
    // itself rather than wait for a timer.
    QCOMPARE(grid->rowCount(), 3);
    QCOMPARE(cell(grid, 0, 1), QString("P3"));
}

void StoredStudiesTest::folderPathShownWhenNoFileManagerAnswers() {
    QTemporaryDir dir;
    const std::string path = dir.filePath("index.sqlite").toStdString();
    StudyIndex writer;
    QVERIFY(writer.open(path, nullptr));
    QVERIFY(writer.add(row("P2", "Doe^Jane", "", "2.1", "CT", "2.1.1", "2024-01-03 09:00:00"),
                       nullptr, nullptr));
    TStoredStudiesPanel panel;
    // Returning false stands for a desktop where nothing opens the folder, and the panel must then
    // fall back to showing the path.
    panel.setFolderOpener([](const QString&) { return false; });
    panel.setIndexPath(path);
    panel.grid()->selectRow(0);
    panel.openFolderButton()->click();
    // click() has returned while the box is still visible, so the box does not block its caller
    // and the test can work on it directly.
    QMessageBox* box = panel.folderBox();
    QVERIFY(box != nullptr);
    QVERIFY(box->isVisible());
    QVERIFY(box->text().contains("/data/DicomImages/P2/2.1"));
    auto* copy = box->findChild<QPushButton*>("BCopyPath");
    QVERIFY(copy != nullptr);
    copy->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("/data/DicomImages/P2/2.1"));
}

void StoredStudiesTest::stripShowsEachSeriesAndTheViewItsImages() {
    QTemporaryDir dir;
    const std::string path = dir.filePath("index.sqlite").toStdString();
    StudyIndex writer;
    QVERIFY(writer.open(path, nullptr));
    // Three series, added out of order; the third has lost its GIF.
    for (const IndexRow& r :
         {image(dir, "3.1.2", "2", "3.1.2.1", true), image(dir, "3.1.1", "1", "3.1.1.2", true),
          image(dir, "3.1.1", "1", "3.1.1.1", true), image(dir, "3.1.3", "10", "3.1.3.1", false)})
        QVERIFY(writer.add(r, nullptr, nullptr));

    // The panel opens the index after all four images are in, so the strip is filled in one go on
    // selection.
    TStoredStudiesPanel panel;
    panel.setIndexPath(path);
    TSeriesStrip* strip = panel.seriesStrip();
    QCOMPARE(strip->count(), 0);  // nothing selected
    panel.grid()->selectRow(0);
    QCOMPARE(strip->count(), 3);
    QCOMPARE(strip->item(0)->text(), QString("Series 1 CT\n2 images"));
    QCOMPARE(strip->item(1)->text(), QString("Series 2 CT\n1 image"));
    // Series are ordered by number and not as text, where "10" would come before "2".
    QCOMPARE(strip->item(2)->text(), QString("Series 10 CT\n1 image"));
    // The third series has no GIF but is counted as delivered too; a loader that skipped it would
    // stop at 2 and this wait would time out.
    QTRY_COMPARE(strip->loader()->delivered(), 3);
    QVERIFY(showsThumbnail(strip->item(0), strip->iconSize()));
    QVERIFY(showsThumbnail(strip->item(1), strip->iconSize()));
    QVERIFY(!showsThumbnail(strip->item(2), strip->iconSize()));  // the placeholder

    // The argument is the position in the strip, so 0 is series 3.1.1 with its two images. They
    // were added as 2 and then 1, and the view must turn them round.
    panel.showSeries(0);
    TSeriesView* view = panel.seriesView();
    QVERIFY(view != nullptr);
    QCOMPARE(view->list()->count(), 2);
    QCOMPARE(view->list()->item(0)->text(), QString("1"));  // by instance number
    QCOMPARE(view->list()->item(1)->text(), QString("2"));
    // The view has a loader of its own, whose count starts afresh and does not include the strip's
    // three.
    QTRY_COMPARE(view->loader()->delivered(), 2);
    QVERIFY(showsThumbnail(view->list()->item(1), view->list()->iconSize()));

    panel.grid()->clearSelection();
    QCOMPARE(strip->count(), 0);
}

void StoredStudiesTest::largeSeriesLoadsWithoutHoldingUpTheWindow() {
    QTemporaryDir dir;
    const std::string path = dir.filePath("index.sqlite").toStdString();
    StudyIndex writer;
    QVERIFY(writer.open(path, nullptr));
    constexpr int kImages = 2000;
    // One transaction around the 2000 rows saves a commit for each of them.
    QVERIFY(writer.begin(nullptr));
    for (int i = 1; i <= kImages; ++i)
        QVERIFY(writer.add(image(dir, "3.1.1", "1", "3.1.1." + std::to_string(i), true), nullptr,
                           nullptr));
    QVERIFY(writer.commit(nullptr));

    TStoredStudiesPanel panel;
    panel.setIndexPath(path);
    panel.grid()->selectRow(0);
    QCOMPARE(panel.seriesStrip()->count(), 1);
    QCOMPARE(panel.seriesStrip()->item(0)->text(), QString("Series 1 CT\n2000 images"));

    // The event loop keeps answering while the view's thumbnails arrive.
    QElapsedTimer clock;
    // last is the time of the latest tick and longest the widest gap between two ticks, both in
    // milliseconds since the clock was started.
    qint64 last = 0, longest = 0;
    QTimer tick;
    tick.setInterval(5);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        // A free event loop gives gaps near the 5 ms interval, a blocked one a gap as long as the
        // block. Ticks at 5, 10 and 90 ms leave longest at 80, which still passes the limit of
        // 100.
        longest = std::max(longest, clock.elapsed() - last);
        last = clock.elapsed();
    });
    clock.start();
    tick.start();
    // The clock is already running, so the time showSeries takes to build 2000 items falls into
    // the first gap and counts as well.
    panel.showSeries(0);
    TSeriesView* view = panel.seriesView();
    QVERIFY(view != nullptr);
    QCOMPARE(view->list()->count(), kImages);
    QTRY_COMPARE_WITH_TIMEOUT(view->loader()->delivered(), kImages, 30000);
    tick.stop();
    qInfo("longest wait of the event loop while %d thumbnails loaded: %lld ms", kImages, longest);
    QVERIFY2(longest < 100, qPrintable(QString("the event loop waited %1 ms").arg(longest)));
    // The last item proves that the pictures really reached the list and were not just counted.
    QVERIFY(showsThumbnail(view->list()->item(kImages - 1), view->list()->iconSize()));
}

void StoredStudiesTest::windowShowsTheIndexOfAnEarlierRun() {
    // The same index is left on disk in both rounds; only the StudyIndex line differs, so the
    // setting alone decides whether the tab shows.
    for (bool indexed : {false, true}) {
        QTemporaryDir base;
        {
            // The inner scope ends the earlier run's use of the index before the window starts on
            // it.
            StudyIndex earlier;
            QVERIFY(QDir().mkpath(base.filePath("Receiver")));
            QVERIFY(earlier.open(StudyIndex::pathFor(base.path().toStdString()), nullptr));
            QVERIFY(earlier.add(
                row("P7", "Earlier^Run", "", "7.1", "US", "7.1.1", "2024-01-01 12:00:00"), nullptr,
                nullptr));
        }
        std::vector<std::string> lines = {"AEtitle=KELDTEST", "ListeningPort=23105", "Debug=FALSE",
                                          "BaseDir=" + base.path().toStdString()};
        if (indexed) lines.push_back("StudyIndex=TRUE");
        SettingsDir dir(lines);
        FakeListenerFactory fake;
        auto window = startWindow(dir, fake.factory());
        // The page is among the tabs in both rounds, so its index is valid even when the tab is
        // hidden.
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
