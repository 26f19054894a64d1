#include "listener.h"

#if __has_include("ListenerThread.h")
#define KELDRIN_HAVE_LISTENER 1
#include "ListenerThread.h"
#include "SimpleStorage.h"
#endif

#ifdef KELDRIN_HAVE_LISTENER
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
            std::lock_guard<std::mutex> guard(mutex_);
            terminated_ = true;
        }
        terminatedChanged_.notify_all();
        thread_.Terminate();
    }
    void WaitFor(OwnerThreadGate& gate) override { thread_.WaitFor(&gate); }
    void SetFailureHandler(FailureHandler handler) override {
        thread_.Server()->setExitHandler([this, handler](int status, const std::string& reason) {
            handler(status, reason);
            std::unique_lock<std::mutex> guard(mutex_);
            terminatedChanged_.wait(guard, [this] { return terminated_; });
        });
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
ListenerFactory storageListenerFactory() { return {}; }
#endif
