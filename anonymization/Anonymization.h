// Automatic anonymisation: the switch, the eleven fields with their replacement texts,
// the anonymisation table and its file, the numbering of anonymous identifiers, the
// translation between real and anonymous identifiers, and the anonymisation of each
// received object.
//
// One object is shared by the front end (the window's handlers, or the headless
// start-up) and the storage server. One lock serialises everything it holds: the table,
// the replacement texts and the project identifier entry of the settings list, so that a
// save never overlaps a load, a handler's change or an anonymisation.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AnonymizationDatabase.h"
#include "dcmelement.h"

class DCM;
class DcmDumpList;
namespace anonymization {
class Deidentifier;
}
class SettingsList;
class SynchLog;

// One of the identifying attributes that anonymisation replaces.
struct AnonymizedField {
    const char* caption;   // check box caption on the fields tab
    const char* listName;  // element-value list name (the tag as eight hex digits)
    uint32_t tag;
    DcmVR vr;
    int realColumn;           // table column of the real value; the anonymous one follows
    const char* defaultText;  // replacement text at start
    const char* sideLine;     // name of the line that repeats it in the ".txt" side file
};

constexpr int kAnonymizedFieldCount = 11;
extern const AnonymizedField kAnonymizedFields[kAnonymizedFieldCount];
enum AnonymizedFieldIndex {
    FieldPatientID = 0,
    FieldAccessionNumber = 1,
    FieldPatientName = 2,
};

// The check box and replacement text of one field.
struct FieldChoice {
    bool enabled = true;
    std::string text;
};

// The three boxes of the database tab, in and out of a query.
struct QueryEntries {
    std::string medicalRecordNumber;
    std::string accessionNumber;
    std::string identifier;
};

class Anonymization {
  public:
    static constexpr const char* kNoResults = "No results found";
    using Row = AnonymizationDatabase::Row;
    using Values = std::array<std::string, kAnonymizedFieldCount>;

    // Reads BaseDir for the database path whenever it acts.
    Anonymization(SettingsList& settings, SynchLog* log);

    // Start-up: the title row, then the file loaded (or restored from its previous
    // generation, or created when neither can be read). A database that was not read
    // whole from its file is checked against the anonymised tree: identifiers found
    // there that it lacks are kept as taken (rows without real values), so that no new
    // patient is given one; when the tree cannot be read, anonymisation is refused.
    void startUp();

    // Row text in the real-value column of an identifier kept as taken; no patient
    // matches it.
    static constexpr const char* kTakenMark = "(in use in AnonymizedDicomImages)";
    // Identifiers known to be in use elsewhere (the index of the anonymised tree, read at
    // start): those of the form <project>_<number> that no row holds become rows kept as
    // taken (one log line names where they were found).
    void reserveIdentifiers(const std::vector<std::string>& identifiers, const std::string& where);
    // Why every object is refused anonymisation (empty: none is).
    std::string refusal() const;
    // Whether the de-identification profile is applied after the fields
    // (DeidentificationProfile=Basic, read at start-up).
    bool profile() const;
    // The new UID the profile gives a UID (the empty text without the profile).
    std::string replacementUid(const std::string& uid) const;
    ~Anonymization();

    // The automatic-anonymisation flag; the storage server asks it for each object.
    bool automatic() const { return automatic_.load(); }
    // Switches automatic anonymisation; switching on recomputes the current identifier.
    void setAutomatic(bool on);
    // The project identifier dialog's "OK": ProjectLeader= the text in upper case.
    void setProjectLeader(const std::string& text);
    // From the table: the next patient number of the project (see the .cpp).
    void recomputeCurrentIdentifier();

    std::array<FieldChoice, kAnonymizedFieldCount> fields() const;
    void setFieldEnabled(int field, bool enabled);
    void setFieldText(int field, const std::string& text);

    // Copies for display (the debug grid) and for tests.
    std::vector<Row> table() const;
    std::string currentIdentifier() const;
    std::string databasePath() const;
    // The Specific Character Set of the object a row came from, known when this run
    // anonymised that object (rows read from the file have none).
    std::string characterSet(size_t row) const;
    bool characterSetKnown(size_t row) const;

    // The database tab's query: fills the boxes as the translation rules say; *row
    // (when given) is the matching row, 0 for none.
    void query(QueryEntries& entries, size_t* row = nullptr) const;

    // Called after the table, the current identifier or a replacement text changed, on
    // the thread that changed it and outside the lock.
    void setChangeObserver(std::function<void()> observer);

    // Steps of anonymising one received object, for the storage server:
    // finds or adds the study's row, numbers it, and writes the eleven anonymous values
    // back into the element-value list ("OriginalDirectory", "FileName" and "TextName"
    // name the files); saves the database, writes the anonymised object and its side file
    // beside the received ones and renames them over them. Returns the empty text on
    // success; otherwise why it failed (the received file is then never deleted, but may
    // or may not have been replaced).
    std::string anonymizeReceivedFile(DcmDumpList& list, DCM& dcm);

    // The numbering alone (table and list, no files, nothing saved); returns the row.
    size_t anonymizeValues(DcmDumpList& list);

    // Replaces the values of the first lines of the side-file names of the fields to
    // replace (text of a ".txt" side file in, changed text out).
    static std::string anonymizeSideText(const std::string& text, const Values& values,
                                         const std::array<bool, kAnonymizedFieldCount>& replace);

  private:
    // Steps of anonymizeValues; the caller holds the lock.
    size_t numberStudy(DcmDumpList& list);
    std::string projectIdentifier() const;
    std::string nextPatientNumberAfter(const std::string& identifier);
    std::string nextStudyNumber(size_t patientRow);
    void changed();
    void log(const std::string& line) const;
    void reserveIdentifiersInTree();
    size_t addTakenRows(const std::map<std::string, std::string>& found);
    void startProfile();

    SettingsList& settings_;
    SynchLog* log_;
    mutable std::mutex lock_;
    std::atomic<bool> automatic_{false};
    AnonymizationDatabase database_;
    std::array<FieldChoice, kAnonymizedFieldCount> fields_;
    std::map<size_t, std::string> characterSets_;
    std::function<void()> observer_;
    std::string refusal_;
    std::unique_ptr<anonymization::Deidentifier> deidentifier_;
    bool allowBurnedIn_ = false;
};
