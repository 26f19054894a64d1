// Shared pieces of the window tests: a settings directory, a stand-in listener
// thread, a way to answer modal boxes, and a paint device that records texts.
#pragma once

#include <QPaintDevice>
#include <QPaintEngine>
#include <QPointF>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "listener.h"

class IncomingStudySink;
class SettingsList;
class TTolvaneKeldrin;
struct FakeListenerFactory;

// A directory with a Keldrin.ini; exePath() is a program path beside it.
class SettingsDir {
  public:
    explicit SettingsDir(const std::vector<std::string>& lines, bool writeFile = true);
    std::string exePath() const;
    // The directory; also the BaseDir unless the lines name one.
    std::string path() const;

  private:
    QTemporaryDir dir_;
};

// Stands in for the listener thread. Its body runs on a thread of its own after
// Resume and gets the sink, the settings list and the log the window handed over.
class FakeListener : public ListenerHandle {
  public:
    using Body = std::function<void(FakeListener&)>;
    FakeListener(IncomingStudySink* sink, SettingsList& settings, Body body);
    ~FakeListener() override;
    void Resume() override;
    void RequestStop() override { stopRequested = true; }
    void Terminate() override { terminated = true; }
    void WaitFor(OwnerThreadGate& gate) override;
    // What the window's start-up wait learns (its factory's `start`).
    Start WaitUntilListening(OwnerThreadGate&, int) override { return start; }
    Start start = Start::Listening;

    // Runs until both the stop and the termination have been asked (as the server's
    // wait for a connection would), then returns.
    void waitForStop();

    IncomingStudySink* sink;
    SettingsList& settings;
    SynchLog* log = nullptr;
    FakeListenerFactory* origin = nullptr;
    std::atomic<bool> resumed{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> terminated{false};
    std::atomic<bool> ended{false};

  private:
    Body body_;
    std::thread thread_;
};

// Builds factories that record the listener they made.
struct FakeListenerFactory {
    FakeListener::Body body;
    ListenerHandle::Start start = ListenerHandle::Start::Listening;
    FakeListener* made = nullptr;  // until it is released
    // What the released listener had been told, and whether it had ended by then.
    bool released = false;
    bool releasedStopped = false;
    bool releasedTerminated = false;
    bool releasedEnded = false;
    ListenerFactory factory();
};

// Acts on the next modal widget that opens (polled from the event loop), once.
class ModalAnswer : public QObject {
  public:
    explicit ModalAnswer(std::function<void(QWidget*)> action);
    bool answered() const { return answered_; }

  private:
    std::function<void(QWidget*)> action_;
    QTimer timer_;
    bool answered_ = false;
};

// Clicks the message box button of that standard kind.
std::function<void(QWidget*)> clickMessageButton(int standardButton, QString* title = nullptr,
                                                 QString* text = nullptr);
// Closes a dialog with accept().
std::function<void(QWidget*)> acceptDialog();

// A window started on the settings, its start-up Configure box answered.
std::unique_ptr<TTolvaneKeldrin> startWindow(const SettingsDir& dir, ListenerFactory factory);

// A paint device of fixed resolution that records every text drawn on it.
class RecordingDevice : public QPaintDevice {
  public:
    struct Text {
        QPointF baseline;
        QString text;
    };
    explicit RecordingDevice(int dpi = 600);
    ~RecordingDevice() override;
    QPaintEngine* paintEngine() const override;
    std::vector<Text> texts;

  protected:
    int metric(PaintDeviceMetric metric) const override;

  private:
    int dpi_;
    std::unique_ptr<QPaintEngine> engine_;
};
