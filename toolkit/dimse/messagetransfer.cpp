/*
 * Receives the commands and data sets of DICOM messages from an association, joining the fragments
 * (PDVs) that the network layer hands over one by one through SRVPRV_ReadNextPDV. A command is
 * gathered in a fixed buffer, imported as an object, checked against its presentation context and
 * parsed into a message record. SRV_PollCancel looks for a cancel and parks other commands in a
 * per-thread queue, which SRV_ReceiveCommand empties before it reads from the network. After a
 * command that announces a data set, that data set has to be received or discarded before the next
 * command can be read.
 */
#include "messagetransfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "cmd_valid.h"
#include "condition.h"
#include "dcm.h"
#include "dulprotocol.h"
#include "platform.h"
#include "settings.h"
#include "synchlog.h"
#include "thr.h"
#include "toolkitstate.h"

namespace {

// Reception's state (toolkitstate.h): the debug switch and the spill-file counter of the
// process, and the queue of commands that arrived during a cancel poll, one per thread,
// as an association is served by one thread.
bool debugOn() { return toolkitProcessState().receptionDebug; }
std::atomic<int>& spillFileCounter() { return toolkitProcessState().spillCounter; }
LST_HEAD& pendingCommands() { return toolkitThreadState().pendingCommands; }

// A tag holds the group in its upper 16 bits and the element in the lower 16, so this is
// (0000,0100), the field that tells which command a command set carries.
constexpr uint32_t TAG_COMMANDFIELD = 0x00000100;

}  // namespace

// The settings are not read here, and the log is the one that the condition object already uses.
ServiceClass::ServiceClass(SettingsList& /*settings*/, ConditionClass& cond, DUL& dul,
                           MSGhandler& msg, THRclass& thr, DCM& dcm)
    : log_(cond.synchLog()), cond_(cond), dul_(dul), msg_(msg), thr_(thr), dcm_(dcm) {}

// The switch belongs to the process, so setting it through one ServiceClass object changes the
// tracing of the others too.
void ServiceClass::setDebug(bool flag) { toolkitProcessState().receptionDebug = flag; }
bool ServiceClass::debug() { return debugOn(); }
int ServiceClass::spillCounter() { return spillFileCounter(); }

void ServiceClass::log(const std::string& line) const { logLine(log_, line); }

// Delivers one PDV, either from those already read or after one read from the network. The DUL
// codes are mapped to the Srv codes on which the callers branch: release, abort, illegal
// association and time-out stay distinct, and other failures become SrvReadPDVFailed.
CONDITION ServiceClass::SRVPRV_ReadNextPDV(DulAssociationKey** association, int readMode,
                                           int timeout, DulPdv* pdv) {
    static const char* kRoutine = "SRVPRV_ReadNextPDV";
    // Most PDUs of a data set hold one PDV: ask before taking, so that nothing is pushed.
    if (DUL::DUL_PDVWaiting(association)) {
        if (dul_.DUL_NextPDV(association, pdv) == DulNormal) return SrvNormal;
        // The PDV announced as waiting could not be taken. Its condition is popped, because the
        // network read below may still succeed and would otherwise leave a stale error on the
        // stack.
        cond_.COND_TakeCondition(false);
    }

    CONDITION c = dul_.DUL_ReadPDVs(association, nullptr, readMode, timeout);
    switch (c) {
        case DulNullKey:
        case DulIllegalKey:
            return cond_.COND_PushCondition(SrvIllegalAssociation,
                                            SRV_Message(SrvIllegalAssociation), kRoutine);
        case DulPeerAborted:
            return cond_.COND_PushCondition(SrvPeerAborted, SRV_Message(SrvPeerAborted), kRoutine);
        case DulPeerRequestedRelease:
            return cond_.COND_PushCondition(SrvPeerRequestedRelease,
                                            SRV_Message(SrvPeerRequestedRelease), kRoutine);
        case DulPDataArrived:
            // One read can bring in several PDVs. Only the first is taken here; the rest stay
            // waiting and are served by the check at the top on later calls.
            if (dul_.DUL_NextPDV(association, pdv) != DulNormal)
                return cond_.COND_PushCondition(SrvReadPDVFailed, SRV_Message(SrvReadPDVFailed),
                                                kRoutine);
            return SrvNormal;
        // A time-out adds no condition here, as it is an expected result for a caller that polls.
        case DulReadTimeout:
            return SrvReadTimeout;
        default:
            return cond_.COND_PushCondition(SrvReadPDVFailed, SRV_Message(SrvReadPDVFailed),
                                            kRoutine);
    }
}

// Joins the fragments of one command in buffer, which must hold kCommandBufferSize bytes, until
// the fragment marked last. The fragments must share one context ID, returned in contextID, and
// must be command PDVs. The mode changes only which condition reports a PDV of the wrong type;
// both modes then fail with SrvReceiveFailed.
CONDITION ServiceClass::gatherCommand(DulAssociationKey** association, int readMode, int timeout,
                                      Gather mode, unsigned char* buffer, uint32_t* length,
                                      uint8_t* contextID) {
    static const char* kRoutine = "SRV_ReceiveCommand";
    *length = 0;
    bool first = true;
    DulPdv pdv{};
    do {
        CONDITION c = SRVPRV_ReadNextPDV(association, readMode, timeout, &pdv);
        if (c != SrvNormal) {
            // Only the general read failure is wrapped in SrvReceiveFailed. Release, abort and
            // time-out go up unchanged, so that SRV_ReceiveCommand can recognise the end of an
            // association.
            if (c == SrvReadPDVFailed)
                return cond_.COND_PushCondition(SrvReceiveFailed, SRV_Message(SrvReceiveFailed),
                                                kRoutine);
            return c;
        }
        // Compares with the room left instead of adding the lengths, since a 32-bit sum could wrap
        // for a huge fragment. The subtraction cannot wrap because length never passes the buffer
        // size. With a buffer of 100 bytes, say, and 90 in use, a fragment of 10 fits and one of
        // 11 is refused.
        if (pdv.fragmentLength > kCommandBufferSize - *length) {
            cond_.COND_PushCondition(SrvObjectTooLarge, SRV_Message(SrvObjectTooLarge), kRoutine);
            return cond_.COND_PushCondition(SrvReceiveFailed, SRV_Message(SrvReceiveFailed),
                                            kRoutine);
        }
        // The first fragment sets the context ID, and later ones are held to it, so fragments from
        // two contexts are never joined into one command.
        if (first) {
            *contextID = pdv.presentationContextID;
            first = false;
        } else if (pdv.presentationContextID != *contextID) {
            cond_.COND_PushCondition(SrvUnexpectedPCID, SRV_Message(SrvUnexpectedPCID),
                                     pdv.presentationContextID, kRoutine);
            return cond_.COND_PushCondition(SrvReceiveFailed, SRV_Message(SrvReceiveFailed),
                                            kRoutine);
        }
        if (pdv.pdvType != DUL_COMMANDPDV) {
            if (mode == Gather::Receive)
                cond_.COND_PushCondition(SrvOutOfOrder, SRV_Message(SrvOutOfOrder), "Command",
                                         "Data", static_cast<int>(pdv.presentationContextID),
                                         kRoutine);
            else
                cond_.COND_PushCondition(SrvUnexpectedPDVType, SRV_Message(SrvUnexpectedPDVType),
                                         static_cast<int>(pdv.pdvType), kRoutine);
            return cond_.COND_PushCondition(SrvReceiveFailed, SRV_Message(SrvReceiveFailed),
                                            kRoutine);
        }
        if (pdv.fragmentLength > 0) std::memcpy(buffer + *length, pdv.data, pdv.fragmentLength);
        *length += pdv.fragmentLength;
    } while (!pdv.lastFragment);
    return SrvNormal;
}

// Turns the gathered bytes into an object and reads its command field. On success the caller owns
// the object and must close it; when the command field cannot be read, the object is closed here.
CONDITION ServiceClass::importCommand(const unsigned char* buffer, uint32_t length,
                                      DcmObject** object, uint16_t* command) {
    static const char* kRoutine = "SRV_ReceiveCommand";
    *object = nullptr;
    // DICOM encodes command sets in implicit little endian whatever transfer syntax the context
    // negotiated, so the context is not consulted.
    if (dcm_.DCM_ImportStream(buffer, length, DcmOptions::ImplicitLittleEndian, object) !=
        DCM_NORMAL)
        return cond_.COND_PushCondition(SrvReceiveFailed, SRV_Message(SrvReceiveFailed), kRoutine);
    if (debugOn()) dcm_.DCM_DumpElements(object, 0, 0, 0);

    DcmElement e{};
    e.tag = TAG_COMMANDFIELD;
    e.vr = DCM_US;
    e.vm = 1;
    // The length given is the room at value, two bytes for a US element, and the parser writes
    // straight into the caller's command.
    e.length = sizeof *command;
    e.value = command;
    if (dcm_.DCM_ParseObject(object, &e, 1, nullptr, 0, nullptr) != DCM_NORMAL) {
        dcm_.DCM_CloseObject(object);
        return cond_.COND_PushCondition(SrvReceiveFailed, SRV_Message(SrvReceiveFailed), kRoutine);
    }
    return SrvNormal;
}

// Returns the first context with this ID, or null when the parameters are null or no ID matches.
// The walk has no early exit, so the null test inside it is what keeps a later duplicate from
// replacing the first match.
DulPresentationContext* contextWithID(DulAssociationParams* params, uint8_t id) {
    DulPresentationContext* context = nullptr;
    if (params != nullptr) {
        LIST_ForEach<DulPresentationContext>(
            params->acceptedPresentationContexts, [&](DulPresentationContext* ctx) {
                if (context == nullptr && ctx->presentationContextID == id) context = ctx;
            });
    }
    return context;
}

// The command must be permitted on the accepted context it came on.
CONDITION ServiceClass::checkPermitted(DulAssociationParams* params, uint8_t contextID,
                                       uint16_t command, MsgType* type, SrvRefusal* reason) {
    const DulPresentationContext* context = contextWithID(params, contextID);
    // The tests run from the context to the command and stop at the first that fails, so the
    // reason names the earliest obstacle. The null test has to come first because the later ones
    // read the context, and type is filled only once the context has proved to be accepted.
    SrvRefusal why = SrvRefusal::None;
    if (context == nullptr)
        why = SrvRefusal::UnknownContext;
    else if (context->result != DUL_PRESENTATION_ACCEPT)
        why = SrvRefusal::RefusedContext;
    else if (!msgTypeOfCommand(command, type))
        why = SrvRefusal::UnknownCommand;
    else if (!isCommandPermitted(context->abstractSyntax, command))
        why = SrvRefusal::NotPermitted;
    if (reason != nullptr) *reason = why;
    if (why != SrvRefusal::None)
        return cond_.COND_PushCondition(SrvUnsupportedCommand, SRV_Message(SrvUnsupportedCommand),
                                        command, "SRV_ReceiveCommand");
    return SrvNormal;
}

// Fills refused with what can still be read from the command, so that the caller can answer it,
// and closes the object. The data set that may follow is left unread: the caller has to look at
// dataSetType and, if one is announced, take it off the association.
void ServiceClass::describeRefused(DcmObject** object, uint8_t contextID, uint16_t command,
                                   SrvRefusal reason, SrvRefusedCommand* refused) {
    *refused = SrvRefusedCommand();
    refused->reason = reason;
    refused->contextID = contextID;
    refused->commandField = command;
    // Each element on its own: one that is missing or does not fit leaves the others.
    auto read = [&](uint32_t tag, DcmVR vr, void* value, uint32_t size) {
        DcmElement e{};
        e.tag = tag;
        e.vr = vr;
        e.vm = 1;
        e.length = size;
        e.value = value;
        // A failed read may push more than one condition. Popping back to the depth noted here
        // removes just those: with one condition on the stack before and three after, two are
        // popped and the caller's own refusal stays.
        const int depth = ConditionClass::depth();
        bool ok = dcm_.DCM_ParseObject(object, &e, 1, nullptr, 0, nullptr) == DCM_NORMAL;
        while (ConditionClass::depth() > depth) cond_.COND_TakeCondition(false);
        return ok;
    };
    // The flag is needed because a message ID of 0 cannot be told from a missing one by its value.
    refused->hasMessageID =
        read(0x00000110, DCM_US, &refused->messageID, sizeof refused->messageID);
    // An unreadable data set type counts as no data set, so that nobody waits for one that may
    // never come.
    if (!read(0x00000800, DCM_US, &refused->dataSetType, sizeof refused->dataSetType))
        refused->dataSetType = DCM_CMDDATANULL;
    // A value longer than a UID leaves the text empty.
    if (!read(0x00000002, DCM_UI, refused->classUID, sizeof refused->classUID - 1))
        refused->classUID[0] = '\0';
    if (!read(0x00001000, DCM_UI, refused->instanceUID, sizeof refused->instanceUID - 1))
        refused->instanceUID[0] = '\0';
    dcm_.DCM_CloseObject(object);
}

// Returns the next command, from the queue if it holds one for this association, otherwise from
// the network. On success the caller owns the message. A refused command from the network is
// either described in refused, which leaves its data set to the caller, or, when refused is null,
// has its data set read away here.
CONDITION ServiceClass::SRV_ReceiveCommand(DulAssociationKey** association,
                                           DulAssociationParams* params, int readMode, int timeout,
                                           uint8_t* contextID, uint16_t* command,
                                           MsgType* messageType, MsgHeader** message,
                                           SrvRefusedCommand* refused) {
    static const char* kRoutine = "SRV_ReceiveCommand";
    *contextID = 0;

    SrvQueuedCommand* queued = nullptr;
    // Context 0 and MSG_K_NONE match everything, so this takes the first queued command of the
    // association. Reading the network first would deliver commands out of order.
    if (takeQueuedCommand(association, 0, MSG_K_NONE, &queued) == SrvNormal) {
        // The holder deletes the queue node on each way out, but not through it the message, which
        // is either freed below or handed to the caller.
        std::unique_ptr<SrvQueuedCommand> entry(queued);
        *contextID = entry->contextID;
        if (command != nullptr) *command = entry->command;
        MsgType type = MSG_K_NONE;
        // SRV_PollCancel queues a command without checking whether its context permits it, so the
        // check is made now.
        CONDITION c = checkPermitted(params, entry->contextID, entry->command, &type);
        if (c != SrvNormal) {
            msg_.MSG_Free(&entry->message);
            return c;
        }
        *messageType = entry->messageType;
        *message = entry->message;
        return SrvNormal;
    }

    if (debugOn()) log("(ServiceClass::SRV_ReceiveCommand): Beginning to read a COMMAND PDV");

    unsigned char buffer[kCommandBufferSize];
    uint32_t length = 0;
    uint8_t id = 0;
    CONDITION c =
        gatherCommand(association, readMode, timeout, Gather::Receive, buffer, &length, &id);
    // The association is over, so its queued commands can no longer be answered. Left in the
    // queue, they could be taken for those of a later association whose key has the same address.
    // A time-out does not end the association and keeps them.
    if (c == SrvPeerRequestedRelease || c == SrvPeerAborted || c == SrvIllegalAssociation)
        SRV_DiscardQueuedCommands(association);
    if (c != SrvNormal) return c;
    *contextID = id;

    DcmObject* object = nullptr;
    uint16_t commandField = 0;
    c = importCommand(buffer, length, &object, &commandField);
    if (c != SrvNormal) return c;
    if (command != nullptr) *command = commandField;
    if (debugOn())
        log("(ServiceClass::SRV_ReceiveCommand): Command received: " +
            std::to_string(commandField));

    MsgType type = MSG_K_NONE;
    SrvRefusal reason = SrvRefusal::None;
    // The object stays open across this check, since both ways of refusing still read elements
    // from it.
    c = checkPermitted(params, id, commandField, &type, &reason);
    if (c != SrvNormal) {
        if (refused != nullptr)
            describeRefused(&object, id, commandField, reason, refused);
        else
            discardDataSet(association, &object);
        return c;
    }

    MsgHeader* record = nullptr;
    // The command is permitted but its contents may still not parse. The refusal then takes the
    // same two ways as above, with ParseFailed as the reason.
    c = msg_.MSG_ParseCommand(&object, &record);
    if (c != MsgNormal) {
        msg_.MSG_Free(&record);
        if (refused != nullptr)
            describeRefused(&object, id, commandField, SrvRefusal::ParseFailed, refused);
        else
            discardDataSet(association, &object);
        return cond_.COND_PushCondition(SrvParseFailed, SRV_Message(SrvParseFailed), kRoutine);
    }
    dcm_.DCM_CloseObject(&object);
    *messageType = type;
    *message = record;
    return SrvNormal;
}

// A refused command whose data set type announces a data set: read that data set away, so
// that the next reception starts at the next command instead of in the middle of it.
// Closes the command object.
void ServiceClass::discardDataSet(DulAssociationKey** association, DcmObject** object) {
    // Starts as "no data set", the value that ends the method without reading from the network.
    uint16_t dataSetType = DCM_CMDDATANULL;
    DcmElement e{};
    e.tag = 0x00000800;
    e.vr = DCM_US;
    e.vm = 1;
    e.length = sizeof dataSetType;
    e.value = &dataSetType;
    if (dcm_.DCM_ParseObject(object, &e, 1, nullptr, 0, nullptr) != DCM_NORMAL) {
        cond_.COND_TakeCondition(false);
        dataSetType = DCM_CMDDATANULL;
    }
    dcm_.DCM_CloseObject(object);
    if (dataSetType == DCM_CMDDATANULL) return;
    SRV_DiscardDataSet(association);
}

// Reads data set fragments and drops them until the one marked last, without storing them, so the
// size does not matter. Call it only when a data set has been announced: otherwise it waits for
// one, or consumes the first PDV of the next command and fails on its type.
CONDITION ServiceClass::SRV_DiscardDataSet(DulAssociationKey** association) {
    DulPdv pdv{};
    do {
        // At most the association's time-out per PDU: a data set that never comes ends here.
        CONDITION c = SRVPRV_ReadNextPDV(association, 1, -1, &pdv);
        if (c != SrvNormal) return c;
        if (pdv.pdvType != DUL_DATASETPDV)
            return cond_.COND_PushCondition(SrvUnexpectedPDVType, SRV_Message(SrvUnexpectedPDVType),
                                            static_cast<int>(pdv.pdvType), "SRV_DiscardDataSet");
    } while (!pdv.lastFragment);
    return SrvNormal;
}

// Creates a spill file named after the process and a counter and returns its name and open
// descriptor. In directory /tmp, process 412 with the counter at 7 gets /tmp/412.7, and the next
// file is 412.8. The file is readable and writable by its owner only, and the descriptor is not
// passed on to programs started by exec. On failure fd is -1.
CONDITION ServiceClass::createFile(const char* directory, std::string* name, int* fd) {
    static const char* kRoutine = "createFile";
    const char* dir = (directory == nullptr || directory[0] == '\0') ? "." : directory;
    char path[1200];
    *fd = -1;
    // Without the lock no number is taken: the counter is only read, to give the error message a
    // path.
    if (thr_.THR_Lock() != THR_NORMAL) {
        std::snprintf(path, sizeof path, "%s/%-d.%-d", dir, static_cast<int>(::getpid()),
                      spillFileCounter().load());
        *name = path;
        return cond_.COND_PushCondition(SrvFileCreateFailed, SRV_Message(SrvFileCreateFailed), path,
                                        kRoutine);
    }
    // Taken and counted in one step, so that two threads never share a spill name.
    std::snprintf(path, sizeof path, "%s/%-d.%-d", dir, static_cast<int>(::getpid()),
                  spillFileCounter().fetch_add(1));
    *name = path;
    if (thr_.THR_Unlock() != THR_NORMAL)
        return cond_.COND_PushCondition(SrvFileCreateFailed, SRV_Message(SrvFileCreateFailed), path,
                                        kRoutine);
    // Never follow a link planted under the spill name.
    int f = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f < 0) {
        // The system error is pushed first, while errno still belongs to the failed open, and the
        // path follows in the general condition.
        cond_.COND_PushCondition(SrvSystemError, SRV_Message(SrvSystemError), std::strerror(errno),
                                 kRoutine);
        return cond_.COND_PushCondition(SrvFileCreateFailed, SRV_Message(SrvFileCreateFailed), path,
                                        kRoutine);
    }
    *fd = f;
    return SrvNormal;
}

// Gathers a data set in memory and moves to a spill file only when the buffer overflows. A small
// one is imported from the buffer; a large one is opened from the file, which the object then
// removes when it is closed. The caller owns the object on success.
CONDITION ServiceClass::SRV_ReceiveDataSet(DulAssociationKey** association,
                                           DulAssociationParams* /*params*/, int readMode,
                                           int timeout, const char* directory, DcmObject** object) {
    static const char* kRoutine = "SRV_ReceiveDataSet";
    const char* dir = (directory == nullptr || directory[0] == '\0') ? "." : directory;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kDataSetBufferSize]);
    if (!buffer)
        return cond_.COND_PushCondition(SrvMallocFailure, SRV_Message(SrvMallocFailure),
                                        static_cast<int>(kDataSetBufferSize), kRoutine);
    uint32_t length = 0;
    std::string spillName;
    int spill = -1;
    // A spill file left behind by a failed reception is removed.
    auto fail = [&](CONDITION pushFirst, bool pushReceiveFailed) {
        if (spill >= 0) {
            ::close(spill);
            ::unlink(spillName.c_str());
            spill = -1;
        }
        if (!pushReceiveFailed) return pushFirst;
        return cond_.COND_PushCondition(SrvReceiveFailed, SRV_Message(SrvReceiveFailed), kRoutine);
    };

    bool first = true;
    uint8_t contextID = 0;
    DulPdv pdv{};
    do {
        CONDITION c = SRVPRV_ReadNextPDV(association, readMode, timeout, &pdv);
        if (c != SrvNormal) return fail(c, c == SrvReadPDVFailed);

        // When the fragment does not fit, the buffered bytes go to the file first, which keeps the
        // order of arrival. With a buffer of 100 bytes, say, and fragments of 60, 30 and 20, the
        // third would make 110, so 90 bytes are written and the 20 start the buffer anew. The sum
        // is made in 64 bits so that it cannot wrap.
        if (length + static_cast<uint64_t>(pdv.fragmentLength) > kDataSetBufferSize) {
            if (spill < 0 && createFile(dir, &spillName, &spill) != SrvNormal) return fail(0, true);
            if (!platform::writeAll(spill, buffer.get(), length)) return fail(0, true);
            length = 0;
        }
        if (first) {
            contextID = pdv.presentationContextID;
            first = false;
        } else if (pdv.presentationContextID != contextID) {
            cond_.COND_PushCondition(SrvUnexpectedPCID, SRV_Message(SrvUnexpectedPCID),
                                     pdv.presentationContextID, kRoutine);
            return fail(0, true);
        }
        if (pdv.pdvType != DUL_DATASETPDV) {
            cond_.COND_PushCondition(SrvUnexpectedPDVType, SRV_Message(SrvUnexpectedPDVType),
                                     static_cast<int>(pdv.pdvType), kRoutine);
            return fail(0, true);
        }
        // A fragment this large also met the overflow test above, even with an empty buffer, so
        // the spill file is certain to be open here.
        if (pdv.fragmentLength > kDataSetBufferSize) {
            // Larger than the buffer (a peer ignoring our maximum length): the buffer is
            // already empty and in the file, so the fragment goes straight after it.
            if (!platform::writeAll(spill, pdv.data, pdv.fragmentLength)) return fail(0, true);
        } else {
            if (pdv.fragmentLength > 0)
                std::memcpy(buffer.get() + length, pdv.data, pdv.fragmentLength);
            length += pdv.fragmentLength;
        }
    } while (!pdv.lastFragment);

    *object = nullptr;
    // Once a spill file exists the buffer holds only the tail of the data set, which must be
    // written before the file is closed and reopened by name.
    if (spill >= 0) {
        if (!platform::writeAll(spill, buffer.get(), length)) return fail(0, true);
        ::close(spill);
        spill = -1;
        if (dcm_.DCM_OpenFile(spillName.c_str(),
                              DcmOptions::ImplicitLittleEndian | DcmOptions::NormaliseText |
                                  DcmOptions::RemoveFileOnClose,
                              object) != DCM_NORMAL) {
            ::unlink(spillName.c_str());
            return cond_.COND_PushCondition(SrvReceiveFailed, SRV_Message(SrvReceiveFailed),
                                            kRoutine);
        }
    } else if (dcm_.DCM_ImportStream(buffer.get(), length,
                                     DcmOptions::ImplicitLittleEndian | DcmOptions::NormaliseText,
                                     object) != DCM_NORMAL) {
        return cond_.COND_PushCondition(SrvReceiveFailed, SRV_Message(SrvReceiveFailed), kRoutine);
    }
    if (debugOn()) dcm_.DCM_DumpElements(object, 0, 0, 0);
    return SrvNormal;
}

// Appends a copy of entry to the queue of the calling thread, creating the list on first use. The
// message passes to the queue only on success; after a failure the caller still has to free it.
CONDITION ServiceClass::enqueCommand(const SrvQueuedCommand& entry) {
    static const char* kRoutine = "enqueCommand";
    if (pendingCommands() == nullptr) {
        pendingCommands() = LIST_New();
        if (pendingCommands() == nullptr)
            return cond_.COND_PushCondition(SrvListFailure, SRV_Message(SrvListFailure), kRoutine);
    }
    auto* node = new (std::nothrow) SrvQueuedCommand(entry);
    if (node == nullptr)
        return cond_.COND_PushCondition(SrvMallocFailure, SRV_Message(SrvMallocFailure),
                                        static_cast<int>(sizeof(SrvQueuedCommand)), kRoutine);
    // The copy also took over the link fields of entry, which mean nothing in this list.
    node->next = node->previous = nullptr;
    if (LIST_Append(pendingCommands(), node) != LST_NORMAL) {
        delete node;
        return cond_.COND_PushCondition(SrvListFailure, SRV_Message(SrvListFailure), kRoutine);
    }
    return SrvNormal;
}

// Removes and returns the first queued command that fits the association, the context and the
// type, where 0 and MSG_K_NONE stand for no restriction. DICOM context IDs are odd numbers, so 0
// is never a real one. If the queue holds an echo on context 1 and a cancel on context 3, asking
// for a cancel on 3 skips the echo and leaves it queued. The caller must delete the entry and see
// to its message.
CONDITION ServiceClass::takeQueuedCommand(DulAssociationKey** association, uint8_t contextID,
                                          MsgType messageType, SrvQueuedCommand** entry) {
    *entry = nullptr;
    if (pendingCommands() == nullptr || LIST_Size(pendingCommands()) == 0)
        return SrvEmptyCommandQueue;
    DulAssociationKey* key = association == nullptr ? nullptr : *association;
    for (LstNode* n = LIST_First(pendingCommands()); n != nullptr; n = n->next) {
        auto* e = static_cast<SrvQueuedCommand*>(n);
        if (e->association == key && (contextID == 0 || e->contextID == contextID) &&
            (messageType == MSG_K_NONE || e->messageType == messageType)) {
            // Removal works on the list's current node, so the list has to be positioned on the
            // match first.
            LIST_MoveTo(pendingCommands(), n);
            LIST_RemoveCurrent(pendingCommands(), LST_K_AFTER);
            *entry = e;
            return SrvNormal;
        }
    }
    return SrvNoCommandMatch;
}

// Frees the messages and nodes queued for this association and leaves those of others alone. It
// reaches only the calling thread's queue, so it must run on the thread that did the polling.
void ServiceClass::SRV_DiscardQueuedCommands(DulAssociationKey** association) {
    SrvQueuedCommand* entry = nullptr;
    while (takeQueuedCommand(association, 0, MSG_K_NONE, &entry) == SrvNormal) {
        msg_.MSG_Free(&entry->message);
        delete entry;
    }
}

// Looks for a cancel in the queue, then reads one command from the network. A cancel is returned
// to the caller, who owns its message; another known command is queued for SRV_ReceiveCommand. In
// that second case the result is also SrvNormal, but command, messageType and message are not
// written.
CONDITION ServiceClass::SRV_PollCancel(DulAssociationKey** association, int readMode, int timeout,
                                       uint8_t contextID, uint16_t* command, MsgType* messageType,
                                       MsgHeader** message) {
    static const char* kRoutine = "SRV_ReceiveCommand";
    SrvQueuedCommand* queued = nullptr;
    if (takeQueuedCommand(association, contextID, MSG_K_C_CANCEL_REQ, &queued) == SrvNormal) {
        if (command != nullptr) *command = queued->command;
        *messageType = queued->messageType;
        *message = queued->message;
        // Only the node goes; its message now belongs to the caller.
        delete queued;
        return SrvNormal;
    }

    unsigned char buffer[kCommandBufferSize];
    uint32_t length = 0;
    uint8_t id = 0;
    CONDITION c = gatherCommand(association, readMode, timeout, Gather::Poll, buffer, &length, &id);
    if (c != SrvNormal) return c;

    DcmObject* object = nullptr;
    uint16_t commandField = 0;
    c = importCommand(buffer, length, &object, &commandField);
    if (c != SrvNormal) return c;

    MsgType type = MSG_K_NONE;
    if (!msgTypeOfCommand(commandField, &type)) {
        dcm_.DCM_CloseObject(&object);
        return cond_.COND_PushCondition(SrvUnsupportedCommand, SRV_Message(SrvUnsupportedCommand),
                                        commandField, kRoutine);
    }
    MsgHeader* record = nullptr;
    c = msg_.MSG_ParseCommand(&object, &record);
    // The object is not needed after parsing, so it is closed before the result is looked at,
    // which covers success and failure alike.
    dcm_.DCM_CloseObject(&object);
    if (c != MsgNormal) {
        msg_.MSG_Free(&record);
        return cond_.COND_PushCondition(SrvParseFailed, SRV_Message(SrvParseFailed), kRoutine);
    }
    if (commandField == DCM_CANCEL_REQUEST) {
        if (command != nullptr) *command = commandField;
        *messageType = type;
        *message = record;
        return SrvNormal;
    }

    SrvQueuedCommand entry{};
    // The key itself is stored, not the address of the caller's variable, because
    // takeQueuedCommand compares keys.
    entry.association = association == nullptr ? nullptr : *association;
    entry.contextID = id;
    entry.command = commandField;
    entry.messageType = type;
    entry.message = record;
    // The queue did not take the message, so it is freed here, and the command is lost to the
    // later SRV_ReceiveCommand.
    if (enqueCommand(entry) != SrvNormal) {
        msg_.MSG_Free(&record);
        return cond_.COND_PushCondition(SrvReceiveFailed, SRV_Message(SrvReceiveFailed), kRoutine);
    }
    return SrvNormal;
}
