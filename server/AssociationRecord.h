// What one association did, gathered while it is served and told in one log line at its
// end (AssociationSummary): who called from where, what became of its objects, whose
// they were and where they went, and how long it took.
#pragma once

#include <chrono>
#include <string>
#include <vector>

class AssociationRecord {
  public:
    // A new association from callingAE at address is being served.
    void start(const std::string& callingAE, const std::string& address);
    bool active() const { return active_; }
    // One object filed (a new file, an identical copy already there, or a conflicting
    // copy kept aside) for the patient and study named, in directory.
    enum class Filed { New, Duplicate, Conflict };
    void noteStored(Filed how, const std::string& patient, const std::string& study,
                    const std::string& directory);
    void noteFailed(const std::string& reason);
    void noteQuery() { ++queries_; }
    void noteRetrieve() { ++retrieves_; }

    int stored() const { return stored_; }
    int failed() const { return failed_; }
    const std::string& firstFailure() const { return firstFailure_; }
    const std::string& callingAE() const { return callingAE_; }
    // The patients in the order their first object came.
    const std::vector<std::string>& patients() const { return patients_; }

    // The line for the log; ends the record.
    std::string endLine(const std::string& timeStamp);
    // The line for an association that was refused, with why.
    static std::string refusedLine(const std::string& timeStamp, const std::string& callingAE,
                                   const std::string& address, const std::string& why);

    // At most this many patients, studies and directories are named; more are counted.
    static constexpr std::size_t kNamed = 3;

  private:
    bool active_ = false;
    std::chrono::steady_clock::time_point started_;
    std::string callingAE_;
    std::string address_;
    int stored_ = 0;
    int failed_ = 0;
    int duplicates_ = 0;
    int conflicts_ = 0;
    int queries_ = 0;
    int retrieves_ = 0;
    std::string firstFailure_;
    std::vector<std::string> patients_;
    std::vector<std::string> studies_;
    std::vector<std::string> directories_;
};
