// The command loop of an association: each command received, checked and handed to its
// handler through the dispatch table, until the association is released, aborted or times
// out.
#include "CommandAnswers.h"
#include "CommitmentService.h"
#include "EchoHandler.h"
#include "IndexKeeper.h"
#include "SimpleStorage.h"
#include "StoreHandler.h"
#include "condition.h"
#include "dulcond.h"
#include "dulkeys.h"
#include "dulprotocol.h"
#include "dump.h"
#include "messages.h"
#include "messagetransfer.h"
#include "platform.h"
#include "synchlog.h"

bool SimpleStorage::receptionBrokeAssociation() const {
    for (int i = 0; i < ConditionClass::depth(); ++i) {
        CONDITION c = ConditionClass::conditionAt(i);
        if (CONDITION_Facility(c) == FAC_DUL || c == SrvReadPDVFailed || c == SrvUnexpectedPCID ||
            c == SrvOutOfOrder || c == SrvObjectTooLarge) {
            return true;
        }
    }
    return false;
}

CONDITION SimpleStorage::serviceRequests(DulNetworkKey** network, DulAssociationKey** association,
                                         DulAssociationParams* params) {
    CONDITION result = SrvNormal;
    // The association's files are made, moved and flushed through directory handles kept
    // while it lasts: one path walk per directory, not several per object.
    const platform::KeptDirectories::Use keptDirectories(store_->keptDirectories());
    bool goOn = true;
    while (goOn && CONDITION_Severity(result) != SEV_ERROR) {
        uint8_t contextID = 0;
        MsgType messageType = MSG_K_NONE;
        MsgHeader* message = nullptr;
        SrvRefusedCommand refused;
        // A storage commitment report is due once the requester stays silent a moment.
        const bool reportDue = commitments_->reportDue();
        CONDITION cond = kit_.service->SRV_ReceiveCommand(
            association, params, WaitBounded,
            reportDue ? CommitmentService::kGraceSeconds : options_.associationTimeout, &contextID,
            nullptr, &messageType, &message, &refused);
        if (cond == SrvReadTimeout && reportDue) {
            kit_.cond->COND_TakeCondition(true);
            commitments_->sendDueReports(association, params);
            goOn = associationUsable(*association);
        } else if (cond == SrvPeerRequestedRelease) {
            goOn = false;
            result = cond;
            // Once the release is answered, the index holds every object of the association.
            indexing_->flush();
            kit_.dul->DUL_AcknowledgeRelease(association);
        } else if (cond == SrvPeerAborted) {
            goOn = false;
            result = cond;
        } else if (cond == SrvReadTimeout) {
            if (reclaimed_ != nullptr && reclaimed_->load())
                Log("(SimpleStorage::serviceRequests): Idle association released to make room "
                    "for another; association aborted");
            else
                Log("(SimpleStorage::serviceRequests): No command for " +
                    std::to_string(options_.associationTimeout) + " seconds; association aborted");
            kit_.cond->COND_TakeCondition(true);
            kit_.abortAssociation(association);
            goOn = false;
            result = SrvNormal;
        } else if (cond != SrvNormal) {
            // A command that arrived whole but was refused is answered (or, when it cannot
            // be, aborted); a failure of the transport or of the PDU stream, or a command
            // that cannot even be read, ends the association with an A-ABORT.
            const bool transportFailed = receptionBrokeAssociation();
            reportConditions();
            result = 0;
            if (!transportFailed && associationUsable(*association) &&
                refused.reason != SrvRefusal::None) {
                goOn = answers_.answerRefusedCommand(association, params, refused);
            } else {
                if (associationUsable(*association))
                    Log("(SimpleStorage::serviceRequests): Command cannot be read; association "
                        "aborted");
                else
                    Log("(SimpleStorage::serviceRequests): Association no longer usable; "
                        "association aborted");
                kit_.abortAssociation(association);
                goOn = false;
            }
        } else {
            bool found = false;
            for (LstNode* node = params->acceptedPresentationContexts != nullptr
                                     ? params->acceptedPresentationContexts->head
                                     : nullptr;
                 node != nullptr; node = node->next) {
                auto* ctx = static_cast<DulPresentationContext*>(node);
                if (ctx->presentationContextID != contextID) continue;
                if (found) {
                    Log("(SimpleStorage::serviceRequests): Context ID Repeat in serviceRequests (" +
                        std::to_string(contextID) + ")");
                    continue;
                }
                found = true;
                CommandAnswers::DataSetCheck check =
                    answers_.checkAnnouncedDataSet(association, ctx, messageType, message);
                if (check == CommandAnswers::DataSetCheck::Aborted) {
                    goOn = false;
                    break;
                }
                if (check == CommandAnswers::DataSetCheck::Answered) continue;
                result =
                    serviceThisCommand(network, association, ctx, messageType, &message, params);
                if (result == SrvOperationCancelled) {
                    Log("(SimpleStorage::serviceRequests): Operation cancelled.");
                    kit_.cond->COND_TakeCondition(true);
                } else if (result != SrvNormal) {
                    reportConditions();
                }
                if (options_.debug) reportConditions();
            }
            if (!found) {
                Log("(SimpleStorage::serviceRequests): In serviceRequests, context ID " +
                    std::to_string(contextID) + " not found");
                kit_.abortAssociation(association, DUL_ABORT_PROVIDER, DUL_ABORT_INVALID_PARAMETER);
                goOn = false;
            } else if (!associationUsable(*association)) {
                // A responder that failed on the network leaves nothing more to read.
                goOn = false;
            }
        }
        if (message != nullptr) kit_.msg->MSG_Free(&message);
    }
    // A responder that failed may have left the peer waiting or the stream in the middle
    // of a message: the peer learns of the end through an A-ABORT, not a bare close.
    // (A peer that asked for release in the middle of a data set is aborted likewise.)
    if (CONDITION_Severity(result) == SEV_ERROR && *association != nullptr &&
        (*association)->socket != DUL_NO_SOCKET)
        kit_.abortAssociation(association);
    commitments_->afterAssociation();
    return result;
}

CONDITION SimpleStorage::serviceThisCommand(DulNetworkKey** network,
                                            DulAssociationKey** association,
                                            DulPresentationContext* context, MsgType messageType,
                                            MsgHeader** message, DulAssociationParams* params) {
    if (!options_.silent) kit_.dumpMsg->DumpMessage(*message);
    ServiceHandler* handler = dispatch_->handlerFor(messageType);
    if (handler == nullptr) {
        Log("(SimpleStorage::serviceThisCommand): Unimplemented message type: " +
            std::to_string(static_cast<int>(messageType)));
        return 1;
    }
    return handler->serve({network, association, context, message, params});
}

std::unique_ptr<ServiceHandler> SimpleStorage::makeEchoHandler() {
    return std::make_unique<EchoHandler>(*kit_.verify, links_.log, options_.silent);
}
