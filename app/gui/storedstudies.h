// The Stored Studies tab: the studies of the index of received objects, newest first,
// with a search box and "Open Folder". It reads the index through its own connection and
// follows it as objects arrive (and across restarts, since the index is on disk).
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "StudyIndex.h"

class QLineEdit;
class QPushButton;
class QTableWidget;
class QTimer;

class TStoredStudiesPanel : public QWidget {
  public:
    explicit TStoredStudiesPanel(QWidget* parent = nullptr);
    ~TStoredStudiesPanel() override;

    // The index to show (opened once the file exists; looked at again every second).
    void setIndexPath(const std::string& path);
    // Reads the index again now.
    void refresh();
    // What "Open Folder" does with a directory (the desktop's file manager by default).
    void setFolderOpener(std::function<void(const QString&)> opener) {
        openFolder_ = std::move(opener);
    }

    QTableWidget* grid() const { return grid_; }
    QLineEdit* search() const { return search_; }
    QPushButton* openFolderButton() const { return openFolderButton_; }

  private:
    void poll();
    void openSelectedFolder();

    QLineEdit* search_ = nullptr;
    QTableWidget* grid_ = nullptr;
    QPushButton* openFolderButton_ = nullptr;
    QTimer* timer_ = nullptr;
    std::string path_;
    std::unique_ptr<StudyIndex> index_;
    int64_t shownStamp_ = -2;
    std::vector<StudySummary> studies_;
    std::function<void(const QString&)> openFolder_;
};
