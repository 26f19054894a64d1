// C-FIND, C-MOVE and C-GET: answered from the query/retrieve source of the server
// (SimpleStorageQueryRetrieve.cpp); C-CANCEL outside a query or retrieve needs no answer.
#pragma once

#include "ServiceHandler.h"

class FindHandler : public ServiceHandler {
  public:
    explicit FindHandler(SimpleStorage& server) : server_(server) {}
    CONDITION serve(const ServiceCall& call) override;

  private:
    SimpleStorage& server_;
};

class MoveHandler : public ServiceHandler {
  public:
    explicit MoveHandler(SimpleStorage& server) : server_(server) {}
    CONDITION serve(const ServiceCall& call) override;

  private:
    SimpleStorage& server_;
};

class GetHandler : public ServiceHandler {
  public:
    explicit GetHandler(SimpleStorage& server) : server_(server) {}
    CONDITION serve(const ServiceCall& call) override;

  private:
    SimpleStorage& server_;
};

// A C-CANCEL-RQ that arrives between requests: what it cancels has ended already.
class CancelHandler : public ServiceHandler {
  public:
    CONDITION serve(const ServiceCall& call) override;
};
