// The headless front end: the same start-up without a window, the log on standard output.
#pragma once

#include <string>

#include "synchlog.h"

// Prints each line to standard output at once and keeps the same trimmed line list.
class StdoutLogView : public MemoryLogView {
  public:
    void appendLine(const std::string& line) override;
    // Lines that belong together leave in one write.
    void appendLines(const std::vector<std::string>& lines) override;

  private:
    void put(const std::string& line);  // into the list and the stream, not yet flushed
};

// Runs the receiver without a window until SIGINT or SIGTERM; returns the exit status.
// The settings come from configPath when it is given, else from beside the executable.
int runHeadless(const std::string& configPath = std::string());
