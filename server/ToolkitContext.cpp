/*
 * Wires up one full set of toolkit objects and ends associations on their behalf. The condition
 * stack is built first, and nearly everything after it takes it by reference, so the set reports
 * errors in one place. The upper layer (dulMessage to dul) is built next, then the data objects
 * and messages, then the services that work on top of both. abortAssociation() goes through the
 * same dul and cond, and associationUsable() needs only the association itself.
 */
#include "ToolkitContext.h"

#include "condition.h"
#include "dcm.h"
#include "dcmdict.h"
#include "dcmsupport.h"
#include "dulcond.h"
#include "dulconstruct.h"
#include "dulfsm.h"
#include "dulparse.h"
#include "dulprotocol.h"
#include "dump.h"
#include "find.h"
#include "messages.h"
#include "messagetransfer.h"
#include "move.h"
#include "movestore.h"
#include "negotiation.h"
#include "send.h"
#include "settings.h"
#include "storage.h"
#include "thr.h"
#include "uid.h"
#include "verify.h"

ToolkitContext::ToolkitContext(SettingsList& settings, SynchLog* log, bool debug,
                               DimseServer* server) {
    // Every toolkit object logs where its condition stack does.
    cond = std::make_unique<ConditionClass>(settings, log);
    // From here on constructors dereference members built above them, so a line may move up only
    // as far as the last object it takes. dulFsm, for example, has to follow dulMessage, dulParse
    // and dulConstruct, and move has to follow iap, which itself needs storage and srv1.
    uid = std::make_unique<UIDclass>(settings, *cond);
    dcmSupport = std::make_unique<DCMsupport>(settings, *cond);
    dictionary = std::make_unique<DCMdictionary>(settings, *cond);
    thr = std::make_unique<THRclass>(settings, *cond);
    dulMessage = std::make_unique<DULmessage>(settings);
    dulParse = std::make_unique<DULparse>(settings, *cond, *dulMessage, debug);
    dulConstruct = std::make_unique<DULconstruct>(settings, *cond, *dulMessage, debug);
    dulFsm =
        std::make_unique<DULfsm>(settings, *cond, *dulMessage, *dulParse, *dulConstruct, debug);
    dul = std::make_unique<DUL>(settings, *cond, *dulFsm, *dulParse, *dulConstruct, *dulMessage,
                                debug);
    dcm = std::make_unique<DCM>(settings, *cond, *dcmSupport, *dictionary, dul.get(), debug);
    msg = std::make_unique<MSGhandler>(settings, *cond, *thr, *dcm);
    dumpMsg = std::make_unique<DumpMSG>(settings, *cond, *dictionary, *dcm, *msg, debug);
    srv1 = std::make_unique<SRV1>(settings, *cond, *dul, *thr);
    send = std::make_unique<SENDclass>(settings, *cond, *dcm, *dul);
    service = std::make_unique<ServiceClass>(settings, *cond, *dul, *msg, *thr, *dcm);
    verify = std::make_unique<Verify>(settings, *cond, *msg, *dcm, *send, server, *service);
    storage =
        std::make_unique<Storage>(settings, *cond, *msg, *dcm, *send, *service, server, *dumpMsg);
    iap = std::make_unique<IAP>(settings, *cond, *storage, *dcm, *srv1);
    move = std::make_unique<MoveClass>(settings, *cond, *msg, *dcm, *send, server, *dul, *service,
                                       *iap);
    find = std::make_unique<FINDclass>(settings, *cond, *dcm, *msg, *send, *service, server);
}

// Out of line, where every toolkit class is complete; the members go in reverse order.
ToolkitContext::~ToolkitContext() = default;

void ToolkitContext::abortAssociation(DulAssociationKey** association, uint8_t source,
                                      uint8_t reason) {
    if (*association == nullptr) return;
    // The depth before the abort separates the caller's conditions from those the abort adds. With
    // 2 on the stack before and 4 after, two are taken off and the caller's 2 stay.
    const int depth = ConditionClass::depth();
    dul->DUL_AbortAssociation(association, source, reason);
    // A peer that is already gone cannot take the abort; that is no news worth reporting.
    while (ConditionClass::depth() > depth) cond->COND_TakeCondition(false);
    // Done whether or not the abort got through, so an association with a dead peer is dropped
    // too.
    dul->DUL_DropAssociation(association);
}

bool associationUsable(const DulAssociationKey* association) {
    // Data transfer (state 6) on an open transport; anything else cannot carry commands.
    return association != nullptr && association->socket != DUL_NO_SOCKET &&
           association->protocolState == DulState::Sta6;
}
