/*
 * Turns a received A-ASSOCIATE PDU into a DulAssociatePdu record with lists of heap-allocated
 * nodes. parseAssociate reads the fixed part, then walks the variable items and hands presentation
 * contexts and user information to their own steps, each working on a reader confined to that
 * item's bytes. A step's result other than DulNormal ends the walk and becomes the result of the
 * whole parse. The PDU type is remembered in the object so that the steps can name it in their
 * errors. Nodes already on a list stay there after a failure, for the caller to free.
 */
#include "dulparse.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "condition.h"
#include "dulcond.h"
#include "settings.h"
#include "synchlog.h"

namespace {

// A received AE title: cut at its first NUL, trailing spaces removed, leading kept.
void titleFromWire(char (&field)[DUL_LEN_TITLE + 1], const uint8_t* bytes) {
    dulCopyField(field, reinterpret_cast<const char*>(bytes), DUL_LEN_TITLE);
    // Shortens from the end, so inner spaces survive: "MY AE   " becomes "MY AE", and a title of
    // nothing but spaces becomes the empty string.
    size_t n = std::strlen(field);
    while (n > 0 && field[n - 1] == ' ') field[--n] = '\0';
}

}  // namespace

// Settings, condition and message objects are held by reference and must outlive the parser. The
// log pointer is fetched once, here.
DULparse::DULparse(SettingsList& settings, ConditionClass& cond, DULmessage& message, bool debug)
    : settings_(settings), cond_(cond), message_(message), log_(cond.synchLog()), debug_(debug) {}

// The log line carries the specific reason, while the pushed condition names only the PDU type.
// Returning the push's result lets a caller report and leave in one statement.
CONDITION DULparse::illFormed(uint8_t pduType, const char* what) {
    logLine(log_, std::string("(DULparse::parseAssociate) ") + what);
    return cond_.COND_PushCondition(DulIllegalPdu, message_.DUL_Message(DulIllegalPdu), pduType);
}

// The record is overwritten without freeing anything, so lists left from an earlier parse must be
// freed before it is passed in again. After an error it holds whatever was read up to that point.
CONDITION DULparse::parseAssociate(const uint8_t* buffer, uint32_t pduLength,
                                   DulAssociatePdu* pdu) {
    *pdu = DulAssociatePdu();
    pdu->presentationContextList = LIST_New();
    pdu->userInfo.SCUSCPRoleList = LIST_New();
    // If just one of the two was made, it is already in the record and goes with the caller's
    // clean-up.
    if (pdu->presentationContextList == nullptr || pdu->userInfo.SCUSCPRoleList == nullptr) {
        return cond_.COND_PushCondition(
            DulListCreateFailed, message_.DUL_Message(DulListCreateFailed), "parseAssociate");
    }
    // pduLength does not count the PDU head, so a value of 68 gives a reader over 74 bytes,
    // exactly the fixed part with no items.
    DulByteReader in(buffer, size_t(pduLength) + DUL_PDU_HEAD_LENGTH);
    uint8_t titles[32];
    in.u8(pdu->type);
    // The steps below get no PDU record, so their error reports take the type from here.
    pduType_ = pdu->type;
    in.u8(pdu->reserved1);
    in.u32(pdu->length);
    in.u16(pdu->protocol);
    // Must come before the version test: a protocol field that could not be read is still 0 and
    // would be reported as an unsupported version instead of a short PDU.
    if (!in.ok()) return illFormed(pdu->type, "PDU shorter than its fixed part");
    // Bit 0 alone decides: 0x0003 is accepted, 0x0002 refused.
    if ((pdu->protocol & 1) == 0) {
        return cond_.COND_PushCondition(DulUnsupportedProtocol,
                                        message_.DUL_Message(DulUnsupportedProtocol),
                                        unsigned(pdu->protocol), 1u, "parseAssociate");
    }
    in.bytes(pdu->reserved2, 2);
    in.bytes(titles, sizeof titles);
    in.bytes(pdu->reserved3, sizeof pdu->reserved3);
    if (!in.ok()) return illFormed(pdu->type, "PDU shorter than its fixed part");
    titleFromWire(pdu->calledAPTitle, titles);
    titleFromWire(pdu->callingAPTitle, titles + 16);

    CONDITION cond = DulNormal;
    // Each round consumes at least the 4-byte item head, so even zero-length items move the loop
    // on. An item of length 16 takes 20 bytes.
    while (cond == DulNormal && in.remaining() > 0) {
        uint8_t type = 0, reserved = 0;
        uint16_t length = 0;
        DulByteReader item = in.item(type, reserved, length);
        if (!in.ok()) return illFormed(pdu->type, "item runs past the end of the PDU");
        switch (type) {
            case DUL_TYPEAPPLICATIONCONTEXT:
                pdu->applicationContext.type = type;
                pdu->applicationContext.reserved = reserved;
                pdu->applicationContext.length = length;
                // Needs no check, since the item reader spans exactly length bytes. Text too long
                // for the field is cut, while length keeps the value received. A repeated item
                // overwrites the earlier one.
                item.text(pdu->applicationContext.data, length);
                break;
            case DUL_TYPEPRESENTATIONCONTEXTRQ:
            case DUL_TYPEPRESENTATIONCONTEXTAC: {
                auto* context = new (std::nothrow) DulPresentationContextItem();
                if (context == nullptr) {
                    return cond_.COND_PushCondition(
                        DulMallocError, message_.DUL_Message(DulMallocError), "parseAssociate",
                        int(sizeof(DulPresentationContextItem)));
                }
                context->type = type;
                context->reserved = reserved;
                context->length = length;
                // Appended first so that the caller's clean-up frees it on every path.
                if (LIST_Append(pdu->presentationContextList, context) != LST_NORMAL) {
                    // The node never got onto the list, so nobody else would free it.
                    delete context;
                    return cond_.COND_PushCondition(
                        DulListError, message_.DUL_Message(DulListError), "parseAssociate");
                }
                // An error here must not delete context: the list owns it by now.
                cond = parsePresentationContext(type, context, item);
                break;
            }
            case DUL_TYPEUSERINFO:
                pdu->userInfo.type = type;
                pdu->userInfo.reserved = reserved;
                pdu->userInfo.length = length;
                cond = parseUserInfo(&pdu->userInfo, item);
                break;
            default:
                break;  // unknown items are passed over by their length
        }
    }
    return cond;
}

// Reads the four fixed bytes, then the sub-items. The context is already on the PDU's list, so the
// error returns leave it and its syntaxes alone.
CONDITION DULparse::parsePresentationContext(uint8_t type, DulPresentationContextItem* context,
                                             DulByteReader item) {
    item.u8(context->contextID);
    item.u8(context->reserved1);
    item.u8(context->result);
    item.u8(context->reserved2);
    if (!item.ok()) return illFormed(pduType_, "presentation context item shorter than 4 bytes");
    // Made before the test for refusal, so a refused context has an empty list rather than a null
    // one.
    context->transferSyntaxList = LIST_New();
    if (context->transferSyntaxList == nullptr) {
        return cond_.COND_PushCondition(DulListCreateFailed,
                                        message_.DUL_Message(DulListCreateFailed),
                                        "parsePresentationContext");
    }
    // A refused context's sub-items mean nothing.
    if (type == DUL_TYPEPRESENTATIONCONTEXTAC && context->result != 0) return DulNormal;

    // Sub-items of other types need no branch, as item() has already moved past their values.
    while (item.remaining() > 0) {
        uint8_t subType = 0, reserved = 0;
        uint16_t length = 0;
        DulByteReader value = item.item(subType, reserved, length);
        if (!item.ok())
            return illFormed(pduType_, "sub-item runs past its presentation context item");
        // A second abstract syntax replaces the first, whereas transfer syntaxes accumulate in the
        // order received.
        if (subType == DUL_TYPEABSTRACTSYNTAX) {
            context->abstractSyntax.type = subType;
            context->abstractSyntax.reserved = reserved;
            context->abstractSyntax.length = length;
            value.text(context->abstractSyntax.data, length);
        } else if (subType == DUL_TYPETRANSFERSYNTAX) {
            auto* syntax = new (std::nothrow) DulSubItem();
            if (syntax == nullptr) {
                return cond_.COND_PushCondition(
                    DulMallocError, message_.DUL_Message(DulMallocError),
                    "parsePresentationContext", int(sizeof(DulSubItem)));
            }
            syntax->type = subType;
            syntax->reserved = reserved;
            syntax->length = length;
            value.text(syntax->data, length);
            if (LIST_Append(context->transferSyntaxList, syntax) != LST_NORMAL) {
                delete syntax;
                return cond_.COND_PushCondition(DulListError, message_.DUL_Message(DulListError),
                                                "parsePresentationContext");
            }
        }
    }
    return DulNormal;
}

// Adds to the record rather than resetting it: a second user information item overwrites the
// single fields but extends the lists. The role list must exist beforehand; the extended
// negotiation list is made on demand.
CONDITION DULparse::parseUserInfo(DulUserInfoItem* userInfo, DulByteReader item) {
    while (item.remaining() > 0) {
        uint8_t subType = 0, reserved = 0;
        uint16_t length = 0;
        DulByteReader value = item.item(subType, reserved, length);
        if (!item.ok()) return illFormed(pduType_, "sub-item runs past its user information item");
        switch (subType) {
            case DUL_TYPEMAXLENGTH:
                userInfo->maxLength.type = subType;
                userInfo->maxLength.reserved = reserved;
                userInfo->maxLength.length = length;
                // Bytes beyond the first four are ignored.
                if (!value.u32(userInfo->maxLength.maxLength)) {
                    return illFormed(pduType_, "maximum length sub-item shorter than 4 bytes");
                }
                break;
            case DUL_TYPEIMPLEMENTATIONCLASSUID:
            case DUL_TYPEIMPLEMENTATIONVERSIONNAME: {
                // Both sub-items have the same layout, so one branch fills whichever record the
                // type selects.
                DulSubItem& sub = subType == DUL_TYPEIMPLEMENTATIONCLASSUID
                                      ? userInfo->implementationClassUID
                                      : userInfo->implementationVersionName;
                sub.type = subType;
                sub.reserved = reserved;
                sub.length = length;
                value.text(sub.data, length);
                break;
            }
            case DUL_TYPESCUSCPROLE: {
                auto* role = new (std::nothrow) DulRoleItem();
                if (role == nullptr) {
                    return cond_.COND_PushCondition(DulMallocError,
                                                    message_.DUL_Message(DulMallocError),
                                                    "parseUserInfo", int(sizeof(DulRoleItem)));
                }
                role->type = subType;
                role->reserved = reserved;
                role->length = length;
                uint16_t uidLength = 0;
                value.u16(uidLength);
                value.text(role->SOPClassUID, uidLength);
                value.u8(role->scuRole);
                value.u8(role->scpRole);
                // One check covers all four reads, because a refused read makes the later ones
                // fail too. With a UID length of 20 the value needs 2 + 20 + 1 + 1 = 24 bytes.
                if (!value.ok()) {
                    delete role;
                    return illFormed(pduType_, "role item shorter than its UID length says");
                }
                if (LIST_Append(userInfo->SCUSCPRoleList, role) != LST_NORMAL) {
                    delete role;
                    return cond_.COND_PushCondition(
                        DulListError, message_.DUL_Message(DulListError), "parseUserInfo");
                }
                break;
            }
            case DUL_TYPESOPCLASSEXTENDED: {
                // SOP class UID, then the service class's application information (the
                // rest of the sub-item).
                auto* extended = new (std::nothrow) DulExtendedItem();
                if (extended == nullptr) {
                    return cond_.COND_PushCondition(DulMallocError,
                                                    message_.DUL_Message(DulMallocError),
                                                    "parseUserInfo", int(sizeof(DulExtendedItem)));
                }
                extended->type = subType;
                extended->reserved = reserved;
                extended->length = length;
                uint16_t uidLength = 0;
                value.u16(uidLength);
                value.text(extended->SOPClassUID, uidLength);
                // Tested before the node goes onto a list, so deleting it is enough. The outer
                // reader already stands behind this sub-item, and the loop carries on with the
                // next.
                if (!value.ok()) {
                    // Only an offer: a malformed one is passed over, the association goes on.
                    delete extended;
                    logLine(log_,
                            "(DULparse::parseAssociate) extended negotiation item shorter "
                            "than its UID length says; left out");
                    break;
                }
                // Whatever follows the UID is the information: a sub-item of length 30 with a
                // 20-byte UID leaves 30 - 2 - 20 = 8 bytes. Anything beyond DUL_LEN_EXTENDED is
                // dropped without an error, and infoLength counts the bytes kept.
                const size_t kept = std::min<size_t>(value.remaining(), DUL_LEN_EXTENDED);
                value.bytes(extended->info, kept);
                extended->infoLength = static_cast<uint8_t>(kept);
                // A null list therefore means that no usable extended item was received, or that
                // the list could not be made.
                if (userInfo->extendedNegotiationList == nullptr)
                    userInfo->extendedNegotiationList = LIST_New();
                if (userInfo->extendedNegotiationList == nullptr ||
                    LIST_Append(userInfo->extendedNegotiationList, extended) != LST_NORMAL) {
                    // Reached with or without a list; either way the node is still owned here.
                    delete extended;
                    return cond_.COND_PushCondition(
                        DulListError, message_.DUL_Message(DulListError), "parseUserInfo");
                }
                break;
            }
            default:
                break;  // asynchronous operations window, user identity and the like
        }
    }
    return DulNormal;
}
