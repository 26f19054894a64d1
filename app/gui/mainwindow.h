// The main window: address labels, the moving bar, the log, the Incoming Studies grid
// and the anonymisation pages; it owns the settings list, the shared log and the
// listener thread, and stops the thread before the program ends.
#pragma once

#include <QMainWindow>
#include <QMutex>
#include <QPixmap>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "incoming.h"
#include "listener.h"
#include "settings.h"
#include "shell.h"
#include "synchlog.h"

class QAction;
class Anonymization;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSystemTrayIcon;
class QTabWidget;
class QTableWidget;
class QTableWidgetItem;
class QTimer;
class QUrl;
class TAboutBox;
class TConfigAnonymizationPanel;
class TConfigureBox;
class TStoredStudiesPanel;
class TForwardingPanel;
class THelpFileForm;

// The log memo as the shared log's view. Only the GUI thread touches it: lines from
// the listener are queued by the shared log and put in here in batches.
class QtLogView : public LogView {
  public:
    explicit QtLogView(QPlainTextEdit* edit) : edit_(edit) {}
    void appendLine(const std::string& line) override;
    int lineCount() const override { return lines_; }
    void deleteFirstLine() override { deleteFirstLines(1); }
    void appendLines(const std::vector<std::string>& lines) override;
    void deleteFirstLines(int count) override;
    // "Clear Log".
    void clear();

  private:
    QPlainTextEdit* edit_;
    // Counted here: an empty document and one holding a single empty line look alike.
    int lines_ = 0;
};

class TTolvaneKeldrin : public QMainWindow, public ShellHost, public IncomingStudySink {
    Q_OBJECT
  public:
    static constexpr int kIncomingColumns = kIncomingColumnCount;
    // Lines from the listener are put into the log view at most this often.
    static constexpr int kLogBatchMilliseconds = 50;
    // How long the start-up waits for the listener to listen before it goes on without
    // knowing (an index rebuilt at start comes first).
    static constexpr int kListenWaitMilliseconds = 10000;
    // The designed client size and the smallest width of the main panel, and the
    // header's height (at least; more when the font needs it).
    static constexpr int kDesignWidth = 648;
    static constexpr int kDesignHeight = 545;
    static constexpr int kMinimumPanelWidth = 438;
    static constexpr int kHeaderHeight = 128;
    // FitWindowToGrid: the height the window opens at where the screen has room.
    static constexpr int kFitHeight = 720;
    // The free space in the status line turns into a warning below this.
    static constexpr long long kLowFreeSpaceBytes = 1024LL * 1024 * 1024;
    static constexpr int kFreeSpaceSeconds = 30;
    // BusyIndicator: the bar stops this long after the last change of the grid.
    static constexpr int kBusySettleMilliseconds = 1500;
    // X11 keysyms of the two Shift keys, as key events report them.
    static constexpr quint32 kKeysymShiftL = 0xffe1;
    static constexpr quint32 kKeysymShiftR = 0xffe2;

    // Runs the whole start-up, the modal Configure box included. The settings file is
    // looked up beside executablePath; the listener thread comes from the factory (an
    // empty factory counts as a thread that cannot be created). The program passes
    // its own path and storageListenerFactory(); configPath, when given, names the
    // settings file instead (--config).
    TTolvaneKeldrin(const std::string& executablePath, ListenerFactory listenerFactory,
                    QWidget* parent = nullptr, const std::string& configPath = std::string());
    ~TTolvaneKeldrin() override;

    // The dialogs of the Help menu; created on first use when not given.
    void setDialogs(TAboutBox* about, THelpFileForm* help);
    // What ends the process after the user has read why the listener cannot go on
    // (default: stop the listener and exit with the status). Tests replace it.
    void setProcessExit(std::function<void(int)> processExit) {
        processExit_ = std::move(processExit);
    }
    // What shows a desktop notification and what opens a folder (tests replace them).
    void setNotifier(std::function<void(const QString&, const QString&)> notifier) {
        notifier_ = std::move(notifier);
    }
    void setFolderOpener(std::function<void(const QUrl&)> opener) {
        folderOpener_ = std::move(opener);
    }
    // The status line's text for the free space on path (bytes -1: unknown); warning
    // tells whether it is below kLowFreeSpaceBytes.
    static QString freeSpaceText(const QString& path, long long bytes, bool* warning);
    // The image tree, BaseDir/ImagesDir, as an absolute path.
    QString imagesFolder() const;
    // False while the listener is not running (settings missing, network failed).
    bool listening() const { return listening_; }

    // ShellHost
    void setCaption(const std::string& caption) override;
    void setApplicationTitle(const std::string& title) override;
    void showLogTab() override;
    void setAddressLabels(const std::string& ae, const std::string& ip,
                          const std::string& port) override;
    void showConfigureBox(const std::vector<std::string>& summary) override;
    Listening waitUntilListening() override;
    void anonymizationStarted(Anonymization& anonymization) override;

    // IncomingStudySink: called from the listener thread. The text is kept under the
    // grid lock and put into the grid by the GUI thread, so painting never meets a
    // cell that is being replaced.
    void SetIncomingStudyCell(int column, const std::string& text) override;
    void SetIncomingStudyRowCell(int row, int column, const std::string& text) override;
    void ShowIncomingRowPreview(int row, const std::string& dicomPath) override;
    // Called from the listener thread after each association.
    void AssociationEnded() override;
    void AssociationRecorded(const AssociationOutcome& outcome) override;

    void LogLine(const std::string& line);
    KeldrinShell::State startState() const { return state_; }
    const std::vector<std::string>& ConnectionSummary() const {
        return shell_->connectionSummary();
    }
    SynchLog& synchLog() { return *log_; }
    SettingsList& settings() { return *settings_; }
    OwnerThreadGate& gate() { return gate_; }
    bool listenerRunning() const { return listener_ != nullptr; }

    // Widgets, for the anonymisation pages and for tests.
    QPlainTextEdit* logView() const { return memo_; }
    QTableWidget* incomingGrid() const { return grid_; }
    QTabWidget* pages() const { return pages_; }
    TStoredStudiesPanel* storedStudies() const { return storedStudies_; }
    TForwardingPanel* forwarding() const { return forwarding_; }
    QLabel* portLabel() const { return portLabel_; }
    QLabel* aeTitleLabel() const { return aeLabel_; }
    QLabel* ipAddressLabel() const { return ipLabel_; }
    QProgressBar* progressBar() const { return progress_; }
    QCheckBox* autoAnonymizeBox() const { return autoAnonymize_; }
    // "Anonymising for project X" beside the check box while anonymisation is on.
    QLabel* anonymizingLabel() const { return anonymizingLabel_; }
    // The bar over the tabs that lists the settings file's warnings at start (hidden when
    // there are none, or once closed).
    QWidget* settingsWarningBar() const { return warningBar_; }
    QLabel* settingsWarningText() const { return warningText_; }
    QPushButton* hideButton() const { return hideButton_; }
    QWidget* logTab() const { return logTab_; }
    QWidget* incomingTab() const { return incomingTab_; }
    QWidget* autoFieldsTab() const { return autoFieldsTab_; }
    QWidget* databaseTab() const { return databaseTab_; }
    QWidget* debugTab() const { return debugTab_; }
    // The copy of the anonymisation table on the "Anonymization Debug" tab.
    QTableWidget* anonymizationDebugGrid() const { return debugGrid_; }
    TConfigureBox* configureBox() const { return configure_; }
    TConfigAnonymizationPanel* anonymizationPanel() const { return anonymizationPanel_; }
    Anonymization* anonymization() const { return anonymization_; }
    QCheckBox* fieldBox(int field) const { return fieldBoxes_[field]; }
    QLineEdit* fieldText(int field) const { return fieldTexts_[field]; }
    QLineEdit* medicalRecordNumberBox() const { return queryRecord_; }
    QLineEdit* accessionNumberBox() const { return queryAccession_; }
    QLineEdit* identifierBox() const { return queryIdentifier_; }
    QSystemTrayIcon* trayIcon() const { return tray_; }
    QLabel* freeSpaceLabel() const { return freeSpace_; }
    QAction* openImagesFolderItem() const { return openImagesItem_; }

  public slots:
    void BHideClick();
    void Restore1Click();
    void MenuExitClick();
    void BClearLogClick();
    void MIAboutBoxClick();
    void Help2Click();
    void MIConfigureBoxClick();
    void MIOpenImagesFolderClick();
    void updateFreeSpace();
    void DicomTimerTimer();
    // Switches the "Anonymization Debug" tab when the left Shift key is held.
    void PortNumberLabelDblClick(bool leftShiftHeld);
    // The anonymisation pages (anonymizationpages.cpp).
    void CBAutoAnonymizeClick();
    void BClearEntriesClick();
    void BQueryAnonymizationDatabaseClick();
    // Shows the table and the replacement texts as the anonymisation holds them now.
    void refreshAnonymizationPages();

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void buildLayout();
    void placeOnScreen();
    void keepLabelsWhole();
    // Geometry and tab of the last run (setting RememberWindow).
    bool remembersLayout() const;
    void restoreLayout();
    void saveLayout();
    void fitGridColumns();
    // FitWindowToGrid: columns as narrow as their contents and wrapped headings allow,
    // Patient Name first; and the width they want with room for a long name.
    void compactGridColumns(int padding);
    int naturalGridWidth() const;
    void setGridText(QTableWidgetItem* item, int column, const QString& text);
    bool fitsGrid_ = false;
    void buildAnonymizationPages();
    void buildFieldsTab();
    void buildDatabaseTab();
    void buildMenus();
    void buildTray();
    bool initThreads();
    // The close question; true when the user answered Yes.
    bool FormCloseQuery();
    // Stops the listener and waits for its end while carrying out log insertions.
    void stopListener();
    void applyPendingCells();
    void flushLog();
    // The listener cannot go on: labels, message box, then the end of the process.
    void listenerFailed(int status, const QString& reason);
    void showNotListening();
    // BusyIndicator: the bar stands full and green while listening with nothing arriving,
    // and moves while objects arrive (no timer runs while idle).
    bool busyIndicator() const { return busyIndicator_; }
    void showListeningIdle();
    void showActivity();
    void updateTrayToolTip();
    void associationFinished(int images);
    void associationRecorded(const AssociationOutcome& outcome);
    void showNotification(const QString& text);
    // A message box naming what went wrong; it does not block the event loop.
    QMessageBox* showError(const QString& objectName, const QString& text);
    void trackShiftKey(const QEvent* event);

    QTabWidget* pages_ = nullptr;
    TStoredStudiesPanel* storedStudies_ = nullptr;
    TForwardingPanel* forwarding_ = nullptr;
    QPlainTextEdit* memo_ = nullptr;
    QTableWidget* grid_ = nullptr;
    QLabel* aeLabel_ = nullptr;
    QLabel* ipLabel_ = nullptr;
    QLabel* portLabel_ = nullptr;
    QLabel* imagesLabel_ = nullptr;  // the image directory
    QProgressBar* progress_ = nullptr;
    QPushButton* hideButton_ = nullptr;
    QLabel* picture_ = nullptr;
    QPixmap picturePixmap_;
    QAction* openImagesItem_ = nullptr;
    QLabel* freeSpace_ = nullptr;
    QString lastStudyTime_;
    QString lastStudyPatient_;
    int imagesThisAssociation_ = 0;  // under the grid lock
    std::function<void(const QString&, const QString&)> notifier_;
    std::function<void(const QUrl&)> folderOpener_;
    std::vector<int> gridBaseWidths_;
    QCheckBox* autoAnonymize_ = nullptr;
    QLabel* anonymizingLabel_ = nullptr;
    QWidget* warningBar_ = nullptr;
    QLabel* warningText_ = nullptr;
    void showSettingsWarnings(const std::vector<std::string>& warnings);
    QWidget* logTab_ = nullptr;
    QWidget* incomingTab_ = nullptr;
    QWidget* autoFieldsTab_ = nullptr;
    QWidget* databaseTab_ = nullptr;
    QWidget* debugTab_ = nullptr;
    QTableWidget* debugGrid_ = nullptr;
    std::array<QCheckBox*, 11> fieldBoxes_{};
    std::array<QLineEdit*, 11> fieldTexts_{};
    QLineEdit* queryRecord_ = nullptr;
    QLineEdit* queryAccession_ = nullptr;
    QLineEdit* queryIdentifier_ = nullptr;
    QLabel* queryResult_ = nullptr;
    TConfigAnonymizationPanel* anonymizationPanel_ = nullptr;
    Anonymization* anonymization_ = nullptr;
    std::atomic<bool> refreshQueued_{false};
    QTimer* dicomTimer_ = nullptr;
    QTimer* settleTimer_ = nullptr;  // BusyIndicator: stops the bar once nothing arrives
    bool busyIndicator_ = false;
    QTimer* logFlushTimer_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* trayMenu_ = nullptr;
    TConfigureBox* configure_ = nullptr;
    TAboutBox* about_ = nullptr;
    THelpFileForm* help_ = nullptr;

    QString applicationTitle_;
    ListenerFactory listenerFactory_;
    KeldrinShell::State state_ = KeldrinShell::State::NoListener;
    bool leftShiftDown_ = false;
    bool rightShiftDown_ = false;
    bool closing_ = false;
    bool listening_ = false;
    // A failure reported while start-up still runs is shown once it has ended.
    bool startUpDone_ = false;
    bool failurePending_ = false;
    int failureStatus_ = 0;
    QString failureReason_;
    std::function<void(int)> processExit_;

    // Grid lock: guards the texts the listener hands over until the GUI thread has
    // put them into the grid.
    QMutex gridLock_;
    std::array<std::string, kIncomingColumns> pendingCells_;
    std::array<bool, kIncomingColumns> pendingSet_{};
    // Cells of rows 2 and on (associations served at once), by (row, column).
    std::map<std::pair<int, int>, std::string> pendingRowCells_;
    // The latest filed object of each row whose thumbnail is still to be shown, and how
    // often its GIF was looked for (it may be written in the background).
    std::map<int, std::pair<std::string, int>> pendingPreviews_;
    QTimer* previewTimer_ = nullptr;
    void showRowPreviews();
    bool applyQueued_ = false;

    OwnerThreadGate gate_;
    std::unique_ptr<QtLogView> view_;
    std::unique_ptr<SettingsList> settings_;
    std::unique_ptr<SynchLog> log_;
    std::unique_ptr<KeldrinShell> shell_;
    std::unique_ptr<ListenerHandle> listener_;
};
