// The window with the real listener thread: it listens on its port once started, and
// the close question's Yes stops it while its log lines keep arriving; its grid row
// counts what one association stored.
#include "listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QTest>
#include <thread>

#include "gui_helpers.h"
#include "mainwindow.h"
#include "rawscu_helpers.h"

namespace {

// A loopback port nobody listens on at the moment.
int freePort() {
    // Binding with sin_port left at zero makes the kernel pick an unused port, and getsockname
    // reads back which one it was. The socket is closed before the number is returned, so that the
    // window under test can bind the port itself.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // getsockname reads n as the size of the buffer before it writes the address, so it has to be
    // set beforehand.
    socklen_t n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
}

// Tries a complete TCP connect on the loopback address and closes it again without sending a byte.
// The tests use it both ways: to wait until the listener is up, and after the close to see that
// the port is given back.
bool accepts(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

}  // namespace

class ListenerTest : public QObject {
    Q_OBJECT
  private slots:
    void startAndClose();
    void rowCountsTheAssociationsImages();
};

void ListenerTest::startAndClose() {
    // An empty factory means the build has no listener. QSKIP returns from the test at once, so
    // nothing below runs without one.
    if (!storageListenerFactory()) QSKIP("this build has no listener thread");
    // Declared before the window, so the directory is removed only after the window that works in
    // it has been destroyed.
    QTemporaryDir data;
    const int port = freePort();
    SettingsDir dir({"AEtitle=KELDRIN", "ListeningPort=" + std::to_string(port), "Debug=TRUE",
                     "BaseDir=" + data.path().toStdString(), "ImagesDir=images",
                     "IncomingDir=incoming"});
    auto window = startWindow(dir, storageListenerFactory());
    QCOMPARE(window->startState(), KeldrinShell::State::Running);
    QCOMPARE(window->incomingGrid()->item(0, 0)->text(), QString("Idle"));
    QTRY_VERIFY_WITH_TIMEOUT(accepts(port), 5000);
    // Start-up says it succeeded once the listener listens: after its "Listening" line.
    window->synchLog().Flush();
    const QStringList lines = window->logView()->toPlainText().split('\n');
    int listening = -1;
    // The loop stops at the first match because listening is no longer negative then; -1 after it
    // means the line never came.
    for (int i = 0; i < lines.size() && listening < 0; ++i)
        if (lines[i].contains("  Listening as AE title KELDRIN on ")) listening = i;
    const int started = lines.indexOf("    Keldrin Started Successfully.");
    // A missing success line is caught here too: indexOf then gives -1, which cannot be greater
    // than an index of 0 or more.
    QVERIFY2(listening >= 0 && started > listening, qPrintable(lines.join('\n')));
    QCOMPARE(lines.count("    Keldrin Started Successfully."), 1);

    window->show();
    // The answer has to be in place before close(), which does not return until its question is
    // answered; the helper's timer runs inside that wait.
    ModalAnswer yes(clickMessageButton(QMessageBox::Yes));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(window->close());
    QVERIFY(!window->listenerRunning());
    // The listener notices the stop within its 5-second wait for a connection.
    QVERIFY2(clock.elapsed() < 8000, qPrintable(QString::number(clock.elapsed())));
    // The thread has been waited for by now, so its listening socket must be gone and a new
    // connection refused.
    QVERIFY(!accepts(port));
}

// With AssociationSummary the row is the association's record: 300 images sent over one
// association leave "300" in Number Of Images (the cell once went 0, 1, 0, 1 and ended at 1).
void ListenerTest::rowCountsTheAssociationsImages() {
    if (!storageListenerFactory()) QSKIP("this build has no listener thread");
    QTemporaryDir data;
    const int port = freePort();
    SettingsDir dir({"AEtitle=KELDRIN", "ListeningPort=" + std::to_string(port), "Debug=FALSE",
                     "Silent=TRUE", "AssociationSummary=TRUE",
                     "BaseDir=" + data.path().toStdString(), "ImagesDir=images",
                     "IncomingDir=incoming"});
    auto window = startWindow(dir, storageListenerFactory());
    QCOMPARE(window->startState(), KeldrinShell::State::Running);
    QTRY_VERIFY_WITH_TIMEOUT(accepts(port), 5000);

    const std::string secondaryCapture = "1.2.840.10008.5.1.4.1.1.7";
    const std::string study = "1.2.826.0.1.3680043.2.1143.79";
    const int images = 300;
    // The sender plays the remote side of one association on a thread of its own. It makes no
    // checks: on a refusal or a bad status it just returns, and the count compared further down
    // then falls short of 300.
    std::thread sender([&] {
        rawscu::Connection connection(port);
        rawscu::Request request;
        request.contexts = {{1, secondaryCapture, {"1.2.840.10008.1.2"}}};
        connection.send(rawscu::associateRQ(request));
        // PDU type 2 is the acceptance of the association; a rejection or an abort has another
        // type.
        if (connection.readPDU(nullptr) != 2) return;
        for (int n = 1; n <= images; ++n) {
            const std::string instance = study + "." + std::to_string(n);
            // The control value 0x03 marks a command that is complete in this fragment; the data
            // set below goes with 0x02, complete but not a command.
            connection.send(rawscu::pData(
                1, 0x03, rawscu::storeRQ(static_cast<uint16_t>(n), secondaryCapture, instance)));
            connection.send(rawscu::pData(1, 0x02,
                                          rawscu::textDataSet({{0x00080016, secondaryCapture},
                                                               {0x00080018, instance},
                                                               {0x00100010, "DOE^JANE"},
                                                               {0x00100020, "MRN1"},
                                                               {0x0020000D, study}})));
            // Waiting for the status keeps one store under way at a time; 0 is success.
            if (connection.readStatus() != 0) return;
        }
        connection.send(rawscu::releaseRQ());
        connection.readPDU(nullptr);
    });
    // The GUI thread runs no events during the join, so the listener has to store and answer all
    // 300 objects without waiting for the window. The grid catches up only in the timed compare
    // below.
    sender.join();
    QTableWidget* grid = window->incomingGrid();
    const auto cell = [grid](int column) {
        QTableWidgetItem* item = grid->item(0, column);
        return item != nullptr ? item->text() : QString();
    };
    QTRY_COMPARE_WITH_TIMEOUT(cell(1), QString::number(images), 10000);
    QCOMPARE(cell(7), QString("DOE^JANE"));

    window->show();
    ModalAnswer yes(clickMessageButton(QMessageBox::Yes));
    QVERIFY(window->close());
}

QTEST_MAIN(ListenerTest)
#include "listener_test.moc"
