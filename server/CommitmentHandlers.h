// Storage commitment (StorageCommitment=TRUE): the N-ACTION that asks for it, answered at
// once, and the N-EVENT-REPORT-RSP with which the requester answers the report
// (CommitmentService.cpp).
#pragma once

#include "ServiceHandler.h"

class CommitmentService;

class CommitmentHandler : public ServiceHandler {
  public:
    explicit CommitmentHandler(CommitmentService& commitments) : commitments_(commitments) {}
    CONDITION serve(const ServiceCall& call) override;

  private:
    CommitmentService& commitments_;
};

// An N-EVENT-REPORT-RQ sent to Keldrin (which is the SCP of the class, the side that sends
// reports): its data set read away, answered with 0x0211 (unrecognised operation).
class CommitmentEventHandler : public ServiceHandler {
  public:
    explicit CommitmentEventHandler(CommitmentService& commitments) : commitments_(commitments) {}
    CONDITION serve(const ServiceCall& call) override;

  private:
    CommitmentService& commitments_;
};

class CommitmentReplyHandler : public ServiceHandler {
  public:
    explicit CommitmentReplyHandler(CommitmentService& commitments) : commitments_(commitments) {}
    CONDITION serve(const ServiceCall& call) override;

  private:
    CommitmentService& commitments_;
};
