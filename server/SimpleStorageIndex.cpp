// The index of the filed objects: opened (and rebuilt when it is missing or marked) for
// StudyIndex=TRUE or QueryRetrieve=Stored, one row written for every filed object, and the
// access check of stored query/retrieve.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <ctime>
#include <sstream>

#include "Anonymization.h"
#include "IndexWriter.h"
#include "MoveDestination.h"
#include "SimpleStorage.h"
#include "StudyIndex.h"
#include "condition.h"
#include "dcm.h"
#include "dulkeys.h"
#include "platform.h"
#include "receivednames.h"
#include "settings.h"
#include "synchlog.h"

namespace {

// The attributes an index row holds, by tag.
struct RowField {
    // Pairs a tag with the IndexRow member that receives its value, so that readIndexRow and
    // indexRowFromValues fill a row from one table.
    uint32_t tag;
    std::string IndexRow::*field;
};
// The order matters: readIndexRow gives entry i the bit 1 << i and tests bit 15 for the SOP
// Instance UID, so that entry must stay the sixteenth. The bits are kept in 32-bit words, which
// also limits the table to 32 entries.
const RowField kRowFields[] = {
    {0x00100020, &IndexRow::patientID},
    {0x00100010, &IndexRow::patientName},
    {0x00100030, &IndexRow::birthDate},
    {0x00100040, &IndexRow::sex},
    {0x0020000D, &IndexRow::studyUID},
    {0x00080020, &IndexRow::studyDate},
    {0x00080030, &IndexRow::studyTime},
    {0x00080050, &IndexRow::accession},
    {0x00081030, &IndexRow::studyDescription},
    {0x00080090, &IndexRow::referringPhysician},
    {0x0020000E, &IndexRow::seriesUID},
    {0x00080060, &IndexRow::modality},
    {0x00200011, &IndexRow::seriesNumber},
    {0x0008103E, &IndexRow::seriesDescription},
    {0x00080016, &IndexRow::sopClassUID},
    {0x00080018, &IndexRow::sopInstanceUID},
    {0x00200013, &IndexRow::instanceNumber},
    {0x00080005, &IndexRow::characterSet},
    {0x00200010, &IndexRow::studyID},
    {0x00020010, &IndexRow::transferSyntax},  // of a DICOM file; none in a bare data set
};

// Gives the tag as eight upper-case hex digits with leading zeros, the form used to look up the
// received values: 0x0020000D becomes "0020000D". The ninth byte is for the terminating null.
std::string tagName(uint32_t tag) {
    char name[9];
    std::snprintf(name, sizeof name, "%08X", tag);
    return name;
}

// Uses the machine's time zone and the reentrant localtime_r, since several threads may format
// times at once. The fields have fixed widths and run from year to second, 19 characters in all.
std::string localTime(time_t when) {
    struct tm t {};
    localtime_r(&when, &t);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
    return text;
}

// The peer's own IP address (never a name from the resolver, which the peer may control).
std::string peerAddress(DulAssociationKey* association) {
    // An unknown address is returned as an empty string, as it is when getpeername fails.
    if (association == nullptr || association->socket == DUL_NO_SOCKET) return std::string();
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(association->socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::string();
    // Zero-filled, so a socket of any other address family also yields an empty string.
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        // An IPv4 peer that reaches an IPv6 socket shows up as a mapped address. Its last four
        // bytes, from offset 12 of the 16, are then printed in dotted form, so that an entry in
        // QueryRetrievePeers matches whichever kind of socket took the connection.
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr))
            inet_ntop(AF_INET, a6.sin6_addr.s6_addr + 12, text, sizeof text);
        else
            inet_ntop(AF_INET6, &a6.sin6_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text,
                  sizeof text);
    }
    return text;
}

}  // namespace

// Opens one connection for reading and one for the writer, and picks the source of query answers.
// Both the listener's server (row 0) and the slots run it, but checking, setting aside, reserving
// identifiers and choosing the start action are left to row 0. A failure never stops storage: the
// objects are then filed without an index.
void SimpleStorage::openIndex() {
    options_.storedQueryRetrieve = settings_.value("QueryRetrieve") == "Stored";
    if (!options_.storedQueryRetrieve && !settings_.flag("StudyIndex")) return;
    platform::makePrivateDirectory(options_.baseDir + "/Receiver");
    const std::string path = StudyIndex::pathFor(options_.baseDir);
    const IndexLocation location = StudyIndex::locationFor(settings_, options_.baseDir);
    const std::string where =
        location.shared() ? "the index database " + location.database : "the index " + path;
    indexing_.index = std::make_unique<StudyIndex>();
    std::string error;
    // The listener's server looks at the whole index once, before anyone else opens it: a
    // damaged one is set aside and made anew from the trees.
    bool opened = indexing_.index->open(location, &error) &&
                  (slotRow_ != 0 || indexing_.index->check(&error));
    if (opened && slotRow_ == 0 && location.shared())
        Log("(SimpleStorage::openIndex): The index is kept in " + location.database +
            " as instance " + location.instanceName);
    // Reached when the open or the check failed. Other failures, such as a database that cannot be
    // reached, do not count as damage and leave everything in place. A slot does not try the
    // repair, as other servers may have the index open by then.
    if (!opened && slotRow_ == 0 && indexing_.index->damaged()) {
        indexing_.index = std::make_unique<StudyIndex>();  // closes it
        std::string why;
        const std::string aside = StudyIndex::setAside(path, &why);
        if (aside.empty()) {
            error += "; it is damaged and cannot be set aside: " + why;
        } else {
            Log("(SimpleStorage::openIndex): The index " + path + " is damaged (" + error +
                "); it was set aside as " + aside + " and is rebuilt from the image trees");
            opened = indexing_.index->open(path, &error);
        }
    }
    // The writer works on its own thread, so it gets its own connection instead of sharing the one
    // used for queries. Both must open, or the index counts as not opened.
    auto written = std::make_unique<StudyIndex>();  // the writer's connection
    if (opened) opened = written->open(location, &error);
    // Captures the log link by value and not this server, because the writer's thread calls it
    // too.
    const QueryLogLine logLineOf = [log = links_.log](const std::string& line) {
        logLine(log, line);
    };
    if (!opened) {
        Log("(SimpleStorage::openIndex): The index " +
            (location.shared() ? location.database : path) + " cannot be opened: " + error +
            "; objects are stored without it" +
            (options_.storedQueryRetrieve ? ", and C-FIND and C-MOVE fail" : ""));
        // A null index is how the other methods learn that there is none: commitments then fail,
        // rebuilding is skipped, and indexFiledObject finds no writer.
        indexing_.index.reset();
    } else {
        indexing_.writer = std::make_unique<IndexWriter>(std::move(written), logLineOf);
        if (slotRow_ == 0) {
            reserveIndexedIdentifiers();
            // How the last run ended decides what the start does with the index.
            const bool clean = StudyIndex::takeCleanStopMark(path);
            // The mark was taken, so if this run is killed the next start finds none and compares
            // the index with the trees. markFound remembers it for closeIndex, which may have to
            // put it back.
            indexing_.markFound = clean;
            // The need for a rebuild outweighs the mark. Otherwise a mark means that the index can
            // be used as it is, and no mark means that it must be reconciled. The choice is only
            // recorded here; rebuildIndexIfNeeded carries it out.
            indexing_.start = indexing_.index->needsRebuild() ? IndexStart::Rebuild
                              : clean                         ? IndexStart::Ready
                                                              : IndexStart::Reconcile;
            indexing_.owned = true;
        }
    }
    // Done last, because the index object may have been replaced or reset above and the answers
    // are given the final one. Without an index, queries still get a source, one that answers with
    // the reason.
    if (options_.storedQueryRetrieve) {
        if (indexing_.index)
            setQueryRetrieveSource(makeStoredAnswers(*indexing_.index, logLineOf));
        else
            setQueryRetrieveSource(
                makeUnusableIndexAnswers(where + " cannot be used (" + error + ")", logLineOf));
        if (slotRow_ == 0 && settings_.value("QueryRetrievePeers").empty())
            Log("(SimpleStorage::openIndex): QueryRetrieve=Stored without QueryRetrievePeers: no "
                "peer may query or retrieve");
    }
}

// The anonymised tree's Patient IDs in the index are identifiers already given out: a
// database replaced by an older copy must not give them out again.
void SimpleStorage::reserveIndexedIdentifiers() {
    // Called from openIndex once the index is open, so the index is used untested. Without
    // anonymisation there is nothing to reserve, and if the IDs cannot be read none are reserved
    // and the start goes on.
    auto* anonymization = links_.anonymization;
    if (anonymization == nullptr) return;
    std::vector<std::string> ids;
    std::string error;
    if (indexing_.index->patientIDsUnder(options_.baseDir + "/" + receivednames::kAnonymizedTree,
                                         &ids, &error))
        anonymization->reserveIdentifiers(ids,
                                          "the index " + StudyIndex::pathFor(options_.baseDir));
}

// Carries out the start action chosen by openIndex and records in complete whether the index can
// be relied on, which closeIndex asks about later. The checked flag is set before the work, so a
// failed rebuild is not tried again on the next call.
void SimpleStorage::rebuildIndexIfNeeded() {
    if (indexing_.checked || !indexing_.index) return;
    indexing_.checked = true;
    switch (indexing_.start) {
        case IndexStart::Ready:
            indexing_.complete = true;
            break;
        case IndexStart::Rebuild:
            indexing_.complete = rebuildIndex();
            break;
        case IndexStart::Reconcile:
            indexing_.complete = reconcileIndex();
            break;
    }
}

// Both rebuildIndex and reconcileIndex walk these directories, so an object filed anywhere else
// would not be found by them.
std::vector<std::string> SimpleStorage::indexedRoots() const {
    return {imageRoot(), options_.baseDir + "/" + receivednames::kAnonymizedTree,
            options_.baseDir + "/" + receivednames::kConflictsDirectory};
}

// Can also be used without rebuildIndexIfNeeded, so it tests for the index and sets complete
// itself.
bool SimpleStorage::rebuildIndex() {
    if (!indexing_.index) return false;
    Log("(SimpleStorage::rebuildIndex): Rebuilding the index from the image trees");
    std::vector<std::string> unreadable;
    size_t added = 0;
    std::string error;
    const bool rebuilt = indexing_.index->rebuild(
        indexedRoots(),
        [this](const std::string& path, IndexRow* row) { return readIndexRow(path, row); },
        [this](size_t done) {
            Log("(SimpleStorage::rebuildIndex): " + std::to_string(done) + " files read");
        },
        &unreadable, &added, &error);
    // Logged before the result is looked at, so these files are named even when the rebuild as a
    // whole fails. An unreadable file does not by itself make this method return false.
    for (const std::string& path : unreadable)
        Log("(SimpleStorage::rebuildIndex): Not an object this receiver can read: " + path);
    if (!rebuilt) {
        Log("(SimpleStorage::rebuildIndex): The index could not be rebuilt: " + error);
        return false;
    }
    Log("(SimpleStorage::rebuildIndex): The index holds " + std::to_string(added) + " objects");
    indexing_.complete = true;
    return true;
}

// Brings an existing index into line with the trees instead of making it anew. It uses the index
// untested and leaves complete to its caller, rebuildIndexIfNeeded, which does both.
bool SimpleStorage::reconcileIndex() {
    Log("(SimpleStorage::reconcileIndex): The last run did not stop cleanly: the index is "
        "brought up to date with the image trees");
    std::vector<std::string> unreadable;
    StudyIndex::Reconciled done;
    std::string error;
    const bool reconciled = indexing_.index->reconcile(
        indexedRoots(),
        [this](const std::string& path, IndexRow* row) { return readIndexRow(path, row); },
        [this](size_t seen) {
            Log("(SimpleStorage::reconcileIndex): " + std::to_string(seen) + " files looked at");
        },
        &unreadable, &done, &error);
    for (const std::string& path : unreadable)
        Log("(SimpleStorage::reconcileIndex): Not an object this receiver can read: " + path);
    if (!reconciled) {
        Log("(SimpleStorage::reconcileIndex): The index could not be brought up to date: " + error);
        return false;
    }
    Log("(SimpleStorage::reconcileIndex): " + std::to_string(done.seen) +
        " files looked at; rows added for " + std::to_string(done.added) +
        " files the index lacked, " + std::to_string(done.dropped) +
        " rows of files that are gone dropped; the index holds " +
        std::to_string(indexing_.index->rowCount()) + " objects");
    return true;
}

// Leaves the mark that lets the next start skip reconciling. It must run after the last writer has
// ended, since a row still queued could fail after the mark was set. Clearing owned first makes a
// second call do nothing.
void SimpleStorage::closeIndex() {
    if (!indexing_.owned || !indexing_.index) return;
    indexing_.owned = false;
    const std::string path = StudyIndex::pathFor(options_.baseDir);
    // Every writer has ended (the slots' and this server's): each filed object has its row,
    // unless one could not be written.
    if (!indexing_.complete || IndexWriter::failures() > 0) {
        // No mark is set, so the next openIndex chooses IndexStart::Reconcile, or a rebuild if the
        // index asks for one.
        Log("(SimpleStorage::closeIndex): The index lacks objects; the next start brings it up "
            "to date with the image trees");
        return;
    }
    // A server that served nothing (keldrin --reindex) puts back only a mark it found: without
    // one, a receiver may be running on the same index, and its kill must still be seen.
    if (!indexing_.checked && !indexing_.markFound) return;
    std::string error;
    // A mark that cannot be written loses no data; it costs the next start a pass over the trees.
    if (!indexing_.index->setCleanStopMark(path, &error))
        Log("(SimpleStorage::closeIndex): The index cannot be marked complete (" + error +
            "); the next start brings it up to date with the image trees");
}

// Reads one file into a row for rebuild and reconcile. It returns false, with the row untouched,
// if the file cannot be opened or parsed or has no SOP Instance UID.
bool SimpleStorage::readIndexRow(const std::string& path, IndexRow* row) {
    DcmObject* object = nullptr;
    if (kit_.dcm->DCM_OpenStoredFile(path.c_str(),
                                     DcmOptions::ImplicitLittleEndian | DcmOptions::NormaliseText,
                                     &object) != DCM_NORMAL) {
        kit_.cond->COND_TakeCondition(true);
        return false;
    }
    constexpr size_t kCount = sizeof kRowFields / sizeof kRowFields[0];
    // The element length is one less than the buffer, 256 of 257 bytes, and the buffers start
    // zeroed, so a value that fills its space still ends in a null.
    char buffers[kCount][257] = {};
    DcmFlaggedElement flagged[kCount]{};
    uint32_t found = 0;
    for (size_t i = 0; i < kCount; ++i) {
        flagged[i].e.tag = kRowFields[i].tag;
        flagged[i].e.vr = DCM_LO;
        flagged[i].e.length = sizeof buffers[i] - 1;
        flagged[i].e.value = buffers[i];
        // Entry i reports its presence in bit i of found: the patient's name, entry 1, sets 0x2.
        // The entries are passed as optional elements, with no required ones, so a missing
        // attribute leaves its bit clear and does not fail the parse.
        flagged[i].flag = 1u << i;
        flagged[i].flagAddress = &found;
    }
    const bool parsed = kit_.dcm->DCM_ParseObject(&object, nullptr, 0, flagged,
                                                  static_cast<int>(kCount), nullptr) == DCM_NORMAL;
    // Closed before the result is tested, so both outcomes release the object; the values are
    // already in the buffers.
    kit_.dcm->DCM_CloseObject(&object);
    if (!parsed || (found & (1u << 15)) == 0) {  // no SOP Instance UID: not an object
        kit_.cond->COND_TakeCondition(true);
        return false;
    }
    // Absent attributes are skipped, so their row members keep what they held.
    for (size_t i = 0; i < kCount; ++i)
        if (found & (1u << i)) row->*kRowFields[i].field = buffers[i];
    // The file does not say when it was received, so its modification time stands in. If stat
    // fails, size and time stay as they were and the row is still used.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        row->size = static_cast<int64_t>(info.st_size);
        row->receivedAt = localTime(info.st_mtime);
    }
    row->path = path;
    // A bare data set has no file header to name its transfer syntax. It was opened as implicit VR
    // little endian, and this is the UID of that syntax.
    if (row->transferSyntax.empty()) row->transferSyntax = "1.2.840.10008.1.2";
    return true;
}

// Builds the row from the values already read at reception, so the file is not opened again. Path,
// size, time, calling AE title and transfer syntax are set afterwards by indexFiledObject.
IndexRow SimpleStorage::indexRowFromValues() const {
    IndexRow row;
    const DcmDumpList& list = received_.values;
    for (const RowField& f : kRowFields) row.*f.field = list.value(tagName(f.tag));
    return row;
}

// Takes the row by value because it completes it and then moves it into the writer's queue. The
// call does not wait for the row to be written, which is why checkCommitment flushes the writer
// before it searches.
void SimpleStorage::indexFiledObject(IndexRow row, const std::string& storedPath,
                                     const char* transferSyntax) {
    if (!indexing_.writer) return;
    row.path = storedPath;
    struct stat info {};
    // Call this once the file is at storedPath: the size is read from there, and if stat fails the
    // row goes in with the size it came with.
    if (::stat(storedPath.c_str(), &info) == 0) row.size = static_cast<int64_t>(info.st_size);
    row.receivedAt = localTime(std::time(nullptr));
    row.callingAETitle = session_.params.callingAPTitle;
    row.transferSyntax = transferSyntax != nullptr ? transferSyntax : "";
    // Written on the writer's thread, which logs a failure or an object stored again.
    indexing_.writer->submit(std::move(row));
}

// Lets a peer query or retrieve if its AE title, and its address where one is given, match an
// entry of QueryRetrievePeers. Without stored query/retrieve everything is let through here. The
// reason is written only on refusal.
bool SimpleStorage::queryRetrieveAllowed(std::string* reason) const {
    if (!options_.storedQueryRetrieve) return true;
    const std::string calling = aeTitleWithoutSpaces(session_.params.callingAPTitle);
    const std::string address = peerAddress(session_.association);
    std::stringstream entries(settings_.value("QueryRetrievePeers"));
    std::string entry;
    bool listed = false;
    while (std::getline(entries, entry, ',')) {
        // Entries are separated by commas and read TITLE or TITLE@address. Spaces are taken out,
        // so "WS1, WS2" gives the titles WS1 and WS2. WS1 alone is accepted from any address.
        entry = aeTitleWithoutSpaces(entry);
        const auto at = entry.find('@');
        const std::string title = at == std::string::npos ? entry : entry.substr(0, at);
        // An empty entry, as left by a doubled comma, never matches, not even a caller with an
        // empty title.
        if (title.empty() || title != calling) continue;
        listed = true;
        // A wrong address does not end the search, so a title may be listed several times with
        // different addresses and any one of them will do. The address is compared as text and
        // must be written just as peerAddress prints it.
        if (at == std::string::npos || entry.substr(at + 1) == address) return true;
    }
    // The result is a refusal in any case; listed only tells a wrong address from an unknown
    // title, so that the reason points to the right part of the setting.
    if (listed)
        *reason = "listed in QueryRetrievePeers, but not from address " + address;
    else if (settings_.value("QueryRetrievePeers").empty())
        *reason = "QueryRetrievePeers lists no peer";
    else
        *reason = "not in QueryRetrievePeers";
    return false;
}
