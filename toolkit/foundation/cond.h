// Condition values: value x 65536 + facility x 16 + severity.
#pragma once

#include <cstdint>

using CONDITION = uint32_t;

enum Facility : uint32_t {
    FAC_DUL = 0x001,
    FAC_LIST = 0x004,
    FAC_COND = 0x006,
    FAC_SRV = 0x008,
    FAC_DCM = 0x009,
    FAC_MSG = 0x00a,
    FAC_IAP = 0x00e,
    FAC_UID = 0x012,
    FAC_THR = 0x024,
    FAC_APP = 0xfff,
};

enum Severity : uint32_t {
    SEV_SUCC = 1,
    SEV_ERROR = 2,
    SEV_INFORM = 3,
    SEV_FATAL = 4,
    SEV_WARNING = 5,
};

constexpr CONDITION FORM_COND(uint32_t facility, uint32_t severity, uint32_t value) {
    return (value << 16) | ((facility & 0xfff) << 4) | (severity & 0xf);
}

constexpr uint32_t CONDITION_Severity(CONDITION c) { return c & 0xf; }
constexpr uint32_t CONDITION_Facility(CONDITION c) { return (c >> 4) & 0xfff; }
constexpr uint32_t CONDITION_Value(CONDITION c) { return c >> 16; }
constexpr bool CONDITION_IsError(CONDITION c) { return CONDITION_Severity(c) == SEV_ERROR; }

// One entry of a facility's message table; a table ends with an entry whose text is null.
struct CondMessage {
    CONDITION condition;
    const char* text;
};

// Looks a condition up in a message table; null when the table does not hold it.
const char* condMessageLookup(const CondMessage* table, CONDITION condition);
