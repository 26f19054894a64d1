// The main window: start-up state, the Incoming Studies grid, the close with its
// question and the listener's stop, the log view, the Shift double click.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <filesystem>
#include <thread>

#include "Forwarding.h"
#include "configpanel.h"
#include "forwardingpanel.h"
#include "gui_helpers.h"
#include "mainwindow.h"
#include "synchlog.h"

namespace {

// The tests that use these lines hand the window a listener factory of their own, so no real
// listener serves port 23104.
const std::vector<std::string> kSettings = {"ApplicationTitle=Keldrin Test Receiver",
                                            "AEtitle=KELDTEST", "ListeningPort=23104",
                                            "Debug=FALSE", "nThreads=1"};

// Puts the line in front, where it overrides a later one with the same key: with "nThreads=3"
// added, the nThreads=1 of kSettings no longer counts. The list is taken by value, so kSettings
// itself stays as it is.
std::vector<std::string> withLine(std::vector<std::string> lines, const std::string& line) {
    lines.insert(lines.begin(), line);  // the first matching line wins
    return lines;
}

QString cell(TTolvaneKeldrin& window, int row, int column) {
    QTableWidgetItem* item = window.incomingGrid()->item(row, column);
    return item ? item->text() : QString("<none>");
}

// An empty view gives a list with one empty string and not an empty list, so last() can be used on
// the result.
QStringList logLines(TTolvaneKeldrin& window) {
    return window.logView()->toPlainText().split('\n');
}

// Closes the first modal dialog and notes whether it was the Configure box.
std::function<void(QWidget*)> noteConfigureBox(bool* seen) {
    // The flag is written only when a modal widget opens. If none does, it keeps its starting
    // value, and any other kind of dialog sets it to false.
    return [seen](QWidget* modal) {
        *seen = qobject_cast<TConfigureBox*>(modal) != nullptr;
        // Accepting the dialog also ends its modal loop; a window constructor waiting in it could
        // not return otherwise.
        if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->accept();
    };
}

// Qt::Key_Shift is the same for both Shift keys, so the side can only be told from the native key
// code, which is where keysym goes. A press carries the Shift modifier and a release does not.
// sendEvent delivers the event before it returns.
void sendShift(QWidget* target, QEvent::Type type, quint32 keysym) {
    QKeyEvent key(type, Qt::Key_Shift,
                  type == QEvent::KeyPress ? Qt::ShiftModifier : Qt::NoModifier, 0x32, keysym, 0);
    QApplication::sendEvent(target, &key);
}

// Sends the double click alone, without the presses and releases that come with a real one, and
// straight to the target widget.
void doubleClick(QWidget* target, Qt::KeyboardModifiers modifiers) {
    const QPointF at(2, 2);
    QMouseEvent click(QEvent::MouseButtonDblClick, at, target->mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, modifiers);
    QApplication::sendEvent(target, &click);
}

}  // namespace

// Qt Test runs the private slots one after the other, and a slot ending in _data fills the table
// for its namesake. The class has no fields: each test builds its own settings directory and
// window, so none depends on what an earlier one left behind.
class WindowTest : public QObject {
    Q_OBJECT
  private slots:
    void startUpLayout();
    void settingsWarningsShownAtStart();
    void forwardingTab();
    void gridShape_data();
    void gridShape();
    void cellUpdatesFromWorker();
    void rowShowsTheLatestThumbnail();
    void closeQuestion();
    void closeWithoutListener();
    void startUpErrors_data();
    void startUpErrors();
    void startUpWaitsForTheListener_data();
    void startUpWaitsForTheListener();
    void logLineWhileWaitingForListener();
    void listenerThatCannotBeCreated();
    void shiftDoubleClick_data();
    void shiftDoubleClick();
    void logViewTrimAndClear();
    void logFloodFromWorker();
    void progressBarWraps();
    void busyIndicatorMovesOnlyWhileObjectsArrive();
    void imageDirectoryInTheHeader();
    void configureBoxFromMenu();
    void hideAndRestore();
};

void WindowTest::startUpLayout() {
    SettingsDir dir(kSettings);
    FakeListenerFactory fake;
    auto window = startWindow(dir, fake.factory());
    QCOMPARE(window->windowTitle(), QString("Keldrin, Version 3.0"));
    QCOMPARE(window->aeTitleLabel()->text(), QString("AE Title:         KELDTEST"));
    QVERIFY(window->ipAddressLabel()->text().startsWith("IP Address:    "));
    QCOMPARE(window->portLabel()->text(), QString("Port Number: 23104"));
    QCOMPARE(window->progressBar()->minimum(), 0);
    QCOMPARE(window->progressBar()->maximum(), 100);

    QTabWidget* pages = window->pages();
    // Stored Studies shows only with the index kept (StudyIndex or QueryRetrieve=Stored).
    const QStringList captions = {"Log",
                                  "Incoming Studies",
                                  "Stored Studies",
                                  "Forwarding",
                                  "Automatic Anonymization Fields",
                                  "Anonymization Database",
                                  "Anonymization Debug"};
    // Goes with captions position by position.
    const bool visible[] = {true, true, false, false, false, true, false};
    // A wrong number of tabs ends the test here, before the loop could index past the end of the
    // two arrays.
    QCOMPARE(pages->count(), captions.size());
    for (int i = 0; i < pages->count(); ++i) {
        QCOMPARE(pages->tabText(i), captions[i]);
        QCOMPARE(pages->isTabVisible(i), visible[i]);
    }
    QCOMPARE(pages->currentWidget(), window->incomingTab());
    // The anonymisation switch is usable once the database is open, and starts off.
    QVERIFY(window->autoAnonymizeBox()->isEnabled());
    QVERIFY(!window->autoAnonymizeBox()->isChecked());

    QStringList menus;
    for (QAction* menu : window->menuBar()->actions()) {
        QStringList items;
        for (QAction* item : menu->menu()->actions()) {
            // Hidden entries are left out, so the strings compared below are what a user sees in
            // the menu. The shortcut of Exit is checked whether it is visible or not.
            if (item->isVisible()) items << (item->isSeparator() ? QString("-") : item->text());
            if (item->text() == "E&xit") QCOMPARE(item->shortcut(), QKeySequence("Ctrl+Q"));
        }
        menus << menu->text() + ": " + items.join(", ");
    }
    QCOMPARE(menus, (QStringList{"&File: -, E&xit", "&Help: &Help, &Config, &About"}));
    QStringList tray;
    for (QAction* item : window->trayIcon()->contextMenu()->actions())
        tray << (item->isSeparator() ? QString("-") : item->text());
    QCOMPARE(tray, (QStringList{"&Restore", "-", "E&xit"}));

    QVERIFY(fake.made != nullptr);
    // Creating the listener is not enough: its thread starts with Resume, so the window must have
    // called that as well.
    QVERIFY(fake.made->resumed);
    QCOMPARE(window->ConnectionSummary().size(), size_t(3));
    QCOMPARE(window->configureBox()->aeTitleValue()->text(), QString("KELDTEST"));
    QCOMPARE(window->configureBox()->portValue()->text(), QString("23104"));
    QVERIFY(window->settingsWarningBar()->isHidden());  // a clean settings file
}

// Typos in the settings file are shown over the tabs at start, not only in the log.
void WindowTest::settingsWarningsShownAtStart() {
    // Both names are near misses of real settings. The correct ListeningPort and nThreads lines
    // are still in the list, so the window starts normally and the warnings are the only
    // difference.
    SettingsDir dir(withLine(withLine(kSettings, "ListenPort=11314"), "nThread=8"));
    FakeListenerFactory fake;
    auto window = startWindow(dir, fake.factory());
    // isHidden() looks at the bar's own state. isVisible() would also be false whenever the window
    // around it is not shown.
    QVERIFY(!window->settingsWarningBar()->isHidden());
    const QString text = window->settingsWarningText()->text();
    QVERIFY2(text.startsWith("Keldrin.ini has 2 problems"), qPrintable(text));
    QVERIFY(text.contains("ListenPort is not a setting; did you mean ListeningPort?"));
    QVERIFY(text.contains("nThread is not a setting; did you mean nThreads?"));
    // Waits with events running, as log lines can reach the view later than the bar is filled.
    QTRY_VERIFY(window->logView()->toPlainText().contains("did you mean ListeningPort?"));
    auto* close = window->settingsWarningBar()->findChild<QPushButton*>("BCloseSettingsWarnings");
    QVERIFY(close != nullptr);
    close->click();
    QVERIFY(window->settingsWarningBar()->isHidden());
}

// With ForwardTo settings the Forwarding tab shows each destination, then the queue's counts.
void WindowTest::forwardingTab() {
    SettingsDir dir(withLine(kSettings, "ForwardTo.ARCHIVE=PACS@127.0.0.1:1"));
    FakeListenerFactory fake;
    auto window = startWindow(dir, fake.factory());
    const int tab = window->pages()->indexOf(window->forwarding());
    QVERIFY(window->pages()->isTabVisible(tab));
    QTableWidget* grid = window->forwarding()->grid();
    // The destination has its row with a count of 0 before anything was queued, so it comes from
    // the settings and not from the queue.
    QCOMPARE(grid->rowCount(), 1);
    QCOMPARE(grid->item(0, 0)->text(), QString("ARCHIVE"));
    QCOMPARE(grid->item(0, 1)->text(), QString("0"));

    const std::string base = window->settings().value("BaseDir");
    std::filesystem::create_directories(base);
    {
        // A second queue object on the same path plays the receiver's part. The block ends its use
        // before the panel reads the counts.
        ForwardQueue queue;
        std::string error;
        QVERIFY(queue.open(ForwardQueue::pathFor(base), &error));
        ForwardedObject object;
        object.path = "/stored/1";
        object.instanceUID = "1.2.3";
        // Adding the same object twice makes two entries, as the queue does not merge them. With
        // one of them marked as sent, the grid must show 1 in column 1, 1 in column 2 and 0 in
        // column 3.
        QVERIFY(queue.add({"ARCHIVE"}, object, &error));
        QVERIFY(queue.add({"ARCHIVE"}, object, &error));
        std::vector<ForwardQueue::Entry> entries;
        QVERIFY(queue.waiting("ARCHIVE", 1, &entries));
        QVERIFY(queue.markSent(entries.at(0).id, "ARCHIVE"));
        queue.setLastError("ARCHIVE", "cannot reach PACS@127.0.0.1:1");
    }
    // Called directly, so the checks that follow need not wait for the panel to refresh by itself.
    window->forwarding()->refresh();
    QCOMPARE(grid->item(0, 1)->text(), QString("1"));
    QCOMPARE(grid->item(0, 2)->text(), QString("1"));
    QCOMPARE(grid->item(0, 3)->text(), QString("0"));
    QVERIFY(grid->item(0, 4)->text().contains("cannot reach PACS@127.0.0.1:1"));
}

// Each row pairs one settings line with the number of data rows it must give. A value that is no
// number and one out of range both end at a single row, not at an empty grid.
void WindowTest::gridShape_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("dataRows");
    QTest::newRow("default") << "" << 1;
    QTest::newRow("three") << "nThreads=3" << 3;
    QTest::newRow("not a number") << "nThreads=x" << 1;
    // Out of range: one slot serves, so one row shows it.
    QTest::newRow("too many") << "nThreads=1001" << 1;
}

void WindowTest::gridShape() {
    QFETCH(QString, line);
    QFETCH(int, dataRows);
    // The row without a line uses kSettings as it is, whose nThreads=1 gives the one row expected.
    SettingsDir dir(line.isEmpty() ? kSettings : withLine(kSettings, line.toStdString()));
    FakeListenerFactory fake;
    auto window = startWindow(dir, fake.factory());

    QTableWidget* grid = window->incomingGrid();
    // The heading row is the grid's header; the data rows follow it.
    QCOMPARE(grid->rowCount(), dataRows);
    const QStringList headings = {"Status",
                                  "Number Of Images",
                                  "Modality",
                                  "StartTime",
                                  "EndTime",
                                  "Medical Record Number",
                                  "Accession Number",
                                  "Patient Name",
                                  "Birthdate",
                                  "Sex",
                                  "Referring Physician's Name"};
    const int factors[] = {8, 13, 8, 17, 17, 20, 13, 20, 10, 5, 17};
    // The size the font really has on this display, not the one asked for. At 9 points the Status
    // column must be at least 9 x 8 = 72 wide and Number Of Images 9 x 13 = 117.
    const int pointSize = QFontInfo(grid->font()).pointSize();
    QCOMPARE(grid->columnCount(), 11);
    // Point size x factor, wider where the heading needs more.
    const QFontMetrics heading(grid->horizontalHeader()->font());
    for (int c = 0; c < 11; ++c) {
        QCOMPARE(grid->horizontalHeaderItem(c)->text(), headings[c]);
        QVERIFY(grid->columnWidth(c) >= pointSize * factors[c]);
        // Strictly wider than the text, so that the heading has some room around it.
        QVERIFY(grid->columnWidth(c) > heading.horizontalAdvance(headings[c]));
    }
    QCOMPARE(grid->font(), window->font());
    QCOMPARE(cell(*window, 0, 0), QString("Idle"));
    for (int r = 1; r < dataRows; ++r) {
        for (int c = 0; c < 11; ++c) QCOMPARE(cell(*window, r, c), QString());
    }
}

void WindowTest::cellUpdatesFromWorker() {
    SettingsDir dir(withLine(kSettings, "nThreads=2"));
    FakeListenerFactory fake;
    // Runs on the listener's own thread, so each call here has to be carried over to the GUI
    // thread before the grid changes.
    fake.body = [](FakeListener& listener) {
        listener.sink->SetIncomingStudyCell(0, "Receiving");
        listener.sink->SetIncomingStudyCell(1, "0");
        listener.sink->SetIncomingStudyCell(7, "first^name");
        // Two hundred writes to one cell in quick succession. Only the last value, 199, has to be
        // there in the end; the ones before it may never be seen.
        for (int i = 0; i < 200; ++i) listener.sink->SetIncomingStudyCell(3, std::to_string(i));
        listener.sink->SetIncomingStudyCell(7, "DOE^JANE");
        // Columns run from 0 to 10, so -1 and 11 are the nearest values outside on either side.
        // They must neither widen the grid nor end up in another cell.
        listener.sink->SetIncomingStudyCell(-1, "outside");
        listener.sink->SetIncomingStudyCell(11, "outside");
        // A second association served at the same time writes its own row; rows the grid
        // does not have are left alone.
        listener.sink->SetIncomingStudyRowCell(2, 7, "ROE^RICHARD");
        // Row numbers count the heading as row 0, so 2 is the grid's row 1. With nThreads=2 the
        // last valid number is 2, and 3 is the first one past the end.
        listener.sink->SetIncomingStudyRowCell(3, 7, "outside");
        listener.sink->SetIncomingStudyCell(1, "1");
        listener.sink->SetIncomingStudyCell(0, "Idle");
    };
    auto window = startWindow(dir, fake.factory());
    QTRY_COMPARE(cell(*window, 0, 1), QString("1"));
    QCOMPARE(cell(*window, 0, 0), QString("Idle"));
    QCOMPARE(cell(*window, 0, 3), QString("199"));
    QCOMPARE(cell(*window, 0, 7), QString("DOE^JANE"));
    QCOMPARE(window->incomingGrid()->columnCount(), 11);
    QCOMPARE(cell(*window, 1, 7), QString("ROE^RICHARD"));
    for (int c = 0; c < 11; ++c) {
        if (c != 7) QVERIFY(cell(*window, 1, c).isEmpty());
    }

    // Updates made by the listener while the window is going away are dropped.
    fake.body = nullptr;
    // This update may still be under way when the window is destroyed in the next line.
    // processEvents then gives a leftover one the chance to run, which must not touch the window
    // that is gone.
    window->SetIncomingStudyCell(0, "Receiving");
    window.reset();
    QCoreApplication::processEvents();
}

// The row of an association shows the thumbnail of its latest filed object, also when the
// GIF is written (in the background) only after the object was filed.
void WindowTest::rowShowsTheLatestThumbnail() {
    SettingsDir dir(withLine(kSettings, "nThreads=2"));
    FakeListenerFactory fake;
    auto window = startWindow(dir, fake.factory());
    QTemporaryDir images;
    // A 1 x 1 white GIF87a.
    const char gif[] =
        "GIF87a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00"
        ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;";
    auto writeGif = [&](const QString& name) {
        QFile file(images.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(gif, sizeof gif - 1);
    };
    writeGif("1.1.gif");
    // The calls come from another thread, as they would from a listener. The join runs no events,
    // so they have to return without waiting for the GUI thread.
    std::thread worker([&] {
        window->ShowIncomingRowPreview(2, images.filePath("1.1.dcm").toStdString());
        window->ShowIncomingRowPreview(1, images.filePath("1.2.dcm").toStdString());  // no GIF yet
    });
    worker.join();
    QTableWidget* grid = window->incomingGrid();
    // Row 2 of the call is row 1 of the grid. The tooltip names the stored object itself and not
    // its GIF.
    QTRY_VERIFY(!grid->item(1, 0)->icon().isNull());
    QCOMPARE(grid->item(1, 0)->toolTip(), images.filePath("1.1.dcm"));
    QVERIFY(grid->item(0, 0)->icon().isNull());
    writeGif("1.2.gif");
    // Nobody asks for the preview again after the GIF was written, so the window has to keep
    // looking for it by itself.
    QTRY_VERIFY_WITH_TIMEOUT(!grid->item(0, 0)->icon().isNull(), 5000);
}

void WindowTest::closeQuestion() {
    SettingsDir dir(kSettings);
    FakeListenerFactory fake;
    auto window = startWindow(dir, fake.factory());
    window->show();

    QString title, text;
    {
        // The scope ends this answer before the one for Yes is made, so two of them are never
        // waiting for the same box.
        ModalAnswer no(clickMessageButton(QMessageBox::No, &title, &text));
        QVERIFY(!window->close());
        QVERIFY(no.answered());
    }
    QCOMPARE(title, QString("Keldrin Test Receiver"));
    QCOMPARE(text, QString("The ability to automatically receive DICOM files will stop when this "
                           "program exits.  Do you still want to exit?"));
    // After a No nothing may have been started: the window is still there, and the listener has
    // been told neither to stop nor to terminate.
    QVERIFY(window->isVisible());
    QVERIFY(window->listenerRunning());
    QVERIFY(!fake.made->stopRequested);
    QVERIFY(!fake.made->terminated);

    ModalAnswer yes(clickMessageButton(QMessageBox::Yes));
    QVERIFY(window->close());
    QVERIFY(yes.answered());
    QVERIFY(!window->isVisible());
    // Stopped, told to terminate, waited for, and only then released.
    QVERIFY(!window->listenerRunning());
    // The listener no longer exists at this point, so its own flags cannot be read. The factory
    // kept what they were at the moment of release.
    QVERIFY(fake.released);
    QVERIFY(fake.releasedStopped);
    QVERIFY(fake.releasedTerminated);
    QVERIFY(fake.releasedEnded);
}

void WindowTest::closeWithoutListener() {
    // With false no settings file is written, so the directory is empty when the window looks for
    // it.
    SettingsDir dir({}, false);
    FakeListenerFactory fake;
    std::unique_ptr<TTolvaneKeldrin> made;
    {
        bool sawConfigureBox = false;
        ModalAnswer configure(noteConfigureBox(&sawConfigureBox));
        // Built directly and not with startWindow, since that helper is there to answer a
        // Configure box and none may open here.
        made = std::make_unique<TTolvaneKeldrin>(dir.exePath(), fake.factory());
        QCoreApplication::processEvents();
        // No Configure box when the settings file is missing (the error box may be up).
        QVERIFY(!sawConfigureBox);
    }
    TTolvaneKeldrin& window = *made;
    QCOMPARE(window.startState(), KeldrinShell::State::SettingsMissing);
    // The factory was never called: without settings, start-up stops before it gets to a listener.
    QVERIFY(fake.made == nullptr);
    // A normal start puts Incoming Studies in front; here it is the log, where the reason stands.
    QCOMPARE(window.pages()->currentWidget(), window.logTab());
    QVERIFY(logLines(window).contains(" Please correct the problem and restart Keldrin."));
    window.show();
    // The question is asked on close even though no listener was started.
    ModalAnswer yes(clickMessageButton(QMessageBox::Yes));
    QVERIFY(window.close());
}

void WindowTest::startUpErrors_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("boxName");
    // Pieces that must all occur in the box's text, so the wording around them is free to change.
    // The port row gets the port number added once the test knows it.
    QTest::addColumn<QStringList>("boxTexts");
    QTest::newRow("settings missing")
        << "missing"
        << "SettingsError"
        << QStringList{"could not be found", "/Keldrin.ini", "No such file or directory"};
    QTest::newRow("settings unreadable")
        << "directory"
        << "SettingsError" << QStringList{"could not be read", "/Keldrin.ini", "Is a directory"};
    QTest::newRow("port in use") << "port"
                                 << "NetworkError"
                                 << QStringList{"Unable to listen on port",
                                                "Address already in use"};
}

void WindowTest::startUpErrors() {
    QFETCH(QString, kind);
    QFETCH(QString, boxName);
    QFETCH(QStringList, boxTexts);
    QTemporaryDir data;
    // Stays -1 for the two settings cases, which need no socket.
    int blocker = -1;
    std::vector<std::string> lines = {"AEtitle=KELDTEST", "Debug=FALSE",
                                      "BaseDir=" + data.path().toStdString(), "ImagesDir=img",
                                      "IncomingDir=in"};
    if (kind == "port") {
        // Another program listens on the port already.
        blocker = ::socket(AF_INET, SOCK_STREAM, 0);
        // Port 0 lets the kernel choose, and getsockname below tells which port it took. Being
        // bound to all addresses and listening, the socket is in the way whichever address the
        // window tries.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        QCOMPARE(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        QCOMPARE(::listen(blocker, 1), 0);
        socklen_t length = sizeof address;
        ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
        lines.push_back("ListeningPort=" + std::to_string(ntohs(address.sin_port)));
        boxTexts << QString::number(ntohs(address.sin_port));
    }
    // Only the port case gets a real settings file; for the other two the lines above go unused.
    SettingsDir dir(lines, kind == "port");
    // A directory named like the settings file exists but cannot be read as a file, which leads to
    // the "Is a directory" reason instead of "No such file".
    if (kind == "directory")
        QDir().mkpath(QString::fromStdString(dir.exePath()) + "/../Keldrin.ini");

    std::unique_ptr<TTolvaneKeldrin> window;
    bool sawConfigureBox = false;
    {
        ModalAnswer configure(noteConfigureBox(&sawConfigureBox));
        // The real listener factory: the port case needs a listener that truly tries to bind the
        // occupied port.
        window = std::make_unique<TTolvaneKeldrin>(dir.exePath(), storageListenerFactory());
    }
    // Nothing tells the user where to send: the error comes first, and start-up does not
    // say it succeeded.
    QVERIFY(!sawConfigureBox);
    // Flushed first, because a success line still on its way to the view would make the next check
    // pass for the wrong reason.
    window->synchLog().Flush();
    QVERIFY(!logLines(*window).contains("    Keldrin Started Successfully."));
    if (kind == "port") {
        QCOMPARE(window->startState(), KeldrinShell::State::NotListening);
        QVERIFY(window->logView()->toPlainText().contains("Unable to listen on port"));
    }
    int exitStatus = -1;
    // Catches the exit status, as a real exit would end the test program too. It has to be set
    // before OK is clicked; -1 means no exit was asked for.
    window->setProcessExit([&](int status) { exitStatus = status; });
    window->show();

    // The box is found among the window's children, with the path or port and the reason.
    QMessageBox* box = nullptr;
    // The box is looked up again on each try, since it may open only once events run. The
    // assignment inside the condition keeps the pointer for the checks below.
    QTRY_VERIFY((box = window->findChild<QMessageBox*>(boxName)) != nullptr && box->isVisible());
    for (const QString& text : boxTexts)
        QVERIFY2(box->text().contains(text), qPrintable(box->text()));
    QVERIFY(!window->listening());
    for (QLabel* label : {window->aeTitleLabel(), window->ipAddressLabel(), window->portLabel()})
        QVERIFY2(label->text().endsWith("not listening"), qPrintable(label->text()));
    // The heartbeat has stopped, full and red.
    const int heartbeat = window->progressBar()->value();
    QCOMPARE(heartbeat, window->progressBar()->maximum());
    // A running heartbeat would move the bar on during this time, so an unchanged value shows that
    // its timer has stopped.
    QTest::qWait(100);
    QCOMPARE(window->progressBar()->value(), heartbeat);
    QVERIFY(window->progressBar()->styleSheet().contains("#c62828"));
    box->button(QMessageBox::Ok)->click();
    if (kind == "port") {
        // Then the program ends with the status the failure calls for.
        QTRY_COMPARE(exitStatus, 1);
        ::close(blocker);
    } else {
        QCOMPARE(exitStatus, -1);  // the window stays open for the log
        QVERIFY(window->isVisible());
    }
    ModalAnswer yes(clickMessageButton(QMessageBox::Yes));
    QVERIFY(window->close());
}

void WindowTest::startUpWaitsForTheListener_data() {
    QTest::addColumn<int>("start");
    QTest::addColumn<bool>("configureBox");
    QTest::addColumn<bool>("successLine");
    QTest::addColumn<bool>("stillSettingUp");
    QTest::addColumn<bool>("listening");
    using S = ListenerHandle::Start;
    QTest::newRow("listening") << int(S::Listening) << true << true << false << true;
    QTest::newRow("cannot listen") << int(S::Failed) << false << false << false << false;
    // When the wait ends without an answer, the window goes on as if it were listening: state
    // Running and the Configure box shown. It does not claim success, though, and logs that the
    // network is still being set up.
    QTest::newRow("not yet known") << int(S::NotYetKnown) << true << false << true << true;
}

void WindowTest::startUpWaitsForTheListener() {
    QFETCH(int, start);
    QFETCH(bool, configureBox);
    QFETCH(bool, successLine);
    QFETCH(bool, stillSettingUp);
    QFETCH(bool, listening);
    // With the busy indicator the bar stands still while nothing arrives, so its value can be
    // compared with the maximum. The usual heartbeat would keep it moving.
    SettingsDir dir(withLine(kSettings, "BusyIndicator=TRUE"));
    FakeListenerFactory fake;
    fake.start = static_cast<ListenerHandle::Start>(start);
    bool sawConfigureBox = false;
    std::unique_ptr<TTolvaneKeldrin> made;
    {
        // Some rows open no Configure box, so the test watches for it itself; the flag stays false
        // if nothing opens.
        ModalAnswer configure(noteConfigureBox(&sawConfigureBox));
        made = std::make_unique<TTolvaneKeldrin>(dir.exePath(), fake.factory());
    }
    TTolvaneKeldrin& window = *made;
    QCOMPARE(sawConfigureBox, configureBox);
    QCOMPARE(window.startState(),
             listening ? KeldrinShell::State::Running : KeldrinShell::State::NotListening);
    window.synchLog().Flush();
    const QString log = window.logView()->toPlainText();
    QCOMPARE(log.contains("    Keldrin Started Successfully."), successLine);
    QCOMPARE(log.contains("Keldrin is still setting up its network"), stillSettingUp);
    // The bar: full either way, green while (perhaps) listening, red when not.
    QCOMPARE(window.listening(), listening);
    QCOMPARE(window.progressBar()->value(), window.progressBar()->maximum());
    QVERIFY(window.progressBar()->styleSheet().contains(listening ? "#2e7d32" : "#c62828"));
}

void WindowTest::logLineWhileWaitingForListener() {
    SettingsDir dir(kSettings);
    FakeListenerFactory fake;
    // Like the server finishing an association after the stop: it logs while the
    // window waits for it, and each line needs the GUI thread to be put in.
    fake.body = [](FakeListener& listener) {
        while (!listener.terminated) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // terminated is set by the window on closing, so these 20 lines are written while close()
        // is already waiting for the thread.
        for (int i = 0; i < 20; ++i)
            logLine(listener.log, "(Worker::stop): line " + std::to_string(i));
    };
    auto window = startWindow(dir, fake.factory());
    window->show();
    ModalAnswer yes(clickMessageButton(QMessageBox::Yes));
    QVERIFY(window->close());
    // Read straight after close(), with no events run in between. The wait itself must have put
    // the lines in, the last one included, before it let the listener go.
    const QStringList lines = logLines(*window);
    QCOMPARE(lines.last(), QString("(Worker::stop): line 19"));
    QVERIFY(lines.contains("(Worker::stop): line 0"));
}

void WindowTest::listenerThatCannotBeCreated() {
    SettingsDir dir(kSettings);
    std::unique_ptr<TTolvaneKeldrin> made;
    {
        bool sawConfigureBox = false;
        ModalAnswer configure(noteConfigureBox(&sawConfigureBox));
        // The factory exists but returns an empty handle, which is a failed creation and not a
        // build without a listener.
        made = std::make_unique<TTolvaneKeldrin>(
            dir.exePath(), [](IncomingStudySink*, SettingsList&, SynchLog*, Anonymization*) {
                return std::unique_ptr<ListenerHandle>();
            });
        QCoreApplication::processEvents();
        QVERIFY(!sawConfigureBox);
    }
    TTolvaneKeldrin& window = *made;
    QCOMPARE(window.startState(), KeldrinShell::State::ListenerNotStarted);
    const QStringList lines = logLines(window);
    // The two messages must be the last in the log and in this order; endsWith leaves room for
    // whatever stands before them.
    QVERIFY(lines[lines.size() - 2].endsWith(
        "(TolvaneKeldrin::initThreads): Error Initializing listening thread..."));
    QVERIFY(lines.last().endsWith("  Couldn't initialize threads.  System Halted..."));
    // The grid is left without data rows, not even the one that nThreads=1 would give.
    QCOMPARE(window.incomingGrid()->rowCount(), 0);
}

void WindowTest::shiftDoubleClick_data() {
    QTest::addColumn<bool>("pressShift");
    QTest::addColumn<uint>("keysym");
    QTest::addColumn<bool>("holdShift");
    QTest::addColumn<bool>("toggles");
    // The codes a real key press would carry for either side. By the table only the left one
    // switches the tab; the right one must not, although the Shift modifier is the same.
    const uint left = TTolvaneKeldrin::kKeysymShiftL;
    const uint right = TTolvaneKeldrin::kKeysymShiftR;
    QTest::newRow("left shift") << true << left << true << true;
    QTest::newRow("right shift") << true << right << true << false;
    QTest::newRow("no shift") << false << 0u << false << false;
    // The key goes up before the double click, so a window that remembered the press but missed
    // the release would fail this row.
    QTest::newRow("left shift released") << true << left << false << false;
    // A platform that does not tell the side: either Shift counts.
    QTest::newRow("shift of unknown side") << true << 0u << true << true;
}

void WindowTest::shiftDoubleClick() {
    QFETCH(bool, pressShift);
    QFETCH(uint, keysym);
    QFETCH(bool, holdShift);
    QFETCH(bool, toggles);
    SettingsDir dir(kSettings);
    FakeListenerFactory fake;
    auto window = startWindow(dir, fake.factory());
    window->show();
    QLabel* port = window->portLabel();
    QTabWidget* pages = window->pages();
    // The Anonymization Debug page, hidden at start; the index stays the same whether its tab
    // shows or not.
    const int debug = pages->indexOf(window->debugTab());

    if (pressShift) {
        sendShift(port, QEvent::KeyPress, keysym);
        if (!holdShift) sendShift(port, QEvent::KeyRelease, keysym);
    }
    // The click carries the modifier that matches the key's state, as it would coming from a real
    // mouse.
    const Qt::KeyboardModifiers modifiers = holdShift ? Qt::ShiftModifier : Qt::NoModifier;
    doubleClick(port, modifiers);
    QCOMPARE(pages->isTabVisible(debug), toggles);
    // A second double click switches it back.
    doubleClick(port, modifiers);
    // Holds for all rows: where the first click showed the tab this one hides it, and where it did
    // not the tab was never visible.
    QCOMPARE(pages->isTabVisible(debug), false);
    // A double click elsewhere does nothing.
    doubleClick(window->aeTitleLabel(), modifiers);
    QCOMPARE(pages->isTabVisible(debug), false);
}

void WindowTest::logViewTrimAndClear() {
    SettingsDir dir({}, false);
    // No settings and an empty factory: the view can be tested without any listener writing to it.
    // The start-up messages are cleared away next, so the counts below begin at zero.
    TTolvaneKeldrin window(dir.exePath(), {});
    window.BClearLogClick();
    for (int i = 1; i <= 1000; ++i) window.LogLine("line " + std::to_string(i));
    QCOMPARE(window.logView()->document()->blockCount(), 1000);
    window.LogLine(" ");
    QStringList lines = logLines(window);
    QCOMPARE(lines.size(), 501);
    QCOMPARE(lines.first(), QString("line 501"));
    QCOMPARE(lines.last(), QString(" "));

    window.BClearLogClick();
    window.LogLine("after clear");
    // Clearing must not leave an empty first line behind; the next text becomes the first and only
    // one.
    QCOMPARE(logLines(window), QStringList{"after clear"});
}

void WindowTest::logFloodFromWorker() {
    SettingsDir dir(kSettings);
    FakeListenerFactory fake;
    constexpr int kLines = 100000;
    // go holds the flood back until the start-up lines have been counted, and done tells that the
    // last line was handed over. Both are read and written on different threads, hence atomic.
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    // The body refers to locals of this test. They are declared before the window, so they outlive
    // it and the listener it waits for.
    fake.body = [&](FakeListener& listener) {
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < kLines; ++i)
            logLine(listener.log, "(Flood::run): line " + std::to_string(i));
        done = true;
    };
    auto window = startWindow(dir, fake.factory());
    const int before = logLines(*window).size();

    // The GUI thread is busy (it runs no events): the worker gets through anyway.
    go = true;
    // Sleeps without running events, for about a minute at most, so that a worker blocked by the
    // log fails the test and does not hang it.
    for (int waited = 0; !done && waited < 60000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    QVERIFY(done);
    // All 100000 lines have been handed over, yet the view is unchanged: they wait until the GUI
    // thread runs events again.
    QCOMPARE(logLines(*window).size(), before);

    // Once events run, the lines arrive in batches; every state of the view is a run
    // of consecutive lines within the bound.
    auto number = [](const QString& line) {
        const QString prefix = "(Flood::run): line ";
        return line.startsWith(prefix) ? line.mid(prefix.size()).toInt() : -1;
    };
    QElapsedTimer clock;
    clock.start();
    QStringList lines;
    do {
        // Short slices, so that the view is also looked at while the batches are still coming in,
        // and not just at the end.
        QTest::qWait(5);
        lines = logLines(*window);
        QVERIFY(lines.size() <= SynchLog::kMaxLines);
        // Starts again for each look at the view, as older lines may have been trimmed since. From
        // the first flood line on, each number must be one more than the last, so a gap, a repeat
        // or a swap fails.
        int previous = -1;
        for (const QString& line : lines) {
            const int n = number(line);
            if (n < 0) continue;  // a start-up line, older than the flood
            if (previous >= 0) QCOMPARE(n, previous + 1);
            previous = n;
        }
    } while (number(lines.last()) != kLines - 1 && clock.elapsed() < 20000);

    // The same view as adding every line on its own would leave.
    int expected = before;
    // Replays the trimming line by line. With a bound of 1000, a trim of 500 and 10 lines before,
    // the 991st line makes 1001 and leaves 501. The remaining 99009 lines trim 198 times more with
    // 9 left over, so 510 lines are expected.
    for (int i = 0; i < kLines; ++i) {
        if (++expected > SynchLog::kMaxLines) expected -= SynchLog::kTrimLines;
    }
    QCOMPARE(lines.size(), expected);
    // The start-up lines have long been trimmed, so each line left has a number, and they run up
    // to 99999. With 510 lines the first is 100000 - 510 = 99490.
    for (int i = 0; i < expected; ++i) QCOMPARE(number(lines[i]), kLines - expected + i);
}

void WindowTest::progressBarWraps() {
    // A listening window: the heartbeat stops when it does not listen.
    SettingsDir dir(kSettings);
    FakeListenerFactory fake;
    auto listening = startWindow(dir, fake.factory());
    TTolvaneKeldrin& window = *listening;
    // Two steps before the wrap. The handler is called by hand and no events run until the last
    // check, so the timer cannot add steps of its own.
    window.progressBar()->setValue(98);
    window.DicomTimerTimer();
    QCOMPARE(window.progressBar()->value(), 99);
    window.DicomTimerTimer();
    // The bar goes from 99 to 0 and leaves out its maximum of 100; a full bar is how the window
    // shows one that stands still.
    QCOMPARE(window.progressBar()->value(), 0);
    // The timer itself keeps moving the bar.
    QTRY_VERIFY(window.progressBar()->value() >= 3);
}

void WindowTest::busyIndicatorMovesOnlyWhileObjectsArrive() {
    SettingsDir dir(withLine(kSettings, "BusyIndicator=TRUE"));
    FakeListenerFactory fake;
    auto made = startWindow(dir, fake.factory());
    TTolvaneKeldrin& window = *made;
    QProgressBar* bar = window.progressBar();
    // Listening, nothing arriving: full, green and still (no timer moves it).
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(bar->styleSheet().contains("#2e7d32"));
    // Time for a timer that should not be running to move the bar; the same wait is repeated after
    // the work is over.
    QTest::qWait(200);
    QCOMPARE(bar->value(), bar->maximum());
    // An object arrives: the bar moves, and stands again once nothing more comes.
    window.SetIncomingStudyCell(0, "Receiving");
    // Strictly between the ends, which neither an empty nor a full resting bar satisfies.
    QTRY_VERIFY(bar->value() > 0 && bar->value() < bar->maximum());
    window.SetIncomingStudyCell(0, "Idle");
    // The bar may move on for a while after "Idle", so its return to full and green is waited for.
    QTRY_VERIFY_WITH_TIMEOUT(
        bar->value() == bar->maximum() && bar->styleSheet().contains("#2e7d32"), 5000);
    QTest::qWait(200);
    QCOMPARE(bar->value(), bar->maximum());
}

void WindowTest::imageDirectoryInTheHeader() {
    SettingsDir dir(kSettings);
    FakeListenerFactory fake;
    auto window = startWindow(dir, fake.factory());
    auto* label = window->findChild<QLabel*>("ImagesDirectoryLabel");
    QVERIFY(label != nullptr);
    QVERIFY2(label->text().startsWith("Images go to /"), qPrintable(label->text()));
    // The tooltip is the bare path, which is what remains of the text once the words before it are
    // cut off.
    QCOMPARE(label->toolTip(), label->text().mid(QString("Images go to ").size()));
    // The directory is there right after start-up, before any image has arrived.
    QVERIFY(QDir(label->toolTip()).exists());
}

void WindowTest::configureBoxFromMenu() {
    SettingsDir dir(kSettings);
    FakeListenerFactory fake;
    auto window = startWindow(dir, fake.factory());
    const std::vector<std::string> summary = window->ConnectionSummary();
    // Whatever the box showed since, the menu shows the start-up values again.
    window->configureBox()->SetConnectionSummary({"OTHER", "0.0.0.0", "1"});
    QStringList shown;
    // Has to be waiting before the menu action runs, since that does not return until the box is
    // closed. The values are copied out while the box is open, and accept() then lets the action
    // finish.
    ModalAnswer look([&](QWidget* modal) {
        auto* box = qobject_cast<TConfigureBox*>(modal);
        QVERIFY(box != nullptr);
        shown << box->aeTitleValue()->text() << box->ipAddressValue()->text()
              << box->portValue()->text();
        box->accept();
    });
    window->MIConfigureBoxClick();
    // Makes sure a box really opened, as the lambda that fills shown would not have run otherwise.
    QVERIFY(look.answered());
    QCOMPARE(shown,
             (QStringList{QString::fromStdString(summary[0]), QString::fromStdString(summary[1]),
                          QString::fromStdString(summary[2])}));
}

void WindowTest::hideAndRestore() {
    SettingsDir dir({}, false);
    TTolvaneKeldrin window(dir.exePath(), {});
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Whether there is a tray depends on the desktop the test runs on, so both outcomes are
    // checked and neither is skipped.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // No tray on this display: nothing to hide in, so the button is disabled.
        QVERIFY(!window.hideButton()->isEnabled());
        // Called directly, past the disabled button. Even so the window must stay visible, because
        // without a tray icon there would be no way to bring it back.
        window.BHideClick();
        QVERIFY(window.isVisible() && !window.isMinimized());
        return;
    }
    QVERIFY(window.hideButton()->isEnabled());
    window.BHideClick();
    QVERIFY(window.isHidden());
    window.Restore1Click();
    // The window system may take a moment to show the window again, so this is waited for, while
    // hiding is checked at once.
    QTRY_VERIFY(window.isVisible() && !window.isMinimized());
}

QTEST_MAIN(WindowTest)
#include "window_test.moc"
