/*
 * Holds the anonymization table in memory and keeps it in one binary file with a previous
 * generation beside it. encode and decode turn the rows and the current identifier into the file's
 * bytes and back, and decode accepts a file only if every length in it adds up. save writes a
 * temporary file, keeps the present one as the previous generation and then renames the new one
 * into place. startUp tries the file, then the previous generation, then a fresh table; a file
 * that cannot be read is moved aside, and if that fails, saving is refused so that it is not
 * overwritten.
 */
#include "AnonymizationDatabase.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "AnonymizationFiles.h"
#include "platform.h"
#include "synchlog.h"

// The order is the file format: cells are stored by position, and the real and anonymous columns
// of a value stand side by side, which the numbering relies on when it adds one to a real column.
const char* const AnonymizationDatabase::kTitles[kColumns] = {
    "Index",
    "AnonID",
    "MedicalRecNo",
    "AnonMedicalRecNo",
    "AccessionNo",
    "AnonAccessionNo",
    "PatientName",
    "AnonPatientName",
    "Sex",
    "AnonSex",
    "Birthdate",
    "AnonBirthdate",
    "ReferringPhysician",
    "AnonReferringPhysician",
    "PhysicianReadingStudy",
    "AnonPhysicianReadingStudy",
    "RequestingPhysician",
    "AnonRequestingPhysician",
    "PerformingPhysician",
    "AnonPerformingPhysician",
    "InstitutionName",
    "AnonInstitutionName",
    "ReasonForStudy",
    "AnonReasonForStudy",
};

// One factor for each title above, in the same order.
const int AnonymizationDatabase::kWidthFactors[kColumns] = {
    8, 20, 10, 20, 10, 13, 20, 18, 4, 7, 7, 10, 20, 16, 20, 16, 20, 16, 20, 16, 20, 16, 20, 16,
};

namespace {

// Least significant byte first, whatever the machine's own order: 300 is written as 2c 01 00 00.
void putU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Overwrites four bytes already in place, for lengths known only after what they measure has been
// written.
void setU32(std::string& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Reads the file's fields in order and refuses to pass the end of the bytes.
class Reader {
  public:
    // The range must not be reversed: the checks compare with end_ - at_, which would wrap around.
    // Testing what is left, rather than adding to at_, keeps a huge length read from a damaged
    // file from overflowing. The bytes are held by reference and must outlive the reader.
    Reader(const std::string& bytes, size_t begin, size_t end)
        : bytes_(bytes), at_(begin), end_(end) {}
    bool u32(uint32_t* v) {
        if (end_ - at_ < 4) return false;
        *v = 0;
        // The step through unsigned char matters: where char is signed, a byte of 0x80 or more
        // would otherwise be sign-extended and spoil the higher bits.
        for (int i = 0; i < 4; ++i)
            *v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes_[at_ + i])) << (8 * i);
        at_ += 4;
        return true;
    }
    bool text(uint32_t n, std::string* v) {
        if (end_ - at_ < n) return false;
        v->assign(bytes_, at_, n);
        at_ += n;
        return true;
    }
    void skip(size_t n) { at_ += n < left() ? n : left(); }
    size_t at() const { return at_; }
    size_t left() const { return end_ - at_; }

  private:
    const std::string& bytes_;
    size_t at_;
    size_t end_;
};

// Local time to the second, 15 characters long. Two names made within one second are equal, which
// is why the callers add "-1", "-2" and so on while the name exists.
std::string stampForName() {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &t);
    return text;
}

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", so the result can be used as a
// directory in each case.
std::string directoryOf(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

// Without a BaseDir the path is relative to the working directory.
std::string AnonymizationDatabase::pathFor(const std::string& baseDir) {
    if (baseDir.empty()) return std::string("Receiver/") + kFileName;
    return baseDir + "/Receiver/" + kFileName;
}

AnonymizationDatabase::AnonymizationDatabase(std::string path, SynchLog* log)
    : path_(std::move(path)), log_(log) {
    rows_.push_back(titleRow());
}

AnonymizationDatabase::Row AnonymizationDatabase::titleRow() {
    // Row 0 of the table and of the file, so data rows count from 1 and a table is never without a
    // row.
    return Row(kTitles, kTitles + kColumns);
}

// The new cells are empty, and the Index cell holds the row's own position as text: "1" for the
// first row after the titles. The position is returned because a reference would not survive the
// next append.
size_t AnonymizationDatabase::appendRow() {
    rows_.emplace_back(kColumns);
    const size_t row = rows_.size() - 1;
    rows_[row][Index] = std::to_string(row);
    return row;
}

void AnonymizationDatabase::log(const std::string& line) const { logLine(log_, line); }

AnonymizationDatabase::Origin AnonymizationDatabase::startUp() {
    // Begins again with the titles alone, so a failed load leaves no rows of an earlier start.
    rows_.assign(1, titleRow());
    // The database may be set up before anything else has made BaseDir; its directory
    // holds patient data and is for the owner alone.
    const std::string directory = directoryOf(path_);
    const std::string parent = directoryOf(directory);
    if (parent != "." && parent != "/") platform::makeDirectory(parent);
    platform::makePrivateDirectory(directory);
    // Files an earlier version left open to others.
    for (const std::string& file : {path_, path_ + kPreviousSuffix})
        if (platform::pathExists(file)) platform::makeOwnerOnly(file);

    lastFailure_.clear();
    // A damaged file restored from its previous generation makes one log line, not two.
    deferAsideLine_ = true;
    // A missing file skips load() and leaves lastFailure_ empty, which is read as "missing" below.
    // A damaged one has been moved aside by load(), with the reason in lastFailure_.
    const bool loaded = platform::pathExists(path_) && load();
    deferAsideLine_ = false;
    if (loaded) return Origin::Loaded;
    const std::string why = lastFailure_.empty() ? "missing" : lastFailure_;
    if (platform::pathExists(path_ + kPreviousSuffix) && restorePrevious(why))
        return Origin::Restored;
    // The restore did not succeed or was not possible, so the line held back is written now; a
    // successful restore has already named the reason in its own line.
    if (!asideLine_.empty()) log(asideLine_);
    // If the file is still there, it could not be set aside, and no new one is written in its
    // place.
    if (!platform::pathExists(path_)) {
        rows_.assign(1, titleRow());
        currentIdentifier_ = kFreshIdentifier;
        if (!save()) {
            log("(AnonymizationDatabase::startUp): Cannot create the anonymization database " +
                path_ + ": " + std::strerror(errno));
        }
        load();
    }
    return Origin::Fresh;
}

// The previous generation in place of a missing or damaged file: read, and saved as the
// file (which keeps it as the previous generation too).
bool AnonymizationDatabase::restorePrevious(const std::string& why) {
    const std::string previous = path_ + kPreviousSuffix;
    std::string bytes;
    std::vector<Row> read;
    std::string current;
    if (anonymization::readWholeFile(previous, &bytes) != 0 || !decode(bytes, &read, &current)) {
        // Kept too, so that the next save does not replace it.
        std::string aside = previous + ".damaged-" + stampForName();
        for (int n = 1; platform::pathExists(aside); ++n)
            aside = previous + ".damaged-" + stampForName() + "-" + std::to_string(n);
        const int error = platform::moveFile(previous, aside, false, true);
        log("(AnonymizationDatabase::startUp): " + path_ + " (" + why +
            ") cannot be restored: its previous generation " + previous +
            " is not a readable anonymization database either" +
            (error == 0 ? " and was kept as " + aside
                        : " and could not be set aside: " + platform::errorText(error)));
        if (error != 0) keptUnreadable_ = true;  // never overwritten
        return false;
    }
    rows_ = std::move(read);
    currentIdentifier_ = std::move(current);
    // Copied, not moved, since the bytes are written out just below.
    lastBytes_ = bytes;
    // An unreadable file that could not be set aside is never written over.
    int replaced =
        keptUnreadable_ ? EEXIST : anonymization::writeSynced(path_ + ".tmp", bytes, true);
    if (replaced == 0) replaced = anonymization::replaceWith(path_ + ".tmp", path_);
    if (replaced != 0 && !keptUnreadable_) platform::removeFile(path_ + ".tmp");
    log("(AnonymizationDatabase::startUp): " + path_ + " (" + why + ") was restored from " +
        previous + " with " + std::to_string(rows_.size() - 1) + " studies; next new patient " +
        currentIdentifier_ +
        (replaced != 0 ? "; writing it back failed: " + platform::errorText(replaced) : ""));
    // True even if writing back failed: the rows in memory are whole and can be worked with, and
    // the log line names the error.
    return true;
}

// The file as it is becomes the previous generation: linked under a temporary name and
// renamed over the old generation, so that each name always holds a whole database.
int AnonymizationDatabase::keepPreviousGeneration() {
    // Nothing to keep before the first save, which is no error.
    if (!platform::pathExists(path_)) return 0;
    const std::string previous = path_ + kPreviousSuffix;
    const std::string temporary = previous + ".tmp";
    // A temporary name left from an interrupted save would make linkat fail, as it does not
    // replace an existing name.
    platform::removeFile(temporary);
    // The link gives the same file a second name without copying it. When save later renames the
    // new file over the path, the old contents live on under the previous name.
    int error = ::linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, temporary.c_str(), 0) == 0 ? 0 : errno;
    if (error != 0 && !lastBytes_.empty()) {
        // No hard links here: the bytes last saved or loaded are what the file holds.
        error = anonymization::writeSynced(temporary, lastBytes_, true);
    }
    // No flush of the directory here: until the new file's rename is flushed (in save),
    // either name still holds a whole database whichever entries reached the disk.
    if (error == 0) error = platform::moveFile(temporary, previous, true, false);
    if (error != 0) platform::removeFile(temporary);
    return error;
}

std::string AnonymizationDatabase::encode(const std::vector<Row>& rows,
                                          const std::string& current) {
    // The signature is padded with zero bytes to a fixed size, so the total length always stands
    // at the same offset and can be filled in last.
    std::string out(kSignature);
    out.resize(kSignatureSize, '\0');
    putU32(out, 0);  // the whole length, filled in at the end
    putU32(out, static_cast<uint32_t>(current.size()));
    out += current;
    putU32(out, static_cast<uint32_t>(rows.size()));
    for (const Row& row : rows) {
        // The record length counts its own four bytes: a row of 24 empty cells takes 4 + 4 + 24 *
        // 4 = 104 bytes.
        const size_t start = out.size();
        putU32(out, 0);  // the record length, filled in below
        putU32(out, static_cast<uint32_t>(row.size()));
        for (const std::string& cell : row) {
            putU32(out, static_cast<uint32_t>(cell.size()));
            out += cell;
        }
        setU32(out, start, static_cast<uint32_t>(out.size() - start));
    }
    setU32(out, kSignatureSize, static_cast<uint32_t>(out.size()));
    return out;
}

bool AnonymizationDatabase::decode(const std::string& bytes, std::vector<Row>* rows,
                                   std::string* current) {
    std::string signature(kSignature);
    signature.resize(kSignatureSize, '\0');
    // A file shorter than the signature compares unequal too, so the reader below never starts
    // beyond the end.
    if (bytes.compare(0, kSignatureSize, signature) != 0) return false;
    Reader file(bytes, kSignatureSize, bytes.size());
    uint32_t total = 0, idLength = 0, rowCount = 0;
    std::string id;
    // The stored length must equal the real one, which catches a file cut short or with bytes
    // added at its end.
    if (!file.u32(&total) || total != bytes.size()) return false;
    if (!file.u32(&idLength) || !file.text(idLength, &id)) return false;
    if (!file.u32(&rowCount) || rowCount == 0) return false;
    std::vector<Row> read;
    for (uint32_t r = 0; r < rowCount; ++r) {
        uint32_t recordLength = 0;
        const size_t start = file.at();
        // Eight is the least a record can be, its length and its column count. Four bytes are
        // already read at this point, so only the rest is compared with what is left.
        if (!file.u32(&recordLength) || recordLength < 8 || recordLength - 4 > file.left())
            return false;
        // A reader of its own limits the cells to this record, so a wrong cell length cannot run
        // into the next row. The record must also be used up exactly.
        Reader record(bytes, file.at(), start + recordLength);
        uint32_t columns = 0;
        if (!record.u32(&columns) || columns != kColumns) return false;
        Row row(kColumns);
        for (uint32_t c = 0; c < columns; ++c) {
            uint32_t length = 0;
            if (!record.u32(&length) || !record.text(length, &row[c])) return false;
        }
        if (record.left() != 0) return false;
        file.skip(recordLength - 4);
        // Rows are gathered one at a time in a local table: a damaged row count reserves no memory
        // in advance, and the caller's rows stay untouched unless the whole file is sound.
        read.push_back(std::move(row));
    }
    if (file.left() != 0) return false;
    *rows = std::move(read);
    *current = std::move(id);
    return true;
}

bool AnonymizationDatabase::save() {
    if (keptUnreadable_) {
        // The unreadable file could not be set aside; writing now would destroy it.
        errno = EEXIST;
        return false;
    }
    const std::string temporary = path_ + ".tmp";
    // The order of the steps keeps a whole database on disk: the new file is complete before
    // either existing name is touched. A failure in writing it or in keeping the old generation
    // leaves the file itself as it was.
    std::string bytes = encode(rows_, currentIdentifier_);
    int error = anonymization::writeSynced(temporary, bytes, true);
    if (error == 0) error = keepPreviousGeneration();
    if (error == 0) error = anonymization::replaceWith(temporary, path_);
    if (error != 0) platform::removeFile(temporary);
    // Only after the replacement has succeeded, because keepPreviousGeneration relies on these
    // bytes being what the file holds.
    if (error == 0) lastBytes_ = std::move(bytes);
    // Set last, since removing the temporary file may change errno; callers read the reason from
    // it after a false return.
    errno = error;
    return error == 0;
}

bool AnonymizationDatabase::load() {
    std::string bytes;
    if (int error = anonymization::readWholeFile(path_, &bytes)) {
        // A file that vanished is simply missing; with any other error there is something to keep.
        // In both cases the rows in memory are not changed.
        if (error != ENOENT) setAside(std::strerror(error));
        return false;
    }
    std::vector<Row> read;
    std::string current;
    if (!decode(bytes, &read, &current)) {
        setAside("not a readable anonymization database");
        return false;
    }
    rows_ = std::move(read);
    currentIdentifier_ = std::move(current);
    lastBytes_ = std::move(bytes);
    return true;
}

void AnonymizationDatabase::setAside(const std::string& why) {
    // The name ends in the time and, if that is already used, a counter, so an earlier damaged
    // file is not replaced by a later one.
    std::string aside = path_ + ".damaged-" + stampForName();
    for (int n = 1; platform::pathExists(aside); ++n)
        aside = path_ + ".damaged-" + stampForName() + "-" + std::to_string(n);
    const int error = platform::moveFile(path_, aside, false, true);
    std::string line;
    if (error == 0) {
        // With the damaged file out of the way, the path is free and save() may write again.
        keptUnreadable_ = false;
        lastFailure_ = why + ", kept as " + aside;
        line = "(AnonymizationDatabase::load): " + path_ + " (" + why +
               ") could not be loaded and was kept as " + aside;
    } else {
        // From here on save() refuses with EEXIST, and restorePrevious loads the older generation
        // into memory without writing it over this file.
        keptUnreadable_ = true;
        lastFailure_ = why + ", not set aside: " + platform::errorText(error);
        line = "(AnonymizationDatabase::load): " + path_ + " (" + why +
               ") could not be loaded nor set aside: " + platform::errorText(error);
    }
    // Remembered in either case; while startUp defers it, the line is logged there only if no
    // previous generation could be restored.
    asideLine_ = line;
    if (!deferAsideLine_) log(line);
}
