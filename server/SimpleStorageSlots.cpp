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
    if (!pool_.slots.empty()) return;
    for (int row = 1; row <= pool_.count; ++row) {
        auto slot = std::make_unique<Slot>();
        slot->row = std::make_unique<RowSink>(owner_, row);
        slot->server = std::make_unique<SimpleStorage>(
            slot->row.get(), options_.baseDir, options_.imagesDir, options_.incomingDir,
            options_.port, settings_, options_.debug, row);
        slot->server->options_.associationTimeout = options_.associationTimeout;
        Slot* raw = slot.get();
        slot->thread = std::thread([this, raw] { slotLoop(raw); });
        std::lock_guard<std::mutex> guard(pool_.lock);  // the pending stage counts them
        pool_.slots.push_back(std::move(slot));
    }
}

void SimpleStorage::stopSlots() {
    {
        std::lock_guard<std::mutex> guard(pool_.lock);
        for (auto& slot : pool_.slots) slot->quit = true;
    }
    for (auto& slot : pool_.slots) {
        slot->wake.notify_all();
        // Each running association ends by itself, bounded by its time-outs.
        if (slot->thread.joinable()) slot->thread.join();
    }
    std::lock_guard<std::mutex> guard(pool_.lock);
    pool_.slots.clear();
}

SimpleStorage::Slot* SimpleStorage::waitForFreeSlot() {
    std::unique_lock<std::mutex> guard(pool_.lock);
    for (;;) {
        for (auto& slot : pool_.slots) {
            if (!slot->busy) return slot.get();
        }
        if (stopRequested_.load()) return nullptr;
        pool_.free.wait_for(guard, std::chrono::milliseconds(200));
    }
}

void SimpleStorage::handOff(Slot* slot) {
    SimpleStorage& server = *slot->server;
    // The association and its contexts move to the slot's server.
    server.session_.association = session_.association;
    session_.association = nullptr;
    server.session_.params = session_.params;
    session_.params.requestedPresentationContexts = nullptr;
    session_.params.acceptedPresentationContexts = nullptr;
    server.session_.network =
        session_.network;  // for sub-associations; the network outlives the slots
    {
        std::lock_guard<std::mutex> guard(pool_.lock);
        slot->busy = true;
        slot->address = server.session_.params.callingPresentationAddress;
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
            if (!slot->busy) return;
        }
        server.serveHandedOff();
        {
            std::lock_guard<std::mutex> guard(pool_.lock);
            slot->busy = false;
        }
        pool_.free.notify_all();
    }
}

void SimpleStorage::serveHandedOff() {
    serviceRequests(&session_.network, &session_.association, &session_.params);
    dropAssociation();
    kit_.dul->DUL_FreeParameterLists(&session_.params);
    session_.network = nullptr;  // the listener's
    endAssociationConditions();
    endAssociation();
}
