// Fuzzes the way a received command is handled: the command bytes are read as an object,
// parsed into a message record, dumped, built back into a command and released.
#include "dcm_fuzz_common.h"
#include "dump.h"
#include "messages.h"
#include "thr.h"

namespace {

struct CommandFuzzKit : DcmFuzzKit {
    THRclass thr{settings, *cond};
    MSGhandler msg{settings, *cond, thr, *dcm};
    DumpMSG dump{settings, *cond, *dictionary, *dcm, msg, true};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CommandFuzzKit kit;
    DcmObject* command = nullptr;
    if (kit.dcm->DCM_ImportStream(data, size, DcmOptions::ImplicitLittleEndian, &command) ==
        DCM_NORMAL) {
        MsgHeader* message = nullptr;
        if (kit.msg.MSG_ParseCommand(&command, &message) == MsgNormal) {
            kit.dump.DumpMessage(message);
            DcmObject* rebuilt = nullptr;
            if (kit.msg.MSG_BuildCommand(message, &rebuilt) == MsgNormal) {
                kit.dcm->DCM_CloseObject(&rebuilt);
            }
        }
        kit.msg.MSG_Free(&message);
        kit.dcm->DCM_CloseObject(&command);
    }
    kit.reset();
    return 0;
}
