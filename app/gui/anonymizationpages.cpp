// The anonymisation pages of the main window: the check box, the "Automatic
// Anonymization Fields" tab, the "Anonymization Database" tab with its query, and the
// grid of the "Anonymization Debug" tab.
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "Anonymization.h"
#include "anonymizationpanel.h"
#include "dcmcharset.h"
#include "mainwindow.h"

namespace {

// Cell texts are the bytes of the element: shown in the character set of the object they
// came from where it is known, in ISO 8859-1 otherwise.
QString cellText(const std::string& bytes, const std::string& characterSet, bool known) {
    // decode() returns UTF-8, which fromUtf8() expects. Without a known set, fromLatin1() maps
    // each byte to the character of the same number, so no byte is lost.
    if (known) {
        const std::string text = DcmCharacterSet(characterSet).decode(bytes);
        return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
    }
    return QString::fromLatin1(bytes.data(), static_cast<int>(bytes.size()));
}

// Typed text as the bytes the table holds: ISO 8859-1 where that can hold it.
std::string typedBytes(const QString& text) {
    // One character above 0xFF sends the whole text to UTF-8, so a value does not mix two
    // encodings. "Müller" gives six bytes with ü as FC; "Łuk" gives C5 81 75 6B.
    for (QChar c : text) {
        if (c.unicode() > 0xff) return text.toStdString();
    }
    const QByteArray latin1 = text.toLatin1();
    return std::string(latin1.constData(), static_cast<size_t>(latin1.size()));
}

QLabel* caption(const char* text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    return label;
}

}  // namespace

// The fields and database pages are created before the methods that fill them, which use them as
// parents. The pages become children of pages_ here but not tabs: the fields page must be a tab
// before anonymizationStarted() looks it up with indexOf().
void TTolvaneKeldrin::buildAnonymizationPages() {
    autoFieldsTab_ = new QWidget(pages_);
    autoFieldsTab_->setObjectName("AutomaticAnonymizationFields");
    buildFieldsTab();
    databaseTab_ = new QWidget(pages_);
    databaseTab_->setObjectName("AnonymizationDatabase");
    buildDatabaseTab();

    debugTab_ = new QWidget(pages_);
    debugTab_->setObjectName("AnonymizationDebug");
    auto* debugColumn = new QVBoxLayout(debugTab_);
    debugGrid_ = new QTableWidget(1, AnonymizationDatabase::kColumns, debugTab_);
    debugGrid_->setObjectName("AnonymizationDebugGrid");
    // Editing is off because the grid is a copy: a typed change would not reach the table, and the
    // next refresh would overwrite it.
    debugGrid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    debugGrid_->horizontalHeader()->setVisible(false);
    debugGrid_->verticalHeader()->setVisible(false);
    debugColumn->addWidget(debugGrid_);
}

// The row number i ties the parts together: it picks the entry of kAnonymizedFields, the two
// widgets and the field passed to the Anonymization. refreshAnonymizationPages() reads fields() by
// the same number, so the orders must agree.
void TTolvaneKeldrin::buildFieldsTab() {
    auto* column = new QVBoxLayout(autoFieldsTab_);
    auto* heading = new QLabel(
        "The following checked fields will be automatically anonymized with the associated "
        "default values.",
        autoFieldsTab_);
    heading->setWordWrap(true);
    column->addWidget(heading);
    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(4);
    for (int i = 0; i < kAnonymizedFieldCount; ++i) {
        const AnonymizedField& field = kAnonymizedFields[i];
        auto* box = new QCheckBox(field.caption, autoFieldsTab_);
        box->setObjectName(QString("CBField%1").arg(field.listName));
        // Set before the signal is connected, so this starting tick is not passed on as a user's
        // choice.
        box->setChecked(true);
        auto* text = new QLineEdit(field.defaultText, autoFieldsTab_);
        text->setObjectName(QString("EField%1").arg(field.listName));
        // toggled() is emitted for setChecked() as well as for clicks, which is why the refresh
        // blocks the box's signals. The lambda copies i, as the loop variable is gone when it
        // runs.
        connect(box, &QCheckBox::toggled, this, [this, i](bool on) {
            if (anonymization_ != nullptr) anonymization_->setFieldEnabled(i, on);
        });
        // textEdited() comes from typing but not from setText(), so the refresh can write the
        // field without calling back here.
        connect(text, &QLineEdit::textEdited, this, [this, i](const QString& typed) {
            if (anonymization_ != nullptr) anonymization_->setFieldText(i, typedBytes(typed));
        });
        grid->addWidget(box, i, 0);
        grid->addWidget(text, i, 1);
        fieldBoxes_[i] = box;
        fieldTexts_[i] = text;
    }
    grid->setColumnStretch(1, 1);
    column->addLayout(grid);
    column->addStretch(1);
}

void TTolvaneKeldrin::buildDatabaseTab() {
    auto* column = new QVBoxLayout(databaseTab_);
    auto* title = new QLabel("Patient Identification", databaseTab_);
    QFont big = title->font();
    big.setPointSize(big.pointSize() + 4);
    big.setBold(true);
    title->setFont(big);
    column->addWidget(title);

    auto* numbers = new QGridLayout();
    numbers->addWidget(caption("Medical Record Number", databaseTab_), 0, 0);
    numbers->addWidget(caption("Accession Number", databaseTab_), 0, 2);
    queryRecord_ = new QLineEdit(databaseTab_);
    queryRecord_->setObjectName("EMedicalRecordNumber");
    queryAccession_ = new QLineEdit(databaseTab_);
    queryAccession_->setObjectName("EAccessionNumber");
    numbers->addWidget(queryRecord_, 1, 0);
    numbers->addWidget(caption("And / Or", databaseTab_), 1, 1, Qt::AlignCenter);
    numbers->addWidget(queryAccession_, 1, 2);
    // The two entry columns share the spare width, and the middle one stays as wide as its label.
    numbers->setColumnStretch(0, 1);
    numbers->setColumnStretch(2, 1);
    column->addLayout(numbers);

    column->addWidget(caption("Current Anonymization Identifier (May be Changed)", databaseTab_));
    queryIdentifier_ = new QLineEdit(databaseTab_);
    queryIdentifier_->setObjectName("EAnonymizationIdentifier");
    column->addWidget(queryIdentifier_);

    auto* buttons = new QHBoxLayout();
    auto* clear = new QPushButton("Clear Query Entries", databaseTab_);
    clear->setObjectName("BClearEntries");
    connect(clear, &QPushButton::clicked, this, &TTolvaneKeldrin::BClearEntriesClick);
    auto* query = new QPushButton("Query Anonymization Database", databaseTab_);
    query->setObjectName("BQueryAnonymizationDatabase");
    connect(query, &QPushButton::clicked, this, &TTolvaneKeldrin::BQueryAnonymizationDatabaseClick);
    buttons->addWidget(clear);
    buttons->addWidget(query);
    buttons->addStretch(1);
    column->addLayout(buttons);
    queryResult_ = new QLabel(databaseTab_);
    queryResult_->setObjectName("QueryResult");
    column->addWidget(queryResult_);
    column->addStretch(1);
}

// KeldrinShell::start() calls this near its end and the shell keeps ownership: the window holds a
// plain pointer, so the object must live as long as the pages use it.
void TTolvaneKeldrin::anonymizationStarted(Anonymization& anonymization) {
    anonymization_ = &anonymization;
    anonymizationPanel_->setAnonymization(&anonymization);
    // Changes come from the server thread too: the pages follow on this thread.
    anonymization.setChangeObserver([this] {
        // exchange() returns the former value: the first change sets the flag and queues a
        // refresh, and further ones return at once while it is waiting. Fifty quick changes may
        // thus cost one redraw of the table.
        if (refreshQueued_.exchange(true)) return;
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Cleared before the refresh reads the data. A change that comes in during the
                // refresh then queues another one; cleared afterwards, that change could stay
                // unseen.
                refreshQueued_ = false;
                refreshAnonymizationPages();
            },
            Qt::QueuedConnection);
    });
    autoAnonymize_->setEnabled(true);
    // The check box starts as the switch is (AutomaticAnonymization may have set it).
    autoAnonymize_->setChecked(anonymization.automatic());
    pages_->setTabVisible(pages_->indexOf(autoFieldsTab_), anonymization.automatic());
    refreshAnonymizationPages();
    // The log says it too; the window's user may be the one who must act.
    const std::string refusal = anonymization.refusal();
    if (!refusal.empty())
        showError("AnonymizationRefused",
                  QString::fromStdString("Anonymization is refused until the administrator acts: " +
                                         refusal));
}

// Brings the switch in line with the check box. Ticking asks for the project first through the
// modal panel; unticking takes effect at once and leaves the project as it is.
void TTolvaneKeldrin::CBAutoAnonymizeClick() {
    if (anonymization_ == nullptr) return;
    if (autoAnonymize_->isChecked()) {
        // Anonymisation starts only for a project the user confirmed with "OK": closing the
        // dialog any other way leaves it off and the box unticked, so that no study is
        // filed under a project nobody chose.
        if (anonymizationPanel_->exec() != QDialog::Accepted) {
            autoAnonymize_->setChecked(false);
            refreshAnonymizationPages();
            return;
        }
        // Numbered from the table (for the project just given) before the first object
        // can arrive.
        anonymization_->setAutomatic(true);
        pages_->setTabVisible(pages_->indexOf(autoFieldsTab_), true);
    } else {
        anonymization_->setAutomatic(false);
        pages_->setTabVisible(pages_->indexOf(autoFieldsTab_), false);
    }
    refreshAnonymizationPages();
}

void TTolvaneKeldrin::BClearEntriesClick() {
    queryRecord_->clear();
    queryAccession_->clear();
    queryIdentifier_->clear();
}

// Looks up the typed entries and writes back what changed. query() can alter the entries passed to
// it and reports the row it found; 0 means none, since row 0 holds the titles.
void TTolvaneKeldrin::BQueryAnonymizationDatabaseClick() {
    if (anonymization_ == nullptr) return;
    QueryEntries entries{typedBytes(queryRecord_->text()), typedBytes(queryAccession_->text()),
                         typedBytes(queryIdentifier_->text())};
    // Kept for the comparison at the end: an entry whose bytes are unchanged is not written to its
    // field again.
    const QueryEntries before = entries;
    size_t row = 0;
    anonymization_->query(entries, &row);
    const QString typed = queryRecord_->text() + queryAccession_->text() + queryIdentifier_->text();
    // ASCII text has the same bytes in both encodings, so a second query would ask the same thing
    // again. One ü in any of the three entries is enough to try it.
    bool ascii = true;
    for (QChar c : typed) ascii = ascii && c.unicode() < 0x80;
    if (row == 0 && !ascii) {
        // Not found as ISO 8859-1 bytes: the rows of UTF-8 objects hold UTF-8.
        QueryEntries utf8{queryRecord_->text().toStdString(), queryAccession_->text().toStdString(),
                          queryIdentifier_->text().toStdString()};
        // The second attempt works on its own copy: if it finds no row either, entries keeps what
        // the first query left in it.
        size_t utf8Row = 0;
        anonymization_->query(utf8, &utf8Row);
        if (utf8Row != 0) {
            entries = utf8;
            row = utf8Row;
        }
    }
    const std::string characterSet = anonymization_->characterSet(row);
    const bool known = anonymization_->characterSetKnown(row);
    if (entries.medicalRecordNumber != before.medicalRecordNumber)
        queryRecord_->setText(cellText(entries.medicalRecordNumber, characterSet, known));
    if (entries.accessionNumber != before.accessionNumber)
        queryAccession_->setText(cellText(entries.accessionNumber, characterSet, known));
    if (entries.identifier != before.identifier)
        queryIdentifier_->setText(cellText(entries.identifier, characterSet, known));
}

void TTolvaneKeldrin::refreshAnonymizationPages() {
    if (anonymization_ == nullptr) return;
    // Beside the check box: whether, and for which project, studies are anonymised now
    // (the project is the current identifier up to its last "_").
    const bool on = anonymization_->automatic();
    const std::string current = anonymization_->currentIdentifier();
    // "Trial_A_0007" gives "Trial_A". Without a "_" rfind() returns npos, and substr() then takes
    // the whole identifier.
    const std::string project = current.substr(0, current.rfind('_'));
    anonymizingLabel_->setText(on ? "Anonymising for project " + cellText(project, {}, false)
                                  : QString());
    anonymizingLabel_->setVisible(on);
    const auto fields = anonymization_->fields();
    for (int i = 0; i < kAnonymizedFieldCount; ++i) {
        const QString text = cellText(fields[i].text, std::string(), false);
        // setText() moves the cursor to the end, so an equal text is left alone; otherwise a
        // refresh would disturb someone typing in the middle of the field.
        if (fieldTexts_[i]->text() != text) fieldTexts_[i]->setText(text);
        if (fieldBoxes_[i]->isChecked() != fields[i].enabled) {
            // Without the block, setChecked() would emit toggled() and send the value just read
            // back through setFieldEnabled().
            fieldBoxes_[i]->blockSignals(true);
            fieldBoxes_[i]->setChecked(fields[i].enabled);
            fieldBoxes_[i]->blockSignals(false);
        }
    }
    // The debug grid is a copy of the table, titles in row 0.
    const auto rows = anonymization_->table();
    // rows is a local copy, so its size and cells hold still through the loops. Lowering the count
    // deletes the surplus items.
    debugGrid_->setRowCount(static_cast<int>(rows.size()));
    debugGrid_->setColumnCount(AnonymizationDatabase::kColumns);
    // pointSize() is -1 for a font sized in pixels, and 9 then takes its place. A width factor of
    // 10 at 9 points gives a column of 90 pixels.
    const int size = debugGrid_->font().pointSize() > 0 ? debugGrid_->font().pointSize() : 9;
    for (int c = 0; c < AnonymizationDatabase::kColumns; ++c)
        debugGrid_->setColumnWidth(c, size * AnonymizationDatabase::kWidthFactors[c]);
    for (size_t r = 0; r < rows.size(); ++r) {
        const std::string characterSet = anonymization_->characterSet(r);
        const bool known = anonymization_->characterSetKnown(r);
        // The second test keeps the index inside a row that holds fewer cells than kColumns.
        for (int c = 0; c < AnonymizationDatabase::kColumns && c < static_cast<int>(rows[r].size());
             ++c) {
            const QString text = cellText(rows[r][c], characterSet, known);
            // item() is null for a cell not filled before. setItem() hands the new item to the
            // grid, which deletes it in the end; later refreshes reuse it and write to it only
            // when the text differs.
            QTableWidgetItem* item = debugGrid_->item(static_cast<int>(r), c);
            if (item == nullptr) {
                debugGrid_->setItem(static_cast<int>(r), c, new QTableWidgetItem(text));
            } else if (item->text() != text) {
                item->setText(text);
            }
        }
    }
}
