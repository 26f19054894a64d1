// Receiving DIMSE messages over an established association: command PDVs gathered into
// a command object, checked against the permitted-command table and parsed into a message
// record; data-set PDVs gathered in memory or through a spill file; the cancel poll with
// its queue of commands that arrived meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cond.h"
#include "dulstructures.h"
#include "intrusivelist.h"
#include "messages.h"
#include "srvcond.h"

class ConditionClass;
class DCM;
class DUL;
class MSGhandler;
class SettingsList;
class SynchLog;
class THRclass;
struct DcmObject;

// Why a command that arrived whole was refused.
enum class SrvRefusal {
    None,
    UnknownContext,  // its presentation context was never proposed
    RefusedContext,  // proposed, but not accepted
    NotPermitted,    // the abstract syntax of its context does not permit the command
    UnknownCommand,  // the command field names no DIMSE message
    ParseFailed,     // a known command whose elements do not parse
};

// The context of the answer to the association request (params' accepted list) that has
// the ID a PDV came with, whether it was accepted or not; null when there is none.
DulPresentationContext* contextWithID(DulAssociationParams* params, uint8_t id);

// What a refused command said about itself, so that the caller can answer it.
struct SrvRefusedCommand {
    SrvRefusal reason = SrvRefusal::None;
    uint8_t contextID = 0;
    uint16_t commandField = 0;
    bool hasMessageID = false;
    uint16_t messageID = 0;
    uint16_t dataSetType = DCM_CMDDATANULL;  // as announced; no data set when missing
    char classUID[MSG_LEN_UID] = {};         // empty when missing or longer than a UID
    char instanceUID[MSG_LEN_UID] = {};
};

// One command that arrived while a responder polled for a C-CANCEL.
struct SrvQueuedCommand : LstNode {
    DulAssociationKey* association;
    uint8_t contextID;
    uint16_t command;
    MsgType messageType;
    MsgHeader* message;  // owned by the entry until taken
};

class ServiceClass {
  public:
    static constexpr uint32_t kCommandBufferSize = 8192;
    static constexpr uint32_t kDataSetBufferSize = 16384;

    ServiceClass(SettingsList& settings, ConditionClass& cond, DUL& dul, MSGhandler& msg,
                 THRclass& thr, DCM& dcm);
    ServiceClass(const ServiceClass&) = delete;
    ServiceClass& operator=(const ServiceClass&) = delete;

    // Receives one command. readMode 0 waits without time-out; 1 waits at most timeout
    // seconds (0: returns at once when nothing is there, with SrvReadTimeout).
    // command may be null. The record is the caller's (MSG_Free). A command that a cancel
    // poll queued on this association is handed out first, so that it is still served.
    // A command that arrives whole and has a command field but is refused (context,
    // permission, parse): with refused given, what it said is handed out there and its
    // data set is left for the caller (SRV_DiscardDataSet); without, its data set is read
    // away here.
    CONDITION SRV_ReceiveCommand(DulAssociationKey** association, DulAssociationParams* params,
                                 int readMode, int timeout, uint8_t* contextID, uint16_t* command,
                                 MsgType* messageType, MsgHeader** message,
                                 SrvRefusedCommand* refused = nullptr);
    // Reads the data-set PDVs that follow a command, up to the last fragment, and drops
    // them; each PDU is awaited at most the association's time-out. Fails on anything
    // else (a command PDV: SrvUnexpectedPDVType, a release, an abort, a time-out).
    CONDITION SRV_DiscardDataSet(DulAssociationKey** association);
    // Receives the data set that follows a command; small ones are imported from memory,
    // larger ones go through a spill file in directory ("." when null or empty) that is
    // removed when the object is closed. The object is the caller's (DCM_CloseObject).
    CONDITION SRV_ReceiveDataSet(DulAssociationKey** association, DulAssociationParams* params,
                                 int readMode, int timeout, const char* directory,
                                 DcmObject** object);
    // Looks for a C-CANCEL on the context: normal with the outputs filled when one came;
    // normal with the outputs untouched when another command came (it is queued);
    // SrvReadTimeout when nothing arrived.
    CONDITION SRV_PollCancel(DulAssociationKey** association, int readMode, int timeout,
                             uint8_t contextID, uint16_t* command, MsgType* messageType,
                             MsgHeader** message);

    // The pending-command queue. contextID 0 matches any context, type MSG_K_NONE any type.
    // SrvEmptyCommandQueue / SrvNoCommandMatch (nothing pushed) when none is taken.
    CONDITION enqueCommand(const SrvQueuedCommand& entry);
    CONDITION takeQueuedCommand(DulAssociationKey** association, uint8_t contextID,
                                MsgType messageType, SrvQueuedCommand** entry);
    // Releases every queued command of the association (done by SRV_ReceiveCommand when
    // the association ends, so that no entry outlives it).
    void SRV_DiscardQueuedCommands(DulAssociationKey** association);

    // Next received PDV: of the PDU already read, or of the next one.
    CONDITION SRVPRV_ReadNextPDV(DulAssociationKey** association, int readMode, int timeout,
                                 DulPdv* pdv);
    // Creates the spill file in directory and hands out its name and descriptor.
    CONDITION createFile(const char* directory, std::string* name, int* fd);

    // The process-wide debug switch (set through SRV1::SRV_Debug).
    static void setDebug(bool flag);
    static bool debug();
    // The process-wide spill-file counter (next value to be used), for tests.
    static int spillCounter();

    DUL& dul() { return dul_; }
    MSGhandler& msg() { return msg_; }
    DCM& dcm() { return dcm_; }

  private:
    enum class Gather { Receive, Poll };
    CONDITION gatherCommand(DulAssociationKey** association, int readMode, int timeout, Gather mode,
                            unsigned char* buffer, uint32_t* length, uint8_t* contextID);
    CONDITION checkPermitted(DulAssociationParams* params, uint8_t contextID, uint16_t command,
                             MsgType* type, SrvRefusal* reason = nullptr);
    // Fills refused from the command object (whatever of it can be read); closes it.
    void describeRefused(DcmObject** object, uint8_t contextID, uint16_t command, SrvRefusal reason,
                         SrvRefusedCommand* refused);
    void discardDataSet(DulAssociationKey** association, DcmObject** object);
    CONDITION importCommand(const unsigned char* buffer, uint32_t length, DcmObject** object,
                            uint16_t* command);
    void log(const std::string& line) const;

    SynchLog* log_;
    ConditionClass& cond_;
    DUL& dul_;
    MSGhandler& msg_;
    THRclass& thr_;
    DCM& dcm_;
};
