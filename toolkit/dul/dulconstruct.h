// Builds the upper layer's PDUs from the association parameters and serialises them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cond.h"
#include "dulpdu.h"
#include "dulstructures.h"

class ConditionClass;
class DULmessage;
class SettingsList;
class SynchLog;

class DULconstruct {
  public:
    DULconstruct(SettingsList& settings, ConditionClass& cond, DULmessage& message, bool debug);
    // Copying is disabled, so there is one builder per set of references and it is passed on by
    // reference.
    DULconstruct(const DULconstruct&) = delete;
    DULconstruct& operator=(const DULconstruct&) = delete;

    void setDebug(bool flag) { debug_ = flag; }

    // type DUL_TYPEASSOCIATERQ or DUL_TYPEASSOCIATEAC. On failure the lists already made
    // are freed again; on success the caller frees them with dulFreeAssociatePduLists.
    CONDITION constructAssociatePDU(DulAssociationParams* params, uint8_t type,
                                    DulAssociatePdu* pdu);
    // Writes pdu->length + 6 bytes.
    CONDITION streamAssociatePDU(const DulAssociatePdu* pdu, uint8_t* buffer, size_t size,
                                 size_t* written);

    CONDITION constructPresentationContext(DulPresentationContext* context, uint8_t type,
                                           DulPresentationContextItem* item);
    CONDITION constructSCUSCPRoles(uint8_t type, DulAssociationParams* params, LST_HEAD roleList,
                                   uint16_t* length);
    // The SOP Class Extended Negotiation items of the contexts that carry application
    // information (proposed for a request, accepted for an answer), one per class; *list is
    // made when the first is.
    CONDITION constructExtendedNegotiation(uint8_t type, DulAssociationParams* params,
                                           LST_HEAD* list, uint32_t* length);

    void constructAssociateRejectPDU(uint8_t result, uint8_t source, uint8_t reason,
                                     DulSimplePdu* pdu);
    void constructReleaseRQPDU(DulSimplePdu* pdu);
    void constructReleaseRPPDU(DulSimplePdu* pdu);
    void constructAbortPDU(uint8_t source, uint8_t reason, DulSimplePdu* pdu);
    // One writer serves reject, release and abort PDUs alike, because all of them are built into a
    // DulSimplePdu.
    CONDITION streamRejectReleaseAbortPDU(const DulSimplePdu* pdu, uint8_t* buffer, size_t size,
                                          size_t* written);

    // pdvType DUL_COMMANDPDV or DUL_DATASETPDV.
    void constructDataPDUHead(const void* data, uint32_t fragmentLength, uint8_t pdvType,
                              uint8_t presentationContextID, bool last, DulDataPduHead* head);
    // The head is streamed apart from the fragment, so large data need not be copied into the
    // buffer.
    CONDITION streamDataPDUHead(const DulDataPduHead* head, uint8_t* buffer, size_t size,
                                size_t* written);

  private:
    CONDITION constructSubItem(const char* text, uint8_t type, DulSubItem* item, uint16_t* length);
    CONDITION constructUserInfo(uint8_t type, DulAssociationParams* params, DulUserInfoItem* info);
    CONDITION streamPresentationContext(LST_HEAD list, DulByteWriter& out);
    void Log(const char* line) const;

    [[maybe_unused]] SettingsList& settings_;
    ConditionClass& cond_;
    DULmessage& message_;
    SynchLog* log_;
    bool debug_;
};
