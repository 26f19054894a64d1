// What the server shows of the study being received: the Incoming Studies grid of
// the window, or a text sink in the headless front end. Implementations must accept
// calls from the listener thread.
#pragma once

#include <string>

#include "incomingcolumn.h"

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
    // An association has ended (released, aborted or dropped); the window tells the
    // user when it stored images.
    virtual void AssociationEnded() {}
};
