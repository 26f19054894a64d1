/*
 * Reads whole files into memory and replaces files in two steps: writeSynced or syncExisting first
 * flushes the complete content under a temporary name, and only then does replaceWith rename it
 * into place.
 */
#include "AnonymizationFiles.h"

#include <unistd.h>

#include <cerrno>

#include "platform.h"

namespace anonymization {

int readWholeFile(const std::string& path, std::string* bytes) {
    int fd = -1;
    if (int error = platform::openForReading(path, &fd)) return error;
    // Cleared only after the open succeeded, so a missing file leaves the caller's string as it
    // was; a later read error leaves the part read so far.
    bytes->clear();
    char buffer[65536];
    int error = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        bytes->append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return error;
}

int writeSynced(const std::string& path, const std::string& bytes, bool ownerOnly) {
    int fd = -1;
    if (int error = ownerOnly ? platform::createPrivateFile(path, true, &fd)
                              : platform::createFile(path, true, &fd))
        return error;
    size_t written = 0;
    int error = 0;
    while (written < bytes.size() && error == 0) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno; EIO ends the loop, which would otherwise spin
        // without progress.
        if (n <= 0) error = n < 0 ? errno : EIO;
        if (n > 0) written += static_cast<size_t>(n);
    }
    if (error == 0) error = platform::syncFile(fd);
    if (::close(fd) != 0 && error == 0) error = errno;
    // After any failure, a failed flush or close included, the file is removed so that a partial
    // one is not left to be renamed.
    if (error != 0) platform::removeFile(path);
    return error;
}

int syncExisting(const std::string& path) {
    int fd = -1;
    if (int error = platform::openForReading(path, &fd)) return error;
    const int error = platform::syncFile(fd);
    ::close(fd);
    return error;
}

int replaceWith(const std::string& from, const std::string& to) {
    if (int error = platform::moveFile(from, to, true, true)) return error;
    return platform::syncDirectoryOf(to);
}

}  // namespace anonymization
