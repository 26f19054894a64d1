// Automatic anonymisation of a received object before it is filed (its file, its text file
// and its values), and the place for objects whose anonymisation failed: they never reach
// either image tree.
#pragma once

#include <string>

class Anonymization;
struct ReceivedObject;
struct ServerOptions;
struct ToolkitContext;

class ReceivedAnonymization {
  public:
    // anonymization: the receiver's (may be null; none of it owned).
    ReceivedAnonymization(ToolkitContext& kit, Anonymization* anonymization,
                          const ServerOptions& options)
        : kit_(kit), anonymization_(anonymization), options_(options) {}

    // Whether received objects are anonymised now (their real values are then never
    // logged).
    bool active() const;
    // Anonymises the object in the incoming area, with the dump's element-value list, when
    // anonymisation is on (received->anonymized says whether it was). "" when the object
    // may be filed; otherwise why not, and the object has been moved to NotAnonymized.
    std::string anonymize(ReceivedObject* received);
    std::string notAnonymizedDirectory() const;

  private:
    void relocatePixelData(ReceivedObject* received);

    ToolkitContext& kit_;
    Anonymization* anonymization_;
    const ServerOptions& options_;
};
