/*
 * Wires the upper layer together for a test and supplies the steps that tests share. A DulKit owns
 * the parts and the log they write to, and the log and condition-stack searches let a test check
 * what was reported. fillRequest and addAccepted turn ContextSpec values into the
 * presentation-context lists of one parameter block, for the requesting and the accepting side,
 * while verificationRQ builds the raw bytes a scripted peer sends. The condition stack is static
 * rather than part of a kit, so the destructor empties it for the next test.
 */
#include <cstring>

#include "dul_support.h"

// The parts are created in the order of their dependencies: a later constructor dereferences the
// earlier pointers, so moving a line up would dereference a null one.
DulKit::DulKit(bool debug) {
    log = std::make_unique<SynchLog>(view);
    cond = std::make_unique<ConditionClass>(settings, log.get());
    message = std::make_unique<DULmessage>(settings);
    parse = std::make_unique<DULparse>(settings, *cond, *message, debug);
    construct = std::make_unique<DULconstruct>(settings, *cond, *message, debug);
    fsm = std::make_unique<DULfsm>(settings, *cond, *message, *parse, *construct, debug);
    dul = std::make_unique<DUL>(settings, *cond, *fsm, *parse, *construct, *message, debug);
    fsm->initializeFSM();
    toolkitResetForTests();
}

DulKit::~DulKit() { ConditionClass::clearForTest(); }

bool DulKit::logged(const std::string& line) const {
    for (const std::string& l : view.lines())
        if (l == line) return true;
    return false;
}

bool DulKit::loggedPrefix(const std::string& prefix) const {
    for (const std::string& l : view.lines())
        if (l.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

// Searches the stack to its full depth, so a cause is found wherever it lies; an empty text
// matches on the condition code alone.
bool stackHolds(CONDITION cond, const std::string& text) {
    for (int i = 0; i < ConditionClass::depth(); ++i) {
        if (ConditionClass::conditionAt(i) == cond &&
            (text.empty() || ConditionClass::textAt(i) == text))
            return true;
    }
    return false;
}

void fillRequest(DUL& dul, DulAssociationParams& params, const std::vector<ContextSpec>& contexts,
                 const std::string& called, const std::string& calling) {
    // The list pointers are overwritten with the rest, so lists from an earlier use must be freed
    // before the call.
    params = DulAssociationParams{};
    dulCopyField(params.applicationContextName, kAppContext);
    dulCopyField(params.calledAPTitle, called.c_str());
    dulCopyField(params.callingAPTitle, calling.c_str());
    params.maxPDU = 16384;
    dulCopyField(params.requesterImplementationClassUID, "1.2.826.0.1.3680043.9.7433.1");
    dulCopyField(params.requesterImplementationVersionName, "KELDRIN");
    dulCopyField(params.acceptorImplementationClassUID, "1.2.826.0.1.3680043.9.7433.2");
    dulCopyField(params.acceptorImplementationVersionName, "VASTRO17APR98");
    params.requestedPresentationContexts = LIST_New();
    for (const ContextSpec& c : contexts) {
        std::vector<const char*> syntaxes;
        for (const std::string& s : c.transferSyntaxes) syntaxes.push_back(s.c_str());
        // The array of syntaxes ends at a null pointer. Its entries borrow the strings in
        // contexts, which outlive the call.
        syntaxes.push_back(nullptr);
        DulPresentationContext* ctx = nullptr;
        dul.makePresentationCtx(&ctx, c.proposedRole, c.acceptedRole, c.id, c.result,
                                c.abstractSyntax.c_str(), c.acceptedTransferSyntax.c_str(),
                                syntaxes.data());
        LIST_Append(params.requestedPresentationContexts, ctx);
    }
}

void addAccepted(DUL& dul, DulAssociationParams& params, const std::vector<ContextSpec>& contexts) {
    // Created only when missing, so a second call appends to the same list.
    if (params.acceptedPresentationContexts == nullptr)
        params.acceptedPresentationContexts = LIST_New();
    for (const ContextSpec& c : contexts) {
        DulPresentationContext* ctx = nullptr;
        dul.DUL_MakePresentationCtx(&ctx, c.proposedRole, c.acceptedRole, c.id, c.result,
                                    c.abstractSyntax.c_str(), c.acceptedTransferSyntax.c_str(),
                                    nullptr);
        LIST_Append(params.acceptedPresentationContexts, ctx);
    }
}

Bytes verificationRQ(uint32_t maxLength) {
    Bytes context =
        cat({{1, 0, 0, 0}, item(0x30, text(kVerification)), item(0x40, text(kImplicitLE))});
    Bytes user = cat({item(0x51, be32(maxLength)), item(0x52, text("1.2.3.4.5"))});
    return pdu(1, associateBody(
                      "KELDRIN", "RAWPEER",
                      cat({item(0x10, text(kAppContext)), item(0x20, context), item(0x50, user)})));
}
