// The table of well-known UIDs (SOP classes, transfer syntaxes, the application context)
// and their names, and the system's own implementation class UID.
#pragma once

#include <cstdint>

#include "cond.h"
#include "uidcond.h"

class SettingsList;
class ConditionClass;
class SynchLog;

// The implementation class UID this system sends in every association (29 characters):
// 2.25 followed by the integer value of the version-4 UUID
// 00000000-0000-4909-9349-dc8f37acc33c (random bits, the leading 48 bits chosen zero so
// that the whole UID fits 29 characters without cutting anything).
constexpr const char* KELDRIN_IMPLEMENTATION_CLASS_UID = "2.25.344909387202652034351932";
// Our organisation code (originator of the first table row).
constexpr const char* KELDRIN_ORGANISATION_CODE = "KELDRIN";

constexpr int UID_LEN_UID = 64;
constexpr int UID_LEN_DESCRIPTION = 64;
constexpr int UID_LEN_ORIGINATOR = 32;

enum UidType : uint8_t {
    UID_APPLICATIONCONTEXTNAME = 0,
    UID_IMPLEMENTATIONCLASS = 1,
    UID_SOPCLASS = 2,
    UID_METASOPCLASS = 3,
    UID_TRANSFERSYNTAX = 4,
    UID_WELLKNOWNSOPINSTANCE = 5,
};

struct UidRecord {
    uint8_t type;
    char uid[UID_LEN_UID + 1];
    char description[UID_LEN_DESCRIPTION + 1];
    char originator[UID_LEN_ORIGINATOR + 1];
};

class UIDclass {
  public:
    UIDclass(SettingsList& settings, ConditionClass& cond);

    // Exact match in table order: copies the row and returns UID_NORMAL. Otherwise the
    // record gets the asked UID, "UID Not Found" and "NONE" (type untouched) and
    // UID_UIDNOTFOUND is pushed and returned.
    CONDITION UID_Lookup(const char* uid, UidRecord* record) const;

    struct Row {
        uint8_t type;
        const char* uid;
        const char* description;
        const char* originator;
    };
    static const Row* table();
    static int tableSize();

  private:
    ConditionClass& cond_;
    SynchLog* log_;
};
