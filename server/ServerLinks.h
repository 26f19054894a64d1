// What a server reports to and works with besides its settings, passed as what it is.
#pragma once

class Anonymization;
class SynchLog;

// None of it owned; both may be null.
struct ServerLinks {
    SynchLog* log = nullptr;                 // the shared log
    Anonymization* anonymization = nullptr;  // automatic anonymisation, when there is one
};
