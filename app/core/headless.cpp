#include "headless.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "ListenerThread.h"
#include "SimpleStorage.h"
#include "incoming.h"
#include "platform.h"
#include "settings.h"
#include "shell.h"

namespace {

// Without a window the grid is only kept in memory: one row per association served at once.
class HeadlessStudySink : public IncomingStudySink {
  public:
    void SetIncomingStudyCell(int column, const std::string& text) override {
        SetIncomingStudyRowCell(1, column, text);
    }
    void SetIncomingStudyRowCell(int row, int column, const std::string& text) override {
        if (column < 0 || column >= kIncomingColumnCount || row < 1) return;
        std::lock_guard<std::mutex> guard(lock_);
        cells_[{row, column}] = text;
    }

  private:
    std::mutex lock_;
    std::map<std::pair<int, int>, std::string> cells_;
};

// The start-up waits for the listener to listen (or fail) before it says it started.
class HeadlessHost : public ShellHost {
  public:
    explicit HeadlessHost(std::unique_ptr<DicomSCPListeningThread>& listener)
        : listener_(listener) {}
    Listening waitUntilListening() override {
        // Long enough for any index rebuild of a start; a receiver still without its
        // network then says so and goes on waiting for its stop.
        constexpr int kWaitMilliseconds = 60 * 1000;
        if (!listener_) return Listening::No;
        switch (listener_->Server()->waitForNetworkStart(kWaitMilliseconds)) {
            case SimpleStorage::NetworkStart::Listening:
                return Listening::Yes;
            case SimpleStorage::NetworkStart::Failed:
                return Listening::No;
            case SimpleStorage::NetworkStart::Pending:
                break;
        }
        return Listening::NotYetKnown;
    }

  private:
    std::unique_ptr<DicomSCPListeningThread>& listener_;
};

}  // namespace

void StdoutLogView::appendLine(const std::string& line) {
    ++count_;
    // The log calls this under its own lock, and nothing else writes to standard output.
    fwrite_unlocked(line.data(), 1, line.size(), stdout);
    putc_unlocked('\n', stdout);
}

void StdoutLogView::flush() { std::fflush(stdout); }

int runHeadless(const std::string& configPath) {
    // SIGINT and SIGTERM are taken by sigwait below; block them before any thread starts
    // so that every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // The log's writer decides when the stream is flushed: fully buffered even on a
    // terminal, in blocks of 64 KB.
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    StdoutLogView view;
    SynchLog log(view);
    log.StartWriter();
    SettingsList settings;
    KeldrinShell shell(log, settings);
    HeadlessStudySink sink;
    std::unique_ptr<DicomSCPListeningThread> listener;
    HeadlessHost host(listener);
    auto initThreads = [&]() {
        listener = std::make_unique<DicomSCPListeningThread>(
            &sink, settings, true, ServerLinks{&log, shell.anonymization()});
        if (!listener->Created()) {
            listener.reset();
            shell.LogLine(KeldrinShell::TimeStampText("") + "(" + KeldrinShell::kObjectName +
                          "::initThreads): Error Initializing listening thread...");
            return false;
        }
        sink.setCell(IncomingColumn::State, "Idle");
        listener->Resume();
        return true;
    };
    KeldrinShell::State state =
        shell.start(platform::executablePath(), host, initThreads, configPath);
    if (state == KeldrinShell::State::SettingsMissing ||
        state == KeldrinShell::State::SettingsUnreadable)
        return 1;

    int signal = 0;
    sigwait(&stopSignals, &signal);
    if (listener) {
        // The close: the server stops waiting for connections (an association in
        // progress is finished first), then the thread ends.
        listener->Server()->RequestStop(true);
        listener->Terminate();
        listener->WaitFor(nullptr);
        listener.reset();
    }
    return 0;
}
