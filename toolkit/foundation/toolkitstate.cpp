#include "toolkitstate.h"

namespace {

thread_local ToolkitThreadState t_thread;
ToolkitProcessState g_process;

}  // namespace

ToolkitThreadState& toolkitThreadState() { return t_thread; }
ToolkitProcessState& toolkitProcessState() { return g_process; }

void toolkitResetForTests() {
    g_process.openNetworks = 0;
    t_thread.messageID = 0;
    g_process.receptionDebug = false;
    g_process.spillCounter = 1;
    t_thread.conditionTop = -1;
    // Queued commands hold messages only reception can free; SRV_DiscardQueuedCommands
    // takes them.
}
