/*
 * Turns association parameters into PDU records and writes such records as bytes into buffers of
 * the caller. The work has two stages: the construct methods fill a record and add up its length,
 * then the stream methods write it, and for an association PDU the bytes written are compared with
 * that length. An association record owns linked lists, which dulFreeAssociatePduLists releases;
 * the simple and data records own nothing. Errors are pushed on the shared condition stack and
 * returned as the condition code.
 */
#include "dulconstruct.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "condition.h"
#include "dulcond.h"
#include "settings.h"
#include "synchlog.h"

namespace {

// Deletes the nodes as T, so the caller must name the type they were allocated as. The nodes go
// first and the list head last.
template <class T>
void freeNodes(LST_HEAD* list) {
    // A record whose construction stopped early still has null lists, and these are accepted here.
    if (list == nullptr || *list == nullptr) return;
    while (LstNode* node = LIST_TakeFirst(*list)) delete static_cast<T*>(node);
    LIST_Free(list);
}

// Accepts 1 to maximum characters; null counts as empty and fails. With maximum 16, a text of 16
// characters gives n = 16 and passes, while any longer one gives n = 17 and fails.
bool textFits(const char* text, size_t maximum) {
    // Reads at most maximum + 1 bytes: a full field without terminator is too long.
    size_t n = text == nullptr ? 0 : strnlen(text, maximum + 1);
    return n >= 1 && n <= maximum;
}

// Role bytes (SCU, SCP) for a role code other than RoleDefault.
void roleBytes(DulRole role, uint8_t* scu, uint8_t* scp) {
    // Whatever is neither RoleSCU nor RoleSCP ends as 1/1, so the caller has to filter out
    // RoleDefault first, as constructSCUSCPRoles does.
    if (role == RoleSCU) {
        *scu = 1;
        *scp = 0;
    } else if (role == RoleSCP) {
        *scu = 0;
        *scp = 1;
    } else {
        *scu = 1;
        *scp = 1;
    }
}

// A sub-item whose value is its text (a UID or a name), length as written.
void streamSubItem(const DulSubItem& sub, DulByteWriter& out) {
    out.item(sub.type, sub.reserved, sub.data, sub.length);
}

}  // namespace

// Releases what a built or a parsed association record owns. Each presentation context item has a
// transfer syntax list of its own, which must go before the item that holds its pointer. Null
// lists are skipped, so a half-built record can be passed.
void dulFreeAssociatePduLists(DulAssociatePdu& pdu) {
    if (pdu.presentationContextList != nullptr) {
        while (LstNode* node = LIST_TakeFirst(pdu.presentationContextList)) {
            auto* item = static_cast<DulPresentationContextItem*>(node);
            freeNodes<DulSubItem>(&item->transferSyntaxList);
            delete item;
        }
        LIST_Free(&pdu.presentationContextList);
    }
    freeNodes<DulRoleItem>(&pdu.userInfo.SCUSCPRoleList);
    freeNodes<DulExtendedItem>(&pdu.userInfo.extendedNegotiationList);
}

DULconstruct::DULconstruct(SettingsList& settings, ConditionClass& cond, DULmessage& message,
                           bool debug)
    : settings_(settings), cond_(cond), message_(message), log_(cond.synchLog()), debug_(debug) {}

void DULconstruct::Log(const char* line) const { logLine(log_, line); }

// Two lengths come out of this: item->length counts the text alone, while *length adds the 4 bytes
// of type, reserved byte and length field that the item takes up inside its parent. For
// "1.2.840.10008.1.2", 17 characters, they are 17 and 21. On failure neither the item nor *length
// is touched.
CONDITION DULconstruct::constructSubItem(const char* text, uint8_t type, DulSubItem* item,
                                         uint16_t* length) {
    // Checking first is what permits the later strlen, the narrowing to 16 bits and the copy into
    // the field. Empty text is refused as well, so callers must leave out optional items
    // themselves.
    if (!textFits(text, DUL_LEN_UID)) {
        return cond_.COND_PushCondition(DulIllegalServiceParameter,
                                        message_.DUL_Message(DulIllegalServiceParameter),
                                        text == nullptr ? "" : text);
    }
    item->type = type;
    item->reserved = 0;
    item->length = static_cast<uint16_t>(std::strlen(text));
    dulCopyField(item->data, text);
    *length = static_cast<uint16_t>(item->length + 4);
    return DulNormal;
}

// Builds the record in the order of the wire: titles, application context, presentation contexts,
// user information. The record is overwritten at the start, so one that still owns lists must be
// freed before it is passed in again. The length grows along with the items and has to match what
// streamAssociatePDU writes later.
CONDITION DULconstruct::constructAssociatePDU(DulAssociationParams* params, uint8_t type,
                                              DulAssociatePdu* pdu) {
    *pdu = DulAssociatePdu();
    pdu->type = type;
    pdu->reserved1 = 0;
    pdu->protocol = 1;
    pdu->reserved2[0] = pdu->reserved2[1] = 0;
    // The protocol version and the two reserved bytes after it. The PDU's own 6-byte head is not
    // part of its length.
    uint32_t length = 4;

    pdu->presentationContextList = LIST_New();
    pdu->userInfo.SCUSCPRoleList = LIST_New();
    // The extended negotiation list is not made here; it stays null unless a context has
    // information to send.
    if (pdu->presentationContextList == nullptr || pdu->userInfo.SCUSCPRoleList == nullptr) {
        dulFreeAssociatePduLists(*pdu);
        return cond_.COND_PushCondition(DulListCreateFailed,
                                        message_.DUL_Message(DulListCreateFailed),
                                        "constructAssociatePDU");
    }

    // From here on a failure is kept in cond, which makes the remaining stages skip themselves and
    // leads to the one cleanup at the end.
    CONDITION cond = DulNormal;
    if (!textFits(params->calledAPTitle, DUL_LEN_TITLE)) {
        cond = cond_.COND_PushCondition(DulIllegalServiceParameter,
                                        message_.DUL_Message(DulIllegalServiceParameter),
                                        "Called AP Title");
    } else if (!textFits(params->callingAPTitle, DUL_LEN_TITLE)) {
        cond = cond_.COND_PushCondition(DulIllegalServiceParameter,
                                        message_.DUL_Message(DulIllegalServiceParameter),
                                        "Calling AP Title");
    }
    if (cond == DulNormal) {
        dulCopyField(pdu->calledAPTitle, params->calledAPTitle);
        dulCopyField(pdu->callingAPTitle, params->callingAPTitle);
        // Two titles of 16 bytes and 32 reserved bytes, whatever the titles' real lengths. With
        // the 4 from above that makes 68; an application context name of 21 characters adds 25,
        // giving 93.
        length += 16 + 16 + 32;
        uint16_t itemLength = 0;
        cond = constructSubItem(params->applicationContextName, DUL_TYPEAPPLICATIONCONTEXT,
                                &pdu->applicationContext, &itemLength);
        length += itemLength;
    }
    if (cond == DulNormal && debug_) {
        Log(type == DUL_TYPEASSOCIATERQ
                ? "(DULconstruct::constructAssociatePDU) Constructing Associate RQ PDU"
                : "(DULconstruct::constructAssociatePDU) Constructing Associate AC PDU");
    }
    if (cond == DulNormal) {
        // A request describes what is proposed, an answer what was decided. A null list yields no
        // items here, and streamPresentationContext later refuses a record without any.
        LST_HEAD contexts = type == DUL_TYPEASSOCIATERQ ? params->requestedPresentationContexts
                                                        : params->acceptedPresentationContexts;
        for (LstNode* node = contexts == nullptr ? nullptr : LIST_First(contexts);
             node != nullptr && cond == DulNormal; node = node->next) {
            auto* item = new (std::nothrow) DulPresentationContextItem();
            if (item == nullptr) {
                cond = cond_.COND_PushCondition(
                    DulMallocError, message_.DUL_Message(DulMallocError), "constructAssociatePDU",
                    int(sizeof(DulPresentationContextItem)));
                break;
            }
            cond = constructPresentationContext(static_cast<DulPresentationContext*>(node), type,
                                                item);
            // Appended even when its construction failed: the item is then owned by the list, and
            // the cleanup below frees it with whatever it already holds. The loop ends through
            // cond.
            LIST_Append(pdu->presentationContextList, item);
            // An item's length excludes its own head of 4 bytes, which the enclosing PDU has to
            // count. The same holds for the user information below.
            length += item->length + 4u;
        }
    }
    if (cond == DulNormal) {
        cond = constructUserInfo(type, params, &pdu->userInfo);
        length += pdu->userInfo.length + 4u;
    }
    if (cond != DulNormal) {
        dulFreeAssociatePduLists(*pdu);
        return cond;
    }
    pdu->length = length;
    return DulNormal;
}

// A request item carries the abstract syntax and the proposed transfer syntaxes, an answer item a
// single transfer syntax and no abstract syntax. On failure the item keeps what it has so far, and
// the caller must free it together with its list.
CONDITION DULconstruct::constructPresentationContext(DulPresentationContext* context, uint8_t type,
                                                     DulPresentationContextItem* item) {
    item->contextID = context->presentationContextID;
    item->reserved = item->reserved1 = item->reserved2 = 0;
    item->result = context->result;
    item->transferSyntaxList = LIST_New();
    if (item->transferSyntaxList == nullptr) {
        return cond_.COND_PushCondition(DulListCreateFailed,
                                        message_.DUL_Message(DulListCreateFailed),
                                        "constructPresentationContext");
    }
    // Context ID, reserved byte, result and second reserved byte. A request with an abstract
    // syntax of 17 characters and transfer syntaxes of 17 and 19 then reaches 4 + 21 + 21 + 23 =
    // 69.
    uint32_t length = 4;
    uint16_t subLength = 0;
    if (type == DUL_TYPEASSOCIATERQ) {
        item->type = DUL_TYPEPRESENTATIONCONTEXTRQ;
        CONDITION cond = constructSubItem(context->abstractSyntax, DUL_TYPEABSTRACTSYNTAX,
                                          &item->abstractSyntax, &subLength);
        if (cond != DulNormal) return cond;
        length += subLength;
        LST_HEAD proposed = context->proposedTransferSyntaxes;
        // A proposal needs at least one transfer syntax, so an empty list fails the whole PDU
        // instead of sending a context nobody could accept.
        if (proposed == nullptr || LIST_Size(proposed) == 0) {
            return cond_.COND_PushCondition(DulListError, message_.DUL_Message(DulListError),
                                            "constructPresentationContext");
        }
        for (LstNode* node = LIST_First(proposed); node != nullptr; node = node->next) {
            auto* sub = new (std::nothrow) DulSubItem();
            if (sub == nullptr) {
                return cond_.COND_PushCondition(
                    DulMallocError, message_.DUL_Message(DulMallocError),
                    "constructPresentationContext", int(sizeof(DulSubItem)));
            }
            cond = constructSubItem(static_cast<DulTransferSyntaxItem*>(node)->transferSyntax,
                                    DUL_TYPETRANSFERSYNTAX, sub, &subLength);
            if (cond != DulNormal) {
                // The sub-item is not in the list yet, so the caller's cleanup would not find it.
                delete sub;
                return cond;
            }
            LIST_Append(item->transferSyntaxList, sub);
            length += subLength;
        }
    } else {
        item->type = DUL_TYPEPRESENTATIONCONTEXTAC;
        // With its length at zero, streamPresentationContext leaves the abstract syntax out of the
        // answer.
        item->abstractSyntax = DulSubItem();
        auto* sub = new (std::nothrow) DulSubItem();
        if (sub == nullptr) {
            return cond_.COND_PushCondition(DulMallocError, message_.DUL_Message(DulMallocError),
                                            "constructPresentationContext",
                                            int(sizeof(DulSubItem)));
        }
        // constructSubItem refuses empty text, so a context that was turned down must also have
        // some transfer syntax in this field, or the whole answer fails.
        CONDITION cond = constructSubItem(context->acceptedTransferSyntax, DUL_TYPETRANSFERSYNTAX,
                                          sub, &subLength);
        if (cond != DulNormal) {
            delete sub;
            return cond;
        }
        LIST_Append(item->transferSyntaxList, sub);
        length += subLength;
    }
    // The sum is kept in 32 bits so that an overflow of the 16-bit length field shows here rather
    // than being cut off by the cast.
    if (length > 0xffff) {
        return cond_.COND_PushCondition(DulIllegalServiceParameter,
                                        message_.DUL_Message(DulIllegalServiceParameter),
                                        "presentation context item longer than 65535 bytes");
    }
    item->length = static_cast<uint16_t>(length);
    return DulNormal;
}

// Fills the user information item: maximum length, implementation class UID, optional version
// name, then roles and extended negotiation. type decides whether the requester's or the
// acceptor's values are used. Lists filled before a failure stay in info for the caller to free.
CONDITION DULconstruct::constructUserInfo(uint8_t type, DulAssociationParams* params,
                                          DulUserInfoItem* info) {
    info->type = DUL_TYPEUSERINFO;
    info->reserved = 0;
    info->maxLength.type = DUL_TYPEMAXLENGTH;
    info->maxLength.reserved = 0;
    info->maxLength.length = 4;
    info->maxLength.maxLength = params->maxPDU;
    // The maximum length sub-item: 4 bytes of head and a 4-byte value.
    uint32_t length = 8;

    bool rq = type == DUL_TYPEASSOCIATERQ;
    uint16_t subLength = 0;
    CONDITION cond = constructSubItem(
        rq ? params->requesterImplementationClassUID : params->acceptorImplementationClassUID,
        DUL_TYPEIMPLEMENTATIONCLASSUID, &info->implementationClassUID, &subLength);
    if (cond != DulNormal) return cond;
    length += subLength;

    const char* version =
        rq ? params->requesterImplementationVersionName : params->acceptorImplementationVersionName;
    info->implementationVersionName = DulSubItem();
    // The version name is optional. An empty one must skip constructSubItem, which would treat it
    // as an error.
    if (version[0] != '\0') {
        cond = constructSubItem(version, DUL_TYPEIMPLEMENTATIONVERSIONNAME,
                                &info->implementationVersionName, &subLength);
        if (cond != DulNormal) return cond;
        length += subLength;
    }
    uint16_t roleLength = 0;
    cond = constructSCUSCPRoles(type, params, info->SCUSCPRoleList, &roleLength);
    if (cond != DulNormal) return cond;
    length += roleLength;
    uint32_t extendedLength = 0;
    cond =
        constructExtendedNegotiation(type, params, &info->extendedNegotiationList, &extendedLength);
    if (cond != DulNormal) return cond;
    length += extendedLength;
    // Also catches a role list that was too long: constructSCUSCPRoles caps its sum at 65535, and
    // with the 8 bytes counted at the start the total is at least 65543, which fails here.
    if (length > 0xffff) {
        return cond_.COND_PushCondition(DulIllegalServiceParameter,
                                        message_.DUL_Message(DulIllegalServiceParameter),
                                        "user information item longer than 65535 bytes");
    }
    info->length = static_cast<uint16_t>(length);
    return DulNormal;
}

CONDITION DULconstruct::constructSCUSCPRoles(uint8_t type, DulAssociationParams* params,
                                             LST_HEAD roleList, uint16_t* length) {
    bool rq = type == DUL_TYPEASSOCIATERQ;
    LST_HEAD contexts =
        rq ? params->requestedPresentationContexts : params->acceptedPresentationContexts;
    uint32_t total = 0;
    *length = 0;
    if (contexts == nullptr) return DulNormal;
    for (LstNode* node = LIST_First(contexts); node != nullptr; node = node->next) {
        auto* context = static_cast<DulPresentationContext*>(node);
        DulRole role = rq ? context->proposedSCRole : context->acceptedSCRole;
        // No item is sent for the default role; the receiving side reads a missing item as
        // RoleDefault.
        if (role == RoleDefault) continue;
        if (!textFits(context->abstractSyntax, DUL_LEN_UID)) {
            return cond_.COND_PushCondition(DulIllegalServiceParameter,
                                            message_.DUL_Message(DulIllegalServiceParameter),
                                            context->abstractSyntax);
        }
        auto* item = new (std::nothrow) DulRoleItem();
        if (item == nullptr) {
            return cond_.COND_PushCondition(DulMallocError, message_.DUL_Message(DulMallocError),
                                            "constructSCUSCPRoles", int(sizeof(DulRoleItem)));
        }
        item->type = DUL_TYPESCUSCPROLE;
        item->reserved = 0;
        dulCopyField(item->SOPClassUID, context->abstractSyntax);
        // The UID plus its 2-byte length field and the two role bytes. A UID of 17 characters
        // gives 21, and 25 in the total once the item's head is added.
        item->length = static_cast<uint16_t>(std::strlen(item->SOPClassUID) + 4);
        roleBytes(role, &item->scuRole, &item->scpRole);
        LIST_Append(roleList, item);
        total += item->length + 4u;
    }
    if (total > 0xffff) total = 0xffff;  // refused by the caller's length check
    *length = static_cast<uint16_t>(total);
    return DulNormal;
}

CONDITION DULconstruct::constructExtendedNegotiation(uint8_t type, DulAssociationParams* params,
                                                     LST_HEAD* list, uint32_t* length) {
    const bool rq = type == DUL_TYPEASSOCIATERQ;
    LST_HEAD contexts =
        rq ? params->requestedPresentationContexts : params->acceptedPresentationContexts;
    *length = 0;
    if (contexts == nullptr) return DulNormal;
    for (LstNode* node = LIST_First(contexts); node != nullptr; node = node->next) {
        auto* context = static_cast<DulPresentationContext*>(node);
        const uint8_t* info = rq ? context->proposedExtended : context->acceptedExtended;
        // The cap keeps the memcpy below within item->info, whatever length the context states.
        const uint8_t infoLength = std::min<uint8_t>(
            rq ? context->proposedExtendedLength : context->acceptedExtendedLength,
            DUL_LEN_EXTENDED);
        if (infoLength == 0) continue;
        if (!textFits(context->abstractSyntax, DUL_LEN_UID)) {
            return cond_.COND_PushCondition(DulIllegalServiceParameter,
                                            message_.DUL_Message(DulIllegalServiceParameter),
                                            context->abstractSyntax);
        }
        // One item per SOP class, however many contexts propose it.
        bool named = false;
        for (LstNode* n = *list == nullptr ? nullptr : LIST_First(*list); n != nullptr; n = n->next)
            named = named || std::strcmp(static_cast<DulExtendedItem*>(n)->SOPClassUID,
                                         context->abstractSyntax) == 0;
        // The first context naming a class supplies its information; that of later contexts with
        // the same class is not sent.
        if (named) continue;
        if (*list == nullptr) *list = LIST_New();
        auto* item = new (std::nothrow) DulExtendedItem();
        // One test covers both allocations. Deleting a null item does nothing, and a list that was
        // made stays in *list for the caller to free.
        if (*list == nullptr || item == nullptr) {
            delete item;
            return cond_.COND_PushCondition(DulMallocError, message_.DUL_Message(DulMallocError),
                                            "constructExtendedNegotiation",
                                            int(sizeof(DulExtendedItem)));
        }
        item->type = DUL_TYPESOPCLASSEXTENDED;
        dulCopyField(item->SOPClassUID, context->abstractSyntax);
        std::memcpy(item->info, info, infoLength);
        item->infoLength = infoLength;
        // The 2 is the UID's length field. A UID of 17 characters with 3 bytes of information
        // gives 22, and 26 with the head. The information has no length field, so its size follows
        // from the item's.
        item->length = static_cast<uint16_t>(2 + std::strlen(item->SOPClassUID) + infoLength);
        LIST_Append(*list, item);
        *length += item->length + 4u;
    }
    return DulNormal;
}

// Writes the context items and insists on at least one context, each with at least one transfer
// syntax. A failure can come after some bytes were written; streamAssociatePDU then returns with
// *written still 0, so the buffer must not be sent.
CONDITION DULconstruct::streamPresentationContext(LST_HEAD list, DulByteWriter& out) {
    if (list == nullptr || LIST_Size(list) == 0) {
        return cond_.COND_PushCondition(DulListError, message_.DUL_Message(DulListError),
                                        "streamPresentationContext");
    }
    for (LstNode* node = LIST_First(list); node != nullptr; node = node->next) {
        auto* item = static_cast<DulPresentationContextItem*>(node);
        if (item->transferSyntaxList == nullptr || LIST_Size(item->transferSyntaxList) == 0) {
            return cond_.COND_PushCondition(DulListError, message_.DUL_Message(DulListError),
                                            "streamPresentationContext");
        }
        // The length field is reserved here and filled by patch16 once the item's content has been
        // written behind it.
        const size_t length = out.itemHead(item->type, item->reserved);
        out.u8(item->contextID);
        out.u8(item->reserved1);
        out.u8(item->result);
        out.u8(item->reserved2);
        if (item->abstractSyntax.length != 0) streamSubItem(item->abstractSyntax, out);
        for (LstNode* t = LIST_First(item->transferSyntaxList); t != nullptr; t = t->next) {
            auto* sub = static_cast<DulSubItem*>(t);
            if (sub->length != 0) streamSubItem(*sub, out);
        }
        out.patch16(length);
    }
    return DulNormal;
}

// Writes a record made by constructAssociatePDU. Lengths of nested items are taken from the bytes
// written, not from the record, which is what makes the comparison at the end meaningful.
CONDITION DULconstruct::streamAssociatePDU(const DulAssociatePdu* pdu, uint8_t* buffer, size_t size,
                                           size_t* written) {
    *written = 0;
    if (size < size_t(pdu->length) + DUL_PDU_HEAD_LENGTH) {
        return cond_.COND_PushCondition(DulCodingError, message_.DUL_Message(DulCodingError),
                                        "buffer too short in streamAssociatePDU");
    }
    // The writer is limited to the record's computed size, not to the whole buffer, so spare room
    // cannot hide a record that writes more than it counted.
    DulByteWriter out(buffer, size_t(pdu->length) + DUL_PDU_HEAD_LENGTH);
    out.u8(pdu->type);
    out.u8(pdu->reserved1);
    const size_t pduLength = out.mark32();
    out.u16(pdu->protocol);
    out.bytes(pdu->reserved2, 2);
    // Titles are left-aligned in fields of spaces and travel without terminator.
    uint8_t titles[32];
    std::memset(titles, ' ', sizeof titles);
    // Relies on titles of at most 16 characters, which constructAssociatePDU has checked; a longer
    // one would run into the next field or past the array. "STORE" becomes its 5 letters and 11
    // spaces.
    std::memcpy(titles, pdu->calledAPTitle, std::strlen(pdu->calledAPTitle));
    std::memcpy(titles + 16, pdu->callingAPTitle, std::strlen(pdu->callingAPTitle));
    out.bytes(titles, sizeof titles);
    out.bytes(pdu->reserved3, sizeof pdu->reserved3);

    streamSubItem(pdu->applicationContext, out);

    CONDITION cond = streamPresentationContext(pdu->presentationContextList, out);
    if (cond != DulNormal) return cond;

    const DulUserInfoItem& info = pdu->userInfo;
    // This mark stays open until the role and extended items are written, because they lie inside
    // the user information item. Inner lengths are patched before outer ones.
    const size_t infoLength = out.itemHead(info.type, info.reserved);
    const size_t maxLength = out.itemHead(info.maxLength.type, info.maxLength.reserved);
    out.u32(info.maxLength.maxLength);
    out.patch16(maxLength);
    streamSubItem(info.implementationClassUID, out);
    if (info.implementationVersionName.length != 0)
        streamSubItem(info.implementationVersionName, out);
    if (info.SCUSCPRoleList != nullptr) {
        for (LstNode* node = LIST_First(info.SCUSCPRoleList); node != nullptr; node = node->next) {
            auto* role = static_cast<DulRoleItem*>(node);
            const size_t roleLength = out.itemHead(role->type, role->reserved);
            // The UID has a length field of its own inside the item, since the two role bytes
            // follow it.
            const size_t uidLength = out.mark16();
            out.bytes(role->SOPClassUID, std::strlen(role->SOPClassUID));
            out.patch16(uidLength);
            out.u8(role->scuRole);
            out.u8(role->scpRole);
            out.patch16(roleLength);
        }
    }
    if (info.extendedNegotiationList != nullptr) {
        for (LstNode* node = LIST_First(info.extendedNegotiationList); node != nullptr;
             node = node->next) {
            auto* extended = static_cast<DulExtendedItem*>(node);
            const size_t itemLength = out.itemHead(extended->type, extended->reserved);
            const size_t uidLength = out.mark16();
            out.bytes(extended->SOPClassUID, std::strlen(extended->SOPClassUID));
            out.patch16(uidLength);
            out.bytes(extended->info, extended->infoLength);
            out.patch16(itemLength);
        }
    }
    out.patch16(infoLength);
    out.patch32(pduLength);
    // The record's length, which sized the buffer, must be what was written.
    if (!out.ok() || out.position() != size_t(pdu->length) + DUL_PDU_HEAD_LENGTH) {
        return cond_.COND_PushCondition(DulCodingError, message_.DUL_Message(DulCodingError),
                                        "lengths do not add up in streamAssociatePDU");
    }
    *written = out.position();
    return DulNormal;
}

// Sets the type and the three codes and leaves the other fields at the defaults of DulSimplePdu,
// including the length that streamRejectReleaseAbortPDU writes.
void DULconstruct::constructAssociateRejectPDU(uint8_t result, uint8_t source, uint8_t reason,
                                               DulSimplePdu* pdu) {
    *pdu = DulSimplePdu();
    pdu->type = DUL_TYPEASSOCIATERJ;
    pdu->result = result;
    pdu->source = source;
    pdu->reason = reason;
}

void DULconstruct::constructReleaseRQPDU(DulSimplePdu* pdu) {
    *pdu = DulSimplePdu();
    pdu->type = DUL_TYPERELEASERQ;
}

void DULconstruct::constructReleaseRPPDU(DulSimplePdu* pdu) {
    *pdu = DulSimplePdu();
    pdu->type = DUL_TYPERELEASERP;
}

// An abort has no result code, so that byte keeps its default.
void DULconstruct::constructAbortPDU(uint8_t source, uint8_t reason, DulSimplePdu* pdu) {
    *pdu = DulSimplePdu();
    pdu->type = DUL_TYPEABORT;
    pdu->source = source;
    pdu->reason = reason;
}

// Reject, release request, release reply and abort share one layout: type, reserved byte, 4-byte
// length and four single bytes, 1 + 1 + 4 + 4 = 10 bytes. That is why one routine serves these
// kinds.
CONDITION DULconstruct::streamRejectReleaseAbortPDU(const DulSimplePdu* pdu, uint8_t* buffer,
                                                    size_t size, size_t* written) {
    *written = 0;
    if (size < DUL_SIMPLE_PDU_LENGTH) {
        return cond_.COND_PushCondition(DulCodingError, message_.DUL_Message(DulCodingError),
                                        "buffer too short in streamRejectReleaseAbortPDU");
    }
    DulByteWriter out(buffer, size);
    out.u8(pdu->type);
    out.u8(pdu->reserved1);
    out.u32(pdu->length);
    out.u8(pdu->reserved2);
    out.u8(pdu->result);
    out.u8(pdu->source);
    out.u8(pdu->reason);
    *written = out.position();
    return DulNormal;
}

// Describes a data PDU that holds exactly one fragment. The head keeps just the pointer to the
// data, so the data must stay valid until it has been sent.
void DULconstruct::constructDataPDUHead(const void* data, uint32_t fragmentLength, uint8_t pdvType,
                                        uint8_t presentationContextID, bool last,
                                        DulDataPduHead* head) {
    *head = DulDataPduHead();
    head->type = DUL_TYPEDATA;
    head->reserved = 0;
    // The PDU length counts the item's 4-byte length field, the context ID and the control header;
    // the item length counts the last two alone. A fragment of 1000 bytes gives 1006 and 1002.
    // fragmentLength must leave room for the 6, or the sum wraps.
    head->length = fragmentLength + 6;
    head->presentationDataLength = fragmentLength + 2;
    head->presentationContextID = presentationContextID;
    head->messageControlHeader = static_cast<uint8_t>(
        (pdvType == DUL_COMMANDPDV ? DUL_MCH_COMMAND : 0) | (last ? DUL_MCH_LAST : 0));
    head->data = data;
}

// Writes the 12 bytes in front of the fragment: 6 of PDU head, 4 of item length, the context ID
// and the control header. The fragment itself is not copied, so the caller has to send it right
// after these bytes.
CONDITION DULconstruct::streamDataPDUHead(const DulDataPduHead* head, uint8_t* buffer, size_t size,
                                          size_t* written) {
    *written = 0;
    if (size < DUL_DATA_PDU_HEAD_LENGTH) {
        return cond_.COND_PushCondition(DulCodingError, message_.DUL_Message(DulCodingError),
                                        "buffer too short in streamDataPDUHead");
    }
    DulByteWriter out(buffer, size);
    out.u8(head->type);
    out.u8(head->reserved);
    out.u32(head->length);
    out.u32(head->presentationDataLength);
    out.u8(head->presentationContextID);
    out.u8(head->messageControlHeader);
    *written = out.position();
    return DulNormal;
}
