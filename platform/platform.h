// Thin platform layer: the few operating-system facilities the receiver needs.
#pragma once

#include <string>

namespace platform {

// Dotted IPv4 address other hosts use to reach this machine: the first interface that
// is up and not loopback; "127.0.0.1" when there is none.
std::string localIPAddress();

// Full path of the running executable.
std::string executablePath();

// Moves a file; refuses when the target exists; falls back to copy-and-remove across file systems.
// False on failure.
bool moveFile(const std::string& from, const std::string& to);

// Whether a file or directory exists at the path.
bool pathExists(const std::string& path);

// Creates the last level of a directory path; true when it exists afterwards.
bool makeDirectory(const std::string& path);

// Bytes an unprivileged user can still write on the file system holding the path;
// -1 when the path cannot be examined.
long long freeBytes(const std::string& path);

}  // namespace platform
