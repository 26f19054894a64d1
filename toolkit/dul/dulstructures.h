// Records that cross the border of the upper layer.
#pragma once

#include <cstdint>
#include <cstring>

#include "intrusivelist.h"

constexpr int DUL_LEN_TITLE = 16;
constexpr int DUL_LEN_NAME = 64;
constexpr int DUL_LEN_UID = 64;
constexpr int DUL_LEN_NODE = 63;
constexpr int DUL_LEN_ADDRESS = 64;
// Service-class application information of SOP Class Extended Negotiation kept per
// context; longer information is cut (the query/retrieve classes use at most 5 bytes).
constexpr int DUL_LEN_EXTENDED = 16;

// Copies text into a fixed field of capacity+1 bytes, cut to fit and terminated.
template <size_t N>
inline void dulCopyField(char (&field)[N], const char* text) {
    if (text == nullptr) {
        field[0] = '\0';
        return;
    }
    size_t n = std::strlen(text);
    if (n > N - 1) n = N - 1;
    std::memcpy(field, text, n);
    field[n] = '\0';
}
// Same, from bytes that need not be terminated.
template <size_t N>
inline void dulCopyField(char (&field)[N], const char* bytes, size_t length) {
    if (length > N - 1) length = N - 1;
    std::memcpy(field, bytes, length);
    field[length] = '\0';
}

enum DulRole : uint8_t {
    RoleDefault = 0,
    RoleSCU = 1,
    RoleSCP = 2,
    RoleBoth = 3,
};

struct DulTransferSyntaxItem : LstNode {
    char transferSyntax[DUL_LEN_UID + 1];
};

struct DulPresentationContext : LstNode {
    uint8_t presentationContextID;
    char abstractSyntax[DUL_LEN_UID + 1];
    LST_HEAD proposedTransferSyntaxes;
    char acceptedTransferSyntax[DUL_LEN_UID + 1];
    uint8_t result;
    DulRole proposedSCRole;
    DulRole acceptedSCRole;
    // SOP Class Extended Negotiation for the context's abstract syntax: what the requester
    // proposed and what the acceptor answered (length 0: none).
    uint8_t proposedExtended[DUL_LEN_EXTENDED];
    uint8_t proposedExtendedLength;
    uint8_t acceptedExtended[DUL_LEN_EXTENDED];
    uint8_t acceptedExtendedLength;
};

// Presentation-context results.
enum : uint8_t {
    DUL_PRESENTATION_ACCEPT = 0,
    DUL_PRESENTATION_USER_REJECT = 1,
    DUL_PRESENTATION_NOREASON = 2,
    DUL_PRESENTATION_ABSTRACT_SYNTAX_UNSUPPORTED = 3,
    DUL_PRESENTATION_TRANSFER_SYNTAX_UNSUPPORTED = 4,
};

struct DulAssociationParams {
    char applicationContextName[DUL_LEN_NAME + 1];
    char callingAPTitle[DUL_LEN_TITLE + 1];
    char calledAPTitle[DUL_LEN_TITLE + 1];
    char respondingAPTitle[DUL_LEN_TITLE + 1];
    uint32_t maxPDU;
    uint16_t result;
    uint16_t resultSource;
    uint16_t diagnostic;
    char callingPresentationAddress[DUL_LEN_NODE + 1];
    char calledPresentationAddress[DUL_LEN_ADDRESS + 1];
    LST_HEAD requestedPresentationContexts;
    LST_HEAD acceptedPresentationContexts;
    uint16_t maxOperationsInvoked;
    uint16_t maxOperationsPerformed;
    char requesterImplementationClassUID[DUL_LEN_UID + 1];
    char requesterImplementationVersionName[DUL_LEN_TITLE + 1];
    char acceptorImplementationClassUID[DUL_LEN_UID + 1];
    char acceptorImplementationVersionName[DUL_LEN_TITLE + 1];
    uint32_t peerMaxPDU;
};

struct DulRejectParams {
    uint8_t result;  // 1 rejected-permanent, 2 rejected-transient
    uint8_t source;
    uint8_t reason;
};

enum : uint8_t {
    DUL_REJECT_PERMANENT = 1,
    DUL_REJECT_TRANSIENT = 2,
};

// Source of an A-ASSOCIATE-RJ: the service user, or the provider's ACSE side.
enum : uint8_t {
    DUL_REJECT_USER = 1,
    DUL_REJECT_PROVIDER = 2,
};

// A-ABORT source (the service user's own decision, or the upper layer's finding) and
// the reasons the upper layer gives.
enum : uint8_t {
    DUL_ABORT_USER = 0,
    DUL_ABORT_PROVIDER = 2,
    DUL_ABORT_NO_REASON = 0,
    DUL_ABORT_UNRECOGNIZED_PDU = 1,
    DUL_ABORT_UNEXPECTED_PDU = 2,
    DUL_ABORT_INVALID_PARAMETER = 6,
};

enum : uint8_t {
    DUL_COMMANDPDV = 0,
    DUL_DATASETPDV = 1,
};

struct DulPdv {
    uint32_t fragmentLength;
    uint8_t presentationContextID;
    uint8_t pdvType;
    uint32_t lastFragment;
    void* data;
};

struct DulPdvList {
    uint32_t count;
    DulPdv* pdv;
};

// Frees a list of presentation contexts with their transfer-syntax lists, and the list
// itself; the variable becomes none. A variable that is already none is left alone.
void dulFreeContextList(LST_HEAD* list);

// Owns a list of presentation contexts until release() hands it on; freed otherwise.
class DulContextList {
  public:
    DulContextList() = default;
    explicit DulContextList(LST_HEAD list) : list_(list) {}
    ~DulContextList() { dulFreeContextList(&list_); }
    DulContextList(const DulContextList&) = delete;
    DulContextList& operator=(const DulContextList&) = delete;

    LST_HEAD get() const { return list_; }
    LST_HEAD* out() { return &list_; }
    LST_HEAD release() {
        LST_HEAD list = list_;
        list_ = nullptr;
        return list;
    }

  private:
    LST_HEAD list_ = nullptr;
};

// Handles owned by the upper layer (transport keys).
struct DulNetworkKey;
struct DulAssociationKey;
