#include "SimpleStorage.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "CommitmentService.h"
#include "Forwarding.h"
#include "IndexKeeper.h"
#include "MoveDestination.h"
#include "StoreHandler.h"
#include "StudyIndex.h"
#include "condition.h"
#include "dcm.h"
#include "dcmdict.h"
#include "dcmsupport.h"
#include "dcmtransfer.h"
#include "dulcond.h"
#include "dulconstruct.h"
#include "dulfsm.h"
#include "dulkeys.h"
#include "dulparse.h"
#include "dulprotocol.h"
#include "dultls.h"
#include "dump.h"
#include "find.h"
#include "incoming.h"
#include "messages.h"
#include "messagetransfer.h"
#include "move.h"
#include "movestore.h"
#include "negotiation.h"
#include "platform.h"
#include "send.h"
#include "settings.h"
#include "storage.h"
#include "synchlog.h"
#include "thr.h"
#include "timestamp.h"
#include "uid.h"
#include "verify.h"

namespace {

constexpr const char* kApplicationContextName = "1.2.840.10008.3.1.1.1";

// The classes this server accepts besides the storage classes (whose one list is
// placement's, which also names their directories): verification, and the Query/Retrieve
// FIND, MOVE and GET classes of the three information models.
const char* const kServiceClasses[] = {
    "1.2.840.10008.1.1",           "1.2.840.10008.5.1.4.1.2.1.1", "1.2.840.10008.5.1.4.1.2.1.2",
    "1.2.840.10008.5.1.4.1.2.1.3", "1.2.840.10008.5.1.4.1.2.2.1", "1.2.840.10008.5.1.4.1.2.2.2",
    "1.2.840.10008.5.1.4.1.2.2.3", "1.2.840.10008.5.1.4.1.2.3.1", "1.2.840.10008.5.1.4.1.2.3.2",
    "1.2.840.10008.5.1.4.1.2.3.3",
};

bool isQueryRetrieveClass(const char* uid) {
    return std::strncmp(uid, "1.2.840.10008.5.1.4.1.2.", 24) == 0;
}

bool supportedClass(const char* uid) {
    if (placement::classDirectoryName(uid) != nullptr) return true;  // a storage class
    for (const char* supported : kServiceClasses) {
        if (std::strcmp(uid, supported) == 0) return true;
    }
    return false;
}

const char* roleName(int role) {
    switch (role) {
        case RoleDefault:
            return "Default";
        case RoleSCU:
            return "SCU";
        case RoleSCP:
            return "SCP";
        case RoleBoth:
            return "SCUSCP";
        default:
            return nullptr;
    }
}

}  // namespace

SimpleStorage::SimpleStorage(IncomingStudySink* owner, const std::string& baseDir,
                             const std::string& imagesDir, const std::string& incomingDir, int port,
                             SettingsList& settings, bool debug, int slotRow,
                             const ServerLinks& links)
    : owner_(owner),
      settings_(settings),
      links_(links),
      slotRow_(slotRow),
      kit_(settings, links.log, debug, &responders_),
      answers_(kit_, links.log) {
    options_.baseDir = baseDir;
    options_.imagesDir = imagesDir;
    options_.incomingDir = incomingDir;
    options_.port = port;
    options_.debug = debug;
    // A slot's server works in the listener's directories, prepared already.
    if (slotRow_ == 0) prepareDirectories();

    if (slotRow_ == 0) {
        pool_.count = static_cast<int>(settings_.number("nThreads"));
        pool_.idleReclaimSeconds = static_cast<int>(settings_.number("IdleSlotReclaim"));
        kit_.dul->setPendingLimits(static_cast<int>(settings_.number("MaxPendingConnections")),
                                   static_cast<int>(settings_.number("MaxAssociationsPerAddress")));
        // The per-address bound counts the associations being served as well.
        kit_.dul->setActiveAssociationCount([this](const std::string& address) {
            std::lock_guard<std::mutex> guard(pool_.lock);
            int count = pool_.servingAddress == address ? 1 : 0;
            for (const auto& slot : pool_.slots)
                count += slot->busy && slot->address == address ? 1 : 0;
            return count;
        });
    }
    options_.syncBeforeSuccess = settings_.flag("SyncBeforeSuccess");
    options_.utf8FileNames = settings_.flag("Utf8FileNames");
    options_.silent = settings_.flag("Silent");
    options_.associationSummary = settings_.flag("AssociationSummary");
    options_.aeTitle = settings_.value("AEtitle");
    options_.checkCalledAETitle = settings_.flag("CheckCalledAETitle");
    options_.associationTimeout = static_cast<int>(settings_.number("AssociationTimeout"));

    queryRetrieve_ =
        std::make_unique<QueryRetrieveService>(kit_, settings_, links_, options_, record_);
    responders_.service = queryRetrieve_.get();
    options_.storedQueryRetrieve = settings_.value("QueryRetrieve") == "Stored";
    options_.queryExtendedNegotiation = settings_.flag("QueryExtendedNegotiation");
    indexing_ = std::make_unique<IndexKeeper>(settings_, options_.baseDir, options_.imageRoot(),
                                              slotRow_ == 0, links_, kit_);
    if (auto stored = indexing_->open()) setQueryRetrieveSource(std::move(stored));
    store_ = std::make_unique<StoreHandler>(kit_, settings_, links_, options_, owner_, *indexing_,
                                            record_, session_.params);
    // A slot files beside its listener's forwarding (started once the listener listens).
    if (slotRow_ != 0)
        store_->forwardTo(Forwarder::acquire(settings_, options_.baseDir, links_.log, nullptr));
    options_.storageCommitment = settings_.flag("StorageCommitment");
    commitments_ = std::make_unique<CommitmentService>(kit_, settings_, links_, options_,
                                                       *indexing_, slotRow_ == 0, &responders_);
    dispatch_ = std::make_unique<ServiceDispatch>(*this, *store_, *queryRetrieve_, *commitments_);
    configureTransferSyntaxes();
}

void SimpleStorage::configureTransferSyntaxes() {
    // Every slot's server reads the same settings; the listener's alone says so.
    auto note = [this](const std::string& line) {
        if (slotRow_ == 0) Log(line);
    };
    options_.writePart10 = settings_.flag("WritePart10");
    options_.transferSyntaxes = {DCM_IMPLICIT_LITTLE_ENDIAN};
    const std::string listed = settings_.value("TransferSyntaxes");
    std::vector<std::string> wanted;
    bool needsPart10 = false;
    std::string::size_type start = 0;
    while (start <= listed.size()) {
        std::string::size_type comma = listed.find(',', start);
        if (comma == std::string::npos) comma = listed.size();
        const std::string uid = aeTitleWithoutSpaces(listed.substr(start, comma - start));
        start = comma + 1;
        if (uid.empty()) continue;
        if (dcmFindTransferSyntax(uid.c_str()) == nullptr) {
            note("(SimpleStorage) TransferSyntaxes: " + uid +
                 " is not a transfer syntax this receiver can store; left out");
            continue;
        }
        if (std::find(wanted.begin(), wanted.end(), uid) != wanted.end()) continue;
        wanted.push_back(uid);
        if (uid != DCM_IMPLICIT_LITTLE_ENDIAN) needsPart10 = true;
    }
    if (needsPart10 && !options_.writePart10) {
        note(
            "(SimpleStorage) TransferSyntaxes lists transfer syntaxes other than Implicit VR "
            "Little Endian, which need WritePart10=TRUE (only a DICOM file with its meta "
            "information says how its data set is encoded); WritePart10 is not TRUE, so only "
            "Implicit VR Little Endian is accepted");
        wanted.clear();
    }
    if (!wanted.empty()) {
        options_.transferSyntaxes = wanted;
        std::string text;
        for (const std::string& uid : options_.transferSyntaxes)
            text += (text.empty() ? "" : ", ") + dcmTransferSyntaxText(uid.c_str());
        note("(SimpleStorage) Transfer syntaxes accepted for storage, in order of preference: " +
             text);
    }
    kit_.srv1->SRV_SetTransferSyntaxes(options_.transferSyntaxes);
}

SimpleStorage::~SimpleStorage() {
    stopSlots();
    dispatch_.reset();
    commitments_.reset();
    store_.reset();          // writes the previews still queued, lets go of the forwarding
    indexing_->endWriter();  // the same for the index
    indexing_->close();
    queryRetrieve_.reset();  // a sub-association still open is aborted
    if (session_.association != nullptr) kit_.dul->DUL_DropAssociation(&session_.association);
    kit_.dul->DUL_FreeParameterLists(&session_.params);
    if (session_.network != nullptr) kit_.dul->DUL_DropNetwork(&session_.network);
}

void SimpleStorage::Log(const std::string& text) { logLine(links_.log, text); }

void SimpleStorage::startRecord() {
    if (!options_.associationSummary) return;
    record_.start(aeTitleWithoutSpaces(session_.params.callingAPTitle), storagePeerAddress());
    store_->startAssociation();
}

void SimpleStorage::logRefused(const std::string& why) {
    if (!options_.associationSummary) return;
    Log(AssociationRecord::refusedLine(defaultTimeStamp(),
                                       aeTitleWithoutSpaces(session_.params.callingAPTitle),
                                       storagePeerAddress(), why));
}

namespace {

// Moves incoming/relative to unfinished/relative (owner-only, its directories too); a
// name already there gets ".2", ".3" ... added.
int moveLeftover(const std::string& incoming, const std::string& unfinished,
                 const std::filesystem::path& relative) {
    std::string directory = unfinished;
    if (int error = platform::makePrivateDirectory(directory)) return error;
    for (const auto& part : relative.parent_path()) {
        directory += "/" + part.string();
        if (int error = platform::makePrivateDirectory(directory)) return error;
    }
    const std::string from = incoming + "/" + relative.string();
    if (int error = platform::makeOwnerOnly(from)) return error;
    const std::string name = relative.filename().string();
    std::string to = directory + "/" + name;
    for (int n = 2; platform::pathExists(to); ++n)
        to = directory + "/" + name + "." + std::to_string(n);
    return platform::moveFile(from, to, false, true);
}

}  // namespace

void SimpleStorage::prepareDirectories() {
    // Only the last level of each is created. Links in BaseDir itself are the user's
    // choice and resolved once here; below it, nothing follows a link.
    std::string problems;
    auto prepare = [&](const std::string& path, bool ownerOnly = false) {
        int error =
            ownerOnly ? platform::makePrivateDirectory(path) : platform::makeDirectory(path);
        if (error == 0 && ::access(path.c_str(), W_OK | X_OK) != 0) error = errno;
        if (error != 0) {
            problems += (problems.empty() ? "" : "; ") + path + ": " + platform::errorText(error);
        }
        return error == 0;
    };
    prepare(options_.baseDir);
    options_.baseDir = platform::canonicalPath(options_.baseDir);
    prepare(options_.baseDir + "/" + options_.imagesDir);
    const std::string incoming = options_.baseDir + "/" + options_.incomingDir;
    if (prepare(incoming, true)) {
        // What an earlier run left half done is never taken for stored. It may hold an
        // object with its real values (received, not yet anonymised): it is moved out of
        // the way into an owner-only place of its own, never filed.
        std::vector<std::filesystem::path> leftovers;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(incoming, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file(ec))
                leftovers.push_back(std::filesystem::relative(it->path(), incoming, ec));
            else if (it->is_directory(ec) && !it->is_symlink(ec))
                platform::makePrivateDirectory(it->path().string());  // an older version's 0755
        }
        if (!leftovers.empty()) {
            const std::string unfinished = options_.baseDir + "/Unfinished";
            std::string left, notMoved;
            for (const auto& relative : leftovers) {
                left += (left.empty() ? "" : ", ") + relative.string();
                if (int error = moveLeftover(incoming, unfinished, relative))
                    notMoved += (notMoved.empty() ? "" : ", ") + relative.string() + " (" +
                                platform::errorText(error) + ")";
            }
            Log("(SimpleStorage::SimpleStorage): " + std::to_string(leftovers.size()) +
                " file(s) left in the incoming area by an earlier run, not filed: " + left +
                "; moved to " + unfinished +
                (notMoved.empty() ? "" : "; could not be moved: " + notMoved));
        }
    }
    if (!problems.empty()) {
        Log("(SimpleStorage::SimpleStorage): Directories Keldrin cannot write, so stores will "
            "be answered 0xA700: " +
            problems);
    }
}

void SimpleStorage::reportConditions() { kit_.cond->COND_ReportConditions(); }

void SimpleStorage::RequestStop(bool stop) {
    stopRequested_.store(stop);
    kit_.dul->DUL_RequestStop(stop);
}

void SimpleStorage::setAcceptWaitSeconds(int seconds) { kit_.dul->setAcceptWaitSeconds(seconds); }

void SimpleStorage::logListening() {
    auto absolute = [](const std::string& path) {
        std::error_code error;
        std::filesystem::path full = std::filesystem::absolute(path, error);
        return error ? path : full.lexically_normal().string();
    };
    const int families = session_.network->listenFamilies;
    const char* accepts = families == (DUL_LISTEN_IPV4 | DUL_LISTEN_IPV6) ? "IPv6 and IPv4"
                          : (families & DUL_LISTEN_IPV6) != 0             ? "IPv6 only"
                                                                          : "IPv4 only";
    // Both ports when TLS is on: the plain one (unless closed) and the TLS one.
    std::string where;
    if (session_.network->listenSocket != DUL_NO_SOCKET)
        where = session_.network->listenAddress + std::string(":") +
                std::to_string(session_.network->port);
    if (session_.network->tlsListenSocket != DUL_NO_SOCKET) {
        where += (where.empty() ? "" : " and ") + std::string("TLS on ") +
                 session_.network->listenAddress + ":" + std::to_string(session_.network->tlsPort);
        if (session_.network->tls != nullptr && session_.network->tls->mutual())
            where += " (client certificates)";
    }
    Log(defaultTimeStamp() + "  Listening " +
        (options_.aeTitle.empty() ? std::string("for any AE title")
                                  : "as AE title " + options_.aeTitle) +
        " on " + where + " (" + accepts + "); images go to " +
        absolute(options_.baseDir + "/" + options_.imagesDir) + ", incoming files to " +
        absolute(options_.baseDir + "/" + options_.incomingDir));
}

SimpleStorage::NetworkStart SimpleStorage::networkStart() const {
    std::lock_guard<std::mutex> guard(start_.lock);
    return start_.value;
}

SimpleStorage::NetworkStart SimpleStorage::waitForNetworkStart(int milliseconds) {
    std::unique_lock<std::mutex> guard(start_.lock);
    start_.changed.wait_for(guard, std::chrono::milliseconds(milliseconds),
                            [this] { return start_.value != NetworkStart::Pending; });
    return start_.value;
}

void SimpleStorage::setNetworkStartObserver(std::function<void()> observer) {
    std::lock_guard<std::mutex> guard(start_.lock);
    start_.observer = std::move(observer);
}

void SimpleStorage::setNetworkStart(NetworkStart value) {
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

void SimpleStorage::endProcess(int status, const std::string& reason) {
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

void SimpleStorage::setQueryRetrieveSource(std::unique_ptr<QueryRetrieveSource> source) {
    queryRetrieve_->setSource(std::move(source));
}

bool SimpleStorage::rebuildIndex() { return indexing_->rebuild(); }

int SimpleStorage::associationRequestTimeout() const {
    return kit_.dul->associationRequestTimeout();
}

CONDITION SimpleStorage::ProcessThread() {
    kit_.dcm->setVerbose(options_.debug);
    kit_.dul->DUL_SetDebug(options_.debug);
    kit_.srv1->SRV_Debug(options_.debug);
    if (options_.associationTimeout != kAssociationTimeoutSeconds) {
        kit_.dul->setAssociationTimeoutOverride(options_.associationTimeout);
    }

    indexing_->rebuildIfNeeded();
    int port = options_.port;
    CONDITION cond = kit_.dul->DUL_OpenNetwork(DUL_NETWORK_TCP, DUL_AE_BOTH, &port,
                                               kAssociationTimeoutSeconds, 2, &session_.network);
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
        reportConditions();
        endProcess(1,
                   "Unable to listen on port " + std::to_string(options_.port) + " (" + why + ")");
        session_.lastCondition = cond;
        finished_.store(true);
        if (session_.network != nullptr) kit_.dul->DUL_DropNetwork(&session_.network);
        return cond;
    }
    boundPort_.store(port);
    if (cond == DulNormal) logListening();
    setNetworkStart(cond == DulNormal ? NetworkStart::Listening : NetworkStart::Failed);
    // The senders run only beside a listening receiver (not beside --reindex, say).
    store_->forwardTo(
        Forwarder::acquire(settings_, options_.baseDir, links_.log, &session_.network));
    if (pool_.count > 1) startSlots();
    // Reports kept from earlier associations (and earlier runs) go out from now on.
    commitments_->startSending(session_.network);

    session_.lastCondition = cond == DulStopped ? cond : APP_NORMAL;
    while (cond != DulStopped && CONDITION_Severity(session_.lastCondition) != SEV_ERROR) {
        // With several slots, a connection is accepted only when one is free; until then
        // new connections wait in the listen backlog.
        Slot* slot = pool_.count > 1 ? waitForFreeSlot() : nullptr;
        if (pool_.count > 1 && slot == nullptr) break;  // stop requested
        session_.drop = false;
        std::memset(&session_.params, 0, sizeof session_.params);
        session_.params.maxPDU = options_.maxPDU;
        dulCopyField(session_.params.acceptorImplementationClassUID,
                     KELDRIN_IMPLEMENTATION_CLASS_UID);
        dulCopyField(session_.params.acceptorImplementationVersionName, kImplementationVersionName);

        cond = kit_.dul->DUL_ReceiveAssociationRQ(&session_.network, WaitUnbounded,
                                                  &session_.params, &session_.association);
        if (cond == DulStopped) {
            dropAssociation();
            kit_.cond->COND_TakeCondition(true);
            break;
        }
        session_.process = true;
        if (cond != DulNormal) {
            reportConditions();
            session_.process = false;
            if (cond == DulUnsupportedProtocol) {
                session_.lastCondition = APP_NORMAL;
            } else if (session_.network == nullptr ||
                       (session_.network->listenSocket == DUL_NO_SOCKET &&
                        session_.network->tlsListenSocket == DUL_NO_SOCKET)) {
                // The listening socket itself failed: the listener thread sets the network
                // up anew.
                Log("(SimpleStorage::ProcessThread): The listening socket failed; the network "
                    "is set up again");
                session_.lastCondition = cond;
            } else {
                // Whatever a peer sends ends only its own connection; peers waiting behind it
                // are served next.
                Log("(SimpleStorage::ProcessThread): Association request refused or not "
                    "received; connection closed");
                if (session_.association == nullptr ||
                    session_.association->socket == DUL_NO_SOCKET) {
                    // No connection to blame (too many open files, for example): do not spin.
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
                session_.lastCondition = APP_NORMAL;
            }
        } else if (session_.params.applicationContextName[0] == '\0') {
            // Closed, aborted, silent or another PDU before any A-ASSOCIATE-RQ; what the upper
            // layer found (an unrecognised PDU, say) is on the stack.
            if (ConditionClass::depth() > 0) reportConditions();
            Log("(SimpleStorage::ProcessThread): Connection ended before an association "
                "request; dropped");
            session_.process = false;
            session_.lastCondition = APP_NORMAL;
        }

        if (session_.process) {
            session_.lastCondition = checkAssociation();
            if (CONDITION_Severity(session_.lastCondition) == SEV_ERROR) {
                session_.process = false;
                Log("(SimpleStorage::ProcessThread): Incorrect Association Request");
                reportConditions();
                logRefused(session_.reject.reason == 2   ? "application context not supported"
                           : session_.reject.reason == 3 ? "calling AE title not recognised"
                           : session_.reject.reason == 7 ? "called AE title not recognised"
                                                         : "incorrect association request");
                if (kit_.dul->DUL_RejectAssociationRQ(&session_.association, &session_.reject) !=
                    DulNormal) {
                    Log("(SimpleStorage::ProcessThread): Unable to cleanly reject Association");
                    reportConditions();
                }
                // The rejection ends this association only.
                session_.lastCondition = APP_NORMAL;
            } else if (CONDITION_Severity(session_.lastCondition) != SEV_SUCC) {
                reportConditions();
            }
        }

        if (session_.process) {
            std::string why;
            if (!storagePeerAllowed(&why)) {
                // One line; the peer learns it from the A-ASSOCIATE-RJ (rejected-permanent,
                // service user, calling AE title not recognised).
                session_.process = false;
                Log("(SimpleStorage::ProcessThread): Association from \"" +
                    aeTitleWithoutSpaces(session_.params.callingAPTitle) + "\" at " +
                    storagePeerAddress() + " refused: " + why);
                logRefused(why);
                session_.reject = {DUL_REJECT_PERMANENT, 1, 3};
                if (kit_.dul->DUL_RejectAssociationRQ(&session_.association, &session_.reject) !=
                    DulNormal)
                    reportConditions();
            }
        }

        if (session_.process) {
            if (options_.debug) {
                Log("(SimpleStorage::ProcessThread): Application is about to accept an "
                    "association.  ");
                Log("(SimpleStorage::ProcessThread): The association parameters follow, which are "
                    "before the app has decided which presentation contexts to accept.");
                DUL_DumpParams(&session_.params);
            }
            decidePresentationContexts();
            if (options_.debug) {
                Log("(SimpleStorage::ProcessThread): Supported classes: " +
                    std::to_string(session_.acceptedCount));
                Log("(SimpleStorage::ProcessThread): Application has now decided which "
                    "presentation contexts to accept.");
                Log("(SimpleStorage::ProcessThread): Association parameters now look like this.");
                DUL_DumpParams(&session_.params);
            }
            if (session_.drop) {
                dropAssociation();
                reportConditions();
            } else if (kit_.dul->DUL_AcknowledgeAssociationRQ(&session_.association,
                                                              &session_.params) != DulNormal) {
                // The A-ASSOCIATE-AC could not be sent: the peer is gone; only this
                // association ends.
                reportConditions();
                Log("(SimpleStorage::ProcessThread): Unable to acknowledge the association; "
                    "dropped");
            } else {
                if (options_.debug) DUL_DumpParams(&session_.params);
                session_.lastCondition = APP_NORMAL;
                if (slot != nullptr) {
                    // The slot serves it, logs its end and drops it; the next is accepted.
                    endAssociationConditions();
                    handOff(slot);
                    continue;
                }
                setServingAddress(session_.params.callingPresentationAddress);
                startRecord();
                serviceRequests(&session_.network, &session_.association, &session_.params);
                setServingAddress("");
                // The association is over however servicing ended; its conditions have
                // been reported. Keep listening on the same network so that peers already
                // waiting to connect are not turned away.
            }
        }
        dropAssociation();
        kit_.dul->DUL_FreeParameterLists(&session_.params);
        endAssociationConditions();
        if (cond != DulStopped) endAssociation();
    }

    // No association outlives the network it came on.
    stopSlots();
    commitments_->stopSending();
    // A stop completes only once every queued preview and index row is written.
    store_->drainPreviews();
    indexing_->flush();
    if (options_.associationSummary && slotRow_ == 0)
        Log(defaultTimeStamp() + "  Stopped listening on port " +
            std::to_string(boundPort_.load()));
    finished_.store(true);
    boundPort_.store(0);
    // The senders request their associations on this network.
    if (Forwarder* forwarder = store_->forwarder()) forwarder->stop();
    store_->forwardTo(nullptr);
    if (session_.network != nullptr) kit_.dul->DUL_DropNetwork(&session_.network);
    return session_.lastCondition;
}

void SimpleStorage::setServingAddress(const std::string& address) {
    std::lock_guard<std::mutex> guard(pool_.lock);
    pool_.servingAddress = address;
}

void SimpleStorage::endAssociation() {
    indexing_->flush();
    if (!options_.associationSummary) {
        Log("  Finished Writing Files!!!!");
        Log("All images are now available for viewing.");
        Log(" ");
    } else if (record_.active()) {
        // Whatever failed is said; "available" only when every object was stored.
        if (record_.stored() > 0 && record_.failed() == 0)
            Log("All images are now available for viewing.");
        AssociationOutcome outcome;
        outcome.stored = record_.stored();
        outcome.failed = record_.failed();
        outcome.firstFailure = record_.firstFailure();
        outcome.callingAE = record_.callingAE();
        if (!record_.patients().empty()) outcome.patient = record_.patients().front();
        outcome.endTime = defaultTimeStamp();
        Log(record_.endLine(outcome.endTime));
        if (owner_ != nullptr) owner_->AssociationRecorded(outcome);
        return;
    }
    if (owner_ != nullptr) owner_->AssociationEnded();
}

bool SimpleStorage::expectedEndCondition(CONDITION condition) {
    return condition == SrvPeerRequestedRelease || condition == SrvPeerAborted ||
           condition == DulPeerAborted || condition == DulPeerRequestedRelease;
}

void SimpleStorage::endAssociationConditions() {
    // What is left belongs to the association just ended: the way it ended (a release, the
    // peer's abort) is dropped, anything else is reported now, so that the next
    // association starts with an empty stack.
    for (int i = 0; i < ConditionClass::depth(); ++i) {
        if (!expectedEndCondition(ConditionClass::conditionAt(i))) {
            reportConditions();
            return;
        }
    }
    kit_.cond->COND_TakeCondition(true);
}

void SimpleStorage::dropAssociation() {
    if (session_.association != nullptr) kit_.dul->DUL_DropAssociation(&session_.association);
}

CONDITION SimpleStorage::checkAssociation() {
    bool failed = false;
    if (std::strcmp(session_.params.applicationContextName, kApplicationContextName) != 0) {
        session_.reject = {DUL_REJECT_PERMANENT, 1, 2};
        kit_.cond->COND_PushCondition(
            APP_ILLEGALSERVICEPARAMETER, "APP Illegal service parameter (name %s, value %s)",
            "Application Context Name", session_.params.applicationContextName);
        failed = true;
    }
    if (session_.params.requesterImplementationClassUID[0] == '\0') {
        session_.reject = {DUL_REJECT_PERMANENT, 1, 1};
        kit_.cond->COND_PushCondition(APP_MISSINGSERVICEPARAMETER,
                                      "APP The %s parameter is missing",
                                      "Requestor's ImplementationClassUID");
        failed = true;
    }
    if (aeTitleWithoutSpaces(session_.params.callingAPTitle).empty()) {
        // A title of spaces names nobody.
        session_.reject = {DUL_REJECT_PERMANENT, 1, 3};
        kit_.cond->COND_PushCondition(APP_ILLEGALSERVICEPARAMETER,
                                      "APP Illegal service parameter (name %s, value %s)",
                                      "Calling AE Title", session_.params.callingAPTitle);
        failed = true;
    }
    if (options_.checkCalledAETitle && !aeTitleWithoutSpaces(options_.aeTitle).empty() &&
        aeTitleWithoutSpaces(session_.params.calledAPTitle) !=
            aeTitleWithoutSpaces(options_.aeTitle)) {
        session_.reject = {DUL_REJECT_PERMANENT, 1, 7};
        Log("(SimpleStorage::ProcessThread): Called AE title \"" +
            std::string(session_.params.calledAPTitle) + "\" from \"" +
            session_.params.callingAPTitle + "\" at " + session_.params.callingPresentationAddress +
            " is not this receiver's AE title \"" + aeTitleWithoutSpaces(options_.aeTitle) + "\"");
        kit_.cond->COND_PushCondition(APP_ILLEGALSERVICEPARAMETER,
                                      "APP Illegal service parameter (name %s, value %s)",
                                      "Called AE Title", session_.params.calledAPTitle);
        failed = true;
    }
    if (!failed) return APP_NORMAL;
    // Error severity: a failed check rejects the association with the parameters above.
    return kit_.cond->COND_PushCondition(APP_PARAMETERFAILURE,
                                         "APP One or more service parameters were incorrect");
}

void SimpleStorage::decidePresentationContexts() {
    session_.acceptedCount = 0;
    // Stored query/retrieve hands out patient data: only the listed peers get its contexts.
    std::string refusal;
    const bool queryAllowed = queryRetrieveAllowed(&refusal);
    bool refusalLogged = false;
    bool seen[256] = {};  // context IDs met so far
    LIST_ForEach<DulPresentationContext>(
        session_.params.requestedPresentationContexts, [&](DulPresentationContext* requested) {
            session_.role =
                (requested->proposedSCRole == RoleSCU || requested->proposedSCRole == RoleBoth)
                    ? RoleSCU
                    : RoleDefault;
            // A requester that retrieves with C-GET takes the objects as the SCP of their
            // storage classes: the role it proposes for a storage class is accepted as it is.
            if ((requested->proposedSCRole == RoleSCP || requested->proposedSCRole == RoleBoth) &&
                placement::classDirectoryName(requested->abstractSyntax) != nullptr)
                session_.role = requested->proposedSCRole;
            // A context ID is odd and names one context: an even one, and each repeat of
            // one, is refused for that context alone (result 1); the first keeps its answer.
            const uint8_t id = requested->presentationContextID;
            const bool repeated = seen[id];
            seen[id] = true;
            if (repeated || id % 2 == 0) {
                Log("(SimpleStorage::ProcessThread): Refused presentation context " +
                    std::to_string(id) + " from " +
                    aeTitleWithoutSpaces(session_.params.callingAPTitle) + ": " +
                    (repeated ? "its ID names an earlier context of the request already"
                              : "its ID is even (context IDs are odd)"));
                if (kit_.srv1->SRV_RejectServiceClass(requested, DUL_PRESENTATION_USER_REJECT,
                                                      &session_.params) != SrvNormal)
                    session_.drop = true;
            } else if (!queryAllowed && isQueryRetrieveClass(requested->abstractSyntax)) {
                if (!refusalLogged)
                    Log("(SimpleStorage::ProcessThread): Query/Retrieve refused to \"" +
                        aeTitleWithoutSpaces(session_.params.callingAPTitle) + "\": " + refusal);
                refusalLogged = true;
                if (kit_.srv1->SRV_RejectServiceClass(requested, DUL_PRESENTATION_USER_REJECT,
                                                      &session_.params) != SrvNormal)
                    session_.drop = true;
            } else if (supportedClass(requested->abstractSyntax) ||
                       (options_.storageCommitment &&
                        std::strcmp(requested->abstractSyntax, commitment::kPushModelClass) == 0)) {
                if (kit_.srv1->SRV_AcceptServiceClass(requested, session_.role, &session_.params) ==
                    SrvNormal) {
                    ++session_.acceptedCount;
                    answerExtendedNegotiation(requested);
                } else {
                    Log(std::string(
                            "(SimpleStorage::ProcessThread): SRV Facility rejected SOP Class: ") +
                        requested->abstractSyntax);
                    reportConditions();
                    explainRefusal(requested, true);
                }
            } else {
                Log(std::string("(SimpleStorage::ProcessThread): Simple server rejects SOP Class "
                                "with UID: ") +
                    requested->abstractSyntax);
                dumpUIDDescription(requested->abstractSyntax);
                explainRefusal(requested, false);
                // A class this receiver does not serve: "abstract syntax not supported"
                // (result 3); result 1 stays for the peers that are refused a class it has.
                if (kit_.srv1->SRV_RejectServiceClass(requested,
                                                      DUL_PRESENTATION_ABSTRACT_SYNTAX_UNSUPPORTED,
                                                      &session_.params) != SrvNormal) {
                    session_.drop = true;
                }
            }
        });
}

void SimpleStorage::answerExtendedNegotiation(const DulPresentationContext* requested) {
    // Only C-FIND of the three query/retrieve models, only from the index, and only when
    // the settings allow it: byte 0 relational queries, byte 2 fuzzy semantic matching of
    // person names; date-time matching (byte 1) and time zones (byte 3) are answered "no".
    const char* uid = requested->abstractSyntax;
    const size_t n = std::strlen(uid);
    if (!options_.queryExtendedNegotiation || !options_.storedQueryRetrieve ||
        requested->proposedExtendedLength == 0 || !isQueryRetrieveClass(uid) || n < 2 ||
        std::strcmp(uid + n - 2, ".1") != 0)
        return;
    DulPresentationContext* accepted = static_cast<DulPresentationContext*>(
        LIST_Last(session_.params.acceptedPresentationContexts));
    if (accepted == nullptr ||
        accepted->presentationContextID != requested->presentationContextID ||
        accepted->result != DUL_PRESENTATION_ACCEPT)
        return;
    const uint8_t length = std::min<uint8_t>(requested->proposedExtendedLength, 4);
    std::memset(accepted->acceptedExtended, 0, sizeof accepted->acceptedExtended);
    accepted->acceptedExtended[0] = requested->proposedExtended[0] == 1 ? 1 : 0;
    // Names are folded in the local index only: with a shared one (IndexDatabase) fuzzy
    // matching is answered "no".
    if (length > 2 && settings_.value("IndexDatabase").empty())
        accepted->acceptedExtended[2] = requested->proposedExtended[2] == 1 ? 1 : 0;
    accepted->acceptedExtendedLength = length;
    Log(std::string("(SimpleStorage::ProcessThread): Extended negotiation for ") + uid +
        ": relational queries " + (accepted->acceptedExtended[0] ? "accepted" : "not accepted") +
        ", fuzzy semantic matching " +
        (accepted->acceptedExtended[2] ? "accepted" : "not accepted"));
}

void SimpleStorage::explainRefusal(const DulPresentationContext* requested, bool classSupported) {
    UidRecord record{};
    std::string className = "unknown SOP class";
    if (kit_.uid->UID_Lookup(requested->abstractSyntax, &record) == UID_NORMAL) {
        className = record.description;
    } else {
        kit_.cond->COND_TakeCondition(false);
    }
    std::string proposed;
    std::string storable;  // the first proposed syntax this receiver can store
    if (requested->proposedTransferSyntaxes != nullptr) {
        for (LstNode* node = requested->proposedTransferSyntaxes->head; node != nullptr;
             node = node->next) {
            const char* uid = static_cast<DulTransferSyntaxItem*>(node)->transferSyntax;
            proposed += (proposed.empty() ? "" : ", ") + dcmTransferSyntaxText(uid);
            if (storable.empty() && dcmFindTransferSyntax(uid) != nullptr) storable = uid;
        }
    }
    std::string accepted;
    for (const std::string& uid : kit_.srv1->acceptableTransferSyntaxes(requested->abstractSyntax))
        accepted += (accepted.empty() ? "" : ", ") + dcmTransferSyntaxText(uid.c_str());

    std::string why;
    if (!classSupported) {
        why = "this receiver does not take that SOP class; no setting accepts it";
    } else if (kit_.srv1->acceptableTransferSyntaxes(requested->abstractSyntax) !=
               options_.transferSyntaxes) {
        why = "accepted here in " + accepted + " only; no setting changes that";
    } else if (storable.empty()) {
        why =
            "this receiver cannot store the proposed transfer syntaxes, so no setting "
            "accepts it";
    } else {
        why = "accepted here: " + accepted + "; it would be accepted with " + storable +
              " in TransferSyntaxes";
        if (storable != DCM_IMPLICIT_LITTLE_ENDIAN && !options_.writePart10)
            why += " and WritePart10=TRUE";
    }
    Log("(SimpleStorage::ProcessThread): Refused presentation context " +
        std::to_string(requested->presentationContextID) + " from " +
        aeTitleWithoutSpaces(session_.params.callingAPTitle) + ": " + className + " (" +
        requested->abstractSyntax + ") proposed in " + (proposed.empty() ? "nothing" : proposed) +
        "; " + why);
}

void SimpleStorage::dump_uid(const char* uid) {
    if (uid == nullptr || uid[0] == '\0') {
        Log("(SimpleStorage::dump_uid): No UID");
        return;
    }
    UidRecord record{};
    if (kit_.uid->UID_Lookup(uid, &record) == UID_NORMAL) {
        Log(std::string("(SimpleStorage::dump_uid): ") + record.description + ", " +
            record.originator);
    } else {
        kit_.cond->COND_TakeCondition(false);
        Log("(SimpleStorage::dump_uid): Unknown UID");
    }
}

void SimpleStorage::dumpUIDDescription(const char* uid) {
    UidRecord record{};
    if (kit_.uid->UID_Lookup(uid, &record) != UID_NORMAL) {
        kit_.cond->COND_TakeCondition(false);
        dulCopyField(record.description, "UID Not Found");
        dulCopyField(record.originator, "NONE");
    }
    Log(std::string("(SimpleStorage::dumpUIDDescription):    UID Description: ") +
        record.description);
    Log(std::string("(SimpleStorage::dumpUIDDescription):    UID Originator:  ") +
        record.originator);
}

void SimpleStorage::DUL_DumpParams(DulAssociationParams* params) {
    const std::string head = "(SimpleStorage::DUL_DumpParams):";
    Log(head + "APP CTX NAME:  " + params->applicationContextName);
    dump_uid(params->applicationContextName);
    Log(head + "AP TITLE:      " + params->callingAPTitle);
    Log(head + "AP TITLE:      " + params->calledAPTitle);
    Log(head + "AP TITLE:      " + params->respondingAPTitle);
    Log(head + "MAX PDU:       " + std::to_string(params->maxPDU));
    Log(head + "Peer MAX PDU:  " + std::to_string(params->peerMaxPDU));
    Log(head + "PRES ADDR:     " + params->callingPresentationAddress);
    Log(head + "PRES ADDR:     " + params->calledPresentationAddress);
    Log(head + "REQ IMP UID:   " + params->requesterImplementationClassUID);
    dump_uid(params->requesterImplementationClassUID);
    Log(head + "REQ VERSION:   " + params->requesterImplementationVersionName);
    Log(head + "ACC IMP UID:   " + params->acceptorImplementationClassUID);
    dump_uid(params->acceptorImplementationClassUID);
    Log(head + "ACC VERSION:   " + params->acceptorImplementationVersionName);
    Log(head + "Requested Presentation Ctx");
    dump_presentation_ctx(params->requestedPresentationContexts);
    Log(head + "Accepted Presentation Ctx");
    dump_presentation_ctx(params->acceptedPresentationContexts);
}

void SimpleStorage::dump_presentation_ctx(LST_HEAD list) {
    if (list == nullptr || LIST_Size(list) == 0) return;
    const std::string head = "(SimpleStorage::dump_presentation_ctx):";
    // Walk by links so that the list's current position stays where its owner left it.
    for (LstNode* node = list->head; node != nullptr; node = node->next) {
        auto* ctx = static_cast<DulPresentationContext*>(node);
        Log(head + " Context ID:           " + std::to_string(ctx->presentationContextID));
        Log(head + " Abstract Syntax:      " + ctx->abstractSyntax);
        dump_uid(ctx->abstractSyntax);
        Log(head + " Result field:         " + std::to_string(ctx->result));
        if (const char* name = roleName(ctx->proposedSCRole)) {
            Log(head + "  Proposed SCU/SCP Role:  " + name);
        }
        if (const char* name = roleName(ctx->acceptedSCRole)) {
            Log(head + "   Accepted SCU/SCP Role:  " + name);
        }
        Log(head + "   Proposed Xfer Syntax(es)");
        if (ctx->proposedTransferSyntaxes != nullptr) {
            for (LstNode* ts = ctx->proposedTransferSyntaxes->head; ts != nullptr; ts = ts->next) {
                const char* syntax = static_cast<DulTransferSyntaxItem*>(ts)->transferSyntax;
                Log(head + "               " + syntax);
                dump_uid(syntax);
            }
        }
        Log(head + " Accepted Xfer Syntax: " + ctx->acceptedTransferSyntax);
        dump_uid(ctx->acceptedTransferSyntax);
    }
}
