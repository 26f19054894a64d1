#include "mainwindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFontInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>

#include "Anonymization.h"
#include "Forwarding.h"
#include "PreviewFiles.h"
#include "about.h"
#include "anonymizationpanel.h"
#include "configpanel.h"
#include "forwardingpanel.h"
#include "helpfile.h"
#include "pictures.h"
#include "platform.h"
#include "storedstudies.h"

namespace {

// Indexed by IncomingColumn.
struct IncomingColumnLook {
    const char* heading;
    int factor;  // width = grid font point size x factor
};

const IncomingColumnLook kIncomingColumnTable[TTolvaneKeldrin::kIncomingColumns] = {
    {"Status", 8},
    {"Number Of Images", 13},
    {"Modality", 8},
    {"StartTime", 17},
    {"EndTime", 17},
    {"Medical Record Number", 20},
    {"Accession Number", 13},
    {"Patient Name", 20},
    {"Birthdate", 10},
    {"Sex", 5},
    {"Referring Physician's Name", 17},
};

// FitWindowToGrid: what a cell of each column typically holds (by IncomingColumn); the
// column is as wide as that or as its heading on at most kHeadingLines lines.
const char* const kIncomingColumnSample[TTolvaneKeldrin::kIncomingColumns] = {
    "Receiving",
    "9999",
    "US1993",
    "12/30/2000 12:00:00 PM",
    "12/30/2000 12:00:00 PM",
    "0123456789",
    "0123456789",
    "",
    "19991231",
    "M",
    "DOCTOR^JANE"};
constexpr int kHeadingLines = 3;

// Lines the words take when wrapped at width (a word wider than that: more than any).
int wrappedLines(const QFontMetrics& metrics, const QStringList& words, int width) {
    int lines = 1;
    QString line;
    for (const QString& word : words) {
        const QString longer = line.isEmpty() ? word : line + ' ' + word;
        if (metrics.horizontalAdvance(longer) <= width) {
            line = longer;
            continue;
        }
        if (metrics.horizontalAdvance(word) > width) return 1 << 20;
        ++lines;
        line = word;
    }
    return lines;
}

// The narrowest width at which the text, wrapped at its spaces, takes at most maxLines lines.
int wrappedWidth(const QFontMetrics& metrics, const QString& text, int maxLines) {
    const QStringList words = text.split(' ', Qt::SkipEmptyParts);
    int best = metrics.horizontalAdvance(text);
    // A line of the narrowest wrapping is a run of the words: each run's width is a candidate.
    for (int first = 0; first < words.size(); ++first) {
        for (int count = 1; first + count <= words.size(); ++count) {
            const int width = metrics.horizontalAdvance(words.mid(first, count).join(' '));
            if (width < best && wrappedLines(metrics, words, width) <= maxLines) best = width;
        }
    }
    return best;
}

const char* const kCloseQuestion =
    "The ability to automatically receive DICOM files will stop when this program exits.  "
    "Do you still want to exit?";

QString fromText(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

}  // namespace

void QtLogView::appendLine(const std::string& line) { appendLines({line}); }

void QtLogView::appendLines(const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    QString text;
    int added = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines_ > 0 || i > 0) text += QChar('\n');
        const QString line = fromText(lines[i]);
        // A line break inside a line makes a line of the view of its own.
        added += 1 + static_cast<int>(line.count(QChar('\n')));
        text += line;
    }
    // Follow the newest line only when the user has not scrolled back.
    QScrollBar* bar = edit_->verticalScrollBar();
    const bool atEnd = bar->value() == bar->maximum();
    QTextCursor cursor(edit_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    lines_ += added;
    if (atEnd) bar->setValue(bar->maximum());
}

void QtLogView::deleteFirstLines(int count) {
    if (count <= 0 || lines_ == 0) return;
    if (count >= lines_) {
        clear();
        return;
    }
    QTextCursor cursor(edit_->document());
    cursor.movePosition(QTextCursor::Start);
    cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, count);
    cursor.removeSelectedText();
    lines_ -= count;
}

void QtLogView::clear() {
    edit_->clear();
    lines_ = 0;
}

TTolvaneKeldrin::TTolvaneKeldrin(const std::string& executablePath, ListenerFactory listenerFactory,
                                 QWidget* parent, const std::string& configPath)
    : QMainWindow(parent), listenerFactory_(std::move(listenerFactory)) {
    setObjectName(KeldrinShell::kObjectName);
    buildLayout();
    buildMenus();
    buildTray();
    configure_ = new TConfigureBox(this);
    anonymizationPanel_ = new TConfigAnonymizationPanel(this);

    // Lines from the listener are put into the memo by this thread; the listener
    // waits until that is done.
    gate_.setOwnerToCurrentThread();
    gate_.setWakeUp([this] {
        QMetaObject::invokeMethod(
            this, [this] { gate_.serve(); }, Qt::QueuedConnection);
    });
    view_ = std::make_unique<QtLogView>(memo_);
    settings_ = std::make_unique<SettingsList>();
    log_ = std::make_unique<SynchLog>(*view_, &gate_);
    // The listener never waits for the view: its lines are queued and put in by
    // this thread in batches, so painting the log cannot slow reception down.
    logFlushTimer_ = new QTimer(this);
    logFlushTimer_->setSingleShot(true);
    logFlushTimer_->setInterval(kLogBatchMilliseconds);
    connect(logFlushTimer_, &QTimer::timeout, this, &TTolvaneKeldrin::flushLog);
    log_->setBatching([this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!logFlushTimer_->isActive()) logFlushTimer_->start();
            },
            Qt::QueuedConnection);
    });
    shell_ = std::make_unique<KeldrinShell>(*log_, *settings_);

    // Left Shift is told from key events, whichever widget has the focus.
    qApp->installEventFilter(this);

    previewTimer_ = new QTimer(this);
    previewTimer_->setSingleShot(true);
    previewTimer_->setInterval(250);
    connect(previewTimer_, &QTimer::timeout, this, &TTolvaneKeldrin::showRowPreviews);

    dicomTimer_ = new QTimer(this);
    dicomTimer_->setInterval(30);
    connect(dicomTimer_, &QTimer::timeout, this, &TTolvaneKeldrin::DicomTimerTimer);
    dicomTimer_->start();

    state_ = shell_->start(
        executablePath, *this, [this] { return initThreads(); }, configPath);
    placeOnScreen();
    restoreLayout();
    if (state_ == KeldrinShell::State::Running) {
        openImagesItem_->setVisible(settings_->flag("OpenImagesFolderMenu"));
        if (settings_->flag("StudyIndex") || settings_->value("QueryRetrieve") == "Stored") {
            storedStudies_->setIndexLocation(
                StudyIndex::locationFor(*settings_, settings_->value("BaseDir")));
            pages_->setTabVisible(pages_->indexOf(storedStudies_), true);
        }
        // Shown when objects are forwarded (ForwardTo settings).
        std::vector<std::string> problems, destinations;
        for (const ForwardRule& rule : forwardRules(*settings_, &problems))
            destinations.push_back(rule.name);
        if (!destinations.empty()) {
            forwarding_->setQueue(destinations, ForwardQueue::pathFor(settings_->value("BaseDir")));
            pages_->setTabVisible(pages_->indexOf(forwarding_), true);
        }
        if (settings_->flag("ShowFreeSpace")) {
            auto* freeSpaceTimer = new QTimer(this);
            freeSpaceTimer->setInterval(kFreeSpaceSeconds * 1000);
            connect(freeSpaceTimer, &QTimer::timeout, this, &TTolvaneKeldrin::updateFreeSpace);
            freeSpaceTimer->start();
            updateFreeSpace();
        }
    }
    showSettingsWarnings(shell_->settingsWarningsAtStart());
    if (state_ == KeldrinShell::State::Running) {
        imagesLabel_->setText("Images go to " + imagesFolder());
        imagesLabel_->setToolTip(imagesFolder());
    }
    listening_ = state_ == KeldrinShell::State::Running && !failurePending_;
    if (!listening_) showNotListening();
    updateTrayToolTip();
    startUpDone_ = true;

    // Errors are shown once the window is up; the log already holds their lines.
    const QString path = fromText(shell_->settingsPath());
    const QString problem = fromText(shell_->settingsProblem());
    if (state_ == KeldrinShell::State::SettingsMissing) {
        QTimer::singleShot(0, this, [this, path, problem] {
            showError("SettingsError", "The settings file could not be found:\n" + path + "\n(" +
                                           problem +
                                           ")\n\nKeldrin is not receiving images. Please "
                                           "correct the problem and restart Keldrin.");
        });
    } else if (state_ == KeldrinShell::State::SettingsUnreadable) {
        QTimer::singleShot(0, this, [this, path, problem] {
            showError("SettingsError", "The settings file could not be read:\n" + path + "\n(" +
                                           problem +
                                           ")\n\nKeldrin is not receiving images. Please "
                                           "correct the problem and restart Keldrin.");
        });
    }
    if (failurePending_) {
        QTimer::singleShot(0, this, [this] { listenerFailed(failureStatus_, failureReason_); });
    }
}

void TTolvaneKeldrin::showSettingsWarnings(const std::vector<std::string>& warnings) {
    if (warnings.empty()) return;
    // The first few in full; the Log tab has every one.
    constexpr size_t kShown = 5;
    QString text = QString("%1 has %2 problem%3 (each also in the Log):")
                       .arg(QFileInfo(fromText(shell_->settingsPath())).fileName())
                       .arg(warnings.size())
                       .arg(warnings.size() == 1 ? "" : "s");
    for (size_t i = 0; i < warnings.size() && i < kShown; ++i) text += "\n" + fromText(warnings[i]);
    if (warnings.size() > kShown)
        text += QString("\n... and %1 more").arg(warnings.size() - kShown);
    warningText_->setText(text);
    warningBar_->show();
}

void TTolvaneKeldrin::showListeningIdle() {
    if (!listening_) return;
    dicomTimer_->stop();
    progress_->setValue(progress_->maximum());
    progress_->setStyleSheet("QProgressBar::chunk { background-color: #2e7d32; }");
    progress_->setToolTip("Listening; the bar moves while images arrive");
}

void TTolvaneKeldrin::showActivity() {
    if (!busyIndicator_ || !listening_) return;
    if (!dicomTimer_->isActive()) {
        progress_->setStyleSheet(QString());
        progress_->setValue(0);
        dicomTimer_->start();
    }
    settleTimer_->start();
}

void TTolvaneKeldrin::showNotListening() {
    // The heartbeat stops, full and red: nothing is being received.
    if (settleTimer_ != nullptr) settleTimer_->stop();
    progress_->setToolTip("Not listening");
    dicomTimer_->stop();
    progress_->setValue(progress_->maximum());
    progress_->setStyleSheet("QProgressBar::chunk { background-color: #c62828; }");
    aeLabel_->setText("AE Title:         not listening");
    ipLabel_->setText("IP Address:    not listening");
    portLabel_->setText("Port Number: not listening");
    keepLabelsWhole();
}

QMessageBox* TTolvaneKeldrin::showError(const QString& objectName, const QString& text) {
    auto* box = new QMessageBox(
        QMessageBox::Critical, applicationTitle_.isEmpty() ? QString("Keldrin") : applicationTitle_,
        text, QMessageBox::Ok, this);
    box->setObjectName(objectName);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    return box;
}

void TTolvaneKeldrin::listenerFailed(int status, const QString& reason) {
    listening_ = false;
    showNotListening();
    updateTrayToolTip();
    if (!startUpDone_) {
        // Inside the start-up (the Configure box is open): shown when it has ended.
        failurePending_ = true;
        failureStatus_ = status;
        failureReason_ = reason;
        return;
    }
    failurePending_ = false;
    QMessageBox* box =
        showError("NetworkError", "Keldrin cannot receive images:\n" + reason +
                                      "\n\nPlease close the program that uses this port or choose "
                                      "another ListeningPort in " +
                                      fromText(shell_->settingsPath()) +
                                      ".\nKeldrin ends when this message is closed.");
    connect(box, &QMessageBox::finished, this, [this, status] {
        if (processExit_) {
            processExit_(status);
            return;
        }
        stopListener();
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    });
}

TTolvaneKeldrin::~TTolvaneKeldrin() {
    qApp->removeEventFilter(this);
    // A window destroyed without the close question still stops its listener first:
    // the thread writes into the log and the grid owned here.
    stopListener();
    if (anonymization_ != nullptr) anonymization_->setChangeObserver({});
    gate_.close();
    log_.reset();
    settings_.reset();
    delete configure_;
    configure_ = nullptr;
}

void TTolvaneKeldrin::buildLayout() {
    // Sizes come from the font, so that a large desktop font or a scaled screen gets
    // room for its texts; the layouts decide the rest and keep every label whole.
    const int line = fontMetrics().height();
    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Header: picture, the bar above the three address labels, "Hide Application".
    auto* header = new QWidget(central);
    header->setObjectName("HeaderPanel");
    header->setMinimumHeight(kHeaderHeight);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(8, 4, 12, 4);
    // The picture gives way first on a narrow screen: the window's minimum width does
    // not count it, and it is shown only while it has its whole width.
    picture_ = new QLabel(header);
    picture_->setObjectName("HeaderPicture");
    const qreal ratio = devicePixelRatioF();
    picturePixmap_ = keldrinPicture(static_cast<int>(112 * ratio));
    picturePixmap_.setDevicePixelRatio(ratio);
    picture_->setPixmap(picturePixmap_);
    picture_->setMinimumSize(0, 116);
    picture_->setMaximumSize(116, 116);
    picture_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    picture_->setAlignment(Qt::AlignCenter);
    picture_->installEventFilter(this);
    headerRow->addWidget(picture_, 0, Qt::AlignVCenter);
    headerRow->addSpacing(10);

    auto* labels = new QVBoxLayout();
    labels->setSpacing(4);
    progress_ = new QProgressBar(header);
    progress_->setObjectName("ProgressBar");
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(qMax(14, line * 3 / 4));
    labels->addWidget(progress_);
    QFont labelFont = font();
    labelFont.setBold(true);
    labelFont.setPointSize(labelFont.pointSize() + 2);
    aeLabel_ = new QLabel("AE Title:", header);
    ipLabel_ = new QLabel("IP Address:", header);
    portLabel_ = new QLabel("Port Number:", header);
    aeLabel_->setObjectName("AETitleLabel");
    ipLabel_->setObjectName("IPAddressLabel");
    portLabel_->setObjectName("PortNumberLabel");
    for (QLabel* label : {aeLabel_, ipLabel_, portLabel_}) {
        label->setFont(labelFont);
        labels->addWidget(label);
    }
    portLabel_->installEventFilter(this);
    // Where the images go, in the header (the whole path in its tool tip).
    imagesLabel_ = new QLabel(header);
    imagesLabel_->setObjectName("ImagesDirectoryLabel");
    imagesLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    imagesLabel_->setMinimumWidth(1);
    labels->addWidget(imagesLabel_);
    labels->addStretch(1);
    headerRow->addLayout(labels, 1);
    headerRow->addSpacing(12);
    hideButton_ = new QPushButton("Hide Application", header);
    hideButton_->setObjectName("BHide");
    connect(hideButton_, &QPushButton::clicked, this, &TTolvaneKeldrin::BHideClick);
    headerRow->addWidget(hideButton_, 0, Qt::AlignVCenter);
    column->addWidget(header);

    // Strip with the automatic anonymisation switch (its handler belongs to the
    // anonymisation pages).
    auto* strip = new QWidget(central);
    strip->setMinimumHeight(qMax(32, line + 12));
    auto* stripRow = new QHBoxLayout(strip);
    stripRow->setContentsMargins(8, 0, 8, 0);
    autoAnonymize_ = new QCheckBox("Automatically Anonymize Incoming Studies", strip);
    autoAnonymize_->setObjectName("CBAutoAnonymize");
    // Usable once the anonymisation database is open.
    autoAnonymize_->setEnabled(false);
    connect(autoAnonymize_, &QCheckBox::clicked, this, &TTolvaneKeldrin::CBAutoAnonymizeClick);
    stripRow->addWidget(autoAnonymize_);
    stripRow->addSpacing(16);
    anonymizingLabel_ = new QLabel(strip);
    anonymizingLabel_->setObjectName("AnonymizingLabel");
    QFont bold = anonymizingLabel_->font();
    bold.setBold(true);
    anonymizingLabel_->setFont(bold);
    anonymizingLabel_->setStyleSheet("color: #b35900");
    anonymizingLabel_->hide();
    stripRow->addWidget(anonymizingLabel_);
    stripRow->addStretch(1);
    column->addWidget(strip);

    // The settings file's warnings, where they are seen at start rather than only in a
    // log that scrolls them away.
    warningBar_ = new QFrame(central);
    warningBar_->setObjectName("SettingsWarningBar");
    warningBar_->setStyleSheet(
        "#SettingsWarningBar { background: #fff3c4; border: 1px solid #d9b300; }");
    auto* warningRow = new QHBoxLayout(warningBar_);
    warningRow->setContentsMargins(8, 4, 8, 4);
    warningText_ = new QLabel(warningBar_);
    warningText_->setObjectName("SettingsWarningText");
    warningText_->setWordWrap(true);
    warningText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    warningRow->addWidget(warningText_, 1);
    auto* dismiss = new QPushButton("Close", warningBar_);
    dismiss->setObjectName("BCloseSettingsWarnings");
    connect(dismiss, &QPushButton::clicked, warningBar_, &QWidget::hide);
    warningRow->addWidget(dismiss, 0, Qt::AlignTop);
    warningBar_->hide();
    column->addWidget(warningBar_);

    pages_ = new QTabWidget(central);
    pages_->setObjectName("PageControl");

    logTab_ = new QWidget(pages_);
    auto* logColumn = new QVBoxLayout(logTab_);
    auto* clear = new QPushButton("Clear Log", logTab_);
    clear->setObjectName("BClearLog");
    connect(clear, &QPushButton::clicked, this, &TTolvaneKeldrin::BClearLogClick);
    logColumn->addWidget(clear, 0, Qt::AlignLeft);
    memo_ = new QPlainTextEdit(logTab_);
    memo_->setObjectName("LogMemo");
    memo_->setReadOnly(true);
    memo_->setUndoRedoEnabled(false);
    memo_->setLineWrapMode(QPlainTextEdit::NoWrap);
    memo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memo_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Dumps and the start-up lines line up in columns.
    QFont fixed("Monospace");
    fixed.setStyleHint(QFont::TypeWriter);
    memo_->setFont(fixed);
    logColumn->addWidget(memo_, 1);

    incomingTab_ = new QWidget(pages_);
    auto* incomingColumn = new QVBoxLayout(incomingTab_);
    grid_ = new QTableWidget(0, 0, incomingTab_);
    grid_->setObjectName("IncomingStudiesGrid");
    grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The grid uses the window's font; its columns are widened where its texts need
    // it, and the names take the room a wide window leaves (fitGridColumns).
    grid_->verticalHeader()->setVisible(false);
    grid_->viewport()->installEventFilter(this);
    grid_->verticalHeader()->setDefaultSectionSize(grid_->fontMetrics().height() + 6);
    grid_->horizontalHeader()->setHighlightSections(false);
    incomingColumn->addWidget(grid_);

    buildAnonymizationPages();
    storedStudies_ = new TStoredStudiesPanel(pages_);
    forwarding_ = new TForwardingPanel(pages_);

    pages_->addTab(logTab_, "Log");
    pages_->addTab(incomingTab_, "Incoming Studies");
    // Shown when the index of received objects is kept (StudyIndex, QueryRetrieve=Stored).
    pages_->addTab(storedStudies_, "Stored Studies");
    pages_->setTabVisible(pages_->indexOf(storedStudies_), false);
    pages_->addTab(forwarding_, "Forwarding");
    pages_->setTabVisible(pages_->indexOf(forwarding_), false);
    pages_->addTab(autoFieldsTab_, "Automatic Anonymization Fields");
    pages_->addTab(databaseTab_, "Anonymization Database");
    pages_->addTab(debugTab_, "Anonymization Debug");
    pages_->setTabVisible(pages_->indexOf(autoFieldsTab_), false);
    pages_->setTabVisible(pages_->indexOf(debugTab_), false);
    pages_->setCurrentWidget(incomingTab_);
    column->addWidget(pages_, 1);

    setCentralWidget(central);
    // One panel; with the setting ShowFreeSpace it shows the free space for images.
    freeSpace_ = new QLabel(statusBar());
    freeSpace_->setObjectName("FreeSpace");
    statusBar()->addWidget(freeSpace_, 1);

    setWindowIcon(keldrinIcon());
}

void TTolvaneKeldrin::keepLabelsWhole() {
    // The smallest window still shows the whole of every label (what the layouts ask
    // for), unless the screen itself is smaller.
    QSize least = minimumSizeHint().expandedTo(QSize(kMinimumPanelWidth, 0));
    if (QScreen* screen = QGuiApplication::primaryScreen())
        least = least.boundedTo(screen->availableGeometry().size());
    setMinimumSize(least);
}

void TTolvaneKeldrin::placeOnScreen() {
    // The designed client size where the screen has room for it, never less than the
    // layout needs, never more than the screen offers; centred.
    QSize size(kDesignWidth,
               kDesignHeight + menuBar()->sizeHint().height() + statusBar()->sizeHint().height());
    keepLabelsWhole();
    size = size.expandedTo(minimumSize());
    // FitWindowToGrid: wide enough for every column and a long patient name, and taller,
    // as far as the screen allows.
    if (fitsGrid_) size = size.expandedTo(QSize(naturalGridWidth(), kFitHeight));
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        resize(size);
        return;
    }
    const QRect area = screen->availableGeometry();
    // Leave room for the frame the window manager adds.
    const QSize room = area.size() - QSize(16, 48);
    size = size.boundedTo(room);
    resize(size);
    move(area.center() - QPoint(size.width() / 2, size.height() / 2));
}

bool TTolvaneKeldrin::remembersLayout() const {
    return state_ == KeldrinShell::State::Running && settings_->flag("RememberWindow");
}

namespace {

// Per-user window state, under the XDG config directory ($XDG_CONFIG_HOME/Keldrin/
// window.ini), one group per settings file: copies run from different directories
// keep their own.
struct LayoutStore {
    explicit LayoutStore(const std::string& settingsPath)
        : store(QSettings::IniFormat, QSettings::UserScope, "Keldrin", "window") {
        store.beginGroup(groupName(settingsPath));
    }
    // "settings-" and the first 16 hex digits of the SHA-1 of the settings file's path.
    static QString groupName(const std::string& settingsPath) {
        const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(settingsPath),
                                                           QCryptographicHash::Sha1);
        return "settings-" + QString::fromLatin1(digest.toHex().left(16));
    }
    QSettings store;
};

}  // namespace

void TTolvaneKeldrin::restoreLayout() {
    if (!remembersLayout()) return;
    LayoutStore layout(shell_->settingsPath());
    const QByteArray geometry = layout.store.value("geometry").toByteArray();
    if (!geometry.isEmpty()) restoreGeometry(geometry);
    const QString tab = layout.store.value("tab").toString();
    for (int i = 0; i < pages_->count(); ++i) {
        if (pages_->tabText(i) == tab && pages_->isTabVisible(i)) pages_->setCurrentIndex(i);
    }
}

void TTolvaneKeldrin::saveLayout() {
    if (!remembersLayout()) return;
    LayoutStore layout(shell_->settingsPath());
    layout.store.setValue("geometry", saveGeometry());
    layout.store.setValue("tab", pages_->tabText(pages_->currentIndex()));
}

void TTolvaneKeldrin::compactGridColumns(int padding) {
    // Every column in a 1024-wide window: each as wide as its usual content or its heading
    // on up to three lines, whichever is more; Patient Name comes first and takes what is
    // left.
    fitsGrid_ = true;
    QHeaderView* header = grid_->horizontalHeader();
    const QFontMetrics metrics(grid_->font());
    const QFontMetrics headingMetrics(header->font());
    // The Status cell also shows the row's thumbnail (see showRowPreviews).
    const int thumbnail = qMax(16, grid_->verticalHeader()->defaultSectionSize() - 4) + 4;
    for (int c = 0; c < kIncomingColumns; ++c) {
        const QString heading = kIncomingColumnTable[c].heading;
        int content = metrics.horizontalAdvance(kIncomingColumnSample[c]);
        if (c == static_cast<int>(IncomingColumn::State)) content += thumbnail;
        const int width = qMax(wrappedWidth(headingMetrics, heading, kHeadingLines), content);
        gridBaseWidths_[c] = width + padding;
        grid_->horizontalHeaderItem(c)->setTextAlignment(
            Qt::Alignment::fromInt(int(Qt::AlignCenter) | int(Qt::TextWordWrap)));
    }
    // Wrapped headings: not cut short on one line, and room for their lines.
    header->setTextElideMode(Qt::ElideNone);
    header->setMinimumHeight(kHeadingLines * headingMetrics.height() + 8);
    header->moveSection(header->visualIndex(static_cast<int>(IncomingColumn::PatientName)), 0);
    if (QLayout* page = incomingTab_->layout()) page->setContentsMargins(4, 4, 4, 4);
}

int TTolvaneKeldrin::naturalGridWidth() const {
    int width = 0;
    for (int w : gridBaseWidths_) width += w;
    // Room for a long name (30 letters), and the frames around the grid and its scroll bar.
    const QFontMetrics metrics(grid_->font());
    width += metrics.horizontalAdvance(QString(30, QLatin1Char('N'))) * 2 / 3;
    const int frame = style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
    return width + 4 * frame + 8 + style()->pixelMetric(QStyle::PM_ScrollBarExtent);
}

void TTolvaneKeldrin::fitGridColumns() {
    if (gridBaseWidths_.empty() || grid_->columnCount() != static_cast<int>(gridBaseWidths_.size()))
        return;
    int used = 0;
    for (int width : gridBaseWidths_) used += width;
    const int spare = qMax(0, grid_->viewport()->width() - used);
    // The names take the spare width: Patient Name, and Study Description where a
    // grid shows one, share it.
    std::vector<int> takers;
    for (int c = 0; c < grid_->columnCount(); ++c) {
        QTableWidgetItem* heading = grid_->horizontalHeaderItem(c);
        if (heading != nullptr &&
            (heading->text() == "Patient Name" || heading->text() == "Study Description"))
            takers.push_back(c);
    }
    for (int c = 0; c < grid_->columnCount(); ++c) grid_->setColumnWidth(c, gridBaseWidths_[c]);
    for (size_t i = 0; i < takers.size(); ++i) {
        const int share = spare / static_cast<int>(takers.size()) +
                          (i == 0 ? spare % static_cast<int>(takers.size()) : 0);
        grid_->setColumnWidth(takers[i], gridBaseWidths_[takers[i]] + share);
    }
}

void TTolvaneKeldrin::buildMenus() {
    QMenu* file = menuBar()->addMenu("&File");
    // Shown with the setting OpenImagesFolderMenu.
    openImagesItem_ = file->addAction("&Open Images Folder");
    openImagesItem_->setObjectName("MIOpenImagesFolder");
    openImagesItem_->setVisible(false);
    connect(openImagesItem_, &QAction::triggered, this, &TTolvaneKeldrin::MIOpenImagesFolderClick);
    file->addSeparator();
    QAction* exitItem = file->addAction("E&xit");
    exitItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(exitItem, &QAction::triggered, this, &TTolvaneKeldrin::MenuExitClick);

    QMenu* help = menuBar()->addMenu("&Help");
    connect(help->addAction("&Help"), &QAction::triggered, this, &TTolvaneKeldrin::Help2Click);
    connect(help->addAction("&Config"), &QAction::triggered, this,
            &TTolvaneKeldrin::MIConfigureBoxClick);
    connect(help->addAction("&About"), &QAction::triggered, this,
            &TTolvaneKeldrin::MIAboutBoxClick);
}

void TTolvaneKeldrin::buildTray() {
    trayMenu_ = new QMenu(this);
    connect(trayMenu_->addAction("&Restore"), &QAction::triggered, this,
            &TTolvaneKeldrin::Restore1Click);
    trayMenu_->addSeparator();
    connect(trayMenu_->addAction("E&xit"), &QAction::triggered, this,
            &TTolvaneKeldrin::MenuExitClick);

    tray_ = new QSystemTrayIcon(keldrinIcon(), this);
    tray_->setContextMenu(trayMenu_);
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason why) {
                if (why == QSystemTrayIcon::DoubleClick) Restore1Click();
            });
    const bool trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    if (trayAvailable) tray_->show();
    hideButton_->setEnabled(trayAvailable);
    if (!trayAvailable) hideButton_->setToolTip("This desktop has no system tray to hide in.");
}

void TTolvaneKeldrin::setDialogs(TAboutBox* about, THelpFileForm* help) {
    about_ = about;
    help_ = help;
}

void TTolvaneKeldrin::setCaption(const std::string& caption) { setWindowTitle(fromText(caption)); }

void TTolvaneKeldrin::setApplicationTitle(const std::string& title) {
    // Qt's application display name would be appended to every caption on X11, so the
    // title is kept here: the close question and the tray icon show it.
    applicationTitle_ = fromText(title);
    updateTrayToolTip();
}

void TTolvaneKeldrin::updateTrayToolTip() {
    QStringList lines;
    lines << (applicationTitle_.isEmpty() ? QString("Keldrin") : applicationTitle_);
    const std::vector<std::string>& summary =
        shell_ ? shell_->connectionSummary() : std::vector<std::string>();
    if (listening_ && summary.size() == 3)
        lines << "AE Title " + fromText(summary[0]) + " at " + fromText(summary[1]) + ", port " +
                     fromText(summary[2]);
    else
        lines << "not listening";
    if (!lastStudyTime_.isEmpty())
        lines << "Last study: " + lastStudyTime_ + ", " + lastStudyPatient_;
    tray_->setToolTip(lines.join('\n'));
}

void TTolvaneKeldrin::showLogTab() { pages_->setCurrentWidget(logTab_); }

void TTolvaneKeldrin::setAddressLabels(const std::string& ae, const std::string& ip,
                                       const std::string& port) {
    // A failure already reported keeps the labels saying so.
    if (failurePending_) return;
    aeLabel_->setText(fromText(ae));
    ipLabel_->setText(fromText(ip));
    portLabel_->setText(fromText(port));
    keepLabelsWhole();
}

void TTolvaneKeldrin::showConfigureBox(const std::vector<std::string>& summary) {
    configure_->SetConnectionSummary(summary);
    configure_->exec();
}

ShellHost::Listening TTolvaneKeldrin::waitUntilListening() {
    if (!listener_) return Listening::No;
    const ListenerHandle::Start start =
        listener_->WaitUntilListening(gate_, kListenWaitMilliseconds);
    // From here on (the Configure box comes next) the bar says what happens; a listener that
    // turns out not to listen stops it, red.
    if (start != ListenerHandle::Start::Failed && settings_->flag("BusyIndicator")) {
        listening_ = true;
        busyIndicator_ = true;
        settleTimer_ = new QTimer(this);
        settleTimer_->setSingleShot(true);
        settleTimer_->setInterval(kBusySettleMilliseconds);
        connect(settleTimer_, &QTimer::timeout, this, &TTolvaneKeldrin::showListeningIdle);
        showListeningIdle();
    }
    switch (start) {
        case ListenerHandle::Start::Listening:
            return Listening::Yes;
        case ListenerHandle::Start::Failed:
            return Listening::No;
        case ListenerHandle::Start::NotYetKnown:
            break;
    }
    return Listening::NotYetKnown;
}

void TTolvaneKeldrin::LogLine(const std::string& line) { shell_->LogLine(line); }

bool TTolvaneKeldrin::initThreads() {
    if (listenerFactory_)
        listener_ = listenerFactory_(this, *settings_, log_.get(), shell_->anonymization());
    if (!listener_) {
        LogLine(KeldrinShell::TimeStampText("") + "(" + KeldrinShell::kObjectName +
                "::initThreads): Error Initializing listening thread...");
        return false;
    }

    // As many rows as the server has slots (row 1 is always written).
    const long rows = settings_->number("nThreads");
    grid_->setColumnCount(kIncomingColumns);
    grid_->setRowCount(static_cast<int>(rows));
    // Width = point size x factor, or what the heading (and for the times a time
    // stamp) needs when the font is wider than that.
    const int pointSize = QFontInfo(grid_->font()).pointSize();
    const QFontMetrics metrics(grid_->font());
    const QFontMetrics headingMetrics(grid_->horizontalHeader()->font());
    const int padding = metrics.horizontalAdvance(QLatin1Char('M'));
    const int stampWidth = metrics.horizontalAdvance("12/30/2000 12:00:00 PM") + padding;
    QStringList headings;
    gridBaseWidths_.clear();
    for (int c = 0; c < kIncomingColumns; ++c) {
        headings << kIncomingColumnTable[c].heading;
        int width = pointSize * kIncomingColumnTable[c].factor;
        width = qMax(
            width, headingMetrics.horizontalAdvance(kIncomingColumnTable[c].heading) + 2 * padding);
        if (c == 3 || c == 4) width = qMax(width, stampWidth);
        gridBaseWidths_.push_back(width);
    }
    grid_->setHorizontalHeaderLabels(headings);
    if (settings_->flag("FitWindowToGrid")) compactGridColumns(padding);
    fitGridColumns();
    for (int r = 0; r < grid_->rowCount(); ++r) {
        for (int c = 0; c < kIncomingColumns; ++c) grid_->setItem(r, c, new QTableWidgetItem());
    }
    grid_->item(0, static_cast<int>(IncomingColumn::State))->setText("Idle");

    listener_->SetFailureHandler([this](int status, const std::string& reason) {
        const QString text = fromText(reason);
        QMetaObject::invokeMethod(
            this, [this, status, text] { listenerFailed(status, text); }, Qt::QueuedConnection);
    });
    listener_->Resume();
    return true;
}

void TTolvaneKeldrin::SetIncomingStudyCell(int column, const std::string& text) {
    QMutexLocker guard(&gridLock_);
    if (column < 0 || column >= kIncomingColumns) return;
    // "1" in Number Of Images: one more object received in this association.
    if (column == 1 && text == "1") ++imagesThisAssociation_;
    pendingCells_[column] = text;
    pendingSet_[column] = true;
    if (!applyQueued_) {
        applyQueued_ = true;
        QMetaObject::invokeMethod(
            this, [this] { applyPendingCells(); }, Qt::QueuedConnection);
    }
}

void TTolvaneKeldrin::SetIncomingStudyRowCell(int row, int column, const std::string& text) {
    if (row == 1) {
        SetIncomingStudyCell(column, text);
        return;
    }
    QMutexLocker guard(&gridLock_);
    if (column < 0 || column >= kIncomingColumns || row < 2) return;
    if (column == 1 && text == "1") ++imagesThisAssociation_;
    pendingRowCells_[{row, column}] = text;
    if (!applyQueued_) {
        applyQueued_ = true;
        QMetaObject::invokeMethod(
            this, [this] { applyPendingCells(); }, Qt::QueuedConnection);
    }
}

void TTolvaneKeldrin::ShowIncomingRowPreview(int row, const std::string& dicomPath) {
    QMutexLocker guard(&gridLock_);
    pendingPreviews_[row] = {dicomPath, 0};
    // A series arrives far faster than anyone looks: the thumbnail is read at most a few
    // times a second, of the latest object only.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!previewTimer_->isActive()) previewTimer_->start();
        },
        Qt::QueuedConnection);
}

void TTolvaneKeldrin::showRowPreviews() {
    std::map<int, std::pair<std::string, int>> pending;
    {
        QMutexLocker guard(&gridLock_);
        pending.swap(pendingPreviews_);
    }
    const int side = qMax(16, grid_->verticalHeader()->defaultSectionSize() - 4);
    bool again = false;
    for (auto& [row, look] : pending) {
        QTableWidgetItem* cell = grid_->item(row - 1, static_cast<int>(IncomingColumn::State));
        if (cell == nullptr) continue;
        QImage image(fromText(thumbnailPathFor(look.first)));
        if (image.isNull()) {
            // Not written yet (or never, for an image without a preview): looked for again
            // for a few seconds, unless a newer object of the row came meanwhile.
            constexpr int kLooks = 12;
            QMutexLocker guard(&gridLock_);
            if (++look.second < kLooks && pendingPreviews_.count(row) == 0) {
                pendingPreviews_[row] = look;
                again = true;
            }
            continue;
        }
        cell->setIcon(QIcon(QPixmap::fromImage(
            image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation))));
        cell->setToolTip(fromText(look.first));
    }
    if (again) previewTimer_->start();
}

void TTolvaneKeldrin::setGridText(QTableWidgetItem* item, int column, const QString& text) {
    item->setText(text);
    // FitWindowToGrid: a name cut short in its narrower column is read whole in the tool tip.
    if (fitsGrid_ && (column == static_cast<int>(IncomingColumn::PatientName) ||
                      column == static_cast<int>(IncomingColumn::ReferringPhysician)))
        item->setToolTip(text.trimmed());
}

void TTolvaneKeldrin::applyPendingCells() {
    QMutexLocker guard(&gridLock_);
    if (applyQueued_) showActivity();
    applyQueued_ = false;
    for (const auto& cell : pendingRowCells_) {
        const int r = cell.first.first - 1, c = cell.first.second;
        if (r < grid_->rowCount() && c < grid_->columnCount() && grid_->item(r, c) != nullptr)
            setGridText(grid_->item(r, c), c, fromText(cell.second));
    }
    pendingRowCells_.clear();
    bool studyChanged = false;
    for (int c = 0; c < kIncomingColumns; ++c) {
        if (!pendingSet_[c]) continue;
        pendingSet_[c] = false;
        const QString text = fromText(pendingCells_[c]);
        if (c == 7) {
            lastStudyPatient_ = text;
            studyChanged = true;
        }
        if (c == 4 && !text.trimmed().isEmpty()) {
            lastStudyTime_ = text;
            studyChanged = true;
        }
        // The grid has its columns only when the listener was started.
        if (c < grid_->columnCount() && grid_->rowCount() > 0 && grid_->item(0, c) != nullptr)
            setGridText(grid_->item(0, c), c, text);
    }
    if (studyChanged) updateTrayToolTip();
}

void TTolvaneKeldrin::AssociationEnded() {
    int images = 0;
    {
        QMutexLocker guard(&gridLock_);
        images = imagesThisAssociation_;
        imagesThisAssociation_ = 0;
    }
    QMetaObject::invokeMethod(
        this, [this, images] { associationFinished(images); }, Qt::QueuedConnection);
}

void TTolvaneKeldrin::AssociationRecorded(const AssociationOutcome& outcome) {
    {
        QMutexLocker guard(&gridLock_);
        imagesThisAssociation_ = 0;
    }
    QMetaObject::invokeMethod(
        this, [this, outcome] { associationRecorded(outcome); }, Qt::QueuedConnection);
}

void TTolvaneKeldrin::associationRecorded(const AssociationOutcome& outcome) {
    updateFreeSpace();
    applyPendingCells();
    // The tray and the notification tell of this association's row, not of row 1.
    const QString patient = fromText(outcome.patient).trimmed();
    if (outcome.stored > 0) {
        lastStudyPatient_ = patient;
        lastStudyTime_ = fromText(outcome.endTime);
        updateTrayToolTip();
    }
    if (outcome.stored + outcome.failed <= 0 || !settings_->flag("DesktopNotifications")) return;
    QString text;
    if (outcome.failed == 0) {
        text = QString::number(outcome.stored) + (outcome.stored == 1 ? " image" : " images") +
               " received";
        if (!patient.isEmpty()) text += " for " + patient;
    } else {
        text = QString::number(outcome.stored) + " stored, " + QString::number(outcome.failed) +
               " failed (" + fromText(outcome.firstFailure) + ") from " +
               fromText(outcome.callingAE);
    }
    showNotification(text + ".");
}

void TTolvaneKeldrin::associationFinished(int images) {
    updateFreeSpace();
    if (images <= 0 || !settings_->flag("DesktopNotifications")) return;
    applyPendingCells();  // the patient of the last image
    QString text = QString::number(images) + (images == 1 ? " image" : " images") + " received";
    if (!lastStudyPatient_.trimmed().isEmpty()) text += " for " + lastStudyPatient_.trimmed();
    showNotification(text + ".");
}

void TTolvaneKeldrin::showNotification(const QString& text) {
    const QString title = applicationTitle_.isEmpty() ? QString("Keldrin") : applicationTitle_;
    if (notifier_) {
        notifier_(title, text);
        return;
    }
    if (tray_->isVisible()) {
        tray_->showMessage(title, text, QSystemTrayIcon::Information, 5000);
        return;
    }
    // Without a tray the desktop's notification service shows it, where there is one.
    // The message is sent without waiting for an answer (nor introspecting the service).
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage notify = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                                         "/org/freedesktop/Notifications",
                                                         "org.freedesktop.Notifications", "Notify");
    notify << QString("Keldrin") << 0u << QString() << title << text << QStringList()
           << QVariantMap() << 5000;
    bus.send(notify);
}

QString TTolvaneKeldrin::imagesFolder() const {
    const std::string dir = settings_->value("BaseDir") + "/" + settings_->value("ImagesDir");
    return QFileInfo(fromText(dir)).absoluteFilePath();
}

void TTolvaneKeldrin::MIOpenImagesFolderClick() {
    const QUrl url = QUrl::fromLocalFile(imagesFolder());
    if (folderOpener_) {
        folderOpener_(url);
        return;
    }
    if (!QDesktopServices::openUrl(url))
        showError("OpenFolderError",
                  "The images folder could not be opened:\n" + url.toLocalFile());
}

QString TTolvaneKeldrin::freeSpaceText(const QString& path, long long bytes, bool* warning) {
    *warning = bytes >= 0 && bytes < kLowFreeSpaceBytes;
    if (bytes < 0) return "Free space on " + path + " unknown";
    const QString amount = QLocale::system().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
    if (*warning) return "Warning: only " + amount + " free on " + path;
    return amount + " free on " + path;
}

void TTolvaneKeldrin::updateFreeSpace() {
    if (!settings_->flag("ShowFreeSpace") || state_ != KeldrinShell::State::Running) return;
    const QString path = QFileInfo(fromText(settings_->value("BaseDir"))).absoluteFilePath();
    bool warning = false;
    freeSpace_->setText(freeSpaceText(path, platform::freeBytes(path.toStdString()), &warning));
    freeSpace_->setStyleSheet(warning ? "color: #b00000; font-weight: bold;" : "");
}

void TTolvaneKeldrin::DicomTimerTimer() {
    progress_->setValue((progress_->value() + 1) % progress_->maximum());
}

void TTolvaneKeldrin::BHideClick() {
    // Without a tray a hidden window could be found again only with a window-list
    // tool: the button is disabled then, and the handler does nothing.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    tray_->show();
    hide();
}

void TTolvaneKeldrin::Restore1Click() {
    showNormal();
    raise();
    activateWindow();
}

void TTolvaneKeldrin::MenuExitClick() { close(); }

void TTolvaneKeldrin::BClearLogClick() {
    view_->clear();
    log_->DropQueued();
}

void TTolvaneKeldrin::flushLog() { log_->Flush(); }

void TTolvaneKeldrin::MIAboutBoxClick() {
    if (about_ == nullptr) about_ = new TAboutBox(this);
    about_->exec();
}

void TTolvaneKeldrin::Help2Click() {
    if (help_ == nullptr) help_ = new THelpFileForm(this);
    help_->exec();
}

void TTolvaneKeldrin::MIConfigureBoxClick() { showConfigureBox(shell_->connectionSummary()); }

void TTolvaneKeldrin::PortNumberLabelDblClick(bool leftShiftHeld) {
    if (!leftShiftHeld) return;
    const int index = pages_->indexOf(debugTab_);
    pages_->setTabVisible(index, !pages_->isTabVisible(index));
}

void TTolvaneKeldrin::trackShiftKey(const QEvent* event) {
    if (event->type() == QEvent::ApplicationDeactivate) {
        // Releases are not seen while another program has the keyboard.
        leftShiftDown_ = rightShiftDown_ = false;
        return;
    }
    const auto* key = static_cast<const QKeyEvent*>(event);
    if (key->key() != Qt::Key_Shift) return;
    const bool down = event->type() == QEvent::KeyPress;
    // A platform that does not say which Shift it was gives 0: either Shift counts.
    if (key->nativeVirtualKey() == kKeysymShiftR)
        rightShiftDown_ = down;
    else
        leftShiftDown_ = down;
}

bool TTolvaneKeldrin::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ApplicationDeactivate:
            // Every key event passes through the filter of each widget on its way up;
            // looking at it once (at the receiving object) is enough and idempotent.
            trackShiftKey(event);
            break;
        case QEvent::Resize:
            if (watched == grid_->viewport()) fitGridColumns();
            if (watched == picture_) {
                const bool whole = picture_->width() >= 116;
                if (whole && picture_->pixmap().isNull())
                    picture_->setPixmap(picturePixmap_);
                else if (!whole && !picture_->pixmap().isNull())
                    picture_->clear();
            }
            break;
        case QEvent::MouseButtonDblClick:
            if (watched == portLabel_) {
                const auto* mouse = static_cast<const QMouseEvent*>(event);
                // The modifiers of the click itself guard against a release we missed.
                PortNumberLabelDblClick(leftShiftDown_ && (mouse->modifiers() & Qt::ShiftModifier));
                return true;
            }
            break;
        default:
            break;
    }
    return QMainWindow::eventFilter(watched, event);
}

bool TTolvaneKeldrin::FormCloseQuery() {
    QMessageBox box(QMessageBox::Question, applicationTitle_, kCloseQuestion,
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setObjectName("CloseQuestion");
    box.setDefaultButton(QMessageBox::No);
    box.setWindowModality(Qt::ApplicationModal);
    return box.exec() == QMessageBox::Yes;
}

void TTolvaneKeldrin::stopListener() {
    if (!listener_) return;
    listener_->RequestStop();
    listener_->Terminate();
    // The listener may be in the middle of handing a log line over; keep carrying
    // those out until it has ended, or neither thread would go on.
    listener_->WaitFor(gate_);
    listener_.reset();
}

void TTolvaneKeldrin::closeEvent(QCloseEvent* event) {
    if (closing_) {
        event->ignore();
        return;
    }
    closing_ = true;
    const bool yes = FormCloseQuery();
    if (!yes) {
        closing_ = false;
        event->ignore();
        return;
    }
    saveLayout();
    stopListener();
    flushLog();
    tray_->hide();
    event->accept();
    // A window hidden in the tray is not a visible window whose close ends the loop.
    if (isHidden()) QCoreApplication::quit();
}
