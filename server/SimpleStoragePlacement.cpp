/*
 * Decides where a received DICOM object lies on disk and puts it there. Text from the sender is
 * reduced to single path components, and the UID checks answer 0 or a failure status with a
 * comment. buildTargetPath turns the script and the object's values into a directory;
 * moveToTargetDirectory then moves the object in, drops it as a duplicate or hands it to
 * keepConflict. Nothing is remembered between calls: the directories are the state, so the steps
 * that compare and then move rely on the caller filing one object at a time, as SimpleStorage does
 * under its filing lock.
 */
#include "SimpleStoragePlacement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "dcmtransfer.h"
#include "platform.h"
#include "receivednames.h"

namespace placement {

namespace {

struct ClassDirectory {
    const char* name;
    const char* uid;
};

// The names are directories on disk under the incoming area, and storeRequest also shows them as
// the modality, so renaming one changes both.
const ClassDirectory kClassDirectories[] = {
    {"CR", "1.2.840.10008.5.1.4.1.1.1"},         {"CT", "1.2.840.10008.5.1.4.1.1.2"},
    {"MR", "1.2.840.10008.5.1.4.1.1.4"},         {"NM", "1.2.840.10008.5.1.4.1.1.20"},
    {"US1993", "1.2.840.10008.5.1.4.1.1.6"},     {"US", "1.2.840.10008.5.1.4.1.1.6.1"},
    {"USMF", "1.2.840.10008.5.1.4.1.1.3.1"},     {"USMF1993", "1.2.840.10008.5.1.4.1.1.3"},
    {"SC", "1.2.840.10008.5.1.4.1.1.7"},         {"XRA", "1.2.840.10008.5.1.4.1.1.12.1"},
    {"XRF", "1.2.840.10008.5.1.4.1.1.12.2"},     {"PET", "1.2.840.10008.5.1.4.1.1.128"},
    {"PETCURVE", "1.2.840.10008.5.1.4.1.1.129"}, {"RTIMAGE", "1.2.840.10008.5.1.4.1.1.481.1"},
    {"RTDOSE", "1.2.840.10008.5.1.4.1.1.481.2"}, {"RTSSET", "1.2.840.10008.5.1.4.1.1.481.3"},
    {"RTPLAN", "1.2.840.10008.5.1.4.1.1.481.5"},
};

// Counted in bytes, not characters: a name of two-byte UTF-8 characters reaches it after 127 of
// them.
constexpr size_t kMaxComponent = 255;

}  // namespace

// The text written by writeViewerNote spells this name out as well, so the two have to change
// together.
const char* const kViewerNoteName = "RequiredForDicomViewer.txt";

// The whole UID must match, so the class ending in .6.1 is not taken for the one ending in .6, and
// a UID with padding finds nothing. The returned pointer is to a literal and stays valid.
const char* classDirectoryName(const std::string& sopClassUID) {
    for (const ClassDirectory& entry : kClassDirectories) {
        if (sopClassUID == entry.uid) return entry.name;
    }
    return nullptr;
}

std::string cutAtCharacter(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text;
    // text[n] exists here because the text is longer than the limit. With the bytes 61 C3 A9 and
    // limit 2, text[2] is a continuation byte, so n drops to 1 and only 61 is kept.
    size_t n = limit;
    // Step back over continuation bytes so that the first byte left out starts a character.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

std::string withoutPartialCharacter(const std::string& text) {
    size_t n = text.size();
    size_t continuation = 0;
    // Counts the continuation bytes at the end, at most four, to compare them with what the lead
    // byte before them calls for.
    while (n > 0 && continuation < 4 && (static_cast<unsigned char>(text[n - 1]) & 0xC0) == 0x80) {
        --n;
        ++continuation;
    }
    // Nothing but continuation bytes: there is no lead byte to judge by, so the text stays as it
    // is.
    if (n == 0) return text;
    const unsigned char lead = static_cast<unsigned char>(text[n - 1]);
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // E2 announces three bytes; after 41 E2 82 only one continuation byte was counted, and 1 + 1 <
    // 3 cuts the text back to 41. A complete character, or plain ASCII with length 1, is left
    // alone.
    if (length > 1 && continuation + 1 < length) return text.substr(0, n - 1);
    return text;
}

// Each replacement is one byte for one byte, so the length changes only for the three special
// values. Bytes from 0x80 up pass through, which keeps UTF-8 intact. The result is never empty,
// and buildTargetPath relies on that. Different values can meet in one name: "A/B" and "A_B" both
// give "A_B".
std::string sanitizedComponent(const std::string& value) {
    if (value.empty()) return "(null)";
    if (value == ".") return "_";
    if (value == "..") return "__";
    std::string out = value;
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) c = '_';
    }
    return out;
}

// The digest becomes part of names on disk: with another hash or length, later objects with the
// same long value would go to a different directory than the earlier ones.
std::string nameDigest(const std::string& text) {
    // FNV-1a, 64 bits; twelve hexadecimal digits of it tell apart the names cut alike.
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    // Sixteen digits and the terminating NUL; the leading zeros of the format make sure that the
    // first twelve digits are there to take.
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(digits, 12);
}

// limit must be at least 13, the length of the tail, or the subtraction below wraps around. With
// limit 255 at most 242 bytes of the name are kept, fewer when the cut falls inside a character.
std::string fittedName(const std::string& name, size_t limit) {
    if (name.size() <= limit) return name;
    // "~" and the digest of the whole name follow the part that is kept.
    const std::string tail = "~" + nameDigest(name);
    return cutAtCharacter(name, limit - tail.size()) + tail;
}

// Sanitized before the cut, so the digest is that of the sanitized text. receivedFileNames and
// buildTargetPath call the two steps separately, because they reserve room for an extension or
// join several values before cutting.
std::string safePathComponent(const std::string& value) {
    return fittedName(sanitizedComponent(value), kMaxComponent);
}

std::string unpaddedUID(const std::string& uid) {
    std::string::size_type n = uid.size();
    while (n > 0 && (uid[n - 1] == '\0' || uid[n - 1] == ' ')) --n;
    return uid.substr(0, n);
}

uint16_t affectedInstanceUIDStatus(const std::string& uid, std::string* comment) {
    // Padding goes first, so that a UID of 64 characters plus one NUL still passes the length
    // check and a UID of padding alone counts as empty.
    const std::string value = unpaddedUID(uid);
    if (value.empty()) {
        *comment = "Affected SOP Instance UID is empty";
        return kStatusEmptyInstanceUID;
    }
    if (value.size() > 64) {
        *comment = "Affected SOP Instance UID is longer than 64 characters";
        return kStatusLongInstanceUID;
    }
    // This keeps slashes out of the file name, but "." and ".." pass it; sanitizedComponent turns
    // those into "_" and "__" later.
    if (value.find_first_not_of("0123456789.") != std::string::npos) {
        *comment = "Affected SOP Instance UID holds characters other than 0-9 and .";
        return kStatusInstanceUIDCharacters;
    }
    return 0;
}

uint16_t dataSetUIDStatus(const std::string& commandClass, const std::string& commandInstance,
                          const std::string& dataSetClass, const std::string& dataSetInstance,
                          std::string* comment) {
    const std::string instance = unpaddedUID(dataSetInstance);
    const std::string sopClass = unpaddedUID(dataSetClass);
    // Checked before the comparisons, so that a missing UID is reported as missing and not as a
    // mismatch. When both are missing, the comment names the instance UID.
    if (instance.empty() || sopClass.empty()) {
        *comment =
            std::string("The data set holds no ") +
            (instance.empty() ? "SOP Instance UID (0008,0018)" : "SOP Class UID (0008,0016)") +
            "; it cannot be understood as an object";
        return kStatusCannotUnderstand;
    }
    // Padding is removed on both sides, since one may be padded with NUL and the other not at all.
    if (instance != unpaddedUID(commandInstance)) {
        *comment = "SOP Instance UID of the data set differs from the command's";
        return kStatusInstanceUIDMismatch;
    }
    if (sopClass != unpaddedUID(commandClass)) {
        *comment = "SOP Class UID of the data set differs from the command's";
        return kStatusClassUIDMismatch;
    }
    return 0;
}

ReceivedNames receivedFileNames(const std::string& sopInstanceUID) {
    // Leave room for the extension within one directory entry.
    std::string uid = fittedName(sanitizedComponent(sopInstanceUID),
                                 kMaxComponent - std::strlen(receivednames::kObject));
    ReceivedNames names;
    // The extension is added after the cut, so the room reserved above keeps the full name within
    // 255 bytes.
    names.fileName = receivednames::isObjectName(uid) ? uid : uid + receivednames::kObject;
    names.textName = receivednames::companionOf(names.fileName, receivednames::kText);
    return names;
}

std::string buildTargetPath(const std::string& root, const std::string& script,
                            const ValueLookup& lookup, const MakeDirectory& makeDirectory) {
    // Delimiters in order; the last character never counts as one, and an implicit "/"
    // stands before the first field.
    std::vector<char> delimiters{'/'};
    // Written as i + 1 < size because size - 1 would wrap around for an empty script.
    for (size_t i = 0; i + 1 < script.size(); ++i) {
        if (script[i] == '/' || script[i] == '_') delimiters.push_back(script[i]);
    }
    const size_t n = delimiters.size() - 1;
    // A field is "0x" + tag; the element-value list name is its third character on.
    auto valueOf = [&lookup](const std::string& field) {
        return lookup(field.size() > 2 ? field.substr(2) : std::string());
    };
    auto joiner = [](char delimiter) { return delimiter == '/' ? "/" : "_"; };

    // The path is the parent of the current level plus the level's name, which grows
    // field by field while they are joined with "_" and is kept within one name's limit.
    std::string parent = root;
    std::string level;
    auto append = [&](char delimiter, const std::string& value) {
        if (delimiter == '/') {
            // Both here and in path() the cut is applied to the whole joined level, so the parent
            // of the next level is the very directory that was created. level itself stays uncut,
            // so that the digest covers all its values.
            if (!level.empty()) parent += "/" + fittedName(level, kMaxComponent);
            level = sanitizedComponent(value);
        } else {
            level += joiner(delimiter);
            level += sanitizedComponent(value);
        }
    };
    auto path = [&]() {
        // level is empty only before the first field, which leaves the root itself.
        return level.empty() ? parent : parent + "/" + fittedName(level, kMaxComponent);
    };
    std::string rest = script;
    // For "0xA/0xB_0xC" with the values P, S and 3, the delimiters are "/", "/", "_" and n is 2.
    // Step 1 creates root/P, step 2 creates root/P/S, and the last value turns the level into S_3,
    // giving root/P/S_3.
    for (size_t k = 1; k <= n; ++k) {
        const char after = delimiters[k];
        // rest starts just behind the previous delimiter, so the first match is the end of this
        // field.
        std::string::size_type at = rest.find(after);
        std::string field = rest.substr(0, at);
        rest = at == std::string::npos ? std::string() : rest.substr(at + 1);
        append(delimiters[k - 1], valueOf(field));  // empty gives "(null)"
        // Parents are created before their children, one level per call. The level at k == n is
        // created even before a "_", because it is the target when the last value is empty.
        if (after == '/' || k == n) makeDirectory(path());
    }
    const std::string last = valueOf(rest);
    if (!last.empty()) {
        append(delimiters[n], last);
        makeDirectory(path());
    }
    return path();
}

bool writeViewerNote(const std::string& directory) {
    // Created only when no entry of that name exists, so that neither a note the user
    // changed nor whatever a link there points to is ever written. Once there, it costs
    // one look per object.
    if (platform::pathExists(directory + "/" + kViewerNoteName)) return true;
    int fd = -1;
    const int error = platform::createFile(directory + "/" + kViewerNoteName, false, &fd);
    // Another writer may have created the note between the look above and this call; that counts
    // as present.
    if (error == EEXIST) return true;
    if (error != 0) return false;
    std::FILE* f = ::fdopen(fd, "w");
    if (f == nullptr) {
        ::close(fd);
        return false;
    }
    static const char* const kLines[] = {
        "This text file is required for proper operation of the",
        "Dicom Viewer.  It is important that the file be",
        "named 'RequiredForDicomViewer.txt' so that this",
        "directory will be automatically recognized.  This",
        "file should be copied to any directory with the",
        "following extensions (.dcm, .gif), if the file is",
        "missing or corrupted in any way.",
    };
    bool ok = true;
    for (const char* line : kLines) ok = ok && std::fprintf(f, "%s\n", line) >= 0;
    // fclose comes first in the condition so that it runs even after a failed write; it also
    // flushes the buffer, so a write error may show only here.
    return std::fclose(f) == 0 && ok;
}

namespace {

bool isRegularFile(const std::string& path) {
    // lstat looks at the entry itself, so a link to a regular file does not count as one.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Flushes the placed file and the directory entry that names it.
int syncPlaced(const std::string& path) {
    int fd = -1;
    int error = platform::openForReading(path, &fd);
    if (error != 0) return error;
    // The contents are flushed before the directory entry, so that the name does not become
    // durable ahead of the data.
    error = platform::syncFile(fd);
    ::close(fd);
    return error != 0 ? error : platform::syncDirectoryOf(path);
}

// Moves the conflicting copy into the conflicts directory as
// <name>.<local time>[-n].dcm, a name no other copy has.
MoveOutcome keepConflict(const std::string& classDirectory, const std::string& fileName,
                         const std::string& textName, const std::string& conflictsDirectory,
                         bool sync) {
    // The kind starts as Failed, so the early returns need only give a reason.
    MoveOutcome outcome;
    int error = platform::makeDirectory(conflictsDirectory);
    if (error != 0) {
        outcome.reason = "cannot create " + conflictsDirectory + ": " + platform::errorText(error);
        return outcome;
    }
    const std::string stem = receivednames::stemOf(fileName);
    // A re-send of a conflicting copy kept already is not kept again.
    const std::string from = classDirectory + "/" + fileName;
    // Must be formed like the names below. The 40 bytes held back cover the dot, 14 digits of
    // time, a suffix up to "-999" and the extension.
    const std::string prefix = cutAtCharacter(stem, kMaxComponent - 40) + ".";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(conflictsDirectory, ec)) {
        const std::string name = entry.path().filename().string();
        // The prefix only narrows the search: "1.2." also matches copies of 1.2.3, and the
        // comparison of contents decides.
        if (name.compare(0, prefix.size(), prefix) != 0 || !receivednames::isObjectName(name) ||
            !entry.is_regular_file(ec) || entry.is_symlink(ec))
            continue;
        const std::string kept = entry.path().string();
        if (platform::sameContent(from, kept, dcmDataSetOffset(from), dcmDataSetOffset(kept))) {
            removeFile(from);
            removeFile(classDirectory + "/" + textName);
            outcome.kind = MoveOutcome::KeptConflict;
            outcome.storedPath = kept;
            return outcome;
        }
    }
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    // The move does not replace, so EEXIST is the test for a taken name: within one second the
    // second copy gets "-1", the third "-2". If all 1000 are taken, EEXIST is the error reported.
    for (int n = 0; n < 1000; ++n) {
        std::string name = cutAtCharacter(stem, kMaxComponent - 40) + "." + stamp;
        if (n > 0) name += "-" + std::to_string(n);
        const std::string to = conflictsDirectory + "/" + name + receivednames::kObject;
        error = platform::moveFile(classDirectory + "/" + fileName, to, false, false);
        if (error == EEXIST) continue;
        if (error != 0) break;
        if (sync) {
            syncPlaced(to);
            syncNewDirectories({conflictsDirectory}, nullptr);  // its entry in BaseDir too
        }
        // Uses the name just won by the object, so that the two files stay a pair.
        platform::moveFile(classDirectory + "/" + textName,
                           conflictsDirectory + "/" + name + receivednames::kText, true, false);
        outcome.kind = MoveOutcome::Conflict;
        outcome.storedPath = to;
        return outcome;
    }
    outcome.reason = "cannot move " + fileName + " into " + conflictsDirectory + ": " +
                     platform::errorText(error);
    return outcome;
}

}  // namespace

MoveOutcome moveToTargetDirectory(const std::string& classDirectory,
                                  const std::string& targetDirectory, const std::string& fileName,
                                  const std::string& textName,
                                  const std::string& conflictsDirectory, bool sync,
                                  bool flushLater) {
    MoveOutcome outcome;
    const std::string from = classDirectory + "/" + fileName;
    const std::string to = targetDirectory + "/" + fileName;
    const platform::DirectoryPair directories(classDirectory, targetDirectory);
    // Tried without replacing first; the system's answer, not an earlier look, tells whether the
    // name is taken.
    int error = directories.move(fileName, false, sync);
    if (error == EEXIST && !isRegularFile(to)) {
        // Not a stored object (a link or some other entry): it gives way to the object.
        error = directories.move(fileName, true, sync);
    } else if (error == EEXIST) {
        // The same data set is the same object, whichever form either file is in and
        // whoever sent it (the Part-10 meta group names the sender).
        if (platform::sameContent(from, to, dcmDataSetOffset(from), dcmDataSetOffset(to))) {
            // The incoming copy goes only after the comparison has shown that the stored one holds
            // the same data set.
            removeFile(from);
            removeFile(classDirectory + "/" + textName);
            outcome.kind = MoveOutcome::Duplicate;
            outcome.storedPath = to;
            return outcome;
        }
        return keepConflict(classDirectory, fileName, textName, conflictsDirectory, sync);
    }
    if (error != 0) {
        outcome.reason = "cannot move " + fileName + " to " + targetDirectory + ": " +
                         platform::errorText(error);
        return outcome;
    }
    // Only an object newly placed in the tree can be left to the caller; a conflicting copy is
    // flushed inside keepConflict.
    if (sync && flushLater) {
        outcome.flushPending = true;
    } else if (sync) {
        error = syncPlaced(to);
        if (error != 0) {
            // Placed, but not known to be on stable storage: take it back out of the tree.
            platform::moveFile(to, from, false, false);
            outcome.reason = "cannot flush " + to + ": " + platform::errorText(error);
            return outcome;
        }
    }
    outcome.kind = MoveOutcome::Moved;
    outcome.storedPath = to;
    // The text file is derived from the object: an old one beside it is replaced.
    error = directories.move(textName, true, false);
    if (error != 0) outcome.textFailure = platform::errorText(error);
    return outcome;
}

int syncNewDirectories(const std::vector<std::string>& levels, std::string* failed) {
    std::vector<std::string> done;
    auto sync = [&](const std::string& directory) {
        if (std::find(done.begin(), done.end(), directory) != done.end()) return 0;
        done.push_back(directory);
        // The directory's own entries: flushed through a name inside it.
        const int error = platform::syncDirectoryOf(directory + "/.");
        if (error != 0 && failed != nullptr) *failed = directory;
        return error;
    };
    // A new directory's name is an entry in its parent, so the parent is flushed too. For /b/i and
    // /b/i/P the order is /b, /b/i, /b/i/P, with /b/i flushed once. The first error ends the run.
    for (const std::string& level : levels) {
        const std::string::size_type slash = level.rfind('/');
        // A level without a slash, or directly below "/", has no parent flushed.
        int error = slash == std::string::npos || slash == 0 ? 0 : sync(level.substr(0, slash));
        if (error == 0) error = sync(level);
        if (error != 0) return error;
    }
    return 0;
}

// The failure is not returned, so callers go on: a duplicate is still reported as one when its
// incoming copy could not be deleted.
void removeFile(const std::string& path) {
    const int error = platform::removeFile(path);
    if (error != 0) {
        std::fprintf(stderr, "Unable to delete %s: %s\n", path.c_str(),
                     platform::errorText(error).c_str());
    }
}

}  // namespace placement
