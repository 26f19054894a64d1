#include "SlotPool.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

#include "AssociationSession.h"
#include "dulfsm.h"
#include "dulkeys.h"
#include "dulprotocol.h"
#include "incoming.h"
#include "synchlog.h"

namespace {

// Row `row` of the window's grid, as a sink of its own.
class RowSink : public IncomingStudySink {
  public:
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
        AssociationOutcome mine = outcome;
        mine.row = row_;
        grid_->AssociationRecorded(mine);
    }

  private:
    IncomingStudySink* grid_;
    int row_;
};

}  // namespace

// One slot: its row of the grid, its server and the thread that serves with it. The server
// has its own toolkit objects, condition stack and message IDs.
struct SlotPool::Slot {
    std::unique_ptr<IncomingStudySink> row;
    std::unique_ptr<Server> server;
    AssociationSession* session = nullptr;  // the server's
    std::thread thread;
    std::condition_variable wake;
    bool busy = false;    // an association has been handed to it (under lock_)
    std::string address;  // its peer's address while busy (under lock_)
    bool quit = false;
    // IdleSlotReclaim: since when its association has waited for its next PDU (0 while
    // one is being read), and the wake that releases it to make room.
    std::atomic<long long> idleSince{0};
    int reclaimWake = -1;  // eventfd
    std::atomic<bool> reclaimed{false};
    ~Slot() {
        if (reclaimWake >= 0) ::close(reclaimWake);
    }
};

SlotPool::SlotPool(int count, int idleReclaimSeconds, IncomingStudySink* grid, DUL& dul,
                   SynchLog* log)
    : count_(count), idleReclaimSeconds_(idleReclaimSeconds), grid_(grid), dul_(dul), log_(log) {}

SlotPool::~SlotPool() { stop(); }

void SlotPool::start(const ServerFactory& make) {
    if (!slots_.empty()) return;
    for (int row = 1; row <= count_; ++row) {
        auto slot = std::make_unique<Slot>();
        slot->row = std::make_unique<RowSink>(grid_, row);
        MadeServer made = make(row, slot->row.get());
        slot->server = std::move(made.server);
        slot->session = made.session;
        if (idleReclaimSeconds_ > 0) {
            slot->reclaimWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            slot->session->setReclaimed(&slot->reclaimed);
        }
        Slot* raw = slot.get();
        slot->thread = std::thread([this, raw] { slotLoop(raw); });
        std::lock_guard<std::mutex> guard(lock_);  // the pending stage counts them
        slots_.push_back(std::move(slot));
    }
}

void SlotPool::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& slot : slots_) slot->quit = true;
    }
    for (auto& slot : slots_) {
        slot->wake.notify_all();
        // Each running association ends by itself, bounded by its time-outs.
        if (slot->thread.joinable()) slot->thread.join();
    }
    std::lock_guard<std::mutex> guard(lock_);
    slots_.clear();
}

void SlotPool::setServingAddress(const std::string& address) {
    std::lock_guard<std::mutex> guard(lock_);
    servingAddress_ = address;
}

int SlotPool::associationsFrom(const std::string& address) {
    std::lock_guard<std::mutex> guard(lock_);
    int count = servingAddress_ == address ? 1 : 0;
    for (const auto& slot : slots_) count += slot->busy && slot->address == address ? 1 : 0;
    return count;
}

SlotPool::Slot* SlotPool::waitForFree(const std::atomic<bool>& stopRequested) {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        for (auto& slot : slots_) {
            if (!slot->busy) return slot.get();
        }
        if (stopRequested.load()) return nullptr;
        if (idleReclaimSeconds_ > 0) {
            const std::string released = reclaimIdleSlot();
            if (!released.empty()) {
                guard.unlock();
                logLine(log_, released);
                guard.lock();
            }
        }
        // With IdleSlotReclaim a waiting request is looked for often.
        free_.wait_for(guard, std::chrono::milliseconds(idleReclaimSeconds_ > 0 ? 50 : 200));
    }
}

std::string SlotPool::reclaimIdleSlot() {
    for (auto& slot : slots_)
        if (slot->busy && slot->reclaimed.load()) return std::string();  // still ending
    if (!dul_.associationRequestWaiting()) return std::string();
    const long long now = dulMilliseconds();
    Slot* idlest = nullptr;
    long long since = 0;
    for (auto& slot : slots_) {
        const long long idle = slot->idleSince.load();
        if (!slot->busy || idle == 0 ||
            now - idle < static_cast<long long>(idleReclaimSeconds_) * 1000)
            continue;
        if (idlest == nullptr || idle < since) {
            idlest = slot.get();
            since = idle;
        }
    }
    if (idlest == nullptr) return std::string();
    idlest->reclaimed.store(true);
    uint64_t one = 1;
    ssize_t written = ::write(idlest->reclaimWake, &one, sizeof one);
    (void)written;
    return "(SimpleStorage::ProcessThread): Every slot is busy and an association request "
           "waits; the association from " +
           idlest->address + ", idle for " + std::to_string((now - since) / 1000) +
           " seconds, is released to make room (IdleSlotReclaim)";
}

void SlotPool::handOff(Slot* slot, AssociationSession& listener) {
    AssociationSession& session = *slot->session;
    // The association and its contexts move to the slot's server.
    session.takeOver(listener);
    if (slot->reclaimWake >= 0) {
        // Its waits for the next PDU can be ended to make room.
        uint64_t pending = 0;
        ssize_t drained = ::read(slot->reclaimWake, &pending, sizeof pending);
        (void)drained;
        slot->reclaimed.store(false);
        slot->idleSince.store(0);
        session.association()->idleSince = &slot->idleSince;
        session.association()->wakeFd = slot->reclaimWake;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        slot->busy = true;
        slot->address = session.params().callingPresentationAddress;
    }
    slot->wake.notify_all();
}

void SlotPool::slotLoop(Slot* slot) {
    AssociationSession& session = *slot->session;
    session.prepareThread();
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(lock_);
            slot->wake.wait(guard, [slot] { return slot->busy || slot->quit; });
            if (!slot->busy) return;
        }
        session.serveHandedOver();
        {
            std::lock_guard<std::mutex> guard(lock_);
            slot->busy = false;
        }
        free_.notify_all();
    }
}
