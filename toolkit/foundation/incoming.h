// What the server shows of the study being received: the Incoming Studies grid of
// the window, or a text sink in the headless front end. Implementations must accept
// calls from the listener thread.
#pragma once

#include <string>

#include "incomingcolumn.h"

// What an association did, as its row of the grid recorded it (AssociationSummary).
struct AssociationOutcome {
    int row = 1;
    int stored = 0;
    int failed = 0;
    std::string firstFailure;  // the cause of the first failure
    std::string callingAE;
    std::string patient;  // the first patient stored ("" when none)
    std::string endTime;
};

class IncomingStudySink {
  public:
    virtual ~IncomingStudySink() = default;
    // Sets one cell of row 1 of the grid (column 0 is the state: "Idle", "Receiving").
    virtual void SetIncomingStudyCell(int column, const std::string& text) = 0;
    void setCell(IncomingColumn column, const std::string& text) {
        SetIncomingStudyCell(static_cast<int>(column), text);
    }
    // Sets one cell of row `row` (1 to nThreads; one row per association served at
    // once). A sink without more rows shows row 1 only.
    virtual void SetIncomingStudyRowCell(int row, int column, const std::string& text) {
        if (row == 1) SetIncomingStudyCell(column, text);
    }
    // An object of the association was filed at dicomPath (its previews beside it, or
    // about to be): the window shows its thumbnail in the row. Row 1 here; the row form
    // for the rows of associations served at once.
    virtual void ShowIncomingPreview(const std::string& dicomPath) {
        ShowIncomingRowPreview(1, dicomPath);
    }
    virtual void ShowIncomingRowPreview(int /*row*/, const std::string& /*dicomPath*/) {}
    // An association has ended (released, aborted or dropped); the window tells the
    // user when it stored images.
    virtual void AssociationEnded() {}
    // An association has ended and this is what it did; the notification and the tray
    // are built from it. A sink that does not look at it is told as by AssociationEnded.
    virtual void AssociationRecorded(const AssociationOutcome& /*outcome*/) { AssociationEnded(); }
};
