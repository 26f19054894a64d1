/*
 * Passes a retrieve on to another instance and reports what came of it. The address is split, an
 * association proposing the Study Root move class is opened, one command and its identifier are
 * sent, and responses are read until one is not pending. A failure at any step goes through one
 * lambda that reports every requested instance as failed. Once the association parameters are set
 * up, a scope guard ends the association and frees the parameter lists on whichever return is
 * taken.
 */
#include "MoveRelay.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ServerOptions.h"
#include "ToolkitContext.h"
#include "condition.h"
#include "dcm.h"
#include "dcmobjecthandle.h"
#include "dulcond.h"
#include "dulprotocol.h"
#include "messages.h"
#include "messagetransfer.h"
#include "negotiation.h"
#include "send.h"
#include "storage.h"
#include "uid.h"

namespace {

constexpr const char* kStudyRootMove = "1.2.840.10008.5.1.4.1.2.2.2";
constexpr uint32_t TAG_QUERYLEVEL = 0x00080052;
constexpr uint32_t TAG_SOPINSTANCEUID = 0x00080018;
constexpr uint32_t TAG_FAILEDSOPINSTANCEUIDLIST = 0x00080058;

// Takes conditions off the stack down to a depth noted earlier, so those the caller already had
// pending stay in place.
void dropConditions(ToolkitContext& kit, int depth) {
    while (ConditionClass::depth() > depth) kit.cond->COND_TakeCondition(false);
}

bool addText(ToolkitContext& kit, DcmObject** object, uint32_t tag, DcmVR vr,
             const std::string& value, uint32_t multiplicity) {
    DcmElement e{};
    e.tag = tag;
    e.vr = vr;
    // The multiplicity must match the backslash-separated values in the text: 1.2\1.3 has length 7
    // and multiplicity 2.
    e.vm = multiplicity;
    e.length = static_cast<uint32_t>(value.size());
    e.value = const_cast<char*>(value.c_str());
    return kit.dcm->DCM_ModifyElement(object, &e, 1, nullptr, 0, nullptr) == DCM_NORMAL;
}

}  // namespace

RelayOutcome relayMove(ToolkitContext& kit, DulNetworkKey** network, const std::string& ownTitle,
                       const std::string& address, const std::string& destination,
                       const std::vector<std::string>& instanceUIDs, uint32_t maxPDU) {
    RelayOutcome outcome;
    const int depth = ConditionClass::depth();
    // Starts from a fresh outcome, so no partial counts survive a failure. The count is capped to
    // fit 16 bits while the list stays complete: 70000 instances give failed 65535 and 70000 UIDs.
    auto fail = [&](const std::string& why) {
        outcome = RelayOutcome{};
        outcome.failed = static_cast<uint16_t>(std::min<size_t>(instanceUIDs.size(), 0xFFFF));
        outcome.failedUIDs = instanceUIDs;
        outcome.problem = why;
        dropConditions(kit, depth);
        return outcome;
    };
    // ARCH@pacs:104 calls ARCH at pacs:104, whereas @pacs:104 leaves an empty title and is refused
    // below.
    const auto at = address.find('@');
    const std::string called = at == std::string::npos ? ownTitle : address.substr(0, at);
    const std::string hostPort = at == std::string::npos ? address : address.substr(at + 1);
    if (called.empty() || hostPort.find(':') == std::string::npos)
        return fail("the address " + address + " is not host:port or AE@host:port");

    DulAssociationParams p{};
    dulCopyField(p.applicationContextName, "1.2.840.10008.3.1.1.1");
    dulCopyField(p.callingAPTitle, ownTitle.c_str());
    dulCopyField(p.calledAPTitle, called.c_str());
    p.maxPDU = maxPDU;
    dulCopyField(p.callingPresentationAddress, "calling presentation addr");
    dulCopyField(p.calledPresentationAddress, hostPort.c_str());
    dulCopyField(p.requesterImplementationClassUID, KELDRIN_IMPLEMENTATION_CLASS_UID);
    dulCopyField(p.requesterImplementationVersionName, serveroptions::kImplementationVersionName);
    DulAssociationKey* association = nullptr;
    // Holds references, so it sees the association key as it stands at the return, not as it was
    // here. A usable association is released in order and a broken one aborted; the parameter
    // lists are freed even if no association came about.
    struct Cleanup {
        ToolkitContext& kit;
        DulAssociationParams& p;
        DulAssociationKey*& association;
        ~Cleanup() {
            if (association != nullptr) {
                if (associationUsable(association))
                    kit.dul->DUL_ReleaseAssociation(&association);
                else
                    kit.dul->DUL_AbortAssociation(&association);
                kit.dul->DUL_DropAssociation(&association);
            }
            kit.dul->DUL_FreeParameterLists(&p);
        }
    } cleanup{kit, p, association};
    if (kit.srv1->SRV_RequestServiceClass(kStudyRootMove, RoleDefault, &p) != SrvNormal)
        return fail("the association could not be proposed");
    if (kit.dul->DUL_RequestAssociation(network, &p, &association) != DulNormal) {
        // Cleared so that the guard does not try to release or abort an association that was never
        // established.
        association = nullptr;
        return fail("no association with " + called + " at " + hostPort);
    }
    // A peer can accept the association and still turn down the presentation context, so this is
    // checked before anything is sent.
    DulPresentationContext* context = Storage::findPresentationCtx(&p, kStudyRootMove);
    if (context == nullptr) return fail(called + " does not take a Study Root C-MOVE");

    // Backslash separates the values of a multi-valued DICOM element, so three UIDs are joined by
    // two of them.
    std::string list;
    for (const std::string& uid : instanceUIDs) list += (list.empty() ? "" : "\\") + uid;
    DcmObjectHandle identifier(*kit.dcm);
    if (kit.dcm->DCM_CreateObject(identifier.out(), 0) != DCM_NORMAL ||
        !addText(kit, identifier.out(), TAG_QUERYLEVEL, DCM_CS, "IMAGE", 1) ||
        !addText(kit, identifier.out(), TAG_SOPINSTANCEUID, DCM_UI, list,
                 static_cast<uint32_t>(instanceUIDs.size())))
        return fail("the request could not be made");
    MsgCMoveReq request{};
    request.type = MSG_K_C_MOVE_REQ;
    request.messageID = kit.srv1->SRV_MessageIDOut();
    request.dataSetType = DCM_CMDDATAIDENTIFIER;
    request.priority = DCM_PRIORITYMEDIUM;
    dulCopyField(request.moveDestination, destination.c_str());
    dulCopyField(request.classUID, kStudyRootMove);
    DcmObjectHandle command(*kit.dcm);
    if (kit.msg->MSG_BuildCommand(&request, command.out()) != MsgNormal)
        return fail("the request could not be made");
    if (kit.send->SRV_SendCommand(&association, context, command.out()) != SrvNormal ||
        kit.send->SRV_SendDataSet(&association, context, identifier.out(), nullptr, nullptr) !=
            SrvNormal)
        return fail("the request could not be sent to " + called);

    // Pending responses until the final one; each awaited at most the association time-out.
    for (;;) {
        uint8_t contextID = 0;
        uint16_t commandField = 0;
        MsgType type = MSG_K_NONE;
        MsgHeader* answer = nullptr;
        if (kit.service->SRV_ReceiveCommand(&association, &p, 1, -1, &contextID, &commandField,
                                            &type, &answer) != SrvNormal)
            return fail(called + " did not answer the C-MOVE");
        // The cast below is valid only for this message type. From here on each path frees the
        // answer, and its fields are copied out first.
        if (type != MSG_K_C_MOVE_RESP) {
            kit.msg->MSG_Free(&answer);
            return fail(called + " answered with another command");
        }
        auto* response = reinterpret_cast<MsgCMoveResp*>(answer);
        DcmObjectHandle failedList(*kit.dcm);
        // An announced data set is read even with a pending response, because it precedes the next
        // command on the association. The handle is new in each round, so only the final
        // response's list is used later.
        if (response->dataSetType != DCM_CMDDATANULL &&
            kit.service->SRV_ReceiveDataSet(&association, &p, 1, -1, nullptr, failedList.out()) !=
                SrvNormal) {
            kit.msg->MSG_Free(&answer);
            return fail(called + " sent a response that could not be read");
        }
        const uint16_t status = response->status;
        if (status == 0xFF00 || status == 0xFF01) {
            kit.msg->MSG_Free(&answer);
            continue;
        }
        outcome.completed = response->completedSubOperations;
        outcome.failed = response->failedSubOperations;
        outcome.warning = response->warningSubOperations;
        kit.msg->MSG_Free(&answer);
        // Counts decide whether a non-zero status is a result or a refusal: 3 completed and 1
        // failed is returned as counted, while all zeros with status A801 fails every instance.
        // Zero counts with status 0000 are returned as they are.
        const bool counted = outcome.completed + outcome.failed + outcome.warning > 0;
        if (!counted && status != 0x0000) {
            char text[8];
            std::snprintf(text, sizeof text, "%04X", status);
            return fail(called + " refused the C-MOVE with status " + text);
        }
        if (outcome.failed > 0) {
            std::string uids(64 * instanceUIDs.size() + 1, '\0');
            DcmElement e{};
            e.tag = TAG_FAILEDSOPINSTANCEUIDLIST;
            e.vr = DCM_UI;
            // One less than the buffer, which leaves its last zero as the terminator that strlen
            // needs below.
            e.length = static_cast<uint32_t>(uids.size() - 1);
            e.value = &uids[0];
            if (failedList && kit.dcm->DCM_ParseObject(failedList.out(), &e, 1, nullptr, 0,
                                                       nullptr) == DCM_NORMAL) {
                uids.resize(std::strlen(uids.c_str()));
                std::string::size_type start = 0;
                // For 1.2\1.3 the first round takes 1.2 and moves start to 4, and the second takes
                // 1.3 and breaks. A trailing backslash adds no empty entry, since start then
                // equals the size.
                while (start < uids.size()) {
                    const auto end = uids.find('\\', start);
                    outcome.failedUIDs.push_back(uids.substr(
                        start, end == std::string::npos ? std::string::npos : end - start));
                    if (end == std::string::npos) break;
                    start = end + 1;
                }
            } else {
                // The peer counted failures without a readable list, so every requested instance
                // is named; the list can then be longer than the failed count.
                outcome.failedUIDs = instanceUIDs;
            }
        }
        dropConditions(kit, depth);
        return outcome;
    }
}
