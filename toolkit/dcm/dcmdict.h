// The data dictionary: the VR and a readable label of every attribute tag the system
// recognises. The table itself is generated (dcmdict_table.cpp, tools/gen_dcmdict.py).
#pragma once

#include <cstdint>

#include "cond.h"
#include "dcmelement.h"

class SettingsList;
class ConditionClass;
class SynchLog;

struct DcmDictionaryEntry {
    uint32_t tag;
    DcmVR vr;
    const char* label;
};

struct DcmDictionaryGroup {
    uint16_t group;
    int count;
    const DcmDictionaryEntry* entries;
};

class DCMdictionary {
  public:
    DCMdictionary(SettingsList& settings, ConditionClass& cond);

    // In: element->tag. Out: vr and label. DCM_NORMAL, or pushes and returns
    // DCM_UNRECOGNIZEDGROUP / DCM_UNRECOGNIZEDELEMENT (vr then DCM_UK, label empty).
    CONDITION DCM_LookupElement(DcmElement* element) const;
    // The same look-up without a condition: true when found (vr and label filled), false
    // with vr DCM_UK and the label empty. For readers, to whom a data set's private and
    // retired elements are unknown as a matter of course.
    bool findElement(DcmElement* element) const;

    // The constant table, groups in ascending order.
    static const DcmDictionaryGroup* groups();
    static int groupCount();

  private:
    ConditionClass& cond_;
    SynchLog* log_;
};
