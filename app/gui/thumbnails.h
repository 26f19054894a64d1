// Thumbnails of what arrived, from the GIF files written beside every image: a strip
// with one thumbnail per series of a study (its first image, the image count under it)
// and a larger view of all images of one series. The GIF files are read on a worker
// thread a batch at a time and handed to the window as they come, so that a series of
// thousands of images never holds up the window; a missing or unreadable GIF shows a
// placeholder.
#pragma once

#include <QDialog>
#include <QImage>
#include <QListWidget>
#include <QString>
#include <QVector>
#include <memory>
#include <string>
#include <vector>

#include "StudyIndex.h"

class ThumbnailJob;

// Reads GIF thumbnails on the global thread pool for one list widget. A new load()
// drops whatever an earlier one has not delivered yet.
class ThumbnailLoader : public QObject {
    Q_OBJECT
  public:
    ThumbnailLoader(QListWidget* list, int side);
    ~ThumbnailLoader() override;
    // Loads paths[i] into the icon of list item i (items must exist).
    void load(const QVector<QString>& paths);
    // Thumbnails delivered so far by the current load.
    int delivered() const { return delivered_; }
    // The grey square shown until (or instead of) a thumbnail.
    static QIcon placeholder(int side);

  private:
    void deliver(int generation, int first, const QVector<QImage>& images);
    QListWidget* list_;
    int side_;
    int generation_ = 0;
    int delivered_ = 0;
    std::shared_ptr<std::atomic<int>> current_;
};

// One thumbnail per series of the selected study, left to right.
class TSeriesStrip : public QListWidget {
  public:
    explicit TSeriesStrip(QWidget* parent = nullptr);
    // Shows the series of these images (as StudyIndex::studyImages lists them).
    void setImages(const std::vector<StudyIndex::StudyImage>& images);
    void clearStudy();
    // The images of the series shown by item `row` of the strip.
    const std::vector<StudyIndex::StudyImage>& seriesImages(int row) const;
    ThumbnailLoader* loader() const { return loader_; }

  private:
    std::vector<std::vector<StudyIndex::StudyImage>> series_;
    ThumbnailLoader* loader_;
};

// Every image of one series as a larger thumbnail with its instance number.
class TSeriesView : public QDialog {
  public:
    TSeriesView(const std::vector<StudyIndex::StudyImage>& images, QWidget* parent = nullptr);
    QListWidget* list() const { return list_; }
    ThumbnailLoader* loader() const { return loader_; }

  private:
    QListWidget* list_;
    ThumbnailLoader* loader_;
};

// The caption under a series thumbnail: "Series 3 CT" and the image count.
QString seriesCaption(const StudyIndex::StudyImage& first, size_t images);
