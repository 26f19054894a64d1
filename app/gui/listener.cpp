#include "listener.h"

#if __has_include("DICOMSCPListeningThreadSW.h")
#define KELDRIN_HAVE_LISTENER 1
#include "DICOMSCPListeningThreadSW.h"
#include "SimpleStorage.h"
#endif

#ifdef KELDRIN_HAVE_LISTENER
namespace {

// Adapts the storage server's listener thread to what the window needs.
class StorageListener : public ListenerHandle {
  public:
    StorageListener(IncomingStudySink* owner, SettingsList& settings)
        : thread_(owner, settings, true) {}
    bool created() const { return thread_.Created(); }
    void Resume() override { thread_.Resume(); }
    void RequestStop() override { thread_.Server()->RequestStop(true); }
    void Terminate() override { thread_.Terminate(); }
    void WaitFor(OwnerThreadGate& gate) override { thread_.WaitFor(&gate); }

  private:
    DicomSCPListeningThread thread_;
};

}  // namespace

ListenerFactory storageListenerFactory() {
    return [](IncomingStudySink* owner, SettingsList& settings) -> std::unique_ptr<ListenerHandle> {
        auto listener = std::make_unique<StorageListener>(owner, settings);
        if (!listener->created()) return nullptr;
        return listener;
    };
}
#else
ListenerFactory storageListenerFactory() { return {}; }
#endif
