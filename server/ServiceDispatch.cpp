#include "CommitmentHandlers.h"
#include "EchoHandler.h"
#include "QueryRetrieveHandlers.h"
#include "ServiceHandler.h"
#include "SimpleStorage.h"
#include "StoreHandler.h"
#include "srvcond.h"

ServiceDispatch::ServiceDispatch(SimpleStorage& server) {
    // Command field, request, handler.
    rows_.push_back({0x0030, MSG_K_C_ECHO_REQ, server.makeEchoHandler()});
    rows_.push_back({0x0001, MSG_K_C_STORE_REQ, std::make_unique<StoreHandler>(server)});
    rows_.push_back({0x0020, MSG_K_C_FIND_REQ, std::make_unique<FindHandler>(server)});
    rows_.push_back({0x0021, MSG_K_C_MOVE_REQ, std::make_unique<MoveHandler>(server)});
    rows_.push_back({0x0010, MSG_K_C_GET_REQ, std::make_unique<GetHandler>(server)});
    rows_.push_back({0x0FFF, MSG_K_C_CANCEL_REQ, std::make_unique<CancelHandler>()});
    // Storage commitment (negotiated only with StorageCommitment=TRUE).
    rows_.push_back({0x0130, MSG_K_N_ACTION_REQ, std::make_unique<CommitmentHandler>(server)});
    rows_.push_back(
        {0x8100, MSG_K_N_EVENT_REPORT_RESP, std::make_unique<CommitmentReplyHandler>(server)});
    rows_.push_back(
        {0x0100, MSG_K_N_EVENT_REPORT_REQ, std::make_unique<CommitmentEventHandler>(server)});
}

ServiceDispatch::~ServiceDispatch() = default;

ServiceHandler* ServiceDispatch::handlerFor(MsgType request) const {
    for (const Row& row : rows_) {
        if (row.request == request) return row.handler.get();
    }
    return nullptr;
}

CONDITION StoreHandler::serve(const ServiceCall& call) {
    MsgCStoreResp response{};
    return server_.storeRequest(call.association, call.context, call.message, &response);
}

CONDITION FindHandler::serve(const ServiceCall& call) {
    return server_.findRequest(call.association, call.context, call.message, call.params);
}

CONDITION MoveHandler::serve(const ServiceCall& call) {
    return server_.moveRequest(call.network, call.association, call.context, call.message,
                               call.params);
}

CONDITION GetHandler::serve(const ServiceCall& call) {
    return server_.getRequest(call.association, call.context, call.message, call.params);
}

CONDITION CancelHandler::serve(const ServiceCall&) { return SrvNormal; }
