// Storage commitment (StorageCommitment=TRUE): the N-ACTION that asks for it, answered at
// once, and the N-EVENT-REPORT-RSP with which the requester answers the report
// (SimpleStorageCommitment.cpp).
#pragma once

#include "ServiceHandler.h"

class CommitmentHandler : public ServiceHandler {
  public:
    explicit CommitmentHandler(SimpleStorage& server) : server_(server) {}
    CONDITION serve(const ServiceCall& call) override;

  private:
    SimpleStorage& server_;
};

// An N-EVENT-REPORT-RQ sent to Keldrin (which is the SCP of the class, the side that sends
// reports): its data set read away, answered with 0x0211 (unrecognised operation).
class CommitmentEventHandler : public ServiceHandler {
  public:
    explicit CommitmentEventHandler(SimpleStorage& server) : server_(server) {}
    CONDITION serve(const ServiceCall& call) override;

  private:
    SimpleStorage& server_;
};

class CommitmentReplyHandler : public ServiceHandler {
  public:
    explicit CommitmentReplyHandler(SimpleStorage& server) : server_(server) {}
    CONDITION serve(const ServiceCall& call) override;

  private:
    SimpleStorage& server_;
};
