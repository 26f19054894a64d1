/*
 * Shows the studies recorded in an index file as a searchable table and opens the folder of the
 * chosen one. A one-second timer drives poll(), which opens the index once its file exists and
 * afterwards compares change stamps, so the table is refilled only when the stamp differs or the
 * search text changes. refresh() copies the query result into studies_ and the grid row by row,
 * and openSelectedFolder() relies on that shared row order. Nothing is shown until setIndexPath()
 * has named the file and started the timer.
 */
#include "storedstudies.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <filesystem>

#include "dcmcharset.h"

namespace {

// The order is fixed by refresh(), which fills its cells by position and right-aligns columns 4
// and 5; column 0 takes the spare width.
const char* const kColumns[] = {"Patient's Name", "Patient ID", "Study Date",   "Modalities",
                                "Series",         "Images",     "Last Received"};
constexpr int kColumnCount = sizeof kColumns / sizeof kColumns[0];

QString text(const std::string& value) { return QString::fromUtf8(value.c_str()); }

}  // namespace

TStoredStudiesPanel::TStoredStudiesPanel(QWidget* parent) : QWidget(parent) {
    setObjectName("StoredStudiesTab");
    auto* column = new QVBoxLayout(this);
    auto* row = new QHBoxLayout();
    auto* label = new QLabel("Search:", this);
    search_ = new QLineEdit(this);
    search_->setObjectName("StoredStudiesSearch");
    search_->setPlaceholderText("patient's name, ID, study date or modality");
    search_->setClearButtonEnabled(true);
    label->setBuddy(search_);
    openFolderButton_ = new QPushButton("Open Folder", this);
    openFolderButton_->setObjectName("BOpenFolder");
    openFolderButton_->setEnabled(false);
    row->addWidget(label);
    row->addWidget(search_, 1);
    row->addWidget(openFolderButton_);
    column->addLayout(row);

    grid_ = new QTableWidget(0, kColumnCount, this);
    grid_->setObjectName("StoredStudiesGrid");
    grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid_->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid_->setSelectionMode(QAbstractItemView::SingleSelection);
    grid_->verticalHeader()->setVisible(false);
    QStringList heads;
    for (const char* head : kColumns) heads << head;
    grid_->setHorizontalHeaderLabels(heads);
    grid_->setWordWrap(false);
    grid_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    grid_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    column->addWidget(grid_, 1);

    openFolder_ = [](const QString& directory) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(directory));
    };
    connect(search_, &QLineEdit::textChanged, this, [this] { refresh(); });
    connect(grid_, &QTableWidget::itemSelectionChanged, this,
            [this] { openFolderButton_->setEnabled(!grid_->selectedItems().isEmpty()); });
    connect(grid_, &QTableWidget::cellDoubleClicked, this, [this] { openSelectedFolder(); });
    connect(openFolderButton_, &QPushButton::clicked, this, [this] { openSelectedFolder(); });

    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, [this] { poll(); });
}

TStoredStudiesPanel::~TStoredStudiesPanel() = default;

// Dropping the open index and setting the stamp to -2, meaning nothing shown yet, makes poll()
// open the new path and fill the grid at once instead of a second later.
void TStoredStudiesPanel::setIndexPath(const std::string& path) {
    path_ = path;
    index_.reset();
    shownStamp_ = -2;
    poll();
    timer_->start();
}

void TStoredStudiesPanel::poll() {
    if (!index_) {
        // With an error code, exists() reports a failure as false instead of throwing out of the
        // timer's slot.
        std::error_code ec;
        if (path_.empty() || !std::filesystem::exists(path_, ec)) return;
        // Kept local until open() succeeds, so that after a failure index_ stays null and the next
        // tick tries again.
        auto index = std::make_unique<StudyIndex>();
        if (!index->open(path_, nullptr)) return;
        index_ = std::move(index);
    }
    if (index_->changeStamp() != shownStamp_) refresh();
}

void TStoredStudiesPanel::refresh() {
    if (!index_) return;
    // Read before the query: a change arriving between the two leaves an older stamp here, so the
    // next poll() refreshes again. In the opposite order that change could go unnoticed.
    shownStamp_ = index_->changeStamp();
    studies_.clear();
    index_->studies(search_->text().trimmed().toStdString(), &studies_, nullptr);
    grid_->setRowCount(static_cast<int>(studies_.size()));
    // Grid row r must stay studies_[r]; sorting the grid by itself would make openSelectedFolder()
    // open another study's folder.
    for (int r = 0; r < static_cast<int>(studies_.size()); ++r) {
        const StudySummary& s = studies_[static_cast<size_t>(r)];
        // Each study carries its own character set, so name and ID are decoded per row before
        // text() reads them as UTF-8.
        const DcmCharacterSet charset(s.characterSet);
        const QString cells[kColumnCount] = {text(charset.decode(s.patientName)),
                                             text(charset.decode(s.patientID)),
                                             text(s.studyDate),
                                             text(s.modalities),
                                             QString::number(s.series),
                                             QString::number(s.images),
                                             text(s.lastReceived)};
        for (int c = 0; c < kColumnCount; ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            if (c == 4 || c == 5) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            grid_->setItem(r, c, item);
        }
    }
    // A shorter result can remove the selected row, so the button's state is worked out again
    // here.
    openFolderButton_->setEnabled(!grid_->selectedItems().isEmpty());
}

void TStoredStudiesPanel::openSelectedFolder() {
    const int row = grid_->currentRow();
    // currentRow() is -1 when no cell is current, for example in an empty grid.
    if (row < 0 || row >= static_cast<int>(studies_.size())) return;
    if (openFolder_) openFolder_(text(studies_[static_cast<size_t>(row)].directory));
}
