/*
 * Wires one storage server together and then mostly passes calls on: the constructor reads the
 * settings into options_, builds the services over one toolkit context and hands them to a
 * dispatch table that the association session uses. A server with slotRow 0 also prepares the
 * directories and owns a listener, whose factory calls the same constructor again for each slot; a
 * slot's server has no listener. ProcessThread therefore runs in the listener, while the index,
 * query source and transfer syntaxes are set up here. Files found in the incoming area are set
 * aside before the index is opened.
 */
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

#include "AssociationSession.h"
#include "CommitmentService.h"
#include "EchoHandler.h"
#include "Forwarding.h"
#include "IndexKeeper.h"
#include "StoreHandler.h"
#include "dcmtransfer.h"
#include "dulprotocol.h"
#include "negotiation.h"
#include "platform.h"
#include "settings.h"
#include "synchlog.h"

// kit_ takes the address of responders_, so responders_ has to stay declared before kit_ in the
// class. The body's order matters too, because each service is handed references to those built
// above it.
SimpleStorage::SimpleStorage(IncomingStudySink* owner, const std::string& baseDir,
                             const std::string& imagesDir, const std::string& incomingDir, int port,
                             SettingsList& settings, bool debug, int slotRow,
                             const ServerLinks& links)
    : owner_(owner),
      settings_(settings),
      links_(links),
      slotRow_(slotRow),
      kit_(settings, links.log, debug, &responders_) {
    // Filled in before prepareDirectories, which works from these fields and replaces baseDir with
    // its resolved path.
    options_.baseDir = baseDir;
    options_.imagesDir = imagesDir;
    options_.incomingDir = incomingDir;
    options_.port = port;
    options_.debug = debug;
    // A slot's server works in the listener's directories, prepared already.
    if (slotRow_ == 0) prepareDirectories();

    options_.syncBeforeSuccess = settings_.flag("SyncBeforeSuccess");
    options_.utf8FileNames = settings_.flag("Utf8FileNames");
    options_.silent = settings_.flag("Silent");
    options_.associationSummary = settings_.flag("AssociationSummary");
    options_.aeTitle = settings_.value("AEtitle");
    options_.checkCalledAETitle = settings_.flag("CheckCalledAETitle");
    options_.associationTimeout = static_cast<int>(settings_.number("AssociationTimeout"));

    // Built before the index is opened, since the source that open() may return is handed to this
    // service.
    queryRetrieve_ =
        std::make_unique<QueryRetrieveService>(kit_, settings_, links_, options_, record_);
    // Closes a circle: the service needs kit_, and kit_ was already given responders_, so the
    // pointer can only be filled in now.
    responders_.service = queryRetrieve_.get();
    options_.storedQueryRetrieve = settings_.value("QueryRetrieve") == "Stored";
    options_.queryExtendedNegotiation = settings_.flag("QueryExtendedNegotiation");
    indexing_ = std::make_unique<IndexKeeper>(settings_, options_.baseDir, options_.imageRoot(),
                                              slotRow_ == 0, links_, kit_);
    // A null result leaves the service with the source it already has.
    if (auto stored = indexing_->open()) setQueryRetrieveSource(std::move(stored));
    store_ = std::make_unique<StoreHandler>(kit_, settings_, links_, options_, owner_, *indexing_,
                                            record_);
    // A slot files beside its listener's forwarding (started once the listener listens).
    if (slotRow_ != 0)
        store_->forwardTo(Forwarder::acquire(settings_, options_.baseDir, links_.log, nullptr));
    options_.storageCommitment = settings_.flag("StorageCommitment");
    commitments_ = std::make_unique<CommitmentService>(kit_, settings_, links_, options_,
                                                       *indexing_, slotRow_ == 0, &responders_);
    // Holds references to the store, query/retrieve and commitment services, so it is built after
    // them and released before them; only the echo handler is its own.
    dispatch_ = std::make_unique<ServiceDispatch>(
        std::make_unique<EchoHandler>(*kit_.verify, links_.log, options_.silent), *store_,
        *queryRetrieve_, *commitments_);
    session_ =
        std::make_unique<AssociationSession>(kit_, settings_, links_, options_, owner_, record_,
                                             *indexing_, *store_, *commitments_, *dispatch_);
    configureTransferSyntaxes();
    if (slotRow_ == 0) {
        // The factory captures this and reads options_ when a slot is made, not now, so slots
        // receive the resolved baseDir. The listener must not outlive this server.
        listener_ = std::make_unique<Listener>(
            kit_, settings_, links_, options_, owner_, *session_, *store_, *commitments_,
            *indexing_, [this](int row, IncomingStudySink* rowSink) {
                // The row passed on makes the new server a slot: being above 0, it keeps that
                // server from preparing directories or building a listener of its own.
                auto server = std::make_unique<SimpleStorage>(
                    rowSink, options_.baseDir, options_.imagesDir, options_.incomingDir,
                    options_.port, settings_, options_.debug, row, links_);
                // The slot's constructor has just read AssociationTimeout from the settings again.
                // If setAssociationTimeout had put 2 here in place of 180, the slot would
                // otherwise still use 180.
                server->options_.associationTimeout = options_.associationTimeout;
                // Fetched before the move below: braced initialisers are evaluated left to right,
                // so server would already be null when the second one is reached.
                AssociationSession* session = server->session_.get();
                return SlotPool::MadeServer{std::move(server), session};
            });
    }
}

void SimpleStorage::configureTransferSyntaxes() {
    // Every slot's server reads the same settings; the listener's alone says so.
    auto note = [this](const std::string& line) {
        if (slotRow_ == 0) Log(line);
    };
    options_.writePart10 = settings_.flag("WritePart10");
    // The fallback that stays in force when the setting is empty, names nothing usable or is
    // rejected below.
    options_.transferSyntaxes = {DCM_IMPLICIT_LITTLE_ENDIAN};
    const std::string listed = settings_.value("TransferSyntaxes");
    std::vector<std::string> wanted;
    bool needsPart10 = false;
    std::string::size_type start = 0;
    // Using <= lets the last entry end the loop: for "A,,B" (size 4) start goes 0, 2, 3 and then
    // 5. The empty middle entry is skipped, and an empty setting makes one pass that adds nothing.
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
        // The order of the list is the order of preference, so a repeated entry keeps its first
        // place.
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
        // Drops the whole list, not just the entries that need Part 10, so the fallback set above
        // applies.
        wanted.clear();
    }
    if (!wanted.empty()) {
        // Replaces the fallback instead of adding to it: Implicit VR Little Endian is then
        // accepted only if it is listed.
        options_.transferSyntaxes = wanted;
        std::string text;
        for (const std::string& uid : options_.transferSyntaxes)
            text += (text.empty() ? "" : ", ") + dcmTransferSyntaxText(uid.c_str());
        note("(SimpleStorage) Transfer syntaxes accepted for storage, in order of preference: " +
             text);
    }
    kit_.srv1->SRV_SetTransferSyntaxes(options_.transferSyntaxes);
}

// The order is deliberate: what uses a service goes before the service. indexing_ is only closed
// here and freed with the remaining members, so it still exists while the session, which was given
// a reference to it, is released.
SimpleStorage::~SimpleStorage() {
    listener_.reset();  // its slots end first
    dispatch_.reset();
    commitments_.reset();
    store_.reset();          // writes the previews still queued, lets go of the forwarding
    indexing_->endWriter();  // the same for the index
    indexing_->close();
    queryRetrieve_.reset();  // a sub-association still open is aborted
    session_.reset();        // drops an association still held and the network
}

void SimpleStorage::Log(const std::string& text) { logLine(links_.log, text); }

namespace {

// Moves incoming/relative to unfinished/relative (owner-only, its directories too); a
// name already there gets ".2", ".3" ... added.
int moveLeftover(const std::string& incoming, const std::string& unfinished,
                 const std::filesystem::path& relative) {
    // Returns 0 or the first error, in which case the file has not been moved. Directories are
    // made level by level: for a/b/x this creates unfinished, unfinished/a and unfinished/a/b.
    std::string directory = unfinished;
    if (int error = platform::makePrivateDirectory(directory)) return error;
    for (const auto& part : relative.parent_path()) {
        directory += "/" + part.string();
        if (int error = platform::makePrivateDirectory(directory)) return error;
    }
    const std::string from = incoming + "/" + relative.string();
    // Access is narrowed before the move, so the file never appears in its new place with wider
    // permissions.
    if (int error = platform::makeOwnerOnly(from)) return error;
    const std::string name = relative.filename().string();
    std::string to = directory + "/" + name;
    for (int n = 2; platform::pathExists(to); ++n)
        to = directory + "/" + name + "." + std::to_string(n);
    return platform::moveFile(from, to, false, true);
}

}  // namespace

// Failures are collected, not fatal: the server still starts, and one log line names every
// directory that failed.
void SimpleStorage::prepareDirectories() {
    // Only the last level of each is created. Links in BaseDir itself are the user's
    // choice and resolved once here; below it, nothing follows a link.
    std::string problems;
    auto prepare = [&](const std::string& path, bool ownerOnly = false) {
        int error =
            ownerOnly ? platform::makePrivateDirectory(path) : platform::makeDirectory(path);
        // A directory that already existed may still be unusable; creating files in it takes both
        // write and search permission. The check runs only after success, so an earlier error is
        // not overwritten.
        if (error == 0 && ::access(path.c_str(), W_OK | X_OK) != 0) error = errno;
        if (error != 0) {
            problems += (problems.empty() ? "" : "; ") + path + ": " + platform::errorText(error);
        }
        return error == 0;
    };
    prepare(options_.baseDir);
    // Stored back into options_, so the paths built below, and those given to the slots, start
    // from the resolved directory.
    options_.baseDir = platform::canonicalPath(options_.baseDir);
    prepare(options_.baseDir + "/" + options_.imagesDir);
    const std::string incoming = options_.baseDir + "/" + options_.incomingDir;
    if (prepare(incoming, true)) {
        // What an earlier run left half done is never taken for stored. It may hold an
        // object with its real values (received, not yet anonymised): it is moved out of
        // the way into an owner-only place of its own, never filed.
        std::vector<std::filesystem::path> leftovers;
        // With an error code the iteration does not throw; it stops at the first failure, and the
        // files found until then are still moved. They are listed first and moved afterwards
        // because changing a tree while iterating over it gives unspecified results.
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
                // Each file is tried on its own. One that cannot be moved stays in the incoming
                // area and is named in both lists, and the rest still go ahead.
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

void SimpleStorage::setAcceptWaitSeconds(int seconds) { kit_.dul->setAcceptWaitSeconds(seconds); }

void SimpleStorage::setQueryRetrieveSource(std::unique_ptr<QueryRetrieveSource> source) {
    queryRetrieve_->setSource(std::move(source));
}

bool SimpleStorage::rebuildIndex() { return indexing_->rebuild(); }

// Needs the listener, so it is for the server with slotRow 0 only; the same holds for RequestStop,
// setExitHandler and the network start calls below, which do not test the pointer.
CONDITION SimpleStorage::ProcessThread() { return listener_->run(); }

void SimpleStorage::RequestStop(bool stop) { listener_->requestStop(stop); }

// Without a listener, as in a slot's server, this and the next three answer with fixed values: not
// stopped, not finished, port 0 and one slot.
bool SimpleStorage::StopRequested() const { return listener_ && listener_->stopRequested(); }

bool SimpleStorage::IsFinished() const { return listener_ && listener_->finished(); }

int SimpleStorage::listeningPort() const { return listener_ ? listener_->listeningPort() : 0; }

int SimpleStorage::slotCount() const { return listener_ ? listener_->slotCount() : 1; }

void SimpleStorage::setExitHandler(std::function<void(int, const std::string&)> handler) {
    listener_->setExitHandler(std::move(handler));
}

SimpleStorage::NetworkStart SimpleStorage::networkStart() const {
    return listener_->networkStart();
}

SimpleStorage::NetworkStart SimpleStorage::waitForNetworkStart(int milliseconds) {
    return listener_->waitForNetworkStart(milliseconds);
}

void SimpleStorage::setNetworkStartObserver(std::function<void()> observer) {
    listener_->setNetworkStartObserver(std::move(observer));
}

int SimpleStorage::associationRequestTimeout() const {
    return kit_.dul->associationRequestTimeout();
}
