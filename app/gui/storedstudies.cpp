/*
 * Lists the studies of an index as table rows and shows the series of the selected study in a
 * strip below. A timer runs poll, which opens the index once it can and calls refresh when the
 * index's change stamp differs from the one last shown. refresh fills studies_ and builds the rows
 * in the same order, so a row number is also a position in studies_; the strip and the folder
 * opening rely on that. A change of selection passes through showSelectedStudy to the strip.
 */
#include "storedstudies.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <filesystem>

#include "dcmcharset.h"
#include "thumbnails.h"

namespace {

// The order is shared with the cells array in refresh, which also right-aligns columns 4 and 5 by
// number; a column moved here must move there too.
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
    // Comes after the call for all columns, which would otherwise set the name column back to the
    // width of its contents.
    grid_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    column->addWidget(grid_, 1);
    strip_ = new TSeriesStrip(this);
    column->addWidget(strip_);

    // The result of openUrl is passed on, because false is what makes openSelectedFolder show the
    // path instead.
    openFolder_ = [](const QString& directory) {
        return QDesktopServices::openUrl(QUrl::fromLocalFile(directory));
    };
    // Calls refresh and not poll: a new search text leaves the index's change stamp as it was, so
    // poll would see nothing to do.
    connect(search_, &QLineEdit::textChanged, this, [this] { refresh(); });
    connect(grid_, &QTableWidget::itemSelectionChanged, this, [this] {
        openFolderButton_->setEnabled(!grid_->selectedItems().isEmpty());
        showSelectedStudy();
    });
    connect(strip_, &QListWidget::itemActivated, this,
            [this](QListWidgetItem* item) { showSeries(strip_->row(item)); });
    connect(grid_, &QTableWidget::cellDoubleClicked, this, [this] { openSelectedFolder(); });
    connect(openFolderButton_, &QPushButton::clicked, this, [this] { openSelectedFolder(); });

    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, [this] { poll(); });
}

TStoredStudiesPanel::~TStoredStudiesPanel() = default;

void TStoredStudiesPanel::setIndexPath(const std::string& path) {
    IndexLocation location;
    location.path = path;
    setIndexLocation(location);
}

// Dropping index_ makes poll open the new location. The stamp goes back to -2, its value before
// anything was shown, so that the first stamp read from the new index leads to a refresh.
void TStoredStudiesPanel::setIndexLocation(const IndexLocation& location) {
    location_ = location;
    index_.reset();
    shownStamp_ = -2;
    poll();
    if (isVisible()) timer_->start();
}

void TStoredStudiesPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!location_.shared() && location_.path.empty()) return;
    poll();
    timer_->start();
}

void TStoredStudiesPanel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_->stop();
}

void TStoredStudiesPanel::poll() {
    if (!index_) {
        std::error_code ec;
        // A shared database is opened whether or not it can be reached yet.
        if (!location_.shared() &&
            (location_.path.empty() || !std::filesystem::exists(location_.path, ec)))
            return;
        // index_ is set only after open succeeds; a failed attempt is discarded here and repeated
        // at the next tick.
        auto index = std::make_unique<StudyIndex>();
        if (!index->open(location_, nullptr)) return;
        index_ = std::move(index);
    }
    if (index_->changeStamp() != shownStamp_) refresh();
}

void TStoredStudiesPanel::refresh() {
    if (!index_) return;
    // Read before the studies: a change between the two reads leaves an older stamp here, and the
    // next poll refreshes once more. Read afterwards, the stamp could cover a change that the rows
    // do not show.
    shownStamp_ = index_->changeStamp();
    studies_.clear();
    index_->studies(search_->text().trimmed().toStdString(), &studies_, nullptr);
    // studies_ must already hold the new list here, since removing rows can change the selection
    // and so run showSelectedStudy, which looks into it.
    grid_->setRowCount(static_cast<int>(studies_.size()));
    for (int r = 0; r < static_cast<int>(studies_.size()); ++r) {
        const StudySummary& s = studies_[static_cast<size_t>(r)];
        const DcmCharacterSet charset(s.characterSet);
        // Name and ID are decoded with the study's own character set; the other texts are shown as
        // stored.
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
    openFolderButton_->setEnabled(!grid_->selectedItems().isEmpty());
    // The rows were made anew: the strip follows the study selected now, if any.
    stripStudy_.clear();
    // With stripStudy_ emptied, even the same study is read again, so that images added to it
    // reach the strip.
    showSelectedStudy();
}

void TStoredStudiesPanel::showSelectedStudy() {
    // The current cell can outlast the selection, so currentRow counts only while something is
    // selected.
    const int row = grid_->selectedItems().isEmpty() ? -1 : grid_->currentRow();
    if (row < 0 || row >= static_cast<int>(studies_.size()) || !index_) {
        stripStudy_.clear();
        strip_->clearStudy();
        return;
    }
    const std::string& study = studies_[static_cast<size_t>(row)].studyUID;
    if (study == stripStudy_) return;
    stripStudy_ = study;
    std::vector<StudyIndex::StudyImage> images;
    index_->studyImages(study, &images, nullptr);
    strip_->setImages(images);
}

void TStoredStudiesPanel::showSeries(int row) {
    const std::vector<StudyIndex::StudyImage>& images = strip_->seriesImages(row);
    if (images.empty()) return;
    // Closing only schedules the deletion (WA_DeleteOnClose), so the old view's destroyed signal
    // comes after view_ points to the new one. The handler therefore compares with the view it was
    // made for; clearing view_ unconditionally would lose the new view.
    if (view_ != nullptr) view_->close();
    // The view reads images only while it is constructed; the reference leads into the strip,
    // which empties its list at the next refresh.
    view_ = new TSeriesView(images, this);
    view_->setAttribute(Qt::WA_DeleteOnClose);
    connect(view_, &QObject::destroyed, this, [this, shown = view_] {
        if (view_ == shown) view_ = nullptr;
    });
    view_->show();
}

void TStoredStudiesPanel::openSelectedFolder() {
    const int row = grid_->currentRow();
    if (row < 0 || row >= static_cast<int>(studies_.size())) return;
    const QString directory = text(studies_[static_cast<size_t>(row)].directory);
    // An empty opener is treated like one that returned false.
    if (!openFolder_ || !openFolder_(directory)) showFolderPath(directory);
}

// Where no file manager answers (a server's desktop, a minimal installation), the path
// is shown, with a button that copies it.
void TStoredStudiesPanel::showFolderPath(const QString& directory) {
    delete folderBox_;
    folderBox_ =
        new QMessageBox(QMessageBox::Information, "Open Folder",
                        "No file manager opened the study's folder. It is:\n\n" + directory,
                        QMessageBox::Close, this);
    folderBox_->setObjectName("OpenFolderBox");
    folderBox_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPushButton* copy = folderBox_->addButton("Copy Path", QMessageBox::ActionRole);
    copy->setObjectName("BCopyPath");
    // The path is captured by value because the box outlives this call.
    connect(copy, &QPushButton::clicked, this,
            [directory] { QApplication::clipboard()->setText(directory); });
    // open returns at once, so the box does not hold up the caller.
    folderBox_->open();
}
