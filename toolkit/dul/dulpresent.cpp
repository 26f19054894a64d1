// Presentation context records for proposals and answers.
#include <new>

#include "condition.h"
#include "dulprotocol.h"

// Builds one presentation context record and hands it out through *ctx as soon as it exists. A
// later failure returns with the partly filled record still in *ctx, so the caller owns it on
// those paths too; only a failed first allocation leaves *ctx null.
CONDITION DUL::makePresentationCtx(DulPresentationContext** ctx, DulRole proposedSCRole,
                                   DulRole acceptedSCRole, uint8_t contextID, uint8_t result,
                                   const char* abstractSyntax, const char* acceptedTransferSyntax,
                                   const char* const* proposedTransferSyntaxes) {
    static const char* kRoutine = "DUL_MakePresentationCtx";
    *ctx = new (std::nothrow) DulPresentationContext();
    if (*ctx == nullptr) {
        return cond_.COND_PushCondition(DulMallocError, message_.DUL_Message(DulMallocError),
                                        kRoutine, int(sizeof(DulPresentationContext)));
    }
    DulPresentationContext* context = *ctx;
    context->proposedTransferSyntaxes = LIST_New();
    if (context->proposedTransferSyntaxes == nullptr) {
        return cond_.COND_PushCondition(DulListCreateFailed,
                                        message_.DUL_Message(DulListCreateFailed), kRoutine);
    }
    context->presentationContextID = contextID;
    context->result = result;
    context->proposedSCRole = proposedSCRole;
    context->acceptedSCRole = acceptedSCRole;
    dulCopyField(context->abstractSyntax, abstractSyntax);
    dulCopyField(context->acceptedTransferSyntax, acceptedTransferSyntax);
    // A null array means no proposals and a null pointer ends the array. An empty string is passed
    // over without ending the walk, so {"A", "", "B", null} gives a list of two items.
    for (const char* const* syntax = proposedTransferSyntaxes;
         syntax != nullptr && *syntax != nullptr; ++syntax) {
        if ((*syntax)[0] == '\0') continue;
        auto* item = new (std::nothrow) DulTransferSyntaxItem();
        if (item == nullptr) {
            return cond_.COND_PushCondition(DulMallocError, message_.DUL_Message(DulMallocError),
                                            kRoutine, int(sizeof(DulTransferSyntaxItem)));
        }
        dulCopyField(item->transferSyntax, *syntax);
        if (LIST_Append(context->proposedTransferSyntaxes, item) != LST_NORMAL) {
            // The list owns the item only once the append has succeeded.
            delete item;
            return cond_.COND_PushCondition(DulListError, message_.DUL_Message(DulListError),
                                            kRoutine);
        }
    }
    return DulNormal;
}

// Accepts a null pointer and a list never made. Each context's transfer syntax items and their
// list go before the context itself, which holds the pointer to them. The casts rely on the lists
// holding the node types that makePresentationCtx puts there.
void dulFreeContextList(LST_HEAD* list) {
    if (list == nullptr || *list == nullptr) return;
    while (LstNode* node = LIST_TakeFirst(*list)) {
        auto* context = static_cast<DulPresentationContext*>(node);
        if (context->proposedTransferSyntaxes != nullptr) {
            while (LstNode* t = LIST_TakeFirst(context->proposedTransferSyntaxes)) {
                delete static_cast<DulTransferSyntaxItem*>(t);
            }
            LIST_Free(&context->proposedTransferSyntaxes);
        }
        delete context;
    }
    LIST_Free(list);
}
