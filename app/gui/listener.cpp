/*
 * Puts the DICOM listening thread behind ListenerHandle, or supplies an empty factory when its
 * header is not available. The failure handler is set before Resume, and WaitUntilListening then
 * reports how the network start went. Shutdown runs RequestStop, Terminate, WaitFor. The mutex,
 * condition variable and flag let Terminate release a thread held in the exit handler.
 */
#include "listener.h"

#if __has_include("ListenerThread.h")
#define KELDRIN_HAVE_LISTENER 1
#include "ListenerThread.h"
#include "SimpleStorage.h"
#include "synchlog.h"
#endif

#ifdef KELDRIN_HAVE_LISTENER
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// Adapts the storage server's listener thread to what the window needs.
class StorageListener : public ListenerHandle {
  public:
    StorageListener(IncomingStudySink* owner, SettingsList& settings, const ServerLinks& links)
        : thread_(owner, settings, true, links) {}
    bool created() const { return thread_.Created(); }
    void Resume() override { thread_.Resume(); }
    void RequestStop() override { thread_.Server()->RequestStop(true); }
    void Terminate() override {
        {
            // Setting the flag under the mutex keeps a waiter from missing the change between its
            // test and its sleep.
            std::lock_guard<std::mutex> guard(mutex_);
            terminated_ = true;
        }
        terminatedChanged_.notify_all();
        thread_.Terminate();
    }
    void WaitFor(OwnerThreadGate& gate) override { thread_.WaitFor(&gate); }
    void SetFailureHandler(FailureHandler handler) override {
        // The handler runs before the mutex is taken. If Terminate has already been called, the
        // wait returns at once.
        thread_.Server()->setExitHandler([this, handler](int status, const std::string& reason) {
            handler(status, reason);
            std::unique_lock<std::mutex> guard(mutex_);
            terminatedChanged_.wait(guard, [this] { return terminated_; });
        });
    }

    Start WaitUntilListening(OwnerThreadGate& gate, int milliseconds) override {
        SimpleStorage* server = thread_.Server();
        // The listener thread wakes the wait once it knows.
        server->setNetworkStartObserver([&gate] { gate.notify(); });
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        gate.serveUntil([&] {
            return server->networkStart() != SimpleStorage::NetworkStart::Pending ||
                   thread_.Ended() || std::chrono::steady_clock::now() >= deadline;
        });
        // The observer refers to the caller's gate, so it is removed before this call returns.
        server->setNetworkStartObserver({});
        // The state is read again after the wait, so a result arriving right at the deadline still
        // counts.
        switch (server->networkStart()) {
            case SimpleStorage::NetworkStart::Listening:
                return Start::Listening;
            case SimpleStorage::NetworkStart::Failed:
                return Start::Failed;
            case SimpleStorage::NetworkStart::Pending:
                break;
        }
        // Still pending here means either the thread ended without a result, which is a failure,
        // or the time ran out.
        return thread_.Ended() ? Start::Failed : Start::NotYetKnown;
    }

  private:
    DicomSCPListeningThread thread_;
    std::mutex mutex_;
    std::condition_variable terminatedChanged_;
    bool terminated_ = false;
};

}  // namespace

ListenerFactory storageListenerFactory() {
    return [](IncomingStudySink* owner, SettingsList& settings, SynchLog* log,
              Anonymization* anonymization) -> std::unique_ptr<ListenerHandle> {
        auto listener =
            std::make_unique<StorageListener>(owner, settings, ServerLinks{log, anonymization});
        if (!listener->created()) return nullptr;
        return listener;
    };
}
#else
// The window tests the factory before calling it, so an empty one ends in the same logged error as
// a null listener.
ListenerFactory storageListenerFactory() { return {}; }
#endif
