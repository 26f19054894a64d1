/*
 * Finds the type, description and originator of a UID in a constant table. UID_Lookup walks the
 * table from the top and copies the matching row into the caller's fixed-size record, so the
 * result does not point into the table. When no row matches, the record still gets printable texts
 * and a condition goes onto the stack, so a caller that only wants to show a name can use the
 * record in both cases. The table is also open to callers through table() and tableSize(), which
 * belong together as start and row count.
 */
#include "uid.h"

#include <cstring>

#include "condition.h"
#include "settings.h"

namespace {

// Copies a text into a fixed array whose size N the compiler takes from the argument, so it works
// on real arrays and not on pointers. A text longer than N - 1 characters is cut: the uid field
// has 65 bytes and keeps at most 64 characters.
template <size_t N>
void copyField(char (&field)[N], const char* text) {
    std::strncpy(field, text, N - 1);
    // strncpy writes no terminator when the text fills the N - 1 bytes, so the last byte is set
    // here in each case.
    field[N - 1] = '\0';
}

// The first column holds UidType values as numbers: 2 is UID_SOPCLASS, 4 is UID_TRANSFERSYNTAX, 5
// is UID_WELLKNOWNSOPINSTANCE. The first matching row wins, so a UID entered twice would show its
// earlier row. Descriptions longer than UID_LEN_DESCRIPTION, 64 characters, would be cut when they
// are copied into a record.
const UIDclass::Row kTable[] = {
    {UID_IMPLEMENTATIONCLASS, KELDRIN_IMPLEMENTATION_CLASS_UID, "Implementation Class UID",
     KELDRIN_ORGANISATION_CODE},
    {2, "1.2.840.10008.1.1", "Verification SOP Class", "NEMA"},
    {4, "1.2.840.10008.1.2", "Implicit Little-Endian Transfer Syntax", "NEMA"},
    {4, "1.2.840.10008.1.2.1", "Explicit Little-Endian Transfer Syntax", "NEMA"},
    {4, "1.2.840.10008.1.2.2", "Explicit Big-Endian Transfer Syntax", "NEMA"},
    {2, "1.2.840.10008.1.20.1", "Storage Commitment Push Model SOP Class", "NEMA"},
    {5, "1.2.840.10008.1.20.1.1", "Storage Commitment Push Model SOP Instance", "NEMA"},
    {2, "1.2.840.10008.1.20.2", "Storage Commitment Pull Model SOP Class", "NEMA"},
    {5, "1.2.840.10008.1.20.2.1", "Storage Commitment Pull Model SOP Instance", "NEMA"},
    {0, "1.2.840.10008.3.1.1.1", "Application Context Name", "NEMA"},
    {2, "1.2.840.10008.3.1.2.1.1", "Detached Patient Management SOP Class", "NEMA"},
    {3, "1.2.840.10008.3.1.2.1.4", "Detached Patient Management Meta SOP Class", "NEMA"},
    {2, "1.2.840.10008.3.1.2.2.1", "Detached Visit Management SOP Class", "NEMA"},
    {2, "1.2.840.10008.3.1.2.3.1", "Detached Study Management SOP Class", "NEMA"},
    {3, "1.2.840.10008.3.1.2.5.5", "Detached Study Management Meta SOP Class", "NEMA"},
    {2, "1.2.840.10008.3.1.2.3.2", "Detached Study Component SOP Class", "NEMA"},
    {2, "1.2.840.10008.3.1.2.5.1", "Detached Results Management SOP Class", "NEMA"},
    {2, "1.2.840.10008.3.1.2.5.4", "Detached Results Management Meta SOP Class", "NEMA"},
    {2, "1.2.840.10008.3.1.2.6.1", "Detached Interpretation Management SOP Class", "NEMA"},
    {2, "1.2.840.10008.5.1.1.1", "Basic Film Session SOP Class", "NEMA"},
    {2, "1.2.840.10008.5.1.1.2", "Basic Film Box SOP Class", "NEMA"},
    {2, "1.2.840.10008.5.1.1.4", "Basic Greyscale Image Box SOP Class", "NEMA"},
    {3, "1.2.840.10008.5.1.1.9", "Basic Greyscale Print Management Meta SOP Class", "NEMA"},
    {2, "1.2.840.10008.5.1.1.14", "Print Job Box SOP Class", "NEMA"},
    {2, "1.2.840.10008.5.1.1.15", "Basic Annotation Box SOP Class", "NEMA"},
    {2, "1.2.840.10008.5.1.1.16", "Printer SOP Class", "NEMA"},
    {5, "1.2.840.10008.5.1.1.17", "Printer SOP Instance", "NEMA"},
    {3, "1.2.840.10008.5.1.1.18", "Basic Color Print Management Meta SOP Class", "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.1.1", "Computed Radiography Image Storage", "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.1.2", "CT Image Storage", "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.1.3", "US Multi-Frame Image Store (1993-Ret)", "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.1.3.1", "US Multi-Frame Image Store", "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.1.4", "MR Image Storage", "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.1.20", "NM Image Storage", "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.1.6", "US Image Storage (1993-Ret)", "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.1.6.1", "US Image Storage", "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.1.7", "Secondary Capture Image Storage", "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.1.8", "Standalone Overlay Storage", "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.1.9", "Standalone Curve Storage", "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.1.9.1", "Waveform Storage", "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.1.9.1.1", "ECG Waveform Storage", "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.1.12.1", "XRAY Angiographic Image Storage", "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.1.12.2", "XRAY Radiofluoroscopic Image Storage", "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.1.128", "Positron Emission Tomography Image Storage", "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.1.129", "Standalone PET Curve Storage", "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.1.481.1", "RT Image Storage", "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.1.481.2", "RT Dose Storage", "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.1.481.3", "RT Structure Set Storage", "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.1.481.5", "RT Plan Storage", "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.2.1.1", "Patient Root Query/Retrieve Information Model-FIND",
     "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.2.1.2", "Patient Root Query/Retrieve Information Model-MOVE",
     "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.2.1.3", "Patient Root Query/Retrieve Information Model-GET", "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.2.2.1", "Study Root Query/Retrieve Information Model-FIND", "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.2.2.2", "Study Root Query/Retrieve Information Model-MOVE", "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.2.2.3", "Study Root Query/Retrieve Information Model-GET", "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.2.3.1", "Patient/Study Only Query/Retrieve Information Model-FIND",
     "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.2.3.2", "Patient/Study Only Query/Retrieve Information Model-MOVE",
     "NEMA"},
    {2, "1.2.840.10008.5.1.4.1.2.3.3", "Patient/Study Only Query/Retrieve Information Model-GET",
     "NEMA"},
};

}  // namespace

const UIDclass::Row* UIDclass::table() { return kTable; }
// The count follows from the array itself, so a row added to the table needs no second change
// here.
int UIDclass::tableSize() { return static_cast<int>(sizeof kTable / sizeof kTable[0]); }

UIDclass::UIDclass(SettingsList& /*settings*/, ConditionClass& cond)
    : cond_(cond), log_(cond.synchLog()) {}

CONDITION UIDclass::UID_Lookup(const char* uid, UidRecord* record) const {
    // A null UID is looked up as an empty text, which no row holds, and so ends in the not-found
    // branch instead of reaching strcmp as null. The record itself has no such check and must not
    // be null.
    const char* asked = uid != nullptr ? uid : "";
    for (const Row& row : kTable) {
        // The whole text has to agree. "1.2.840.10008.1.2" is the beginning of many other rows,
        // and a prefix comparison would take Explicit Little-Endian for Implicit. A trailing blank
        // also prevents a match.
        if (std::strcmp(row.uid, asked) == 0) {
            record->type = row.type;
            copyField(record->uid, row.uid);
            copyField(record->description, row.description);
            copyField(record->originator, row.originator);
            return UID_NORMAL;
        }
    }
    // The asked UID goes back in the record, cut to 64 characters if it is longer, while the
    // condition below receives the full text. The type keeps whatever the caller had in it, so it
    // may be read only after UID_NORMAL.
    copyField(record->uid, asked);
    copyField(record->description, "UID Not Found");
    copyField(record->originator, "NONE");
    return cond_.COND_PushCondition(UID_UIDNOTFOUND, UID_Message(UID_UIDNOTFOUND), asked,
                                    "UID_Lookup");
}
