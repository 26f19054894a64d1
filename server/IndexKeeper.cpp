/*
 * Keeps a database index of the stored image files in step with the image trees, and builds the
 * C-FIND and C-MOVE answers that read from it. A newly received object goes from its dumped values
 * into a row that the writer's thread stores; files already on disk are read back through the
 * toolkit when the index is rebuilt or reconciled. The calls follow an order: open, then the check
 * of how the last run ended, then recording, then ending the writer, then close. The clean-stop
 * mark links runs: it is taken at open and put back at close only if the index is complete.
 */
#include "IndexKeeper.h"

#include <sys/stat.h>

#include <ctime>
#include <sstream>

#include "Anonymization.h"
#include "IndexWriter.h"
#include "QueryRetrieveSource.h"
#include "StudyIndex.h"
#include "ToolkitContext.h"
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
    // The tag is used as a number when a file is parsed and as eight hex digits when a value is
    // looked up in a dump.
    uint32_t tag;
    // A pointer to member lets one loop fill whichever string of the row belongs to the tag.
    std::string IndexRow::*field;
};
// Both ways of making a row go through this table, so a field added here is filled from received
// values and from files alike. The position of an entry is its bit number in readRow, where bit 15
// must stay the SOP Instance UID: an entry inserted before it shifts that bit. The bits live in
// 32-bit masks, so the table cannot grow beyond 32 entries.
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

std::string tagName(uint32_t tag) {
    // Eight hex digits and the terminating zero: 0x0020000D becomes "0020000D", leading zeros
    // kept.
    char name[9];
    std::snprintf(name, sizeof name, "%08X", tag);
    return name;
}

std::string localTime(time_t when) {
    struct tm t {};
    // The reentrant form, because localtime shares one static result between threads.
    localtime_r(&when, &t);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
    return text;
}

}  // namespace

// Opens nothing. Until open() has succeeded, index_ and writer_ are null, and the other steps test
// for that and do nothing.
IndexKeeper::IndexKeeper(SettingsList& settings, const std::string& baseDir,
                         const std::string& imageRoot, bool listener, const ServerLinks& links,
                         ToolkitContext& kit)
    : settings_(settings),
      baseDir_(baseDir),
      imageRoot_(imageRoot),
      listener_(listener),
      links_(links),
      kit_(kit) {}

// Puts back no clean-stop mark; that happens only through close().
IndexKeeper::~IndexKeeper() = default;

void IndexKeeper::log(const std::string& line) const { logLine(links_.log, line); }

std::unique_ptr<QueryRetrieveSource> IndexKeeper::open() {
    // Two settings can ask for the index: QueryRetrieve=Stored needs it for answers, StudyIndex
    // keeps it without any. With neither, no index is opened and later records are dropped.
    const bool storedQueryRetrieve = settings_.value("QueryRetrieve") == "Stored";
    if (!storedQueryRetrieve && !settings_.flag("StudyIndex")) return nullptr;
    platform::makePrivateDirectory(baseDir_ + "/Receiver");
    const std::string path = StudyIndex::pathFor(baseDir_);
    const IndexLocation location = StudyIndex::locationFor(settings_, baseDir_);
    const std::string where =
        location.shared() ? "the index database " + location.shownDatabase : "the index " + path;
    index_ = std::make_unique<StudyIndex>();
    std::string error;
    // The listener's server looks at the whole index once, before anyone else opens it: a
    // damaged one is set aside and made anew from the trees.
    bool opened = index_->open(location, &error) && (!listener_ || index_->check(&error));
    if (opened && listener_ && location.shared())
        log("(SimpleStorage::openIndex): The index is kept in " + location.shownDatabase +
            " as instance " + location.instanceName);
    // Only the listener's server may replace a damaged index; another one opening it just reports
    // the error and goes on without.
    if (!opened && listener_ && index_->damaged()) {
        index_ = std::make_unique<StudyIndex>();  // closes it
        std::string why;
        const std::string aside = StudyIndex::setAside(path, &why);
        if (aside.empty()) {
            error += "; it is damaged and cannot be set aside: " + why;
        } else {
            log("(SimpleStorage::openIndex): The index " + path + " is damaged (" + error +
                "); it was set aside as " + aside + " and is rebuilt from the image trees");
            opened = index_->open(path, &error);
        }
    }
    auto written = std::make_unique<StudyIndex>();  // the writer's connection
    // Reader and writer connections must both open. If the second fails, the first is given up
    // too, so index_ and writer_ are either both there or both null.
    if (opened) opened = written->open(location, &error);
    // Captures the log pointer by value rather than this object, so the writer and the answers can
    // log without reaching back into the keeper.
    const QueryLogLine logLineOf = [log = links_.log](const std::string& line) {
        logLine(log, line);
    };
    if (!opened) {
        log("(SimpleStorage::openIndex): The index " +
            (location.shared() ? location.shownDatabase : path) + " cannot be opened: " + error +
            "; objects are stored without it" +
            (storedQueryRetrieve ? ", and C-FIND and C-MOVE fail" : ""));
        index_.reset();
    } else {
        writer_ = std::make_unique<IndexWriter>(std::move(written), logLineOf);
        if (listener_) {
            reserveIndexedIdentifiers();
            // How the last run ended decides what the start does with the index.
            markPath_ = location.path;
            // Taking the mark at the start means that a run which is killed leaves none behind,
            // and the next start then reconciles.
            const bool clean = StudyIndex::takeCleanStopMark(markPath_);
            // The other kind of index (the SQLite file, or this instance's rows in a shared
            // one) is not kept up to date meanwhile: its mark goes too, so that a switch
            // back brings it up to date.
            StudyIndex::takeCleanStopMark(location.shared() ? StudyIndex::pathFor(baseDir_)
                                                            : StudyIndex::sharedPathFor(baseDir_));
            markFound_ = clean;
            // The need for a rebuild is tested first and outweighs a mark that was found; the mark
            // only decides between using the index as it is and reconciling it.
            start_ = index_->needsRebuild() ? Start::Rebuild
                     : clean                ? Start::Ready
                                            : Start::Reconcile;
            // From here on close() may write the mark. Without the listener role this stays unset
            // and close() does nothing.
            owned_ = true;
        }
    }
    if (!storedQueryRetrieve) return nullptr;
    if (listener_ && settings_.value("QueryRetrievePeers").empty())
        log("(SimpleStorage::openIndex): QueryRetrieve=Stored without QueryRetrievePeers: no "
            "peer may query or retrieve");
    if (index_)
        return makeStoredAnswers(*index_, logLineOf,
                                 [&settings = settings_](const std::string& name) {
                                     // Looked up at each call, through a reference to the
                                     // settings, which must therefore outlive the returned
                                     // answers.
                                     return settings.value("InstanceAddress." + name);
                                 });
    return makeUnusableIndexAnswers(where + " cannot be used (" + error + ")", logLineOf);
}

void IndexKeeper::flush() {
    if (writer_) writer_->flush();
}

// Waiting rows should be handed in before this: once the writer is gone, record() returns without
// storing anything.
void IndexKeeper::endWriter() { writer_.reset(); }

// The anonymised tree's Patient IDs in the index are identifiers already given out: a
// database replaced by an older copy must not give them out again.
void IndexKeeper::reserveIndexedIdentifiers() {
    auto* anonymization = links_.anonymization;
    if (anonymization == nullptr) return;
    std::vector<std::string> ids;
    std::string error;
    if (index_->patientIDsUnder(baseDir_ + "/" + receivednames::kAnonymizedTree, &ids, &error))
        anonymization->reserveIdentifiers(ids, "the index " + StudyIndex::pathFor(baseDir_));
}

void IndexKeeper::rebuildIfNeeded() {
    if (checked_ || !index_) return;
    // Set before the work, so a failed rebuild or reconcile is not tried again in this run;
    // complete_ then stays false and close() leaves the index unmarked.
    checked_ = true;
    switch (start_) {
        case Start::Ready:
            complete_ = true;
            break;
        case Start::Rebuild:
            complete_ = rebuild();
            break;
        case Start::Reconcile:
            complete_ = reconcile();
            break;
    }
}

// The trees that rebuild and reconcile both walk. They must agree, since reconcile compares the
// index with the same files a rebuild would enter.
std::vector<std::string> IndexKeeper::indexedRoots() const {
    return {imageRoot_, baseDir_ + "/" + receivednames::kAnonymizedTree,
            baseDir_ + "/" + receivednames::kConflictsDirectory};
}

bool IndexKeeper::rebuild() {
    if (!index_) return false;
    log("(SimpleStorage::rebuildIndex): Rebuilding the index from the image trees");
    std::vector<std::string> unreadable;
    size_t added = 0;
    std::string error;
    const bool rebuilt = index_->rebuild(
        indexedRoots(),
        [this](const std::string& path, IndexRow* row) { return readRow(path, row); },
        [this](size_t done) {
            log("(SimpleStorage::rebuildIndex): " + std::to_string(done) + " files read");
        },
        &unreadable, &added, &error);
    for (const std::string& path : unreadable)
        log("(SimpleStorage::rebuildIndex): Not an object this receiver can read: " + path);
    if (!rebuilt) {
        log("(SimpleStorage::rebuildIndex): The index could not be rebuilt: " + error);
        return false;
    }
    log("(SimpleStorage::rebuildIndex): The index holds " + std::to_string(added) + " objects");
    // Set here as well as by rebuildIfNeeded(), because a rebuild can also be asked for directly.
    complete_ = true;
    return true;
}

bool IndexKeeper::reconcile() {
    log("(SimpleStorage::reconcileIndex): The last run did not stop cleanly: the index is "
        "brought up to date with the image trees");
    std::vector<std::string> unreadable;
    StudyIndex::Reconciled done;
    std::string error;
    const bool reconciled = index_->reconcile(
        indexedRoots(),
        [this](const std::string& path, IndexRow* row) { return readRow(path, row); },
        [this](size_t seen) {
            log("(SimpleStorage::reconcileIndex): " + std::to_string(seen) + " files looked at");
        },
        &unreadable, &done, &error);
    for (const std::string& path : unreadable)
        log("(SimpleStorage::reconcileIndex): Not an object this receiver can read: " + path);
    if (!reconciled) {
        log("(SimpleStorage::reconcileIndex): The index could not be brought up to date: " + error);
        return false;
    }
    log("(SimpleStorage::reconcileIndex): " + std::to_string(done.seen) +
        " files looked at; rows added for " + std::to_string(done.added) +
        " files the index lacked, " + std::to_string(done.dropped) +
        " rows of files that are gone dropped; the index holds " +
        std::to_string(index_->rowCount()) + " objects");
    return true;
}

void IndexKeeper::close() {
    if (!owned_ || !index_) return;
    // Cleared first, so a second call does nothing.
    owned_ = false;
    // Every writer has ended (the slots' and this server's): each filed object has its row,
    // unless one could not be written.
    if (!complete_ || IndexWriter::failures() > 0) {
        log("(SimpleStorage::closeIndex): The index lacks objects; the next start brings it up "
            "to date with the image trees");
        return;
    }
    // A server that served nothing (keldrin --reindex) puts back only a mark it found: without
    // one, a receiver may be running on the same index, and its kill must still be seen.
    if (!checked_ && !markFound_) return;
    std::string error;
    if (!index_->setCleanStopMark(markPath_, &error))
        log("(SimpleStorage::closeIndex): The index cannot be marked complete (" + error +
            "); the next start brings it up to date with the image trees");
}

// Fills a row from a stored file, for rebuild and reconcile. False means the file is no usable
// object, and the caller lists it as unreadable. The calling AE title is not set here: it is known
// only while an object is being received.
bool IndexKeeper::readRow(const std::string& path, IndexRow* row) {
    DcmObject* object = nullptr;
    if (kit_.dcm->DCM_OpenStoredFile(path.c_str(),
                                     DcmOptions::ImplicitLittleEndian | DcmOptions::NormaliseText,
                                     &object) != DCM_NORMAL) {
        kit_.cond->COND_TakeCondition(true);
        return false;
    }
    constexpr size_t kCount = sizeof kRowFields / sizeof kRowFields[0];
    char buffers[kCount][257] = {};
    DcmFlaggedElement flagged[kCount]{};
    uint32_t found = 0;
    for (size_t i = 0; i < kCount; ++i) {
        flagged[i].e.tag = kRowFields[i].tag;
        flagged[i].e.vr = DCM_LO;
        // One byte less than the zeroed buffer, 256 of 257, so that the text always ends in a
        // zero.
        flagged[i].e.length = sizeof buffers[i] - 1;
        flagged[i].e.value = buffers[i];
        // The parser reports what it found by setting this entry's bit in the shared mask.
        flagged[i].flag = 1u << i;
        flagged[i].flagAddress = &found;
    }
    const bool parsed = kit_.dcm->DCM_ParseObject(&object, nullptr, 0, flagged,
                                                  static_cast<int>(kCount), nullptr) == DCM_NORMAL;
    // Closed before the result is looked at, so that the early return below does not leak the
    // object.
    kit_.dcm->DCM_CloseObject(&object);
    if (!parsed || (found & (1u << 15)) == 0) {  // no SOP Instance UID: not an object
        kit_.cond->COND_TakeCondition(true);
        return false;
    }
    // Elements the file lacks leave their field of the row untouched.
    for (size_t i = 0; i < kCount; ++i)
        if (found & (1u << i)) row->*kRowFields[i].field = buffers[i];
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        row->size = static_cast<int64_t>(info.st_size);
        // The file's modification time stands in for the time of reception.
        row->receivedAt = localTime(info.st_mtime);
    }
    row->path = path;
    // Implicit VR Little Endian, the default of DICOM, for a bare data set without file meta
    // information; the file was opened with the same assumption.
    if (row->transferSyntax.empty()) row->transferSyntax = "1.2.840.10008.1.2";
    return true;
}

// The counterpart of readRow for an object just received: the values come from its dump, so the
// file need not be read again. Path, size, times and calling title are added by record().
IndexRow IndexKeeper::rowFromValues(const DcmDumpList& list) {
    IndexRow row;
    for (const RowField& f : kRowFields) row.*f.field = list.value(tagName(f.tag));
    return row;
}

// Takes the row by value because it completes it and then moves it to the writer. The file must
// already be in place under storedPath, or the row gets no size from it.
void IndexKeeper::record(IndexRow row, const std::string& storedPath,
                         const std::string& transferSyntax, const std::string& callingAETitle) {
    if (!writer_) return;
    row.path = storedPath;
    struct stat info {};
    if (::stat(storedPath.c_str(), &info) == 0) row.size = static_cast<int64_t>(info.st_size);
    row.receivedAt = localTime(std::time(nullptr));
    row.callingAETitle = callingAETitle;
    // Replaces whatever the table's transfer syntax entry took from the dump with the syntax the
    // caller names.
    row.transferSyntax = transferSyntax;
    // Written on the writer's thread, which logs a failure or an object stored again.
    writer_->submit(std::move(row));
}
