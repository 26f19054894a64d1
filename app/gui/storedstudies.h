// The Stored Studies tab: the studies of the index of received objects, newest first,
// with a search box and "Open Folder", and under them the thumbnails of the selected
// study's series (a double-click shows all images of one). It reads the index through its
// own connection and follows it as objects arrive (and across restarts, since the index
// is on disk): every second while it is shown, and at once when it is shown again (a hidden
// tab wakes nobody).
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "StudyIndex.h"

class QLineEdit;
class QMessageBox;
class QPushButton;
class QTableWidget;
class QTimer;
class TSeriesStrip;
class TSeriesView;

class TStoredStudiesPanel : public QWidget {
  public:
    explicit TStoredStudiesPanel(QWidget* parent = nullptr);
    ~TStoredStudiesPanel() override;

    // The index to show (opened once the file exists; looked at again every second).
    void setIndexPath(const std::string& path);
    // The same for an index that may be a shared database (IndexDatabase).
    void setIndexLocation(const IndexLocation& location);
    // Reads the index again now.
    void refresh();
    // What "Open Folder" does with a directory (the desktop's file manager by default);
    // false when nothing opened it, which shows the path with a button to copy it.
    void setFolderOpener(std::function<bool(const QString&)> opener) {
        openFolder_ = std::move(opener);
    }

    QTableWidget* grid() const { return grid_; }
    QLineEdit* search() const { return search_; }
    QPushButton* openFolderButton() const { return openFolderButton_; }
    TSeriesStrip* seriesStrip() const { return strip_; }
    // The box shown when no file manager opened the folder (null until then).
    QMessageBox* folderBox() const { return folderBox_; }
    // The view of one series opened from the strip (null until then).
    TSeriesView* seriesView() const { return view_; }
    // Opens the view of the strip's series `row`, as a double-click does.
    void showSeries(int row);

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void poll();
    void openSelectedFolder();
    void showSelectedStudy();
    void showFolderPath(const QString& directory);

    QLineEdit* search_ = nullptr;
    QTableWidget* grid_ = nullptr;
    QPushButton* openFolderButton_ = nullptr;
    QTimer* timer_ = nullptr;
    IndexLocation location_;
    std::unique_ptr<StudyIndex> index_;
    int64_t shownStamp_ = -2;
    std::vector<StudySummary> studies_;
    std::function<bool(const QString&)> openFolder_;
    TSeriesStrip* strip_ = nullptr;
    std::string stripStudy_;
    QMessageBox* folderBox_ = nullptr;
    TSeriesView* view_ = nullptr;
};
