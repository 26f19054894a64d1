// The headless front end: the same start-up without a window, the log on standard output.
#pragma once

#include <string>

#include "synchlog.h"

// Prints every line to standard output and keeps the same trimmed line list; the log
// flushes the stream (after each line, or with its writer when the queue runs empty).
class StdoutLogView : public MemoryLogView {
  public:
    void appendLine(const std::string& line) override;
    void flush() override;
    bool wantsEveryLine() const override { return true; }
};

// Runs the receiver without a window until SIGINT or SIGTERM; returns the exit status.
// The settings come from configPath when it is given, else from beside the executable.
int runHeadless(const std::string& configPath = std::string());
