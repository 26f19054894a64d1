// The listener: sets up the network, accepts one association after another through the
// listener's session and serves it, itself or (nThreads above 1) on a free slot of its
// pool, until a stop is requested or a step ends with an error condition. It starts and
// stops what runs beside a listening receiver: the forwarding senders, the storage
// commitment sender and the slots.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ServerLinks.h"
#include "SlotPool.h"
#include "cond.h"

class AssociationSession;
class CommitmentService;
class IncomingStudySink;
class IndexKeeper;
class SettingsList;
class StoreHandler;
struct ServerOptions;
struct ToolkitContext;

class Listener {
  public:
    // Whether the network was set up: Pending until ProcessThread has listened (Listening)
    // or found that it cannot (Failed: the port is in use, say, or a stop came first).
    enum class NetworkStart { Pending, Listening, Failed };

    // The listener's server's parts, none of them owned; makeSlot makes the server of
    // each slot (nThreads above 1). Reads nThreads, IdleSlotReclaim and the bounds of the
    // pending connections.
    Listener(ToolkitContext& kit, SettingsList& settings, const ServerLinks& links,
             const ServerOptions& options, IncomingStudySink* grid, AssociationSession& session,
             StoreHandler& store, CommitmentService& commitments, IndexKeeper& index,
             SlotPool::ServerFactory makeSlot);
    ~Listener();  // the slots end first
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // The main loop (see above).
    CONDITION run();
    // Any thread: records the stop request and passes it to the upper layer, whose wait
    // for the next connection then ends within 5 seconds.
    void requestStop(bool stop);
    bool stopRequested() const { return stopRequested_.load(); }
    // True once run has returned.
    bool finished() const { return finished_.load(); }
    // The port listened on while run runs (0 otherwise).
    int listeningPort() const { return boundPort_.load(); }
    // Associations served at once (nThreads, 1 to 1000).
    int slotCount() const { return pool_.count(); }
    // What ends the process when the network cannot be set up (see SimpleStorage).
    void setExitHandler(std::function<void(int, const std::string&)> handler) {
        exit_ = std::move(handler);
    }
    NetworkStart networkStart() const;
    // Any thread: waits at most milliseconds for the start to be known.
    NetworkStart waitForNetworkStart(int milliseconds);
    // Called on the listener thread once the start is known.
    void setNetworkStartObserver(std::function<void()> observer);

  private:
    void setNetworkStart(NetworkStart value);
    void endProcess(int status, const std::string& reason);
    // The line that tells where this receiver listens and where its files go.
    void logListening();
    void Log(const std::string& line) const;

    ToolkitContext& kit_;
    SettingsList& settings_;
    ServerLinks links_;
    const ServerOptions& options_;
    AssociationSession& session_;
    StoreHandler& store_;
    CommitmentService& commitments_;
    IndexKeeper& index_;
    SlotPool::ServerFactory makeSlot_;
    SlotPool pool_;
    std::function<void(int, const std::string&)> exit_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> finished_{false};
    std::atomic<int> boundPort_{0};
    struct StartState {
        mutable std::mutex lock;
        std::condition_variable changed;
        NetworkStart value = NetworkStart::Pending;
        std::function<void()> observer;
    };
    StartState start_;
};
