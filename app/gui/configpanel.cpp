/*
 * Shows the three connection values in a dialog and prints them on request. The constructor
 * creates empty value labels and SetConnectionSummary() fills them. The printout reads its values
 * back from those labels, so paper and screen agree, and the summary has to be set before
 * printing. A click on the print button leads from the printer dialog through printTo() and
 * paintPrintout() to printLines(), which fixes the text positions.
 */
#include "configpanel.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// printLines() repeats this wording broken into lines by hand, so a change here has to be made
// there as well. The support note is shared by both.
const char* const kInstruction =
    "         To configure any DICOM sending device (modality or archive) to send images to "
    "Keldrin, please use the following parameters to designate Keldrin as a DICOM destination "
    "on each desired DICOM sending device.";
const char* const kSupportNote =
    "(If necessary, please consult your local modality or archive support representative for help)";

}  // namespace

TConfigureBox::TConfigureBox(QWidget* parent) : QDialog(parent) {
    setObjectName("ConfigureBox");
    setWindowTitle(kCaption);
    setFixedSize(654, 296);
    setModal(true);
    // Dark ground so that the bold yellow values stand out.
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, QColor(22, 44, 96));
    colours.setColor(QPalette::WindowText, Qt::white);
    setPalette(colours);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(18, 10, 18, 12);
    column->setSpacing(6);

    auto* product = new QLabel("Keldrin", this);
    QFont big = product->font();
    big.setPointSize(22);
    big.setBold(true);
    product->setFont(big);
    product->setAlignment(Qt::AlignHCenter);
    column->addWidget(product);

    auto* instruction = new QLabel(kInstruction, this);
    instruction->setWordWrap(true);
    column->addWidget(instruction);
    auto* note = new QLabel(kSupportNote, this);
    note->setWordWrap(true);
    column->addWidget(note);

    auto* values = new QGridLayout();
    values->setHorizontalSpacing(14);
    values->setVerticalSpacing(2);
    QFont valueFont = font();
    valueFont.setBold(true);
    valueFont.setPointSize(valueFont.pointSize() + 2);
    // Starts from the dialog's palette and changes only the text colour, so the values keep the
    // same dark ground.
    QPalette yellow = colours;
    yellow.setColor(QPalette::WindowText, QColor(255, 230, 0));
    const char* captions[] = {"AE Title:", "IP Address:", "Port Number:    "};
    // Addresses of the members, since the labels do not exist yet; the loop stores each new label
    // through them. The three arrays run in parallel, and SetConnectionSummary() uses the same
    // order.
    QLabel** targets[] = {&aeValue_, &ipValue_, &portValue_};
    const char* names[] = {"AETitleValue", "IPAddressValue", "PortNumberValue"};
    for (int i = 0; i < 3; ++i) {
        auto* caption = new QLabel(captions[i], this);
        caption->setFont(valueFont);
        auto* value = new QLabel(this);
        value->setObjectName(names[i]);
        value->setFont(valueFont);
        value->setPalette(yellow);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        values->addWidget(caption, i, 1);
        values->addWidget(value, i, 2);
        *targets[i] = value;
    }
    // Columns 0 and 3 are empty and share the spare width 2 to 3: of 100 spare pixels, 40 go to
    // the left and 60 to the right of the values.
    values->setColumnStretch(0, 2);
    values->setColumnStretch(3, 3);
    column->addLayout(values);
    column->addStretch(1);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* ok = new QPushButton("OK", this);
    ok->setObjectName("OKButton");
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* print = new QPushButton("Print This Window", this);
    print->setObjectName("PrintButton");
    // Buttons in a QDialog are auto-default, so with the focus here Enter would start a print;
    // switched off, Enter stays with OK.
    print->setAutoDefault(false);
    connect(print, &QPushButton::clicked, this, &TConfigureBox::PrintButtonClick);
    buttons->addWidget(ok);
    buttons->addSpacing(20);
    buttons->addWidget(print);
    buttons->addStretch(1);
    column->addLayout(buttons);
}

// Always sets all three labels: a missing entry empties its label instead of leaving an old value,
// and entries after the third are ignored. A summary of one text fills the AE title and blanks the
// other two.
void TConfigureBox::SetConnectionSummary(const std::vector<std::string>& summary) {
    QLabel* targets[] = {aeValue_, ipValue_, portValue_};
    for (size_t i = 0; i < 3; ++i) {
        const std::string text = i < summary.size() ? summary[i] : std::string();
        targets[i]->setText(QString::fromUtf8(text.data(), static_cast<int>(text.size())));
    }
}

// Each y is a line number times the pitch, counted from the top, and skipped numbers such as 16
// and 18 leave blank lines. With a pitch of 60, "AE Title:" and its value both get 19 * 60 = 1140.
// The x values are fixed and do not scale with the pitch.
std::vector<TConfigureBox::PrintLine> TConfigureBox::printLines(int pitch) const {
    return {
        {700, 10 * pitch, "Configure Keldrin"},
        {100, 12 * pitch,
         "         To configure any DICOM sending device (modality or archive) to send images"},
        {100, 13 * pitch, "to Keldrin, please use the following parameters to designate"},
        {100, 14 * pitch, "Keldrin as a DICOM destination on each desired DICOM sending"},
        {100, 15 * pitch, "device."},
        {100, 17 * pitch, kSupportNote},
        {600, 19 * pitch, "AE Title:"},
        {1200, 19 * pitch, aeValue_->text()},
        {600, 20 * pitch, "IP Address:"},
        {1200, 20 * pitch, ipValue_->text()},
        {600, 21 * pitch, "Port Number:"},
        {1200, 21 * pitch, portValue_->text()},
    };
}

void TConfigureBox::paintPrintout(QPainter& painter) const {
    QFont font = painter.font();
    font.setPointSize(12);
    painter.setFont(font);
    // Measured on the painter's own device after the font is set, so the sizes are in printer
    // units and not screen pixels. A text height of 50 gives a pitch of 60, and with an ascent of
    // 40 a line whose top is 1140 is drawn at 1180.
    const QFontMetrics metrics(painter.font(), painter.device());
    // The pitch is the height of the text "H" in this font (its line height, as a
    // text extent gives it) plus 10 printer units.
    const int pitch = metrics.size(0, QStringLiteral("H")).height() + 10;
    // Positions are the texts' top-left corners; QPainter draws on the base line.
    for (const PrintLine& line : printLines(pitch))
        painter.drawText(line.x, line.y + metrics.ascent(), line.text);
}

bool TConfigureBox::printTo(QPrinter& printer) {
    ++printJobs_;
    // Set before begin(), which starts the job under this name.
    printer.setDocName(kCaption);
    QPainter painter;
    if (!painter.begin(&printer)) {
        QMessageBox::critical(this, kCaption, "The print job could not be started.");
        return false;
    }
    paintPrintout(painter);
    // Ends the job while the printer still exists, before success is reported.
    painter.end();
    return true;
}

// The dialog writes the user's choices into the printer object, which is then passed on.
// Cancelling returns before printTo(), so no job is counted. The result needs no handling here
// because printTo() shows its own message on failure.
void TConfigureBox::PrintButtonClick() {
    QPrinter printer(QPrinter::HighResolution);
    QPrintDialog dialog(&printer, this);
    dialog.setObjectName("PrintDialog");
    if (dialog.exec() != QDialog::Accepted) return;
    printTo(printer);
}
