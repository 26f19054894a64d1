// The log's copy on disk (LogFile): every line appended, the file rotated by size so that
// it never grows past its limit and a few earlier ones are kept beside it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class LogFile {
  public:
    // Keeps path.1 (the newest) to path.<kKept> beside the file.
    static constexpr int kKept = 3;

    // maxBytes 0: never rotated.
    LogFile(std::string path, uint64_t maxBytes);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens (creates, or appends to) the file; "" or why it cannot be written.
    std::string open();
    // Appends the lines, each with its line end, in one write; a line that would take the
    // file past its limit goes into a new file, the old ones moved one place on.
    void write(const std::vector<std::string>& lines);
    void write(const std::string& line) { write(std::vector<std::string>{line}); }
    const std::string& path() const { return path_; }
    // The last failure to write or rotate ("" when none), once.
    std::string takeFailure();

  private:
    void rotate();
    void append(const std::string& text);
    std::string path_;
    uint64_t maxBytes_;
    uint64_t size_ = 0;
    int fd_ = -1;
    std::string failure_;
};
