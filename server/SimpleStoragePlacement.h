// Where a received object goes: its class directory in the incoming area, its file
// names, the target directory built by the DirectoryStructure script, and the move.
//
// Everything here that comes from the sender (the element values of the script and the
// SOP instance UID) passes through safePathComponent, so that each value stays one
// component inside the tree it is placed in.
#pragma once

#include <functional>
#include <string>

namespace placement {

// Directory name of a storage SOP class ("CT", "US1993", ...); null when the class is
// not one of the 17 the server stores.
const char* classDirectoryName(const std::string& sopClassUID);

// One path component made from outside input:
//   - "/", "\", NUL and every other control character (0x01-0x1f, 0x7f) become "_";
//   - the empty text becomes "(null)", "." becomes "_" and ".." becomes "__";
//   - the result is cut to 255 bytes, the longest name a directory entry can have.
std::string safePathComponent(const std::string& value);

struct ReceivedNames {
    std::string fileName;  // UID + ".dcm", or the UID itself when it ends in ".dcm"
    std::string textName;  // the same with ".txt"
};
ReceivedNames receivedFileNames(const std::string& sopInstanceUID);

// Looks an element-value list entry up by name; the empty text when absent.
using ValueLookup = std::function<std::string(const std::string& name)>;
// Creates the last level of a directory path (the default is platform::makeDirectory).
using MakeDirectory = std::function<void(const std::string& path)>;

// Builds root + the levels of the DirectoryStructure script and creates each level
// that ends a directory name. Missing or empty values of the inner fields give
// "(null)"; a missing or empty last value adds nothing; an empty script gives root.
std::string buildTargetPath(const std::string& root, const std::string& script,
                            const ValueLookup& lookup, const MakeDirectory& makeDirectory);

// Writes "RequiredForDicomViewer.txt" into the directory unless it is already there.
// False when it had to be written and could not be.
bool writeViewerNote(const std::string& directory);
extern const char* const kViewerNoteName;

// Moves fileName and textName from classDirectory to targetDirectory. Returns true for
// a duplicate: the file (or, after the file was moved, its text file) already exists
// at the target; then that one is not moved.
bool moveToTargetDirectory(const std::string& classDirectory, const std::string& targetDirectory,
                           const std::string& fileName, const std::string& textName);

// Removes a file after making it writable; failures go to standard error.
void removeFile(const std::string& path);

}  // namespace placement
