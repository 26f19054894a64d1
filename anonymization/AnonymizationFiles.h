// The file steps of anonymisation: whole-file reads, and writes that reach the disk before
// they replace anything. Each returns 0 or the errno value of the failure; no link is
// followed (see platform.h).
#pragma once

#include <string>

namespace anonymization {

int readWholeFile(const std::string& path, std::string* bytes);
// Writes the bytes to a new file at path (replacing a file of that name) and flushes it;
// ownerOnly: mode 0600 (otherwise 0644 less the umask).
int writeSynced(const std::string& path, const std::string& bytes, bool ownerOnly = false);
// Flushes an existing file.
int syncExisting(const std::string& path);
// Renames from over to (same directory) and flushes the directory, so that a crash
// leaves either the old or the new file under that name.
int replaceWith(const std::string& from, const std::string& to);

}  // namespace anonymization
