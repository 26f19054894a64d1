// Two helpers of the object model: the text-VR test and the joining of list texts.
#pragma once

#include <cstddef>

#include "cond.h"
#include "dcmelement.h"
#include "intrusivelist.h"

class SettingsList;
class ConditionClass;
class SynchLog;

class DCMsupport {
  public:
    DCMsupport(SettingsList& settings, ConditionClass& cond);

    // AE, AS, CS, DA, DS, IS, LO, LT, SH, ST, TM, UI, PN, DT.
    bool isStringVR(int vr) const;

    // Joins the NUL-terminated texts held at `offset` inside each node of the list with
    // "\". *text is set to null first; a null or empty list gives DCM_NORMAL and no text.
    // Otherwise *text is allocated with malloc and the caller frees it with free().
    CONDITION DCM_ListToString(LST_HEAD list, size_t offset, char** text) const;

  private:
    ConditionClass& cond_;
    SynchLog* log_;
};
