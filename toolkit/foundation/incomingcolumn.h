// The columns of the Incoming Studies grid, in the order the window shows them; the
// storage responder, the server, the window and the headless sink all name them here.
#pragma once

enum class IncomingColumn : int {
    State,  // "Idle", "Receiving"
    NumberOfImages,
    Modality,
    StartTime,
    EndTime,
    MedicalRecordNumber,
    AccessionNumber,
    PatientName,
    Birthdate,
    Sex,
    ReferringPhysician,
};
constexpr int kIncomingColumnCount = 11;
