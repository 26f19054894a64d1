#include "mainwindow.h"

#include <QApplication>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextCursor>

#include "platform.h"

void QtLogView::appendLine(const std::string& line) {
    edit_->appendPlainText(QString::fromLocal8Bit(line.data(), static_cast<int>(line.size())));
}

int QtLogView::lineCount() const { return edit_->document()->blockCount(); }

void QtLogView::deleteFirstLine() {
    QTextCursor cursor(edit_->document()->firstBlock());
    cursor.select(QTextCursor::BlockUnderCursor);
    cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

TTolvaneKeldrin::TTolvaneKeldrin(QWidget* parent) : QMainWindow(parent) {
    setObjectName(KeldrinShell::kObjectName);
    pages_ = new QTabWidget(this);
    memo_ = new QPlainTextEdit(pages_);
    memo_->setReadOnly(true);
    pages_->addTab(memo_, "Log");
    setCentralWidget(pages_);
    resize(800, 600);

    gate_.setOwnerToCurrentThread();
    gate_.setWakeUp([this] {
        QMetaObject::invokeMethod(this, [this] { gate_.serve(); }, Qt::QueuedConnection);
    });
    view_ = std::make_unique<QtLogView>(memo_);
    settings_ = std::make_unique<SettingsList>();
    log_ = std::make_unique<SynchLog>(*view_, &gate_);
    shell_ = std::make_unique<KeldrinShell>(*log_, *settings_);
    shell_->start(platform::executablePath(), *this, {});
}

TTolvaneKeldrin::~TTolvaneKeldrin() { gate_.close(); }

void TTolvaneKeldrin::setCaption(const std::string& caption) {
    setWindowTitle(QString::fromStdString(caption));
}

void TTolvaneKeldrin::setApplicationTitle(const std::string& title) {
    QApplication::setApplicationDisplayName(QString::fromStdString(title));
}

void TTolvaneKeldrin::showLogTab() { pages_->setCurrentWidget(memo_); }
