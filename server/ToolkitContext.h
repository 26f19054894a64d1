// One complete set of toolkit objects, as the listener and every slot use it: built in
// one place, in the order each needs the others, and destroyed in reverse.
#pragma once

#include <cstdint>
#include <memory>

struct DulAssociationKey;
class SettingsList;
class SynchLog;
class DimseServer;
class ConditionClass;
class UIDclass;
class DCMsupport;
class DCMdictionary;
class THRclass;
class DULmessage;
class DULparse;
class DULconstruct;
class DULfsm;
class DUL;
class DCM;
class MSGhandler;
class DumpMSG;
class SRV1;
class SENDclass;
class ServiceClass;
class Verify;
class Storage;
class IAP;
class MoveClass;
class FINDclass;

// Whether the association can carry commands: data transfer on an open transport.
bool associationUsable(const DulAssociationKey* association);

struct ToolkitContext {
    // server is the one the responders call back (not owned); debug switches the verbose
    // lines of the upper layer and the data objects.
    ToolkitContext(SettingsList& settings, SynchLog* log, bool debug, DimseServer* server);
    ~ToolkitContext();
    ToolkitContext(const ToolkitContext&) = delete;
    ToolkitContext& operator=(const ToolkitContext&) = delete;

    // A-ABORT (the service user's own decision unless a source and reason are given), then
    // the association is dropped; a peer already gone adds nothing to the condition stack.
    void abortAssociation(DulAssociationKey** association, uint8_t source = 0, uint8_t reason = 0);

    // In the order they are built (members are destroyed in reverse).
    std::unique_ptr<ConditionClass> cond;
    std::unique_ptr<UIDclass> uid;
    std::unique_ptr<DCMsupport> dcmSupport;
    std::unique_ptr<DCMdictionary> dictionary;
    std::unique_ptr<THRclass> thr;
    std::unique_ptr<DULmessage> dulMessage;
    std::unique_ptr<DULparse> dulParse;
    std::unique_ptr<DULconstruct> dulConstruct;
    std::unique_ptr<DULfsm> dulFsm;
    std::unique_ptr<DUL> dul;
    std::unique_ptr<DCM> dcm;
    std::unique_ptr<MSGhandler> msg;
    std::unique_ptr<DumpMSG> dumpMsg;
    std::unique_ptr<SRV1> srv1;
    std::unique_ptr<SENDclass> send;
    std::unique_ptr<ServiceClass> service;
    std::unique_ptr<Verify> verify;
    std::unique_ptr<Storage> storage;
    std::unique_ptr<IAP> iap;
    std::unique_ptr<MoveClass> move;
    std::unique_ptr<FINDclass> find;
};
