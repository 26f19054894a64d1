// The Configure box (values and printout), the help window and the About box.
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPrinter>
#include <QTemporaryDir>
#include <QTest>

#include "about.h"
#include "configpanel.h"
#include "gui_helpers.h"
#include "helpfile.h"

// Qt Test runs the private slots in the order declared here. Each slot builds its own widgets, so
// no slot relies on what an earlier one left behind.
class DialogsTest : public QObject {
    Q_OBJECT
  private slots:
    void configureValues();
    void printedLayout();
    void printToPdf();
    void cancelledPrintDialogPrintsNothing();
    void helpTopicsInOrder();
    void aboutBox();
};

void DialogsTest::configureValues() {
    TConfigureBox box;
    QCOMPARE(box.windowTitle(), QString("Configure Keldrin"));
    QCOMPARE(box.size(), QSize(654, 296));
    box.SetConnectionSummary({"KELDRIN", "10.1.2.3", "11112"});
    QCOMPARE(box.aeTitleValue()->text(), QString("KELDRIN"));
    QCOMPARE(box.ipAddressValue()->text(), QString("10.1.2.3"));
    QCOMPARE(box.portValue()->text(), QString("11112"));
    for (QLabel* value : {box.aeTitleValue(), box.ipAddressValue(), box.portValue()}) {
        QVERIFY(value->font().bold());
        QCOMPARE(value->palette().color(QPalette::WindowText), QColor(255, 230, 0));
    }
    // A short summary leaves the missing values empty instead of failing.
    box.SetConnectionSummary({"ONLY"});
    QCOMPARE(box.ipAddressValue()->text(), QString());
}

// Paints onto the recording device instead of a printer, then compares each text and its baseline
// with a table, entry by entry.
void DialogsTest::printedLayout() {
    TConfigureBox box;
    box.SetConnectionSummary({"KELDRIN", "10.1.2.3", "11112"});
    // The labels, not the summary, are printed.
    box.portValue()->setText("4242");

    RecordingDevice device(600);
    QPainter painter(&device);
    box.paintPrintout(painter);
    painter.end();

    QFont font;
    font.setPointSize(12);
    // Passing the device scales the metrics to its 600 dpi. Metrics for an ordinary screen would
    // be much smaller, and the expected baselines would not match.
    const QFontMetrics metrics(font, &device);
    const int pitch = metrics.height() + 10;
    // Entries give a line number, not a position, so the table holds for whatever font the system
    // supplies.
    struct Expected {
        int line;
        int x;
        const char* text;
    };
    // The numbers skipped between 10 and 21 (11, 16 and 18) are lines left blank. Entries that
    // share a number are a label at 600 and its value at 1200.
    const Expected expected[] = {
        {10, 700, "Configure Keldrin"},
        {12, 100,
         "         To configure any DICOM sending device (modality or archive) to send images"},
        {13, 100, "to Keldrin, please use the following parameters to designate"},
        {14, 100, "Keldrin as a DICOM destination on each desired DICOM sending"},
        {15, 100, "device."},
        {17, 100,
         "(If necessary, please consult your local modality or archive support representative for "
         "help)"},
        {19, 600, "AE Title:"},
        {19, 1200, "KELDRIN"},
        {20, 600, "IP Address:"},
        {20, 1200, "10.1.2.3"},
        {21, 600, "Port Number:"},
        {21, 1200, "4242"},
    };
    // Comparing the counts first catches extra or missing texts and keeps expected[i] within its
    // 12 entries, because a failed QCOMPARE leaves the function.
    QCOMPARE(device.texts.size(), std::size(expected));
    for (size_t i = 0; i < device.texts.size(); ++i) {
        const RecordingDevice::Text& got = device.texts[i];
        QCOMPARE(got.text, QString(expected[i].text));
        QCOMPARE(qRound(got.baseline.x()), expected[i].x);
        // Line n has its top at n x pitch; texts are drawn on their base line.
        QCOMPARE(qRound(got.baseline.y()), expected[i].line * pitch + metrics.ascent());
    }
    // 12 points at 600 dpi: 100 units per em, so the pitch is well above 10.
    QVERIFY(pitch > 100);
}

void DialogsTest::printToPdf() {
    QTemporaryDir dir;
    const QString path = dir.filePath("configure.pdf");
    TConfigureBox box;
    box.SetConnectionSummary({"KELDRIN", "10.1.2.3", "11112"});
    QPrinter printer(QPrinter::HighResolution);
    // PDF output to a file needs no printer on the machine.
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(path);
    QVERIFY(box.printTo(printer));
    QCOMPARE(printer.docName(), QString("Configure Keldrin"));
    QFile pdf(path);
    QVERIFY(pdf.open(QIODevice::ReadOnly));
    QVERIFY(pdf.read(5) == "%PDF-");
    // The counter must show the finished job; the cancelled dialog in the next test must leave it
    // at 0.
    QCOMPARE(box.printJobs(), 1);
}

void DialogsTest::cancelledPrintDialogPrintsNothing() {
    TConfigureBox box;
    box.show();
    bool sawPrintDialog = false;
    // Armed before the click, because PrintButtonClick() blocks while the dialog is open. The
    // answer comes from a timer that keeps firing in the dialog's own event loop.
    ModalAnswer cancel([&](QWidget* modal) {
        sawPrintDialog = modal->inherits("QPrintDialog");
        if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
    });
    box.PrintButtonClick();
    QVERIFY(cancel.answered());
    QVERIFY(sawPrintDialog);
    QCOMPARE(box.printJobs(), 0);
}

void DialogsTest::helpTopicsInOrder() {
    THelpFileForm help;
    QCOMPARE(help.windowTitle(), QString("Help for Keldrin"));
    QCOMPARE(help.minimumWidth(), 510);
    QCOMPARE(help.maximumWidth(), 610);
    // Equal limits fix the height, while the width may vary from 510 to 610.
    QCOMPARE(help.minimumHeight(), help.maximumHeight());
    QVERIFY(help.text()->isReadOnly());
    const QString text = help.text()->toPlainText();
    // One marker per topic, in the order the topics must come.
    const char* markers[] = {
        "  Important!!!",
        "Help | Config",
        "left to right",
        "Keldrin.ini",
        "1000 lines",
        "registry",
        "default 512 pixels",
        "(null)",
        "DirectoryStructure=0x00100020/0x00080060/0x00080050_0x00080020_0x00080030/0x00200011",
        "DirectoryStructure=\n",
        "IMAGE_TYPE                  0x00080008",
        "SERIES_NUMBER               0x00200011",
        "Automatically Anonymize Incoming Studies",
        "\"Automatic Anonymization Fields\"",
        "\"Anonymization Database\"",
        "\"AnonymizedDicomImages\"",
        "lost",
    };
    // Each search starts at the previous hit, so a marker that stands only earlier in the text is
    // not found. This checks the order as well as the presence.
    int at = 0;
    for (const char* marker : markers) {
        const int found = text.indexOf(QString(marker), at);
        QVERIFY2(found >= 0, marker);
        at = found;
    }
    QVERIFY(!text.contains("Tolvane"));
    QVERIFY(!text.contains(".exe"));
}

void DialogsTest::aboutBox() {
    TAboutBox about;
    QCOMPARE(about.windowTitle(), QString("About Keldrin"));
    QCOMPARE(about.size(), QSize(438, 598));
    QStringList texts;
    for (QLabel* label : about.findChildren<QLabel*>()) texts << label->text();
    QVERIFY(texts.contains("Keldrin"));
    QVERIFY(texts.contains("Version 3.0"));
    // One label with a picture is enough; labels that hold only text have a null pixmap and do not
    // count against it.
    bool picture = false;
    for (QLabel* label : about.findChildren<QLabel*>()) picture |= !label->pixmap().isNull();
    QVERIFY(picture);
}

QTEST_MAIN(DialogsTest)
#include "dialogs_test.moc"
