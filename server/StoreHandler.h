// C-STORE: the data set received into the incoming area, filed into the image tree and
// answered (the server's placement, SimpleStorageService.cpp).
#pragma once

#include "ServiceHandler.h"

class StoreHandler : public ServiceHandler {
  public:
    explicit StoreHandler(SimpleStorage& server) : server_(server) {}
    CONDITION serve(const ServiceCall& call) override;

  private:
    SimpleStorage& server_;
};
