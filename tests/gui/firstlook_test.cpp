// The window as it first opens on a given screen (KELDRIN_TEST_SCREEN, default 1024x768, on
// the offscreen platform): with FitWindowToGrid every Incoming Studies column and every tab
// is in sight, Patient Name first; without it the window keeps its designed size.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QScreen>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include "gui_helpers.h"
#include "incomingcolumn.h"
#include "mainwindow.h"

namespace {

const int kPatientName = static_cast<int>(IncomingColumn::PatientName);

std::vector<std::string> settingsWith(const std::string& extra) {
    // Six tabs: the index, a forwarding destination and automatic anonymisation show theirs.
    std::vector<std::string> lines = {"AEtitle=KELDTEST",
                                      "ListeningPort=23107",
                                      "Debug=FALSE",
                                      "nThreads=4",
                                      "StudyIndex=TRUE",
                                      "ForwardTo.ARCHIVE=PACS@127.0.0.1:9",
                                      "AutomaticAnonymization=TRUE",
                                      "ProjectLeader=LOOK"};
    if (!extra.empty()) lines.push_back(extra);
    return lines;
}

int visibleTabs(QTabWidget* pages) {
    int count = 0;
    for (int i = 0; i < pages->count(); ++i) count += pages->isTabVisible(i) ? 1 : 0;
    return count;
}

}  // namespace

class FirstLookTest : public QObject {
    Q_OBJECT
  private slots:
    void everyColumnAndTabInSight();
    void designedSizeWithoutTheSetting();
};

void FirstLookTest::everyColumnAndTabInSight() {
    SettingsDir dir(settingsWith("FitWindowToGrid=TRUE"));
    FakeListenerFactory fake;
    auto window = startWindow(dir, fake.factory());
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QVERIFY2(screen.contains(window->geometry()), qPrintable(QString("%1x%2 on %3x%4")
                                                                 .arg(window->width())
                                                                 .arg(window->height())
                                                                 .arg(screen.width())
                                                                 .arg(screen.height())));

    // Every column in the grid's width: no scrolling sideways.
    QTableWidget* grid = window->incomingGrid();
    QHeaderView* header = grid->horizontalHeader();
    QTRY_VERIFY2(
        header->length() <= grid->viewport()->width(),
        qPrintable(QString("%1 > %2").arg(header->length()).arg(grid->viewport()->width())));
    QCOMPARE(grid->horizontalScrollBar()->maximum(), 0);
    // Patient Name first, never narrower than its heading; the headings keep their texts
    // and get the room of their lines.
    QCOMPARE(header->visualIndex(kPatientName), 0);
    const QFontMetrics headingMetrics(header->font());
    QVERIFY(grid->columnWidth(kPatientName) > headingMetrics.horizontalAdvance("Patient Name"));
    QCOMPARE(grid->horizontalHeaderItem(kPatientName)->text(), QString("Patient Name"));
    QCOMPARE(grid->horizontalHeaderItem(10)->text(), QString("Referring Physician's Name"));
    QVERIFY(header->height() >= 2 * headingMetrics.height());
    for (int c = 0; c < grid->columnCount(); ++c) {
        const QString heading = grid->horizontalHeaderItem(c)->text();
        // A heading's longest word fits its column.
        for (const QString& word : heading.split(' '))
            QVERIFY2(headingMetrics.horizontalAdvance(word) <= grid->columnWidth(c),
                     qPrintable(heading));
    }

    // A name longer than its column is read whole in the cell's tool tip.
    const QString name = "MUELLER-LUEDENSCHEIDT^HANS PETER FRIEDRICH^^DR";
    window->SetIncomingStudyCell(kPatientName, name.toStdString());
    QTRY_COMPARE(grid->item(0, kPatientName)->text(), name);
    QCOMPARE(grid->item(0, kPatientName)->toolTip(), name);

    // Every tab in the bar: no scroll arrows.
    QTabWidget* pages = window->pages();
    QCOMPARE(visibleTabs(pages), 6);
    QVERIFY2(pages->tabBar()->sizeHint().width() <= pages->width(),
             qPrintable(
                 QString("%1 > %2").arg(pages->tabBar()->sizeHint().width()).arg(pages->width())));
    for (int i = 0; i < pages->count(); ++i) {
        if (pages->isTabVisible(i))
            QVERIFY2(pages->tabBar()->rect().contains(pages->tabBar()->tabRect(i)),
                     qPrintable(pages->tabText(i)));
    }

    // On a screen with room the window is wider than 1024 and the name gets more.
    if (screen.width() >= 1600) {
        QVERIFY2(window->width() > 1024, qPrintable(QString::number(window->width())));
        QVERIFY(grid->columnWidth(kPatientName) >=
                2 * headingMetrics.horizontalAdvance("Patient Name"));
    }
}

void FirstLookTest::designedSizeWithoutTheSetting() {
    SettingsDir dir(settingsWith(""));
    FakeListenerFactory fake;
    auto window = startWindow(dir, fake.factory());
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // About 648 wide, the columns in their own order and wider than the grid.
    QVERIFY2(window->width() < 760, qPrintable(QString::number(window->width())));
    QTableWidget* grid = window->incomingGrid();
    QCOMPARE(grid->horizontalHeader()->visualIndex(kPatientName), kPatientName);
    QVERIFY(grid->horizontalHeader()->length() > grid->viewport()->width());
}

// The offscreen platform's screen is set from KELDRIN_TEST_SCREEN (WIDTHxHEIGHT) before the
// application starts.
int main(int argc, char** argv) {
    const QByteArray size = qEnvironmentVariableIsSet("KELDRIN_TEST_SCREEN")
                                ? qgetenv("KELDRIN_TEST_SCREEN")
                                : QByteArray("1024x768");
    const QList<QByteArray> sides = size.split('x');
    QTemporaryDir configDir;
    const QString config = configDir.filePath("screen.json");
    if (sides.size() == 2) {
        QFile file(config);
        file.open(QIODevice::WriteOnly);
        file.write("{\"screens\": [{\"name\": \"test\", \"x\": 0, \"y\": 0, \"width\": " +
                   sides[0] + ", \"height\": " + sides[1] +
                   ", \"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}");
        file.close();
        qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).toLocal8Bit());
    }
    QApplication app(argc, argv);
    FirstLookTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "firstlook_test.moc"
