// Storage commitment as the SCP (StorageCommitment=TRUE): the N-ACTION is answered at once,
// once the request is kept on disk; its report follows on the same association when the
// requester sends nothing else within a short grace, otherwise on a new association to the
// requester (the listener's sender). The command loop asks it between commands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ServerLinks.h"
#include "StorageCommitment.h"
#include "cond.h"
#include "dulstructures.h"
#include "messages.h"

class DimseServer;
class IndexKeeper;
class SettingsList;
struct DulAssociationKey;
struct DulNetworkKey;
struct ServerOptions;
struct ToolkitContext;

namespace commitment {
class Sender;
}

class CommitmentService {
  public:
    // How long the command loop waits for the requester's next command before it sends a
    // report due on the association.
    static constexpr int kGraceSeconds = 1;
    static constexpr const char* kKeyFile = "commitment.secret";

    // listener: the listener's service, which also sends the reports that wait for a new
    // association (on its own toolkit objects, built with server); a slot's only answers.
    CommitmentService(ToolkitContext& kit, SettingsList& settings, const ServerLinks& links,
                      const ServerOptions& options, IndexKeeper& index, bool listener,
                      DimseServer* server);
    ~CommitmentService();
    CommitmentService(const CommitmentService&) = delete;
    CommitmentService& operator=(const CommitmentService&) = delete;

    // The N-ACTION request: answered at once; the report is then due on the association.
    CONDITION request(DulAssociationKey** association, DulPresentationContext* context,
                      MsgHeader** message, DulAssociationParams* params);
    // The requester's N-EVENT-REPORT-RSP to a report sent on this association.
    CONDITION reply(MsgHeader** message);
    // An N-EVENT-REPORT-RQ sent to this receiver: refused (it sends reports, it takes none).
    CONDITION refuseEventReport(DulAssociationKey** association, DulPresentationContext* context,
                                MsgHeader** message, const DulAssociationParams* params);

    // Whether a report waits for the requester's silence on the association being served.
    bool reportDue() const { return !reportsDue_.empty(); }
    // The grace has passed without a PDU: the reports due go out on the association.
    void sendDueReports(DulAssociationKey** association, DulAssociationParams* params);
    // The association ends: reports not sent or not answered wait for a new association.
    void afterAssociation();
    // The listener's: the reports kept from earlier associations (and runs) go out on the
    // network from now on, until stopSending.
    void startSending(DulNetworkKey* network);
    void stopSending();

  private:
    // Each instance: filed in the tree and the index with the class named (flushed first).
    void check(commitment::Request* request);
    // The instance UID the object was filed under (the anonymised one when anonymising).
    std::string filedInstanceUID(const std::string& instanceUID) const;
    bool sendReport(DulAssociationKey** association, DulPresentationContext* context,
                    commitment::Request* request, uint16_t* messageID);
    void logReport(const commitment::Request& request, const std::string& how);
    void log(const std::string& line) const;

    ToolkitContext& kit_;
    SettingsList& settings_;
    ServerLinks links_;
    const ServerOptions& options_;
    IndexKeeper& index_;
    // Where pending commitments are kept (null without StorageCommitment).
    std::unique_ptr<commitment::PendingStore> pending_;
    // The listener's: sends the reports that wait for a new association.
    std::unique_ptr<commitment::Sender> sender_;
    // The reports due on the association being served (with the context to send them on),
    // and those sent on it that await their N-EVENT-REPORT-RSP (by message ID).
    struct DueReport {
        uint8_t contextID;
        commitment::Request request;
    };
    std::vector<DueReport> reportsDue_;
    std::vector<std::pair<uint16_t, commitment::Request>> reportsSent_;
    uint16_t nextMessageID_ = 1;
    bool keyMissing_ = false;
};
