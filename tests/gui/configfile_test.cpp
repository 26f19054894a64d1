// The window with --config: the named settings file is read, not the one beside the
// executable, and the log names it.
#include <QLabel>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <fstream>

#include "gui_helpers.h"
#include "mainwindow.h"

class ConfigFileTest : public QObject {
    Q_OBJECT
  private slots:
    void namedFileIsRead();
};

void ConfigFileTest::namedFileIsRead() {
    // Both files set the same keys to different values, so the labels tell which one was read.
    SettingsDir beside({"AEtitle=BESIDE", "ListeningPort=23111"});
    QTemporaryDir elsewhere;
    const std::string given = elsewhere.filePath("given.ini").toStdString();
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the window reads it.
    std::ofstream(given) << "AEtitle=GIVEN\nListeningPort=23112\nDebug=FALSE\nBaseDir="
                         << elsewhere.path().toStdString() << "\n";
    FakeListenerFactory fake;
    // Set up before the window, so that a dialog opened during construction finds its answer.
    ModalAnswer configure(acceptDialog());
    TTolvaneKeldrin window(beside.exePath(), fake.factory(), nullptr, given);
    QCOMPARE(window.aeTitleLabel()->text(), QString("AE Title:         GIVEN"));
    QCOMPARE(window.portLabel()->text(), QString("Port Number: 23112"));
    QTRY_VERIFY(window.findChild<QPlainTextEdit*>()->toPlainText().contains(
        QString::fromStdString("file " + given)));
}

QTEST_MAIN(ConfigFileTest)
#include "configfile_test.moc"
