/*
 * Asks for the project identifier in a modal dialog and hands it to the Anonymization given
 * beforehand. The constructor only lays out the explanation, the entry box and the OK button; the
 * one write happens when OK is clicked, just before the dialog closes. Closing it in another way
 * stores nothing. The box is not cleared between showings, so it opens again with the text last
 * typed.
 */
#include "anonymizationpanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Anonymization.h"

namespace {

// Adjacent literals join into one paragraph and only a comma begins the next, so a dropped comma
// would silently merge two. The constructor makes one label per entry.
const char* const kParagraphs[] = {
    "Enter a name in the box below to identify your anonymized studies.  For example, you may "
    "want to enter your last name or another unique identifier for these studies.",
    "The project identifier entered below will be used to group anonymized studies together.  "
    "The first study that arrives for this identifier is given the identifying name along with "
    "an underscore and two sets of numbers also separated by an underscore.",
    "The first number identifies a patient and the second number identifies a particular study "
    "of the patient, i.e. a unique accession number.",
    "Project identifiers may be changed at any time prior to receiving studies.  If new "
    "patients are anonymized under an existing project identifier, they will be given the next "
    "higher anonymized patient number from the anonymization database.",
};

}  // namespace

TConfigAnonymizationPanel::TConfigAnonymizationPanel(QWidget* parent) : QDialog(parent) {
    setObjectName("ConfigAnonymizationPanel");
    setWindowTitle(kCaption);
    setModal(true);
    setMinimumWidth(480);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(18, 12, 18, 12);
    column->setSpacing(8);
    auto* title = new QLabel("Project Identification", this);
    title->setObjectName("ProjectIdentificationTitle");
    QFont big = title->font();
    big.setPointSize(big.pointSize() + 6);
    big.setBold(true);
    title->setFont(big);
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    for (const char* text : kParagraphs) {
        auto* paragraph = new QLabel(text, this);
        paragraph->setWordWrap(true);
        column->addWidget(paragraph);
    }

    auto* row = new QHBoxLayout();
    row->addWidget(new QLabel("Project Identifier:", this));
    project_ = new QLineEdit(this);
    project_->setObjectName("ProjectIdentifier");
    row->addWidget(project_, 1);
    column->addLayout(row);

    ok_ = new QPushButton("OK", this);
    ok_->setObjectName("BProjectLeader");
    ok_->setDefault(true);
    connect(ok_, &QPushButton::clicked, this, &TConfigAnonymizationPanel::BProjectLeaderClick);
    column->addWidget(ok_, 0, Qt::AlignHCenter);
}

// The identifier is stored before accept(), because accept() ends exec() and the main window then
// recomputes the current identifier from it. With no Anonymization set, the dialog just closes.
void TConfigAnonymizationPanel::BProjectLeaderClick() {
    if (anonymization_ != nullptr) anonymization_->setProjectLeader(project_->text().toStdString());
    accept();
}
