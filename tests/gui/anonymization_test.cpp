// The anonymisation screens: the check box with the project identifier dialog and the
// fields tab, the query and translation of the database tab, the debug grid, and the
// AutomaticAnonymization setting.
#include "Anonymization.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <thread>

#include "anonymizationpanel.h"
#include "dcmdumplist.h"
#include "gui_helpers.h"
#include "mainwindow.h"

namespace {

// The extra lines come after the three fixed ones. Since the first line of a name wins, they can
// add settings but not override these three.
std::vector<std::string> settingsWith(std::vector<std::string> extra) {
    std::vector<std::string> lines = {"AEtitle=KELDTEST", "ListeningPort=23105", "Debug=FALSE"};
    lines.insert(lines.end(), extra.begin(), extra.end());
    return lines;
}

// Types the identifier into the dialog and presses "OK" (or closes it when ok is false).
std::function<void(QWidget*)> answerProjectDialog(const QString& project, bool ok = true) {
    // Captures by value, because the handler runs after this function and its arguments are gone.
    // A dialog of another kind is rejected, so that it cannot hold up the test; the caller's later
    // checks then fail instead.
    return [=](QWidget* modal) {
        auto* panel = qobject_cast<TConfigAnonymizationPanel*>(modal);
        if (panel == nullptr) {
            if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
            return;
        }
        panel->projectIdentifierBox()->setText(project);
        if (ok) {
            QTest::mouseClick(panel->okButton(), Qt::LeftButton);
        } else {
            panel->reject();
        }
    };
}

// Asks for the tab's index on each call instead of keeping a number, so the check still holds if
// tabs are added or moved.
bool fieldsTabVisible(TTolvaneKeldrin& window) {
    return window.pages()->isTabVisible(window.pages()->indexOf(window.autoFieldsTab()));
}

// The answer has to be in place before the click, since the click opens a modal dialog and comes
// back only once that is closed. Use this for switching on only: it fails when no dialog appears.
// A failed QVERIFY ends just this helper, so the calling test runs on, though it is marked as
// failed.
void tick(TTolvaneKeldrin& window, const QString& project, bool ok = true) {
    ModalAnswer answer(answerProjectDialog(project, ok));
    QTest::mouseClick(window.autoAnonymizeBox(), Qt::LeftButton);
    QVERIFY(answer.answered());
}

// Sends one study through the anonymisation for its effect on the table; the changed list itself
// is thrown away. The character set (00080005) is added only when given, so a test can also send
// record numbers without a declared encoding.
void addStudy(Anonymization& anonymization, const std::string& patient,
              const std::string& accession, const std::string& characterSet = "") {
    DcmDumpList list;
    if (!characterSet.empty()) list.append("00080005", characterSet);
    list.append("00100020", patient);
    list.append("00080050", accession);
    list.append("00100010", "Real^Name");
    anonymization.anonymizeValues(list);
}

}  // namespace

// QTest runs the private slots as tests, with query_data supplying the rows for query. Tests that
// need a window start their own on a settings directory of their own, so identifier numbers begin
// at 00001 each time and no test depends on another.
class AnonymizationScreensTest : public QObject {
    Q_OBJECT
  private slots:
    void tickAskForProjectAndShowFields();
    void dialogClosedWithoutOk();
    void dialogTexts();
    void query_data();
    void query();
    void debugGridFollowsTheTable();
    void automaticAnonymizationSetting();
    void refusalIsShown();
    // With KELDRIN_SCREENSHOT_DIR set: pictures of the three tabs for the documentation.
    void screenshots();
};

// Takes one window from off to on and back to off, checking at each step that the box, the
// anonymisation state and the fields tab agree.
void AnonymizationScreensTest::tickAskForProjectAndShowFields() {
    SettingsDir dir(settingsWith({}));
    FakeListenerFactory fake;
    auto window = startWindow(dir, fake.factory());
    QVERIFY(!fieldsTabVisible(*window));
    QVERIFY(window->pages()->isTabVisible(window->pages()->indexOf(window->databaseTab())));

    tick(*window, "proj7");
    QVERIFY(window->autoAnonymizeBox()->isChecked());
    QVERIFY(window->anonymization()->automatic());
    // The identifier was typed as "proj7"; it is stored in upper case, and the identifiers below
    // are built from that form.
    QCOMPARE(QString::fromStdString(window->settings().value("ProjectLeader")), QString("PROJ7"));
    QVERIFY(fieldsTabVisible(*window));
    const QStringList captions = {"Patient ID",
                                  "Accession Number",
                                  "Patient Name",
                                  "Patient Sex",
                                  "Patient Birthdate",
                                  "Referring Physician's Name",
                                  "Physician Reading Study",
                                  "Requesting Physician's Name",
                                  "Performing Physician's Name",
                                  "Institution Name",
                                  "Reason for Study"};
    // Same order as the captions. Patient ID and Patient Name show the identifier the next new
    // patient will get, the project plus a five-digit number; the rest, apart from the accession
    // number, are fixed fillers.
    const QStringList texts = {
        "PROJ7_00001",     "00001",           "PROJ7_00001",     "X",
        "XXXXXXXX",        "XXXXXXXXXXXXXXX", "XXXXXXXXXXXXXXX", "XXXXXXXXXXXXXXX",
        "XXXXXXXXXXXXXXX", "XXXXXXXXXXXXXXX", "XXXXXXXXXXXXXXX"};
    // Both lists above are indexed up to this count, so a new field needs an entry in each of
    // them.
    for (int i = 0; i < kAnonymizedFieldCount; ++i) {
        QCOMPARE(window->fieldBox(i)->text(), captions[i]);
        QVERIFY(window->fieldBox(i)->isChecked());
        QCOMPARE(window->fieldText(i)->text(), texts[i]);
    }

    // The boxes and texts reach what the server uses.
    QTest::mouseClick(window->fieldBox(3), Qt::LeftButton);
    // With the old text selected, typing replaces the row of X's instead of adding to it.
    window->fieldText(9)->selectAll();
    QTest::keyClicks(window->fieldText(9), "Anon Hospital");
    // Taken after the edits: index 3 is Patient Sex, just unticked, and index 9 is Institution
    // Name.
    const auto fields = window->anonymization()->fields();
    QVERIFY(!fields[3].enabled);
    QCOMPARE(QString::fromStdString(fields[9].text), QString("Anon Hospital"));
    // A new patient advances the Patient ID and Patient Name texts shown.
    addStudy(*window->anonymization(), "MRN1", "ACC1");
    // QTRY_COMPARE runs the event loop until the text matches or time is up, so the refresh may
    // arrive as a queued event. The name is then compared at once, which requires both texts to
    // change in the same refresh.
    QTRY_COMPARE(window->fieldText(0)->text(), QString("PROJ7_00002"));
    QCOMPARE(window->fieldText(2)->text(), QString("PROJ7_00002"));

    // Clicked directly and not through tick(), because switching off asks nothing.
    QTest::mouseClick(window->autoAnonymizeBox(), Qt::LeftButton);
    QVERIFY(!window->autoAnonymizeBox()->isChecked());
    QVERIFY(!window->anonymization()->automatic());
    QVERIFY(!fieldsTabVisible(*window));
}

// Closing the project dialog without "OK" leaves anonymisation off and the box unticked,
// with no "NULL" project made up and an earlier project identifier kept.
void AnonymizationScreensTest::dialogClosedWithoutOk() {
    // The first round has no ProjectLeader line at all. A missing name reads as "", so the same
    // comparison with the earlier value serves both rounds.
    for (const char* earlier : {"", "KEEP"}) {
        std::vector<std::string> extra;
        if (*earlier != '\0') extra.push_back(std::string("ProjectLeader=") + earlier);
        SettingsDir dir(settingsWith(extra));
        FakeListenerFactory fake;
        auto window = startWindow(dir, fake.factory());
        // Text is typed before the dialog is dismissed, which shows that "ignored" does not reach
        // the settings.
        tick(*window, "ignored", false);
        QVERIFY(!window->autoAnonymizeBox()->isChecked());
        QVERIFY(!window->anonymization()->automatic());
        QVERIFY(!fieldsTabVisible(*window));
        // isHidden() gives the label's own state even when the window is not on screen;
        // isVisible() would be false there in either case and prove nothing.
        QVERIFY(window->anonymizingLabel()->isHidden());
        QCOMPARE(QString::fromStdString(window->settings().value("ProjectLeader")),
                 QString(earlier));
        // Ticked again and confirmed: on, and the strip says for which project.
        tick(*window, "proj9");
        QVERIFY(window->anonymization()->automatic());
        QVERIFY(!window->anonymizingLabel()->isHidden());
        QCOMPARE(window->anonymizingLabel()->text(), QString("Anonymising for project PROJ9"));
        QCOMPARE(window->fieldText(0)->text(), QString("PROJ9_00001"));
    }
}

// Builds the panel alone, without a window. The labels are checked by position in the order of the
// panel's children, so adding or moving a label there shifts the numbers used here.
void AnonymizationScreensTest::dialogTexts() {
    TConfigAnonymizationPanel panel;
    QCOMPARE(panel.windowTitle(), QString("Configure Anonymization"));
    QStringList labels;
    for (QLabel* label : panel.findChildren<QLabel*>()) labels << label->text();
    // Compared first, so that a missing label fails here and not as an index out of range below.
    QCOMPARE(labels.size(), 6);
    QCOMPARE(labels[0], QString("Project Identification"));
    QVERIFY(labels[1].startsWith("Enter a name in the box below"));
    QVERIFY(labels[4].endsWith("from the anonymization database."));
    QCOMPARE(labels[5], QString("Project Identifier:"));
    QVERIFY(panel.projectIdentifierBox()->text().isEmpty());
    QVERIFY(panel.okButton()->isDefault());
    QCOMPARE(panel.okButton()->text(), QString("OK"));
}

// The first three columns are what is typed into the boxes, the last three what they must show
// after the query. The expected numbers follow from the studies that query() adds: MRN1 is patient
// 00001 with studies 00001 (ACC1) and 00002 (ACC2), the Latin-1 name is patient 00002 and the
// UTF-8 one patient 00003. Column names must match the QFETCH names.
void AnonymizationScreensTest::query_data() {
    QTest::addColumn<QString>("m");
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("i");
    QTest::addColumn<QString>("wantM");
    QTest::addColumn<QString>("wantA");
    QTest::addColumn<QString>("wantI");
    // The message appears in the box that would have held the answer: the identifier box when a
    // record number was typed, the record number box when an identifier was.
    const QString none = "No results found";
    QTest::newRow("unknown record number") << "NOPE"
                                           << ""
                                           << ""
                                           << "NOPE"
                                           << "" << none;
    QTest::newRow("record and accession") << "MRN1"
                                          << "ACC2"
                                          << ""
                                          << "MRN1"
                                          << "ACC2"
                                          << "PROJ7_00001_00002";
    // Typed in lower case, the identifier is still found and comes back in its stored upper-case
    // form.
    QTest::newRow("study identifier") << ""
                                      << ""
                                      << "proj7_00001_00002"
                                      << "MRN1"
                                      << "ACC2"
                                      << "PROJ7_00001_00002";
    // Project and one number name a patient, not a study, so the accession box stays empty.
    QTest::newRow("patient identifier") << ""
                                        << ""
                                        << "PROJ7_00002"
                                        << "M\u00fcller"
                                        << ""
                                        << "PROJ7_00002";
    // One underscore makes a patient identifier and two a study identifier; three fit neither, so
    // nothing is found and the typed text stays.
    QTest::newRow("three underscores") << ""
                                       << ""
                                       << "A_B_C_D" << none << ""
                                       << "A_B_C_D";
    // clang-format off
    QTest::newRow("typed Latin-1 record number")
        << "M\u00fcller" << "" << "" << "M\u00fcller" << "" << "PROJ7_00002";
    // The record number was stored as UTF-8 bytes and must show as one accented letter, not as two
    // Latin-1 characters.
    QTest::newRow("UTF-8 row")
        << "" << "" << "PROJ7_00003_00001" << "Jos\u00e9" << "ACC4" << "PROJ7_00003_00001";
    QTest::newRow("typed UTF-8 record number")
        << "Jos\u00e9" << "" << "" << "Jos\u00e9" << "" << "PROJ7_00003";
    // clang-format on
}

// Runs once per row, each time with a new window and an empty table, so the numbers expected by
// the rows stay the same whichever row runs first.
void AnonymizationScreensTest::query() {
    QFETCH(QString, m);
    QFETCH(QString, a);
    QFETCH(QString, i);
    QFETCH(QString, wantM);
    QFETCH(QString, wantA);
    QFETCH(QString, wantI);
    SettingsDir dir(settingsWith({"ProjectLeader=PROJ7"}));
    FakeListenerFactory fake;
    auto window = startWindow(dir, fake.factory());
    tick(*window, "proj7");
    // The order of these calls decides the numbers: patients are counted as they first appear, and
    // the second MRN1 study gets a new study number under the same patient.
    addStudy(*window->anonymization(), "MRN1", "ACC1");
    addStudy(*window->anonymization(), "MRN1", "ACC2");
    addStudy(*window->anonymization(), std::string("M\xfcller"), "ACC3");  // ISO 8859-1
    // "ISO_IR 192" is the DICOM term for UTF-8, in which the bytes C3 A9 are one letter.
    addStudy(*window->anonymization(), "Jos\xc3\xa9", "ACC4", "ISO_IR 192");

    window->medicalRecordNumberBox()->setText(m);
    window->accessionNumberBox()->setText(a);
    window->identifierBox()->setText(i);
    // Found by object name; renaming the button in the window makes this a null pointer.
    QTest::mouseClick(window->findChild<QPushButton*>("BQueryAnonymizationDatabase"),
                      Qt::LeftButton);
    // The boxes are both input and output, so the query must also leave the typed values in place
    // or rewrite them in stored form.
    QCOMPARE(window->medicalRecordNumberBox()->text(), wantM);
    QCOMPARE(window->accessionNumberBox()->text(), wantA);
    QCOMPARE(window->identifierBox()->text(), wantI);

    QTest::mouseClick(window->findChild<QPushButton*>("BClearEntries"), Qt::LeftButton);
    QVERIFY(window->medicalRecordNumberBox()->text().isEmpty());
    QVERIFY(window->accessionNumberBox()->text().isEmpty());
    QVERIFY(window->identifierBox()->text().isEmpty());
}

// Row 0 of the grid holds the column names, so an empty table shows one row and the first study
// becomes row 1.
void AnonymizationScreensTest::debugGridFollowsTheTable() {
    SettingsDir dir(settingsWith({"ProjectLeader=PROJ"}));
    FakeListenerFactory fake;
    auto window = startWindow(dir, fake.factory());
    QTableWidget* grid = window->anonymizationDebugGrid();
    QCOMPARE(grid->rowCount(), 1);
    QCOMPARE(grid->columnCount(), 24);
    QCOMPARE(grid->item(0, 0)->text(), QString("Index"));
    QCOMPARE(grid->item(0, 23)->text(), QString("AnonReasonForStudy"));
    const int size = grid->font().pointSize();
    // Widths are multiples of the font size, so the test computes them from the grid's own font
    // and does not depend on the platform's default.
    QCOMPARE(grid->columnWidth(1), size * 20);
    QCOMPARE(grid->columnWidth(8), size * 4);

    tick(*window, "PROJ");
    // The server's thread anonymises; the grid follows on the window's thread.
    std::thread server([&] { addStudy(*window->anonymization(), "MRN9", "ACC9"); });
    // The window's thread is blocked here, so anonymizing must not wait for it, or this join would
    // never end. After it the study is in the table and only the grid's update may still be
    // pending.
    server.join();
    // Runs the event loop, which an update handed over from the other thread needs in order to
    // arrive.
    QTRY_COMPARE(grid->rowCount(), 2);
    QCOMPARE(grid->item(1, 1)->text(), QString("PROJ_00001_00001"));
    QCOMPARE(grid->item(1, 2)->text(), QString("MRN9"));
}

// With the setting on, the window starts already anonymising: no dialog answer is prepared, and
// the project comes from the settings, with "lab" raised to "LAB". The inner block ends the first
// window and its directory before the second case starts.
void AnonymizationScreensTest::automaticAnonymizationSetting() {
    {
        SettingsDir dir(settingsWith({"AutomaticAnonymization=TRUE", "ProjectLeader=lab"}));
        FakeListenerFactory fake;
        auto window = startWindow(dir, fake.factory());
        QVERIFY(window->autoAnonymizeBox()->isChecked());
        QVERIFY(window->anonymization()->automatic());
        QVERIFY(fieldsTabVisible(*window));
        QCOMPARE(window->fieldText(0)->text(), QString("LAB_00001"));
        QCOMPARE(QString::fromStdString(window->settings().value("ProjectLeader")), QString("LAB"));
    }
    // Only exactly "TRUE" switches it on.
    SettingsDir dir(settingsWith({"AutomaticAnonymization=true"}));
    FakeListenerFactory fake;
    auto window = startWindow(dir, fake.factory());
    QVERIFY(!window->autoAnonymizeBox()->isChecked());
    QVERIFY(!window->anonymization()->automatic());
    QVERIFY(!fieldsTabVisible(*window));
}

// A lost database whose identifiers cannot be read back from the tree: the window says so.
void AnonymizationScreensTest::refusalIsShown() {
    // The files below must exist before startWindow, because the refusal is expected as soon as
    // the window has started. The folder LAB_00001 shows that an identifier was already given out,
    // while the contents of both files are plain text from which no identifier can be recovered.
    SettingsDir dir(settingsWith({"AutomaticAnonymization=TRUE", "ProjectLeader=lab"}));
    QDir base(QString::fromStdString(dir.path()));
    QVERIFY(base.mkpath("AnonymizedDicomImages/LAB_00001") && base.mkpath("Receiver"));
    for (const char* name : {"AnonymizedDicomImages/LAB_00001/1.2.3.dcm", "Receiver/xyzzy.kdb"}) {
        QFile file(base.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not what it should be");
    }
    FakeListenerFactory fake;
    auto window = startWindow(dir, fake.factory());
    // startWindow has returned with the box still present, so the message must not block the
    // start. It is looked up by object name.
    auto* box = window->findChild<QMessageBox*>("AnonymizationRefused");
    QVERIFY(box != nullptr);
    QVERIFY(box->text().contains("restore the database from a backup"));
    QVERIFY(!window->anonymization()->refusal().empty());
}

// Makes pictures and runs only on request; without the variable it is reported as skipped and
// writes nothing.
void AnonymizationScreensTest::screenshots() {
    const QString directory = qEnvironmentVariable("KELDRIN_SCREENSHOT_DIR");
    if (directory.isEmpty()) QSKIP("KELDRIN_SCREENSHOT_DIR names no directory");
    SettingsDir dir(settingsWith({"ApplicationTitle=Keldrin DICOM Receiver", "ProjectLeader=SMITH",
                                  "AutomaticAnonymization=TRUE"}));
    FakeListenerFactory fake;
    auto window = startWindow(dir, fake.factory());
    window->resize(760, 593);
    window->show();
    // Three studies of two patients: the first two share a record number, so they become studies
    // 00001 and 00002 of patient 00001.
    const char* studies[][3] = {{"MRN004711", "ACC2002", "DOE^JANE"},
                                {"MRN004711", "ACC2107", "DOE^JANE"},
                                {"MRN008815", "ACC3001", "ROE^RICHARD"}};
    for (const auto& study : studies) {
        DcmDumpList list;
        list.append("00100020", study[0]);
        list.append("00080050", study[1]);
        list.append("00100010", study[2]);
        list.append("00100040", "F");
        list.append("00100030", "19610704");
        list.append("00080090", "SMITH^JOHN");
        list.append("00080080", "General Hospital");
        window->anonymization()->anonymizeValues(list);
    }
    // Three studies and the row of column names; waiting here makes sure the later picture of the
    // grid is complete.
    QTRY_COMPARE(window->anonymizationDebugGrid()->rowCount(), 4);
    // Brings the tab to the front and gives it 100 ms of event loop to paint before the grab.
    // Saving fails if the directory does not exist, as it is not created here.
    auto shoot = [&](QWidget* tab, const char* name) {
        window->pages()->setCurrentWidget(tab);
        QTest::qWait(100);
        QVERIFY(window->grab().save(directory + "/" + name));
    };
    shoot(window->autoFieldsTab(), "anonymization-fields-tab.png");
    window->pages()->setCurrentWidget(window->databaseTab());
    // The second study of the first patient, so the picture shows MRN004711 and ACC2107 filled in
    // by the query.
    window->identifierBox()->setText("smith_00001_00002");
    QTest::mouseClick(window->findChild<QPushButton*>("BQueryAnonymizationDatabase"),
                      Qt::LeftButton);
    shoot(window->databaseTab(), "anonymization-database-tab.png");
    window->PortNumberLabelDblClick(true);
    shoot(window->debugTab(), "anonymization-debug-tab.png");
}

// Supplies main() with a QApplication, which widgets need. The moc file has to be included below
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(AnonymizationScreensTest)
#include "anonymization_test.moc"
