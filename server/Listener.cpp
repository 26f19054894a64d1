#include "Listener.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "AssociationSession.h"
#include "CommitmentService.h"
#include "Forwarding.h"
#include "IndexKeeper.h"
#include "ServerConditions.h"
#include "ServerOptions.h"
#include "StoreHandler.h"
#include "ToolkitContext.h"
#include "condition.h"
#include "dcm.h"
#include "dulcond.h"
#include "dulkeys.h"
#include "dulprotocol.h"
#include "dultls.h"
#include "negotiation.h"
#include "settings.h"
#include "synchlog.h"
#include "timestamp.h"

Listener::Listener(ToolkitContext& kit, SettingsList& settings, const ServerLinks& links,
                   const ServerOptions& options, IncomingStudySink* grid,
                   AssociationSession& session, StoreHandler& store, CommitmentService& commitments,
                   IndexKeeper& index, SlotPool::ServerFactory makeSlot)
    : kit_(kit),
      settings_(settings),
      links_(links),
      options_(options),
      session_(session),
      store_(store),
      commitments_(commitments),
      index_(index),
      makeSlot_(std::move(makeSlot)),
      pool_(static_cast<int>(settings.number("nThreads")),
            static_cast<int>(settings.number("IdleSlotReclaim")), grid, *kit.dul, links.log) {
    kit_.dul->setPendingLimits(static_cast<int>(settings_.number("MaxPendingConnections")),
                               static_cast<int>(settings_.number("MaxAssociationsPerAddress")));
    // The per-address bound counts the associations being served as well.
    kit_.dul->setActiveAssociationCount(
        [this](const std::string& address) { return pool_.associationsFrom(address); });
}

Listener::~Listener() {
    pool_.stop();
    kit_.dul->setActiveAssociationCount(nullptr);
}

void Listener::Log(const std::string& line) const { logLine(links_.log, line); }

void Listener::requestStop(bool stop) {
    stopRequested_.store(stop);
    kit_.dul->DUL_RequestStop(stop);
}

void Listener::logListening() {
    auto absolute = [](const std::string& path) {
        std::error_code error;
        std::filesystem::path full = std::filesystem::absolute(path, error);
        return error ? path : full.lexically_normal().string();
    };
    const DulNetworkKey* network = *session_.network();
    const int families = network->listenFamilies;
    const char* accepts = families == (DUL_LISTEN_IPV4 | DUL_LISTEN_IPV6) ? "IPv6 and IPv4"
                          : (families & DUL_LISTEN_IPV6) != 0             ? "IPv6 only"
                                                                          : "IPv4 only";
    // Both ports when TLS is on: the plain one (unless closed) and the TLS one.
    std::string where;
    if (network->listenSocket != DUL_NO_SOCKET)
        where = network->listenAddress + std::string(":") + std::to_string(network->port);
    if (network->tlsListenSocket != DUL_NO_SOCKET) {
        where += (where.empty() ? "" : " and ") + std::string("TLS on ") + network->listenAddress +
                 ":" + std::to_string(network->tlsPort);
        if (network->tls != nullptr && network->tls->mutual()) where += " (client certificates)";
    }
    Log(defaultTimeStamp() + "  Listening " +
        (options_.aeTitle.empty() ? std::string("for any AE title")
                                  : "as AE title " + options_.aeTitle) +
        " on " + where + " (" + accepts + "); images go to " +
        absolute(options_.baseDir + "/" + options_.imagesDir) + ", incoming files to " +
        absolute(options_.baseDir + "/" + options_.incomingDir));
}

Listener::NetworkStart Listener::networkStart() const {
    std::lock_guard<std::mutex> guard(start_.lock);
    return start_.value;
}

Listener::NetworkStart Listener::waitForNetworkStart(int milliseconds) {
    std::unique_lock<std::mutex> guard(start_.lock);
    start_.changed.wait_for(guard, std::chrono::milliseconds(milliseconds),
                            [this] { return start_.value != NetworkStart::Pending; });
    return start_.value;
}

void Listener::setNetworkStartObserver(std::function<void()> observer) {
    std::lock_guard<std::mutex> guard(start_.lock);
    start_.observer = std::move(observer);
}

void Listener::setNetworkStart(NetworkStart value) {
    std::function<void()> observer;
    {
        std::lock_guard<std::mutex> guard(start_.lock);
        // Only the first start counts: a network set up again later changes nothing here.
        if (start_.value != NetworkStart::Pending) return;
        start_.value = value;
        observer = start_.observer;
    }
    start_.changed.notify_all();
    if (observer) observer();
}

void Listener::endProcess(int status, const std::string& reason) {
    Log("(SimpleStorage::ProcessThread): " + reason);
    std::fprintf(stderr, "keldrin: %s\n", reason.c_str());
    // The reason is in the log before the start-up, which waits for this, goes on.
    setNetworkStart(NetworkStart::Failed);
    if (exit_) {
        exit_(status, reason);
        return;
    }
    drainQueuedLogLines();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

CONDITION Listener::run() {
    kit_.dcm->setVerbose(options_.debug);
    kit_.dul->DUL_SetDebug(options_.debug);
    kit_.srv1->SRV_Debug(options_.debug);
    if (options_.associationTimeout != serveroptions::kAssociationTimeoutSeconds) {
        kit_.dul->setAssociationTimeoutOverride(options_.associationTimeout);
    }

    index_.rebuildIfNeeded();
    int port = options_.port;
    DulNetworkKey** network = session_.network();
    CONDITION cond = kit_.dul->DUL_OpenNetwork(
        DUL_NETWORK_TCP, DUL_AE_BOTH, &port, serveroptions::kAssociationTimeoutSeconds, 2, network);
    if (cond != DulStopped && cond != DulNormal) {
        // The system's own reason (in use, not permitted) is the text of the TCP
        // condition: "TCP Initialization Error: " followed by it.
        std::string why = "is it in use, or may this user not bind it?";
        const std::string marker = "TCP Initialization Error: ";
        for (int i = 0; i < ConditionClass::depth(); ++i) {
            const std::string text = ConditionClass::textAt(i);
            if (text.rfind(marker, 0) == 0 && text.size() > marker.size())
                why = text.substr(marker.size());
        }
        kit_.cond->COND_ReportConditions();
        endProcess(1,
                   "Unable to listen on port " + std::to_string(options_.port) + " (" + why + ")");
        session_.setLastCondition(cond);
        finished_.store(true);
        if (*network != nullptr) kit_.dul->DUL_DropNetwork(network);
        return cond;
    }
    boundPort_.store(port);
    if (cond == DulNormal) logListening();
    setNetworkStart(cond == DulNormal ? NetworkStart::Listening : NetworkStart::Failed);
    // The senders run only beside a listening receiver (not beside --reindex, say).
    store_.forwardTo(Forwarder::acquire(settings_, options_.baseDir, links_.log, network));
    if (pool_.count() > 1) pool_.start(makeSlot_);
    // Reports kept from earlier associations (and earlier runs) go out from now on.
    commitments_.startSending(*network);

    session_.setLastCondition(cond == DulStopped ? cond : APP_NORMAL);
    while (cond != DulStopped && CONDITION_Severity(session_.lastCondition()) != SEV_ERROR) {
        // With several slots, a connection is accepted only when one is free; until then
        // new connections wait in the listen backlog.
        SlotPool::Slot* slot = pool_.count() > 1 ? pool_.waitForFree(stopRequested_) : nullptr;
        if (pool_.count() > 1 && slot == nullptr) break;  // stop requested
        cond = session_.receiveRequest();
        if (cond == DulStopped) break;
        if (session_.negotiate()) {
            if (slot != nullptr) {
                // The slot serves it, logs its end and drops it; the next is accepted.
                session_.endAssociationConditions();
                pool_.handOff(slot, session_);
                continue;
            }
            pool_.setServingAddress(session_.params().callingPresentationAddress);
            session_.serve();
            pool_.setServingAddress("");
            // The association is over however servicing ended; its conditions have
            // been reported. Keep listening on the same network so that peers already
            // waiting to connect are not turned away.
        }
        session_.finish();
    }

    // No association outlives the network it came on.
    pool_.stop();
    commitments_.stopSending();
    // A stop completes only once every queued preview and index row is written.
    store_.drainPreviews();
    index_.flush();
    if (options_.associationSummary)
        Log(defaultTimeStamp() + "  Stopped listening on port " +
            std::to_string(boundPort_.load()));
    finished_.store(true);
    boundPort_.store(0);
    // The senders request their associations on this network.
    if (Forwarder* forwarder = store_.forwarder()) forwarder->stop();
    store_.forwardTo(nullptr);
    if (*network != nullptr) kit_.dul->DUL_DropNetwork(network);
    return session_.lastCondition();
}
