// The DIMSE services the receiver answers: one handler per service, found through the
// dispatch table by the request's command field. A new service is a new handler and one
// row of the table (ServiceDispatch.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cond.h"
#include "dulstructures.h"
#include "messages.h"

struct DulNetworkKey;
struct DulAssociationKey;
class CommitmentService;
class QueryRetrieveService;

// One received request, as its handler gets it.
struct ServiceCall {
    DulNetworkKey** network;  // for sub-associations (C-MOVE)
    DulAssociationKey** association;
    DulPresentationContext* context;  // the context the request came on
    MsgHeader** message;              // the parsed request
    DulAssociationParams* params;     // the association's parameters
};

class ServiceHandler {
  public:
    virtual ~ServiceHandler() = default;
    // Answers the request (and reads its data set); the condition ends the command loop
    // when its severity is error.
    virtual CONDITION serve(const ServiceCall& call) = 0;
};

// The table: command field -> handler, one row per request the receiver answers.
class ServiceDispatch {
  public:
    // The handlers serve through the parts of the server given: its C-ECHO handler (owned),
    // its C-STORE handler, query/retrieve and storage commitment (not owned).
    ServiceDispatch(std::unique_ptr<ServiceHandler> echo, ServiceHandler& store,
                    QueryRetrieveService& queryRetrieve, CommitmentService& commitments);
    ~ServiceDispatch();
    ServiceDispatch(const ServiceDispatch&) = delete;
    ServiceDispatch& operator=(const ServiceDispatch&) = delete;

    // The handler of a request type, or null for one the receiver does not answer.
    ServiceHandler* handlerFor(MsgType request) const;

  private:
    struct Row {
        uint16_t commandField;  // of the request, as on the wire
        MsgType request;
        ServiceHandler* handler;
        std::unique_ptr<ServiceHandler> owned;  // the handler, unless the server owns it
    };
    void add(uint16_t commandField, MsgType request, std::unique_ptr<ServiceHandler> handler);
    std::vector<Row> rows_;
};
