// The peers a C-MOVE may send to: one settings line per destination,
//   MoveDestination.<AE title>=<host>:<port>
// or, for a destination that speaks DICOM over TLS, tls://<host>:<port>.
// The receiver never connects anywhere else, whatever a requester names.
#pragma once

#include <string>

class SettingsList;

struct MoveDestination {
    std::string host;
    int port = 0;
    bool tls = false;  // written tls://host:port
    // The called presentation address of the association to it ("tls://" kept).
    std::string address() const {
        return (tls ? "tls://" : "") + host + ":" + std::to_string(port);
    }
};

// An AE title without its leading and trailing spaces (the form in which titles compare).
std::string aeTitleWithoutSpaces(const std::string& title);

// <host>:<port> or tls://<host>:<port> (a port 1..65535, a host without ':').
bool parseDestinationAddress(const std::string& value, MoveDestination* destination);

enum class MoveDestinationLookup {
    Found,
    Unknown,  // no line names the AE title
    Invalid,  // the first line that names it has no usable <host>:<port>
};

// The first line whose name is "MoveDestination." (letter case aside) followed by exactly
// the AE title (letter case counts; the title is taken without its leading and trailing
// spaces).
// The same for any family of such lines (prefix ends with its dot, e.g.
// "CommitmentDestination.").
MoveDestinationLookup findDestination(const SettingsList& settings, const char* prefix,
                                      const std::string& title, MoveDestination* destination);
MoveDestinationLookup findMoveDestination(const SettingsList& settings, const std::string& title,
                                          MoveDestination* destination);
