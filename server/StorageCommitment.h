// Storage commitment (push model, as the SCP): the request a modality sends with N-ACTION,
// the answer for each instance it names, the event information of the N-EVENT-REPORT that
// tells the result, and the pending commitments kept on disk until their report has been
// answered, so that a restart between the request and the report still sends it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class DCM;
struct DcmObject;

namespace commitment {

constexpr const char* kPushModelClass = "1.2.840.10008.1.20.1";
constexpr const char* kPushModelInstance = "1.2.840.10008.1.20.1.1";
constexpr uint16_t kRequestStorageCommitment = 1;  // the only action type
constexpr uint16_t kAllCommitted = 1;              // event types
constexpr uint16_t kSomeFailed = 2;
// Failure Reason (0008,1197) values.
constexpr uint16_t kProcessingFailure = 0x0110;
constexpr uint16_t kNoSuchObjectInstance = 0x0112;
constexpr uint16_t kClassInstanceConflict = 0x0119;

struct Item {
    std::string classUID;
    std::string instanceUID;  // as the requester named it
    uint16_t failure = 0;     // 0: committed
};

struct Request {
    std::string transactionUID;
    std::string requester;  // calling AE title, without padding
    std::string address;    // the requester's numeric address
    std::vector<Item> items;
    long long received = 0;     // seconds since the epoch
    long long nextAttempt = 0;  // of the report on a new association
    int attempts = 0;           // reports tried on a new association
    std::string file;           // where it is kept (not stored in it)
    size_t committed() const;
};

// Reads the Transaction UID and the Referenced SOP Sequence of an N-ACTION's action
// information into request; "" or why the request cannot be served.
std::string parseActionInformation(DCM& dcm, DcmObject** object, Request* request);

// The event information of the report: the Transaction UID, the committed instances in
// the Referenced SOP Sequence and the others, with their Failure Reason, in the Failed SOP
// Sequence (each sequence present only when it has items). "" or why it could not be made;
// the object is the caller's.
std::string buildEventInformation(DCM& dcm, const Request& request, DcmObject** object);

// The pending commitments: one owner-only file each in the directory (made owner-only).
// With a key, the UIDs the requester named are kept sealed with it, so that the files
// never hold them as they are (an anonymising receiver must keep the sender's UIDs out of
// its directories but still has to name them in the report).
class PendingStore {
  public:
    PendingStore(std::string directory, std::string key);
    // Writes (or rewrites) the request's file, flushed with its directory; a new request
    // gets its file name here. "" or why it could not be written.
    std::string save(Request* request) const;
    // The file a new request is kept in (a digest of it: the name shows nothing of it).
    std::string fileFor(const Request& request) const;
    void remove(const Request& request) const;
    // Every pending commitment; files that cannot be read are named in *unreadable.
    std::vector<Request> load(std::vector<std::string>* unreadable) const;
    const std::string& directory() const { return directory_; }

  private:
    std::string seal(const std::string& text) const;
    bool unseal(const std::string& text, std::string* out) const;
    std::string directory_;
    std::string key_;
};

}  // namespace commitment
