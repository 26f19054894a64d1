// The Forwarding tab: each ForwardTo destination with the objects waiting, sent and failed
// and its last error, as `keldrin --queue` prints them, read from the queue on disk every
// two seconds while the tab is shown (and at once when it is shown again) through a
// connection of its own.
#pragma once

#include <QWidget>
#include <string>
#include <vector>

class QTableWidget;
class QTimer;

class TForwardingPanel : public QWidget {
  public:
    explicit TForwardingPanel(QWidget* parent = nullptr);

    // The destinations of the settings (shown with zeros until the queue names them) and
    // the queue's file.
    void setQueue(const std::vector<std::string>& destinations, const std::string& path);
    // Reads the queue again now.
    void refresh();

    QTableWidget* grid() const { return grid_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    QTableWidget* grid_ = nullptr;
    QTimer* timer_ = nullptr;
    std::vector<std::string> destinations_;
    std::string path_;
};
