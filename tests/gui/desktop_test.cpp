// The window on the desktop: a layout that fits the screen (labels whole, the grid's
// names taking the spare width), geometry and tab kept between runs, the tray tooltip,
// notifications, the images folder and the free space in the status line.
#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <thread>

#include "dcmcharset.h"
#include "gui_helpers.h"
#include "mainwindow.h"

namespace {

// Puts the extra lines first, in the order given, and the shared ones after them. BaseDir is among
// the shared lines, so SettingsDir adds none of its own. The images directory is relative to it,
// under a data directory that belongs to the test and has to outlive the window.
std::vector<std::string> settingsFor(const QTemporaryDir& data, std::vector<std::string> extra) {
    std::vector<std::string> lines = {"ApplicationTitle=Keldrin Desk",
                                      "AEtitle=KELDRIN_RECEIVER1",
                                      "ListeningPort=65104",
                                      "Debug=FALSE",
                                      "BaseDir=" + data.path().toStdString(),
                                      "ImagesDir=DicomImages"};
    lines.insert(lines.begin(), extra.begin(), extra.end());
    return lines;
}

// The label shows all its text: as wide as its text needs, inside the window, left
// of the "Hide Application" button.
void verifyLabelWhole(TTolvaneKeldrin& window, QLabel* label) {
    // A failing QVERIFY returns from this helper only: the calling loop goes on to the next label,
    // and the test is still marked as failed.
    QVERIFY(label->isVisible());
    const int needed = label->fontMetrics().horizontalAdvance(label->text());
    // The contents rectangle leaves out frame and margins, so this is the room the text really
    // has; the outer width could pass a label whose last letters are cut off.
    QVERIFY2(label->contentsRect().width() >= needed,
             qPrintable(QString("%1: %2 < %3").arg(label->text()).arg(label->width()).arg(needed)));
    // Label and button may have different parents, so both rectangles are brought into window
    // coordinates before they are compared.
    const QRect inWindow(label->mapTo(&window, QPoint(0, 0)), label->size());
    QVERIFY(window.rect().contains(inWindow));
    const QRect button(window.hideButton()->mapTo(&window, QPoint(0, 0)),
                       window.hideButton()->size());
    QVERIFY(!inWindow.intersects(button));
}

}  // namespace

// QTest runs the private slots in the order declared here. Each test builds its own data
// directory, settings, fake listener and window. The per-user state directory is shared, so
// anything one test leaves in it is still there for the next.
class DesktopTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void opensAtDesignedSizeWhereItFits();
    // QTest pairs this with labelsWholeAtEverySize by the _data ending, so the two have to be
    // renamed together.
    void labelsWholeAtEverySize_data();
    void labelsWholeAtEverySize();
    void gridNamesTakeTheSpareWidth();
    void geometryAndTabKeptBetweenRuns();
    void layoutNotKeptWithoutTheSetting();
    void trayToolTipAndNotification();
    void notificationsFromTheRowThatEnded();
    void notificationsOff();
    void openImagesFolder();
    void freeSpaceInStatusLine();
    void namesShowAsUnicode();

  private:
    // Lives as long as the test object and is removed with it, after the last test.
    QTemporaryDir config_;
};

// Runs once before the first test, so the variable is set before any window is built.
void DesktopTest::initTestCase() {
    // The per-user window state goes to a directory of this test, not the user's.
    qputenv("XDG_CONFIG_HOME", config_.path().toUtf8());
}

void DesktopTest::opensAtDesignedSizeWhereItFits() {
    QTemporaryDir data;
    SettingsDir dir(settingsFor(data, {}));
    FakeListenerFactory fake;
    auto window = startWindow(dir, fake.factory());
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QVERIFY(window->width() <= area.width() && window->height() <= area.height());
    QVERIFY(area.contains(window->geometry().center()));
    // The designed width is demanded only where at least 700 pixels are available; on a narrower
    // screen the window just has to fit, with its centre in the available area.
    if (area.width() >= 700) QCOMPARE(window->width(), int(TTolvaneKeldrin::kDesignWidth));
    QVERIFY(window->minimumSize().width() <= window->width());
}

void DesktopTest::labelsWholeAtEverySize_data() {
    // The column's name and type must match the QFETCH in the test, which runs once for each row
    // added here.
    QTest::addColumn<QSize>("size");
    QTest::newRow("1024x768") << QSize(1024, 768);
    QTest::newRow("minimum") << QSize(1, 1);  // the window keeps its minimum size
}

void DesktopTest::labelsWholeAtEverySize() {
    QFETCH(QSize, size);
    // (A 1024x768 screen at 2x scaling still has room for the labels; the picture gives way.)
    if (QGuiApplication::primaryScreen()->availableGeometry().width() < 500)
        QSKIP("screen narrower than the labels; the window then fits the screen instead");
    QTemporaryDir data;
    SettingsDir dir(settingsFor(data, {}));
    FakeListenerFactory fake;
    auto window = startWindow(dir, fake.factory());
    // The longest address a machine shows.
    window->setAddressLabels("AE Title:         KELDRIN_RECEIVER1",
                             "IP Address:    255.255.255.255", "Port Number: 65104");
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->resize(size);
    // A resize can take effect later, so the width is polled. For the 1x1 row the bound is the
    // window's minimum width, for the other row 1024 or the minimum if that is larger.
    QTRY_VERIFY(window->width() <= qMax(size.width(), window->minimumSize().width()));
    // Lets pending layout events run, so that the labels are measured where they finally lie.
    QApplication::processEvents();
    for (QLabel* label : {window->aeTitleLabel(), window->ipAddressLabel(), window->portLabel()})
        verifyLabelWhole(*window, label);
    // Has to be set up before close(): the question runs its own event loop inside that call, and
    // only a timer already running can press Yes there.
    ModalAnswer yes(clickMessageButton(QMessageBox::Yes));
    window->close();
}

void DesktopTest::gridNamesTakeTheSpareWidth() {
    QTemporaryDir data;
    SettingsDir dir(settingsFor(data, {}));
    FakeListenerFactory fake;
    auto window = startWindow(dir, fake.factory());
    window->show();
    window->pages()->setCurrentWidget(window->incomingTab());
    window->resize(1920, 1080);
    QTableWidget* grid = window->incomingGrid();
    // Waits until the resize has reached the grid; before that the column widths still belong to
    // the old size.
    QTRY_VERIFY(grid->viewport()->width() > 1500);
    int total = 0;
    for (int c = 0; c < grid->columnCount(); ++c) total += grid->columnWidth(c);
    // Equality is asked for, not just fitting: a smaller sum would leave an empty strip on the
    // right, a larger one would make the grid scroll sideways.
    QTRY_COMPARE(total, grid->viewport()->width());
    // Column 7 holds the patient's name. Its width in the wide window is kept to show that it
    // gives the spare room back.
    const int wide = grid->columnWidth(7);

    // Narrow again: every column back to its own width, nothing squeezed.
    window->resize(700, 500);
    QTRY_VERIFY(grid->columnWidth(7) < wide);
    // The floor grows with the font: at 9 points the column must keep at least 180 pixels.
    // QFontInfo gives the point size of the font really used, even where the QFont was set in
    // pixels.
    QVERIFY(grid->columnWidth(7) >= QFontInfo(grid->font()).pointSize() * 20);
    ModalAnswer yes(clickMessageButton(QMessageBox::Yes));
    window->close();
}

// Two windows run one after the other on the same settings directory. The inner block destroys the
// first before the second is built, so the second can only know the layout from what was stored.
// Size and tab are compared, the position is not.
void DesktopTest::geometryAndTabKeptBetweenRuns() {
    QTemporaryDir data;
    SettingsDir dir(settingsFor(data, {"RememberWindow=TRUE"}));
    FakeListenerFactory fake;
    QSize target;
    {
        auto window = startWindow(dir, fake.factory());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // Raised to the minimum first, so the size can be reached, then enlarged so that it
        // differs from the minimum: with a minimum below 760x520 the target is 784x536.
        target = QSize(760, 520).expandedTo(window->minimumSize()) + QSize(24, 16);
        window->resize(target);
        window->move(40, 30);
        window->pages()->setCurrentWidget(window->logTab());
        // The new size must have arrived before the window closes, or an older one could be
        // stored.
        QTRY_COMPARE(window->size(), target);
        ModalAnswer yes(clickMessageButton(QMessageBox::Yes));
        // close() returns true only when the window accepted it, which shows that the question was
        // answered with Yes.
        QVERIFY(window->close());
    }
    FakeListenerFactory again;
    auto window = startWindow(dir, again.factory());
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QCOMPARE(window->size(), target);
    QCOMPARE(window->pages()->currentWidget(), window->logTab());
    ModalAnswer yes(clickMessageButton(QMessageBox::Yes));
    window->close();
}

// The counterpart of the test above: same steps without RememberWindow, and the second window must
// come up on the Incoming Studies tab. The size check relies on 760x520 not being a size the
// window opens with by itself.
void DesktopTest::layoutNotKeptWithoutTheSetting() {
    QTemporaryDir data;
    SettingsDir dir(settingsFor(data, {}));
    FakeListenerFactory fake;
    {
        auto window = startWindow(dir, fake.factory());
        window->show();
        window->resize(760, 520);
        window->pages()->setCurrentWidget(window->logTab());
        ModalAnswer yes(clickMessageButton(QMessageBox::Yes));
        QVERIFY(window->close());
    }
    FakeListenerFactory again;
    auto window = startWindow(dir, again.factory());
    QCOMPARE(window->pages()->currentWidget(), window->incomingTab());
    QVERIFY(window->size() != QSize(760, 520));
}

void DesktopTest::trayToolTipAndNotification() {
    QTemporaryDir data;
    SettingsDir dir(settingsFor(data, {"DesktopNotifications=TRUE"}));
    FakeListenerFactory fake;
    // Holds the listener's thread back until the notifier is in place and the tool tip has been
    // checked without a study. It is atomic because one thread writes it and another reads it.
    std::atomic<bool> go{false};
    fake.body = [&](FakeListener& listener) {
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Cell 1 goes from 0 to 1 three times and never shows more than 1, yet 3 images are
        // expected in the text: the last value of the cell is not enough to get the count.
        for (int image = 0; image < 3; ++image) {
            listener.sink->SetIncomingStudyCell(1, "0");
            listener.sink->SetIncomingStudyCell(4, " ");
            listener.sink->SetIncomingStudyCell(1, "1");
            listener.sink->SetIncomingStudyCell(4, "12/21/2026 02:10:00 AM");
            listener.sink->SetIncomingStudyCell(7, "Müller^Zoë");
        }
        listener.sink->AssociationEnded();
        // An association that stored nothing (an echo) tells nobody.
        listener.sink->AssociationEnded();
    };
    auto window = startWindow(dir, fake.factory());
    QStringList shown;
    window->setNotifier(
        [&](const QString& title, const QString& text) { shown << title + ": " + text; });
    QVERIFY(window->trayIcon()->toolTip().contains("Keldrin Desk"));
    QVERIFY(window->trayIcon()->toolTip().contains("AE Title KELDRIN_RECEIVER1"));
    QVERIFY(window->trayIcon()->toolTip().contains("port 65104"));
    go = true;
    // The body runs on the listener's thread, so the notification arrives some time after go is
    // set and has to be polled for.
    QTRY_COMPARE(shown.size(), 1);
    QCOMPARE(shown[0], QString("Keldrin Desk: 3 images received for Müller^Zoë."));
    QVERIFY(
        window->trayIcon()->toolTip().contains("Last study: 12/21/2026 02:10:00 AM, Müller^Zoë"));
    // Gives the second, empty end time to show up; without the wait the count could be compared
    // before a wrong notification arrived.
    QTest::qWait(50);
    QCOMPARE(shown.size(), 1);
}

// With AssociationSummary each association's outcome comes with its end: two senders in
// two rows are told each with its own patient (row 1 showing another), a full disk as
// failures, and the tray names the patient of the association that ended last.
void DesktopTest::notificationsFromTheRowThatEnded() {
    QTemporaryDir data;
    SettingsDir dir(settingsFor(data, {"DesktopNotifications=TRUE", "nThreads=2"}));
    FakeListenerFactory fake;
    std::atomic<bool> go{false};
    fake.body = [&](FakeListener& listener) {
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        listener.sink->SetIncomingStudyCell(1, "300");
        listener.sink->SetIncomingStudyCell(7, "FIRST^PATIENT");
        listener.sink->SetIncomingStudyRowCell(2, 1, "4");
        listener.sink->SetIncomingStudyRowCell(2, 7, "SECOND^PATIENT");
        // Row 2 ends first, while row 1 still shows FIRST^PATIENT with 300 images; a text taken
        // from row 1 would name the wrong patient and count.
        AssociationOutcome second;
        second.row = 2;
        second.stored = 4;
        second.callingAE = "MODALITY2";
        second.patient = "SECOND^PATIENT";
        second.endTime = "12/21/2026 02:10:00 AM";
        listener.sink->AssociationRecorded(second);
        AssociationOutcome first;
        first.stored = 300;
        first.callingAE = "MODALITY1";
        first.patient = "FIRST^PATIENT";
        first.endTime = "12/21/2026 02:11:00 AM";
        listener.sink->AssociationRecorded(first);
        // 8 stored and 292 failed make up the 300 sent. Once there are failures the text gives
        // both counts, the first reason and the calling AE title in place of the patient.
        AssociationOutcome full;
        full.stored = 8;
        full.failed = 292;
        full.firstFailure = "No space left on device";
        full.callingAE = "MODALITY1";
        full.patient = "THIRD^PATIENT";
        full.endTime = "12/21/2026 02:12:00 AM";
        listener.sink->AssociationRecorded(full);
        // An echo stored nothing and tells nobody.
        listener.sink->AssociationRecorded(AssociationOutcome{});
    };
    auto window = startWindow(dir, fake.factory());
    QStringList shown;
    window->setNotifier([&](const QString&, const QString& text) { shown << text; });
    go = true;
    // Four associations are recorded but three are told. The list compared next also fixes their
    // order, which is that of the ends and not of the rows.
    QTRY_COMPARE(shown.size(), 3);
    QCOMPARE(shown,
             QStringList({"4 images received for SECOND^PATIENT.",
                          "300 images received for FIRST^PATIENT.",
                          "8 stored, 292 failed (No space left on device) from MODALITY1."}));
    // THIRD^PATIENT is never written to a cell, so the tool tip can only have it from the recorded
    // outcome.
    QTRY_VERIFY(window->trayIcon()->toolTip().contains(
        "Last study: 12/21/2026 02:12:00 AM, THIRD^PATIENT"));
    QTest::qWait(50);
    QCOMPARE(shown.size(), 3);
}

void DesktopTest::notificationsOff() {
    QTemporaryDir data;
    SettingsDir dir(settingsFor(data, {"DesktopNotifications=FALSE"}));
    FakeListenerFactory fake;
    std::atomic<bool> done{false};
    fake.body = [&](FakeListener& listener) {
        listener.sink->SetIncomingStudyCell(1, "1");
        listener.sink->AssociationEnded();
        done = true;
    };
    auto window = startWindow(dir, fake.factory());
    int shown = 0;
    window->setNotifier([&](const QString&, const QString&) { ++shown; });
    // done is set after the sink calls have returned; the wait that follows leaves the event loop
    // time for anything they queued before zero is checked.
    QTRY_VERIFY(done);
    QTest::qWait(50);
    QCOMPARE(shown, 0);
}

void DesktopTest::openImagesFolder() {
    QTemporaryDir data;
    SettingsDir with(settingsFor(data, {"OpenImagesFolderMenu=TRUE"}));
    FakeListenerFactory fake;
    auto window = startWindow(with, fake.factory());
    QVERIFY(window->openImagesFolderItem()->isVisible());
    QUrl opened;
    // Stands in for the desktop's file manager, so the test opens nothing and can compare the URL.
    window->setFolderOpener([&](const QUrl& url) { opened = url; });
    window->openImagesFolderItem()->trigger();
    // ImagesDir is relative and resolved against BaseDir: with /tmp/x as data directory the URL is
    // that of /tmp/x/DicomImages.
    QCOMPARE(opened, QUrl::fromLocalFile(data.path() + "/DicomImages"));

    SettingsDir without(settingsFor(data, {}));
    FakeListenerFactory other;
    auto plain = startWindow(without, other.factory());
    QVERIFY(!plain->openImagesFolderItem()->isVisible());
}

void DesktopTest::freeSpaceInStatusLine() {
    QTemporaryDir data;
    SettingsDir with(settingsFor(data, {"ShowFreeSpace=TRUE"}));
    FakeListenerFactory fake;
    auto window = startWindow(with, fake.factory());
    const QString text = window->freeSpaceLabel()->text();
    // The amount differs from machine to machine, so only the fixed part of the text and the
    // directory are compared.
    QVERIFY2(text.contains(" free on " + data.path()), qPrintable(text));

    // Below 1 GB the text turns into a warning.
    struct Case {
        long long bytes;
        const char* text;
        bool warning;
    };
    // The text counts in powers of ten, the limit in powers of two. 1024 * 1024 * 1024 bytes are
    // 1,073,741,824, shown as 1.1 GB without a warning; one byte less still reads 1.1 GB but
    // warns. A negative count means unknown and does not warn.
    const Case cases[] = {{5'000'000'000LL, "5.0 GB free on /data", false},
                          {1024LL * 1024 * 1024, "1.1 GB free on /data", false},
                          {1024LL * 1024 * 1024 - 1, "Warning: only 1.1 GB free on /data", true},
                          {512'000'000LL, "Warning: only 512.0 MB free on /data", true},
                          {-1, "Free space on /data unknown", false}};
    for (const Case& c : cases) {
        // Starts as the opposite of what is expected, so a call that leaves the flag untouched
        // fails.
        bool warning = !c.warning;
        QCOMPARE(TTolvaneKeldrin::freeSpaceText("/data", c.bytes, &warning), QString(c.text));
        QCOMPARE(warning, c.warning);
    }

    SettingsDir without(settingsFor(data, {}));
    FakeListenerFactory other;
    auto plain = startWindow(without, other.factory());
    QVERIFY(plain->freeSpaceLabel()->text().isEmpty());
}

void DesktopTest::namesShowAsUnicode() {
    // The bytes as stored, read per their Specific Character Set, in the grid.
    struct Case {
        const char* charset;
        std::string bytes;
        QString shown;
    };
    // The first two cases are the same name in Latin-1, with one byte for ü, and in UTF-8, with
    // two. The third has an empty first value, so it begins in the default character set; ESC $ B
    // switches to two-byte kanji and ESC ( B back to ASCII before the ^ and at the end.
    const Case cases[] = {
        {"ISO_IR 100", "M\xFCller^Zo\xEB", QString::fromUtf8("Müller^Zoë")},
        {"ISO_IR 192", "M\xC3\xBCller^Zo\xC3\xAB", QString::fromUtf8("Müller^Zoë")},
        {"\\ISO 2022 IR 87", "Yamada^Tarou=\x1B$B;3ED\x1B(B^\x1B$BB@O:\x1B(B",
         QString::fromUtf8("Yamada^Tarou=山田^太郎")},
    };
    QTemporaryDir data;
    SettingsDir dir(settingsFor(data, {}));
    FakeListenerFactory fake;
    auto window = startWindow(dir, fake.factory());
    for (const Case& c : cases) {
        // The bytes are decoded before the window gets them. A cell set without a row number lands
        // in the grid's first row, index 0.
        window->SetIncomingStudyCell(7, DcmCharacterSet(c.charset).decode(c.bytes));
        QTRY_COMPARE(window->incomingGrid()->item(0, 7)->text(), c.shown);
    }
}

// Supplies main() with a QApplication. The moc file is included below because the Q_OBJECT class
// is defined in this source file and not in a header.
QTEST_MAIN(DesktopTest)
#include "desktop_test.moc"
