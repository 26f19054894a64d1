// Where a received object goes: its class directory in the incoming area, its file
// names, the target directory built by the DirectoryStructure script, and the move.
//
// Everything here that comes from the sender (the element values of the script and the
// SOP instance UID) passes through safePathComponent, so that each value stays one
// component inside the tree it is placed in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace placement {

// Directory name of a storage SOP class ("CT", "US1993", ...); null when the class is
// not one of the 17 the server stores. The table behind it is the one list of the storage
// classes: negotiation accepts exactly these for storage.
const char* classDirectoryName(const std::string& sopClassUID);

// One path component made from outside input:
//   - "/", "\", NUL and every other control character (0x01-0x1f, 0x7f) become "_";
//   - the empty text becomes "(null)", "." becomes "_" and ".." becomes "__";
//   - a result longer than 255 bytes, the longest name a directory entry can have, is
//     cut (fittedName) so that it keeps a digest of the whole name.
std::string safePathComponent(const std::string& value);
// The same mapping without the cut.
std::string sanitizedComponent(const std::string& value);
// name as it is when it has at most `limit` bytes; otherwise cut at a character boundary
// (never inside a UTF-8 sequence) and ended with "~" and twelve hexadecimal digits of a
// digest of the whole name, so that two names cut alike still differ.
std::string fittedName(const std::string& name, size_t limit);

// text cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cutAtCharacter(const std::string& text, size_t limit);

// UTF-8 text without an incomplete character at its end (a value cut short elsewhere).
std::string withoutPartialCharacter(const std::string& text);

// Failure statuses of C-STORE requests whose UIDs cannot name or identify the object.
constexpr uint16_t kStatusEmptyInstanceUID = 0xC210;       // Affected SOP Instance UID empty
constexpr uint16_t kStatusLongInstanceUID = 0xC211;        // longer than 64 characters
constexpr uint16_t kStatusInstanceUIDCharacters = 0xC212;  // not only digits and dots
constexpr uint16_t kStatusInstanceUIDMismatch = 0xC213;    // data set's (0008,0018) differs
constexpr uint16_t kStatusClassUIDMismatch = 0xA900;       // data set's (0008,0016) differs
constexpr uint16_t kStatusCannotUnderstand = 0xC000;       // no (0008,0016) or (0008,0018) at all

// A UID without its trailing padding (NUL and space bytes).
std::string unpaddedUID(const std::string& uid);

// Whether the command's Affected SOP Instance UID (padding removed) may name a file: 0,
// or the failure status with *comment the error comment for the sender.
uint16_t affectedInstanceUIDStatus(const std::string& uid, std::string* comment);

// Whether the data set's own UIDs agree with the command's: 0, or the failure status
// with *comment. A data set without either (an empty one, or one shorter than a whole
// element, has neither) is no object that can be filed: 0xC000.
uint16_t dataSetUIDStatus(const std::string& commandClass, const std::string& commandInstance,
                          const std::string& dataSetClass, const std::string& dataSetInstance,
                          std::string* comment);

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
// The values are whole (never cut short before): a level, one value or several joined
// with "_", is cut only when it is longer than 255 bytes, then with fittedName.
std::string buildTargetPath(const std::string& root, const std::string& script,
                            const ValueLookup& lookup, const MakeDirectory& makeDirectory);

// Writes "RequiredForDicomViewer.txt" into the directory unless it is already there.
// False when it had to be written and could not be.
bool writeViewerNote(const std::string& directory);
extern const char* const kViewerNoteName;

// What became of a received file given to moveToTargetDirectory.
struct MoveOutcome {
    enum Kind {
        Moved,         // now at target/fileName, its text file beside it
        Duplicate,     // the same bytes were already at target/fileName: the new copy is gone
        Conflict,      // other bytes were there: they stay; the new copy went to the conflicts
                       // directory under a name of its own (storedPath)
        KeptConflict,  // the same bytes as a copy kept in the conflicts directory already
                       // (storedPath): the new copy is gone
        Failed,        // nothing moved (reason)
    };
    Kind kind = Failed;
    std::string storedPath;     // where the received object now lies (Moved, Conflict)
    std::string reason;         // Failed: the cause, as the system gives it
    std::string textFailure;    // the text file could not follow (the object did)
    bool flushPending = false;  // Moved with sync and flushLater: the caller flushes it
};

// Moves fileName and textName from classDirectory to targetDirectory. An object already
// at the target is never replaced; a text file (or any other entry that is not a
// regular file, such as a link) of the object's name is. With sync, the placed file and
// its directory entry are flushed to stable storage before this returns; with flushLater
// as well, a moved object is left for the caller to flush (flushPending), so that it need
// not wait for the disk while it holds what other associations wait for.
MoveOutcome moveToTargetDirectory(const std::string& classDirectory,
                                  const std::string& targetDirectory, const std::string& fileName,
                                  const std::string& textName,
                                  const std::string& conflictsDirectory, bool sync,
                                  bool flushLater = false);

// SyncBeforeSuccess: flushes each directory level made for an object and the directory
// that holds each one's entry, so that the path to an object answered 0x0000 survives a
// power cut as the object itself does. Each directory is flushed once. 0, or the error
// with *failed the directory that could not be flushed.
int syncNewDirectories(const std::vector<std::string>& levels, std::string* failed);

// Removes a file; failures go to standard error.
void removeFile(const std::string& path);

}  // namespace placement
