/*
 * Settles which presentation contexts an association offers and accepts. On the accepting side
 * each requested context is checked against the class table, given a transfer syntax by the
 * receiver's preference, and answered by an entry in the accepted list; on the requesting side
 * proposals are added to the requested list with IDs of their own. Both sides share the class
 * table, and both create their list on first use. The same object also hands out message IDs,
 * counted per thread.
 */
#include "negotiation.h"

#include <cstdlib>
#include <cstring>

#include "condition.h"
#include "dulprotocol.h"
#include "messagetransfer.h"
#include "settings.h"
#include "synchlog.h"
#include "thr.h"

namespace {

// The SOP classes that may be requested or accepted. They are compared as whole strings, so a
// retired class and its successor each need an entry, and the order has no effect.
const char* const kSupportedClasses[] = {
    "1.2.840.10008.1.1",              // Verification SOP Class
    "1.2.840.10008.5.1.4.1.1.1",      // Computed Radiography Image Storage
    "1.2.840.10008.5.1.4.1.1.2",      // CT Image Storage
    "1.2.840.10008.5.1.4.1.1.3",      // US Multi-Frame Image Store (1993-Ret)
    "1.2.840.10008.5.1.4.1.1.3.1",    // US Multi-Frame Image Store
    "1.2.840.10008.5.1.4.1.1.4",      // MR Image Storage
    "1.2.840.10008.5.1.4.1.1.20",     // NM Image Storage
    "1.2.840.10008.5.1.4.1.1.6",      // US Image Storage (1993-Ret)
    "1.2.840.10008.5.1.4.1.1.6.1",    // US Image Storage
    "1.2.840.10008.5.1.4.1.1.7",      // Secondary Capture Image Storage
    "1.2.840.10008.5.1.4.1.1.12.1",   // XRAY Angiographic Image Storage
    "1.2.840.10008.5.1.4.1.1.12.2",   // XRAY Radiofluoroscopic Image Storage
    "1.2.840.10008.5.1.4.1.1.481.1",  // RT Image Storage
    "1.2.840.10008.5.1.4.1.1.481.2",  // RT Dose Storage
    "1.2.840.10008.5.1.4.1.1.481.3",  // RT Structure Set Storage
    "1.2.840.10008.5.1.4.1.1.481.5",  // RT Plan Storage
    "1.2.840.10008.5.1.4.1.1.128",    // Positron Emission Tomography Image Storage
    "1.2.840.10008.5.1.4.1.1.129",    // Standalone PET Curve Storage
    "1.2.840.10008.5.1.4.1.2.1.1",    // Patient Root Query/Retrieve Information Model-FIND
    "1.2.840.10008.5.1.4.1.2.1.2",    // Patient Root Query/Retrieve Information Model-MOVE
    "1.2.840.10008.5.1.4.1.2.1.3",    // Patient Root Query/Retrieve Information Model-GET
    "1.2.840.10008.5.1.4.1.2.2.1",    // Study Root Query/Retrieve Information Model-FIND
    "1.2.840.10008.5.1.4.1.2.2.2",    // Study Root Query/Retrieve Information Model-MOVE
    "1.2.840.10008.5.1.4.1.2.2.3",    // Study Root Query/Retrieve Information Model-GET
    "1.2.840.10008.5.1.4.1.2.3.1",    // Patient/Study Only Query/Retrieve Information Model-FIND
    "1.2.840.10008.5.1.4.1.2.3.2",    // Patient/Study Only Query/Retrieve Information Model-MOVE
    "1.2.840.10008.5.1.4.1.2.3.3",    // Patient/Study Only Query/Retrieve Information Model-GET
    "1.2.840.10008.5.1.1.9",          // Basic Greyscale Print Management Meta SOP Class
    "1.2.840.10008.5.1.1.18",         // Basic Color Print Management Meta SOP Class
    "1.2.840.10008.3.1.2.1.1",        // Detached Patient Management SOP Class
    "1.2.840.10008.3.1.2.2.1",        // Detached Visit Management SOP Class
    "1.2.840.10008.3.1.2.1.4",        // Detached Patient Management Meta SOP Class
    "1.2.840.10008.3.1.2.3.1",        // Detached Study Management SOP Class
    "1.2.840.10008.3.1.2.5.1",        // Detached Results Management SOP Class
    "1.2.840.10008.3.1.2.6.1",        // Detached Interpretation Management SOP Class
    "1.2.840.10008.3.1.2.5.4",        // Detached Results Management Meta SOP Class
    "1.2.840.10008.3.1.2.3.2",        // Detached Study Component SOP Class
    "1.2.840.10008.3.1.2.5.5",        // Detached Study Management Meta SOP Class
    "1.2.840.10008.1.20.1",           // Storage Commitment Push Model SOP Class
};
// Adding or removing a class has to change this number as well, which catches an entry lost by
// accident.
static_assert(sizeof(kSupportedClasses) / sizeof(kSupportedClasses[0]) == 39, "39 classes");

}  // namespace

SRV1::SRV1(SettingsList& /*settings*/, ConditionClass& cond, DUL& dul, THRclass& thr)
    : log_(cond.synchLog()), cond_(cond), dul_(dul), thr_(thr) {}

// The array has no null entry at its end, so a caller that walks it needs the count.
const char* const* SRV1::supportedClasses(int* count) {
    if (count != nullptr)
        *count = static_cast<int>(sizeof kSupportedClasses / sizeof kSupportedClasses[0]);
    return kSupportedClasses;
}

// Only an exact match counts: a UID that merely begins like an entry, such as a longer one below
// it, is not supported.
bool SRV1::isSupportedClass(const char* uid) {
    if (uid == nullptr) return false;
    for (const char* c : kSupportedClasses)
        if (std::strcmp(c, uid) == 0) return true;
    return false;
}

// Answers one requested context. An unsupported class or a lack of common transfer syntax still
// adds an answer, marked as refused, and returns SrvContextNotAccepted; other errors return before
// anything is added. A caller going through several contexts can therefore treat
// SrvContextNotAccepted as a normal outcome and go on to the next one.
CONDITION SRV1::SRV_AcceptServiceClass(DulPresentationContext* requested, DulRole acceptedRole,
                                       DulAssociationParams* params) {
    static const char* kRoutine = "SRV_AcceptServiceClass";
    if (params->acceptedPresentationContexts == nullptr) {
        params->acceptedPresentationContexts = LIST_New();
        if (params->acceptedPresentationContexts == nullptr)
            return cond_.COND_PushCondition(SrvListFailure, SRV_Message(SrvListFailure), kRoutine);
    }

    DulPresentationContext* answer = nullptr;
    CONDITION result = SrvNormal;
    if (!isSupportedClass(requested->abstractSyntax)) {
        // An answer needs some transfer syntax even when it refuses; DICOM gives that field no
        // meaning in a refused context.
        if (dul_.DUL_MakePresentationCtx(
                &answer, requested->proposedSCRole, RoleDefault, requested->presentationContextID,
                DUL_PRESENTATION_ABSTRACT_SYNTAX_UNSUPPORTED, requested->abstractSyntax,
                DICOM_TRANSFERLITTLEENDIAN, DICOM_TRANSFERLITTLEENDIAN) != DulNormal)
            return cond_.COND_PushCondition(SrvPresentationContextError,
                                            SRV_Message(SrvPresentationContextError), kRoutine);
        // Two conditions are pushed: this one names the class and the reason, and the next is the
        // general one that the caller tests for.
        cond_.COND_PushCondition(SrvUnsupportedService, SRV_Message(SrvUnsupportedService),
                                 requested->abstractSyntax, kRoutine);
        result = cond_.COND_PushCondition(SrvContextNotAccepted, "%s", "");
    } else {
        LST_HEAD proposed = requested->proposedTransferSyntaxes;
        // A context without a transfer syntax is refused like one without a usable one.
        if (proposed == nullptr)
            return cond_.COND_PushCondition(SrvListFailure, SRV_Message(SrvListFailure), kRoutine);
        const std::string chosen = SRV_ChooseTransferSyntax(requested);
        // An empty string means that none of the acceptable syntaxes was proposed.
        if (!chosen.empty()) {
            // The answer keeps the requested ID, by which the requester matches it to its proposal
            // and later PDVs find their context.
            if (dul_.DUL_MakePresentationCtx(&answer, requested->proposedSCRole, acceptedRole,
                                             requested->presentationContextID,
                                             DUL_PRESENTATION_ACCEPT, requested->abstractSyntax,
                                             chosen.c_str(), chosen.c_str()) != DulNormal)
                return cond_.COND_PushCondition(SrvPresentationContextError,
                                                SRV_Message(SrvPresentationContextError), kRoutine);
        } else {
            if (dul_.DUL_MakePresentationCtx(&answer, requested->proposedSCRole, RoleDefault,
                                             requested->presentationContextID,
                                             DUL_PRESENTATION_TRANSFER_SYNTAX_UNSUPPORTED,
                                             requested->abstractSyntax, DICOM_TRANSFERLITTLEENDIAN,
                                             DICOM_TRANSFERLITTLEENDIAN) != DulNormal)
                return cond_.COND_PushCondition(SrvPresentationContextError,
                                                SRV_Message(SrvPresentationContextError), kRoutine);
            cond_.COND_PushCondition(SrvUnsupportedTransfer, SRV_Message(SrvUnsupportedTransfer),
                                     requested->abstractSyntax, kRoutine);
            result = cond_.COND_PushCondition(SrvContextNotAccepted, "%s", "");
        }
    }

    // Refused answers go into the list too. A command that later arrives on such a context can
    // then be told apart from one on a context that was never proposed.
    if (LIST_Append(params->acceptedPresentationContexts, answer) != LST_NORMAL)
        return cond_.COND_PushCondition(SrvListFailure, SRV_Message(SrvListFailure), kRoutine);
    return result;
}

// Records a refusal the caller has already decided on, without looking at the class or the
// transfer syntaxes. The result code goes into the answer as given, so it must be one of the
// refusal values. Unlike SRV_AcceptServiceClass, this returns SrvNormal for a refused context,
// because the refusal is what was asked for.
CONDITION SRV1::SRV_RejectServiceClass(DulPresentationContext* requested, uint8_t result,
                                       DulAssociationParams* params) {
    static const char* kRoutine = "SRV_RejectServiceClass";
    if (params->acceptedPresentationContexts == nullptr) {
        params->acceptedPresentationContexts = LIST_New();
        if (params->acceptedPresentationContexts == nullptr)
            return cond_.COND_PushCondition(SrvListFailure, SRV_Message(SrvListFailure), kRoutine);
    }
    DulPresentationContext* answer = nullptr;
    if (dul_.DUL_MakePresentationCtx(&answer, requested->proposedSCRole, RoleDefault,
                                     requested->presentationContextID, result,
                                     requested->abstractSyntax, DICOM_TRANSFERLITTLEENDIAN,
                                     DICOM_TRANSFERLITTLEENDIAN) != DulNormal)
        return cond_.COND_PushCondition(SrvPresentationContextError,
                                        SRV_Message(SrvPresentationContextError), kRoutine);
    if (LIST_Append(params->acceptedPresentationContexts, answer) != LST_NORMAL)
        return cond_.COND_PushCondition(SrvListFailure, SRV_Message(SrvListFailure), kRoutine);
    return SrvNormal;
}

namespace {

// True when the context already lists this transfer syntax; a context without a list proposes
// nothing.
bool proposes(const DulPresentationContext* ctx, const char* transferSyntax) {
    if (ctx->proposedTransferSyntaxes == nullptr) return false;
    for (LstNode* n = ctx->proposedTransferSyntaxes->head; n != nullptr; n = n->next)
        if (std::strcmp(static_cast<DulTransferSyntaxItem*>(n)->transferSyntax, transferSyntax) ==
            0)
            return true;
    return false;
}

}  // namespace

// Adds a proposal for one class with one transfer syntax. Repeating the same pair changes nothing
// and returns SrvNormal, even if the role differs, while the same class with another syntax gets a
// context of its own. This lets the peer accept or refuse each syntax separately.
CONDITION SRV1::SRV_RequestServiceClass(const char* sopClassUID, DulRole proposedRole,
                                        DulAssociationParams* params, const char* transferSyntax) {
    static const char* kRoutine = "SRV_RequestServiceClass";
    if (transferSyntax == nullptr || transferSyntax[0] == '\0')
        transferSyntax = DICOM_TRANSFERLITTLEENDIAN;
    if (params->requestedPresentationContexts == nullptr) {
        params->requestedPresentationContexts = LIST_New();
        if (params->requestedPresentationContexts == nullptr)
            return cond_.COND_PushCondition(SrvListFailure, SRV_Message(SrvListFailure), kRoutine);
    }
    bool present = false;
    // The next ID follows from the number of contexts in the list: three existing ones use 1, 3
    // and 5, so the new one gets 7. With 127 the result is 255, which still fits; with 128 it
    // would be 257 and is refused below. The scheme holds only while contexts are added in this
    // way and none is removed, or an ID could occur twice.
    int contextID = 1;
    LIST_ForEach<DulPresentationContext>(
        params->requestedPresentationContexts, [&](DulPresentationContext* ctx) {
            if (std::strcmp(ctx->abstractSyntax, sopClassUID) == 0 && proposes(ctx, transferSyntax))
                present = true;
            contextID += 2;
        });
    // Tested before the class table, so a pair already in the list counts as success without a
    // further check.
    if (present) return SrvNormal;
    if (!isSupportedClass(sopClassUID))
        return cond_.COND_PushCondition(SrvUnsupportedService, SRV_Message(SrvUnsupportedService),
                                        sopClassUID, kRoutine);
    if (contextID > 255)  // context IDs are odd numbers of one byte
        return cond_.COND_PushCondition(SrvPresentationContextError,
                                        SRV_Message(SrvPresentationContextError), kRoutine);
    DulPresentationContext* ctx = nullptr;
    if (dul_.DUL_MakePresentationCtx(&ctx, proposedRole, RoleDefault,
                                     static_cast<uint8_t>(contextID), DUL_PRESENTATION_ACCEPT,
                                     sopClassUID, "", transferSyntax) != DulNormal)
        return cond_.COND_PushCondition(SrvPresentationContextError,
                                        SRV_Message(SrvPresentationContextError), kRoutine);
    if (LIST_Append(params->requestedPresentationContexts, ctx) != LST_NORMAL)
        return cond_.COND_PushCondition(SrvListFailure, SRV_Message(SrvListFailure), kRoutine);
    return SrvNormal;
}

// Message IDs are counted separately in each thread, so two threads can give out the same number.
// They tell messages apart only within the work of one thread. The result has 16 bits, so 65535 is
// followed by 0.
uint16_t SRV1::SRV_MessageIDOut() {
    // A failed lock or unlock ends the whole process, after the conditions are reported, instead
    // of giving out an ID.
    if (thr_.THR_Lock() != THR_NORMAL) {
        cond_.COND_ReportConditions();
        logLine(log_, "(SRV1::SRV_MessageIDOut) SRV_MessageIDOut unable to obtain mutex, exiting");
        std::exit(1);
    }
    // Per thread, and so per association served at once.
    uint16_t id = ++toolkitThreadState().messageID;
    if (thr_.THR_Unlock() != THR_NORMAL) {
        cond_.COND_ReportConditions();
        logLine(log_, "(SRV1::SRV_MessageIDOut) SRV_MessageIDOut unable to release mutex, exiting");
        std::exit(1);
    }
    return id;
}

void SRV1::SRV_Debug(bool flag) { ServiceClass::setDebug(flag); }

// Replaces the whole list; the first entry is the most preferred. It applies to storage classes
// and Verification only. With an empty list no syntax is acceptable for those, and their contexts
// are refused.
void SRV1::SRV_SetTransferSyntaxes(const std::vector<std::string>& preferred) {
    preferred_ = preferred;
}

// Returns the syntaxes the receiver takes for a class, best first. Storage classes are recognised
// by their UID prefix: 1.2.840.10008.5.1.4.1.1.2 matches and gets the preferred list, while the
// query class 1.2.840.10008.5.1.4.1.2.2.1 differs after 4.1 and gets the single default syntax. A
// null UID gets the default as well.
std::vector<std::string> SRV1::acceptableTransferSyntaxes(const char* abstractSyntax) const {
    static const char kStoragePrefix[] = "1.2.840.10008.5.1.4.1.1.";
    // The length leaves out the terminating zero, which would otherwise have to match too and rule
    // out each longer UID.
    const bool storage = abstractSyntax != nullptr && std::strncmp(abstractSyntax, kStoragePrefix,
                                                                   sizeof kStoragePrefix - 1) == 0;
    const bool verification =
        abstractSyntax != nullptr && std::strcmp(abstractSyntax, "1.2.840.10008.1.1") == 0;
    if (storage || verification) return preferred_;
    return {DICOM_TRANSFERLITTLEENDIAN};
}

// Goes through the receiver's list and returns the first entry that the proposal also contains.
// With A, B preferred and B, A proposed, the answer is A. An empty string stands for no common
// syntax or nothing proposed, and SRV_AcceptServiceClass turns it into a refusal.
std::string SRV1::SRV_ChooseTransferSyntax(const DulPresentationContext* requested) const {
    if (requested == nullptr || requested->proposedTransferSyntaxes == nullptr) return "";
    // The receiver's order decides, not the order of the proposal.
    for (const std::string& wanted : acceptableTransferSyntaxes(requested->abstractSyntax)) {
        for (LstNode* node = requested->proposedTransferSyntaxes->head; node != nullptr;
             node = node->next) {
            if (wanted == static_cast<DulTransferSyntaxItem*>(node)->transferSyntax) return wanted;
        }
    }
    return "";
}
