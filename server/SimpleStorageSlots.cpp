// Several associations at once (nThreads above 1): one slot per association, each with
// its own server (its own toolkit objects, condition stack and message IDs) on its own
// thread, and its own row of the Incoming Studies grid.
#include <chrono>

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
    RowSink(IncomingStudySink* grid, int row) : grid_(grid), row_(row) {}
    void SetIncomingStudyCell(int column, const std::string& text) override {
        if (grid_ != nullptr) grid_->SetIncomingStudyRowCell(row_, column, text);
    }
    void AssociationEnded() override {
        if (grid_ != nullptr) grid_->AssociationEnded();
    }

  private:
    IncomingStudySink* grid_;
    int row_;
};

}  // namespace

void SimpleStorage::startSlots() {
    if (!slots_.empty()) return;
    for (int row = 1; row <= slotCount_; ++row) {
        auto slot = std::make_unique<Slot>();
        slot->row = std::make_unique<RowSink>(owner_, row);
        slot->server = std::make_unique<SimpleStorage>(slot->row.get(), baseDir_, imagesDir_,
                                                       incomingDir_, port_, settings_, debug_, row);
        slot->server->associationTimeout_ = associationTimeout_;
        Slot* raw = slot.get();
        slot->thread = std::thread([this, raw] { slotLoop(raw); });
        std::lock_guard<std::mutex> guard(slotLock_);  // the pending stage counts them
        slots_.push_back(std::move(slot));
    }
}

void SimpleStorage::stopSlots() {
    {
        std::lock_guard<std::mutex> guard(slotLock_);
        for (auto& slot : slots_) slot->quit = true;
    }
    for (auto& slot : slots_) {
        slot->wake.notify_all();
        // Each running association ends by itself, bounded by its time-outs.
        if (slot->thread.joinable()) slot->thread.join();
    }
    std::lock_guard<std::mutex> guard(slotLock_);
    slots_.clear();
}

SimpleStorage::Slot* SimpleStorage::waitForFreeSlot() {
    std::unique_lock<std::mutex> guard(slotLock_);
    for (;;) {
        for (auto& slot : slots_) {
            if (!slot->busy) return slot.get();
        }
        if (stopRequested_.load()) return nullptr;
        slotFree_.wait_for(guard, std::chrono::milliseconds(200));
    }
}

void SimpleStorage::handOff(Slot* slot) {
    SimpleStorage& server = *slot->server;
    // The association and its contexts move to the slot's server.
    server.association_ = association_;
    association_ = nullptr;
    server.params_ = params_;
    params_.requestedPresentationContexts = nullptr;
    params_.acceptedPresentationContexts = nullptr;
    server.network_ = network_;  // for sub-associations; the network outlives the slots
    {
        std::lock_guard<std::mutex> guard(slotLock_);
        slot->busy = true;
        slot->address = server.params_.callingPresentationAddress;
    }
    slot->wake.notify_all();
}

void SimpleStorage::slotLoop(Slot* slot) {
    SimpleStorage& server = *slot->server;
    server.dulFsm_->initializeFSM();  // its network is the listener's, opened elsewhere
    server.dcm_->setVerbose(debug_);
    server.dul_->DUL_SetDebug(debug_);
    server.srv1_->SRV_Debug(debug_);
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(slotLock_);
            slot->wake.wait(guard, [slot] { return slot->busy || slot->quit; });
            if (!slot->busy) return;
        }
        server.serveHandedOff();
        {
            std::lock_guard<std::mutex> guard(slotLock_);
            slot->busy = false;
        }
        slotFree_.notify_all();
    }
}

void SimpleStorage::serveHandedOff() {
    serviceRequests(&network_, &association_, &params_);
    dropAssociation();
    dul_->DUL_FreeParameterLists(&params_);
    network_ = nullptr;  // the listener's
    endAssociationConditions();
    endAssociation();
}
