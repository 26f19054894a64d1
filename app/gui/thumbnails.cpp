/*
 * Reads preview pictures on a pool thread and puts them into icon lists, one tile per series in
 * the strip and one per image in the dialog. Both add their items with a placeholder and give the
 * loader the paths in the same order, since a path's position is the row its icon goes to. Each
 * load has a generation number, by which the worker notices that it is outdated and deliver drops
 * late batches. Pixmaps are made only in deliver, because the worker may handle QImage but not
 * QPixmap.
 */
#include "thumbnails.h"

#include <QDialogButtonBox>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>
#include <QThreadPool>
#include <QVBoxLayout>
#include <atomic>

#include "PreviewFiles.h"

namespace {

// Thumbnails handed to the window at a time: small enough that turning them into icons
// takes the window a few milliseconds.
constexpr int kBatch = 24;
constexpr int kStripSide = 96;
constexpr int kViewSide = 160;

// A file that cannot be read gives a null image, which leaves the placeholder in place. The
// picture is fitted into the square, so 512 x 256 at side 96 becomes 96 x 48.
QImage readThumbnail(const QString& path, int side) {
    QImageReader reader(path);
    QImage image = reader.read();
    if (image.isNull()) return image;
    return image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QString text(const std::string& value) { return QString::fromUtf8(value.c_str()); }

}  // namespace

// Carries the thumbnails a worker read to the loader's thread; the connection goes with
// the loader, so a loader that is gone receives nothing.
class ThumbnailJob : public QObject {
    Q_OBJECT
  signals:
    void batch(int generation, int first, const QVector<QImage>& images);
};

ThumbnailLoader::ThumbnailLoader(QListWidget* list, int side)
    : QObject(list), list_(list), side_(side), current_(std::make_shared<std::atomic<int>>(0)) {}

// Changing the shared counter stops a worker after its current image; the worker holds its own
// share of the counter, which therefore outlives the loader.
ThumbnailLoader::~ThumbnailLoader() { current_->store(-1); }

QIcon ThumbnailLoader::placeholder(int side) {
    QPixmap square(side, side);
    square.fill(QColor(0x50, 0x50, 0x50));
    QPainter painter(&square);
    painter.setPen(QColor(0xa0, 0xa0, 0xa0));
    painter.drawRect(0, 0, side - 1, side - 1);
    painter.drawText(square.rect(), Qt::AlignCenter, "no preview");
    return QIcon(square);
}

// Replaces a load still running. With 50 paths the batches start at 0, 24 and 48 and hold 24, 24
// and 2 images; an empty list sends none and only ends the earlier load.
void ThumbnailLoader::load(const QVector<QString>& paths) {
    const int generation = ++generation_;
    current_->store(generation);
    delivered_ = 0;
    auto* job = new ThumbnailJob;
    connect(job, &ThumbnailJob::batch, this, &ThumbnailLoader::deliver, Qt::QueuedConnection);
    const int side = side_;
    std::shared_ptr<std::atomic<int>> current = current_;
    QThreadPool::globalInstance()->start([job, paths, side, generation, current] {
        QVector<QImage> images;
        int first = 0;
        for (int i = 0; i < paths.size() && current->load() == generation; ++i) {
            // A null image is kept as well, so that the position in the batch still gives the row.
            images.push_back(readThumbnail(paths[i], side));
            if (images.size() == kBatch || i + 1 == paths.size()) {
                emit job->batch(generation, first, images);
                first = i + 1;
                images.clear();
            }
        }
        // The job lives in the thread that called load, so its deletion is left to that thread; an
        // outdated load ends here too.
        job->deleteLater();
    });
}

void ThumbnailLoader::deliver(int generation, int first, const QVector<QImage>& images) {
    // A batch may already be queued when a new load begins; its rows now belong to other items.
    if (generation != generation_) return;
    for (int i = 0; i < images.size(); ++i) {
        QListWidgetItem* item = list_->item(first + i);
        if (item != nullptr && !images[i].isNull())
            item->setIcon(QIcon(QPixmap::fromImage(images[i])));
    }
    delivered_ += static_cast<int>(images.size());
}

// Number 3, modality CT and 24 images give "Series 3 CT" and, on a second line, "24 images"; an
// empty number or modality is left out.
QString seriesCaption(const StudyIndex::StudyImage& first, size_t images) {
    QString head =
        first.seriesNumber.empty() ? QString("Series") : "Series " + text(first.seriesNumber);
    if (!first.modality.empty()) head += " " + text(first.modality);
    return head + "\n" + (images == 1 ? QString("1 image") : QString("%1 images").arg(images));
}

TSeriesStrip::TSeriesStrip(QWidget* parent) : QListWidget(parent) {
    setObjectName("SeriesStrip");
    setViewMode(QListView::IconMode);
    setFlow(QListView::LeftToRight);
    setWrapping(false);
    setMovement(QListView::Static);
    setResizeMode(QListView::Adjust);
    setIconSize(QSize(kStripSide, kStripSide));
    setSpacing(4);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFixedHeight(kStripSide + 64);
    setToolTip("Double-click a series to see all of its images");
    loader_ = new ThumbnailLoader(this, kStripSide);
}

void TSeriesStrip::setImages(const std::vector<StudyIndex::StudyImage>& images) {
    clearStudy();
    for (const StudyIndex::StudyImage& image : images) {
        // Starts a new tile wherever the series changes from one image to the next, so the images
        // of a series must come together: A, A, B gives two tiles, but A, B, A gives three.
        if (series_.empty() || series_.back().front().seriesUID != image.seriesUID)
            series_.emplace_back();
        series_.back().push_back(image);
    }
    const QIcon placeholder = ThumbnailLoader::placeholder(kStripSide);
    QVector<QString> firsts;
    for (const std::vector<StudyIndex::StudyImage>& one : series_) {
        auto* item = new QListWidgetItem(placeholder, seriesCaption(one.front(), one.size()));
        item->setTextAlignment(Qt::AlignHCenter | Qt::AlignTop);
        if (!one.front().seriesDescription.empty())
            item->setToolTip(text(one.front().seriesDescription));
        addItem(item);
        firsts.push_back(text(thumbnailPathFor(one.front().path)));
    }
    loader_->load(firsts);
}

void TSeriesStrip::clearStudy() {
    // Outdates the running load, so that its late batches do not reach the tiles added next.
    loader_->load({});
    clear();
    series_.clear();
}

// A row out of range gives an empty list. The reference is good until the next setImages or
// clearStudy.
const std::vector<StudyIndex::StudyImage>& TSeriesStrip::seriesImages(int row) const {
    static const std::vector<StudyIndex::StudyImage> none;
    return row >= 0 && row < static_cast<int>(series_.size()) ? series_[static_cast<size_t>(row)]
                                                              : none;
}

TSeriesView::TSeriesView(const std::vector<StudyIndex::StudyImage>& images, QWidget* parent)
    : QDialog(parent) {
    setObjectName("SeriesView");
    setWindowTitle(images.empty()
                       ? QString("Series")
                       : seriesCaption(images.front(), images.size()).replace('\n', ", "));
    resize(760, 560);
    auto* column = new QVBoxLayout(this);
    list_ = new QListWidget(this);
    list_->setObjectName("SeriesImages");
    list_->setViewMode(QListView::IconMode);
    list_->setMovement(QListView::Static);
    list_->setResizeMode(QListView::Adjust);
    // Lets the list measure one item for all, which saves time in a series with many images.
    list_->setUniformItemSizes(true);
    list_->setIconSize(QSize(kViewSide, kViewSide));
    list_->setSpacing(4);
    column->addWidget(list_, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    column->addWidget(buttons);

    loader_ = new ThumbnailLoader(list_, kViewSide);
    const QIcon placeholder = ThumbnailLoader::placeholder(kViewSide);
    QVector<QString> paths;
    paths.reserve(static_cast<int>(images.size()));
    // Holds back painting while the items are added one by one.
    list_->setUpdatesEnabled(false);
    for (const StudyIndex::StudyImage& image : images) {
        auto* item = new QListWidgetItem(placeholder, text(image.instanceNumber));
        item->setToolTip(text(image.path));
        list_->addItem(item);
        paths.push_back(text(thumbnailPathFor(image.path)));
    }
    list_->setUpdatesEnabled(true);
    loader_->load(paths);
}

#include "thumbnails.moc"
