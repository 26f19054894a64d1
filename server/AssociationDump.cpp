/*
 * Writes an association's parameters to the server log as text, one value to a line. The entry
 * point takes the parameter block, prints its plain fields and hands the requested and then the
 * accepted context list to the same list walker. UIDs met on the way go through the UID table, so
 * that a description follows the number. A failed lookup leaves a condition on the toolkit's
 * stack; it is taken off here, so that a dump does not add to what the session reports later. The
 * parameters are read and left unchanged.
 */
#include "AssociationDump.h"

#include "condition.h"
#include "synchlog.h"
#include "uid.h"

namespace {

// A value outside the four roles gives nullptr, which makes the caller leave out the role line
// instead of printing a bare number.
const char* roleName(int role) {
    switch (role) {
        case RoleDefault:
            return "Default";
        case RoleSCU:
            return "SCU";
        case RoleSCP:
            return "SCP";
        case RoleBoth:
            return "SCUSCP";
        default:
            return nullptr;
    }
}

}  // namespace

void AssociationDump::Log(const std::string& line) const { logLine(log_, line); }

// Null and empty are tested before the lookup, so an unset field gives a "No UID" line and no
// condition.
void AssociationDump::dump_uid(const char* uid) {
    if (uid == nullptr || uid[0] == '\0') {
        Log("(SimpleStorage::dump_uid): No UID");
        return;
    }
    UidRecord record{};
    if (uid_.UID_Lookup(uid, &record) == UID_NORMAL) {
        Log(std::string("(SimpleStorage::dump_uid): ") + record.description + ", " +
            record.originator);
    } else {
        // An unknown UID is an ordinary outcome in a dump, so its condition must not stay for a
        // later report.
        cond_.COND_TakeCondition(false);
        Log("(SimpleStorage::dump_uid): Unknown UID");
    }
}

// After a failed lookup the record is filled with placeholder texts, so the same two statements
// print both cases.
void AssociationDump::dumpUIDDescription(const char* uid) {
    UidRecord record{};
    if (uid_.UID_Lookup(uid, &record) != UID_NORMAL) {
        cond_.COND_TakeCondition(false);
        dulCopyField(record.description, "UID Not Found");
        dulCopyField(record.originator, "NONE");
    }
    Log(std::string("(SimpleStorage::dumpUIDDescription):    UID Description: ") +
        record.description);
    Log(std::string("(SimpleStorage::dumpUIDDescription):    UID Originator:  ") +
        record.originator);
}

// The labels repeat, so the order tells the values apart: the AP titles are calling, called,
// responding, and the addresses calling, then called.
void AssociationDump::DUL_DumpParams(DulAssociationParams* params) {
    const std::string head = "(SimpleStorage::DUL_DumpParams):";
    Log(head + "APP CTX NAME:  " + params->applicationContextName);
    dump_uid(params->applicationContextName);
    Log(head + "AP TITLE:      " + params->callingAPTitle);
    Log(head + "AP TITLE:      " + params->calledAPTitle);
    Log(head + "AP TITLE:      " + params->respondingAPTitle);
    Log(head + "MAX PDU:       " + std::to_string(params->maxPDU));
    Log(head + "Peer MAX PDU:  " + std::to_string(params->peerMaxPDU));
    Log(head + "PRES ADDR:     " + params->callingPresentationAddress);
    Log(head + "PRES ADDR:     " + params->calledPresentationAddress);
    Log(head + "REQ IMP UID:   " + params->requesterImplementationClassUID);
    dump_uid(params->requesterImplementationClassUID);
    Log(head + "REQ VERSION:   " + params->requesterImplementationVersionName);
    Log(head + "ACC IMP UID:   " + params->acceptorImplementationClassUID);
    dump_uid(params->acceptorImplementationClassUID);
    Log(head + "ACC VERSION:   " + params->acceptorImplementationVersionName);
    Log(head + "Requested Presentation Ctx");
    dump_presentation_ctx(params->requestedPresentationContexts);
    Log(head + "Accepted Presentation Ctx");
    dump_presentation_ctx(params->acceptedPresentationContexts);
}

// A null or empty list adds no line below the heading that the caller has already written.
void AssociationDump::dump_presentation_ctx(LST_HEAD list) {
    if (list == nullptr || LIST_Size(list) == 0) return;
    const std::string head = "(SimpleStorage::dump_presentation_ctx):";
    // Walk by links so that the list's current position stays where its owner left it.
    for (LstNode* node = list->head; node != nullptr; node = node->next) {
        // The cast is unchecked: the caller must pass a list whose nodes are presentation
        // contexts.
        auto* ctx = static_cast<DulPresentationContext*>(node);
        Log(head + " Context ID:           " + std::to_string(ctx->presentationContextID));
        Log(head + " Abstract Syntax:      " + ctx->abstractSyntax);
        dump_uid(ctx->abstractSyntax);
        Log(head + " Result field:         " + std::to_string(ctx->result));
        if (const char* name = roleName(ctx->proposedSCRole)) {
            Log(head + "  Proposed SCU/SCP Role:  " + name);
        }
        if (const char* name = roleName(ctx->acceptedSCRole)) {
            Log(head + "   Accepted SCU/SCP Role:  " + name);
        }
        Log(head + "   Proposed Xfer Syntax(es)");
        // A context may come without a syntax list; the heading above then stands alone.
        if (ctx->proposedTransferSyntaxes != nullptr) {
            for (LstNode* ts = ctx->proposedTransferSyntaxes->head; ts != nullptr; ts = ts->next) {
                const char* syntax = static_cast<DulTransferSyntaxItem*>(ts)->transferSyntax;
                Log(head + "               " + syntax);
                dump_uid(syntax);
            }
        }
        Log(head + " Accepted Xfer Syntax: " + ctx->acceptedTransferSyntax);
        dump_uid(ctx->acceptedTransferSyntax);
    }
}
