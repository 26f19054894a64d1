// The headless front end: the same start-up without a window, the log on standard output.
#pragma once

#include <string>

#include "synchlog.h"

// Prints every line to standard output; the log flushes the stream (after each line, or
// with its writer when the queue runs empty). Of the trimmed line list only the count is
// kept: nothing reads the lines back.
class StdoutLogView : public LogView {
  public:
    void appendLine(const std::string& line) override;
    int lineCount() const override { return count_; }
    void deleteFirstLine() override {
        if (count_ > 0) --count_;
    }
    void deleteFirstLines(int count) override { count_ = count_ > count ? count_ - count : 0; }
    void flush() override;
    bool wantsEveryLine() const override { return true; }

  private:
    int count_ = 0;
};

// Runs the receiver without a window until SIGINT or SIGTERM; returns the exit status.
// The settings come from configPath when it is given, else from beside the executable.
int runHeadless(const std::string& configPath = std::string());
