// Several associations at once (nThreads above 1): one slot per association, each with
// its own server (its own toolkit objects, condition stack and message IDs) on its own
// thread, and its own row of the Incoming Studies grid.
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

#include "AssociationSession.h"
#include "SimpleStorage.h"
#include "condition.h"
#include "dcm.h"
#include "dulfsm.h"
#include "dulprotocol.h"
#include "incoming.h"
#include "negotiation.h"

namespace {

// Row `row` of the window's grid, as a sink of its own.
class RowSink : public IncomingStudySink {
  public:
    // A null grid is allowed: each forwarding method then drops its call, so a slot can run
    // without a window.
    RowSink(IncomingStudySink* grid, int row) : grid_(grid), row_(row) {}
    void SetIncomingStudyCell(int column, const std::string& text) override {
        if (grid_ != nullptr) grid_->SetIncomingStudyRowCell(row_, column, text);
    }
    void ShowIncomingPreview(const std::string& dicomPath) override {
        if (grid_ != nullptr) grid_->ShowIncomingRowPreview(row_, dicomPath);
    }
    void AssociationEnded() override {
        if (grid_ != nullptr) grid_->AssociationEnded();
    }
    void AssociationRecorded(const AssociationOutcome& outcome) override {
        if (grid_ == nullptr) return;
        // The outcome arrives const, so a copy is stamped with this slot's row before it goes to
        // the shared grid.
        AssociationOutcome mine = outcome;
        mine.row = row_;
        grid_->AssociationRecorded(mine);
    }

  private:
    IncomingStudySink* grid_;
    int row_;
};

}  // namespace

SimpleStorage::Slot::~Slot() {
    if (reclaimWake >= 0) ::close(reclaimWake);
}

void SimpleStorage::startSlots() {
    // A repeated call does nothing while slots exist; after stopSlots() has cleared them, a new
    // set can be started.
    if (!pool_.slots.empty()) return;
    for (int row = 1; row <= pool_.count; ++row) {
        auto slot = std::make_unique<Slot>();
        slot->row = std::make_unique<RowSink>(owner_, row);
        slot->server = std::make_unique<SimpleStorage>(
            slot->row.get(), options_.baseDir, options_.imagesDir, options_.incomingDir,
            options_.port, settings_, options_.debug, row, links_);
        slot->server->options_.associationTimeout = options_.associationTimeout;
        if (pool_.idleReclaimSeconds > 0) {
            // EFD_NONBLOCK matters to handOff(), whose draining read would otherwise hang whenever
            // no wake is pending.
            slot->reclaimWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            slot->server->session_->setReclaimed(&slot->reclaimed);
        }
        // The Slot stays at its heap address when the unique_ptr is moved into the vector, so the
        // thread's raw pointer remains valid until stopSlots() clears the pool.
        Slot* raw = slot.get();
        slot->thread = std::thread([this, raw] { slotLoop(raw); });
        std::lock_guard<std::mutex> guard(pool_.lock);  // the pending stage counts them
        pool_.slots.push_back(std::move(slot));
    }
}

void SimpleStorage::stopSlots() {
    {
        // Setting quit under the lock keeps a slot thread from testing its wait condition just
        // before the change and then sleeping through the notification.
        std::lock_guard<std::mutex> guard(pool_.lock);
        for (auto& slot : pool_.slots) slot->quit = true;
    }
    // The joins run without the lock, because slotLoop() needs it to wake and to clear busy;
    // holding it here would deadlock.
    for (auto& slot : pool_.slots) {
        slot->wake.notify_all();
        // Each running association ends by itself, bounded by its time-outs.
        if (slot->thread.joinable()) slot->thread.join();
    }
    std::lock_guard<std::mutex> guard(pool_.lock);
    pool_.slots.clear();
}

// Returns a free slot without reserving it: busy is set only in handOff(), so a second caller in
// between could get the same slot. A free slot wins over a stop request; null means stopping with
// all slots busy.
SimpleStorage::Slot* SimpleStorage::waitForFreeSlot() {
    std::unique_lock<std::mutex> guard(pool_.lock);
    for (;;) {
        for (auto& slot : pool_.slots) {
            if (!slot->busy) return slot.get();
        }
        if (stopRequested_.load()) return nullptr;
        if (pool_.idleReclaimSeconds > 0) {
            const std::string released = reclaimIdleSlot();
            if (!released.empty()) {
                guard.unlock();
                Log(released);
                guard.lock();
            }
        }
        // With IdleSlotReclaim a waiting request is looked for often.
        pool_.free.wait_for(guard,
                            std::chrono::milliseconds(pool_.idleReclaimSeconds > 0 ? 50 : 200));
    }
}

// The caller must hold pool_.lock. An empty result means that nothing was released; otherwise it
// is the text to log.
std::string SimpleStorage::reclaimIdleSlot() {
    // Only one release is in progress at a time, so a single waiting request does not end several
    // associations.
    for (auto& slot : pool_.slots)
        if (slot->busy && slot->reclaimed.load()) return std::string();  // still ending
    if (!kit_.dul->associationRequestWaiting()) return std::string();
    const long long now = dulMilliseconds();
    Slot* idlest = nullptr;
    long long since = 0;
    for (auto& slot : pool_.slots) {
        const long long idle = slot->idleSince.load();
        // With a limit of 30 seconds and now at 100000, a slot idle since 65000 qualifies (35000
        // ms) and one since 80000 does not. Another since 60000 would win as the smaller start
        // time, and be logged as idle for 40 seconds.
        if (!slot->busy || idle == 0 ||
            now - idle < static_cast<long long>(pool_.idleReclaimSeconds) * 1000)
            continue;
        if (idlest == nullptr || idle < since) {
            idlest = slot.get();
            since = idle;
        }
    }
    if (idlest == nullptr) return std::string();
    // The flag is set before the eventfd is written, so that it is already in place when the wake
    // arrives.
    idlest->reclaimed.store(true);
    uint64_t one = 1;
    ssize_t written = ::write(idlest->reclaimWake, &one, sizeof one);
    (void)written;
    return "(SimpleStorage::ProcessThread): Every slot is busy and an association request "
           "waits; the association from " +
           idlest->address + ", idle for " + std::to_string((now - since) / 1000) +
           " seconds, is released to make room (IdleSlotReclaim)";
}

// Everything the slot's thread will use must be in place before busy is set, since that is what
// lets slotLoop() start serving.
void SimpleStorage::handOff(Slot* slot) {
    SimpleStorage& server = *slot->server;
    // The association and its contexts move to the slot's server.
    server.session_->takeOver(*session_);
    if (slot->reclaimWake >= 0) {
        // Its waits for the next PDU can be ended to make room.
        uint64_t pending = 0;
        // Resets the counter, so a wake left over from the previous association cannot end this
        // one.
        ssize_t drained = ::read(slot->reclaimWake, &pending, sizeof pending);
        (void)drained;
        slot->reclaimed.store(false);
        slot->idleSince.store(0);
        server.session_->association()->idleSince = &slot->idleSince;
        server.session_->association()->wakeFd = slot->reclaimWake;
    }
    {
        std::lock_guard<std::mutex> guard(pool_.lock);
        slot->busy = true;
        slot->address = server.session_->params().callingPresentationAddress;
    }
    slot->wake.notify_all();
}

void SimpleStorage::slotLoop(Slot* slot) {
    SimpleStorage& server = *slot->server;
    server.kit_.dulFsm->initializeFSM();  // its network is the listener's, opened elsewhere
    server.kit_.dcm->setVerbose(options_.debug);
    server.kit_.dul->DUL_SetDebug(options_.debug);
    server.kit_.srv1->SRV_Debug(options_.debug);
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(pool_.lock);
            slot->wake.wait(guard, [slot] { return slot->busy || slot->quit; });
            // Busy is tested rather than quit, so an association already handed over is still
            // served during shutdown; the thread leaves on the next round.
            if (!slot->busy) return;
        }
        // Served without the lock, so the other slots and the listener carry on meanwhile.
        server.session_->serveHandedOver();
        {
            std::lock_guard<std::mutex> guard(pool_.lock);
            slot->busy = false;
        }
        // Ends the wait in waitForFreeSlot() early instead of leaving it to its time-out.
        pool_.free.notify_all();
    }
}
