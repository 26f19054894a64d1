// Several associations at once (nThreads above 1): the listener accepts and acknowledges,
// then hands each association to a free slot, whose own server serves it on the slot's
// own thread and shows it in the slot's own row of the Incoming Studies grid.
// IdleSlotReclaim: with every slot busy and an association request waiting, the association
// idle longest beyond the limit is released to make room.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class AssociationSession;
class DUL;
class IncomingStudySink;
class SynchLog;

class SlotPool {
  public:
    // A slot's server, as the pool keeps it: whatever serves the slot's associations, seen
    // only through its session.
    class Server {
      public:
        virtual ~Server() = default;
    };
    struct MadeServer {
        std::unique_ptr<Server> server;
        AssociationSession* session;  // the server's
    };
    // Makes the server of the slot shown in grid row `row` (1, 2, ...) through rowSink.
    using ServerFactory = std::function<MadeServer(int row, IncomingStudySink* rowSink)>;

    // count: nThreads; idleReclaimSeconds: IdleSlotReclaim (0: never). grid: the window's
    // grid (may be null); dul: the listener's upper layer (is a request waiting?).
    SlotPool(int count, int idleReclaimSeconds, IncomingStudySink* grid, DUL& dul, SynchLog* log);
    ~SlotPool();  // stops the slots
    SlotPool(const SlotPool&) = delete;
    SlotPool& operator=(const SlotPool&) = delete;

    // Associations served at once (nThreads, 1 to 1000).
    int count() const { return count_; }
    // Makes the slots, each with its server and its thread (once).
    void start(const ServerFactory& make);
    // Lets every slot end its running association, then ends the slots.
    void stop();

    struct Slot;
    // Waits for a free slot; null once a stop is requested (stopRequested).
    Slot* waitForFree(const std::atomic<bool>& stopRequested);
    // Hands the association the listener's session established to the slot, whose server
    // serves it; the session keeps nothing of it.
    void handOff(Slot* slot, AssociationSession& listener);
    // The address of the association the listener serves itself (nThreads=1; "" when none).
    void setServingAddress(const std::string& address);
    // Associations from the address being served (the listener's own and the slots').
    int associationsFrom(const std::string& address);

  private:
    // Under lock_; returns the log line to write once the lock is let go ("" when none was
    // released).
    std::string reclaimIdleSlot();
    void slotLoop(Slot* slot);

    const int count_;
    const int idleReclaimSeconds_;
    IncomingStudySink* grid_;
    DUL& dul_;
    SynchLog* log_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::mutex lock_;
    std::condition_variable free_;  // a slot became free
    std::string servingAddress_;
};
