/*
 * Runs the real main window in tests without a network, a user or a printer. startWindow builds
 * the window on a SettingsDir with a listener factory, normally that of FakeListenerFactory, whose
 * listeners run a scripted body on their own thread and then wait to be stopped. ModalAnswer
 * answers a dialog from a timer while the dialog blocks its caller. RecordingDevice is a page that
 * keeps the texts drawn on it. The factory object must outlive the listeners it makes, since they
 * report back to it.
 */
#include "gui_helpers.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QMessageBox>
#include <QPaintEngineState>
#include <QTextItem>

#include "mainwindow.h"
#include "synchlog.h"

// Without writeFile the directory stays empty and the lines are ignored, for a start with no ini
// file.
SettingsDir::SettingsDir(const std::vector<std::string>& lines, bool writeFile) {
    if (!writeFile) return;
    QFile file(dir_.filePath("Keldrin.ini"));
    file.open(QIODevice::WriteOnly);
    bool baseDir = false;
    for (const std::string& line : lines) {
        file.write(line.data(), static_cast<qint64>(line.size()));
        file.write("\n");
        baseDir =
            baseDir || QString::fromStdString(line).startsWith("BaseDir=", Qt::CaseInsensitive);
    }
    // What the window writes (the anonymisation database) stays in this directory.
    if (!baseDir) file.write(("BaseDir=" + dir_.path() + "\n").toUtf8());
}

std::string SettingsDir::path() const { return dir_.path().toStdString(); }

// No file of this name is created; the path only shares its directory with Keldrin.ini.
std::string SettingsDir::exePath() const { return dir_.filePath("keldrin").toStdString(); }

FakeListener::FakeListener(IncomingStudySink* sinkIn, SettingsList& settingsIn, Body body)
    : sink(sinkIn), settings(settingsIn), body_(std::move(body)) {}

FakeListener::~FakeListener() {
    // Reports the flags as the owner left them. This must come before they are forced below, or
    // each listener would look properly stopped. Clearing made keeps the factory from pointing at
    // a destroyed listener.
    if (origin != nullptr) {
        origin->released = true;
        origin->releasedStopped = stopRequested;
        origin->releasedTerminated = terminated;
        origin->releasedEnded = ended;
        origin->made = nullptr;
    }
    // Ends waitForStop even if the owner never asked for it, so the join can return once the body
    // has.
    stopRequested = terminated = true;
    if (thread_.joinable()) thread_.join();
}

// To be called once per listener: assigning to a thread that is still joinable ends the program.
void FakeListener::Resume() {
    resumed = true;
    thread_ = std::thread([this] {
        if (body_) body_(*this);
        waitForStop();
        ended = true;
    });
}

void FakeListener::waitForStop() {
    while (!(stopRequested && terminated))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Serves the gate on the calling thread until the listener has ended, and joins only then; joining
// first would leave requests at the gate unanswered.
void FakeListener::WaitFor(OwnerThreadGate& gate) {
    gate.serveUntil([this] { return ended.load(); });
    if (thread_.joinable()) thread_.join();
}

ListenerFactory FakeListenerFactory::factory() {
    return [this](IncomingStudySink* sink, SettingsList& settings, SynchLog* log,
                  Anonymization*) -> std::unique_ptr<ListenerHandle> {
        // The body and start values are copied now, so a test has to set them before it builds the
        // window.
        auto listener = std::make_unique<FakeListener>(sink, settings, body);
        listener->log = log;
        listener->origin = this;
        listener->start = start;
        made = listener.get();
        return listener;
    };
}

ModalAnswer::ModalAnswer(std::function<void(QWidget*)> action) : action_(std::move(action)) {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || answered_) return;
        // Marked as answered before the action runs, since the action may open another dialog with
        // its own event loop; one ModalAnswer answers one dialog.
        answered_ = true;
        timer_.stop();
        action_(modal);
    });
    timer_.start();
}

std::function<void(QWidget*)> clickMessageButton(int standardButton, QString* title,
                                                 QString* text) {
    // The pointers are captured by value, so the strings must still exist when the box appears. A
    // dialog that is not a message box is rejected, so the test does not hang on it.
    return [=](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box == nullptr) {
            if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
            return;
        }
        if (title) *title = box->windowTitle();
        if (text) *text = box->text();
        box->button(static_cast<QMessageBox::StandardButton>(standardButton))->click();
    };
}

std::function<void(QWidget*)> acceptDialog() {
    return [](QWidget* modal) {
        if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->accept();
    };
}

std::unique_ptr<TTolvaneKeldrin> startWindow(const SettingsDir& dir, ListenerFactory factory) {
    // Accepts a dialog the constructor may open; if none appears, the timer ends with this
    // function.
    ModalAnswer configure(acceptDialog());
    return std::make_unique<TTolvaneKeldrin>(dir.exePath(), std::move(factory));
}

namespace {

class RecordingEngine : public QPaintEngine {
  public:
    // With all features claimed, QPainter passes drawing on without emulating it; only text is
    // kept, everything else is dropped.
    explicit RecordingEngine(RecordingDevice* device)
        : QPaintEngine(AllFeatures), device_(device) {}
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawPath(const QPainterPath&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    void drawTextItem(const QPointF& p, const QTextItem& item) override {
        device_->texts.push_back({p, item.text()});
    }
    Type type() const override { return User; }

  private:
    RecordingDevice* device_;
};

}  // namespace

RecordingDevice::RecordingDevice(int dpi)
    : dpi_(dpi), engine_(std::make_unique<RecordingEngine>(this)) {}

RecordingDevice::~RecordingDevice() = default;

QPaintEngine* RecordingDevice::paintEngine() const { return engine_.get(); }

int RecordingDevice::metric(PaintDeviceMetric metric) const {
    // A Letter page at the device's resolution.
    switch (metric) {
        case PdmWidth:
            // Multiplied before dividing, so 8.5 inches stay in whole numbers: 300 dpi gives 2550
            // by 3300 dots.
            return dpi_ * 85 / 10;
        case PdmHeight:
            return dpi_ * 11;
        case PdmWidthMM:
            return 216;
        case PdmHeightMM:
            return 279;
        case PdmNumColors:
            return 0x7fffffff;
        case PdmDepth:
            return 32;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return dpi_;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return static_cast<int>(devicePixelRatioFScale());
        default:
            return 0;
    }
}
