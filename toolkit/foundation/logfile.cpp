/*
 * Lines are gathered into one text and appended to a file whose length is tracked in size_, so the
 * limit can be tested before each line without asking the system. open must succeed before write
 * has any effect. A failed write or rotation is not returned to the caller of write but waits in
 * failure_ until takeFailure collects it.
 */
#include "logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

LogFile::LogFile(std::string path, uint64_t maxBytes)
    : path_(std::move(path)), maxBytes_(maxBytes) {}

LogFile::~LogFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string LogFile::open() {
    if (fd_ >= 0) ::close(fd_);
    // The log names patients and peers: readable by its owner only.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) return "cannot open the log file " + path_ + ": " + std::strerror(errno);
    struct stat info {};
    size_ = ::fstat(fd_, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
    return "";
}

void LogFile::write(const std::vector<std::string>& lines) {
    if (fd_ < 0 || lines.empty()) return;
    std::string text;
    for (const std::string& line : lines) {
        // With a limit of 100, 60 bytes on disk and 30 gathered, a 10-character line makes 101
        // with its line end and starts a new file. A line longer than the limit still goes whole
        // into an empty file.
        if (maxBytes_ > 0 && size_ + text.size() > 0 &&
            size_ + text.size() + line.size() + 1 > maxBytes_) {
            // What is gathered goes into the current file, the rest into a new one.
            append(text);
            text.clear();
            rotate();
            if (fd_ < 0) return;
        }
        text += line;
        text += '\n';
    }
    append(text);
}

void LogFile::append(const std::string& text) {
    const char* at = text.data();
    std::size_t left = text.size();
    // The system may take only part of the text, so the loop goes on from where it stopped.
    while (left > 0) {
        const ssize_t n = ::write(fd_, at, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (failure_.empty())
                failure_ = "cannot write the log file " + path_ + ": " + std::strerror(errno);
            return;
        }
        at += n;
        left -= static_cast<std::size_t>(n);
        size_ += static_cast<uint64_t>(n);
    }
}

void LogFile::rotate() {
    ::close(fd_);
    fd_ = -1;
    // path.2 -> path.3, path.1 -> path.2, path -> path.1; the oldest goes.
    for (int i = kKept - 1; i >= 1; --i) {
        // The highest number moves first, so no rename overwrites a file still to be moved; a
        // missing one fails and is ignored.
        const std::string from = path_ + "." + std::to_string(i);
        const std::string to = path_ + "." + std::to_string(i + 1);
        std::rename(from.c_str(), to.c_str());
    }
    if (std::rename(path_.c_str(), (path_ + ".1").c_str()) != 0 && failure_.empty())
        failure_ = "cannot rotate the log file " + path_ + ": " + std::strerror(errno);
    const std::string opened = open();
    if (!opened.empty() && failure_.empty()) failure_ = opened;
}

std::string LogFile::takeFailure() { return std::exchange(failure_, std::string()); }
