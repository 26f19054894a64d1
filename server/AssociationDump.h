// The debugging dump of an association's parameters (Debug=TRUE): the titles, addresses,
// implementation UIDs and every presentation context, each UID with its description.
#pragma once

#include <string>

#include "dulstructures.h"
#include "intrusivelist.h"

class ConditionClass;
class SynchLog;
class UIDclass;

class AssociationDump {
  public:
    // The UID table and the condition stack of the server's toolkit objects, and its log.
    AssociationDump(UIDclass& uid, ConditionClass& cond, SynchLog* log)
        : uid_(uid), cond_(cond), log_(log) {}

    void DUL_DumpParams(DulAssociationParams* params);
    // Two lines: the UID's description and originator ("UID Not Found" when unknown).
    void dumpUIDDescription(const char* uid);

  private:
    void dump_presentation_ctx(LST_HEAD list);
    void dump_uid(const char* uid);
    void Log(const std::string& line) const;

    UIDclass& uid_;
    ConditionClass& cond_;
    SynchLog* log_;
};
