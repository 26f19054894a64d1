// C-FIND, C-MOVE and C-GET: answered from the query/retrieve source of the server
// (QueryRetrieveService.cpp); C-CANCEL outside a query or retrieve needs no answer.
#pragma once

#include "ServiceHandler.h"

class QueryRetrieveService;

class FindHandler : public ServiceHandler {
  public:
    explicit FindHandler(QueryRetrieveService& service) : service_(service) {}
    CONDITION serve(const ServiceCall& call) override;

  private:
    QueryRetrieveService& service_;
};

class MoveHandler : public ServiceHandler {
  public:
    explicit MoveHandler(QueryRetrieveService& service) : service_(service) {}
    CONDITION serve(const ServiceCall& call) override;

  private:
    QueryRetrieveService& service_;
};

class GetHandler : public ServiceHandler {
  public:
    explicit GetHandler(QueryRetrieveService& service) : service_(service) {}
    CONDITION serve(const ServiceCall& call) override;

  private:
    QueryRetrieveService& service_;
};

// A C-CANCEL-RQ that arrives between requests: what it cancels has ended already.
class CancelHandler : public ServiceHandler {
  public:
    CONDITION serve(const ServiceCall& call) override;
};
