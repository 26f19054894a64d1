/*
 * Merges the configured destination names with the counts read from the queue file and shows them
 * as table rows. setQueue stores both inputs, and refresh does all the reading and drawing. The
 * timer is started on showing and stopped on hiding, so a hidden tab is not polled.
 */
#include "forwardingpanel.h"

#include <QHeaderView>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

#include "Forwarding.h"

TForwardingPanel::TForwardingPanel(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    grid_ = new QTableWidget(0, 5, this);
    grid_->setObjectName("ForwardingGrid");
    grid_->setHorizontalHeaderLabels({"Destination", "Waiting", "Sent", "Failed", "Last error"});
    grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid_->verticalHeader()->setVisible(false);
    grid_->horizontalHeader()->setStretchLastSection(true);
    column->addWidget(grid_);
    timer_ = new QTimer(this);
    timer_->setInterval(2000);
    connect(timer_, &QTimer::timeout, this, &TForwardingPanel::refresh);
}

void TForwardingPanel::setQueue(const std::vector<std::string>& destinations,
                                const std::string& path) {
    destinations_ = destinations;
    path_ = path;
    refresh();
    // A panel already on screen gets no new show event, so the timer has to be started here.
    if (isVisible()) timer_->start();
}

void TForwardingPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (path_.empty()) return;
    refresh();
    timer_->start();
}

void TForwardingPanel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_->stop();
}

void TForwardingPanel::refresh() {
    std::vector<ForwardCounts> rows;
    for (const std::string& name : destinations_) {
        ForwardCounts row;
        row.name = name;
        rows.push_back(row);
    }
    // With an error code, exists returns false on a failed check instead of throwing out of the
    // timer slot.
    std::error_code ec;
    if (!path_.empty() && std::filesystem::exists(path_, ec)) {
        ForwardQueue queue;
        std::string error;
        std::vector<ForwardCounts> counted;
        // If opening or counting fails, the rows keep only the configured names.
        if (queue.open(path_, &error, true) && queue.counts(&counted, &error)) {
            for (const ForwardCounts& c : counted) {
                // Matching by name keeps the order of the settings: with A and B configured and B
                // and C counted, the rows are A, B, C.
                auto it = std::find_if(rows.begin(), rows.end(),
                                       [&](const ForwardCounts& r) { return r.name == c.name; });
                if (it == rows.end())
                    rows.push_back(c);
                else
                    *it = c;
            }
        }
    }
    grid_->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const ForwardCounts& c = rows[static_cast<size_t>(r)];
        const QString cells[] = {QString::fromStdString(c.name), QString::number(c.waiting),
                                 QString::number(c.sent), QString::number(c.failed),
                                 QString::fromStdString(c.lastError)};
        for (int i = 0; i < 5; ++i) {
            auto* item = grid_->item(r, i);
            // Rows added by setRowCount have no items yet; later refreshes reuse the item, which
            // the table owns.
            if (item == nullptr) {
                item = new QTableWidgetItem;
                grid_->setItem(r, i, item);
            }
            item->setText(cells[i]);
        }
    }
}
