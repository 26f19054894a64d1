// What the toolkit keeps beyond its objects, all in one place: the state of the whole
// process (the open network, reception's debug switch and spill counter) and the state of
// the thread that serves an association (its condition stack, its message ID counter and
// the commands that arrived during a cancel poll). An association is served by one thread,
// so what is kept per thread is that association's alone and needs no lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "cond.h"
#include "intrusivelist.h"

constexpr int kConditionStackSize = 100;
constexpr int kConditionTextLength = 256;

struct ToolkitThreadState {
    struct Condition {
        CONDITION condition;
        char text[kConditionTextLength + 1];
    };
    Condition conditions[kConditionStackSize];
    int conditionTop = -1;               // index of the newest condition, -1 when empty
    LST_HEAD pendingCommands = nullptr;  // made on first use
    uint16_t messageID = 0;  // the last message ID given out; raised under the toolkit lock
};

struct ToolkitProcessState {
    int openNetworks = 0;  // networks open in the process; only one at a time
    std::atomic<bool> receptionDebug{false};
    std::atomic<int> spillCounter{1};  // numbers the spill files of commands and data sets
};

ToolkitThreadState& toolkitThreadState();
ToolkitProcessState& toolkitProcessState();

// Back to the state of a fresh process, for tests: no network open, the counters and the
// debug switch at their start, this thread's condition stack empty.
void toolkitResetForTests();
