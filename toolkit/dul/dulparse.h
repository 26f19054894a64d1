// Reads an A-ASSOCIATE-RQ or -AC back into the in-memory form DULconstruct builds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cond.h"
#include "dulpdu.h"

class ConditionClass;
class DULmessage;
class SettingsList;
class SynchLog;

class DULparse {
  public:
    DULparse(SettingsList& settings, ConditionClass& cond, DULmessage& message, bool debug);
    DULparse(const DULparse&) = delete;
    DULparse& operator=(const DULparse&) = delete;

    void setDebug(bool flag) { debug_ = flag; }

    // buffer holds the whole PDU from its first byte: pduLength + 6 bytes, pduLength
    // being the length from its head. The caller frees the lists of pdu with
    // dulFreeAssociatePduLists whatever the result.
    CONDITION parseAssociate(const uint8_t* buffer, uint32_t pduLength, DulAssociatePdu* pdu);

    // Steps of parseAssociate: item is a reader over the item's value (the bytes behind
    // its 4-byte head); the record's type and length are already set.
    CONDITION parsePresentationContext(uint8_t type, DulPresentationContextItem* context,
                                       DulByteReader item);
    CONDITION parseUserInfo(DulUserInfoItem* userInfo, DulByteReader item);

  private:
    CONDITION illFormed(uint8_t pduType, const char* what);

    [[maybe_unused]] SettingsList& settings_;
    ConditionClass& cond_;
    DULmessage& message_;
    SynchLog* log_;
    bool debug_;
    uint8_t pduType_ = 0;
};
