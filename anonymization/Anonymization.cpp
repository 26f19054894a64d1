/*
 * Replaces the identifying values in a received object's element list with anonymous ones and
 * keeps each pairing as a row of the anonymization table, so that a known patient or study can be
 * recognised again. Start-up loads the table, reserves identifiers found in the anonymised tree if
 * the table did not come whole from its own file, and then prepares the profile. After that,
 * numberStudy finds or adds the row of a study and writes its anonymous columns back into the
 * list. One non-recursive lock guards this state: the numbering helpers expect it held, and the
 * observer runs after its release.
 */
#include "Anonymization.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include "AnonymizationFiles.h"
#include "Deidentification.h"
#include "dcmdumplist.h"
#include "platform.h"
#include "receivednames.h"
#include "settings.h"
#include "synchlog.h"

// The first three entries must stay in the order of AnonymizedFieldIndex, since numberStudy
// compares the loop index with those constants. The column numbers are the real columns of
// AnonymizationDatabase::kTitles, each followed by its anonymous twin: Patient ID is real in
// column 2 and anonymous in column 3, and Reason for Study ends the row with 22 and 23.
const AnonymizedField kAnonymizedFields[kAnonymizedFieldCount] = {
    {"Patient ID", "00100020", 0x00100020, DCM_LO, 2, "ANONYMOUS", "PAT Patient ID"},
    {"Accession Number", "00080050", 0x00080050, DCM_SH, 4, "00001", "ID Accession Number"},
    {"Patient Name", "00100010", 0x00100010, DCM_PN, 6, "ANONYMOUS", "PAT Patient Name"},
    {"Patient Sex", "00100040", 0x00100040, DCM_CS, 8, "X", "PAT Patient Sex"},
    {"Patient Birthdate", "00100030", 0x00100030, DCM_DA, 10, "XXXXXXXX", "PAT Patient Birthdate"},
    {"Referring Physician's Name", "00080090", 0x00080090, DCM_PN, 12, "XXXXXXXXXXXXXXX",
     "ID Referring Physician's Name"},
    {"Physician Reading Study", "00081060", 0x00081060, DCM_PN, 14, "XXXXXXXXXXXXXXX",
     "ID Name of Physician(s) Reading Study"},
    {"Requesting Physician's Name", "00321032", 0x00321032, DCM_PN, 16, "XXXXXXXXXXXXXXX",
     "SDY Requesting Physician "},
    {"Performing Physician's Name", "00081050", 0x00081050, DCM_PN, 18, "XXXXXXXXXXXXXXX",
     "ID Performing Physician's Name"},
    {"Institution Name", "00080080", 0x00080080, DCM_LO, 20, "XXXXXXXXXXXXXXX",
     "ID Institution Name"},
    {"Reason for Study", "00321030", 0x00321030, DCM_LO, 22, "XXXXXXXXXXXXXXX", "SDY Study Reason"},
};

namespace {

using Column = AnonymizationDatabase::Column;

// Five is the least number of digits, not the most: 7 becomes "00007", while 123456 keeps its six
// digits, so a long count never loses digits. The buffer has room for the 20 digits of a 64-bit
// number.
std::string fiveDigits(unsigned long n) {
    char text[24];
    std::snprintf(text, sizeof text, "%.5lu", n);
    return text;
}

// Changes the letters a to z alone and leaves other bytes as they are, so multi-byte characters
// come through whole and the result does not depend on the locale.
std::string upperCase(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// The number a text of digits stands for; false for an empty text or any other character.
bool readNumber(const std::string& text, unsigned long* number) {
    // Nine digits at most, so that the value (999999999 at the highest) and the number after it
    // fit an unsigned long of 32 bits. A longer run of digits counts as "not a number", and the
    // output is then left untouched.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    *number = std::strtoul(text.c_str(), nullptr, 10);
    return true;
}

// The patient number of an anonymous patient identifier of the project ("PROJ_00007" ->
// 7); false for an identifier of another project or without a number.
bool patientNumberOf(const std::string& identifier, const std::string& project,
                     unsigned long* number) {
    // The underscore belongs to the prefix, so that project "PROJ" does not claim "PROJ2_00007".
    const std::string prefix = project + "_";
    if (identifier.compare(0, prefix.size(), prefix) != 0) return false;
    return readNumber(identifier.substr(prefix.size()), number);
}

// Whether an identifier is one numbering could give: <project>_<number>.
bool numbered(const std::string& id) {
    // The last underscore separates the number, so a project name may hold underscores itself:
    // "A_B_00007" is accepted. "_00007" is refused because nothing stands before the underscore.
    const std::string::size_type underscore = id.rfind('_');
    unsigned long number = 0;
    return underscore != std::string::npos && underscore > 0 &&
           readNumber(id.substr(underscore + 1), &number);
}

}  // namespace

// Only works out the database path and sets the starting replacement texts; the table is not read
// before startUp().
Anonymization::Anonymization(SettingsList& settings, SynchLog* log)
    : settings_(settings),
      log_(log),
      database_(AnonymizationDatabase::pathFor(settings.value("BaseDir")), log) {
    for (int i = 0; i < kAnonymizedFieldCount; ++i)
        fields_[i].text = kAnonymizedFields[i].defaultText;
}

void Anonymization::log(const std::string& line) const { logLine(log_, line); }

// The order matters: the database comes first, because its origin decides whether the tree must be
// searched, and the profile last, so that it can see a refusal the tree search has set. Character
// sets are dropped because they are keyed by row numbers of the table just replaced. The observer
// is told once the lock is free.
void Anonymization::startUp() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        refusal_.clear();
        if (database_.startUp() != AnonymizationDatabase::Origin::Loaded)
            reserveIdentifiersInTree();
        characterSets_.clear();
        startProfile();
    }
    changed();
}

// Defined here rather than in the header, where Deidentifier is only declared: the unique_ptr
// needs the complete type to delete it.
Anonymization::~Anonymization() = default;

bool Anonymization::profile() const {
    std::lock_guard<std::mutex> guard(lock_);
    return deidentifier_ != nullptr;
}

std::string Anonymization::replacementUid(const std::string& uid) const {
    std::lock_guard<std::mutex> guard(lock_);
    return deidentifier_ ? deidentifier_->replacementUid(uid) : std::string();
}

// The profile needs its secret: read, or made on the first start with the profile. A
// secret that is there but cannot be read stops anonymisation rather than being replaced
// (the objects' UIDs would no longer match those filed before). The caller holds the lock.
void Anonymization::startProfile() {
    // Dropped first, so that each early return below leaves no profile in force and profile()
    // answers false.
    deidentifier_.reset();
    allowBurnedIn_ = settings_.flag("AllowBurnedInAnnotation");
    if (settings_.value("DeidentificationProfile") != "Basic") return;
    // The secret lies beside the database: "base/Receiver/" is kept from the path and the secret's
    // file name is put after it. A path without a slash gives the bare file name.
    std::string path = database_.path();
    const std::string::size_type slash = path.rfind('/');
    path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
           anonymization::Deidentifier::kSecretFileName;
    std::string secret;
    bool created = false;
    const std::string failure =
        anonymization::Deidentifier::loadOrCreateSecret(path, &secret, &created);
    if (!failure.empty()) {
        // A refusal already set by the tree search is kept, since the lost database has to be
        // dealt with as well.
        if (refusal_.empty())
            refusal_ = "the de-identification profile cannot be applied: " + failure +
                       "; restore the secret from a backup and start Keldrin again";
        log("(Anonymization::startUp): Anonymization is refused until the administrator acts: " +
            refusal_);
        return;
    }
    std::string ae = settings_.value("AEtitle");
    if (ae.empty()) ae = "KELDRIN";
    deidentifier_ = std::make_unique<anonymization::Deidentifier>(secret, ae);
    log(std::string("(Anonymization::startUp): De-identification profile Basic") +
        (created ? " with a new secret " : " with the secret ") + path +
        (allowBurnedIn_ ? "; objects with burned-in annotation are filed"
                        : "; objects with burned-in annotation are not anonymized"));
}

// Rows kept as taken for the identifiers (with their highest study number) that no row
// holds; returns how many were added. The caller holds the lock and saves.
size_t Anonymization::addTakenRows(const std::map<std::string, std::string>& found) {
    // Collected before any row is added. The keys of the map are unique, so the new rows cannot
    // repeat one another and need not be put into this set.
    std::set<std::string> known;
    for (size_t r = 1; r < database_.rows().size(); ++r)
        known.insert(database_.rows()[r][Column::AnonMedicalRecNo]);
    size_t added = 0;
    for (const auto& entry : found) {
        if (known.count(entry.first) != 0) continue;
        const size_t row = database_.appendRow();
        Row& taken = database_.rows()[row];
        // The mark goes into the real-value columns of all eleven fields, which keeps numberStudy
        // from taking the row for a patient. Only the anonymous patient and study numbers are then
        // filled in, as these are what later numbering has to avoid.
        for (const AnonymizedField& field : kAnonymizedFields) taken[field.realColumn] = kTakenMark;
        taken[Column::AnonMedicalRecNo] = entry.first;
        taken[Column::AnonAccessionNo] = entry.second;
        taken[Column::AnonID] = entry.first + "_" + entry.second;
        ++added;
    }
    return added;
}

void Anonymization::reserveIdentifiers(const std::vector<std::string>& identifiers,
                                       const std::string& where) {
    size_t added = 0;
    bool saved = true;
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::map<std::string, std::string> found;
        // Identifiers not of the numbered form are passed over, as numbering could not give them
        // out again. The map also folds repeated ones into one entry; the study number stays empty
        // because the caller's list has none.
        for (const std::string& id : identifiers)
            if (numbered(id)) found.emplace(id, std::string());
        added = addTakenRows(found);
        if (added != 0) saved = database_.save();
    }
    // With nothing added there is nothing to save or to log, and the current identifier still
    // stands.
    if (added == 0) return;
    log("(Anonymization::startUp): " + std::to_string(added) + " identifier(s) in " + where +
        " were missing from the anonymization database and are kept as taken" +
        (saved ? "" : " (the database could not be saved: " + platform::errorText(errno) + ")"));
    // Takes the lock itself, so it must run after the block above has released it. The current
    // identifier may be one of those just reserved, and this moves it on.
    recomputeCurrentIdentifier();
}

std::string Anonymization::refusal() const {
    std::lock_guard<std::mutex> guard(lock_);
    return refusal_;
}

namespace {

// The value of the first "name=" line of a dump, false when there is none.
bool sideValue(const std::string& text, const std::string& name, std::string* value) {
    // The "=" is part of the key, so a line whose name merely begins with the wanted name does not
    // match.
    const std::string key = name + "=";
    std::string::size_type at = 0;
    while (at < text.size()) {
        std::string::size_type end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, key.size(), key) == 0) {
            *value = text.substr(at + key.size(), end - at - key.size());
            // Padding and the carriage return of a CRLF line end are cut off: "PROJ_00007 \r" is
            // returned as "PROJ_00007", which numbered() can then read.
            while (!value->empty() && (value->back() == ' ' || value->back() == '\r'))
                value->pop_back();
            return true;
        }
        at = end + 1;
    }
    return false;
}

}  // namespace

// A database restored from an older generation, or started anew, may lack identifiers
// that were given out. The anonymised tree holds only anonymous values: each filed
// object's ".txt" dump names its anonymous Patient ID. Every identifier found there that
// no row holds becomes a row of its own (marked, without real values), so numbering goes
// on after it. An object whose identifier cannot be read makes the tree unprovable: then
// nothing is anonymised until the administrator acts. The caller holds the lock.
void Anonymization::reserveIdentifiersInTree() {
    namespace fs = std::filesystem;
    const std::string tree = settings_.value("BaseDir") + "/" + receivednames::kAnonymizedTree;
    std::error_code ec;
    // No tree means no filed objects to learn from. The link itself is examined, not its target,
    // so a dangling link counts as present and shows up below as a tree that cannot be read.
    if (!fs::exists(fs::symlink_status(tree, ec))) return;
    std::map<std::string, std::string> found;  // identifier -> highest study number
    std::string problem;
    size_t objects = 0;
    for (auto it = fs::recursive_directory_iterator(tree, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->path().extension() != receivednames::kObject) continue;
        ++objects;
        fs::path text = it->path();
        text.replace_extension(receivednames::kText);
        std::string dump, id, study;
        // An unreadable dump, a dump without the Patient ID line and an empty value are treated
        // alike: each could hide an identifier already given out, so one is enough to end the
        // search.
        if (anonymization::readWholeFile(text.string(), &dump) != 0 ||
            !sideValue(dump, kAnonymizedFields[FieldPatientID].sideLine, &id) || id.empty()) {
            problem = "the Patient ID of " + it->path().string() + " cannot be read from " +
                      text.string();
            break;
        }
        if (!numbered(id)) continue;  // a Patient ID left as received
        sideValue(dump, kAnonymizedFields[FieldAccessionNumber].sideLine, &study);
        // Creates the entry even if the dump has no study number, so that the patient identifier
        // is reserved in any case. The numbers are compared as text, which ranks zero-padded ones
        // of equal width properly: "00010" comes after "00009".
        std::string& highest = found[id];
        if (study > highest) highest = study;
    }
    // The loop also ends when walking the directories fails. A tree read in part proves nothing,
    // so this leads to a refusal as well.
    if (ec && problem.empty()) problem = tree + " cannot be read: " + ec.message();
    if (!problem.empty()) {
        refusal_ = "the anonymization database " + database_.path() +
                   " was lost and the identifiers already given out cannot all be read from " +
                   tree + " (" + problem +
                   "); restore the database from a backup (or its .previous file) and start "
                   "Keldrin again";
        log("(Anonymization::startUp): Anonymization is refused until the administrator acts: " +
            refusal_);
        return;
    }
    // Reached only after the whole tree was read; until here nothing was added to the table, so a
    // refusal leaves it as it was.
    const size_t added = addTakenRows(found);
    if (added == 0) return;
    const bool saved = database_.save();
    log("(Anonymization::startUp): " + std::to_string(added) + " identifier(s) of " +
        std::to_string(objects) + " object(s) in " + tree +
        " were missing from the anonymization database and are kept as taken" +
        (saved ? "" : " (the database could not be saved: " + platform::errorText(errno) + ")"));
}

void Anonymization::setChangeObserver(std::function<void()> observer) {
    std::lock_guard<std::mutex> guard(lock_);
    observer_ = std::move(observer);
}

// Copies the observer under the lock and calls it without: an observer that calls table() or
// fields() takes the same lock and would otherwise deadlock. Callers must have released the lock
// too.
void Anonymization::changed() {
    std::function<void()> observer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        observer = observer_;
    }
    if (observer) observer();
}

void Anonymization::setAutomatic(bool on) {
    // Done before the flag is raised, so that whoever sees automatic() true finds an identifier
    // already worked out for the project.
    if (on) recomputeCurrentIdentifier();
    automatic_.store(on);
}

void Anonymization::setProjectLeader(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    // Changes the setting alone; the current identifier follows at the next
    // recomputeCurrentIdentifier().
    settings_.replace("ProjectLeader", upperCase(text));
}

std::string Anonymization::projectIdentifier() const {
    std::string project = upperCase(settings_.value("ProjectLeader"));
    return project.empty() ? "NULL" : project;
}

void Anonymization::recomputeCurrentIdentifier() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::string project = upperCase(settings_.value("ProjectLeader"));
        if (project.empty()) {
            project = "NULL";
            settings_.replace("ProjectLeader", project);
        }
        const auto& rows = database_.rows();
        // Counts up through the rows in table order. Rows of 00001, 00001 (a second study) and
        // 00002 give 3, since the repeated row does not equal the number expected next.
        unsigned long number = 1;
        bool matched = false;
        for (size_t r = 1; r < rows.size(); ++r) {
            if (rows[r][Column::AnonMedicalRecNo] == project + "_" + fiveDigits(number)) {
                ++number;
                matched = true;
            }
        }
        // A walk that met the project's numbers out of order could stop on one that is
        // taken; a new patient must never share an identifier with a known one.
        std::set<unsigned long> taken;
        // With rows in the order 00002, 00001 the walk above stops at 2, which is taken; the set
        // {1, 2} then moves the number on to 3. Numbers left free below the walk's result are not
        // looked for.
        for (size_t r = 1; r < rows.size(); ++r) {
            unsigned long n = 0;
            if (patientNumberOf(rows[r][Column::AnonMedicalRecNo], project, &n)) taken.insert(n);
        }
        while (taken.count(number) != 0) ++number;
        const std::string current = project + "_" + fiveDigits(number);
        // No row continued the count, so the project starts with its first study number. Otherwise
        // the text in the field is left as it is.
        if (!matched) fields_[FieldAccessionNumber].text = "00001";
        database_.setCurrentIdentifier(current);
        // Patient ID and Patient Name share the identifier, and the database's copy has to agree
        // with both; numberStudy sets the same three together.
        fields_[FieldPatientID].text = current;
        fields_[FieldPatientName].text = current;
    }
    changed();
}

std::array<FieldChoice, kAnonymizedFieldCount> Anonymization::fields() const {
    std::lock_guard<std::mutex> guard(lock_);
    return fields_;
}

void Anonymization::setFieldEnabled(int field, bool enabled) {
    // An index outside the table of fields is ignored, as it would reach past the end of the
    // array.
    if (field < 0 || field >= kAnonymizedFieldCount) return;
    std::lock_guard<std::mutex> guard(lock_);
    fields_[field].enabled = enabled;
}

void Anonymization::setFieldText(int field, const std::string& text) {
    if (field < 0 || field >= kAnonymizedFieldCount) return;
    std::lock_guard<std::mutex> guard(lock_);
    fields_[field].text = text;
}

std::vector<Anonymization::Row> Anonymization::table() const {
    std::lock_guard<std::mutex> guard(lock_);
    // Returned as a copy, so the caller can go through it without the lock while objects are being
    // numbered.
    return database_.rows();
}

std::string Anonymization::currentIdentifier() const {
    std::lock_guard<std::mutex> guard(lock_);
    return database_.currentIdentifier();
}

std::string Anonymization::databasePath() const {
    std::lock_guard<std::mutex> guard(lock_);
    return database_.path();
}

bool Anonymization::characterSetKnown(size_t row) const {
    std::lock_guard<std::mutex> guard(lock_);
    return characterSets_.count(row) != 0;
}

std::string Anonymization::characterSet(size_t row) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = characterSets_.find(row);
    return it == characterSets_.end() ? std::string() : it->second;
}

// The number after the last "_" of the identifier a new patient was given, plus one,
// skipping numbers already taken. Without such a number: one more than the project's
// highest.
std::string Anonymization::nextPatientNumberAfter(const std::string& identifier) {
    // The project comes from the settings, not from the identifier: "OLD_00007" under project
    // "PROJ" leads to "PROJ_00008", or to the next number free in "PROJ".
    const std::string project = projectIdentifier();
    const auto& rows = database_.rows();
    std::set<unsigned long> taken;
    for (size_t r = 1; r < rows.size(); ++r) {
        unsigned long n = 0;
        if (patientNumberOf(rows[r][Column::AnonMedicalRecNo], project, &n)) taken.insert(n);
    }
    unsigned long number = 0;
    const std::string::size_type underscore = identifier.rfind('_');
    if (underscore == std::string::npos ||
        !readNumber(identifier.substr(underscore + 1), &number)) {
        // Reached when the replacement text was set to something without a number, such as "ANON".
        // With 12 as the project's highest number the next one is 13; with no numbers at all it is
        // 1. The log line adds the one itself because the increment comes after it.
        number = taken.empty() ? 0 : *taken.rbegin();
        log("(Anonymization::anonymizeReceivedFile): No patient number in \"" + identifier +
            "\"; the next patient of " + project + " is number " + fiveDigits(number + 1));
    }
    ++number;
    while (taken.count(number) != 0) ++number;
    return project + "_" + fiveDigits(number);
}

// The patient row's anonymous study number plus one; when it is not a number, one more
// than the highest study number of that anonymous patient.
std::string Anonymization::nextStudyNumber(size_t patientRow) {
    const auto& rows = database_.rows();
    unsigned long number = 0;
    // The usual case: "00002" gives "00003". An empty text, letters or more than nine digits lead
    // to the search below.
    if (readNumber(rows[patientRow][Column::AnonAccessionNo], &number))
        return fiveDigits(number + 1);
    const std::string& patient = rows[patientRow][Column::AnonMedicalRecNo];
    unsigned long highest = 0;
    // The row being added may already carry this patient's identifier, but its study number is
    // still empty, so readNumber refuses it and it does not count.
    for (size_t r = 1; r < rows.size(); ++r) {
        if (rows[r][Column::AnonMedicalRecNo] == patient &&
            readNumber(rows[r][Column::AnonAccessionNo], &number) && number > highest)
            highest = number;
    }
    log("(Anonymization::anonymizeReceivedFile): Study number \"" +
        rows[patientRow][Column::AnonAccessionNo] + "\" of " + patient +
        " is not a number; the new study is number " + fiveDigits(highest + 1));
    return fiveDigits(highest + 1);
}

size_t Anonymization::anonymizeValues(DcmDumpList& list) {
    size_t row = 0;
    {
        // The lock covers both the lookup and the adding of a row, so two objects of one new study
        // cannot each get a row. It is released before the observer is called.
        std::lock_guard<std::mutex> guard(lock_);
        row = numberStudy(list);
    }
    changed();
    return row;
}

size_t Anonymization::numberStudy(DcmDumpList& list) {
    auto& rows = database_.rows();
    // Read before anything is changed, because the end of this method overwrites both values in
    // the list.
    const std::string patientID = list.value("00100020");
    const std::string accession = list.value("00080050");

    size_t patientRow = 0;
    size_t studyRow = 0;
    // Stops at the row of this very study. Otherwise it runs to the end and patientRow is the
    // patient's last row: with studies 00001 and 00002 in rows 3 and 8 it is 8, and the new study
    // becomes 00003. Rows bearing the taken mark are skipped, even for an object whose Patient ID
    // is that text.
    for (size_t r = 1; r < rows.size(); ++r) {
        if (rows[r][Column::MedicalRecNo] != patientID ||
            rows[r][Column::MedicalRecNo] == kTakenMark)
            continue;
        patientRow = r;
        if (rows[r][Column::AccessionNo] == accession) {
            studyRow = r;
            break;
        }
    }

    size_t row = studyRow;
    if (studyRow != 0) {
        // The stored anonymous values are used again, so all objects of a study agree. Changed
        // replacement texts do not reach a known study, but a field switched off takes the real
        // value, real + 1 being its anonymous column.
        for (int i = 0; i < kAnonymizedFieldCount; ++i) {
            const int real = kAnonymizedFields[i].realColumn;
            if (!fields_[i].enabled) rows[row][real + 1] = rows[row][real];
        }
    } else {
        // Adding a row can move the whole table in memory, so references to rows are taken only
        // after this.
        row = database_.appendRow();
        Row& added = rows[row];
        for (const AnonymizedField& field : kAnonymizedFields)
            added[field.realColumn] = list.value(field.listName);
        if (patientRow != 0) {
            const Row& patient = rows[patientRow];
            for (int i = 0; i < kAnonymizedFieldCount; ++i) {
                const int real = kAnonymizedFields[i].realColumn;
                std::string& anonymous = rows[row][real + 1];
                if (!fields_[i].enabled) {
                    anonymous = rows[row][real];
                } else if (i == FieldPatientID || i == FieldPatientName) {
                    anonymous = patient[Column::AnonMedicalRecNo];
                } else if (i == FieldAccessionNumber) {
                    anonymous = nextStudyNumber(patientRow);
                } else {
                    anonymous = patient[real + 1];
                }
            }
            // Joined only after the loop, when both parts are in place: "PROJ_00007" and "00003"
            // make "PROJ_00007_00003".
            rows[row][Column::AnonID] =
                rows[row][Column::AnonMedicalRecNo] + "_" + rows[row][Column::AnonAccessionNo];
        } else {
            // Copied before the field is moved on to the next patient below; this patient gets the
            // old text.
            const std::string given = fields_[FieldPatientID].text;
            added[Column::AnonID] = given + "_00001";
            for (int i = 0; i < kAnonymizedFieldCount; ++i) {
                const int real = kAnonymizedFields[i].realColumn;
                added[real + 1] = fields_[i].enabled ? fields_[i].text : added[real];
            }
            // Called once the row is filled, so that the number just used is found among those
            // taken. The next identifier then goes to the database and to both fields, ready for
            // the next new patient.
            const std::string next = nextPatientNumberAfter(given);
            database_.setCurrentIdentifier(next);
            fields_[FieldPatientID].text = next;
            fields_[FieldPatientName].text = next;
        }
        // Recorded only when a row is added, so it describes the object that created the row, not
        // later objects of the same study.
        characterSets_[row] = list.value("00080005");
    }

    // New and known studies meet here: the list receives what the row holds, so the object and the
    // table cannot differ.
    for (const AnonymizedField& field : kAnonymizedFields)
        list.setValue(field.listName, rows[row][field.realColumn + 1]);
    return row;
}

std::string Anonymization::anonymizeSideText(
    const std::string& text, const Values& values,
    const std::array<bool, kAnonymizedFieldCount>& replace) {
    // Splits at line feeds and keeps empty lines, so the text can be put together again in the
    // same order.
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    for (int i = 0; i < kAnonymizedFieldCount; ++i) {
        if (!replace[i]) continue;
        const std::string name = std::string(kAnonymizedFields[i].sideLine) + "=";
        for (std::string& line : lines) {
            // The name has to stand at the start of the line. Only the first such line is
            // replaced, and a field without one adds nothing to the text.
            if (line.compare(0, name.size(), name) == 0) {
                line = name + values[i];
                break;
            }
        }
    }
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    // Each line was given a line feed above; the last is taken off again if the text came without
    // one.
    if (!text.empty() && text.back() != '\n' && !out.empty()) out.pop_back();
    return out;
}

void Anonymization::query(QueryEntries& e, size_t* matched) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto& rows = database_.rows();
    if (matched != nullptr) *matched = 0;
    // Returns the first row that matches and notes its number for the caller. The pointer leads
    // into the table and is good only while the lock is held.
    auto find = [&rows, matched](auto matches) -> const Row* {
        for (size_t r = 1; r < rows.size(); ++r) {
            if (matches(rows[r])) {
                if (matched != nullptr) *matched = r;
                return &rows[r];
            }
        }
        return nullptr;
    };
    const std::string m = e.medicalRecordNumber;
    const std::string a = e.accessionNumber;
    if (m.empty() && a.empty() && e.identifier.empty()) return;
    // Real values take precedence over an identifier typed in as well. Both together, or the
    // accession number alone, answer with the study's identifier; the record number alone answers
    // with the patient's, since several studies may share it.
    if (!m.empty() || !a.empty()) {
        const Row* found = nullptr;
        int shown = Column::AnonID;
        if (!m.empty() && !a.empty()) {
            found = find([&](const Row& r) {
                return r[Column::MedicalRecNo] == m && r[Column::AccessionNo] == a;
            });
        } else if (!m.empty()) {
            found = find([&](const Row& r) { return r[Column::MedicalRecNo] == m; });
            shown = Column::AnonMedicalRecNo;
        } else {
            found = find([&](const Row& r) { return r[Column::AccessionNo] == a; });
        }
        e.identifier = found != nullptr ? (*found)[shown] : kNoResults;
        return;
    }
    // Identifiers are built from an upper-case project name, so a query typed in small letters is
    // raised to match. The box shows the changed text.
    e.identifier = upperCase(e.identifier);
    const std::string& id = e.identifier;
    // The number of underscores tells the kinds apart: "PROJ_00007" has one and names a patient,
    // "PROJ_00007_00001" has two and names a study. An underscore at the very end is not counted.
    int underscores = 0;
    for (size_t i = 0; i + 1 < id.size(); ++i) underscores += id[i] == '_';
    const Row* found = nullptr;
    bool study = false;
    if (underscores == 2) {
        const std::string::size_type last = id.rfind('_');
        const std::string patient = id.substr(0, last);
        const std::string studyPart = id.substr(last + 1);
        found = find([&](const Row& r) {
            return r[Column::AnonMedicalRecNo] == patient &&
                   r[Column::AnonAccessionNo] == studyPart;
        });
        study = true;
    } else if (underscores == 1) {
        found = find([&](const Row& r) { return r[Column::AnonMedicalRecNo] == id; });
    }
    // Also the outcome for an identifier with any other number of underscores, for which no search
    // is made.
    if (found == nullptr) {
        e.medicalRecordNumber = kNoResults;
        return;
    }
    // A patient identifier can cover several studies, so the accession number is given only for a
    // study and emptied otherwise.
    e.medicalRecordNumber = (*found)[Column::MedicalRecNo];
    e.accessionNumber = study ? (*found)[Column::AccessionNo] : std::string();
}
