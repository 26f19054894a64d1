/*
 * Fills the table that leads from a DIMSE request type to the handler that serves it, and searches
 * it. The constructor builds the rows once: add() makes a row that owns its handler, while the
 * C-STORE row only points at one owned elsewhere, which must outlive the table. handlerFor() then
 * scans the rows by message type, not by command field.
 */
#include "CommitmentHandlers.h"
#include "QueryRetrieveHandlers.h"
#include "ServiceHandler.h"
#include "srvcond.h"

ServiceDispatch::ServiceDispatch(std::unique_ptr<ServiceHandler> echo, ServiceHandler& store,
                                 QueryRetrieveService& queryRetrieve,
                                 CommitmentService& commitments) {
    // Command field, request, handler.
    add(0x0030, MSG_K_C_ECHO_REQ, std::move(echo));
    rows_.push_back({0x0001, MSG_K_C_STORE_REQ, &store, nullptr});
    add(0x0020, MSG_K_C_FIND_REQ, std::make_unique<FindHandler>(queryRetrieve));
    add(0x0021, MSG_K_C_MOVE_REQ, std::make_unique<MoveHandler>(queryRetrieve));
    add(0x0010, MSG_K_C_GET_REQ, std::make_unique<GetHandler>(queryRetrieve));
    add(0x0FFF, MSG_K_C_CANCEL_REQ, std::make_unique<CancelHandler>());
    // Storage commitment (negotiated only with StorageCommitment=TRUE).
    add(0x0130, MSG_K_N_ACTION_REQ, std::make_unique<CommitmentHandler>(commitments));
    add(0x8100, MSG_K_N_EVENT_REPORT_RESP, std::make_unique<CommitmentReplyHandler>(commitments));
    add(0x0100, MSG_K_N_EVENT_REPORT_REQ, std::make_unique<CommitmentEventHandler>(commitments));
}

void ServiceDispatch::add(uint16_t commandField, MsgType request,
                          std::unique_ptr<ServiceHandler> handler) {
    // Read before the move empties handler. The pointer stays good when rows_ grows, since moving
    // a unique_ptr leaves the object where it is.
    ServiceHandler* raw = handler.get();
    rows_.push_back({commandField, request, raw, std::move(handler)});
}

ServiceDispatch::~ServiceDispatch() = default;

ServiceHandler* ServiceDispatch::handlerFor(MsgType request) const {
    for (const Row& row : rows_) {
        if (row.request == request) return row.handler;
    }
    return nullptr;
}
