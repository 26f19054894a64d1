// What a server was set up with: its directories and port, and the settings it reads once
// at start. The listener's server and each slot's hold one; the parts of the server read it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace serveroptions {
constexpr uint32_t kMaxPDU = 16384;
constexpr int kAssociationTimeoutSeconds = 180;
// Written into the Part-10 files and the associations of this receiver.
constexpr const char* kImplementationVersionName = "VASTRO17APR98";
}  // namespace serveroptions

struct ServerOptions {
    std::string baseDir;
    std::string imagesDir;
    std::string incomingDir;
    int port = 0;
    uint32_t maxPDU = serveroptions::kMaxPDU;
    bool debug = true;
    bool silent = false;  // Silent
    // AssociationSummary: one line per association at its end, the grid row as its
    // record, and the per-object progress lines only with Debug.
    bool associationSummary = false;
    bool checkCalledAETitle = true;    // CheckCalledAETitle
    bool syncBeforeSuccess = false;    // SyncBeforeSuccess
    bool utf8FileNames = false;        // Utf8FileNames: names on disk decoded into UTF-8
    bool writePart10 = false;          // filed objects are Part-10 files (WritePart10)
    bool storedQueryRetrieve = false;  // QueryRetrieve=Stored
    // QueryExtendedNegotiation: relational queries and fuzzy matching when asked for.
    bool queryExtendedNegotiation = false;
    bool storageCommitment = false;  // StorageCommitment
    // Accepted for storage, in order of preference (TransferSyntaxes).
    std::vector<std::string> transferSyntaxes;
    std::string aeTitle;  // AEtitle
    int associationTimeout =
        serveroptions::kAssociationTimeoutSeconds;  // AssociationTimeout, seconds

    // The image tree the objects go to (BaseDir/ImagesDir).
    std::string imageRoot() const { return baseDir + "/" + imagesDir; }
};
