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

#include "IndexWriter.h"
#include "MoveDestination.h"
#include "PreviewWorker.h"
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

// The abstract syntaxes this server wants, in search order.
const char* const kSupportedClasses[] = {
    "1.2.840.10008.1.1",
    "1.2.840.10008.5.1.4.1.1.1",
    "1.2.840.10008.5.1.4.1.1.2",
    "1.2.840.10008.5.1.4.1.1.3",
    "1.2.840.10008.5.1.4.1.1.3.1",
    "1.2.840.10008.5.1.4.1.1.4",
    "1.2.840.10008.5.1.4.1.1.20",
    "1.2.840.10008.5.1.4.1.1.6",
    "1.2.840.10008.5.1.4.1.1.6.1",
    "1.2.840.10008.5.1.4.1.1.7",
    "1.2.840.10008.5.1.4.1.1.12.1",
    "1.2.840.10008.5.1.4.1.1.12.2",
    "1.2.840.10008.5.1.4.1.1.128",
    "1.2.840.10008.5.1.4.1.1.129",
    "1.2.840.10008.5.1.4.1.1.481.1",
    "1.2.840.10008.5.1.4.1.1.481.2",
    "1.2.840.10008.5.1.4.1.1.481.3",
    "1.2.840.10008.5.1.4.1.1.481.5",
    "1.2.840.10008.5.1.4.1.2.1.1",
    "1.2.840.10008.5.1.4.1.2.1.2",
    "1.2.840.10008.5.1.4.1.2.2.1",
    "1.2.840.10008.5.1.4.1.2.2.2",
    "1.2.840.10008.5.1.4.1.2.3.1",
    "1.2.840.10008.5.1.4.1.2.3.2",
};

bool isQueryRetrieveClass(const char* uid) {
    return std::strncmp(uid, "1.2.840.10008.5.1.4.1.2.", 24) == 0;
}

bool supportedClass(const char* uid) {
    for (const char* supported : kSupportedClasses) {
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
                             SettingsList& settings, bool debug, int slotRow)
    : owner_(owner),
      settings_(settings),
      baseDir_(baseDir),
      imagesDir_(imagesDir),
      incomingDir_(incomingDir),
      port_(port),
      debug_(debug),
      slotRow_(slotRow) {
    log_ = settings_.synchLog();
    // A slot's server works in the listener's directories, prepared already.
    if (slotRow_ == 0) prepareDirectories();

    if (slotRow_ == 0) {
        settings_.appendHandle("Owner", owner_);
        slotCount_ = static_cast<int>(settings_.number("nThreads"));
        maxPendingConnections_ = static_cast<int>(settings_.number("MaxPendingConnections"));
        maxAssociationsPerAddress_ =
            static_cast<int>(settings_.number("MaxAssociationsPerAddress"));
    }
    syncBeforeSuccess_ = settings_.flag("SyncBeforeSuccess");
    utf8FileNames_ = settings_.flag("Utf8FileNames");
    if (settings_.flag("PreviewsInBackground"))
        previews_ = std::make_unique<PreviewWorker>(settings_);
    silent_ = settings_.flag("Silent");
    aeTitle_ = settings_.value("AEtitle");
    checkCalledAETitle_ = settings_.flag("CheckCalledAETitle");
    associationTimeout_ = static_cast<int>(settings_.number("AssociationTimeout"));

    cond_ = std::make_unique<ConditionClass>(settings_);
    uid_ = std::make_unique<UIDclass>(settings_, *cond_);
    dcmSupport_ = std::make_unique<DCMsupport>(settings_, *cond_);
    dictionary_ = std::make_unique<DCMdictionary>(settings_, *cond_);
    thr_ = std::make_unique<THRclass>(settings_, *cond_);
    dulMessage_ = std::make_unique<DULmessage>(settings_);
    dulParse_ = std::make_unique<DULparse>(settings_, *cond_, *dulMessage_, debug_);
    dulConstruct_ = std::make_unique<DULconstruct>(settings_, *cond_, *dulMessage_, debug_);
    dulFsm_ = std::make_unique<DULfsm>(settings_, *cond_, *dulMessage_, *dulParse_, *dulConstruct_,
                                       debug_);
    dul_ = std::make_unique<DUL>(settings_, *cond_, *dulFsm_, *dulParse_, *dulConstruct_,
                                 *dulMessage_, debug_);
    dcm_ = std::make_unique<DCM>(settings_, *cond_, *dcmSupport_, *dictionary_, dul_.get(), debug_);
    if (slotRow_ == 0) {
        dul_->setPendingLimits(maxPendingConnections_, maxAssociationsPerAddress_);
        // The per-address bound counts the associations being served as well.
        dul_->setActiveAssociationCount([this](const std::string& address) {
            std::lock_guard<std::mutex> guard(slotLock_);
            int count = servingAddress_ == address ? 1 : 0;
            for (const auto& slot : slots_) count += slot->busy && slot->address == address ? 1 : 0;
            return count;
        });
    }
    buildServiceObjects();
    openIndex();
    configureTransferSyntaxes();
}

void SimpleStorage::configureTransferSyntaxes() {
    // Every slot's server reads the same settings; the listener's alone says so.
    auto note = [this](const std::string& line) {
        if (slotRow_ == 0) Log(line);
    };
    writePart10_ = settings_.flag("WritePart10");
    transferSyntaxes_ = {DCM_IMPLICIT_LITTLE_ENDIAN};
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
    if (needsPart10 && !writePart10_) {
        note(
            "(SimpleStorage) TransferSyntaxes lists transfer syntaxes other than Implicit VR "
            "Little Endian, which need WritePart10=TRUE (only a DICOM file with its meta "
            "information says how its data set is encoded); WritePart10 is not TRUE, so only "
            "Implicit VR Little Endian is accepted");
        wanted.clear();
    }
    if (!wanted.empty()) {
        transferSyntaxes_ = wanted;
        std::string text;
        for (const std::string& uid : transferSyntaxes_)
            text += (text.empty() ? "" : ", ") + dcmTransferSyntaxText(uid.c_str());
        note("(SimpleStorage) Transfer syntaxes accepted for storage, in order of preference: " +
             text);
    }
    srv1_->SRV_SetTransferSyntaxes(transferSyntaxes_);
}

SimpleStorage::~SimpleStorage() {
    stopSlots();
    previews_.reset();     // writes what is still queued
    indexWriter_.reset();  // the same for the index
    closeIndex();
    endSubAssociation(false);
    if (association_ != nullptr) dul_->DUL_DropAssociation(&association_);
    dul_->DUL_FreeParameterLists(&params_);
    if (network_ != nullptr) dul_->DUL_DropNetwork(&network_);
    destroyServiceObjects();
    dcm_.reset();
    dul_.reset();
    dulFsm_.reset();
    dulConstruct_.reset();
    dulParse_.reset();
    dulMessage_.reset();
    thr_.reset();
    dictionary_.reset();
    dcmSupport_.reset();
    uid_.reset();
    cond_.reset();
}

void SimpleStorage::Log(const std::string& text) { logLine(log_, text); }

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
    prepare(baseDir_);
    baseDir_ = platform::canonicalPath(baseDir_);
    prepare(baseDir_ + "/" + imagesDir_);
    const std::string incoming = baseDir_ + "/" + incomingDir_;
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
            const std::string unfinished = baseDir_ + "/Unfinished";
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

void SimpleStorage::reportConditions() { cond_->COND_ReportConditions(); }

void SimpleStorage::RequestStop(bool stop) {
    stopRequested_.store(stop);
    dul_->DUL_RequestStop(stop);
}

void SimpleStorage::setAcceptWaitSeconds(int seconds) { dul_->setAcceptWaitSeconds(seconds); }

void SimpleStorage::logListening() {
    auto absolute = [](const std::string& path) {
        std::error_code error;
        std::filesystem::path full = std::filesystem::absolute(path, error);
        return error ? path : full.lexically_normal().string();
    };
    const int families = network_->listenFamilies;
    const char* accepts = families == (DUL_LISTEN_IPV4 | DUL_LISTEN_IPV6) ? "IPv6 and IPv4"
                          : (families & DUL_LISTEN_IPV6) != 0             ? "IPv6 only"
                                                                          : "IPv4 only";
    // Both ports when TLS is on: the plain one (unless closed) and the TLS one.
    std::string where;
    if (network_->listenSocket != DUL_NO_SOCKET)
        where = network_->listenAddress + std::string(":") + std::to_string(network_->port);
    if (network_->tlsListenSocket != DUL_NO_SOCKET) {
        where += (where.empty() ? "" : " and ") + std::string("TLS on ") + network_->listenAddress +
                 ":" + std::to_string(network_->tlsPort);
        if (network_->tls != nullptr && network_->tls->mutual()) where += " (client certificates)";
    }
    Log(defaultTimeStamp() + "  Listening " +
        (aeTitle_.empty() ? std::string("for any AE title") : "as AE title " + aeTitle_) + " on " +
        where + " (" + accepts + "); images go to " + absolute(baseDir_ + "/" + imagesDir_) +
        ", incoming files to " + absolute(baseDir_ + "/" + incomingDir_));
}

void SimpleStorage::endProcess(int status, const std::string& reason) {
    Log("(SimpleStorage::ProcessThread): " + reason);
    std::fprintf(stderr, "keldrin: %s\n", reason.c_str());
    if (exit_) {
        exit_(status, reason);
        return;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

int SimpleStorage::associationRequestTimeout() const { return dul_->associationRequestTimeout(); }

CONDITION SimpleStorage::ProcessThread() {
    dcm_->setVerbose(debug_);
    dul_->DUL_SetDebug(debug_);
    srv1_->SRV_Debug(debug_);
    if (associationTimeout_ != kAssociationTimeoutSeconds) {
        dul_->setAssociationTimeoutOverride(associationTimeout_);
    }

    rebuildIndexIfNeeded();
    int port = port_;
    CONDITION cond = dul_->DUL_OpenNetwork(DUL_NETWORK_TCP, DUL_AE_BOTH, &port,
                                           kAssociationTimeoutSeconds, 2, &network_);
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
        endProcess(1, "Unable to listen on port " + std::to_string(port_) + " (" + why + ")");
        lastCondition_ = cond;
        finished_.store(true);
        if (network_ != nullptr) dul_->DUL_DropNetwork(&network_);
        return cond;
    }
    boundPort_.store(port);
    if (cond == DulNormal) logListening();
    if (slotCount_ > 1) startSlots();

    lastCondition_ = cond == DulStopped ? cond : APP_NORMAL;
    while (cond != DulStopped && CONDITION_Severity(lastCondition_) != SEV_ERROR) {
        // With several slots, a connection is accepted only when one is free; until then
        // new connections wait in the listen backlog.
        Slot* slot = slotCount_ > 1 ? waitForFreeSlot() : nullptr;
        if (slotCount_ > 1 && slot == nullptr) break;  // stop requested
        drop_ = false;
        std::memset(&params_, 0, sizeof params_);
        params_.maxPDU = maxPDU_;
        dulCopyField(params_.acceptorImplementationClassUID, KELDRIN_IMPLEMENTATION_CLASS_UID);
        dulCopyField(params_.acceptorImplementationVersionName, kImplementationVersionName);

        cond = dul_->DUL_ReceiveAssociationRQ(&network_, WaitUnbounded, &params_, &association_);
        if (cond == DulStopped) {
            dropAssociation();
            cond_->COND_TakeCondition(true);
            break;
        }
        process_ = true;
        // A connection whose TLS handshake failed has had its one log line.
        const bool handshakeFailed = association_ != nullptr && association_->tlsFailed;
        if (cond != DulNormal) {
            reportConditions();
            process_ = false;
            if (cond == DulUnsupportedProtocol) {
                lastCondition_ = APP_NORMAL;
            } else if (network_ == nullptr || (network_->listenSocket == DUL_NO_SOCKET &&
                                               network_->tlsListenSocket == DUL_NO_SOCKET)) {
                // The listening socket itself failed: the listener thread sets the network
                // up anew.
                Log("(SimpleStorage::ProcessThread): The listening socket failed; the network "
                    "is set up again");
                lastCondition_ = cond;
            } else {
                // Whatever a peer sends ends only its own connection; peers waiting behind it
                // are served next.
                Log("(SimpleStorage::ProcessThread): Association request refused or not "
                    "received; connection closed");
                if (association_ == nullptr || association_->socket == DUL_NO_SOCKET) {
                    // No connection to blame (too many open files, for example): do not spin.
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
                lastCondition_ = APP_NORMAL;
            }
        } else if (params_.applicationContextName[0] == '\0') {
            // Closed, aborted, silent or another PDU before any A-ASSOCIATE-RQ; what the upper
            // layer found (an unrecognised PDU, say) is on the stack.
            if (ConditionClass::depth() > 0) reportConditions();
            if (!handshakeFailed)
                Log("(SimpleStorage::ProcessThread): Connection ended before an association "
                    "request; dropped");
            process_ = false;
            lastCondition_ = APP_NORMAL;
        }

        if (process_) {
            lastCondition_ = checkAssociation();
            if (CONDITION_Severity(lastCondition_) == SEV_ERROR) {
                process_ = false;
                Log("(SimpleStorage::ProcessThread): Incorrect Association Request");
                reportConditions();
                if (dul_->DUL_RejectAssociationRQ(&association_, &reject_) != DulNormal) {
                    Log("(SimpleStorage::ProcessThread): Unable to cleanly reject Association");
                    reportConditions();
                }
                // The rejection ends this association only.
                lastCondition_ = APP_NORMAL;
            } else if (CONDITION_Severity(lastCondition_) != SEV_SUCC) {
                reportConditions();
            }
        }

        if (process_) {
            std::string why;
            if (!storagePeerAllowed(&why)) {
                // One line; the peer learns it from the A-ASSOCIATE-RJ (rejected-permanent,
                // service user, calling AE title not recognised).
                process_ = false;
                Log("(SimpleStorage::ProcessThread): Association from \"" +
                    aeTitleWithoutSpaces(params_.callingAPTitle) + "\" at " + storagePeerAddress() +
                    " refused: " + why);
                reject_ = {DUL_REJECT_PERMANENT, 1, 3};
                if (dul_->DUL_RejectAssociationRQ(&association_, &reject_) != DulNormal)
                    reportConditions();
            }
        }

        if (process_) {
            if (debug_) {
                Log("(SimpleStorage::ProcessThread): Application is about to accept an "
                    "association.  ");
                Log("(SimpleStorage::ProcessThread): The association parameters follow, which are "
                    "before the app has decided which presentation contexts to accept.");
                DUL_DumpParams(&params_);
            }
            decidePresentationContexts();
            if (debug_) {
                Log("(SimpleStorage::ProcessThread): Supported classes: " +
                    std::to_string(acceptedCount_));
                Log("(SimpleStorage::ProcessThread): Application has now decided which "
                    "presentation contexts to accept.");
                Log("(SimpleStorage::ProcessThread): Association parameters now look like this.");
                DUL_DumpParams(&params_);
            }
            if (drop_) {
                dropAssociation();
                reportConditions();
            } else if (dul_->DUL_AcknowledgeAssociationRQ(&association_, &params_) != DulNormal) {
                // The A-ASSOCIATE-AC could not be sent: the peer is gone; only this
                // association ends.
                reportConditions();
                Log("(SimpleStorage::ProcessThread): Unable to acknowledge the association; "
                    "dropped");
            } else {
                if (debug_) DUL_DumpParams(&params_);
                lastCondition_ = APP_NORMAL;
                if (slot != nullptr) {
                    // The slot serves it, logs its end and drops it; the next is accepted.
                    endAssociationConditions();
                    handOff(slot);
                    continue;
                }
                setServingAddress(params_.callingPresentationAddress);
                serviceRequests(&network_, &association_, &params_);
                setServingAddress("");
                // The association is over however servicing ended; its conditions have
                // been reported. Keep listening on the same network so that peers already
                // waiting to connect are not turned away.
            }
        }
        dropAssociation();
        dul_->DUL_FreeParameterLists(&params_);
        endAssociationConditions();
        if (cond != DulStopped && !handshakeFailed) endAssociation();
    }

    // No association outlives the network it came on.
    stopSlots();
    // A stop completes only once every queued preview and index row is written.
    if (previews_) previews_->drain();
    if (indexWriter_) indexWriter_->flush();
    finished_.store(true);
    boundPort_.store(0);
    if (network_ != nullptr) dul_->DUL_DropNetwork(&network_);
    return lastCondition_;
}

void SimpleStorage::setServingAddress(const std::string& address) {
    std::lock_guard<std::mutex> guard(slotLock_);
    servingAddress_ = address;
}

void SimpleStorage::endAssociation() {
    if (indexWriter_) indexWriter_->flush();
    Log("  Finished Writing Files!!!!");
    Log("All images are now available for viewing.");
    Log(" ");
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
    cond_->COND_TakeCondition(true);
}

void SimpleStorage::dropAssociation() {
    if (association_ != nullptr) dul_->DUL_DropAssociation(&association_);
}

CONDITION SimpleStorage::checkAssociation() {
    bool failed = false;
    if (std::strcmp(params_.applicationContextName, kApplicationContextName) != 0) {
        reject_ = {DUL_REJECT_PERMANENT, 1, 2};
        cond_->COND_PushCondition(APP_ILLEGALSERVICEPARAMETER,
                                  "APP Illegal service parameter (name %s, value %s)",
                                  "Application Context Name", params_.applicationContextName);
        failed = true;
    }
    if (params_.requesterImplementationClassUID[0] == '\0') {
        reject_ = {DUL_REJECT_PERMANENT, 1, 1};
        cond_->COND_PushCondition(APP_MISSINGSERVICEPARAMETER, "APP The %s parameter is missing",
                                  "Requestor's ImplementationClassUID");
        failed = true;
    }
    if (aeTitleWithoutSpaces(params_.callingAPTitle).empty()) {
        // A title of spaces names nobody.
        reject_ = {DUL_REJECT_PERMANENT, 1, 3};
        cond_->COND_PushCondition(APP_ILLEGALSERVICEPARAMETER,
                                  "APP Illegal service parameter (name %s, value %s)",
                                  "Calling AE Title", params_.callingAPTitle);
        failed = true;
    }
    if (checkCalledAETitle_ && !aeTitleWithoutSpaces(aeTitle_).empty() &&
        aeTitleWithoutSpaces(params_.calledAPTitle) != aeTitleWithoutSpaces(aeTitle_)) {
        reject_ = {DUL_REJECT_PERMANENT, 1, 7};
        Log("(SimpleStorage::ProcessThread): Called AE title \"" +
            std::string(params_.calledAPTitle) + "\" from \"" + params_.callingAPTitle + "\" at " +
            params_.callingPresentationAddress + " is not this receiver's AE title \"" +
            aeTitleWithoutSpaces(aeTitle_) + "\"");
        cond_->COND_PushCondition(APP_ILLEGALSERVICEPARAMETER,
                                  "APP Illegal service parameter (name %s, value %s)",
                                  "Called AE Title", params_.calledAPTitle);
        failed = true;
    }
    if (!failed) return APP_NORMAL;
    // Error severity: a failed check rejects the association with the parameters above.
    return cond_->COND_PushCondition(APP_PARAMETERFAILURE,
                                     "APP One or more service parameters were incorrect");
}

void SimpleStorage::decidePresentationContexts() {
    acceptedCount_ = 0;
    // Stored query/retrieve hands out patient data: only the listed peers get its contexts.
    std::string refusal;
    const bool queryAllowed = queryRetrieveAllowed(&refusal);
    bool refusalLogged = false;
    LIST_ForEach<DulPresentationContext>(
        params_.requestedPresentationContexts, [&](DulPresentationContext* requested) {
            role_ = (requested->proposedSCRole == RoleSCU || requested->proposedSCRole == RoleBoth)
                        ? RoleSCU
                        : RoleDefault;
            if (!queryAllowed && isQueryRetrieveClass(requested->abstractSyntax)) {
                if (!refusalLogged)
                    Log("(SimpleStorage::ProcessThread): Query/Retrieve refused to \"" +
                        aeTitleWithoutSpaces(params_.callingAPTitle) + "\": " + refusal);
                refusalLogged = true;
                if (srv1_->SRV_RejectServiceClass(requested, DUL_PRESENTATION_USER_REJECT,
                                                  &params_) != SrvNormal)
                    drop_ = true;
            } else if (supportedClass(requested->abstractSyntax)) {
                if (srv1_->SRV_AcceptServiceClass(requested, role_, &params_) == SrvNormal) {
                    ++acceptedCount_;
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
                if (srv1_->SRV_RejectServiceClass(requested, DUL_PRESENTATION_USER_REJECT,
                                                  &params_) != SrvNormal) {
                    drop_ = true;
                }
            }
        });
}

void SimpleStorage::explainRefusal(const DulPresentationContext* requested, bool classSupported) {
    UidRecord record{};
    std::string className = "unknown SOP class";
    if (uid_->UID_Lookup(requested->abstractSyntax, &record) == UID_NORMAL) {
        className = record.description;
    } else {
        cond_->COND_TakeCondition(false);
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
    for (const std::string& uid : srv1_->acceptableTransferSyntaxes(requested->abstractSyntax))
        accepted += (accepted.empty() ? "" : ", ") + dcmTransferSyntaxText(uid.c_str());

    std::string why;
    if (!classSupported) {
        why = "this receiver does not take that SOP class; no setting accepts it";
    } else if (srv1_->acceptableTransferSyntaxes(requested->abstractSyntax) != transferSyntaxes_) {
        why = "accepted here in " + accepted + " only; no setting changes that";
    } else if (storable.empty()) {
        why =
            "this receiver cannot store the proposed transfer syntaxes, so no setting "
            "accepts it";
    } else {
        why = "accepted here: " + accepted + "; it would be accepted with " + storable +
              " in TransferSyntaxes";
        if (storable != DCM_IMPLICIT_LITTLE_ENDIAN && !writePart10_) why += " and WritePart10=TRUE";
    }
    Log("(SimpleStorage::ProcessThread): Refused presentation context " +
        std::to_string(requested->presentationContextID) + " from " +
        aeTitleWithoutSpaces(params_.callingAPTitle) + ": " + className + " (" +
        requested->abstractSyntax + ") proposed in " + (proposed.empty() ? "nothing" : proposed) +
        "; " + why);
}

void SimpleStorage::dump_uid(const char* uid) {
    if (uid == nullptr || uid[0] == '\0') {
        Log("(SimpleStorage::dump_uid): No UID");
        return;
    }
    UidRecord record{};
    if (uid_->UID_Lookup(uid, &record) == UID_NORMAL) {
        Log(std::string("(SimpleStorage::dump_uid): ") + record.description + ", " +
            record.originator);
    } else {
        cond_->COND_TakeCondition(false);
        Log("(SimpleStorage::dump_uid): Unknown UID");
    }
}

void SimpleStorage::dumpUIDDescription(const char* uid) {
    UidRecord record{};
    if (uid_->UID_Lookup(uid, &record) != UID_NORMAL) {
        cond_->COND_TakeCondition(false);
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
