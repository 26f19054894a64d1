// The main window.
#pragma once

#include <QMainWindow>
#include <memory>

#include "settings.h"
#include "shell.h"
#include "synchlog.h"

class QPlainTextEdit;
class QTabWidget;

// The log memo as the shared log's view; lines from other threads reach it through the gate.
class QtLogView : public LogView {
public:
    explicit QtLogView(QPlainTextEdit* edit) : edit_(edit) {}
    void appendLine(const std::string& line) override;
    int lineCount() const override;
    void deleteFirstLine() override;

private:
    QPlainTextEdit* edit_;
};

class TTolvaneKeldrin : public QMainWindow, public ShellHost {
    Q_OBJECT
public:
    explicit TTolvaneKeldrin(QWidget* parent = nullptr);
    ~TTolvaneKeldrin() override;

    void setCaption(const std::string& caption) override;
    void setApplicationTitle(const std::string& title) override;
    void showLogTab() override;

    SynchLog& synchLog() { return *log_; }
    OwnerThreadGate& gate() { return gate_; }
    QPlainTextEdit* logView() const { return memo_; }

private:
    QTabWidget* pages_ = nullptr;
    QPlainTextEdit* memo_ = nullptr;
    OwnerThreadGate gate_;
    std::unique_ptr<QtLogView> view_;
    std::unique_ptr<SettingsList> settings_;
    std::unique_ptr<SynchLog> log_;
    std::unique_ptr<KeldrinShell> shell_;
};
